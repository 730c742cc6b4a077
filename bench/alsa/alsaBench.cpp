// ALSA sequencer ports: play and record timing against a real sequencer, with
// aplaymidi playing the same track beside ours. Run on a machine with
// /dev/snd/seq, or in the emulated one (see README.md).
//
// A listening client of our own has a port for each player; the kernel stamps
// every event that reaches it with its queue's real time, so what is measured
// is when the sequencer delivered each message, not when anyone read it.
// Measured: play beside aplaymidi, recording, and play under a MIDI clock
// that the client's queue sends into the player's MIDI IN, beside aplaymidi
// playing the same track at the master's tempo.
//
// Usage: alsa_bench [--worst] [play] [record] [clock] (none named: all).
#include <alsa/asoundlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int messages = 1200;
constexpr int gaps[] = {1, 2, 3, 5}; // ticks between messages
// Play at tempo 130 (timebase 120: 3.846 ms a tick, no whole number of
// milliseconds, so that a timer's grain shows) and record at tempo 250 (2 ms a
// tick).
constexpr int playTempo = 130;
constexpr double playTickMs = 60000.0 / (playTempo * 120);
constexpr double recordTickMs = 2.0;
// Under MIDI clock: a clock every 10 ms, 5 ticks a clock at timebase 120.
constexpr double clockMs = 10.0;
constexpr double clockTickMs = clockMs / 5;

struct Listener {
    snd_seq_t* seq = nullptr;
    int client = -1;
    int queue = -1;
    int ports[2] = {-1, -1}; // ours, aplaymidi's
    int sender = -1;         // a port that plays into the recorder
    bool fineTimer = false;  // its queue on the high-resolution timer
};

// Puts the listener's queue on the kernel's high-resolution timer at the
// sequencer's highest frequency (6,250 Hz), as the player's, so that what the
// listener sends (the recording's source, the MIDI clock) keeps to its time
// within 0.16 ms; whether the kernel has that timer.
bool takeFineTimer(snd_seq_t* seq, int queue) {
    snd_timer_query_t* query = nullptr;
    bool present = false;
    if (snd_timer_query_open(&query, "hw", 0) >= 0) {
        snd_timer_id_t* id = nullptr;
        snd_timer_id_alloca(&id);
        snd_timer_id_set_class(id, SND_TIMER_CLASS_NONE);
        while (snd_timer_query_next_device(query, id) >= 0 &&
               snd_timer_id_get_class(id) != SND_TIMER_CLASS_NONE) {
            present = present || (snd_timer_id_get_class(id) == SND_TIMER_CLASS_GLOBAL &&
                                  snd_timer_id_get_device(id) == SND_TIMER_GLOBAL_HRTIMER);
        }
        snd_timer_query_close(query);
    }
    if (!present) {
        return false;
    }
    snd_seq_queue_timer_t* timer = nullptr;
    snd_timer_id_t* id = nullptr;
    snd_seq_queue_timer_alloca(&timer);
    snd_timer_id_alloca(&id);
    snd_seq_get_queue_timer(seq, queue, timer);
    snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
    snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
    snd_timer_id_set_card(id, -1);
    snd_timer_id_set_device(id, SND_TIMER_GLOBAL_HRTIMER);
    snd_timer_id_set_subdevice(id, 0);
    snd_seq_queue_timer_set_type(timer, SND_SEQ_TIMER_ALSA);
    snd_seq_queue_timer_set_id(timer, id);
    snd_seq_queue_timer_set_resolution(timer, 6250);
    return snd_seq_set_queue_timer(seq, queue, timer) >= 0;
}

