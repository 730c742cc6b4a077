// Every way a take can end - ESC, Ctrl-C, SIGTERM, SIGKILL, the JACK server
// going away, a full file system, one that turns read-only - each over the
// same performance. The take is played back on the virtual clock: what the
// player sends must be the performance up to where the take was cut, at its
// times, with nothing made up and the last complete event not lost. The
// disks are made in a mount namespace of the test's own (a small tmpfs, an
// ext4 image on a loop device that an error turns read-only), and the cases
// are skipped, with the reason, where one cannot be made.
#include "background.h"
#include "programTexts.h"
#include "ptyProgram.h"
#include "runProgram.h"

#ifdef MPU_TEST_JACK
#include "jackTestClient.h"
#endif

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;
using namespace testing_support::texts;

namespace {

#ifdef MPU_TEST_JACK
// A private JACK server; a second try when the first start fails, as it may
// while other builds on the machine start and stop theirs.
void startServer(std::optional<jack_support::JackServer>& server) {
    for (int attempt = 0; attempt < 2 && !(server && server->running()); ++attempt) {
        server.reset();
        server.emplace();
    }
}
#endif

struct Message {
    double ms = 0;
    std::string bytes; // "9c 3a 40"
};

// Four hundred short notes over all channels, one every 15 ms from 50 ms on;
// each note-off has velocity 0, which the card's own note-offs never have.
std::vector<Message> performance() {
    std::vector<Message> out;
    char text[16];
    for (int i = 0; i < 400; ++i) {
        int channel = i % 16, key = 0x30 + i % 40;
        double on = 50.0 + 15.0 * i;
        std::snprintf(text, sizeof text, "9%x %02x 40", channel, key);
        out.push_back({on, text});
        std::snprintf(text, sizeof text, "8%x %02x 00", channel, key);
        out.push_back({on + 7.0, text});
    }
    return out;
}

std::string scriptOf(const std::vector<Message>& messages, const std::string& keys) {
    std::ostringstream script;
    for (const Message& m : messages) {
        script << m.ms << " midi " << m.bytes << "\n";
    }
    return script.str() + keys;
}

// The number of whole messages in a take (note messages only, as the
// performance has), counted apart from the track reader.
std::size_t wholeMessages(const std::string& take) {
    std::vector<int> bytes;
    for (std::size_t i = 0; i + 1 < take.size(); i += 2) {
        bytes.push_back(std::stoi(take.substr(i, 2), nullptr, 16));
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        int timing = bytes[i++];
        if (timing >= 0xF0) {
            continue; // an overflow
        }
        if (i >= bytes.size()) {
            break;
        }
        if (bytes[i] == 0xF9 || bytes[i] == 0xFC) {
            ++i;
            continue;
        }
        std::size_t length = bytes[i] >= 0x80 ? 3 : 2; // running status leaves the status out
        if (i + length > bytes.size()) {
            break;
        }
        i += length;
        ++count;
    }
    return count;
}

// What MIDI OUT played, without the note-offs of the close (velocity 0x40)
// that end the notes the take left sounding.
std::vector<Message> playedBack(const std::string& log) {
    std::vector<Message> out;
    for (const std::string& line : lines(log)) {
        std::istringstream in(line);
        Message m;
        std::string status, key, velocity;
        in >> m.ms >> status >> key >> velocity;
        m.bytes = status + " " + key + " " + velocity;
        out.push_back(m);
    }
    while (!out.empty() && out.back().bytes[0] == '8' &&
           out.back().bytes.substr(out.back().bytes.size() - 2) == "40") {
        out.pop_back();
    }
    return out;
}

enum class Ending { esc, ctrlC, term, kill, jackGone, fullDisk, readOnlyDisk };

// Mounts made from here on are this test's alone; why not, when they cannot be.
std::string mountsOfOurOwn() {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("no mount namespace of its own here (needs CAP_SYS_ADMIN): ") +
               std::strerror(errno);
    }
    return "";
}

// An ext4 file system on a loop device at `folder`, which an error makes
// read-only (errors=remount-ro); the file whose writing raises that error, or
// why there is none.
struct Ext4Disk {
    std::string trigger;
    std::string problem;
};

