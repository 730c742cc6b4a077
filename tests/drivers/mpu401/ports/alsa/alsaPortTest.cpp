// The programs on a real ALSA sequencer, against the sequencer's own clients:
// the player into Midi Through read by aseqdump (a take without an end mark
// among them), the recorder taking what aplaymidi plays, the player stopped
// and continued while the recorder listens through Midi Through, the
// analyser's echo through a virtual rawmidi card (amidi in and out), ports
// named every way the sequencer knows, the one line an open gives for a port
// that cannot be had, and named peers that go away and come back (aseqdump
// killed and started again, given each channel's state before its next note;
// a source of the test's own). Where this machine
// has no sequencer (/dev/snd/seq) they are skipped here, and the build runs
// them in an emulated machine that has one.
#include "background.h"
#include "programTexts.h"
#include "ptyProgram.h"
#include "runProgram.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Midi Through, the client that snd-seq-dummy makes, and the first virtual
// rawmidi card's client and device.
constexpr const char* midiThrough = "14:0";
constexpr const char* virmidiPort = "16:0";
constexpr const char* virmidiDevice = "hw:0,0";

// Waits for a condition that another process brings about, checking every
// 20 ms; the bound is a hang guard.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds bound = 20s) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The sequencer's table of clients, as the kernel shows it.
std::string seqClients() {
    return readFile("/proc/asound/seq/clients");
}

// How many of the sequencer's clients carry `name`.
int clientsNamed(const std::string& name) {
    std::string table = seqClients();
    std::string quoted = ": \"" + name + "\"";
    int count = 0;
    for (std::size_t at = table.find(quoted); at != std::string::npos;
         at = table.find(quoted, at + 1)) {
        ++count;
    }
    return count;
}

// The number of the client named `name`, -1 when there is none.
int clientNumber(const std::string& name) {
    std::smatch match;
    std::string table = seqClients();
    std::regex line("Client +([0-9]+) : \"" + name + "\"");
    return std::regex_search(table, match, line) ? std::stoi(match[1]) : -1;
}

// A channel message as a sequencer client shows it.
struct Note {
    bool on;
    int key;
    int velocity;
    bool operator==(const Note&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Note& note) {
    return out << (note.on ? "on " : "off ") << note.key << "/" << note.velocity;
}

// The notes in aseqdump's output, in the order it printed them.
std::vector<Note> dumpedNotes(const std::string& text) {
    std::vector<Note> notes;
    std::regex event("Note (on|off) +[0-9]+, note ([0-9]+), velocity ([0-9]+)");
    for (const std::string& line : lines(text)) {
        std::smatch match;
        if (std::regex_search(line, match, event)) {
            notes.push_back({match[1] == "on", std::stoi(match[2]), std::stoi(match[3])});
        }
    }
    return notes;
}

// A track of note-ons and note-offs whose timing bytes cycle through `gaps`;
// every message has its own key and velocity, so that each is told apart.
struct Track {
    std::string text;
    std::vector<Note> notes;
    std::vector<long> ticks; // of each message, from the start
};

Track spacedTrack(int messages, const std::vector<int>& gaps, int firstKey = 0x20) {
    Track track;
    long tick = 0;
    char hex[16];
    for (int i = 0; i < messages; ++i) {
        int gap = i == 0 ? 0 : gaps[static_cast<std::size_t>(i) % gaps.size()];
        tick += gap;
        Note note{i % 2 == 0, firstKey + i / 2 % 0x40, i % 2 == 0 ? 0x40 + i / 2 % 0x3f : 0};
        std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", gap, note.on ? 0x90 : 0x80, note.key,
                      note.velocity);
        track.text += hex;
        track.notes.push_back(note);
        track.ticks.push_back(tick);
    }
    track.text += "00fc";
    return track;
}

// The recorder's take as notes with their ticks, running status put back.
struct Take {
    std::vector<Note> notes;
    std::vector<long> ticks;
};