bool openListener(Listener& l) {
    if (snd_seq_open(&l.seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
        return false;
    }
    snd_seq_set_client_name(l.seq, "alsa_bench");
    l.client = snd_seq_client_id(l.seq);
    l.queue = snd_seq_alloc_queue(l.seq);
    l.fineTimer = takeFineTimer(l.seq, l.queue);
    for (int i = 0; i < 2; ++i) {
        snd_seq_port_info_t* info = nullptr;
        snd_seq_port_info_alloca(&info);
        snd_seq_port_info_set_name(info, i == 0 ? "ours" : "aplaymidi");
        snd_seq_port_info_set_capability(info,
                                         SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        snd_seq_port_info_set_type(info,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        snd_seq_port_info_set_timestamping(info, 1);
        snd_seq_port_info_set_timestamp_real(info, 1);
        snd_seq_port_info_set_timestamp_queue(info, l.queue);
        if (snd_seq_create_port(l.seq, info) < 0) {
            return false;
        }
        l.ports[i] = snd_seq_port_info_get_port(info);
    }
    l.sender = snd_seq_create_simple_port(l.seq, "source",
                                          SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC);
    snd_seq_start_queue(l.seq, l.queue, nullptr);
    snd_seq_drain_output(l.seq);
    return l.sender >= 0;
}

double stampMs(const snd_seq_event_t& e) {
    return e.time.time.tv_sec * 1000.0 + e.time.time.tv_nsec / 1e6;
}

// Starts a program in `dir` (our programs take only file names that begin with
// a letter) with MPU401 set to `settings`.
pid_t spawn(std::vector<std::string> args, const std::string& settings, const std::string& dir) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.push_back("MPU401=" + settings);
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same, but a program still running after `seconds` is ended with SIGTERM.
int waitFor(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGTERM);
    return waitFor(pid);
}

struct Stats {
    std::size_t count = 0;
    double median = 0, p99 = 0, max = 0;
};

Stats statsOf(std::vector<double> errors) {
    Stats s;
    s.count = errors.size();
    if (errors.empty()) {
        return s;
    }
    for (double& e : errors) {
        e = std::fabs(e);
    }
    std::sort(errors.begin(), errors.end());
    s.median = errors[errors.size() / 2];
    s.p99 = errors[std::min(errors.size() - 1, errors.size() * 99 / 100)];
    s.max = errors.back();
    return s;
}

void print(const char* what, const Stats& s) {
    std::printf("  %-34s n=%-5zu median %.3f ms  p99 %.3f ms  max %.3f ms\n", what, s.count,
                s.median, s.p99, s.max);
}

// Each message's time less its time in the track, less the median of that
// over the run (a player's start is its own): signed, late positive.
std::vector<double> trackErrors(const std::vector<double>& times, const std::vector<int>& indices,
                                const std::vector<long>& ticks, double tickMs) {
    std::vector<double> offsets;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (indices[i] < static_cast<int>(ticks.size())) {
            offsets.push_back(times[i] - static_cast<double>(ticks[indices[i]]) * tickMs);
        }
    }
    if (offsets.empty()) {
        return offsets;
    }
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    for (double& o : offsets) {
        o -= median;
    }
    return offsets;
}

// The latest message against the track's time, in milliseconds.
double worstLate(const std::vector<double>& errors) {
    return errors.empty() ? 0 : std::max(0.0, *std::max_element(errors.begin(), errors.end()));
}

// The track's messages as they reach the listener's two ports: each one's
// time stamp and its number in the track (a note-on and a note-off a key).
struct Arrived {
    std::vector<double> times;
    std::vector<int> indices;
    std::vector<double> clocks; // the MIDI clocks that came too, as they came
};

void collect(Listener& l, Arrived (&sides)[2], std::size_t expected) {
    while (sides[0].times.size() + sides[1].times.size() < expected) {
        pollfd fd{};
        snd_seq_poll_descriptors(l.seq, &fd, 1, POLLIN);
        if (snd_seq_event_input_pending(l.seq, 1) == 0 && ::poll(&fd, 1, 5000) == 0) {
            break; // everything that came has come
        }
        snd_seq_event_t* e = nullptr;
        if (snd_seq_event_input(l.seq, &e) < 0 || e == nullptr) {
            continue;
        }
        Arrived& side = sides[e->dest.port == l.ports[0] ? 0 : 1];
        if (e->type == SND_SEQ_EVENT_CLOCK) {
            side.clocks.push_back(stampMs(*e));
        }
        if (e->type != SND_SEQ_EVENT_NOTEON && e->type != SND_SEQ_EVENT_NOTEOFF) {
            continue;
        }
        int index = (e->data.note.note - 0x20) * 2 + (e->type == SND_SEQ_EVENT_NOTEOFF ? 1 : 0);
        // Keys repeat every 128 messages: count on from the previous index.
        int previous = side.indices.empty() ? -1 : side.indices.back();
        while (index <= previous) {
            index += 128;
        }
        side.times.push_back(stampMs(*e));
        side.indices.push_back(index);
    }
}

// Each neighbour spacing's error: the time between two messages that arrived
// one after the other, less the track's spacing at `tickMs` a tick.
std::vector<double> spacingErrors(const Arrived& side, const std::vector<long>& ticks,
                                  double tickMs, bool showWorst) {
    std::vector<double> errors;
    for (std::size_t i = 1; i < side.times.size(); ++i) {
        int a = side.indices[i - 1], b = side.indices[i];
        if (b != a + 1 || b >= messages) {
            continue; // a message lost: only neighbours are compared
        }
        double wanted = static_cast<double>(ticks[b] - ticks[a]) * tickMs;
        errors.push_back(side.times[i] - side.times[i - 1] - wanted);
        if (showWorst && std::fabs(errors.back()) > 1.0) {
            std::printf("    message %d: %+.3f ms\n", b, errors.back());
        }
    }
    return errors;
}

// The real time of the listener's queue, in milliseconds.
double queueNowMs(const Listener& l) {
    snd_seq_queue_status_t* status = nullptr;
    snd_seq_queue_status_alloca(&status);
    snd_seq_get_queue_status(l.seq, l.queue, status);
    return snd_seq_queue_status_get_real_time(status)->tv_sec * 1000.0 +
           snd_seq_queue_status_get_real_time(status)->tv_nsec / 1e6;
}

// Schedules an event from the sender port on the listener's queue at `atMs`.
void scheduleAt(Listener& l, snd_seq_event_t& e, double atMs) {
    snd_seq_ev_set_source(&e, static_cast<unsigned char>(l.sender));
    snd_seq_ev_set_subs(&e);
    snd_seq_real_time_t time{static_cast<unsigned>(atMs / 1000),
                             static_cast<unsigned>(std::fmod(atMs, 1000.0) * 1e6)};
    snd_seq_ev_schedule_real(&e, static_cast<unsigned char>(l.queue), 0, &time);
    snd_seq_event_output(l.seq, &e);
}

// Under MIDI clock each message after the first against its time on the
// master's clocks as the listener took them: its clock's time, plus its
// ticks' share of the interval to the next (5 ticks a clock). Tick 0 stands
// on the last clock before the first message. Signed, late positive.
std::vector<double> clockErrors(const Arrived& side, const std::vector<long>& ticks) {
    std::vector<double> errors;
    const std::vector<double>& clocks = side.clocks;
    if (side.times.empty()) {
        return errors;
    }
    auto first = std::upper_bound(clocks.begin(), clocks.end(), side.times.front());
    if (first == clocks.begin()) {
        return errors;
    }
    auto zero = static_cast<std::size_t>(first - clocks.begin()) - 1;
    for (std::size_t i = 1; i < side.times.size(); ++i) {
        if (side.indices[i] >= static_cast<int>(ticks.size())) {
            continue;
        }
        long tick = ticks[side.indices[i]];
        std::size_t k = zero + static_cast<std::size_t>(tick / 5);
        if (k + 1 >= clocks.size()) {
            continue;
        }
        double ideal = clocks[k] + static_cast<double>(tick % 5) / 5 * (clocks[k + 1] - clocks[k]);
        errors.push_back(side.times[i] - ideal);
    }
    return errors;
}

// What a run measures: the track, where it lives, and the figures kept for
// the summary at the end.
struct Run {
    Listener l;
    std::string bin = MPU_BIN_DIR;
    std::string dir;
    std::vector<long> ticks;
    bool showWorst = false;
    std::string ours, theirs; // the listener's two ports, as "client:port"
    std::string source;       // its sender port
    // The latest message against the track's time, by section and player:
    // of all, and of those after the first (which leaves as the player
    // reaches its start, or under MIDI clock its first clock).
    struct Latest {
        std::string name;
        double all = 0;
        double afterFirst = 0;
    };
    std::vector<Latest> worst;
};

// The spacing and the track's time of one player's messages, printed; its
// latest message kept for the summary.
void report(Run& run, const std::string& name, const Arrived& side, double tickMs) {
    print((name + " spacing error").c_str(),
          statsOf(spacingErrors(side, run.ticks, tickMs, run.showWorst)));
    std::vector<double> errors = trackErrors(side.times, side.indices, run.ticks, tickMs);
    Stats track = statsOf(errors);
    double late = worstLate(errors);
    double afterFirst =
        errors.size() > 1 ? worstLate(std::vector<double>(errors.begin() + 1, errors.end())) : 0;
    std::printf("  %-34s p99 %.3f ms  latest %+.3f ms, after the first %+.3f ms\n",
                (name + " against the track").c_str(), track.p99, late, afterFirst);
    std::printf("    %zu of %d messages arrived\n", side.times.size(), messages);
    run.worst.push_back({name, late, afterFirst});
}

// 1. Played: ours and aplaymidi's at the same time, into the two ports.
void playSection(Run& run) {
    pid_t player =
        spawn({run.bin + "/torvane", "track"},
              "out=alsa:" + run.ours + " in=none tempo=" + std::to_string(playTempo), run.dir);
    pid_t baseline = spawn({"aplaymidi", "-p", run.theirs, "track.mid"}, "", run.dir);
    Arrived played[2];
    collect(run.l, played, 2u * messages);
    waitFor(player);
    waitFor(baseline);
    std::printf("ALSA sequencer, %d messages, gaps of 1-5 ticks of %.3f ms, both at once:\n",
                messages, playTickMs);
    report(run, "TORVANE (out=alsa)", played[0], playTickMs);
    report(run, "aplaymidi", played[1], playTickMs);
}

// 2. Recorded: our client plays the track on its queue, timed by the kernel,
// into KESTOL at tempo 250; the take's ticks against the source's.
void recordSection(Run& run) {
    Listener& l = run.l;
    long lastTick = run.ticks.back();
    std::ofstream(run.dir + "/keys")
        << static_cast<long>(static_cast<double>(lastTick) * recordTickMs + 2500) << " key esc\n";
    pid_t recorder = spawn({run.bin + "/kestol", "take"},
                           "in=alsa:" + run.source + " out=none tempo=250 script=keys", run.dir);
    // The recorder's moment to open and connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double base = queueNowMs(l) + 500;
    for (int i = 0; i < messages; ++i) {
        snd_seq_event_t e{};
        auto key = static_cast<unsigned char>(0x20 + i / 2 % 0x40);
        if (i % 2 == 0) {
            snd_seq_ev_set_noteon(&e, 0, key, 0x40);
        } else {
            snd_seq_ev_set_noteoff(&e, 0, key, 0);
        }
        scheduleAt(l, e, base + static_cast<double>(run.ticks[i]) * recordTickMs);
        if (i % 100 == 0) {
            snd_seq_drain_output(l.seq);
        }
    }
    snd_seq_drain_output(l.seq);
    int recorded = waitFor(recorder);
    std::ifstream takeFile(run.dir + "/take");
    std::stringstream take;
    take << takeFile.rdbuf();
    std::string hex = take.str();
    std::vector<long> takeTicks;
    long at = 0;
    for (std::size_t i = 0; i + 1 < hex.size();) {
        int timing = std::stoi(hex.substr(i, 2), nullptr, 16);
        i += 2;
        if (timing == 0xf8) {
            at += 240;
            continue;
        }
        at += timing;
        if (i + 1 >= hex.size()) {
            break;
        }
        int byte = std::stoi(hex.substr(i, 2), nullptr, 16);
        if (byte == 0xf9 || byte == 0xfc) {
            i += 2;
            continue;
        }
        i += byte >= 0x80 ? 6 : 4; // a note: status (maybe running), key, velocity
        takeTicks.push_back(at);
    }
    std::vector<double> tickErrors;
    std::size_t onTick = 0;
    for (std::size_t i = 1; i < takeTicks.size() && i < run.ticks.size(); ++i) {
        long error = (takeTicks[i] - takeTicks[0]) - (run.ticks[i] - run.ticks[0]);
        tickErrors.push_back(static_cast<double>(error) * recordTickMs);
        onTick += error == 0 ? 1 : 0;
    }
    std::printf("Recorded by KESTOL (in=alsa, tempo 250: 2 ms a tick), exit %d:\n", recorded);
    print("error against the source", statsOf(tickErrors));
    std::printf("    %zu of %d messages taken, %zu on their own tick\n", takeTicks.size(), messages,
                onTick);
}

// 3. Played under MIDI clock: our client's queue sends 0xF8 every 10 ms into
// TORVANE's MIDI IN (sync=midi: 5 ticks a clock, 2 ms a tick), from before
// TORVANE starts, as a master whose clocks run; TORVANE plays the track from
// the first clock after its start into the first port, and aplaymidi plays it
// at the master's tempo into the second, at the same time.
void clockSection(Run& run) {
    Listener& l = run.l;
    // Every clock is scheduled at once: the client's pool takes them all, so
    // that scheduling never waits while the player's messages come in.
    snd_seq_set_client_pool_output(l.seq, 2000);
    double clocksFrom = queueNowMs(l) + 200;
    // The player's second to start, the track, and a second more.
    long clocks =
        static_cast<long>((1000 + static_cast<double>(run.ticks.back()) * clockTickMs) / clockMs) +
        100;
    for (long c = 0; c <= clocks; ++c) {
        snd_seq_event_t e{};
        e.type = SND_SEQ_EVENT_CLOCK;
        snd_seq_ev_set_fixed(&e);
        scheduleAt(l, e, clocksFrom + static_cast<double>(c) * clockMs);
        if (c % 100 == 0) {
            snd_seq_drain_output(l.seq);
        }
    }
    snd_seq_drain_output(l.seq);
    // The clocks come to the listener too, in the same dispatch as to the
    // player: how late the master's clocks themselves were.
    snd_seq_connect_from(l.seq, l.ports[0], l.client, l.sender);
    // The master's clocks run before the player starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The card's own tempo is the master's: a follower cannot know the
    // master's before the master's second clock.
    pid_t follower =
        spawn({run.bin + "/torvane", "track"},
              "out=alsa:" + run.ours + " in=alsa:" + run.source + " sync=midi tempo=250", run.dir);
    // aplaymidi from about when the player begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pid_t baseline = spawn({"aplaymidi", "-p", run.theirs, "track250.mid"}, "", run.dir);
    Arrived followed[2];
    collect(l, followed, 2u * messages);
    int following = waitFor(follower, 10);
    waitFor(baseline);
    std::printf("Played under MIDI clock (TORVANE sync=midi, a clock every %.0f ms: %.0f ms a "
                "tick), exit %d; aplaymidi at the same tempo, at the same time:\n",
                clockMs, clockTickMs, following);
    report(run, "TORVANE under MIDI clock", followed[0], clockTickMs);
    if (!followed[0].times.empty()) {
        // Against the clock nearest to it, which its tick 0 stands on.
        double since = std::fmod(followed[0].times.front() - clocksFrom, clockMs);
        std::printf("    first message %+.3f ms from its clock\n",
                    since > clockMs / 2 ? since - clockMs : since);
    }
    std::vector<double> onClocks = clockErrors(followed[0], run.ticks);
    if (!onClocks.empty()) {
        std::vector<double> sorted = onClocks;
        std::sort(sorted.begin(), sorted.end());
        double behind = sorted[sorted.size() / 2];
        for (double& e : onClocks) {
            e -= behind;
        }
        Stats s = statsOf(onClocks);
        std::printf("    on the master's clocks, after the first: p99 %.3f ms  latest %+.3f ms"
                    " (%+.3f ms from them)\n",
                    s.p99, worstLate(onClocks), behind);
    }
    report(run, "aplaymidi at tempo 250", followed[1], clockTickMs);
    snd_seq_disconnect_from(l.seq, l.ports[0], l.client, l.sender);
    std::vector<double> clockLate;
    for (double at : followed[0].clocks) {
        double since = at - clocksFrom;
        clockLate.push_back(since - std::round(since / clockMs) * clockMs);
    }
    Stats clock = statsOf(clockLate);
    std::printf("  %-34s n=%-5zu median %.3f ms  p99 %.3f ms  latest %+.3f ms\n",
                "the master's clocks as delivered", clock.count, clock.median, clock.p99,
                worstLate(clockLate));
}

// Makes the track file and its Standard MIDI Files at the two tempi.
bool makeTrack(Run& run) {
    std::string text;
    long tick = 0;
    for (int i = 0; i < messages; ++i) {
        int gap = i == 0 ? 0 : gaps[i % std::size(gaps)];
        tick += gap;
        run.ticks.push_back(tick);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", gap, i % 2 == 0 ? 0x90 : 0x80,
                      0x20 + i / 2 % 0x40, i % 2 == 0 ? 0x40 : 0);
        text += hex;
    }
    text += "00fc";
    std::ofstream(run.dir + "/track") << text;
    for (auto [tempo, file] : {std::pair{playTempo, "track.mid"}, std::pair{250, "track250.mid"}}) {
        if (waitFor(spawn({run.bin + "/trackconv", "--tempo", std::to_string(tempo), "track", file},
                          "", run.dir)) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Run run;
    std::vector<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--worst") {
            run.showWorst = true; // also each spacing more than 1 ms off, by message
        } else if (arg == "play" || arg == "record" || arg == "clock") {
            sections.push_back(arg);
        } else {
            std::fprintf(stderr, "usage: alsa_bench [--worst] [play] [record] [clock]\n");
            return 2;
        }
    }
    auto wanted = [&](const char* name) {
        return sections.empty() ||
               std::find(sections.begin(), sections.end(), name) != sections.end();
    };
    if (access("/dev/snd/seq", R_OK | W_OK) != 0) {
        std::fprintf(stderr,
                     "alsa_bench: no ALSA sequencer here (/dev/snd/seq); run it in the "
                     "emulated machine: scripts/alsa-vm.sh build/vm build/bin/alsa_bench\n");
        return 77;
    }
    Listener& l = run.l;
    if (!openListener(l)) {
        std::fprintf(stderr, "alsa_bench: cannot make the listening sequencer client\n");
        return 1;
    }
    char dirTemplate[] = "/tmp/alsa_bench.XXXXXX";
    run.dir = mkdtemp(dirTemplate);
    if (!makeTrack(run)) {
        std::fprintf(stderr, "alsa_bench: trackconv failed\n");
        return 1;
    }
    std::printf("The listener's queue on the %s\n",
                l.fineTimer ? "high-resolution timer at 6,250 Hz"
                            : "kernel's default timer (no high-resolution timer)");
    run.ours = std::to_string(l.client) + ":" + std::to_string(l.ports[0]);
    run.theirs = std::to_string(l.client) + ":" + std::to_string(l.ports[1]);
    run.source = std::to_string(l.client) + ":" + std::to_string(l.sender);
    if (wanted("play")) {
        playSection(run);
    }
    if (wanted("record")) {
        recordSection(run);
    }
    if (wanted("clock")) {
        clockSection(run);
    }
    std::printf("Latest message against the track's time, this run (after the first):\n");
    for (const Run::Latest& late : run.worst) {
        std::printf("  %-34s %+.3f ms (%+.3f ms)\n", late.name.c_str(), late.all, late.afterFirst);
    }
    std::filesystem::remove_all(run.dir);
    snd_seq_close(l.seq);
    return 0;
}
