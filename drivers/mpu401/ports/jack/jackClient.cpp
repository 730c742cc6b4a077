// The JACK client that the output and the input of a process share, "mpu401"
// (a second program's "mpu401-01", as the server gives it): opened, activated
// and closed here, its ports registered and connected, its clock paired with
// CLOCK_MONOTONIC. The client opened to answer `auto` (whether a server runs)
// is kept for the ports, so that a start opens one client, not two.
//
// libjack's own lines never reach standard error: its error functions are
// silenced, and standard error goes to /dev/null while a client opens or
// closes. The lines for a person are made here instead: no server (and, where
// plain libjack finds none but a PipeWire socket is there, how to reach it); a
// named port that cannot be had, and why (the ports that exist, and how to
// connect ours, are worded in portHints.h). A port is named by its full name
// or by its client's (that client's first MIDI port of the right direction).
// A named connection is waited for until the server reports it made
// (PipeWire makes it some cycles later; jackd at once). Nothing on the way
// asks the server about connections while a change of its graph is pending:
// jackd's library sleeps a period before it answers. A server that goes away
// marks the client failed and wakes whoever waits on it; a change of the
// server's graph is counted for the ports' named peers. Ctrl-Z takes the
// client out of the graph and fg brings it back, its connections made again.
#include "jackClient.h"

