// The card's whole command set, group by group: each case is a short host
// script on a hand-moved clock (commands, data-stream writes, MIDI IN), and
// what the host reads and what leaves MIDI OUT (with its due time) are
// compared whole. The defaults at reset, and the settings that change them,
// are rows too.
#include "card.h"
#include "cardHost.h"
#include "mpu401/protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using card_host::broughtTo;
using card_host::Bytes;
using card_host::logLines;
using card_host::MidiOut;
using card_host::readAll;
using card_host::Sent;
using machine::Time;
using mpu401::Card;
using mpu401::CardSettings;
using mpu401::CommandOutcome;

Time ms(double count) {
    return Time(static_cast<std::int64_t>(count * 1'000'000));
}

enum class Do { command, data, write, in, advance, pause, resume };

struct Step {
    double at; // ms
    Do what;
    Bytes bytes; // the command (and data byte), or the bytes written or arriving
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    Bytes host;                   // everything the host read
    std::vector<std::string> out; // MIDI OUT
    CardSettings settings = {};
    std::vector<std::string> refused = {}; // track answers refused: "TRACK BYTE at MS"
};

std::string refusalLine(const mpu401::RefusedAnswer& refused) {
    char text[48];
    std::snprintf(text, sizeof text, "%d %02x at %.3f", refused.track, refused.byte,
                  double(refused.at.count()) / 1e6);
    return text;
}

// Runs a script; the host reads everything after each step, a request's
// reply first.
void run(const Case& c, Bytes& host, std::vector<std::string>& out,
         std::vector<std::string>& refused) {
    MidiOut sink;
    Card card(c.settings, sink);
    for (const Step& step : c.steps) {
        Time at = ms(step.at);
        switch (step.what) {
        case Do::command: {
            mpu401::CommandReply reply = broughtTo(card, at).command(step.bytes[0]);
            EXPECT_EQ(reply.outcome, CommandOutcome::acknowledged)
                << std::hex << int(step.bytes[0]);
            // A request's reply byte comes to the host before anything else it reads.
            if (reply.reply) {
                host.push_back(*reply.reply);
            }
            break;
        }
        case Do::data:
            EXPECT_EQ(broughtTo(card, at).commandWithData(step.bytes[0], step.bytes[1]).outcome,
                      CommandOutcome::acknowledged)
                << std::hex << int(step.bytes[0]);
            break;
        case Do::write:
            broughtTo(card, at).hostWrite(step.bytes);
            break;
        case Do::in:
            card.midiIn(step.bytes, at);
            break;
        case Do::advance:
            card.advance(at);
            break;
        case Do::pause:
            broughtTo(card, at).pause();
            break;
        case Do::resume:
            broughtTo(card, at).resume();
            break;
        }
        Bytes read = readAll(card);
        host.insert(host.end(), read.begin(), read.end());
        for (const mpu401::RefusedAnswer& answer : card.takeRefusedAnswers()) {
            refused.push_back(refusalLine(answer));
        }
    }
    out = logLines(sink.sent);
}

Step cmd(double at, std::uint8_t command) {
    return {at, Do::command, {command}};
}
Step data(double at, std::uint8_t command, std::uint8_t value) {
    return {at, Do::data, {command, value}};
}
Step write(double at, Bytes bytes) {
    return {at, Do::write, std::move(bytes)};
}
Step in(double at, Bytes bytes) {
    return {at, Do::in, std::move(bytes)};
}
Step until(double at) {
    return {at, Do::advance, {}};
}
// The program stopped (Ctrl-Z) and going on again.
Step pause(double at) {
    return {at, Do::pause, {}};
}
Step resume(double at) {
    return {at, Do::resume, {}};
}

// A master's clocks at MIDI IN: `count` of them, from `from` on, `every` ms apart.
std::vector<Step> clocks(double from, double every, int count) {
    std::vector<Step> steps;
    for (int clock = 0; clock < count; ++clock) {
        steps.push_back(in(from + clock * every, {0xF8}));
    }
    return steps;
}

std::vector<Step> operator+(std::vector<Step> first, const std::vector<Step>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// One command group's case: the host's bytes and MIDI OUT.
class Cmd : public testing::TestWithParam<Case> {};

TEST_P(Cmd, Run) {
    const Case& c = GetParam();
    Bytes host;
    std::vector<std::string> out;
    std::vector<std::string> refused;
    run(c, host, out, refused);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(refused, c.refused);
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

CardSettings with(void (*change)(CardSettings&)) {
    CardSettings settings;
    change(settings);
    return settings;
}

// At tempo 100 and timebase 120 a tick is 5 ms, a beat 600 ms, a MIDI clock 25 ms.
const Bytes note = {0x90, 0x3C, 0x40};

Bytes operator+(Bytes first, const Bytes& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// System exclusive of 150 data bytes: more than two of the pieces the card frames.
const Bytes longSysex = [] {
    Bytes bytes = {0xF0};
    for (int i = 0; i < 150; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(i & 0x7F));
    }
    bytes.push_back(0xF7);
    return bytes;
}();

// ---- The state at reset, and the settings that change it ----
INSTANTIATE_TEST_SUITE_P(
    Reset, Cmd,
    testing::Values(
        // Thru on, metronome off, no real-time out, measure marks on.
        Case{"defaults",
             {cmd(0, 0x22), in(10, note), until(2400), cmd(2500, 0x11)},
             {0x02, 0x90, 0x3C, 0x40, 0xF8, 0xEE, 0xF9, 0x14, 0xFC},
             {"10.000 90 3c 40"}},
        Case{"thru_off",
             {cmd(0, 0x22), in(10, note), cmd(20, 0x11)},
             {0x02, 0x90, 0x3C, 0x40, 0x02, 0xFC},
             {},
             with([](CardSettings& s) { s.thru = false; })},
        Case{"metronome_accents",
             {cmd(0, 0x22), until(1300), cmd(1300, 0x11)},
             {0xF8, 0x14, 0xFC},
             {"0.000 99 22 7f", "300.000 89 22 40", "600.000 99 21 64", "900.000 89 21 40",
              "1200.000 99 21 64", "1300.000 89 21 40"},
             with([](CardSettings& s) { s.metronome = mpu401::MetronomeMode::accents; })},
        Case{"realtime_out",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x0A, 0x90, 0x3C, 0x40}), until(60),
              cmd(60, 0x05)},
             {0xF0, 0xF0},
             {"0.000 fa", "0.000 f8", "25.000 f8", "50.000 f8", "50.000 90 3c 40",
              "60.000 80 3c 40", "60.000 fc"},
             with([](CardSettings& s) { s.realTimeOut = true; })},
        // Play waits for the master's clocks, and stops with its stop.
        Case{"sync_midi",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              in(100, {0xF8}), write(100, {0x05, 0x80, 0x3C, 0x40}), in(120, {0xF8}),
              in(140, {0xF8}), in(150, {0xFC}), until(500)},
             {0xF0, 0xF0, 0xF0},
             {"100.000 90 3c 40", "120.000 80 3c 40"},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })}),
    caseName);

// ---- The play and record bits ----
INSTANTIATE_TEST_SUITE_P(
    Bits, Cmd,
    testing::Values(
        // Standby: recording waits for the sequencer's start.
        Case{"record_standby",
             {cmd(0, 0x20), in(10, note), cmd(100, 0x02), in(110, {0x80, 0x3C, 0x00}),
              cmd(120, 0x11)},
             {0x02, 0x80, 0x3C, 0x00, 0x02, 0xFC},
             {"10.000 90 3c 40", "110.000 80 3c 00"}},
        // Continue goes on with the event pending at the stop, at its tick.
        Case{"continue_keeps_pending",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              write(0, {0x14, 0x90, 0x3E, 0x40}), cmd(50, 0x05), cmd(1000, 0x0B), until(1100)},
             {0xF0, 0xF0, 0xF0},
             {"0.000 90 3c 40", "50.000 80 3c 40", "1050.000 90 3e 40"}},
        // A stop amid an answer: the request and the half answer go, and the
        // continue asks again.
        Case{"stop_amid_answer",
             {data(0, 0xEC, 0x03), cmd(0, 0x0A), write(0, {0x00}), cmd(50, 0x05), cmd(100, 0x0B),
              write(100, {0x00, 0x90, 0x3C, 0x40}), write(100, {0x00, 0x91, 0x3E, 0x40}),
              until(150)},
             {0xF0, 0xF1, 0xF0, 0xF1, 0xF0, 0xF1},
             {"50.000 90 3c 40", "50.000 91 3e 40"}},
        // Start asks afresh: the pending event goes.
        Case{"start_asks_afresh",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x14, 0x90, 0x3C, 0x40}), cmd(50, 0x05),
              cmd(1000, 0x0A), until(1200)},
             {0xF0, 0xF0},
             {}},
        // 0x15 stops play, record and the sequencer at once.
        Case{"stop_all",
             {data(0, 0xEC, 0x01), cmd(0, 0x2A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              in(20, {0x91, 0x40, 0x40}), cmd(30, 0x15)},
             {0xF0, 0xF0, 0x04, 0x91, 0x40, 0x40, 0x02, 0xFC},
             {"0.000 90 3c 40", "20.000 91 40 40", "30.000 80 3c 40"}},
        // Play standing by (0x08) starts with the sequencer (0x02).
        Case{"play_standby",
             {data(0, 0xEC, 0x01), cmd(0, 0x08), write(0, {0x00, 0x90, 0x3C, 0x40}), until(100),
              cmd(100, 0x02), until(200)},
             {0xF0, 0xF0},
             {"100.000 90 3c 40"}}),
    caseName);

