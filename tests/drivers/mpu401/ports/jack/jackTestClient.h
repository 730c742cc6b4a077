// JACK helpers for the tests and the benchmark: a private server (jackd on
// the dummy backend, or a headless PipeWire serving JACK clients through its
// own libjack), and an in-process client that plays scheduled MIDI events at
// exact frames and records every event that arrives with its absolute frame.
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace jack_support {

enum class ServerKind { jackd, pipewire };

/// The server this run of the tests speaks to: PipeWire when the environment
/// says MPU_TEST_SERVER=pipewire (with PipeWire's libjack on the loader path),
/// else jackd.
ServerKind testServerKind();
/// Whether the libjack this process runs on is PipeWire's.
bool onPipewireLibjack();
/// The folder of PipeWire's libjack, empty when pipewire-jack is not installed.
std::string pipewireJackFolder();

/// A server of its own, 48 kHz, the given period. For jackd: a unique server
/// name, put into JACK_DEFAULT_SERVER (and JACK_NO_START_SERVER set) for this
/// process, so that its clients and the programs it starts meet it. For
/// PipeWire: `pipewire` alone with a private XDG_RUNTIME_DIR in the build
/// tree (set for this process), the period asked for by every client
/// (PIPEWIRE_QUANTUM). jackd runs without real-time scheduling unless asked
/// (`realtime`), and then has it only where the system grants it.
class JackServer {
  public:
    explicit JackServer(unsigned period = 128, ServerKind kind = testServerKind(),
                        bool realtime = false);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;
    /// Whether the server answers a client.
    bool running() const { return running_; }
    /// Why it does not, when it does not.
    const std::string& problem() const { return problem_; }
    ServerKind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    /// Stops the server at once (as when it goes away under its clients).
    void stop();

  private:
    void start(const std::string& jackd, unsigned period, bool realtime, bool freshTable);
    void startPipewire(unsigned period);
    bool waitForAnswer(std::chrono::seconds limit);
    void removeRuntimeDir();
    ServerKind kind_;
    std::string name_;
    std::string runtimeDir_; // PipeWire's
    std::string problem_;
    pid_t pid_ = -1;
    bool running_ = false;
};

/// A MIDI event at an absolute frame.
struct FrameEvent {
    std::uint32_t frame = 0;
    std::vector<std::uint8_t> bytes;
    jack_time_t usecs = 0;  // recorded events: the server's time of that frame
    std::size_t length = 0; // recorded events: the whole event's size (bytes keeps four)
    int input = 0;          // recorded events: which of the client's inputs heard it
};

/// An in-process client with a MIDI output that plays a schedule and MIDI
/// inputs that record. What its inputs hear in one cycle is stamped with the
/// same frames: a client whose cycle runs late can read the frame time of a
/// later cycle, so that only the frames of one client compare exactly.
class MidiClient {
  public:
    explicit MidiClient(const std::string& name, int inputs = 1);
    ~MidiClient();
    MidiClient(const MidiClient&) = delete;
    MidiClient& operator=(const MidiClient&) = delete;
    bool ready() const { return client_ != nullptr; }
    jack_client_t* client() const { return client_; }
    std::string outName() const;
    std::string inName(int input = 0) const;
    /// Plays events of at most four bytes at frames counted from `start`.
    /// Must be called once, before anything plays.
    void play(std::uint32_t start, const std::vector<FrameEvent>& events);
    /// Sends everything that arrives straight back out at the same frame.
    void echo() { echo_.store(true); }
    /// Every event recorded so far, oldest first.
    std::vector<FrameEvent> recorded();
    /// The current frame time.
    std::uint32_t frameNow() const;
    /// The cycles its process callback has run.
    std::uint64_t cycles() const { return cycles_.load(); }
    /// Whether a port of that name exists, waited for up to `limit`.
    bool waitForPort(const std::string& name, std::chrono::milliseconds limit) const;
    /// Connects two ports by name; true on success.
    bool connect(const std::string& from, const std::string& to) const;

  private:
    static int process(jack_nframes_t frames, void* argument);
    struct Record {
        jack_time_t usecs;
        std::uint32_t frame;
        std::uint32_t length; // of the whole event
        std::uint8_t size;    // of what is kept in bytes
        std::uint8_t bytes[4];
        std::uint8_t input;
    };
    jack_client_t* client_ = nullptr;
    jack_port_t* out_ = nullptr;
    std::vector<jack_port_t*> ins_;
    jack_ringbuffer_t* recording_ = nullptr;
    std::vector<Record> schedule_;
    std::atomic<bool> echo_{false};
    std::atomic<std::size_t> scheduled_{0}; // the events that play may touch
    std::atomic<std::uint64_t> cycles_{0};
    std::size_t nextToPlay_ = 0; // process thread only
    std::vector<FrameEvent> recorded_;
};

} // namespace jack_support
