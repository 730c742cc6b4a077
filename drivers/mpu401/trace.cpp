// The trace file.
#include "trace.h"

#include "files/runFiles.h"

#include <cerrno>
#include <cstring>

namespace mpu401 {

std::string hexPacket(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    // The dash keeps an empty packet visible as a field of its line.
    if (bytes.empty()) {
        return "-";
    }
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High half first: 0x3c gives '3' and then 'c'.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

Trace::~Trace() {
    close();
}

bool Trace::open(const std::string& path, std::string& error) {
    // Lets go of a file still open from before; if the new one then fails, no trace is active.
    close();
    file_ = files::openRunFile(path);
    if (file_ == nullptr) {
        error = "MPU401: cannot write trace '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

void Trace::line(const std::string& text) {
    if (file_ == nullptr) {
        return;
    }
    std::fputs(text.c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

void Trace::close() {
    // The test and the reset make a repeated close harmless, as when the destructor follows an
    // explicit one.
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

} // namespace mpu401