// ---- Clock sources and real-time affection ----
INSTANTIATE_TEST_SUITE_P(
    Clock, Cmd,
    testing::Values(
        // 0x82: five ticks a clock at timebase 120; between clocks the last interval.
        Case{"midi_clock_drives_play",
             {cmd(0, 0x82), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              in(10, {0xF8}), write(10, {0x07, 0x80, 0x3C, 0x40}), in(30, {0xF8}), in(50, {0xF8}),
              until(200)},
             {0xF0, 0xF0, 0xF0},
             {"10.000 90 3c 40", "38.000 80 3c 40"}},
        // Real-time affection: 0xFA at MIDI IN starts, 0xFC stops, 0xFB continues.
        Case{"affection",
             {cmd(0, 0x91), data(0, 0xEC, 0x01), cmd(0, 0x08), write(0, {0x0A, 0x90, 0x3C, 0x40}),
              in(100, {0xFA}), in(130, {0xFC}), in(400, {0xFB}), until(500)},
             {0xF0, 0xF0},
             {"420.000 90 3c 40"}},
        Case{"internal_ignores_clock",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x02, 0x90, 0x3C, 0x40}),
              in(1, {0xF8, 0xFC}), until(100)},
             {0xF0, 0xF0},
             {"10.000 90 3c 40"}}),
    caseName);

// ---- Metronome, measure and the clock to the host ----
INSTANTIATE_TEST_SUITE_P(Beat, Cmd,
                         testing::Values(
                             // Three beats a measure of 12 clocks (half a beat): clicks and marks
                             // agree. The accents leave pitch bend recorded.
                             Case{"metronome_measure",
                                  {cmd(0, 0x85), data(0, 0xE4, 12), data(0, 0xE6, 3), cmd(0, 0x22),
                                   in(100, {0xE0, 0x00, 0x40}), until(950), cmd(950, 0x11)},
                                  {0x14, 0xE0, 0x00, 0x40, 0xA0, 0xF9, 0x0A, 0xFC},
                                  {"0.000 99 22 7f", "100.000 e0 00 40", "150.000 89 22 40",
                                   "300.000 99 21 64", "450.000 89 21 40", "600.000 99 21 64",
                                   "750.000 89 21 40", "900.000 99 22 7f", "950.000 89 22 40"}},
                             Case{"measure_marks_off",
                                  {cmd(0, 0x8C), cmd(0, 0x22), until(2500), cmd(2500, 0x11)},
                                  {0xF8, 0xF8, 0x14, 0xFC},
                                  {}},
                             // 0xFD every 12 clocks (300 ms) while the sequencer runs.
                             Case{"clock_to_host",
                                  {cmd(0, 0x95), data(0, 0xE7, 12), cmd(0, 0x02), until(700),
                                   cmd(700, 0x01), until(2000)},
                                  {0xFD, 0xFD},
                                  {}}),
                         caseName);

// ---- Tempo: relative tempo and the conductor ----
INSTANTIATE_TEST_SUITE_P(
    Tempo, Cmd,
    testing::Values(
        // 0x80 over 0x40: twice as fast; 0xB1 back to 1/1.
        Case{"relative_tempo",
             {data(0, 0xE1, 0x80), data(0, 0xEC, 0x01), cmd(0, 0x0A),
              write(0, {0x14, 0x90, 0x3C, 0x40}), until(50), write(50, {0x14, 0x80, 0x3C, 0x40}),
              cmd(50, 0xB1), until(200)},
             {0xF0, 0xF0, 0xF0},
             {"50.000 90 3c 40", "150.000 80 3c 40"}},
        Case{"relative_tempo_request",
             {data(0, 0xE1, 0x20), data(0, 0xEC, 0x01), cmd(0, 0x0A),
              write(0, {0x01, 0x90, 0x3C, 0x40}), until(20)},
             {0xF0, 0xF0},
             {"10.000 90 3c 40"}},
        // The conductor is asked first; its tempo change takes effect at its tick.
        Case{"conductor",
             {cmd(0, 0x8F), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x0A, 0xE0, 200}),
              write(0, {0x14, 0x90, 0x3C, 0x40}), until(50), write(50, {0x00, 0xFC}), until(200)},
             {0xF9, 0xF0, 0xF9, 0xF0},
             {"75.000 90 3c 40"}},
        // The same, the card brought past the change in one step: the new
        // tempo still counts from the change's tick.
        Case{"conductor_caught_up",
             {cmd(0, 0x8F), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x0A, 0xE0, 200}),
              write(0, {0x14, 0x90, 0x3C, 0x40}), until(200), write(200, {0x00, 0xFC})},
             {0xF9, 0xF0, 0xF9, 0xF0},
             {"75.000 90 3c 40"}}),
    caseName);