#include <jack/session.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace mpu401::jackport {
namespace {

constexpr const char* clientName = "mpu401";
constexpr std::size_t ringBytes = 1 << 16;
// A wait for the process thread gives up when no cycle has ended for this
// long: the server has stalled.
constexpr Time stallBound = std::chrono::seconds(2);
// Input missed while the server skipped our cycles is said from this long on:
// a program stopped or a machine suspended, not the odd cycle that goes
// missing as other clients come and go.
constexpr Time missedInputFloor = std::chrono::milliseconds(100);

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

// The name the server's graph knows the client by, which other clients see.
std::string graphName(jack_client_t* client) {
    std::string name = jack_get_client_name(client);
    if (char* uuid = jack_client_get_uuid(client)) {
        if (char* known = jack_get_client_name_by_uuid(client, uuid)) {
            name = known;
            jack_free(known);
        }
        jack_free(uuid);
    }
    return name;
}

bool clientNamed(jack_client_t* client, const std::string& name) {
    char* uuid = jack_get_uuid_for_client_name(client, name.c_str());
    if (uuid != nullptr) {
        jack_free(uuid);
    }
    return uuid != nullptr;
}

// Our client, under a name that is its own in the graph. jackd gives a second
// client of a name another one and tells it; PipeWire's libjack gives it
// another one in the graph ("mpu401-47") but keeps the first for itself, and
// then misses its own ports' connections. Such a client is opened again under
// the first free name as jackd would give it ("mpu401-01").
jack_client_t* openNamedClient(std::string& name) {
    jack_client_t* client = openClient(clientName);
    int suffix = 0;
    while (client != nullptr) {
        name = graphName(client);
        if (name == jack_get_client_name(client) || suffix >= 99) {
            return client;
        }
        char candidate[32];
        do {
            std::snprintf(candidate, sizeof candidate, "%s-%02d", clientName, ++suffix);
        } while (suffix < 99 && clientNamed(client, candidate));
        closeClient(client);
        client = openClient(candidate);
    }
    return nullptr;
}

void serverGone(void* argument) {
    auto& jack = *static_cast<JackClient*>(argument);
    jack.failed.store(true);
    JackClient::signal(jack.wakeFd);
    JackClient::signal(jack.outWakeFd);
    JackClient::signal(jack.progressFd);
}

void serverGoneWithReason(jack_status_t, const char*, void* argument) {
    serverGone(argument);
}

// A client or a port came or went, or a connection was made or broken: on
// the library's notification thread, which calls nothing of the server's.
void graphChanged(void* argument) {
    auto& jack = *static_cast<JackClient*>(argument);
    jack.out.changes.fetch_add(1, std::memory_order_release);
    jack.in.changes.fetch_add(1, std::memory_order_release);
    JackClient::signal(jack.outWakeFd);
    JackClient::signal(jack.wakeFd);
}

void clientRegistered(const char*, int, void* argument) {
    graphChanged(argument);
}

void portRegistered(jack_port_id_t, int, void* argument) {
    graphChanged(argument);
}

// A connection made to our output, where the process thread does not see it
// itself: its next cycle replays the channels' state.
void countOutputConnection(JackClient& jack, jack_port_id_t source) {
    if (!jack.connectionsInCycle && jack_port_by_id(jack.client, source) == jack.out.port.load()) {
        jack.outConnections.fetch_add(1, std::memory_order_release);
    }
}

// A connection made or broken; the one an open waits for wakes it.
void portConnected(jack_port_id_t a, jack_port_id_t b, int connect, void* argument) {
    graphChanged(argument);
    auto& jack = *static_cast<JackClient*>(argument);
    if (connect != 0) {
        countOutputConnection(jack, a);
    }
    jack_port_t* ours = jack.awaitedOurs.load();
    jack_port_t* target = jack.awaitedTarget.load();
    if (connect == 0 || ours == nullptr) {
        return;
    }
    jack_port_t* from = jack_port_by_id(jack.client, a);
    jack_port_t* to = jack_port_by_id(jack.client, b);
    if ((from == ours && to == target) || (from == target && to == ours)) {
        jack.awaitedMade.store(true);
        JackClient::signal(jack.progressFd);
    }
}

// The server reports an xrun: the graph's watch counts it.
int xrunReported(void* argument) {
    static_cast<JackClient*>(argument)->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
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
    std::string hint = pipewireHint();
    return "MPU401: no JACK server is running" +
           (hint.empty() ? std::string() : ", but a PipeWire server is: " + hint);
}

bool isMidiPort(jack_port_t* port) {
    const char* type = jack_port_type(port);
    return type != nullptr && std::strcmp(type, JACK_DEFAULT_MIDI_TYPE) == 0;
}

// The direction of the ports that ours connects to: an output to an input,
// an input to an output.
unsigned long peerFlags(unsigned long ours) {
    return ours == JackPortIsOutput ? JackPortIsInput : JackPortIsOutput;
}

// The full names of the ports of `client` (every port for an empty one) of
// that type and those flags, in the server's order.
std::vector<std::string> portsOf(jack_client_t* jack, const std::string& client, const char* type,
                                 unsigned long flags) {
    std::vector<std::string> found;
    const char** names = jack_get_ports(jack, nullptr, type, flags);
    std::string prefix = client + ":";
    for (std::size_t i = 0; names != nullptr && names[i] != nullptr; ++i) {
        if (client.empty() || std::strncmp(names[i], prefix.c_str(), prefix.size()) == 0) {
            found.emplace_back(names[i]);
        }
    }
    if (names != nullptr) {
        jack_free(names);
    }
    return found;
}

// Why `target` cannot be connected to our port of direction `ours` (one of
// JackPortIsOutput, JackPortIsInput), and the MIDI ports that could.
std::string unconnectableMessage(JackClient& jack, const std::string& target, unsigned long ours) {
    unsigned long wanted = peerFlags(ours);
    const char* wantedName = wanted == JackPortIsInput ? "input" : "output";
    std::string reason;
    jack_port_t* port = jack_port_by_name(jack.client, target.c_str());
    if (port == nullptr) {
        // A name without a colon can only be a client's.
        bool client = target.find(':') == std::string::npos;
        reason = !client ? "there is no such port"
                 : !portsOf(jack.client, target, nullptr, 0).empty()
                     ? std::string("that client has no MIDI ") + wantedName
                     : "there is no such port or client";
    } else if (!isMidiPort(port)) {
        const char* type = jack_port_type(port);
        reason = std::strcmp(type != nullptr ? type : "", JACK_DEFAULT_AUDIO_TYPE) == 0
                     ? "it is an audio port"
                     : "it is not a MIDI port";
    } else if ((jack_port_flags(port) & wanted) == 0) {
        reason = std::string("it is not a MIDI ") + wantedName;
    } else {
        reason = "the server refused the connection";
    }
    std::vector<std::string> others;
    for (std::string& name : portsOf(jack.client, "", JACK_DEFAULT_MIDI_TYPE, wanted)) {
        if (name.rfind(jack.name + ":", 0) != 0) {
            others.push_back(std::move(name));
        }
    }
    return "MPU401: cannot connect to JACK port '" + target + "': " + reason +
           portChoices(jackServer, ours == JackPortIsOutput, others);
}

// --- The client ----------------------------------------------------------------

std::mutex clientMutex;
std::weak_ptr<JackClient> sharedClient;
// The client that answered `auto`'s question, not yet activated, and its name
// in the graph: the ports that follow stand on it rather than on a second one
// (an open and a close cost tens of milliseconds each at the start of a run).
jack_client_t* answeredClient = nullptr;
std::string answeredName;

} // namespace