Take parseTake(const std::string& hexText) {
    std::vector<int> bytes;
    for (std::size_t i = 0; i + 1 < hexText.size(); i += 2) {
        bytes.push_back(std::stoi(hexText.substr(i, 2), nullptr, 16));
    }
    Take take;
    long tick = 0;
    int status = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        int timing = bytes[i++];
        if (timing == 0xf8) {
            tick += 240;
            continue;
        }
        tick += timing;
        if (i < bytes.size() && (bytes[i] == 0xf9 || bytes[i] == 0xfc)) {
            ++i; // a mark, which leaves running status as it was
            continue;
        }
        if (i < bytes.size() && bytes[i] >= 0x80) {
            status = bytes[i++];
        }
        if (i + 1 >= bytes.size() || ((status & 0xf0) != 0x90 && (status & 0xf0) != 0x80)) {
            break; // only notes are played into the recorder
        }
        bool on = (status & 0xf0) == 0x90 && bytes[i + 1] != 0;
        take.notes.push_back({on, bytes[i], bytes[i + 1]});
        take.ticks.push_back(tick);
        i += 2;
    }
    return take;
}

std::string escAfter(const TempDir& dir, int milliseconds) {
    std::string path = dir.file("keys");
    writeFile(path, std::to_string(milliseconds) + " key esc\n");
    return path;
}

class AlsaPorts : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/dev/snd/seq", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "no ALSA sequencer here (/dev/snd/seq): AlsaVm.Tests runs these "
                            "tests in an emulated machine that has one";
        }
        for (const char* tool : {"aseqdump", "aplaymidi", "amidi"}) {
            if (findTool(tool).empty()) {
                GTEST_SKIP() << tool << " is not installed (package alsa-utils)";
            }
        }
        ASSERT_NE(seqClients().find("\"Midi Through\""), std::string::npos)
            << "the sequencer has no Midi Through client (snd-seq-dummy)";
    }

    // aseqdump reading `port` (or, with none, waiting for what is sent to it).
    std::unique_ptr<Spawned> startDump(const std::string& port = "") {
        std::vector<std::string> args = {findTool("aseqdump")};
        if (!port.empty()) {
            args.insert(args.end(), {"-p", port});
        }
        int before = clientsNamed("aseqdump");
        auto dump = std::make_unique<Spawned>(args, dir.file("dump"));
        EXPECT_TRUE(waitFor([&] { return clientsNamed("aseqdump") > before; }))
            << "aseqdump did not start";
        return dump;
    }

    // TORVANE plays the track file's `text` into Midi Through, read by
    // aseqdump: it ends well, says nothing, and aseqdump hears `notes`.
    void playsThrough(const std::string& text, const std::vector<Note>& notes) {
        std::unique_ptr<Spawned> dump = startDump(midiThrough);
        writeFile(dir.file("track"), text);
        RunResult run =
            runProgram(programPath("torvane"), {"track"},
                       {{"MPU401", std::string("out=alsa:") + midiThrough + " in=none"}}, "", 90s,
                       dir.path().string());
        ASSERT_FALSE(run.timedOut);
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(run.err, "");
        std::this_thread::sleep_for(200ms);
        dump->stop();
        EXPECT_EQ(dumpedNotes(readFile(dir.file("dump"))), notes);
    }

    TempDir dir;
};

TEST_F(AlsaPorts, PlayerReachesAseqdump) {
    Track track = spacedTrack(120, {1, 2, 3, 0});
    playsThrough(track.text, track.notes);
}

// A salvaged take has no end mark: every note plays, the last one (40 ticks
// long) to its end, and no note-off comes for a note that never sounded.
TEST_F(AlsaPorts, EndWithoutMarkPlaysAll) {
    Track track = spacedTrack(100, {1, 2, 3});
    std::string text = track.text.substr(0, track.text.size() - 12); // no last note-off, no end
    text += "28" + track.text.substr(track.text.size() - 10, 6);     // it, 40 ticks after
    playsThrough(text, track.notes);
}

