// Files read whole and files written whole or not at all.
//
// A file written through a WholeFileWriter goes to a temporary file beside it
// (created with the mode the user's umask gives a new file), is synced to the
// disk, renamed over the target and the folder synced in turn, so that a crash
// at any moment leaves either the old file or the new one, never a part. The
// writer gathers what it is given in a fixed buffer, so its memory and its
// system calls do not grow with the number of writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace files {

/// Appends the whole file's bytes to `data`; false with the reason in `error`.
bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& data, std::string& error);
bool readWholeFile(const std::string& path, std::string& text, std::string& error);

class WholeFileWriter {
  public:
    WholeFileWriter() = default;
    WholeFileWriter(const WholeFileWriter&) = delete;
    WholeFileWriter& operator=(const WholeFileWriter&) = delete;
    /// A writer never committed leaves the target as it was.
    ~WholeFileWriter() { abandon(); }

    /// Creates the temporary beside `path`; false with the reason in `error`
    /// (a folder as `path`, a folder that cannot be written).
    bool open(const std::string& path, std::string& error);
    /// Appends bytes; a failure is kept and reported by commit().
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view text);
    void put(std::uint8_t byte) {
        if (used_ == buffer_.size()) {
            flush();
        }
        buffer_[used_++] = byte;
    }
    /// Bytes written so far (including those still in the buffer).
    std::uint64_t size() const { return written_ + used_; }
    /// Overwrites bytes already written at `offset` (a length filled in last).
    void overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    /// Finishes the file and puts it in place; false with the reason in `error`.
    bool commit(std::string& error);
    /// Removes the temporary; the target stays as it was.
    void abandon();
    bool isOpen() const { return fd_ >= 0; }

  private:
    void flush();

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
    int failure_ = 0; // the first errno of a failed write
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
};

/// Writes `bytes` to `path` whole or not at all; false with the reason in `error`.
bool writeFileWhole(const std::string& path, std::span<const std::uint8_t> bytes,
                    std::string& error);

} // namespace files