// ---- Tempo under the clocks, relative tempo and its graduation, the beat at
// a start and a continue, the conductor's other commands ----
INSTANTIATE_TEST_SUITE_P(
    Timing, Cmd,
    testing::Values(
        // 200 at 2/1 is held at 250, the card's top: 2 ms a tick; 0xAF says 200.
        Case{"relative_clamped",
             {data(0, 0xE0, 200), data(0, 0xE1, 0x80), data(0, 0xEC, 0x01), cmd(0, 0x0A),
              write(0, {0x0A, 0x90, 0x3C, 0x40}), until(100), cmd(100, 0xAF)},
             {0xF0, 0xF0, 0xC8},
             {"20.000 90 3c 40"}},
        // Under MIDI clock relative tempo does nothing: before the master's
        // interval is known the ticks run at the tempo; 0xAF gives the
        // master's (clocks 20 ms apart: 125).
        Case{"relative_midi_clock",
             {data(0, 0xE1, 0x80), data(0, 0xEC, 0x01), cmd(0, 0x0A),
              write(0, {0x00, 0x90, 0x3C, 0x40}), in(10, {0xF8}),
              write(10, {0x03, 0x80, 0x3C, 0x40}), in(30, {0xF8}), in(50, {0xF8}), cmd(60, 0xAF)},
             {0xF0, 0xF0, 0xF0, 0x7D},
             {"10.000 90 3c 40", "25.000 80 3c 40"},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })},
        // Back on the internal clock after the master's clocks (10 ms apart):
        // the tempo set (200: 2.5 ms a tick) runs, and 0xAF says it.
        Case{"internal_after_midi",
             {in(0, {0xF8}), in(10, {0xF8}), in(20, {0xF8}), cmd(30, 0x80), data(30, 0xE0, 200),
              data(30, 0xEC, 0x01), cmd(30, 0x0A), write(30, {0x0A, 0x90, 0x3C, 0x40}), until(100),
              cmd(100, 0xAF)},
             {0xF0, 0xF0, 0xC8},
             {"55.000 90 3c 40"},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })},
        // 0xE2 16: relative tempo moves from 1/1 to 2/1 in steps of 16/64 a
        // MIDI clock (5 ticks: 25, 20, 16.7 and 14.3 ms, then 12.5), so 60
        // ticks take 176 ms, not 150, also when the card is brought there in
        // one step; the metronome keeps its 24 clocks a beat.
        Case{"graduation",
             {cmd(0, 0x83), data(0, 0xE2, 0x10), data(0, 0xE1, 0x80), data(0, 0xEC, 0x01),
              cmd(0, 0x0A), write(0, {0x3C, 0x90, 0x3C, 0x40}), until(400)},
             {0xF0, 0xF0},
             {"0.000 99 21 64", "175.952 89 21 40", "175.952 90 3c 40", "325.952 99 21 64"}},
        // A start while the sequencer runs begins the beat again.
        Case{"metronome_restart",
             {cmd(0, 0x83), cmd(0, 0x22), until(300), cmd(300, 0x22), until(1000), cmd(1000, 0x11)},
             {0x8C, 0xFC},
             {"0.000 99 21 64", "300.000 89 21 40", "300.000 99 21 64", "600.000 89 21 40",
              "900.000 99 21 64", "1000.000 89 21 40"}},
        // A continue keeps the beat where the stop left it.
        Case{"metronome_continue",
             {cmd(0, 0x83), cmd(0, 0x02), until(400), cmd(400, 0x01), cmd(1000, 0x03), until(1400)},
             {},
             {"0.000 99 21 64", "300.000 89 21 40", "1200.000 99 21 64"}},
        // 0x82 while playing: the count stands at its tick until the master's
        // clocks come, then follows them (20 ms a clock, 4 ms a tick).
        Case{"midi_clock_mid_play",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x14, 0x90, 0x3C, 0x40}), cmd(50, 0x82),
              in(200, {0xF8}), in(220, {0xF8}), in(240, {0xF8}), until(300)},
             {0xF0, 0xF0},
             {"236.000 90 3c 40"}},
        // Under MIDI clock a start again begins at the master's next clock,
        // and a continue goes on from the count where the stop left it.
        Case{"clock_start_again",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}), in(10, {0xF8}),
              write(10, {0x0A, 0x80, 0x3C, 0x40}), in(20, {0xF8}), in(30, {0xF8}), cmd(40, 0x05),
              cmd(50, 0x0A), write(50, {0x00, 0x90, 0x3E, 0x40}), in(60, {0xF8}),
              write(60, {0x0A, 0x80, 0x3E, 0x40}), in(70, {0xF8}), in(80, {0xF8}), until(100)},
             Bytes(6, 0xF0),
             {"10.000 90 3c 40", "30.000 80 3c 40", "60.000 90 3e 40", "80.000 80 3e 40"},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })},
        Case{"clock_continue",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}), in(10, {0xF8}),
              write(10, {0x0C, 0x90, 0x3E, 0x40}), in(20, {0xF8}), cmd(30, 0x05), cmd(50, 0x0B),
              in(60, {0xF8}), in(70, {0xF8}), in(80, {0xF8}), until(100), cmd(100, 0x05)},
             Bytes(3, 0xF0),
             {"10.000 90 3c 40", "30.000 80 3c 40", "64.000 90 3e 40", "100.000 80 3e 40"},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })},
        // 0x82 while stopped: the continue stands at the tick where play
        // stopped (10), and the master's clocks go on from the next.
        Case{"clock_while_stopped",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              write(0, {0x0B, 0x90, 0x3E, 0x40}), cmd(50, 0x05), cmd(60, 0x82), cmd(70, 0x0B),
              until(95), in(100, {0xF8}), write(100, {0x09, 0x90, 0x40, 0x40}), in(110, {0xF8}),
              in(120, {0xF8}), until(150)},
             Bytes(4, 0xF0),
             {"0.000 90 3c 40", "50.000 80 3c 40", "100.000 90 3e 40", "118.000 90 40 40"}},
        // A timebase changed while playing counts the rest at the new tick (48:
        // 12.5 ms), from the tick the change came in; the metronome keeps its beat.
        Case{"timebase_mid_play",
             {cmd(0, 0x83), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x14, 0x90, 0x3C, 0x40}),
              cmd(50, 0xC2), until(700)},
             {0xF0, 0xF0},
             {"0.000 99 21 64", "175.000 90 3c 40", "300.000 89 21 40", "600.000 99 21 64"}},
        // Under MIDI clock too: at timebase 48 a clock is 2 ticks, so tick 8
        // comes between the clocks of ticks 7 and 9.
        Case{"timebase_midi_clock",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}), in(10, {0xF8}),
              write(10, {0x08, 0x80, 0x3C, 0x40}), in(30, {0xF8}), cmd(31, 0xC2), in(50, {0xF8}),
              in(70, {0xF8}), until(100)},
             {0xF0, 0xF0, 0xF0},
             {"10.000 90 3c 40", "60.000 80 3c 40"},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })},
        // The beat changed while running: half a beat (0xE4 12) from 150 ms,
        // clicks at 300 and 600 ms; the click sounding keeps its note-off.
        Case{"beat_mid_run",
             {cmd(0, 0x83), cmd(0, 0x22), data(150, 0xE4, 12), until(700), cmd(700, 0x11)},
             {0x8C, 0xFC},
             {"0.000 99 21 64", "300.000 89 21 40", "300.000 99 21 64", "450.000 89 21 40",
              "600.000 99 21 64", "700.000 89 21 40"}},
        // 0 clocks a beat, a measure of 0 beats and 0 clocks between clocks
        // to the host are taken as 1: a click each clock, each accented, and
        // 0xFD each clock.
        Case{"grids_of_zero",
             {cmd(0, 0x85), data(0, 0xE4, 0), data(0, 0xE6, 0), cmd(0, 0x95), data(0, 0xE7, 0),
              cmd(0, 0x02), until(60), cmd(60, 0x01)},
             {0xFD, 0xFD},
             {"0.000 99 22 7f", "10.000 89 22 40", "25.000 99 22 7f", "35.000 89 22 40",
              "50.000 99 22 7f", "60.000 89 22 40"}},
        // Relative tempo set at once, then a graduation: it stays where it was set.
        Case{"graduation_after",
             {data(0, 0xE1, 0x80), data(0, 0xE2, 0x10), data(0, 0xEC, 0x01), cmd(0, 0x0A),
              write(0, {0x3C, 0x90, 0x3C, 0x40}), until(300)},
             {0xF0, 0xF0},
             {"150.000 90 3c 40"}},
        // A graduation set to 0 while the tempo moves takes the target at once.
        Case{"graduation_ended",
             {data(0, 0xE2, 0x10), data(0, 0xE1, 0x80), data(0, 0xEC, 0x01), cmd(0, 0x0A),
              write(0, {0x3C, 0x90, 0x3C, 0x40}), data(25, 0xE2, 0x00), until(300)},
             {0xF0, 0xF0},
             {"162.500 90 3c 40"}},
        // Down too: 1/1 to 1/2 in steps of 16/64 (5 ticks at 5 ms, 5 at
        // 6.7, then 10 ms a tick), and 0xB1 back to 1/1 for good.
        Case{"graduation_down",
             {data(0, 0xE2, 0x10), data(0, 0xE1, 0x20), data(0, 0xEC, 0x01), cmd(0, 0x0A),
              write(0, {0x3C, 0x90, 0x3C, 0x40}), until(1000), cmd(1000, 0xB1),
              write(1000, {0x3C, 0x80, 0x3C, 0x40}), until(2000)},
             {0xF0, 0xF0, 0xF0},
             {"558.333 90 3c 40", "1078.333 80 3c 40"}},
        // The conductor's relative tempo, timebase and metronome commands.
        Case{"conductor_relative",
             {cmd(0, 0x8F), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0xE1, 0x80}),
              write(0, {0x0A, 0x90, 0x3C, 0x40}), write(0, {0x00, 0xFC}), until(100)},
             {0xF9, 0xF0, 0xF9, 0xF0},
             {"25.000 90 3c 40"}},
        Case{"conductor_timebase",
             {cmd(0, 0x8F), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0xC2}),
              write(0, {0x0A, 0x90, 0x3C, 0x40}), write(0, {0x00, 0xFC}), until(200)},
             {0xF9, 0xF0, 0xF9, 0xF0},
             {"125.000 90 3c 40"}},
        Case{"conductor_metronome",
             {cmd(0, 0x8F), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x85}),
              write(0, {0x78, 0x90, 0x3C, 0x40}), write(0, {0x3C, 0x84}), until(1000)},
             {0xF9, 0xF0, 0xF9, 0xF9, 0xF0},
             {"0.000 99 22 7f", "300.000 89 22 40", "600.000 90 3c 40"}}),
    caseName);