// The player stopped (SIGSTOP) for two seconds while the recorder takes what
// it plays through Midi Through, with the kernel's time stamps: the queue
// plays what it was handed, the card skips what fell due more than 100 ms
// before it could send it, and no burst follows; no note is left sounding
// and none ended that never sounded.
TEST_F(AlsaPorts, StopContinueNoBurst) {
    // A note every five ticks, twenty ticks long: four sound at any time.
    std::string text;
    char hex[16];
    for (int i = 0; i < 200; ++i) {
        std::snprintf(hex, sizeof hex, "%02x90%02x40", i == 0 ? 0 : 5, 0x30 + i % 60);
        text += hex;
        if (i >= 4) {
            std::snprintf(hex, sizeof hex, "0080%02x00", 0x30 + (i - 4) % 60);
            text += hex;
        }
    }
    for (int i = 196; i < 200; ++i) {
        std::snprintf(hex, sizeof hex, "%02x80%02x00", i == 196 ? 5 : 0, 0x30 + i % 60);
        text += hex;
    }
    writeFile(dir.file("track"), text + "00fc");
    int before = clientsNamed("mpu401");
    Background recorder("kestol", {"take"},
                        {{"MPU401", std::string("in=alsa:") + midiThrough +
                                        " out=none script=" + escAfter(dir, 9000)}},
                        dir.path().string());
    ASSERT_TRUE(waitFor([&] { return clientsNamed("mpu401") > before; }));
    std::this_thread::sleep_for(300ms);
    PtyProgram player(programPath("torvane"), {"track"},
                      {{"MPU401", std::string("out=alsa:") + midiThrough + " in=none"}},
                      dir.path().string());
    ASSERT_TRUE(player.waitFor(texts::onTerminal(texts::torvane::playing))) << player.output();
    std::this_thread::sleep_for(1s);
    player.signal(SIGSTOP);
    std::this_thread::sleep_for(2s);
    player.signal(SIGCONT);
    EXPECT_EQ(player.wait(std::chrono::seconds(60)), 0) << player.output();
    EXPECT_NE(player.output().find("MPU401: MIDI OUT fell "), std::string::npos) << player.output();
    const RunResult& run = recorder.join();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

    Take take = parseTake(readFile(dir.file("take")));
    ASSERT_GE(take.notes.size(), 100u);
    std::map<int, bool> sounding;
    std::map<long, int> onsAtTick;
    int stray = 0, most = 0;
    for (std::size_t i = 0; i < take.notes.size(); ++i) {
        const Note& n = take.notes[i];
        if (!n.on && !sounding[n.key]) {
            ++stray;
        }
        sounding[n.key] = n.on;
        if (n.on) {
            most = std::max(most, ++onsAtTick[take.ticks[i]]);
        }
    }
    EXPECT_EQ(stray, 0);
    for (const auto& [key, on] : sounding) {
        EXPECT_FALSE(on) << "key " << key << " still sounds";
    }
    // What fell due in the last 100 ms of the stall goes at once: four notes.
    EXPECT_LE(most, 6);
}

TEST_F(AlsaPorts, StopLeavesNoNoteSounding) {
    std::unique_ptr<Spawned> dump = startDump(midiThrough);
    // Chords of eight notes every tick, stopped in the middle.
    std::string text;
    for (int chord = 0; chord < 400; ++chord) {
        for (int k = 0; k < 8; ++k) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%02x90%02x40", k == 0 ? 1 : 0, 0x30 + (chord + k) % 32);
            text += hex;
            std::snprintf(hex, sizeof hex, "0080%02x00", 0x30 + (chord + k) % 32);
            text += hex;
        }
        text += "0090";
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x40", 0x60 + chord % 16);
        text += hex;
    }
    writeFile(dir.file("track"), text + "00fc");
    RunResult run = runProgram(programPath("torvane"), {"track"},
                               {{"MPU401", std::string("out=alsa:") + midiThrough +
                                               " in=none script=" + escAfter(dir, 600)}},
                               "", 90s, dir.path().string());
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::this_thread::sleep_for(200ms);
    dump->stop();
    std::vector<Note> notes = dumpedNotes(readFile(dir.file("dump")));
    ASSERT_FALSE(notes.empty());
    std::vector<int> sounding(128, 0);
    for (const Note& note : notes) {
        sounding[static_cast<std::size_t>(note.key)] = note.on && note.velocity > 0 ? 1 : 0;
    }
    for (int key = 0; key < 128; ++key) {
        EXPECT_EQ(sounding[static_cast<std::size_t>(key)], 0) << "key " << key << " still sounds";
    }
}

