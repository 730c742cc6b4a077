// The ALSA sequencer ports: a sequencer client "mpu401" with a port "midi_out"
// that others subscribe to for our output, and a port "midi_in" that they
// write to, connected to a named port ("client:port" or a client name) when
// one is given.
//
// Output goes direct, at the moment the driver sends it (on the real clock,
// its due time), through the sequencer's own byte-stream encoder, which also
// takes UART-mode byte runs with running status. Input is decoded back to
// bytes and arrives at the driver's "now" when it is read; the wake-up
// descriptor is the sequencer's own poll descriptor. Without a sequencer
// (no /dev/snd/seq) opening fails with one line and no library noise.
#include "port.h"

#include <alsa/asoundlib.h>

#include <poll.h>

#include <ctime>
#include <mutex>

namespace mpu401 {
namespace {

constexpr const char* clientName = "mpu401";
constexpr std::size_t codecBuffer = 4096;

void ignoreError(const char*, int, const char*, int, const char*, ...) {}

void silenceLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(ignoreError); });
}

snd_seq_t* openSequencer(int streams) {
    silenceLibrary();
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", streams, SND_SEQ_NONBLOCK) < 0) {
        return nullptr;
    }
    snd_seq_set_client_name(seq, clientName);
    return seq;
}

Time driverNow(const PortContext& context) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t ns = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    return Time(ns - context.monotonicOrigin.count());
}

// Makes the port and connects it; the sequencer is closed on failure.
snd_seq_t* openPort(int streams, const char* portName, unsigned capabilities,
                    const std::string& target, bool output, int& port, std::string& error) {
    snd_seq_t* seq = openSequencer(streams);
    if (seq == nullptr) {
        error = "MPU401: no ALSA sequencer";
        return nullptr;
    }
    port =
        snd_seq_create_simple_port(seq, portName, capabilities,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) {
        snd_seq_close(seq);
        error = std::string("MPU401: cannot make the ALSA port '") + portName + "'";
        return nullptr;
    }
    if (!target.empty()) {
        snd_seq_addr_t address{};
        bool connected =
            snd_seq_parse_address(seq, &address, target.c_str()) >= 0 &&
            (output ? snd_seq_connect_to(seq, port, address.client, address.port)
                    : snd_seq_connect_from(seq, port, address.client, address.port)) >= 0;
        if (!connected) {
            snd_seq_close(seq);
            error = "MPU401: cannot connect to ALSA port '" + target + "'";
            return nullptr;
        }
    }
    return seq;
}

class AlsaOutput final : public OutputPort {
  public:
    AlsaOutput(snd_seq_t* seq, int port, snd_midi_event_t* encoder)
        : seq_(seq), port_(port), encoder_(encoder) {}
    ~AlsaOutput() override { finish(); }

    bool send(std::span<const std::uint8_t> bytes, Time, Time) override {
        if (seq_ == nullptr) {
            return false;
        }
        for (std::uint8_t byte : bytes) {
            snd_seq_event_t event{};
            if (snd_midi_event_encode_byte(encoder_, byte, &event) != 1) {
                continue; // the message is not complete yet
            }
            snd_seq_ev_set_source(&event, static_cast<unsigned char>(port_));
            snd_seq_ev_set_subs(&event);
            snd_seq_ev_set_direct(&event);
            if (!output(event)) {
                return false;
            }
        }
        return true;
    }

    PortClosed close(Time) override {
        if (seq_ == nullptr) {
            return PortClosed::done();
        }
        bool ok = snd_seq_drain_output(seq_) >= 0;
        finish();
        if (!ok) {
            return PortClosed::failed(
                "MPU401: the ALSA sequencer did not take the last of MIDI OUT");
        }
        return PortClosed::done();
    }