// ---- Thru, the accepted channels, the host filters, data in stop mode ----
INSTANTIATE_TEST_SUITE_P(
    Input, Cmd,
    testing::Values(
        Case{"thru_off_and_on",
             {cmd(0, 0x88), in(1, note), cmd(2, 0x89), in(3, note), cmd(4, 0x33), in(5, note)},
             {},
             {"3.000 90 3c 40"}},
        // The pedals that thru passed down go up with thru's notes: at a
        // pause, and at a reset.
        Case{"thru_pedal_let_up",
             {in(1, {0xB0, 0x40, 0x7F}), in(2, note), pause(5), resume(6),
              in(7, {0xB0, 0x42, 0x7F}), cmd(10, 0xFF)},
             {},
             {"1.000 b0 40 7f", "2.000 90 3c 40", "5.000 80 3c 40", "5.000 b0 40 00",
              "7.000 b0 42 7f", "10.000 b0 42 00"}},
        Case{"sysex_thru",
             {cmd(0, 0x37), in(1, {0xF0, 0x7E, 0x01, 0xF7})},
             {},
             {"1.000 f0 7e 01 f7"}},
        Case{"accepted_channels",
             {data(0, 0xEE, 0xFE), cmd(0, 0x22), in(10, note), in(20, {0x91, 0x40, 0x40}),
              cmd(30, 0x11)},
             {0x04, 0x91, 0x40, 0x40, 0x02, 0xFC},
             {"20.000 91 40 40"}},
        // Bender off keeps pitch bend, controllers and aftertouch back;
        // 0x35 lets mode messages by, and no system exclusive thru.
        Case{"bender_and_mode",
             {cmd(0, 0x86), cmd(0, 0x35), cmd(0, 0x22), in(10, {0xE0, 0x00, 0x40}),
              in(15, {0xB0, 0x07, 0x40}), in(20, {0xB0, 0x7B, 0x00}), in(22, {0xD0, 0x40}),
              in(24, {0xA0, 0x3C, 0x40}), in(25, {0xF0, 0x7E, 0x01, 0xF7}), cmd(30, 0x11)},
             {0x04, 0xB0, 0x7B, 0x00, 0x02, 0xFC},
             {"10.000 e0 00 40", "15.000 b0 07 40", "20.000 b0 7b 00", "22.000 d0 40",
              "24.000 a0 3c 40"}},
        // System data: 0xFF and the message, no timing byte.
        // The note after system data carries its status again.
        Case{"system_to_host",
             {cmd(0, 0x97), cmd(0, 0x38), cmd(0, 0x39), cmd(0, 0x22), in(5, note),
              in(10, {0xF0, 0x43, 0x10, 0xF7}), in(10, {0xF2, 0x01, 0x02}), in(10, {0xFE}),
              in(10, note), cmd(30, 0x11)},
             {0x01, 0x90, 0x3C, 0x40, 0xFF, 0xF0, 0x43, 0x10, 0xF7, 0xFF, 0xF2,
              0x01, 0x02, 0xFF, 0xFE, 0x01, 0x90, 0x3C, 0x40, 0x04, 0xFC},
             {"5.000 90 3c 40", "10.000 90 3c 40"}},
        // A system exclusive message cut short by another message is closed
        // before it; a later piece of it is no longer the host's.
        Case{"sysex_cut_short",
             {cmd(0, 0x97), cmd(0, 0x38), cmd(0, 0x22), in(10, {0xF0, 0x43, 0x10}),
              in(10, {0xF2, 0x01, 0x02}), in(10, {0x11, 0xF7}), cmd(30, 0x11)},
             {0xFF, 0xF0, 0x43, 0x10, 0xF7, 0xFF, 0xF2, 0x01, 0x02, 0x06, 0xFC},
             {}},
        // A system exclusive message of many pieces reaches the host whole.
        Case{"long_sysex_to_host",
             {cmd(0, 0x97), cmd(0, 0x22), in(10, longSysex), cmd(20, 0x11)},
             Bytes{0xFF} + longSysex + Bytes{0x04, 0xFC},
             {}},
        // Recording takes MIDI IN: data in stop mode sends it no second time.
        Case{"stop_mode_recording",
             {cmd(0, 0x8B), cmd(0, 0x22), in(10, note), cmd(20, 0x11)},
             {0x02, 0x90, 0x3C, 0x40, 0x02, 0xFC},
             {"10.000 90 3c 40"}},
        Case{"stop_mode_data",
             {cmd(0, 0x8B), in(10, note), in(20, {0x80, 0x3C, 0x00})},
             {0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00},
             {"10.000 90 3c 40", "20.000 80 3c 00"}},
        Case{"stop_mode_timing",
             {cmd(0, 0x34), in(10, note), in(1500, {0x80, 0x3C, 0x00})},
             {0x02, 0x90, 0x3C, 0x40, 0xF8, 0x3A, 0x80, 0x3C, 0x00},
             {"10.000 90 3c 40", "1500.000 80 3c 00"}}),
    caseName);

// ---- Notes at a stop: the reference tables and 0x30 ----
INSTANTIATE_TEST_SUITE_P(
    Notes, Cmd,
    testing::Values(
        // Table A on channel 2: a stop ends channel 2's notes alone.
        Case{"reference_table",
             {cmd(0, 0x99), cmd(0, 0x41), data(0, 0xEC, 0x01), cmd(0, 0x0A),
              write(0, {0x00, 0x90, 0x3C, 0x40}), write(0, {0x00, 0x91, 0x3E, 0x40}), cmd(10, 0x05),
              cmd(20, 0xFF)},
             {0xF0, 0xF0, 0xF0},
             {"0.000 90 3c 40", "0.000 91 3e 40", "10.000 81 3e 40", "20.000 80 3c 40"}},
        Case{"no_note_offs_at_stop",
             {cmd(0, 0x30), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              cmd(10, 0x05), cmd(20, 0xB9)},
             {0xF0, 0xF0},
             {"0.000 90 3c 40", "20.000 80 3c 40"}},
        // The tables' channels at reset are 1 to 4 (A to D): with A, B and C
        // on, C moved to channel 16 and D switched on and off again, a stop
        // ends channels 1, 2 and 16; the reset the rest.
        Case{"tables_at_reset",
             {cmd(0, 0x41),
              cmd(0, 0x40),
              cmd(0, 0x9B),
              cmd(0, 0x9D),
              cmd(0, 0x99),
              cmd(0, 0x98),
              cmd(0, 0x99),
              cmd(0, 0x9F),
              cmd(0, 0x9E),
              cmd(0, 0x6F),
              cmd(0, 0x7F),
              data(0, 0xEC, 0x01),
              cmd(0, 0x0A),
              write(0, {0x00, 0x90, 0x30, 0x40}),
              write(0, {0x00, 0x91, 0x31, 0x40}),
              write(0, {0x00, 0x92, 0x32, 0x40}),
              write(0, {0x00, 0x93, 0x33, 0x40}),
              write(0, {0x00, 0x9F, 0x34, 0x40}),
              cmd(10, 0x05),
              cmd(20, 0xFF)},
             {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0},
             {"0.000 90 30 40", "0.000 91 31 40", "0.000 92 32 40", "0.000 93 33 40",
              "0.000 9f 34 40", "10.000 80 30 40", "10.000 81 31 40", "10.000 8f 34 40",
              "20.000 82 32 40", "20.000 83 33 40"}},
        // 0x30 also keeps the sequencer's own stop (0x01) from ending play's notes.
        Case{"no_note_offs_seq_stop",
             {cmd(0, 0x30), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              cmd(10, 0x01), cmd(20, 0xB9)},
             {0xF0, 0xF0},
             {"0.000 90 3c 40", "20.000 80 3c 40"}},
        // The first and last channel and key, and pedals: a stop ends them,
        // and a continue sends none of the track's own note-offs and pedals
        // that the stop already sent.
        Case{"stop_every_corner",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x00, 0x40}),
              write(0, {0x00, 0x9F, 0x7F, 0x40}), write(0, {0x00, 0xBF, 0x40, 0x7F}),
              write(0, {0x00, 0xBF, 0x43, 0x7F}), write(0, {0x0A, 0x80, 0x00, 0x40}), cmd(20, 0x05),
              cmd(100, 0x0B), until(130), write(130, {0x00, 0x8F, 0x7F, 0x40}),
              write(130, {0x00, 0xBF, 0x40, 0x00}), write(130, {0x00, 0xBF, 0x43, 0x00}),
              write(130, {0x00, 0x9F, 0x7F, 0x40}), cmd(200, 0xFF)},
             {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0},
             {"0.000 90 00 40", "0.000 9f 7f 40", "0.000 bf 40 7f", "0.000 bf 43 7f",
              "20.000 80 00 40", "20.000 8f 7f 40", "20.000 bf 40 00", "20.000 bf 43 00",
              "130.000 9f 7f 40", "200.000 8f 7f 40"}},
        // What the continue sends no second time is the track's own end of a
        // swept note or pedal (a velocity 0 is one), once: a note struck again
        // (a velocity 1 too) and a pedal pressed again (at 64) sound, and end.
        Case{"swept_struck_again",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              write(0, {0x00, 0x90, 0x3D, 0x40}), write(0, {0x00, 0x90, 0x3F, 0x40}),
              write(0, {0x00, 0xB0, 0x40, 0x7F}), write(0, {0x0A, 0x90, 0x3C, 0x00}), cmd(20, 0x05),
              cmd(100, 0x0B), until(130), write(130, {0x00, 0x80, 0x3D, 0x40}),
              write(130, {0x00, 0x90, 0x3F, 0x01}), write(130, {0x00, 0xB0, 0x40, 0x40}),
              write(130, {0x00, 0x90, 0x3C, 0x40}), write(130, {0x00, 0x80, 0x3C, 0x40}),
              write(130, {0x00, 0xB0, 0x40, 0x00}), write(130, {0x00, 0x80, 0x3F, 0x40}),
              cmd(200, 0x05)},
             Bytes(13, 0xF0),
             {"0.000 90 3c 40", "0.000 90 3d 40", "0.000 90 3f 40", "0.000 b0 40 7f",
              "20.000 80 3c 40", "20.000 80 3d 40", "20.000 80 3f 40", "20.000 b0 40 00",
              "130.000 90 3f 01", "130.000 b0 40 40", "130.000 90 3c 40", "130.000 80 3c 40",
              "130.000 b0 40 00", "130.000 80 3f 40"}}),
    caseName);