TEST_F(AlsaPorts, RecorderTakesAplaymidi) {
    // Gaps of 7, 10 and 23 ticks (35 to 115 ms at the card's defaults), as an SMF.
    Track track = spacedTrack(40, {10, 7, 23}, 0x3c);
    writeFile(dir.file("source"), track.text);
    RunResult convert =
        runProgram(programPath("trackconv"), {dir.file("source"), dir.file("source.mid")});
    ASSERT_EQ(convert.exitCode, 0) << convert.err;

    int before = clientsNamed("mpu401");
    Background recorder("kestol", {"take"},
                        {{"MPU401", std::string("in=alsa:") + midiThrough +
                                        " out=none script=" + escAfter(dir, 6000)}},
                        dir.path().string());
    if (!waitFor([&] { return clientsNamed("mpu401") > before; })) {
        const RunResult& early = recorder.join();
        FAIL() << "kestol did not open its port: " << early.out << early.err;
    }
    std::this_thread::sleep_for(300ms);
    RunResult play = runProgram(findTool("aplaymidi"), {"-p", midiThrough, dir.file("source.mid")});
    EXPECT_EQ(play.exitCode, 0) << play.err;

    const RunResult& run = recorder.join();
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    Take take = parseTake(readFile(dir.file("take")));
    ASSERT_EQ(take.notes, track.notes);
    // The sequencer stamps each event as it arrives; the card takes that time,
    // so every spacing comes out on its tick, give or take one.
    for (std::size_t i = 1; i < take.ticks.size(); ++i) {
        long wanted = track.ticks[i] - track.ticks[i - 1];
        long got = take.ticks[i] - take.ticks[i - 1];
        EXPECT_LE(std::labs(got - wanted), 1)
            << "event " << i << " came " << got << " ticks after the one before, played " << wanted;
    }
}

TEST_F(AlsaPorts, AnalyserEchoesVirmidi) {
    std::string amidi = findTool("amidi");
    Spawned monitor({amidi, "-p", virmidiDevice, "-d"}, dir.file("echo"));
    ASSERT_TRUE(monitor.started());
    int before = clientsNamed("mpu401");
    Background analyser("varnisto", {"/e"},
                        {{"MPU401", std::string("in=alsa:") + virmidiPort + " out=alsa:" +
                                        virmidiPort + " script=" + escAfter(dir, 3000)}},
                        dir.path().string());
    if (!waitFor([&] { return clientsNamed("mpu401") >= before + 2; })) {
        const RunResult& early = analyser.join();
        FAIL() << "varnisto did not open its ports: " << early.out << early.err;
    }
    std::this_thread::sleep_for(300ms);
    RunResult send = runProgram(amidi, {"-p", virmidiDevice, "-S", "90 3C 64 80 3C 00"});
    EXPECT_EQ(send.exitCode, 0) << send.err;

    const RunResult& run = analyser.join();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("90 3c 64"), std::string::npos) << run.out;
    monitor.stop();
    // amidi shows what it received in upper-case hex, a message a line.
    std::vector<std::string> echoed = lines(readFile(dir.file("echo")));
    for (std::string& line : echoed) {
        std::erase(line, ' ');
    }
    std::erase(echoed, "");
    EXPECT_EQ(echoed, (std::vector<std::string>{"903C64", "803C00"}));
}

