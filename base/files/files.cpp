// Files read whole and written whole: see files.h.
#include "files/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

// Reads go straight from open to end of file in blocks. A write passes through a WholeFileWriter,
// which fills a buffer, spills it to a hidden temporary in the target's folder, and renames that
// over the target in commit(). The calls run open(), then writes and overwrites, then commit() or
// abandon(). In between, the writer keeps the first errno in failure_, skips further output once
// it is set, and leaves it for commit() to report.
constexpr std::size_t bufferSize = 1 << 16;

// Appends to what `data` already holds. After a failed read, the blocks that arrived before the
// error stay in it.
template <typename Bytes> bool readInto(const std::string& path, Bytes& data, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat status {};
    // Opening a folder read-only succeeds on Linux, so it has to be caught here.
    if (fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        error = std::strerror(EISDIR);
        return false;
    }
    // The size is only a hint for reserving: the loop reads until read() gives 0, so a file that
    // reports size 0 or grows meanwhile is still read to its end.
    if (status.st_size > 0) {
        data.reserve(data.size() + static_cast<std::size_t>(status.st_size));
    }
    char block[bufferSize];
    while (true) {
        ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // The text is taken before close(), which may change errno.
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        data.insert(data.end(), block, block + got);
    }
    ::close(fd);
    return true;
}

// Loops because write() may take only part of the bytes; `failure` is touched only on an error.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t count, int& failure) {
    while (count > 0) {
        ssize_t wrote = ::write(fd, bytes, count);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            // A write of 0 bytes sets no errno, so ENOSPC stands for it and the loop cannot spin.
            failure = wrote < 0 ? errno : ENOSPC;
            return false;
        }
        bytes += wrote;
        count -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// "a/b.txt" gives "a", "/b.txt" gives "/", and "b.txt" gives ".".
std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& data, std::string& error) {
    return readInto(path, data, error);
}

bool readWholeFile(const std::string& path, std::string& text, std::string& error) {
    return readInto(path, text, error);
}

bool WholeFileWriter::open(const std::string& path, std::string& error) {
    // Reopening a writer drops any temporary it has not committed.
    abandon();
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        error = std::strerror(EISDIR);
        return false;
    }
    std::string stem = folderOf(path) + "/." + baseOf(path) + ".";
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // O_EXCL with names drawn at random; the mode 0666 is cut by the umask as
    // for any new file, so the finished file has the permissions fopen gives.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint8_t random[8] = {};
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            for (std::size_t i = 0; i < sizeof random; ++i) {
                // Without random bytes, the process id and the attempt number vary the name, so a
                // retry after a collision tries another one.
                random[i] = static_cast<std::uint8_t>(getpid() + attempt * 31 + i * 7);
            }
        }
        std::string name = stem;
        for (std::uint8_t byte : random) {
            // The array's closing zero is left out, giving 36 letters: byte 255 picks index 3,
            // 'd'.
            name.push_back(letters[byte % (sizeof letters - 1)]);
        }
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            path_ = path;
            temporary_ = name;
            fd_ = fd;
            failure_ = 0;
            buffer_.resize(bufferSize);
            used_ = 0;
            written_ = 0;
            return true;
        }
        // Only a name already taken is worth another try.
        if (errno != EEXIST) {
            error = std::strerror(errno);
            return false;
        }
    }
    error = std::strerror(EEXIST);
    return false;
}

void WholeFileWriter::flush() {
    if (fd_ >= 0 && failure_ == 0 && used_ > 0) {
        writeAll(fd_, buffer_.data(), used_, failure_);
    }
    // Counted even when the output failed or was skipped, so size() and the offsets in overwrite()
    // stay consistent.
    written_ += used_;
    used_ = 0;
}

void WholeFileWriter::write(std::span<const std::uint8_t> bytes) {
    // With 65000 bytes buffered, 536 are free: a write of 600 flushes first, then starts the
    // buffer anew. One of 65536 or more goes directly to the file, after the flush that keeps the
    // order.
    if (bytes.size() > buffer_.size() - used_) {
        flush();
        if (bytes.size() >= buffer_.size()) {
            if (fd_ >= 0 && failure_ == 0) {
                writeAll(fd_, bytes.data(), bytes.size(), failure_);
            }
            written_ += bytes.size();
            return;
        }
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
}

void WholeFileWriter::write(std::string_view text) {
    write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                        text.size()));
}

void WholeFileWriter::overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // With 65536 bytes written and 100 buffered, 4 bytes at offset 65540 land at buffer position
    // 4, with no system call.
    if (offset >= written_) {
        std::size_t at = static_cast<std::size_t>(offset - written_);
        if (at + bytes.size() <= used_) {
            std::memcpy(buffer_.data() + at, bytes.data(), bytes.size());
            return;
        }
    }
    flush();
    if (fd_ < 0 || failure_ != 0) {
        return;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pwrite() leaves the file position alone, so later writes still append at the end.
        ssize_t wrote = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            failure_ = wrote < 0 ? errno : ENOSPC;
            return;
        }
        done += static_cast<std::size_t>(wrote);
    }
}

bool WholeFileWriter::commit(std::string& error) {
    if (fd_ < 0) {
        error = std::strerror(EBADF);
        return false;
    }
    flush();
    // The data must be on disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    if (failure_ == 0 && ::fsync(fd_) != 0) {
        failure_ = errno;
    }
    if (::close(fd_) != 0 && failure_ == 0) {
        failure_ = errno;
    }
    fd_ = -1;
    if (failure_ == 0 && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        failure_ = errno;
    }
    if (failure_ != 0) {
        error = std::strerror(failure_);
        ::unlink(temporary_.c_str());
        temporary_.clear();
        return false;
    }
    // The temporary's name is gone after the rename; clearing it keeps abandon() in the destructor
    // from unlinking anything.
    temporary_.clear();
    // The rename itself reaches the disk only with its folder.
    int folder = ::open(folderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

// Clears the descriptor and the name as it goes, so a repeated call, or one after commit(), finds
// nothing to remove.
void WholeFileWriter::abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
    used_ = 0;
}

bool writeFileWhole(const std::string& path, std::span<const std::uint8_t> bytes,
                    std::string& error) {
    WholeFileWriter writer;
    if (!writer.open(path, error)) {
        return false;
    }
    writer.write(bytes);
    return writer.commit(error);
}

} // namespace files
