// The JACK transport as the card's master (sync=jack), on the driver's
// thread: the process thread turns each cycle's transport into a master's
// messages (jackTransport.h); this input hands them on as MIDI IN, each at
// its frame's time, and gives the process thread the card's own tempo for a
// transport without a timebase master.
#include "jackClient.h"

namespace mpu401 {
namespace {

using jackport::JackClient;

class JackTransportInput final : public MasterPort {
  public:
    explicit JackTransportInput(std::shared_ptr<JackClient> jack) : jack_(std::move(jack)) {}

    bool receive(std::vector<TimedMidi>& arrived) override {
        if (jack_ == nullptr) {
            return false;
        }
        std::size_t before = arrived.size();
        jack_->takeArrivals(jack_->transportRing, arrived);
        for (std::size_t i = before; i < arrived.size(); ++i) {
            arrived[i].fromMaster = true;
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

    // Out of the graph while the program is stopped, as the ports are; at
    // fg the transport is said afresh as located where it stands then, so
    // that the card goes on from there with nothing of the pause played late.
    void pause() override {
        if (jack_ != nullptr) {
            jackport::leaveGraph(*jack_);
        }
    }
    void resume() override {
        if (jack_ != nullptr) {
            jack_->resumes.fetch_add(1, std::memory_order_release);
            jackport::joinGraph(*jack_);
        }
    }

    void cardStarted() override {
        if (jack_ != nullptr) {
            jack_->cardStarts.fetch_add(1, std::memory_order_release);
        }
    }

  private:
    std::shared_ptr<JackClient> jack_;
};

} // namespace

MasterOpened openJackTransport(const PortContext& context, double cardTempo) {
    std::string error;
    std::shared_ptr<JackClient> jack = jackport::connectClient(context, error);
    if (jack == nullptr) {
        const std::string head = "MPU401: ";
        return MasterOpened::failed(head + "sync=jack follows the JACK transport: " +
                                    error.substr(error.rfind(head, 0) == 0 ? head.size() : 0));
    }
    jackport::awaitProcessing(*jack);
    jack->ownTempo.store(cardTempo, std::memory_order_relaxed);
    jack->following.store(true, std::memory_order_release);
    return MasterOpened::opened(std::make_unique<JackTransportInput>(std::move(jack)));
}

} // namespace mpu401
