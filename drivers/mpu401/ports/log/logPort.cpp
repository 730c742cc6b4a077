// The log port: every message that leaves MIDI OUT as one line of text, the
// time it left in milliseconds since the open with three decimals and the bytes
// as lower-case hex pairs: "80.000 90 3c 40".
//
// On the virtual clock lines are gathered in a large buffer and written in
// blocks, so a long performance costs little and its memory does not grow; on
// the real clock each line reaches the file as it leaves, so that what a crash
// leaves is the log up to that moment. close() writes what is left. A later
// open in the same process appends to the log that an earlier one wrote.
#include "files/runFiles.h"
#include "port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace mpu401 {

namespace {

constexpr std::size_t bufferSize = 1 << 16;

class LogPort final : public OutputPort {
  public:
    LogPort(std::FILE* file, std::string path, bool realClock)
        : file_(file), path_(std::move(path)), eachLine_(realClock) {
        std::setvbuf(file_, nullptr, _IOFBF, bufferSize);
    }
    ~LogPort() override { close(Time(0)); }

    bool send(std::span<const std::uint8_t> bytes, Time, Time now) override {
        // A line that could not reach the file fails the port from the next send.
        if (file_ == nullptr || std::ferror(file_) != 0) {
            return false;
        }
        static constexpr char digits[] = "0123456789abcdef";
        // The line is built by hand into one reused buffer and written at once:
        // that is the whole cost of a send.
        char stamp[32];
        long long micros = now.count() < 0 ? 0 : now.count() / 1000;
        int length =
            std::snprintf(stamp, sizeof stamp, "%lld.%03lld", micros / 1000, micros % 1000);
        line_.assign(stamp, static_cast<std::size_t>(length));
        for (std::uint8_t byte : bytes) {
            line_.push_back(' ');
            line_.push_back(digits[byte >> 4]);
            line_.push_back(digits[byte & 0x0F]);
        }
        line_.push_back('\n');
        bool written = std::fwrite(line_.data(), 1, line_.size(), file_) == line_.size();
        if (eachLine_) {
            std::fflush(file_); // a failure stays on the stream, for the next send and the close
        }
        return written;
    }

    PortClosed close(Time) override {
        if (file_ == nullptr) {
            return PortClosed::done();
        }
        bool written = std::ferror(file_) == 0;
        written = std::fclose(file_) == 0 && written;
        file_ = nullptr;
        if (!written) {
            return PortClosed::failed("MPU401: cannot write log '" + path_ +
                                      "': " + std::strerror(errno));
        }
        return PortClosed::done();
    }

  private:
    std::FILE* file_;
    std::string path_;
    bool eachLine_;
    std::string line_;
};

} // namespace

OutputOpened openLogPort(const std::string& path, const PortContext& context) {
    std::FILE* file = files::openRunFile(path);
    if (file == nullptr) {
        return OutputOpened::failed("MPU401: cannot write log '" + path +
                                    "': " + std::strerror(errno));
    }
    return OutputOpened::opened(std::make_unique<LogPort>(file, path, context.realClock));
}

} // namespace mpu401