Ext4Disk mountExt4(const TempDir& dir, const std::string& folder) {
    Ext4Disk disk;
    std::string mkfs = "/usr/sbin/mkfs.ext4";
    if (access(mkfs.c_str(), X_OK) != 0) {
        disk.problem = "mkfs.ext4 is not installed (package e2fsprogs)";
        return disk;
    }
    std::string image = dir.file("disk.img");
    writeFile(image, "");
    std::filesystem::resize_file(image, 8 << 20);
    RunResult made = runProgram(mkfs, {"-q", "-F", image});
    RunResult mounted =
        runProgram("/usr/bin/mount", {"-o", "loop,errors=remount-ro", image, folder});
    if (made.exitCode != 0 || mounted.exitCode != 0) {
        disk.problem = "cannot mount an ext4 image on a loop device: " + made.err + mounted.err;
        return disk;
    }
    // The loop device the image is on: the source of the mount at `folder`.
    for (const std::string& line : lines(readFile("/proc/self/mounts"))) {
        std::istringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        if (target == folder) {
            disk.trigger = "/sys/fs/ext4/" + std::filesystem::path(source).filename().string() +
                           "/trigger_fs_error";
        }
    }
    if (disk.trigger.empty() || access(disk.trigger.c_str(), W_OK) != 0) {
        disk.problem = "the kernel's ext4 gives no way to raise an error (" + disk.trigger + ")";
        umount2(folder.c_str(), MNT_DETACH);
    }
    return disk;
}

struct EndCase {
    const char* name;
    Ending ending;
    int exitStatus; // 128 + the signal for a signal
};

void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class Ended : public ::testing::TestWithParam<EndCase> {};

