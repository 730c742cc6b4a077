// The smf port: what leaves MIDI OUT, kept as a Standard MIDI File (format 0, one
// track), written as it plays into a temporary file that the close finishes and
// puts in place, so the file appears whole or not at all.
//
// Each message is placed at the time it left, as the log port stamps it; the
// track ends at the time of the close (the card's end or the stop), so a final
// rest is kept. The file's tempo is 500000 microseconds a quarter note and its
// division 5000 ticks a quarter, so that a tick lasts exactly 0.1 ms. Memory
// does not grow with the piece: the track is handed to the file in blocks, and
// its length is filled in at the close.
//
// The bytes come as complete messages (intelligent mode) or as the raw bytes of
// host writes (UART mode), which are framed here into messages: running status,
// system exclusive up to its 0xF7, and real-time bytes wherever they stand.
// Real-time and system common messages are left out: a file has no event for
// them, and the escape event that could carry their bytes is not understood by
// every reader.
#include "files/files.h"
#include "midi/midiFramer.h"
#include "port.h"
#include "smf/smf.h"

#include <algorithm>

namespace mpu401 {

namespace {

constexpr std::uint32_t microsPerQuarter = 500000;
constexpr std::uint16_t ticksPerQuarter = 5000;
constexpr long long nanosPerTick = 1000LL * microsPerQuarter / ticksPerQuarter;
constexpr std::size_t blockSize = 1 << 16;

std::uint64_t tickAt(Time time) {
    long long count = time.count() < 0 ? 0 : time.count();
    return static_cast<std::uint64_t>((count + nanosPerTick / 2) / nanosPerTick);
}

class SmfPort final : public OutputPort {
  public:
    SmfPort(std::string path, std::unique_ptr<files::WholeFileWriter> file)
        : path_(std::move(path)), file_(std::move(file)) {
        std::vector<std::uint8_t> header = smf::headerChunk(0, 1, ticksPerQuarter);
        lengthAt_ = header.size() + 4;
        file_->write(header);
        file_->write(smf::trackChunkStart(0));
        const std::uint8_t tempo[] = {smf::metaEvent, smf::metaTempo,
                                      static_cast<std::uint8_t>(microsPerQuarter >> 16),
                                      static_cast<std::uint8_t>(microsPerQuarter >> 8),
                                      static_cast<std::uint8_t>(microsPerQuarter)};
        track_.event(pending_, 0, tempo);
    }
    ~SmfPort() override { close(Time(0)); }

    bool send(std::span<const std::uint8_t> bytes, Time, Time now) override {
        if (closed_) {
            return false;
        }
        std::uint64_t tick = tickAt(now);
        midi::frameMidi(framer_, bytes,
                        [&](std::span<const std::uint8_t> message) { emit(message, tick); });
        if (pending_.size() >= blockSize) {
            spill();
        }
        return true;
    }

    PortClosed close(Time now) override {
        if (closed_) {
            return PortClosed::done();
        }
        closed_ = true;
        track_.end(pending_, std::max(lastTick_, tickAt(now)));
        spill();
        std::string error;
        if (length_ > 0xFFFFFFFFu) {
            file_->abandon();
            error = "the track is longer than a file can hold";
        } else {
            auto start = smf::trackChunkStart(static_cast<std::uint32_t>(length_));
            file_->overwrite(lengthAt_, std::span<const std::uint8_t>(start).subspan(4));
        }
        if (!error.empty() || !file_->commit(error)) {
            return PortClosed::failed("MPU401: cannot write '" + path_ + "': " + error);
        }
        return PortClosed::done();
    }

  private:
    void emit(std::span<const std::uint8_t> message, std::uint64_t tick) {
        if (message[0] > smf::sysexEvent) {
            return;
        }
        lastTick_ = std::max(lastTick_, tick);
        if (message[0] == smf::sysexEvent && message.back() != 0xF7) {
            sysex_.assign(message.begin(), message.end());
            sysex_.push_back(0xF7); // ended by another status byte
            track_.event(pending_, tick, sysex_);
            return;
        }
        track_.event(pending_, tick, message);
    }

    void spill() {
        file_->write(pending_);
        length_ += pending_.size();
        pending_.clear();
    }

    std::string path_;
    std::unique_ptr<files::WholeFileWriter> file_;
    std::uint64_t lengthAt_ = 0;
    std::uint64_t length_ = 0; // of the track chunk's bytes handed to the file
    std::uint64_t lastTick_ = 0;
    smf::TrackWriter track_;
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint8_t> sysex_;
    midi::MidiFramer framer_;
    bool closed_ = false;
};

} // namespace

OutputOpened openSmfPort(const std::string& path, const PortContext&) {
    auto file = std::make_unique<files::WholeFileWriter>();
    std::string reason;
    if (!file->open(path, reason)) {
        return OutputOpened::failed("MPU401: cannot write '" + path + "': " + reason);
    }
    return OutputOpened::opened(std::make_unique<SmfPort>(path, std::move(file)));
}

} // namespace mpu401