// ---- Messages the host sends at once, and the counters ----
INSTANTIATE_TEST_SUITE_P(
    Host, Cmd,
    testing::Values(
        Case{"want_to_send",
             {cmd(0, 0xD0), write(1, {0xC5, 0x07}), cmd(2, 0xD0), write(2, {0x08}), cmd(3, 0xDF),
              write(3, {0xF0, 0x41}), write(4, {0x10, 0xF7})},
             {},
             {"1.000 c5 07", "2.000 c5 08", "4.000 f0 41 10 f7"}},
        // Each track its own running status: D1's program change leaves
        // D0's note status as it was; D3 has none yet, and its data alone is void.
        Case{"want_to_send_tracks",
             {cmd(0, 0xD0), write(1, {0x90, 0x3C, 0x40}), cmd(2, 0xD1), write(2, {0xC1, 0x05}),
              cmd(3, 0xD0), write(3, {0x3E, 0x40}), cmd(4, 0xD3), write(4, {0x06}), cmd(5, 0xD1),
              write(5, {0x07}), cmd(6, 0xD7), write(6, {0xC7, 0x05})},
             {},
             {"1.000 90 3c 40", "2.000 c1 05", "3.000 90 3e 40", "5.000 c1 07", "6.000 c7 05"}},
        // A note sent at once is the card's to end: 0xB9 ends it.
        Case{"want_to_send_note",
             {cmd(0, 0xD0), write(1, {0x90, 0x3C, 0x40}), cmd(2, 0xB9)},
             {},
             {"1.000 90 3c 40", "2.000 80 3c 40"}},
        // After a message sent at once, or one voided, the bytes that follow
        // in the same write answer the request.
        Case{"want_send_then_answer",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), cmd(1, 0xD0),
              write(1, {0x90, 0x3C, 0x90, 0x0A, 0x90, 0x3E, 0x40}), until(60), cmd(60, 0xD3),
              write(60, {0x06, 0x0A, 0x90, 0x40, 0x40}), until(110), cmd(110, 0xDF),
              write(110, {0xF0, 0x01, 0xF7, 0x0A, 0x90, 0x41, 0x40}), until(200)},
             {0xF0, 0xF0, 0xF0, 0xF0},
             {"50.000 90 3e 40", "100.000 90 40 40", "110.000 f0 01 f7", "150.000 90 41 40"}},
        Case{"want_to_send_void",
             {cmd(0, 0xD0), write(1, {0x90, 0x3C, 0x90}), cmd(2, 0xDF), write(2, {0x90})},
             {},
             {}},
        // 0xED: track 1's requests carry its play counter, the ticks
        // since its last event: 0 when asked at the event, 2 when asked
        // again 10 ms later; 0xA0 gives the same.
        Case{"counters_with_requests",
             {data(0, 0xED, 0x01), data(0, 0xEC, 0x01), cmd(0, 0x0A),
              write(0, {0x04, 0x90, 0x3C, 0x40}), until(30), write(30, {0xF9}), cmd(40, 0xA0)},
             {0xF0, 0x00, 0xF0, 0x00, 0xF0, 0x02, 0x04},
             {"20.000 90 3c 40"},
             {},
             {"1 f9 at 30.000"}}),
    caseName);