// Waits until the take holds at least `size` characters (or the limit passes).
void waitForTake(const std::string& path, std::size_t size) {
    for (int i = 0; i < 1500; ++i) {
        if (std::filesystem::exists(path) && std::filesystem::file_size(path) >= size) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_P(Ended, Replays) {
    const EndCase& c = GetParam();
    TempDir dir;
    std::vector<Message> played = performance();
    std::string takeDir = dir.path().string();
    std::string err;
    int status = -1;

    bool onDisk = c.ending == Ending::fullDisk || c.ending == Ending::readOnlyDisk;
    if (onDisk) {
        if (std::string why = mountsOfOurOwn(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        takeDir = dir.file("disk");
        std::filesystem::create_directory(takeDir);
    }
    if (c.ending == Ending::readOnlyDisk) {
        // On the real clock, so that the disk turns read-only in the middle.
        Ext4Disk disk = mountExt4(dir, takeDir);
        if (!disk.problem.empty()) {
            GTEST_SKIP() << disk.problem;
        }
        writeFile(dir.file("script"), scriptOf(played, "20000 key esc\n"));
        Background recorder("kestol", {"take"},
                            {{"MPU401", "in=none out=none script=" + dir.file("script")}}, takeDir);
        waitForTake(takeDir + "/take", 400);
        writeFile(disk.trigger, "the test turns the disk read-only");
        const RunResult& run = recorder.join();
        ASSERT_FALSE(run.timedOut);
        status = run.exitCode;
        err = run.err;
        EXPECT_NE(run.out.find("Couldn't write file take\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, std::string("KESTOL: cannot write take: ") + std::strerror(EROFS) +
                               "; the take holds what was recorded until then\n");
    } else if (c.ending == Ending::esc || c.ending == Ending::fullDisk) {
        // The virtual clock: ESC from the script, or the file system full first.
        std::string keys = c.ending == Ending::esc ? "1500 key esc\n" : "";
        if (c.ending == Ending::fullDisk) {
            if (mount("tmpfs", takeDir.c_str(), "tmpfs", 0, "size=4k") != 0) {
                GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
            }
            keys = "20000 key esc\n";
        }
        writeFile(dir.file("script"), scriptOf(played, keys));
        RunResult run =
            runProgram(programPath("kestol"), {"take"},
                       {{"MPU401", "clock=virtual in=none out=none script=" + dir.file("script")}},
                       "", std::chrono::seconds(60), takeDir);
        ASSERT_FALSE(run.timedOut);
        status = run.exitCode;
        err = run.err;
        if (c.ending == Ending::fullDisk) {
            EXPECT_NE(run.out.find(kestol::cannotWrite("take")), std::string::npos) << run.out;
            EXPECT_EQ(run.err, std::string("KESTOL: cannot write take: ") + std::strerror(ENOSPC) +
                                   "; the take holds what was recorded until then\n");
        }
    } else {
        std::string settings = "in=none out=none";
#ifdef MPU_TEST_JACK
        std::optional<jack_support::JackServer> server;
        if (c.ending == Ending::jackGone) {
            if (testing_support::findTool("jackd").empty()) {
                GTEST_SKIP() << "jackd is not installed";
            }
            startServer(server);
            ASSERT_TRUE(server->running()) << "the private JACK server did not start";
            settings = "in=jack out=none";
        }
#else
        if (c.ending == Ending::jackGone) {
            GTEST_SKIP() << "built without JACK";
        }
#endif
        writeFile(dir.file("script"), scriptOf(played, ""));
        PtyProgram run(programPath("kestol"), {"take"},
                       {{"MPU401", settings + " script=" + dir.file("script")}}, takeDir);
        ASSERT_TRUE(run.waitFor(onTerminal(kestol::recording))) << run.output();
        waitForTake(dir.file("take"), 400);
        switch (c.ending) {
        case Ending::ctrlC:
            run.type("\x03");
            break;
        case Ending::term:
            run.signal(SIGTERM);
            break;
        case Ending::kill:
            run.signal(SIGKILL);
            break;
        default:
#ifdef MPU_TEST_JACK
            server->stop();
#endif
            break;
        }
        status = run.wait(std::chrono::seconds(60));
        err = run.output();
        if (c.ending == Ending::jackGone) {
            EXPECT_NE(err.find("MPU401: the MIDI IN port has gone"), std::string::npos) << err;
            EXPECT_NE(err.find("the recording ends without the card's end mark"), std::string::npos)
                << err;
        }
    }
    EXPECT_EQ(status, c.exitStatus) << err;

    std::string take = readFile(takeDir + "/take");
    std::size_t kept = wholeMessages(take);
    ASSERT_GE(kept, 20u) << take;
    ASSERT_LT(kept, played.size()) << "the take was not cut";
    writeFile(dir.file("take"), take);
    RunResult back = runProgram(programPath("torvane"), {"take"},
                                {{"MPU401", "clock=virtual in=none out=log:" + dir.file("log")}},
                                "", std::chrono::seconds(60), dir.path().string());
    if (onDisk) {
        umount2(takeDir.c_str(), MNT_DETACH);
    }
    ASSERT_FALSE(back.timedOut);
    EXPECT_EQ(back.exitCode, 0) << back.err;

    std::vector<Message> heard = playedBack(readFile(dir.file("log")));
    ASSERT_EQ(heard.size(), kept) << "the player did not play every whole event of the take";
    for (std::size_t i = 0; i < heard.size(); ++i) {
        ASSERT_EQ(heard[i].bytes, played[i].bytes) << "message " << i;
        // Within the tick of 5 ms that the card records to.
        EXPECT_NEAR(heard[i].ms - heard[0].ms, played[i].ms - played[0].ms, 5.01)
            << "message " << i;
    }
}

const std::vector<EndCase> endCases = {
    {"esc", Ending::esc, 0},
    {"ctrl_c", Ending::ctrlC, 128 + SIGINT},
    {"sigterm", Ending::term, 128 + SIGTERM},
    {"sigkill", Ending::kill, 128 + SIGKILL},
    {"jack_server_gone", Ending::jackGone, 1},
    {"full_disk", Ending::fullDisk, 1},
    {"read_only_disk", Ending::readOnlyDisk, 1},
};

INSTANTIATE_TEST_SUITE_P(Take, Ended, ::testing::ValuesIn(endCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The JACK server goes away under the player: the driver says once that the
// port has gone, the player ends by itself with the failure's text and result
// code 1, and leaves no note sounding that it could still silence.
TEST(PlayerEnds, WhenTheJackServerGoes) {
#ifdef MPU_TEST_JACK
    if (testing_support::findTool("jackd").empty()) {
        GTEST_SKIP() << "jackd is not installed";
    }
    std::optional<jack_support::JackServer> started;
    startServer(started);
    ASSERT_TRUE(started->running()) << "the private JACK server did not start";
    jack_support::JackServer& server = *started;
    TempDir dir;
    std::string track; // twenty seconds of short notes
    for (int i = 0; i < 2000; ++i) {
        track += "00903c40 02803c00 ";
    }
    writeFile(dir.file("track"), track + "00fc");
    PtyProgram run(programPath("torvane"), {"track"}, {{"MPU401", "out=jack in=none"}},
                   dir.path().string());
    ASSERT_TRUE(run.waitFor(onTerminal(torvane::playing))) << run.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.stop();
    EXPECT_EQ(run.wait(std::chrono::seconds(60)), 1) << run.output();
    std::string out = run.output();
    std::size_t gone = out.find("MPU401: the MIDI OUT port has gone");
    EXPECT_NE(gone, std::string::npos) << out;
    EXPECT_EQ(out.find("MPU401: the MIDI OUT port has gone", gone + 1), std::string::npos) << out;
    // Whichever call meets the failure first, a read or a write, names it.
    EXPECT_TRUE(out.find(torvane::cannotRead + "MPUFF07") != std::string::npos ||
                out.find(torvane::cannotWrite + "MPUFF07") != std::string::npos)
        << out;
#else
    GTEST_SKIP() << "built without JACK";
#endif
}

} // namespace