TEST_F(AlsaPorts, PortNamedEveryWay) {
    std::unique_ptr<Spawned> dump = startDump();
    int number = clientNumber("aseqdump");
    ASSERT_GE(number, 0);
    const std::vector<std::string> names = {"aseqdump", "aseqdump:0", std::to_string(number) + ":0",
                                            std::to_string(number)};
    for (std::size_t i = 0; i < names.size(); ++i) {
        Track track = spacedTrack(2, {1}, 0x40 + static_cast<int>(i));
        writeFile(dir.file("track"), track.text);
        RunResult run = runProgram(programPath("torvane"), {"track"},
                                   {{"MPU401", "out=alsa:" + names[i] + " in=none"}}, "", 90s,
                                   dir.path().string());
        EXPECT_EQ(run.exitCode, 0) << names[i] << ": " << run.err;
        EXPECT_EQ(run.err, "") << names[i];
    }
    std::this_thread::sleep_for(200ms);
    dump->stop();
    std::vector<Note> notes = dumpedNotes(readFile(dir.file("dump")));
    std::vector<Note> wanted;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::vector<Note> two = spacedTrack(2, {1}, 0x40 + static_cast<int>(i)).notes;
        wanted.insert(wanted.end(), two.begin(), two.end());
    }
    EXPECT_EQ(notes, wanted);
}

TEST_F(AlsaPorts, MissingPortListsTheOthers) {
    struct Case {
        std::string settings;
        std::string named;  // the port the line names
        std::string listed; // a port of the right direction that the line lists
    };
    const std::vector<Case> cases = {
        {"out=alsa:nosuch in=none", "'nosuch'", midiThrough},
        {"out=alsa:99:0 in=none", "'99:0'", virmidiPort},
        {"out=none in=alsa:nosuch:3", "'nosuch:3'", midiThrough},
        {"out=none in=alsa:14:5", "'14:5'", virmidiPort},
    };
    for (const Case& c : cases) {
        RunResult run = runProgram(programPath("fensira"), {}, {{"MPU401", c.settings}});
        EXPECT_FALSE(run.timedOut);
        std::vector<std::string> said = lines(run.err);
        ASSERT_EQ(said.size(), 1u) << c.settings << ": " << run.err;
        EXPECT_EQ(said[0].rfind("MPU401: ", 0), 0u) << said[0];
        EXPECT_NE(said[0].find(c.named), std::string::npos) << said[0];
        EXPECT_NE(said[0].find(c.listed), std::string::npos) << said[0];
        EXPECT_EQ(said[0].find("mpu401"), std::string::npos) << "lists our own port: " << said[0];
    }
}

TEST_F(AlsaPorts, UnconnectedPortSaysHow) {
    writeFile(dir.file("track"), spacedTrack(2, {1}).text);
    struct Case {
        std::string program;
        std::string settings;
        std::string port; // ours, which the line names; none for no line
        std::string says;
    };
    const std::vector<Case> cases = {
        {"fensira", "out=alsa in=none", "midi_out", "waits for a connection"},
        {"fensira", "out=none in=alsa", "midi_in", "waits for a connection"},
        // Chosen by `auto` (no JACK server here): said only once the port is
        // used with nothing connected. FENSIRA uses none.
        {"fensira", "", "", ""},
        {"torvane", "", "midi_out", "is not connected, so what plays goes nowhere"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        if (c.program == "torvane") {
            args = {"track"};
        }
        RunResult run = runProgram(programPath(c.program), args, {{"MPU401", c.settings}}, "", 90s,
                                   dir.path().string());
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 0) << c.settings << ": " << run.err;
        std::vector<std::string> said = lines(run.err);
        if (c.port.empty()) {
            EXPECT_EQ(run.err, "") << "auto";
            continue;
        }
        ASSERT_EQ(said.size(), 1u) << c.settings << ": " << run.err;
        EXPECT_NE(said[0].find(c.port), std::string::npos) << said[0];
        EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("aconnect"), std::string::npos) << said[0];
    }
}

