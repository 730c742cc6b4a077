/*
 * Starts a private JACK or PipeWire server for a test, then plays and records MIDI through an
 * in-process client of it. The server side publishes its name or runtime folder in the process
 * environment before launching, because clients opened here and programs started later find the
 * server through those variables. Readiness is decided by opening a probe client until one
 * succeeds. The client side splits its work between the test's thread and JACK's process thread: a
 * schedule is handed over through an atomic count, and arrivals come back through a lock-free ring
 * buffer. A server must therefore be up before a client is made, and must outlive the exchange.
 */
#include "jackTestClient.h"

#include "launch.h"

#include <jack/midiport.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Where PipeWire's runtime folders go; the build says (a folder of its tree).
#ifndef MPU_TEST_RUNTIME_BASE
#define MPU_TEST_RUNTIME_BASE "/tmp"
#endif

// What PipeWire's libjack and libraries keep allocated at exit (ports of a
// closed client among them): not ours to free, and not to be reported by the
// sanitizer build's leak check. Patterns name those libraries only.
constexpr const char* pipewireLeaks = "leak:pipewire-0.3/jack/libjack.so\n"
                                      "leak:libpipewire-0.3.so\n"
                                      "leak:spa-0.2/\n";

// The leak check's suppressions of this process (a hook the sanitizer calls).
extern "C" const char* __lsan_default_suppressions() {
    return pipewireLeaks;
}

namespace jack_support {
namespace {

// Stands in for libjack's own printing. Probing a server that is still starting fails repeatedly,
// and those failures would otherwise fill the test output.
void ignoreMessage(const char*) {}

// Gives null when no server answers, since JackNoStartServer keeps libjack from launching one.
// Which server is meant comes from the environment at the time of the call, so the variables have
// to be set first.
jack_client_t* openClient(const std::string& name) {
    jack_set_error_function(ignoreMessage);
    jack_set_info_function(ignoreMessage);
    jack_status_t status{};
    return jack_client_open(name.c_str(), JackNoStartServer, &status);
}

// The process number separates tests running in parallel, the counter separates servers within one
// process: process 4711 gets mpu401test-4711-0, then mpu401test-4711-1.
std::string uniqueServerName() {
    static std::atomic<int> count{0};
    return "mpu401test-" + std::to_string(getpid()) + "-" + std::to_string(count++);
}

// Whether any jackd runs on this machine.
bool anyServerRunning() {
    std::error_code error;
    // Entries of /proc that are not processes, or processes that end during the walk, have no
    // readable comm file; getline fails and they are passed over.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "jackd") {
            return true;
        }
    }
    return false;
}

} // namespace

ServerKind testServerKind() {
    const char* kind = std::getenv("MPU_TEST_SERVER");
    // An unset variable or some other value selects jackd; the match is exact.
    return kind != nullptr && std::string(kind) == "pipewire" ? ServerKind::pipewire
                                                              : ServerKind::jackd;
}

bool onPipewireLibjack() {
    Dl_info info{};
    // Asks the loader which file the symbol jack_client_open really came from. Both
    // implementations offer the same library name, so the loader path decides and this has to be
    // found out at run time.
    if (dladdr(reinterpret_cast<void*>(&jack_client_open), &info) == 0 ||
        info.dli_fname == nullptr) {
        return false;
    }
    return std::string(info.dli_fname).find("pipewire") != std::string::npos;
}

std::string pipewireJackFolder() {
    Dl_info info{};
    // PipeWire's libjack lies in a folder of its own beside the system's libraries.
    std::string system =
        dladdr(reinterpret_cast<void*>(&jack_client_open), &info) != 0 && info.dli_fname != nullptr
            ? std::filesystem::path(info.dli_fname).parent_path().string()
            : "/usr/lib";
    // The first folder holding a readable libjack.so.0 wins. With the system's libjack in
    // /usr/lib/x86_64-linux-gnu, the first candidate is
    // /usr/lib/x86_64-linux-gnu/pipewire-0.3/jack; the fixed paths follow for other layouts.
    for (const std::string& folder :
         {system + "/pipewire-0.3/jack", std::string("/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack"),
          std::string("/usr/lib/pipewire-0.3/jack")}) {
        if (access((folder + "/libjack.so.0").c_str(), R_OK) == 0) {
            return folder;
        }
    }
    return "";
}

