// Fuzz target: the analyser's typed-line parser on any line that fits its
// buffer. It must store only inside the send block and only pairs it was given.
#include "hexLine.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t length = size < hexLineCapacity ? size : hexLineCapacity;
    std::vector<char> line(data, data + length);
    line.push_back('\0');
    std::vector<std::uint8_t> block(std::strlen(line.data()) / 2);
    std::int16_t stored = parseHexLine(line.data(), block.data());
    if (stored < -1 || (stored > 0 && static_cast<std::size_t>(stored) > block.size())) {
        std::abort();
    }
    return 0;
}
