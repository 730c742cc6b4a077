// JACK's process thread: the callback that runs every cycle, and only what it
// calls.
//
//   +---------------- the wall ----------------+
//   | Nothing here allocates, locks or waits.  |
//   | The driver's thread reaches this side    |
//   | only through the client's rings and      |
//   | atomics; this side wakes it only by an   |
//   | eventfd write.                           |
//   +------------------------------------------+
//
// The callback hands the cycle's figures and its port buffers to the cycle's
// decisions (jackCycle.h), which stand on this side of the wall too.
#include "jackCycle.h"

#include <jack/midiport.h>

#include <optional>

namespace mpu401::jackport {
namespace {

// The figures that every conversion between JACK's microseconds and frames
// is made from: the server's own conversions give nonsense, on some servers,
// for times before the current cycle, and an output's due time that has just
// passed is the common case.
Cycle cycleOf(jack_client_t* client, jack_nframes_t frames) {
    Cycle cycle;
    cycle.frames = frames;
    jack_nframes_t first = 0;
    jack_time_t start = 0, next = 0;
    float period = 0;
    if (jack_get_cycle_times(client, &first, &start, &next, &period) == 0 && next > start) {
        cycle.firstFrame = first;
        cycle.startUsecs = static_cast<std::int64_t>(start);
        cycle.periodUsecs = static_cast<std::int64_t>(next - start);
        return cycle;
    }
    // A server without the cycle's times: the start from the frame time, the
    // length from the sample rate.
    cycle.firstFrame = jack_last_frame_time(client);
    cycle.startUsecs = static_cast<std::int64_t>(jack_frames_to_time(client, cycle.firstFrame));
    jack_nframes_t rate = jack_get_sample_rate(client);
    cycle.periodUsecs = rate > 0 ? std::max<std::int64_t>(scaled(frames, 1000000, rate), 1) : 1;
    return cycle;
}

// The output port's buffer, cleared as the cycle begins: in every cycle
// while the port is registered, in use or not, so that nothing stale is ever
// repeated.
class PortSink final : public EventSink {
  public:
    explicit PortSink(void* buffer) : buffer_(buffer) {
        jack_midi_clear_buffer(buffer_);
        budget_ = jack_midi_max_event_size(buffer_);
    }
    std::uint8_t* reserve(jack_nframes_t offset, std::size_t size) override {
        return jack_midi_event_reserve(buffer_, offset, size);
    }
    std::size_t budget() const override { return budget_; }

  private:
    void* buffer_;
    std::size_t budget_;
};

class PortSource final : public EventSource {
  public:
    explicit PortSource(void* buffer)
        : buffer_(buffer), count_(jack_midi_get_event_count(buffer)) {}
    std::uint32_t count() const override { return count_; }
    bool event(std::uint32_t index, InputEvent& into) const override {
        jack_midi_event_t event{};
        if (jack_midi_event_get(&event, buffer_, index) != 0) {
            return false;
        }
        into = {event.time, {event.buffer, event.size}};
        return true;
    }

  private:
    void* buffer_;
    std::uint32_t count_;
};

} // namespace

int process(jack_nframes_t frames, void* client) {
    auto& jack = *static_cast<JackClient*>(client);
    std::optional<PortSource> input;
    if (jack_port_t* in = jack.in.port.load(std::memory_order_acquire)) {
        input.emplace(jack_port_get_buffer(in, frames));
    }
    std::optional<PortSink> output;
    if (jack_port_t* out = jack.out.port.load(std::memory_order_acquire)) {
        output.emplace(jack_port_get_buffer(out, frames));
        if (jack.connectionsInCycle) {
            countOutputConnections(jack, jack_port_connected(out));
        }
    }
    std::optional<TransportView> transport;
    if (jack.following.load(std::memory_order_acquire) &&
        jack.cardStarts.load(std::memory_order_acquire) > 0) {
        jack_position_t position{};
        jack_transport_state_t state = jack_transport_query(jack.client, &position);
        transport = transportView(state, position);
    }
    Cycle cycle = cycleOf(jack.client, frames);
    runCycle(jack, cycle, input ? &*input : nullptr, output ? &*output : nullptr,
             transport ? &*transport : nullptr);
    watchGraph(jack, cycle, jack_cpu_load(jack.client));
    return 0;
}

} // namespace mpu401::jackport