// A failed start does not throw: running_ stays false and problem_ holds the reason, for the
// caller to check.
JackServer::JackServer(unsigned period, ServerKind kind, bool realtime)
    : kind_(kind), name_(uniqueServerName()) {
    if (kind == ServerKind::pipewire) {
        startPipewire(period);
        return;
    }
    std::string jackd = testing_support::findTool("jackd");
    if (jackd.empty()) {
        problem_ = "jackd is not installed";
        return;
    }
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    // Servers that start at the same moment race on JACK's shared registry, so
    // the start-ups of parallel tests take turns.
    int lock = open("/tmp/mpu401-jackd-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) {
        flock(lock, LOCK_EX);
    }
    // jackd refuses to start while its table of servers is full: wait for one
    // to end. Entries of servers long gone can stay in that table (their
    // process numbers taken by others), so when no jackd runs at all after a
    // few tries, the table is started afresh.
    for (int attempt = 0; attempt < 40 && !running_; ++attempt) {
        start(jackd, period, realtime, attempt >= 3);
    }
    if (lock >= 0) {
        flock(lock, LOCK_UN);
        close(lock);
    }
    if (!running_) {
        problem_ = "the private jackd did not start";
    }
}

void JackServer::startPipewire(unsigned period) {
    std::string pipewire = testing_support::findTool("pipewire");
    if (pipewire.empty()) {
        problem_ = "pipewire is not installed";
        return;
    }
    // Checked before launching: with another libjack the probes could not reach PipeWire, and the
    // whole wait would pass before the failure showed.
    if (!onPipewireLibjack()) {
        problem_ = "PipeWire's libjack (pipewire-jack) is not on the loader path";
        return;
    }
    // A private runtime folder: the server's socket, which its clients find
    // through XDG_RUNTIME_DIR. Socket paths are short, so the folder falls
    // back to /tmp where the build tree lies too deep.
    std::string base = MPU_TEST_RUNTIME_BASE;
    // A Unix socket address holds 108 bytes on Linux. A base of 60, "/pw-" and a name such as
    // mpu401test-4194303-0 make 84, which leaves 24 for the socket's own name.
    if (base.size() > 60) {
        base = "/tmp";
    }
    std::error_code ignored;
    std::filesystem::create_directories(base, ignored);
    runtimeDir_ = base + "/pw-" + name_;
    // A folder left by an earlier process with the same number would make the mkdir below fail.
    std::filesystem::remove_all(runtimeDir_, ignored);
    if (mkdir(runtimeDir_.c_str(), 0700) != 0) {
        problem_ = "cannot make the folder " + runtimeDir_;
        return;
    }
    // The programs started under this server get the same suppressions, from
    // a file that outlives every server (a program reads it as it exits).
    std::string suppressions = base + "/pipewire-leaks.supp";
    std::string temporary = suppressions + "." + std::to_string(getpid());
    // The temporary stream closes at the end of this statement, so the text is complete before the
    // rename. The rename replaces the shared file in one step: a program reading it while parallel
    // tests rewrite it sees a whole file, old or new.
    std::ofstream(temporary) << pipewireLeaks;
    std::filesystem::rename(temporary, suppressions, ignored);
    std::string lsan = "suppressions=" + suppressions;
    setenv("LSAN_OPTIONS", lsan.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
    // Both variables take precedence in PipeWire's search for its server, and would lead clients
    // away from the private folder.
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    unsetenv("PIPEWIRE_REMOTE");
    std::string quantum = std::to_string(period) + "/48000";
    setenv("PIPEWIRE_QUANTUM", quantum.c_str(), 1);
    testing_support::Launch what;
    what.argv = {pipewire};
    what.out = testing_support::ChildStream::null();
    what.err = testing_support::ChildStream::null();
    pid_ = testing_support::launch(what);
    if (pid_ < 0 || !waitForAnswer(std::chrono::seconds(30))) {
        problem_ = "the private PipeWire server did not start";
        stop();
    }
}

// Whether a client can open before `limit`; false at once when the server ends.
bool JackServer::waitForAnswer(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (jack_client_t* probe = openClient("probe")) {
            jack_client_close(probe);
            running_ = true;
            return true;
        }
        int status = 0;
        // Reaps a server that ended by itself. Setting pid_ to -1 keeps stop() from signalling a
        // number the system may have reused, and lets start() tell an early end from a timeout.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void JackServer::start(const std::string& jackd, unsigned period, bool realtime, bool freshTable) {
    // The table is shared by the machine's jackd servers, so it is removed only when no jackd is
    // found running.
    if (freshTable && !anyServerRunning()) {
        std::error_code ignored;
        std::filesystem::remove("/dev/shm/jack-shm-registry", ignored);
    }
    std::vector<std::string> args = {jackd, realtime ? "--realtime" : "--no-realtime",
                                     "-n",  name_,
                                     "-d",  "dummy",
                                     "-r",  "48000",
                                     "-p",  std::to_string(period)};
    testing_support::Launch what;
    what.argv = args;
    what.out = testing_support::ChildStream::null();
    what.err = testing_support::ChildStream::null();
    pid_ = testing_support::launch(what);
    if (pid_ < 0) {
        return;
    }
    if (!waitForAnswer(std::chrono::seconds(30))) {
        // An early end usually leaves nothing to stop, so pausing gives another server time to
        // leave the table. After a timeout the process still exists and must be stopped before the
        // next attempt reuses its name.
        if (pid_ < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500)); // it ended at once
        } else {
            stop();
        }
    }
}