JackClient::~JackClient() {
    if (client != nullptr) {
        if (!failed.load()) {
            jack_deactivate(client);
        }
        closeClient(client);
    }
    for (int fd : {wakeFd, outWakeFd, progressFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void JackClient::signal(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
}

void JackClient::takeArrivals(RecordRing& ring, std::vector<TimedMidi>& arrived) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t got = ::read(wakeFd, &count, sizeof count);
    RingHeader header{};
    while (ring.head(header)) {
        TimedMidi midi;
        midi.time = context.realClock ? driverTimeOf(header.time) : context.now();
        midi.bytes.resize(header.size);
        midi.thru = static_cast<midi::ThruBy>(header.flags);
        ring.take(header, midi.bytes.data());
        arrived.push_back(std::move(midi));
    }
}

bool JackClient::waitForCycles(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    Time deadline = machine::monotonicNow() + limit;
    waiters.fetch_add(1);
    std::uint64_t seen = cycles.load(std::memory_order_acquire);
    Time lastCycle = machine::monotonicNow(); // when a cycle was last seen to end
    bool result = false;
    while (true) {
        if (done()) {
            result = true;
            break;
        }
        Time now = machine::monotonicNow();
        Time stalled = lastCycle + stallBound;
        if (failed.load() || now >= stalled || now >= deadline) {
            break;
        }
        // Asleep until a cycle ends (or the server fails), else until the
        // deadline or the moment the server counts as stalled.
        Time left = std::min(stalled, deadline) - now;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>((left - seconds).count())};
        pollfd ready{progressFd, POLLIN, 0};
        if (::ppoll(&ready, 1, &timeout, nullptr) > 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t read = ::read(progressFd, &count, sizeof count);
        }
        if (std::uint64_t count = cycles.load(std::memory_order_acquire); count != seen) {
            seen = count;
            lastCycle = machine::monotonicNow();
        }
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
    jack->client = std::exchange(answeredClient, nullptr);
    jack->name = answeredName;
    if (jack->client == nullptr) {
        jack->client = openNamedClient(jack->name);
    }
    if (jack->client == nullptr) {
        error = noServerMessage();
        return nullptr;
    }
    jack->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    jack->outWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    jack->progressFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!jack->outRing.create(ringBytes) || !jack->aheadRing.create(ringBytes) ||
        !jack->inRing.create(ringBytes) || !jack->thruRing.create(ringBytes) ||
        !jack->transportRing.create(ringBytes) || jack->wakeFd < 0 || jack->outWakeFd < 0 ||
        jack->progressFd < 0) {
        error = "MPU401: cannot set up the JACK client";
        return nullptr;
    }
    jack->missedFloor = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(missedInputFloor).count() *
        jack_get_sample_rate(jack->client) / 1000);
    jack->stretchFrames = jack_get_sample_rate(jack->client);
    jack->jackClock = *machine::pairWithMonotonic(
        [] { return std::optional<Time>(usecs(static_cast<std::int64_t>(jack_get_time()))); });
    // jackd's library answers on the process thread from the cycle's own
    // graph, without waiting for a change; PipeWire's takes a lock there.
    jack->connectionsInCycle = !onPipewireLibrary();
    jack_set_process_callback(jack->client, process, jack.get());
    // Servers call one or the other when they go away (PipeWire's libjack
    // only the plain one).
    jack_on_info_shutdown(jack->client, serverGoneWithReason, jack.get());
    jack_on_shutdown(jack->client, serverGone, jack.get());
    jack_set_client_registration_callback(jack->client, clientRegistered, jack.get());
    jack_set_port_registration_callback(jack->client, portRegistered, jack.get());
    jack_set_port_connect_callback(jack->client, portConnected, jack.get());
    jack_set_xrun_callback(jack->client, xrunReported, jack.get());
    if (jack_activate(jack->client) != 0) {
        error = "MPU401: cannot activate the JACK client";
        return nullptr;
    }
    sharedClient = jack;
    return jack;
}

// jackd runs a client's first cycle within a period of its activation;
// PipeWire takes it into its graph some milliseconds after jack_activate has
// returned (6 to 9 ms measured, at any period): at 256 frames a message due
// at once would wait for that first cycle, late against everything after it.
void awaitProcessing(JackClient& jack, std::uint64_t after) {
    jack.waitForCycles([&] { return jack.cycles.load(std::memory_order_acquire) > after; });
}