// A sequencer client of the test's own with one port that others read from,
// sending note messages straight to its subscribers; it goes when closed.
class SeqSource {
  public:
    explicit SeqSource(const std::string& name) {
        if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) {
            seq_ = nullptr;
            return;
        }
        snd_seq_set_client_name(seq_, name.c_str());
        port_ = snd_seq_create_simple_port(seq_, "out",
                                           SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC);
    }
    ~SeqSource() { close(); }
    SeqSource(const SeqSource&) = delete;
    SeqSource& operator=(const SeqSource&) = delete;
    bool ready() const { return seq_ != nullptr && port_ >= 0; }
    void note(bool on, std::uint8_t key, std::uint8_t velocity) {
        snd_seq_event_t event{};
        snd_seq_ev_set_source(&event, static_cast<unsigned char>(port_));
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        if (on) {
            snd_seq_ev_set_noteon(&event, 0, key, velocity);
        } else {
            snd_seq_ev_set_noteoff(&event, 0, key, velocity);
        }
        snd_seq_event_output_direct(seq_, &event);
    }
    void close() {
        if (seq_ != nullptr) {
            snd_seq_close(seq_);
            seq_ = nullptr;
        }
    }

  private:
    snd_seq_t* seq_ = nullptr;
    int port_ = -1;
};

// Whether the kernel lists a subscription to or from port 0 of `client`.
bool subscribedTo(int client) {
    std::string table = readFile("/proc/asound/seq/clients");
    std::regex line("Connected From: [^\n]*\\b" + std::to_string(client) +
                    ":0|Connecting To: " + "[^\n]*\\b" + std::to_string(client) + ":0");
    return std::regex_search(table, line);
}

// The synthesizer TORVANE plays into, named by its client's name, is killed
// and started again (under another number): one line when it goes, one when
// it is back, the rest of the piece reaches it, and the run ends with 1 and
// how long it was gone.
TEST_F(AlsaPorts, PeerGoesAndReturns) {
    std::string aseqdump = findTool("aseqdump");
    auto startDumpAs = [&](const std::string& file) {
        Launch what;
        what.argv = {aseqdump};
        what.out = ChildStream::file(dir.file(file));
        what.err = ChildStream::null();
        return launch(what);
    };
    pid_t first = startDumpAs("first");
    ASSERT_TRUE(waitFor([] { return clientNumber("aseqdump") >= 0; }));
    int firstNumber = clientNumber("aseqdump");
    Track track = spacedTrack(160, {8}); // a message every 40 ms: 6.4 s
    writeFile(dir.file("track"), track.text);
    Background player("torvane", {"track"}, {{"MPU401", "out=alsa:aseqdump in=none"}},
                      dir.path().string());
    ASSERT_TRUE(waitFor([&] { return subscribedTo(firstNumber); }));
    std::this_thread::sleep_for(800ms);
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    ASSERT_TRUE(waitFor([] { return clientNumber("aseqdump") < 0; }));
    // Another client takes the number the synthesizer had.
    SeqSource squatter("squatter");
    std::this_thread::sleep_for(800ms);
    pid_t second = startDumpAs("second");
    const RunResult& run = player.join();
    std::this_thread::sleep_for(200ms);
    stopChild(second);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    std::vector<std::string> said = lines(run.err);
    ASSERT_EQ(said.size(), 3u) << run.err;
    std::regex lost("MPU401: MIDI OUT is no longer connected to ALSA port [0-9]+:0 'aseqdump': "
                    "what it plays goes nowhere until that port is back or connected again");
    EXPECT_TRUE(std::regex_match(said[0], lost)) << said[0];
    std::regex back("MPU401: MIDI OUT is connected to ALSA port [0-9]+:0 'aseqdump' again");
    EXPECT_TRUE(std::regex_match(said[1], back)) << said[1];
    std::regex gone("MPU401: MIDI OUT was not connected to alsa:aseqdump for ([0-9.]+) s of the "
                    "run: what it played then went nowhere");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(said[2], match, gone)) << said[2];
    EXPECT_GT(std::stod(match[1]), 0.5);
    // The second synthesizer heard the rest of the piece, in order, to its end.
    std::vector<Note> heard = dumpedNotes(readFile(dir.file("second")));
    ASSERT_FALSE(heard.empty()) << "the synthesizer that came back heard nothing";
    auto from = std::find(track.notes.begin(), track.notes.end(), heard.front());
    ASSERT_NE(from, track.notes.end());
    EXPECT_EQ(heard, std::vector<Note>(from, track.notes.end()));
    EXPECT_LT(from - track.notes.begin(), static_cast<long>(track.notes.size() * 3 / 4));
}