// ---- Each switch alone: it does what it names, and the switch its
// neighbour in the command set sets is left as another command set it ----
INSTANTIATE_TEST_SUITE_P(
    Switches, Cmd,
    testing::Values(
        // 0x30 keeps real-time out (a clock master's start, clock and stop) on.
        Case{"no_offs_real_time",
             {cmd(0, 0x30), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              cmd(10, 0x05)},
             {0xF0, 0xF0},
             {"0.000 fa", "0.000 f8", "0.000 90 3c 40", "10.000 fc"},
             with([](CardSettings& s) { s.realTimeOut = true; })},
        // 0x32 ends real-time out, and thru goes on.
        Case{"no_real_time_out",
             {cmd(0, 0x32), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              in(5, {0x91, 0x40, 0x40}), cmd(10, 0x05)},
             {0xF0, 0xF0},
             {"0.000 90 3c 40", "5.000 91 40 40", "10.000 80 3c 40"},
             with([](CardSettings& s) { s.realTimeOut = true; })},
        // 0x34 with pitch bend and controllers kept from the host: a mode
        // message does not go without 0x35; the note does, with its ticks.
        Case{"timing_no_mode",
             {cmd(0, 0x86), cmd(0, 0x34), in(10, {0xB0, 0x7B, 0x00}), in(20, note)},
             {0x04, 0x90, 0x3C, 0x40},
             {"10.000 b0 7b 00", "20.000 90 3c 40"}},
        // 0x36 passes system exclusive thru as 0x37 does; system common is
        // not recorded without 0x38.
        Case{"sysex_thru_other",
             {cmd(0, 0x36), cmd(0, 0x22), in(1, {0xF0, 0x7E, 0x01, 0xF7}),
              in(2, {0xF2, 0x01, 0x02}), cmd(3, 0x11)},
             {0x00, 0xFC},
             {"1.000 f0 7e 01 f7"}},
        // 0x38 alone: system common recorded, real time not.
        Case{
            "common_to_host",
            {cmd(0, 0x38), cmd(0, 0x22), in(10, {0xF2, 0x01, 0x02}), in(10, {0xFE}), cmd(30, 0x11)},
            {0xFF, 0xF2, 0x01, 0x02, 0x06, 0xFC},
            {}},
        // 0x39 alone: real time recorded, and the card stays in its intelligent mode.
        Case{"real_time_to_host",
             {cmd(0, 0x39), cmd(0, 0x22), in(10, {0xFE}), in(10, note), cmd(30, 0x11)},
             {0xFF, 0xFE, 0x02, 0x90, 0x3C, 0x40, 0x04, 0xFC},
             {"10.000 90 3c 40"}},
        // 0x80: a card at reset on MIDI clock plays on its own clock.
        Case{"internal_clock",
             {cmd(0, 0x80), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x0A, 0x90, 0x3C, 0x40}),
              until(100)},
             {0xF0, 0xF0},
             {"50.000 90 3c 40"},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })},
        // 0x83: every click alike.
        Case{"metronome_on",
             {cmd(0, 0x83), cmd(0, 0x22), until(700), cmd(700, 0x11)},
             {0x8C, 0xFC},
             {"0.000 99 21 64", "300.000 89 21 40", "600.000 99 21 64", "700.000 89 21 40"}},
        // 0x84: the metronome of the settings off.
        Case{"metronome_off",
             {cmd(0, 0x84), cmd(0, 0x22), until(700), cmd(700, 0x11)},
             {0x8C, 0xFC},
             {},
             with([](CardSettings& s) { s.metronome = mpu401::MetronomeMode::on; })},
        // 0x87 after 0x86: pitch bend is recorded again.
        Case{"bender_on",
             {cmd(0, 0x86), cmd(0, 0x87), cmd(0, 0x22), in(10, {0xE0, 0x00, 0x40}), cmd(20, 0x11)},
             {0x02, 0xE0, 0x00, 0x40, 0x02, 0xFC},
             {"10.000 e0 00 40"}},
        // 0x89 leaves data in stop mode on.
        Case{"thru_on_stop_mode",
             {cmd(0, 0x8B), cmd(0, 0x88), cmd(1, 0x89), in(2, note)},
             {0x90, 0x3C, 0x40},
             {"2.000 90 3c 40"}},
        // 0x8A ends data in stop mode; the recording after it keeps its marks.
        Case{"stop_mode_data_off",
             {cmd(0, 0x8B), in(10, note), cmd(20, 0x8A), in(30, {0x80, 0x3C, 0x00}), cmd(40, 0x22),
              until(2440), cmd(2440, 0x11)},
             {0x90, 0x3C, 0x40, 0xF8, 0xF8, 0x00, 0xF9, 0x00, 0xFC},
             {"10.000 90 3c 40", "30.000 80 3c 00"}},
        // 0x8D after 0x8C: the marks again; the conductor stays on.
        Case{"measure_marks_on",
             {cmd(0, 0x8F), cmd(0, 0x8C), cmd(0, 0x8D), data(0, 0xEC, 0x00), cmd(0, 0x2A),
              write(0, {0x00, 0xFC}), until(2400), cmd(2400, 0x11)},
             {0xF9, 0xF8, 0xF8, 0x00, 0xF9, 0x00, 0xFC},
             {}},
        // 0x90 after 0x91: the master's start is not followed; the clock to
        // the host stays on.
        Case{"affection_off",
             {cmd(0, 0x95), cmd(0, 0x91), cmd(0, 0x90), data(0, 0xEC, 0x01), cmd(0, 0x08),
              write(0, {0x00, 0x90, 0x3C, 0x40}), in(10, {0xFA}), until(700), cmd(700, 0x02),
              until(1400)},
             {0xF0, 0xF0, 0xFD},
             {"700.000 90 3c 40"}},
        // 0x94 after 0x95: no clock to the host; system exclusive still recorded.
        Case{"clock_to_host_off",
             {cmd(0, 0x97), cmd(0, 0x95), cmd(0, 0x94), cmd(0, 0x22),
              in(10, {0xF0, 0x43, 0x10, 0xF7}), until(700), cmd(700, 0x11)},
             {0xFF, 0xF0, 0x43, 0x10, 0xF7, 0x8C, 0xFC},
             {}},
        // 0x96 after 0x97: system exclusive not recorded; relative tempo 2/1 stays.
        Case{"sysex_to_host_off",
             {data(0, 0xE1, 0x80), cmd(0, 0x97), cmd(0, 0x96), cmd(0, 0x22),
              in(50, {0xF0, 0x43, 0x10, 0xF7}), in(100, note), cmd(200, 0x11)},
             {0x28, 0x90, 0x3C, 0x40, 0x28, 0xFC},
             {"100.000 90 3c 40"}},
        // 0xB8 during play asks afresh, counting from then; the notes sound on.
        Case{"clear_play_counters",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x40, 0x40}),
              write(0, {0x14, 0x90, 0x3C, 0x40}), cmd(50, 0xB8),
              write(50, {0x0A, 0x90, 0x3E, 0x40}), until(200)},
             {0xF0, 0xF0, 0xF0, 0xF0},
             {"0.000 90 40 40", "100.000 90 3e 40"}},
        // 0xB9 ends play's notes and leaves the recording's count as it was.
        Case{"play_map_record",
             {cmd(0, 0x22), in(50, note), cmd(100, 0xB9), in(150, {0x80, 0x3C, 0x00}),
              cmd(200, 0x11)},
             {0x0A, 0x90, 0x3C, 0x40, 0x14, 0x80, 0x3C, 0x00, 0x0A, 0xFC},
             {"50.000 90 3c 40", "150.000 80 3c 00"}},
        // 0xBA: the next timing byte counts from it.
        Case{"record_counter",
             {cmd(0, 0x22), in(50, note), cmd(100, 0xBA), in(150, {0x80, 0x3C, 0x00}),
              cmd(200, 0x11)},
             {0x0A, 0x90, 0x3C, 0x40, 0x0A, 0x80, 0x3C, 0x00, 0x0A, 0xFC},
             {"50.000 90 3c 40", "150.000 80 3c 00"}}),
    caseName);

