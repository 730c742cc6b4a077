// Standard MIDI Files and long pieces: the time and the peak resident memory of
// each of trackconv's directions, of TORVANE playing into out=smf and of KESTOL
// recording from a script, all on the virtual clock, for pieces of 1,000 to
// 1,000,000 notes, beside python3-mido reading and writing the same files.
//
//   smf_bench [BIN_DIR] [LARGEST]      (LARGEST notes, default 1000000)
//
// The piece: notes over all sixteen channels in two tracks, a tempo track with
// a change every 1,000 notes, a note every 5 ms (a tick of the card at its
// defaults), each 10 ms long. Each program runs as a child; its time is the
// wall time to its end and its memory the peak resident set from wait4.
#include "launch.h"
#include "smf/smf.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs a program in `dir` with every standard stream on /dev/null, MPU401 set
// to `settings` when they are given, measuring it.
testing_support::Finished run(const std::string& program, const std::vector<std::string>& args,
                              const std::string& settings, const std::string& dir) {
    testing_support::Launch what;
    what.argv = {program};
    what.argv.insert(what.argv.end(), args.begin(), args.end());
    if (!settings.empty()) {
        what.env = {{"MPU401", settings}};
    }
    what.workDir = dir;
    what.in = testing_support::ChildStream::null();
    what.out = testing_support::ChildStream::null();
    what.err = testing_support::ChildStream::null();
    return testing_support::runToEnd(what);
}

// Note i: its channel, key and the track it is in.
unsigned channelOf(long i) {
    return static_cast<unsigned>(i % 16);
}
unsigned keyOf(long i) {
    return static_cast<unsigned>(36 + i / 16 % 48);
}

// At 96 ticks a quarter a tempo of 480,000 us a quarter makes a file tick 5 ms;
// the tempo track repeats it every 1,000 notes, so that the tempo map has
// entries to look through. Written straight to bytes, so that this process
// stays small when it starts the programs (a child's peak counts its parent's
// pages until it execs).
std::vector<std::uint8_t> pieceAsSmf(long notes) {
    std::vector<std::uint8_t> out = smf::headerChunk(1, 3, 96);
    auto chunk = [&](const std::vector<std::uint8_t>& body) {
        auto start = smf::trackChunkStart(static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), start.begin(), start.end());
        out.insert(out.end(), body.begin(), body.end());
    };
    std::uint64_t end = static_cast<std::uint64_t>(notes + 2);
    std::vector<std::uint8_t> body;
    smf::TrackWriter tempo;
    const std::uint8_t tempoEvent[] = {0xFF, 0x51, 0x07, 0x53, 0x00};
    for (long i = 0; i < notes; i += 1000) {
        tempo.event(body, static_cast<std::uint64_t>(i), tempoEvent);
    }
    tempo.end(body, end);
    chunk(body);
    for (long half = 0; half < 2; ++half) {
        body.clear();
        smf::TrackWriter track;
        auto note = [&](long i, std::uint8_t velocity) {
            const std::uint8_t bytes[] = {static_cast<std::uint8_t>(0x90 | channelOf(i)),
                                          static_cast<std::uint8_t>(keyOf(i)), velocity};
            track.event(body, static_cast<std::uint64_t>(velocity != 0 ? i : i + 2), bytes);
        };
        for (long tick = 0; tick < notes + 2; ++tick) {
            if (tick >= 2 && (tick - 2) % 2 == half) {
                note(tick - 2, 0);
            }
            if (tick < notes && tick % 2 == half) {
                note(tick, 0x40);
            }
        }
        track.end(body, end);
        chunk(body);
    }
    return out;
}

std::string hex2(unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// The same piece as a track file: a note a tick, each off two ticks later.
void writeTrack(const std::string& path, long notes) {
    std::ofstream out(path);
    auto note = [&](long i, unsigned velocity) {
        out << hex2(0x90 | channelOf(i)) << hex2(keyOf(i)) << hex2(velocity);
    };
    for (long i = 0; i < notes; ++i) {
        out << (i == 0 ? "00" : "01");
        note(i, 0x40);
        if (i >= 2) {
            out << "00";
            note(i - 2, 0);
        }
    }
    for (long i = std::max(0L, notes - 2); i < notes; ++i) {
        out << "01";
        note(i, 0);
    }
    out << "00fc";
}

// The performance as a script of MIDI IN, one note a tick, then ESC.
void writeScript(const std::string& path, long notes) {
    std::ofstream out(path);
    for (long i = 0; i < notes; ++i) {
        long ms = 5 * i;
        out << ms << " midi " << hex2(0x90 | channelOf(i)) << ' ' << hex2(keyOf(i)) << " 40\n";
        out << ms + 10 << " midi " << hex2(0x80 | channelOf(i)) << ' ' << hex2(keyOf(i)) << " 00\n";
    }
    out << 5 * notes + 100 << " key esc\n";
}

const char* midoRead = R"(import sys, mido
n = 0
for m in mido.MidiFile(sys.argv[1]):
    if not m.is_meta:
        n += 1
)";

