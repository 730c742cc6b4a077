// The trace: one line for every call the driver takes, written at once so that
// a program that dies leaves its calls behind.
//
// Hex is lower case, two digits a byte, no blanks inside a packet, `-` for none;
// return codes are hex without leading zeros.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace mpu401 {

/// The bytes as hex, two lower-case digits each, or "-" for none.
std::string hexPacket(std::span<const std::uint8_t> bytes);

class Trace {
  public:
    Trace() = default;
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    /// Creates the file, or empties it, or appends to it when an earlier open
    /// in this process wrote it; false with a one-line reason in `error`.
    bool open(const std::string& path, std::string& error);
    /// Whether a trace is open: callers build their lines only then.
    bool active() const { return file_ != nullptr; }
    /// Writes one line and flushes it; does nothing when no trace is open.
    void line(const std::string& text);
    void close();

  private:
    std::FILE* file_ = nullptr;
};

} // namespace mpu401