// ---- Orders another program may send: the active tracks during play, a
// start wherever play stands, answers refused ----
INSTANTIATE_TEST_SUITE_P(
    Orders, Cmd,
    testing::Values(
        // Track 2 taken out: the notes and the pedal it left on end at once
        // (those it turned off, the sostenuto it let up and its other
        // messages stay as they are), the answer it was asked for is read
        // and dropped, and the all-end counts track 1 alone.
        Case{"ec_take_out",
             {data(0, 0xEC, 0x03),
              cmd(0, 0x0A),
              write(0, {0x00, 0x90, 0x3C, 0x40}),
              write(0, {0x00, 0x91, 0x3E, 0x40}),
              write(0, {0x14, 0x80, 0x3C, 0x40}),
              write(0, {0x00, 0x91, 0x00, 0x40}),
              write(0, {0x00, 0x91, 0x40, 0x40}),
              write(0, {0x00, 0x91, 0x40, 0x00}),
              write(0, {0x00, 0x91, 0x41, 0x40}),
              write(0, {0x00, 0x81, 0x41, 0x40}),
              write(0, {0x00, 0xB1, 0x40, 0x7F}),
              write(0, {0x00, 0xB1, 0x42, 0x7F}),
              write(0, {0x00, 0xB1, 0x42, 0x00}),
              write(0, {0x00, 0x9F, 0x7F, 0x40}),
              write(0, {0x00, 0xC1, 0x05}),
              write(0, {0x00, 0xB1, 0x07, 0x64}),
              data(50, 0xEC, 0x01),
              write(60, {0x00, 0x91, 0x40, 0x40}),
              until(100),
              write(100, {0x00, 0xFC})},
             {0xF0, 0xF1, 0xF0, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1, 0xF1,
              0xF1, 0xF0, 0xFC},
             {"0.000 90 3c 40", "0.000 91 3e 40", "0.000 91 00 40", "0.000 91 40 40",
              "0.000 91 40 00", "0.000 91 41 40", "0.000 81 41 40", "0.000 b1 40 7f",
              "0.000 b1 42 7f", "0.000 b1 42 00", "0.000 9f 7f 40", "0.000 c1 05", "0.000 b1 07 64",
              "50.000 81 00 40", "50.000 81 3e 40", "50.000 b1 40 00", "50.000 8f 7f 40",
              "100.000 80 3c 40"}},
        // Track 2 put in is asked at once, its timing counting from then.
        Case{"ec_put_in",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x14, 0x90, 0x3C, 0x40}),
              data(50, 0xEC, 0x03), write(50, {0x0A, 0x91, 0x3E, 0x40}), until(100),
              write(100, {0x00, 0xFC}), write(100, {0x00, 0xFC})},
             {0xF0, 0xF1, 0xF0, 0xF1, 0xFC},
             {"100.000 90 3c 40", "100.000 91 3e 40"}},
        // After the all-end, track 1 taken out and put in again with track 2:
        // both are asked afresh, and the all-end comes again once both end.
        Case{"ec_in_after_all_end",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              write(0, {0x0A, 0x80, 0x3C, 0x40}), until(50), write(50, {0x00, 0xFC}),
              data(100, 0xEC, 0x00), data(100, 0xEC, 0x03), write(100, {0x0A, 0x90, 0x40, 0x40}),
              write(100, {0x0A, 0x91, 0x3E, 0x40}), until(150), write(150, {0x00, 0xFC}),
              write(150, {0x00, 0xFC})},
             {0xF0, 0xF0, 0xF0, 0xFC, 0xF0, 0xF1, 0xF0, 0xF1, 0xFC},
             {"0.000 90 3c 40", "50.000 80 3c 40", "150.000 90 40 40", "150.000 91 3e 40"}},
        // Track 2 taken out while stopped: the continue finds every track ended.
        Case{"ec_out_while_stopped",
             {data(0, 0xEC, 0x03), cmd(0, 0x0A), write(0, {0x00, 0xFC}),
              write(0, {0x14, 0x91, 0x3E, 0x40}), cmd(50, 0x05), data(60, 0xEC, 0x01),
              cmd(100, 0x0B), until(300)},
             {0xF0, 0xF1, 0xFC},
             {}},
        // Track 1 has ended; taking out track 2, still playing, ends play at once.
        Case{"ec_all_end_now",
             {data(0, 0xEC, 0x03), cmd(0, 0x0A), write(0, {0x00, 0xFC}),
              write(0, {0x14, 0x91, 0x3E, 0x40}), data(50, 0xEC, 0x01), until(200)},
             {0xF0, 0xF1, 0xFC},
             {}},
        // Under 0x30 a track taken out keeps its notes, as a stop does; 0xB9 ends them.
        Case{"ec_out_no_offs",
             {cmd(0, 0x30), data(0, 0xEC, 0x03), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              write(0, {0x00, 0x91, 0x3E, 0x40}), data(50, 0xEC, 0x01), cmd(60, 0xB9)},
             {0xF0, 0xF1, 0xF0, 0xF1},
             {"0.000 90 3c 40", "0.000 91 3e 40", "60.000 80 3c 40", "60.000 81 3e 40"}},
        // With table A on channel 2, a track taken out ends its notes there alone.
        Case{"ec_out_tables",
             {cmd(0, 0x99), cmd(0, 0x41), data(0, 0xEC, 0x01), cmd(0, 0x0A),
              write(0, {0x00, 0x90, 0x3C, 0x40}), write(0, {0x00, 0x91, 0x3E, 0x40}),
              data(50, 0xEC, 0x00), cmd(60, 0xFF)},
             {0xF0, 0xF0, 0xF0},
             {"0.000 90 3c 40", "0.000 91 3e 40", "50.000 81 3e 40", "60.000 80 3c 40"}},
        // 0x0A after the all-end, without 0xB8, asks afresh.
        Case{"start_after_all_end",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              write(0, {0x0A, 0x80, 0x3C, 0x40}), until(50), write(50, {0x00, 0xFC}),
              cmd(200, 0x0A), write(200, {0x05, 0x90, 0x3E, 0x40}), until(300)},
             {0xF0, 0xF0, 0xF0, 0xFC, 0xF0, 0xF0},
             {"0.000 90 3c 40", "50.000 80 3c 40", "225.000 90 3e 40"}},
        // 0x0A while playing ends what play held, as a stop, and asks afresh.
        Case{"start_during_play",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              write(0, {0x14, 0x80, 0x3C, 0x40}), cmd(50, 0x0A),
              write(50, {0x00, 0x90, 0x40, 0x40}), until(200)},
             {0xF0, 0xF0, 0xF0, 0xF0},
             {"0.000 90 3c 40", "50.000 80 3c 40", "50.000 90 40 40"}},
        // No timing value where the timing byte belongs: the byte and the
        // event after it in the same write are skipped, and the track asked again.
        Case{"refused_timing_byte",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0xF5, 0x90, 0x3C, 0x40}),
              write(0, {0x0A, 0x90, 0x3E, 0x40}), until(60), write(60, {0xF9}),
              write(60, {0x05, 0x80, 0x3E, 0x40}), until(100)},
             {0xF0, 0xF0, 0xF0, 0xF0, 0xF0},
             {"50.000 90 3e 40", "75.000 80 3e 40"},
             {},
             {"1 f5 at 0.000", "1 f9 at 60.000"}},
        // In a write that answers two tracks, the second answer is still track 2's.
        Case{"refused_among_answers",
             {data(0, 0xEC, 0x03), cmd(0, 0x0A),
              write(0, {0xF5, 0x90, 0x3C, 0x40, 0x00, 0x91, 0x40, 0x40}),
              write(0, {0x00, 0x90, 0x3E, 0x40})},
             {0xF0, 0xF1, 0xF0, 0xF1, 0xF0},
             {"0.000 91 40 40", "0.000 90 3e 40"},
             {},
             {"1 f5 at 0.000"}},
        // The conductor's too: its tempo command after 0xF0 is skipped.
        Case{"refused_conductor",
             {cmd(0, 0x8F), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0xF0, 0xE0, 0xC8}),
              write(0, {0x0A, 0x90, 0x3C, 0x40}), write(0, {0x00, 0xFC}), until(100)},
             {0xF9, 0xF0, 0xF9, 0xF0},
             {"50.000 90 3c 40"},
             {},
             {"0 f0 at 0.000"}},
        // The conductor off: its tempo change waiting goes; real-time
        // affection stays on, and the master's stop stops the card.
        Case{"conductor_off",
             {cmd(0, 0x91), cmd(0, 0x8F), data(0, 0xEC, 0x01), cmd(0, 0x0A),
              write(0, {0x0A, 0xE0, 0xC8}), write(0, {0x14, 0x90, 0x3C, 0x40}), cmd(20, 0x8E),
              in(150, {0xFC}), until(200)},
             {0xF9, 0xF0, 0xF0},
             {"100.000 90 3c 40", "150.000 80 3c 40"}},
        // With table A on channel 2 a stop lets up channel 2's pedal alone; the
        // reset lets up the other.
        Case{"stop_pedals_tables",
             {cmd(0, 0x99), cmd(0, 0x41), data(0, 0xEC, 0x01), cmd(0, 0x0A),
              write(0, {0x00, 0xB0, 0x40, 0x7F}), write(0, {0x00, 0xB1, 0x40, 0x7F}), cmd(10, 0x05),
              cmd(20, 0xFF)},
             {0xF0, 0xF0, 0xF0},
             {"0.000 b0 40 7f", "0.000 b1 40 7f", "10.000 b1 40 00", "20.000 b0 40 00"}}),
    caseName);

// ---- The program paused and going on ----
INSTANTIATE_TEST_SUITE_P(
    Pause, Cmd,
    testing::Values(
        // A pause lets go every note and pedal (play's, thru's) and stops the
        // sequencer; the end of the pause goes on, without play's note-off
        // a second time, and a second pause does all that again.
        Case{"pause_twice",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              write(0, {0x00, 0xB0, 0x40, 0x7F}), write(0, {0x28, 0x80, 0x3C, 0x40}),
              in(10, {0x91, 0x40, 0x50}), pause(100), resume(1100), until(1200),
              write(1200, {0x0A, 0x90, 0x3E, 0x40}), until(1300), pause(1300), resume(1400),
              until(1400)},
             Bytes(5, 0xF0),
             {"0.000 fa",          "0.000 f8",    "0.000 90 3c 40",   "0.000 b0 40 7f",
              "10.000 91 40 50",   "25.000 f8",   "50.000 f8",        "75.000 f8",
              "100.000 f8",        "100.000 fc",  "100.000 80 3c 40", "100.000 b0 40 00",
              "100.000 81 40 40",  "1100.000 fb", "1125.000 f8",      "1150.000 f8",
              "1175.000 f8",       "1200.000 f8", "1225.000 f8",      "1250.000 f8",
              "1250.000 90 3e 40", "1275.000 f8", "1300.000 f8",      "1300.000 fc",
              "1300.000 80 3e 40", "1400.000 fb"},
             with([](CardSettings& s) { s.realTimeOut = true; })},
        // Under 0x30 (no note-offs at a stop) a pause still lets go play's
        // notes and pedals, and play's own note-off after it is not sent again.
        Case{"pause_no_offs_at_stop",
             {cmd(0, 0x30), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              write(0, {0x00, 0xB0, 0x40, 0x7F}), write(0, {0x28, 0x80, 0x3C, 0x40}), pause(100),
              resume(1100), until(1300)},
             Bytes(4, 0xF0),
             {"0.000 90 3c 40", "0.000 b0 40 7f", "100.000 80 3c 40", "100.000 b0 40 00"}}),
    caseName);