JackServer::~JackServer() {
    stop();
}

// May be called repeatedly: once pid_ is -1 only the folder clean-up remains, and that does
// nothing after its first run. The destructor relies on this after an explicit stop.
void JackServer::stop() {
    running_ = false;
    if (pid_ < 0) {
        removeRuntimeDir();
        return;
    }
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // waitpid gives 0 while the child still runs. It has ten seconds to obey SIGTERM before
    // SIGKILL, and the final blocking wait reaps it so that no zombie stays.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    removeRuntimeDir();
}

void JackServer::removeRuntimeDir() {
    if (!runtimeDir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtimeDir_, ignored);
        runtimeDir_.clear();
    }
}

// Ports, ring buffer and callback are set up before jack_activate, because process() may run on
// JACK's thread from that moment and uses them all. On failure client_ is null, which ready()
// reports; the other methods that talk to JACK need a ready client.
MidiClient::MidiClient(const std::string& name, int inputs) {
    client_ = openClient(name);
    if (client_ == nullptr) {
        return;
    }
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    bool registered = out_ != nullptr;
    for (int i = 0; i < inputs; ++i) {
        // Three inputs are named in, in2 and in3.
        std::string port = i == 0 ? "in" : "in" + std::to_string(i + 1);
        ins_.push_back(
            jack_port_register(client_, port.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0));
        registered = registered && ins_.back() != nullptr;
    }
    // One mebibyte, room for some 43,000 records of 24 bytes between two calls of recorded().
    recording_ = jack_ringbuffer_create(1 << 20);
    jack_set_process_callback(client_, process, this);
    if (!registered || jack_activate(client_) != 0) {
        jack_client_close(client_);
        client_ = nullptr;
    }
}

