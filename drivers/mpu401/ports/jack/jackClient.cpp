// The JACK client that the output and the input of a process share, "mpu401":
// opened, activated and closed here, its ports registered and connected, its
// clock paired with CLOCK_MONOTONIC.
//
// libjack's own lines never reach standard error: its error functions are
// silenced, and standard error goes to /dev/null while a client opens or
// closes. The lines for a person are made here instead: no server (and, where
// plain libjack finds none but a PipeWire socket is there, how to reach it); a
// named port that cannot be had, why, and the MIDI ports of the right
// direction that exist; a port registered without a connection, how to make
// one. A named connection is waited for until the server reports it made
// (PipeWire makes it some cycles later). A server that goes away marks the
// client failed and wakes whoever waits on it.
#include "jackClient.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

namespace mpu401::jackport {
namespace {

constexpr const char* clientName = "mpu401";
constexpr std::size_t ringBytes = 1 << 16;
// A wait for the process thread gives up when no cycle has ended for this
// long: the server has stalled.
constexpr int stallMilliseconds = 2000;
// A list of ports in a message stops after this many names.
constexpr std::size_t listedPorts = 20;

void ignoreMessage(const char*) {}

void silenceLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(ignoreMessage);
        jack_set_info_function(ignoreMessage);
    });
}

// Standard error sent to /dev/null while it lives. Some of what libjack uses
// writes there itself, past its error function (its metadata database, about
// a /dev/shm it cannot use): the driver's own line is the only one a person
// sees. Only the driver's thread opens and closes clients.
class QuietStderr {
  public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) {
            ::dup2(null, STDERR_FILENO);
        }
        if (null >= 0) {
            ::close(null);
        }
    }
    ~QuietStderr() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

  private:
    int saved_ = -1;
};

jack_client_t* openClient(const char* name) {
    silenceLibrary();
    QuietStderr quiet;
    jack_status_t status{};
    return jack_client_open(name, JackNoStartServer, &status);
}

void closeClient(jack_client_t* client) {
    QuietStderr quiet;
    jack_client_close(client);
}

void serverGone(void* argument) {
    auto& jack = *static_cast<JackClient*>(argument);
    jack.failed.store(true);
    JackClient::signal(jack.wakeFd);
    JackClient::signal(jack.progressFd);
}

void serverGoneWithReason(jack_status_t, const char*, void* argument) {
    serverGone(argument);
}

// --- The lines for a person ----------------------------------------------------

// The folder of PipeWire's libjack on this machine, empty when it is not installed.
std::string pipewireJackFolder() {
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack",
                               "/usr/lib/aarch64-linux-gnu/pipewire-0.3/jack",
                               "/usr/lib/i386-linux-gnu/pipewire-0.3/jack",
                               "/usr/lib64/pipewire-0.3/jack", "/usr/lib/pipewire-0.3/jack"}) {
        std::error_code ignored;
        if (std::filesystem::exists(std::string(folder) + "/libjack.so.0", ignored)) {
            return folder;
        }
    }
    return "";
}

// Whether the libjack this process runs on is PipeWire's.
bool onPipewireLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&jack_client_open), &info) == 0 ||
        info.dli_fname == nullptr) {
        return false;
    }
    return std::string(info.dli_fname).find("pipewire") != std::string::npos;
}

// Whether a PipeWire server's socket is where PipeWire's clients look for it.
bool pipewireSocketPresent() {
    const char* folder = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (folder == nullptr || *folder == '\0') {
        folder = std::getenv("XDG_RUNTIME_DIR");
    }
    if (folder == nullptr || *folder == '\0') {
        return false;
    }
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    std::error_code ignored;
    std::filesystem::path socket =
        name.front() == '/' ? std::filesystem::path(name) : std::filesystem::path(folder) / name;
    return std::filesystem::is_socket(socket, ignored);
}

std::string noServerMessage() {
    if (!onPipewireLibrary() && pipewireSocketPresent()) {
        std::string folder = pipewireJackFolder();
        if (folder.empty()) {
            return "MPU401: no JACK server is running, but a PipeWire server is: install "
                   "pipewire-jack and run the program under pw-jack";
        }
        return "MPU401: no JACK server is running, but a PipeWire server is: run the program "
               "under pw-jack, or with " +
               folder + " on LD_LIBRARY_PATH";
    }
    return "MPU401: no JACK server is running";
}

// Why `target` cannot be connected to our port of direction `ours` (one of
// JackPortIsOutput, JackPortIsInput), and the MIDI ports that could.
std::string unconnectableMessage(jack_client_t* client, const std::string& target,
                                 unsigned long ours) {
    // Our output connects to an input, our input to an output.
    unsigned long wanted = ours == JackPortIsOutput ? JackPortIsInput : JackPortIsOutput;
    const char* wantedName = wanted == JackPortIsInput ? "input" : "output";
    std::string reason;
    jack_port_t* port = jack_port_by_name(client, target.c_str());
    if (port == nullptr) {
        reason = "there is no such port";
    } else if (const char* type = jack_port_type(port);
               type == nullptr || std::strcmp(type, JACK_DEFAULT_MIDI_TYPE) != 0) {
        reason = std::strcmp(type != nullptr ? type : "", JACK_DEFAULT_AUDIO_TYPE) == 0
                     ? "it is an audio port"
                     : "it is not a MIDI port";
    } else if ((jack_port_flags(port) & wanted) == 0) {
        reason = std::string("it is not a MIDI ") + wantedName;
    } else {
        reason = "the server refused the connection";
    }
    std::string message = "MPU401: cannot connect to JACK port '" + target + "': " + reason;
    const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, wanted);
    std::vector<std::string> others;
    for (std::size_t i = 0; names != nullptr && names[i] != nullptr; ++i) {
        if (std::strncmp(names[i], "mpu401:", 7) != 0) {
            others.emplace_back(names[i]);
        }
    }
    if (names != nullptr) {
        jack_free(names);
    }
    if (others.empty()) {
        return message + "\nMPU401: there are no JACK MIDI " + wantedName + "s to connect to";
    }
    message += std::string("\nMPU401: the JACK MIDI ") + wantedName + "s are:";
    for (std::size_t i = 0; i < others.size() && i < listedPorts; ++i) {
        message += "\n  " + others[i];
    }
    if (others.size() > listedPorts) {
        message += "\n  ... and " + std::to_string(others.size() - listedPorts) +
                   " more (jack_lsp -t lists them all)";
    }
    return message;
}