const char* midoWrite = R"(import sys, mido
notes = int(sys.argv[2])
f = mido.MidiFile(type=0, ticks_per_beat=120)
t = mido.MidiTrack(); f.tracks.append(t)
t.append(mido.MetaMessage('set_tempo', tempo=600000, time=0))
for i in range(notes):
    c = i % 16; k = 36 + i // 16 % 48
    t.append(mido.Message('note_on', channel=c, note=k, velocity=64, time=0 if i == 0 else 1))
    t.append(mido.Message('note_on', channel=c, note=k, velocity=0, time=0))
f.save(sys.argv[1])
)";

void row(const char* what, long notes, const testing_support::Finished& out, long inputBytes) {
    std::string input = inputBytes > 0 ? std::to_string(inputBytes / 1024) + " KiB" : "";
    std::printf("| %-24s | %9ld | %8.3f | %8.1f | %9s |%s\n", what, notes, out.seconds,
                static_cast<double>(out.peakKib) / 1024.0, input.c_str(),
                out.status == 0 ? "" : " FAILED");
}

} // namespace

int main(int argc, char** argv) {
    std::string bin = argc > 1 ? argv[1] : "build/bin";
    long largest = argc > 2 ? std::atol(argv[2]) : 1000000;
    char pattern[] = "/tmp/mpu401-smfbench-XXXXXX";
    std::string dir = mkdtemp(pattern);
    if (bin[0] != '/') {
        char cwd[4096];
        bin = std::string(getcwd(cwd, sizeof cwd)) + "/" + bin;
    }
    const std::string python = "/usr/bin/python3";
    bool mido = run(python, {"-c", "import mido"}, "", dir).status == 0;
    std::printf("| run                      |     notes |   time s | peak MiB |     input |\n"
                "|---|---|---|---|---|\n");
    for (long notes = 1000; notes <= largest; notes *= 10) {
        std::vector<std::uint8_t> smfBytes = pieceAsSmf(notes);
        {
            std::ofstream out(dir + "/piece.mid", std::ios::binary);
            out.write(reinterpret_cast<const char*>(smfBytes.data()),
                      static_cast<std::streamsize>(smfBytes.size()));
        }
        writeTrack(dir + "/piece", notes);
        writeScript(dir + "/script", notes);
        long smfSize = static_cast<long>(smfBytes.size());

        testing_support::Finished toTrack =
            run(bin + "/trackconv", {"piece.mid", "out.trk"}, "", dir);
        row("trackconv SMF to track", notes, toTrack, smfSize);
        testing_support::Finished toSmf = run(bin + "/trackconv", {"piece", "out.mid"}, "", dir);
        row("trackconv track to SMF", notes, toSmf, 0);
        testing_support::Finished play =
            run(bin + "/torvane", {"piece"}, "clock=virtual in=none out=smf:played.mid", dir);
        row("TORVANE to out=smf", notes, play, 0);
        testing_support::Finished record =
            run(bin + "/kestol", {"take"}, "clock=virtual in=none out=none script=script", dir);
        row("KESTOL from a script", notes, record, 0);
        if (mido) {
            testing_support::Finished read = run(python, {"-c", midoRead, "piece.mid"}, "", dir);
            row("mido reading the SMF", notes, read, 0);
            testing_support::Finished write =
                run(python, {"-c", midoWrite, "mido.mid", std::to_string(notes)}, "", dir);
            row("mido writing the SMF", notes, write, 0);
            std::printf("| mido reading / trackconv | %9ld | %7.1fx |          |           |\n",
                        notes, read.seconds / toTrack.seconds);
        }
    }
    std::string cleanup = "rm -rf '" + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
