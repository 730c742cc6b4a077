// Fuzz target: the track data reader on arbitrary text. It must end, never
// read outside the event buffer and give only lengths 0 to 4.
#include "trackdata/trackDataReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0; // an empty stream cannot be made in memory; the unit tests cover it
    }
    std::vector<std::uint8_t> text(data, data + size);
    std::FILE* stream = fmemopen(text.data(), text.size(), "rb");
    if (stream == nullptr) {
        return 0;
    }
    trackdata::TrackDataReader reader(stream);
    std::uint8_t event[4];
    for (std::size_t events = 0; events <= size; ++events) {
        std::uint16_t length = reader.read(event);
        if (length > 4) {
            std::abort();
        }
        if (length == 0) {
            break;
        }
    }
    std::fclose(stream);
    return 0;
}
