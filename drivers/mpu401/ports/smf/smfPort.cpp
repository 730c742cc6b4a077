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
#include "midiFramer.h"
#include "port.h"
#include "smf.h"

namespace mpu401 {

namespace {

constexpr std::uint32_t microsPerQuarter = 500000;
constexpr std::uint16_t ticksPerQuarter = 5000;
constexpr long long nanosPerTick = 1000LL * microsPerQuarter / ticksPerQuarter;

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
        frameMidi(framer_, bytes,
                  [&](std::span<const std::uint8_t> message) { emit(message, tick); });
        return true;
    }

    PortClosed close(Time) override {
        if (closed_) {
            return PortClosed::done();
        }
        closed_ = true;
        smf::SmfFile file;
        file.format = 0;
        file.division = ticksPerQuarter;
        track_.endTick = track_.events.back().tick;
        file.tracks.push_back(std::move(track_));
        std::string error;
        if (!smf::writeFileWhole(path_, smf::writeSmf(file), error)) {
            return PortClosed::failed("MPU401: cannot write '" + path_ + "': " + error);
        }
        return PortClosed::done();
    }

  private:
    void emit(std::span<const std::uint8_t> message, std::uint64_t tick) {
        if (message[0] > smf::sysexEvent) {
            return;
        }
        smf::SmfEvent event;
        event.tick = tick;
        event.bytes.assign(message.begin(), message.end());
        if (event.bytes[0] == smf::sysexEvent && event.bytes.back() != 0xF7) {
            event.bytes.push_back(0xF7); // ended by another status byte
        }
        track_.events.push_back(std::move(event));
    }

    std::string path_;
    smf::SmfTrack track_;
    MidiFramer framer_;
    bool closed_ = false;
};

} // namespace

OutputOpened openSmfPort(const std::string& path, const PortContext&) {
    std::string reason;
    if (!smf::canCreate(path, reason)) {
        return OutputOpened::failed("MPU401: cannot write '" + path + "': " + reason);
    }
    return OutputOpened::opened(std::make_unique<SmfPort>(path));
}

} // namespace mpu401
