// How well the driver keeps time on the real clock, played through the device
// library with a host loop like the player's (read, answer each request of the
// card, test the keyboard, no pause):
//   - a dense track of 2,000 messages into out=log: how late each message left
//     against its ideal time, tick x tick length from the start of play;
//   - a sparse track (a message every 200 ms for 10 s): processor time used per
//     second of wall time;
//   - the log port alone: the cost of a million lines.
// Prints the figures; a benchmark, never a test.
#include "conio.h"
#include "mpu.h"
#include "port.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr double tickMs = 5.0; // tempo 100, timebase 120

struct Track {
    std::vector<Bytes> events;
    std::vector<long> ticks; // the tick of each event's message from the start
};

// Notes on and off with the given waits in ticks, cycled; the data end last.
Track makeTrack(std::size_t messages, const std::vector<std::uint8_t>& waits) {
    Track track;
    long tick = 0;
    for (std::size_t i = 0; i < messages; ++i) {
        std::uint8_t wait = i == 0 ? 0 : waits[i % waits.size()];
        tick += wait;
        auto key = static_cast<std::uint8_t>(0x30 + (i / 2) % 24);
        std::uint8_t status = i % 2 == 0 ? 0x90 : 0x80;
        track.events.push_back({wait, status, key, 0x40});
        track.ticks.push_back(tick);
    }
    track.events.push_back({0x00, 0xFC});
    return track;
}

// The player's loop; false when the device failed.
bool play(const Track& track) {
    MpuHandle* device = mpuOpen("MPU401", 0);
    if (device == nullptr) {
        std::printf("cannot open the device\n");
        return false;
    }
    std::uint8_t tracks = 0x01;
    mpuCommandData(device, 0xEC, &tracks, 0x01);
    mpuCommand(device, 0xB8);
    mpuCommand(device, 0x0A);
    std::size_t next = 0;
    bool ended = false;
    while (!ended) {
        std::uint8_t block[20] = {};
        std::int16_t count = mpuRead(device, block, 20);
        if (count < 0) {
            std::printf("read failed: %s\n", mpuErrorText(device->lastResult));
            break;
        }
        for (std::int16_t i = 0; i < count; ++i) {
            if (block[i] == 0xFC) {
                ended = true;
            } else if (block[i] >= 0xF0 && next < track.events.size()) {
                const Bytes& event = track.events[next++];
                mpuWrite(device, event.data(), static_cast<std::int16_t>(event.size()));
            }
        }
        if (kbhit() && getch() == 27) {
            break;
        }
    }
    mpuCommand(device, 0x05);
    mpuCommand(device, 0xB9);
    mpuClose(device);
    return ended;
}

std::vector<double> loggedTimes(const std::string& path) {
    std::vector<double> times;
    std::ifstream log(path);
    std::string line;
    while (std::getline(log, line)) {
        times.push_back(std::strtod(line.c_str(), nullptr));
    }
    return times;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void useSettings(const std::string& log) {
    std::string settings = "in=none out=log:" + log;
    setenv("MPU401", settings.c_str(), 1);
}

void dense(const std::string& log) {
    Track track = makeTrack(2000, {1, 0, 2, 1});
    useSettings(log);
    if (!play(track)) {
        return;
    }
    std::vector<double> times = loggedTimes(log);
    if (times.size() < track.ticks.size()) {
        std::printf("the log holds %zu lines, %zu expected\n", times.size(), track.ticks.size());
        return;
    }
    // The first message plays at once when the card asks for it: the start.
    double start = times[0];
    std::vector<double> late;
    for (std::size_t i = 1; i < track.ticks.size(); ++i) {
        late.push_back(times[i] - (start + double(track.ticks[i]) * tickMs));
    }
    std::sort(late.begin(), late.end());
    auto at = [&](double q) {
        return late[std::min(late.size() - 1, std::size_t(q * double(late.size())))];
    };
    std::printf("dense track: %zu messages over %.1f s\n", track.ticks.size(),
                double(track.ticks.back()) * tickMs / 1000);
    std::printf("  lateness: min %.3f ms, median %.3f ms, p99 %.3f ms, max %.3f ms\n", late.front(),
                at(0.5), at(0.99), late.back());
}

void sparse(const std::string& log) {
    Track track = makeTrack(51, {40});
    useSettings(log);
    double cpuBefore = cpuSeconds();
    auto wallBefore = Clock::now();
    play(track);
    double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    double cpu = cpuSeconds() - cpuBefore;
    std::printf("sparse track: one message every 200 ms for %.1f s\n", wall);
    std::printf("  processor time: %.3f s, %.2f %% of a core\n", cpu, 100 * cpu / wall);
}

void logCost(const std::string& log) {
    mpu401::PortContext context;
    mpu401::OutputOpened opened = mpu401::openLogPort(log, context);
    if (opened.port == nullptr) {
        std::printf("%s\n", opened.error.c_str());
        return;
    }
    mpu401::OutputPort* port = opened.port.get();
    const std::uint8_t message[3] = {0x90, 0x3C, 0x40};
    auto before = Clock::now();
    for (long i = 0; i < 1'000'000; ++i) {
        port->send(message, machine::Time(i * 5'000'000), machine::Time(i * 5'000'000));
    }
    port->close(machine::Time(0));
    double seconds = std::chrono::duration<double>(Clock::now() - before).count();
    std::printf("log port: 1,000,000 lines in %.3f s (%.0f ns a line)\n", seconds,
                seconds * 1e9 / 1e6);
}

} // namespace

int main() {
    char folder[] = "/tmp/driver-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string log = std::string(folder) + "/out.log";
    dense(log);
    sparse(log);
    logCost(log);
    std::remove(log.c_str());
    rmdir(folder);
    return 0;
}