jack_port_t* registerPort(JackClient& jack, const char* name, unsigned long flags,
                          std::string& error) {
    jack_port_t* port = jack_port_register(jack.client, name, JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (port == nullptr) {
        error = std::string("MPU401: cannot register the JACK port '") + name + "'";
    }
    return port;
}

std::string namedPort(jack_client_t* client, const std::string& target, unsigned long ours) {
    unsigned long wanted = peerFlags(ours);
    if (jack_port_t* port = jack_port_by_name(client, target.c_str())) {
        bool fits = isMidiPort(port) && (jack_port_flags(port) & wanted) != 0;
        return fits ? jack_port_name(port) : "";
    }
    std::vector<std::string> ports = portsOf(client, target, JACK_DEFAULT_MIDI_TYPE, wanted);
    return ports.empty() ? "" : ports.front();
}

bool connectPorts(JackClient& jack, jack_port_t* port, unsigned long flags,
                  const std::string& peer) {
    const char* ours = jack_port_name(port);
    int result = flags == JackPortIsOutput ? jack_connect(jack.client, ours, peer.c_str())
                                           : jack_connect(jack.client, peer.c_str(), ours);
    return result == 0 || result == EEXIST;
}

std::string connectNamed(JackClient& jack, jack_port_t* port, unsigned long flags,
                         const std::string& target, std::string& error) {
    std::string peer = namedPort(jack.client, target, flags);
    if (peer.empty()) {
        error = unconnectableMessage(jack, target, flags);
        return "";
    }
    jack.awaitedMade.store(false);
    jack.awaitedTarget.store(jack_port_by_name(jack.client, peer.c_str()));
    jack.awaitedOurs.store(port);
    if (!connectPorts(jack, port, flags, peer)) {
        jack.awaitedOurs.store(nullptr);
        error = unconnectableMessage(jack, target, flags);
        return "";
    }
    // Some servers make the connection some cycles after the call: wait
    // until the server reports it made, so that the first messages reach it.
    // For a server that reports nothing, the graph shows it; that is asked
    // only once a cycle has passed, since asking while the graph change is
    // pending sleeps for a period with some servers.
    std::uint64_t connectedBy = jack.cycles.load(std::memory_order_acquire) + 1;
    jack.waitForCycles(
        [&] {
            return jack.awaitedMade.load() ||
                   (jack.cycles.load(std::memory_order_acquire) > connectedBy &&
                    jack_port_connected_to(port, peer.c_str()) != 0);
        },
        std::chrono::seconds(1));
    jack.awaitedOurs.store(nullptr);
    return peer;
}

OurPort ourPort(jack_port_t* port, bool output) {
    std::string name = jack_port_name(port);
    return {jackServer, name, name, output};
}

std::vector<std::string> peersOf(jack_port_t* port) {
    std::vector<std::string> peers;
    const char** names = port != nullptr ? jack_port_get_connections(port) : nullptr;
    for (std::size_t i = 0; names != nullptr && names[i] != nullptr; ++i) {
        peers.emplace_back(names[i]);
    }
    if (names != nullptr) {
        jack_free(names);
    }
    return peers;
}

// A client out of the graph has no connections: the server drops them.
void leaveGraph(JackClient& jack) {
    if (jack.outOfGraph || jack.failed.load()) {
        return;
    }
    jack.outPeers = peersOf(jack.out.port.load());
    jack.inPeers = peersOf(jack.in.port.load());
    if (jack_deactivate(jack.client) == 0) {
        jack.outOfGraph = true;
    }
}

void joinGraph(JackClient& jack) {
    if (!jack.outOfGraph || jack.failed.load()) {
        return;
    }
    jack.outOfGraph = false;
    // Out of the graph, the client had no cycles to miss.
    jack.framesKnown = false;
    if (jack_activate(jack.client) != 0) {
        serverGone(&jack);
        return;
    }
    // A peer that went away meanwhile is not there to connect: its port's
    // watch says so.
    std::vector<std::pair<jack_port_t*, std::string>> made;
    for (auto [port, peers, flags] :
         {std::tuple{jack.out.port.load(), &jack.outPeers, JackPortIsOutput},
          std::tuple{jack.in.port.load(), &jack.inPeers, JackPortIsInput}}) {
        for (const std::string& peer : *peers) {
            if (port != nullptr && connectPorts(jack, port, flags, peer)) {
                made.emplace_back(port, peer);
            }
        }
        peers->clear();
    }
    // Asked only once a cycle has passed, as at the open.
    std::uint64_t connectedBy = jack.cycles.load(std::memory_order_acquire) + 1;
    jack.waitForCycles(
        [&] {
            return jack.cycles.load(std::memory_order_acquire) > connectedBy &&
                   std::all_of(made.begin(), made.end(), [](const auto& connection) {
                       return jack_port_connected_to(connection.first, connection.second.c_str()) !=
                              0;
                   });
        },
        std::chrono::seconds(1));
}

} // namespace mpu401::jackport

namespace mpu401 {

std::string pipewireHint() {
    if (jackport::onPipewireLibrary() || !jackport::pipewireSocketPresent()) {
        return "";
    }
    std::string folder = jackport::pipewireJackFolder();
    if (folder.empty()) {
        return "install pipewire-jack and run the program under pw-jack";
    }
    return "run the program under pw-jack, or with " + folder + " on LD_LIBRARY_PATH";
}

// The client that answers is the one the ports then stand on.
bool jackServerRunning() {
    std::lock_guard<std::mutex> lock(jackport::clientMutex);
    if (auto existing = jackport::sharedClient.lock();
        existing != nullptr && !existing->failed.load()) {
        return true;
    }
    if (jackport::answeredClient == nullptr) {
        jackport::answeredClient = jackport::openNamedClient(jackport::answeredName);
    }
    return jackport::answeredClient != nullptr;
}

} // namespace mpu401