// --- The client ----------------------------------------------------------------

std::mutex clientMutex;
std::weak_ptr<JackClient> sharedClient;

} // namespace

JackClient::~JackClient() {
    if (client != nullptr) {
        if (!failed.load()) {
            jack_deactivate(client);
        }
        closeClient(client);
    }
    for (int fd : {wakeFd, progressFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void JackClient::signal(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
}

bool JackClient::waitForCycles(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    Time deadline = monotonicNow() + limit;
    waiters.fetch_add(1);
    std::uint64_t seen = cycles.load(std::memory_order_acquire);
    int quiet = 0; // milliseconds without a cycle
    bool result = false;
    while (true) {
        if (done()) {
            result = true;
            break;
        }
        if (failed.load() || quiet >= stallMilliseconds || monotonicNow() >= deadline) {
            break;
        }
        pollfd ready{progressFd, POLLIN, 0};
        constexpr int slice = 100;
        int got = ::poll(&ready, 1, slice);
        std::uint64_t count = 0;
        if (got > 0) {
            [[maybe_unused]] ssize_t read = ::read(progressFd, &count, sizeof count);
        }
        std::uint64_t now = cycles.load(std::memory_order_acquire);
        quiet = now != seen ? 0 : quiet + (got > 0 ? 0 : slice);
        seen = now;
    }
    waiters.fetch_sub(1);
    return result;
}

std::shared_ptr<JackClient> connectClient(const PortContext& context, std::string& error) {
    std::lock_guard<std::mutex> lock(clientMutex);
    if (auto existing = sharedClient.lock(); existing != nullptr && !existing->failed.load()) {
        return existing;
    }
    auto jack = std::make_shared<JackClient>();
    jack->context = context;
    jack->client = openClient(clientName);
    if (jack->client == nullptr) {
        error = noServerMessage();
        return nullptr;
    }
    jack->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    jack->progressFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!jack->outRing.create(ringBytes) || !jack->aheadRing.create(ringBytes) ||
        !jack->inRing.create(ringBytes) || jack->wakeFd < 0 || jack->progressFd < 0) {
        error = "MPU401: cannot set up the JACK client";
        return nullptr;
    }
    jack->jackClock = *pairWithMonotonic(
        [] { return std::optional<Time>(usecs(static_cast<std::int64_t>(jack_get_time()))); });
    jack_set_process_callback(jack->client, process, jack.get());
    // Servers call one or the other when they go away (PipeWire's libjack
    // only the plain one).
    jack_on_info_shutdown(jack->client, serverGoneWithReason, jack.get());
    jack_on_shutdown(jack->client, serverGone, jack.get());
    if (jack_activate(jack->client) != 0) {
        error = "MPU401: cannot activate the JACK client";
        return nullptr;
    }
    sharedClient = jack;
    return jack;
}

jack_port_t* registerPort(JackClient& jack, const char* name, unsigned long flags,
                          const std::string& target, std::string& error) {
    jack_port_t* port = jack_port_register(jack.client, name, JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (port == nullptr) {
        error = std::string("MPU401: cannot register the JACK port '") + name + "'";
        return nullptr;
    }
    if (!target.empty()) {
        bool output = (flags & JackPortIsOutput) != 0;
        const char* ours = jack_port_name(port);
        int result = output ? jack_connect(jack.client, ours, target.c_str())
                            : jack_connect(jack.client, target.c_str(), ours);
        if (result != 0 && result != EEXIST) {
            error = unconnectableMessage(jack.client, target, flags);
            jack_port_unregister(jack.client, port);
            return nullptr;
        }
        // Some servers make the connection some cycles after the call: wait
        // until it is there, so that the first messages reach it.
        jack.waitForCycles([&] { return jack_port_connected_to(port, target.c_str()) != 0; },
                           std::chrono::seconds(1));
    }
    return port;
}

std::string waitingMessage(jack_port_t* port, bool output) {
    std::string name = jack_port_name(port);
    return "MPU401: JACK port " + name + " waits for a connection; make one with 'jack_connect " +
           (output ? name + " CLIENT:PORT" : "CLIENT:PORT " + name) +
           "' or a patchbay ('jack_lsp -t' lists the ports)";
}

} // namespace mpu401::jackport

namespace mpu401 {

bool jackServerRunning() {
    jack_client_t* probe = jackport::openClient("mpu401-probe");
    if (probe == nullptr) {
        return false;
    }
    jackport::closeClient(probe);
    return true;
}

} // namespace mpu401
