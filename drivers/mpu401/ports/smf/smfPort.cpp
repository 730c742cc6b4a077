// The smf port: what leaves MIDI OUT, kept as a Standard MIDI File (format 0, one
// track) that is written when the port closes, whole or not at all.
//
// Each message is placed at the time it left, as the log port stamps it. The
// file's tempo is 500000 microseconds a quarter note and its division 5000
// ticks a quarter, so that a tick lasts exactly 0.1 ms.
//
// The bytes come as complete messages (intelligent mode) or as the raw bytes of
// host writes (UART mode), which are framed here into messages: running status,
// system exclusive up to its 0xF7, and real-time bytes wherever they stand.
// Real-time and system common messages are left out: a file has no event for
// them, and the escape event that could carry their bytes is not understood by
// every reader.
#include "port.h"
#include "smf.h"

#include <cstdio>

namespace mpu401 {

namespace {

constexpr std::uint32_t microsPerQuarter = 500000;
constexpr std::uint16_t ticksPerQuarter = 5000;
constexpr long long nanosPerTick = 1000LL * microsPerQuarter / ticksPerQuarter;

// The data bytes that follow a status byte below 0xF8 (0xF0: up to its 0xF7).
std::size_t dataLength(std::uint8_t status) {
    if (status >= 0x80 && status <= 0xEF) {
        return status >= 0xC0 && status <= 0xDF ? 1 : 2;
    }
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 1;
    case 0xF2:
        return 2;
    default:
        return 0;
    }
}

class SmfPort final : public OutputPort {
  public:
    explicit SmfPort(std::string path) : path_(std::move(path)) {
        smf::SmfEvent tempo;
        tempo.bytes = {smf::metaEvent, smf::metaTempo,
                       static_cast<std::uint8_t>(microsPerQuarter >> 16),
                       static_cast<std::uint8_t>(microsPerQuarter >> 8),
                       static_cast<std::uint8_t>(microsPerQuarter)};
        track_.events.push_back(std::move(tempo));
    }
    ~SmfPort() override { close(Time(0)); }

    bool send(std::span<const std::uint8_t> bytes, Time, Time now) override {
        if (closed_) {
            return false;
        }
        long long count = now.count() < 0 ? 0 : now.count();
        std::uint64_t tick = static_cast<std::uint64_t>((count + nanosPerTick / 2) / nanosPerTick);
        for (std::uint8_t byte : bytes) {
            take(byte, tick);
        }
        return true;
    }

    bool close(Time) override {
        if (closed_) {
            return true;
        }
        closed_ = true;
        smf::SmfFile file;
        file.format = 0;
        file.division = ticksPerQuarter;
        track_.endTick = track_.events.back().tick;
        file.tracks.push_back(std::move(track_));
        std::string error;
        if (!smf::writeFileWhole(path_, smf::writeSmf(file), error)) {
            std::fprintf(stderr, "MPU401: cannot write '%s': %s\n", path_.c_str(), error.c_str());
            return false;
        }
        return true;
    }

  private:
    void emit(std::vector<std::uint8_t> bytes, std::uint64_t tick) {
        smf::SmfEvent event;
        event.tick = tick;
        if (bytes[0] > 0xF0) {
            return;
        }
        event.bytes = std::move(bytes);
        track_.events.push_back(std::move(event));
    }

    void take(std::uint8_t byte, std::uint64_t tick) {
        if (byte >= 0xF8) {
            emit({byte}, tick);
            return;
        }
        if (inSysex_) {
            if (byte < 0x80 || byte == 0xF7) {
                message_.push_back(byte);
                if (byte == 0xF7) {
                    finishSysex(tick);
                }
                return;
            }
            // A status byte ends the message as well.
            message_.push_back(0xF7);
            finishSysex(tick);
        }
        if (byte >= 0x80) {
            message_.assign(1, byte);
            if (byte == smf::sysexEvent) {
                inSysex_ = true;
                runningStatus_ = 0;
                return;
            }
            runningStatus_ = byte <= 0xEF ? byte : 0;
            if (byte == 0xF7) {
                message_.clear(); // an end of exclusive with no exclusive
                return;
            }
        } else if (message_.empty()) {
            if (runningStatus_ == 0) {
                return; // a data byte with no status to belong to
            }
            message_.assign({runningStatus_, byte});
        } else {
            message_.push_back(byte);
        }
        if (message_.size() == 1 + dataLength(message_[0])) {
            emit(std::move(message_), tick);
            message_.clear();
        }
    }

    void finishSysex(std::uint64_t tick) {
        inSysex_ = false;
        emit(std::move(message_), tick);
        message_.clear();
    }

    std::string path_;
    smf::SmfTrack track_;
    std::vector<std::uint8_t> message_; // the message being framed
    std::uint8_t runningStatus_ = 0;
    bool inSysex_ = false;
    bool closed_ = false;
};

} // namespace

std::unique_ptr<OutputPort> openSmfPort(const std::string& path, const PortContext&,
                                        std::string& error) {
    std::string reason;
    if (!smf::canCreate(path, reason)) {
        error = "MPU401: cannot write '" + path + "': " + reason;
        return nullptr;
    }
    return std::make_unique<SmfPort>(path);
}

} // namespace mpu401