MidiClient::~MidiClient() {
    if (client_ != nullptr) {
        // Deactivating first ends the callbacks, so the ring buffer freed below has no writer
        // left.
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    if (recording_ != nullptr) {
        jack_ringbuffer_free(recording_);
    }
}

std::string MidiClient::outName() const {
    return jack_port_name(out_);
}
std::string MidiClient::inName(int input) const {
    return jack_port_name(ins_.at(static_cast<std::size_t>(input)));
}

// Events must be in ascending frame order, since process() stops at the first one that is not yet
// due.
void MidiClient::play(std::uint32_t start, const std::vector<FrameEvent>& events) {
    for (const FrameEvent& event : events) {
        auto size = static_cast<std::uint8_t>(std::min<std::size_t>(event.bytes.size(), 4));
        Record record{0, start + event.frame, size, size, {}, 0};
        std::memcpy(record.bytes, event.bytes.data(), size);
        schedule_.push_back(record);
    }
    // Published after the records are written: the release here pairs with the acquire in
    // process(), which therefore sees complete records. Adding more later could move the vector's
    // storage while process() reads it.
    scheduled_.store(schedule_.size(), std::memory_order_release);
}

// Moves new records from the ring buffer into recorded_ and returns the whole history, so a caller
// can keep an earlier size as a mark and look at what came after. The ring buffer allows one
// reader, so calls must not overlap.
std::vector<FrameEvent> MidiClient::recorded() {
    Record record{};
    while (jack_ringbuffer_read_space(recording_) >= sizeof record) {
        jack_ringbuffer_read(recording_, reinterpret_cast<char*>(&record), sizeof record);
        recorded_.push_back({record.frame,
                             {record.bytes, record.bytes + record.size},
                             record.usecs,
                             record.length,
                             record.input});
    }
    return recorded_;
}

std::uint32_t MidiClient::frameNow() const {
    return jack_frame_time(client_);
}

bool MidiClient::waitForPort(const std::string& name, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (jack_port_by_name(client_, name.c_str()) != nullptr) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool MidiClient::connect(const std::string& from, const std::string& to) const {
    int result = jack_connect(client_, from.c_str(), to.c_str());
    // EEXIST means the ports are already connected, which is the state asked for.
    return result == 0 || result == EEXIST;
}

// Runs on JACK's process thread, which must not block: it shares data through atomics and the ring
// buffer, and takes no lock and allocates nothing itself.
int MidiClient::process(jack_nframes_t frames, void* argument) {
    auto& self = *static_cast<MidiClient*>(argument);
    self.cycles_.fetch_add(1, std::memory_order_relaxed);
    jack_nframes_t start = jack_last_frame_time(self.client_);
    void* out = jack_port_get_buffer(self.out_, frames);
    // A MIDI output buffer has to be cleared in each cycle before events are written, or it would
    // still hold old content.
    jack_midi_clear_buffer(out);
    std::size_t scheduled = self.scheduled_.load(std::memory_order_acquire);
    while (self.nextToPlay_ < scheduled) {
        const Record& record = self.schedule_[self.nextToPlay_];
        // The signed difference stays right when the 32-bit frame counter wraps: frame 10 against
        // a start of 4294967290 gives 16. In a cycle of 128 frames, an event at 1000 waits while
        // start is 700 (offset 300) and plays at offset 100 when start is 900.
        auto offset = static_cast<std::int32_t>(record.frame - start);
        if (offset >= static_cast<std::int32_t>(frames)) {
            break;
        }
        // An event whose frame has already passed has a negative offset and goes out at the start
        // of this cycle.
        jack_midi_event_write(out, static_cast<jack_nframes_t>(std::max(offset, 0)), record.bytes,
                              record.size);
        ++self.nextToPlay_;
    }
    for (std::size_t input = 0; input < self.ins_.size(); ++input) {
        void* in = jack_port_get_buffer(self.ins_[input], frames);
        std::uint32_t count = jack_midi_get_event_count(in);
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event{};
            if (jack_midi_event_get(&event, in, i) != 0) {
                continue;
            }
            if (self.echo_.load(std::memory_order_relaxed)) {
                jack_midi_event_write(out, event.time, event.buffer, event.size);
            }
            // An event of ten bytes is kept with length 10 and size 4, so a reader can see that
            // bytes holds just its beginning.
            Record record{jack_frames_to_time(self.client_, start + event.time),
                          start + event.time,
                          static_cast<std::uint32_t>(event.size),
                          static_cast<std::uint8_t>(std::min<std::size_t>(event.size, 4)),
                          {},
                          static_cast<std::uint8_t>(input)};
            std::memcpy(record.bytes, event.buffer, record.size);
            // Without room for a whole record the event is left out of the recording; a partial
            // write would put the reader out of step with the record boundaries.
            if (jack_ringbuffer_write_space(self.recording_) >= sizeof record) {
                jack_ringbuffer_write(self.recording_, reinterpret_cast<const char*>(&record),
                                      sizeof record);
            }
        }
    }
    return 0;
}

} // namespace jack_support