// The channel events aseqdump showed, each as "Program change 0, program 6",
// in order (not the subscriptions it is told of).
std::vector<std::string> dumpedEvents(const std::string& text) {
    std::vector<std::string> events;
    std::regex event(" *[0-9]+:[0-9]+ +(.*[^ ])");
    for (const std::string& line : lines(text)) {
        std::smatch match;
        if (std::regex_match(line, match, event) && match[1].str().rfind("Port ", 0) != 0) {
            events.push_back(std::regex_replace(match[1].str(), std::regex("  +"), " "));
        }
    }
    return events;
}

// The synthesizer is killed mid-piece and started again, or subscribed by
// hand mid-piece: before its first note it gets each channel's bank,
// program, controllers and pitch bend as the card last played them, and the
// rest of the piece, no note-on repeated.
TEST_F(AlsaPorts, PeerBackGetsTheState) {
    std::string aseqdump = findTool("aseqdump");
    auto startDumpAs = [&](const std::string& file) {
        Launch what;
        what.argv = {aseqdump};
        what.out = ChildStream::file(dir.file(file));
        what.err = ChildStream::null();
        return launch(what);
    };
    // Two channels set up, then notes on both every 40 ms, each 30 ms long,
    // and the first channel's program and volume changed along the way.
    std::string text = "00b00001"
                       "00c005"
                       "00b00750"
                       "00c110"
                       "00e10050";
    for (int i = 0; i < 120; ++i) {
        char hex[40];
        std::snprintf(hex, sizeof hex,
                      "02%02x%02x40"
                      "06%02x%02x00",
                      0x90 + i % 2, 0x30 + i % 24, 0x80 + i % 2, 0x30 + i % 24);
        text += hex;
        if (i == 20) {
            text += "00c006"
                    "00b00764";
        }
    }
    writeFile(dir.file("track"), text + "00fc");
    // What the synthesizer heard from the moment it was subscribed again, or
    // first subscribed by hand to the port that `alsa` alone made.
    auto heardOnceConnected = [&](bool byHand) {
        const std::string file = byHand ? "alone" : "second";
        pid_t synth = startDumpAs(byHand ? "alone" : "first");
        EXPECT_TRUE(waitFor([] { return clientNumber("aseqdump") >= 0; }));
        int number = clientNumber("aseqdump");
        Background player(
            "torvane", {"track"},
            {{"MPU401", std::string(byHand ? "out=alsa" : "out=alsa:aseqdump") + " in=none"}},
            dir.path().string());
        EXPECT_TRUE(
            waitFor([&] { return byHand ? clientNumber("mpu401") >= 0 : subscribedTo(number); }));
        std::this_thread::sleep_for(1500ms);
        if (byHand) {
            EXPECT_EQ(runProgram(findTool("aconnect"), {"mpu401:0", "aseqdump:0"}).exitCode, 0);
        } else {
            kill(synth, SIGKILL);
            waitpid(synth, nullptr, 0);
            EXPECT_TRUE(waitFor([] { return clientNumber("aseqdump") < 0; }));
            synth = startDumpAs("second");
        }
        const RunResult& run = player.join();
        std::this_thread::sleep_for(200ms);
        stopChild(synth);
        EXPECT_FALSE(run.timedOut);
        return readFile(dir.file(file));
    };
    const std::vector<std::string> state = {
        "Control change 0, controller 0, value 1", "Program change 0, program 6",
        "Control change 0, controller 7, value 100", "Program change 1, program 16",
        "Pitch bend 1, value 2048"};
    for (bool byHand : {false, true}) {
        SCOPED_TRACE(byHand ? "connected by hand" : "started again");
        std::string dumped = heardOnceConnected(byHand);
        // The state whole and in order, before it only what the queue sent
        // the new port before the driver saw it subscribed, notes alone; a
        // machine that held the driver up past the state's time may let a
        // note that fell due meanwhile in among it, but nothing else.
        std::vector<std::string> heard = dumpedEvents(dumped);
        auto isNote = [](const std::string& event) { return event.rfind("Note ", 0) == 0; };
        auto at = std::find(heard.begin(), heard.end(), state.front());
        ASSERT_NE(at, heard.end()) << dumped;
        EXPECT_TRUE(std::all_of(heard.begin(), at, isNote)) << dumped;
        std::vector<std::string> stateHeard;
        for (auto event = at; event != heard.end() && stateHeard.size() < state.size(); ++event) {
            if (!isNote(*event)) {
                stateHeard.push_back(*event);
            }
        }
        EXPECT_EQ(stateHeard, state) << dumped;
        std::vector<Note> notes = dumpedNotes(dumped);
        ASSERT_FALSE(notes.empty());
        std::map<int, bool> sounding;
        for (const Note& note : notes) {
            EXPECT_FALSE(note.on && sounding[note.key]) << "a note-on repeated: " << note;
            sounding[note.key] = note.on;
        }
        EXPECT_EQ(notes.back(), (Note{false, 0x30 + 119 % 24, 0}));
    }
}

