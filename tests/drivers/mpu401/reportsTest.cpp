// The reports that the driver tells once their whole is in: what a stall
// skipped, said lateLimit after the first of it was seen or at the end, and
// what the card refused toward the program, said once the program has read
// the card's buffer empty or at the end; the track answers the card refused,
// the first at once and the rest counted to the end.
#include "reports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace mpu401;

namespace {

using std::chrono::milliseconds;

// What the reports said on standard error during `step`.
template <typename Step> std::string said(Step step) {
    ::testing::internal::CaptureStderr();
    step();
    return ::testing::internal::GetCapturedStderr();
}

const std::string lateLine = "MPU401: MIDI OUT fell 0.5 s behind (the program or the MIDI server "
                             "was held up): 5 messages more than 0.1 s late were skipped\n";

TEST(Reports, LateToldAfterTheStall) {
    Reports reports;
    EXPECT_EQ(said([&] { reports.late({}, {}, milliseconds(0), false); }), "");
    EXPECT_FALSE(reports.lateDue());

    // The card's and the port's skips add up; the longest lateness of either is told.
    EXPECT_EQ(said([&] {
                  reports.late({3, milliseconds(300)}, {}, milliseconds(1000), false);
              }),
              "");
    EXPECT_EQ(reports.lateDue(), milliseconds(1000) + lateLimit);
    EXPECT_EQ(said([&] {
                  reports.late({}, {2, milliseconds(500)}, milliseconds(1050), false);
              }),
              "");
    EXPECT_EQ(said([&] { reports.late({}, {}, milliseconds(1100), false); }), lateLine);
    EXPECT_FALSE(reports.lateDue());
    EXPECT_EQ(said([&] { reports.late({}, {}, milliseconds(1200), true); }), "");

    // At the end, what was counted is told at once.
    reports.late({5, milliseconds(500)}, {}, milliseconds(2000), false);
    EXPECT_EQ(said([&] { reports.late({}, {}, milliseconds(2001), true); }), lateLine);
}

TEST(Reports, HostLossToldOnceRead) {
    struct Case {
        HostLoss lost;
        std::string line;
    };
    const Case cases[] = {
        {{2, 0, 0},
         "MPU401: the card's buffer toward the program was full: 2 incoming MIDI "
         "messages lost (the program read too slowly)\n"},
        {{0, 7, 1},
         "MPU401: the card's buffer toward the program was full: 7 incoming MIDI "
         "bytes lost, 1 measure marks left out (the program read too slowly)\n"},
        {{0, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        Reports reports;
        // A burst is one line: what is refused while the program reads is added up.
        HostLoss half{c.lost.messages / 2, c.lost.uartBytes / 2, c.lost.marks / 2};
        HostLoss rest{c.lost.messages - half.messages, c.lost.uartBytes - half.uartBytes,
                      c.lost.marks - half.marks};
        EXPECT_EQ(said([&] { reports.hostLoss(half, false, false); }), "");
        EXPECT_EQ(said([&] { reports.hostLoss(rest, true, false); }), c.line);
        EXPECT_EQ(said([&] { reports.hostLoss({}, true, false); }), "");
        // At the end it is told with bytes still unread.
        reports.hostLoss(c.lost, false, false);
        EXPECT_EQ(said([&] { reports.hostLoss({}, false, true); }), c.line);
    }
}

TEST(Reports, RefusedAnswersFirstAtOnce) {
    Reports reports;
    EXPECT_EQ(said([&] { reports.refusedAnswers({}, false); }), "");
    EXPECT_EQ(said([&] {
                  reports.refusedAnswers({{2, 0xF9, milliseconds(1250)}}, false);
              }),
              "MPU401: track 2's answer at 1.250 s began with 0xf9, which is no timing byte "
              "(0x00-0xef, or 0xf8 alone): the card skipped that answer and asked again\n");
    EXPECT_EQ(said([&] {
                  reports.refusedAnswers(
                      {{1, 0xF5, milliseconds(2000)}, {0, 0xFF, milliseconds(3500)}}, false);
              }),
              "");
    EXPECT_EQ(said([&] { reports.refusedAnswers({}, true); }),
              "MPU401: the card skipped 2 more answers that began with no timing byte, the "
              "last the conductor's answer at 3.500 s (0xff)\n");
    EXPECT_EQ(said([&] { reports.refusedAnswers({}, true); }), "");
}

} // namespace
