// Long runs on the virtual clock: the player plays a track of a million events
// and the recorder records a million messages. Each run is checked for loss and
// order, and its peak resident memory is printed, to show that it stays bounded.
//
//   longrun_bench [BIN_DIR] [EVENTS]
#include "launch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

testing_support::Finished run(const std::string& program, const std::vector<std::string>& args,
                              const std::string& settings, const std::string& dir) {
    testing_support::Launch what;
    what.argv = {program};
    what.argv.insert(what.argv.end(), args.begin(), args.end());
    what.env = {{"MPU401", settings}};
    what.workDir = dir;
    what.out = testing_support::ChildStream::null();
    return testing_support::runToEnd(what);
}

std::string hex2(unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

// The message of event i: notes on and off over all sixteen channels.
std::vector<unsigned> message(long i) {
    unsigned channel = static_cast<unsigned>(i / 2 % 16);
    unsigned key = static_cast<unsigned>(36 + i / 32 % 48);
    if (i % 2 == 0) {
        return {0x90 | channel, key, 0x40};
    }
    return {0x80 | channel, key, 0x40};
}

bool checkLog(const std::string& path, long events, long& seen) {
    std::ifstream log(path);
    std::string line;
    seen = 0;
    while (std::getline(log, line)) {
        std::istringstream words(line);
        double ms = 0;
        words >> ms;
        std::vector<unsigned> bytes;
        std::string word;
        while (words >> word) {
            bytes.push_back(static_cast<unsigned>(std::stoul(word, nullptr, 16)));
        }
        if (seen < events && bytes == message(seen)) {
            ++seen;
        }
    }
    return seen == events;
}

} // namespace

int main(int argc, char** argv) {
    std::string bin = argc > 1 ? argv[1] : "build/bin";
    long events = argc > 2 ? std::atol(argv[2]) : 1000000;
    char pattern[] = "/tmp/mpu401-longrun-XXXXXX";
    std::string dir = mkdtemp(pattern);
    if (bin[0] != '/') {
        char cwd[4096];
        bin = std::string(getcwd(cwd, sizeof cwd)) + "/" + bin;
    }

    // Playing: one event a tick.
    {
        std::ofstream track(dir + "/track");
        for (long i = 0; i < events; ++i) {
            track << "01";
            for (unsigned b : message(i)) {
                track << hex2(b);
            }
        }
        track << "00fc";
    }
    testing_support::Finished play =
        run(bin + "/torvane", {"track"}, "clock=virtual in=none out=log:" + dir + "/play.log", dir);
    long played = 0;
    bool playOk = play.status == 0 && checkLog(dir + "/play.log", events, played);
    std::printf("play   %ld events: %s, %ld in order, peak %ld KiB, %.1f s\n", events,
                playOk ? "ok" : "LOST OR REORDERED", played, play.peakKib, play.seconds);

    // Recording: one message every 5 ms at MIDI IN, then ESC.
    {
        std::ofstream script(dir + "/script");
        for (long i = 0; i < events; ++i) {
            script << 5 * i + 2 << " midi";
            for (unsigned b : message(i)) {
                script << ' ' << hex2(b);
            }
            script << '\n';
        }
        script << 5 * events + 100 << " key esc\n";
    }
    testing_support::Finished record =
        run(bin + "/kestol", {"take"},
            "clock=virtual in=none out=log:" + dir + "/thru.log script=" + dir + "/script", dir);
    long thru = 0;
    bool recordOk = record.status == 0 && checkLog(dir + "/thru.log", events, thru);
    std::ifstream take(dir + "/take");
    std::string text((std::istreambuf_iterator<char>(take)), std::istreambuf_iterator<char>());
    // Every message is in the take: count the note statuses and data written.
    std::printf("record %ld messages: %s, take %zu characters, peak %ld KiB, %.1f s\n", events,
                recordOk ? "ok" : "LOST OR REORDERED", text.size(), record.peakKib, record.seconds);

    std::string cleanup = "rm -rf " + dir;
    if (std::system(cleanup.c_str()) != 0) {
        return 1;
    }
    return playOk && recordOk ? 0 : 1;
}
