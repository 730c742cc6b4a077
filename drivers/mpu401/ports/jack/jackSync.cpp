// The JACK transport as the card's master (sync=jack), on the driver's
// thread: the process thread turns each cycle's transport into a master's
// messages (jackTransport.h); this input hands them on as MIDI IN, each at
// its frame's time, and gives the process thread the card's own tempo for a
// transport without a timebase master.
#include "jackClient.h"

#include <unistd.h>

namespace mpu401 {
namespace {

using jackport::JackClient;
using jackport::RingHeader;

class JackTransportInput final : public InputPort {
  public:
    explicit JackTransportInput(std::shared_ptr<JackClient> jack) : jack_(std::move(jack)) {}

    bool receive(std::vector<TimedMidi>& arrived) override {
        if (jack_ == nullptr) {
            return false;
        }
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(jack_->wakeFd, &count, sizeof count);
        RingHeader header{};
        while (jack_->transportRing.head(header)) {
            TimedMidi midi;
            midi.time =
                jack_->context.realClock ? jack_->driverTimeOf(header.time) : jack_->context.now();
            midi.bytes.resize(header.size);
            jack_->transportRing.take(header, midi.bytes.data());
            arrived.push_back(std::move(midi));
        }
        return !jack_->failed.load();
    }

    int wakeFd() const override { return jack_ != nullptr ? jack_->wakeFd : -1; }

    void close() override {
        if (jack_ != nullptr) {
            jack_->following.store(false, std::memory_order_release);
            jack_.reset();
        }
    }

    void cardTempo(double beatsPerMinute) override {
        if (jack_ != nullptr) {
            jack_->ownTempo.store(beatsPerMinute, std::memory_order_relaxed);
        }
    }

  private:
    std::shared_ptr<JackClient> jack_;
};

} // namespace

InputOpened openJackTransport(const PortContext& context, double cardTempo) {
    std::string error;
    std::shared_ptr<JackClient> jack = jackport::connectClient(context, error);
    if (jack == nullptr) {
        const std::string head = "MPU401: ";
        return InputOpened::failed(head + "sync=jack follows the JACK transport: " +
                                   error.substr(error.rfind(head, 0) == 0 ? head.size() : 0));
    }
    jackport::awaitProcessing(*jack);
    jack->ownTempo.store(cardTempo, std::memory_order_relaxed);
    jack->following.store(true, std::memory_order_release);
    return InputOpened::opened(std::make_unique<JackTransportInput>(std::move(jack)));
}

} // namespace mpu401