// KESTOL's source goes away while the note it played sounds through thru: the
// note is let go at once (before the source's next note, which it plays once
// back), and the end of the take says how long the source was gone.
TEST_F(AlsaPorts, SourceGoneEndsThruNote) {
    std::unique_ptr<Spawned> dump = startDump();
    auto source = std::make_unique<SeqSource>("source");
    ASSERT_TRUE(source->ready());
    int number = clientNumber("source");
    Background recorder("kestol", {"take"},
                        {{"MPU401", "in=alsa:source out=alsa:aseqdump script=" +
                                        escAfter(dir, 6000) + " trace=" + dir.file("trace")}},
                        dir.path().string());
    ASSERT_TRUE(waitFor([&] { return subscribedTo(number); }));
    // The first note is played once the card records (the command 0x22 taken).
    ASSERT_TRUE(waitFor([&] {
        return readFile(dir.file("trace")).find("ioctl 80 22 p=- d=- -> 0") != std::string::npos;
    }));
    source->note(true, 60, 64);
    std::this_thread::sleep_for(300ms);
    source.reset();
    std::this_thread::sleep_for(500ms);
    source = std::make_unique<SeqSource>("source");
    ASSERT_TRUE(source->ready());
    int again = clientNumber("source");
    ASSERT_TRUE(waitFor([&] { return subscribedTo(again); })) << "KESTOL did not connect again";
    source->note(true, 62, 64);
    source->note(false, 62, 0);
    const RunResult& run = recorder.join();
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> said = lines(run.err);
    ASSERT_EQ(said.size(), 3u) << run.err;
    EXPECT_NE(said[0].find("MIDI IN is no longer connected to ALSA port "), std::string::npos)
        << said[0];
    EXPECT_NE(said[1].find("MIDI IN is connected to ALSA port "), std::string::npos) << said[1];
    std::regex gone("MPU401: MIDI IN was not connected to alsa:source for ([0-9.]+) s of this "
                    "take: the take holds nothing from it for that time");
    EXPECT_TRUE(std::regex_match(said[2], gone)) << said[2];
    std::this_thread::sleep_for(200ms);
    dump->stop();
    EXPECT_EQ(dumpedNotes(readFile(dir.file("dump"))),
              (std::vector<Note>{{true, 60, 64}, {false, 60, 64}, {true, 62, 64}, {false, 62, 0}}));
    Take take = parseTake(readFile(dir.file("take")));
    EXPECT_EQ(take.notes, (std::vector<Note>{{true, 60, 64}, {true, 62, 64}, {false, 62, 0}}));
}

} // namespace