// ---- A master's song position (0xF2, in sixteenths): play and the measure
// go on from it at the next continue ----
INSTANTIATE_TEST_SUITE_P(
    SongPosition, Cmd,
    testing::Values(
        // Bar 2 (16 sixteenths, tick 480): the events before it are taken at
        // once and unheard, their program and controller sent before bar 2's
        // note at the master's first clock; the note-off of a note not heard
        // is not sent.
        Case{"from_bar_2",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0xC0, 0x05}),
              in(10, {0xF2, 0x10, 0x00}), in(20, {0xFB}), write(20, {0x00, 0x90, 0x3C, 0x40}),
              write(20, {0x78, 0x80, 0x3C, 0x40}), write(20, {0x00, 0xB0, 0x07, 0x64}),
              write(20, {0xF8}), write(20, {0x78, 0x90, 0x40, 0x40}), in(30, {0xF8}),
              write(30, {0x00, 0xFC})},
             {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xFC},
             {"20.000 c0 05", "20.000 b0 07 64", "30.000 90 40 40"},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })},
        // Notes begun before the position are not sounded, nor their note-offs
        // after it (a note-on of velocity 0 is one); the sustain pedal
        // pressed before it is, and a note begun at it ends as it should.
        Case{"spanning",
             std::vector<Step>{
                 data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
                 in(10, {0xF2, 0x10, 0x00}), in(20, {0xFB}), write(20, {0x00, 0x91, 0x3E, 0x40}),
                 write(20, {0x00, 0xB0, 0x40, 0x7F}), write(20, {0x78, 0x90, 0x3C, 0x00}),
                 write(20, {0xF8}), write(20, {0x78, 0x90, 0x40, 0x40}), in(30, {0xF8}),
                 write(30, {0x78, 0x81, 0x3E, 0x40})} +
                 clocks(40, 10, 24) +
                 std::vector<Step>{write(270, {0x00, 0x80, 0x40, 0x40}), write(270, {0x00, 0xFC})},
             {0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xFC},
             {"20.000 b0 40 7f", "30.000 90 40 40", "270.000 80 40 40"},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })},
        // Notes ended before the position (by a note-off or a velocity 0)
        // sound again after it; a note begun before it (a velocity 1 is one)
        // is heard from its next note-on on (a velocity 1 too), its note-off
        // before that unsent; a controller of its number is no note-off.
        Case{"spanning_again",
             {data(0, 0xEC, 0x01),
              cmd(0, 0x0A),
              write(0, {0x00, 0x90, 0x3D, 0x40}),
              in(10, {0xF2, 0x10, 0x00}),
              in(20, {0xFB}),
              write(20, {0x00, 0x90, 0x41, 0x01}),
              write(20, {0x00, 0x90, 0x43, 0x40}),
              write(20, {0x00, 0x90, 0x43, 0x00}),
              write(20, {0x00, 0x90, 0x45, 0x40}),
              write(20, {0x00, 0x80, 0x45, 0x40}),
              write(20, {0x00, 0x90, 0x47, 0x40}),
              write(20, {0x00, 0x90, 0x07, 0x40}),
              write(20, {0xF8}),
              write(20, {0xF8}),
              write(20, {0x00, 0x80, 0x3D, 0x40}),
              in(30, {0xF8}),
              write(30, {0x00, 0x80, 0x41, 0x40}),
              write(30, {0x00, 0x90, 0x43, 0x40}),
              write(30, {0x00, 0x90, 0x45, 0x40}),
              write(30, {0x00, 0x90, 0x3D, 0x40}),
              write(30, {0x00, 0x90, 0x47, 0x01}),
              write(30, {0x00, 0xB0, 0x07, 0x00}),
              write(30, {0x0A, 0x80, 0x43, 0x40}),
              in(40, {0xF8}),
              in(50, {0xF8}),
              write(50, {0x00, 0x80, 0x45, 0x40}),
              write(50, {0x00, 0x80, 0x3D, 0x40}),
              write(50, {0x00, 0x80, 0x47, 0x40}),
              write(50, {0x00, 0xFC})},
             Bytes(21, 0xF0) + Bytes{0xFC},
             {"30.000 90 43 40", "30.000 90 45 40", "30.000 90 3d 40", "30.000 90 47 01",
              "30.000 b0 07 00", "50.000 80 43 40", "50.000 80 45 40", "50.000 80 3d 40",
              "50.000 80 47 40"},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })},
        // A track that ends before the position ends play there.
        Case{"ends_before",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              in(10, {0xF2, 0x10, 0x00}), in(20, {0xFB}), write(20, {0x00, 0xFC})},
             {0xF0, 0xF0, 0xFC},
             {},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })},
        // While the sequencer runs a song position is no place to go on from.
        Case{"while_running",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}), in(10, {0xF8}),
              write(10, {0x0A, 0x80, 0x3C, 0x40}), in(20, {0xF2, 0x10, 0x00}), in(25, {0xFB}),
              in(35, {0xF8}), in(60, {0xF8}), until(100)},
             {0xF0, 0xF0, 0xF0},
             {"10.000 90 3c 40", "60.000 80 3c 40"},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })},
        // On the internal clock with real-time affection the master's position
        // is taken too: the continue goes on at tick 120 (4 sixteenths).
        Case{"with_affection",
             {cmd(0, 0x91), data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              write(0, {0x78, 0x80, 0x3C, 0x40}), in(100, {0xFC}), in(200, {0xF2, 0x04, 0x00}),
              in(300, {0xFB}), write(300, {0x78, 0x90, 0x3E, 0x40}), until(1000)},
             {0xF0, 0xF0, 0xF0, 0xF0},
             {"0.000 90 3c 40", "100.000 80 3c 40", "900.000 90 3e 40"}},
        // Without affection the internal clock takes none: the host's
        // continue goes on where play stopped (tick 20).
        Case{"internal_off",
             {data(0, 0xEC, 0x01), cmd(0, 0x0A), write(0, {0x00, 0x90, 0x3C, 0x40}),
              write(0, {0x78, 0x80, 0x3C, 0x40}), cmd(100, 0x05), in(200, {0xF2, 0x04, 0x00}),
              cmd(300, 0x0B), until(800), write(800, {0x78, 0x90, 0x3E, 0x40}), until(1500)},
             {0xF0, 0xF0, 0xF0, 0xF0},
             {"0.000 90 3c 40", "100.000 80 3c 40", "1400.000 90 3e 40"}},
        // The metronome counts from the position: a click a sixteenth (0xE4 6),
        // four a measure; at sixteenth 5 the first click is a second beat and
        // the accent comes three clicks later.
        Case{"metronome",
             std::vector<Step>{cmd(0, 0x85), data(0, 0xE4, 6), data(0, 0xE6, 4),
                               in(10, {0xF2, 0x05, 0x00}), in(20, {0xFB})} +
                 clocks(30, 10, 19) + std::vector<Step>{until(300)},
             {},
             {"30.000 99 21 64", "60.000 89 21 40", "90.000 99 21 64", "120.000 89 21 40",
              "150.000 99 21 64", "180.000 89 21 40", "210.000 99 22 7f"},
             with([](CardSettings& s) { s.sync = mpu401::ClockSource::midi; })},
        // A clock master says where it goes on before its continue.
        Case{"realtime_out",
             {in(10, {0xF2, 0x10, 0x00}), in(20, {0xFB}), in(30, {0xF8}), until(40)},
             {},
             {"20.000 f2 10 00", "20.000 fb", "30.000 f8"},
             with([](CardSettings& s) {
                 s.sync = mpu401::ClockSource::midi;
                 s.realTimeOut = true;
             })}),
    caseName);

// Commands that the card cannot do are refused, never acknowledged in silence.
TEST(CommandSet, TapeSyncRefused) {
    MidiOut sink;
    Card card(CardSettings{}, sink);
    for (std::uint8_t command : {MPU_CMD_CLOCK_FSK, std::uint8_t{0x92}, std::uint8_t{0x93}}) {
        EXPECT_EQ(broughtTo(card, Time{0}).command(command).outcome, CommandOutcome::illegal);
    }
    EXPECT_EQ(broughtTo(card, Time{0}).command(MPU_REQ_TEMPO).reply, 100);
}

// A message the host sends with 0xD0 while a track's request is outstanding
// leaves at once, and the track still gets its own answer and plays on time.
TEST(CommandSet, WantToSendIsNoTrackAnswer) {
    MidiOut sink;
    Card card(CardSettings{}, sink);
    broughtTo(card, Time{0}).commandWithData(MPU_CMD_ACTIVE_TRACKS, 0x01);
    broughtTo(card, Time{0}).command(MPU_CMD_START_PLAY);
    std::uint8_t block[16];
    ASSERT_EQ(card.hostRead(block), 1u);
    broughtTo(card, ms(1)).command(0xD0);
    broughtTo(card, ms(1)).hostWrite(Bytes{0x90, 0x40, 0x50});
    broughtTo(card, ms(2)).hostWrite(Bytes{0x0A, 0x91, 0x3C, 0x40});
    card.advance(ms(100));
    EXPECT_EQ(logLines(sink.sent), (std::vector<std::string>{"1.000 90 40 50", "50.000 91 3c 40"}));
    EXPECT_EQ(card.hostRead(block), 1u);
    EXPECT_EQ(block[0], 0xF0);
}

} // namespace