  private:
    // A full output pool is waited out for at most a second.
    bool output(snd_seq_event_t& event) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            int result = snd_seq_event_output_direct(seq_, &event);
            if (result >= 0) {
                return true;
            }
            if (result != -EAGAIN) {
                return false;
            }
            pollfd descriptor{};
            snd_seq_poll_descriptors(seq_, &descriptor, 1, POLLOUT);
            ::poll(&descriptor, 1, 10);
        }
        return false;
    }

    void finish() {
        if (encoder_ != nullptr) {
            snd_midi_event_free(encoder_);
            encoder_ = nullptr;
        }
        if (seq_ != nullptr) {
            snd_seq_close(seq_);
            seq_ = nullptr;
        }
    }

    snd_seq_t* seq_;
    int port_;
    snd_midi_event_t* encoder_;
};

class AlsaInput final : public InputPort {
  public:
    AlsaInput(snd_seq_t* seq, snd_midi_event_t* decoder, const PortContext& context)
        : seq_(seq), decoder_(decoder), context_(context) {
        pollfd descriptor{};
        if (snd_seq_poll_descriptors(seq_, &descriptor, 1, POLLIN) == 1) {
            wakeFd_ = descriptor.fd;
        }
    }
    ~AlsaInput() override { close(); }

    bool receive(std::vector<TimedMidi>& arrived) override {
        if (seq_ == nullptr) {
            return false;
        }
        while (true) {
            snd_seq_event_t* event = nullptr;
            int result = snd_seq_event_input(seq_, &event);
            if (result == -EAGAIN) {
                return true;
            }
            if (result == -ENOSPC) {
                continue; // the kernel's queue overran; what follows is still good
            }
            if (result < 0 || event == nullptr) {
                return false;
            }
            unsigned char bytes[codecBuffer];
            long length = snd_midi_event_decode(decoder_, bytes, sizeof bytes, event);
            if (length > 0) {
                TimedMidi midi;
                midi.time = context_.realClock ? driverNow(context_) : Time(0);
                midi.bytes.assign(bytes, bytes + length);
                arrived.push_back(std::move(midi));
            }
        }
    }

    int wakeFd() const override { return wakeFd_; }

    void close() override {
        if (decoder_ != nullptr) {
            snd_midi_event_free(decoder_);
            decoder_ = nullptr;
        }
        if (seq_ != nullptr) {
            snd_seq_close(seq_);
            seq_ = nullptr;
        }
        wakeFd_ = -1;
    }

  private:
    snd_seq_t* seq_;
    snd_midi_event_t* decoder_;
    PortContext context_;
    int wakeFd_ = -1;
};

} // namespace

OutputOpened openAlsaOutput(const std::string& port, const PortContext&) {
    int portNumber = 0;
    std::string error;
    snd_seq_t* seq =
        openPort(SND_SEQ_OPEN_OUTPUT, "midi_out",
                 SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, port, true, portNumber, error);
    if (seq == nullptr) {
        return OutputOpened::failed(error);
    }
    snd_midi_event_t* encoder = nullptr;
    if (snd_midi_event_new(codecBuffer, &encoder) < 0) {
        snd_seq_close(seq);
        return OutputOpened::failed("MPU401: cannot set up the ALSA port 'midi_out'");
    }
    return OutputOpened::opened(std::make_unique<AlsaOutput>(seq, portNumber, encoder));
}

InputOpened openAlsaInput(const std::string& port, const PortContext& context) {
    int portNumber = 0;
    std::string error;
    snd_seq_t* seq = openPort(SND_SEQ_OPEN_INPUT, "midi_in",
                              SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE, port, false,
                              portNumber, error);
    if (seq == nullptr) {
        return InputOpened::failed(error);
    }
    snd_midi_event_t* decoder = nullptr;
    if (snd_midi_event_new(codecBuffer, &decoder) < 0) {
        snd_seq_close(seq);
        return InputOpened::failed("MPU401: cannot set up the ALSA port 'midi_in'");
    }
    // Running status left out of the decoded bytes would make each message
    // depend on the one before; every message comes whole.
    snd_midi_event_no_status(decoder, 1);
    return InputOpened::opened(std::make_unique<AlsaInput>(seq, decoder, context));
}

bool alsaSequencerPresent() {
    snd_seq_t* seq = openSequencer(SND_SEQ_OPEN_DUPLEX);
    if (seq == nullptr) {
        return false;
    }
    snd_seq_close(seq);
    return true;
}

} // namespace mpu401
