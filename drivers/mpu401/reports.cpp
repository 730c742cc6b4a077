// The driver's lines for a person, and the reports told once their whole is in.
#include "reports.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace mpu401 {

namespace {

// The program's sink, or none; taken for each line, so that lines from
// several threads come one at a time and a sink replaced is not called after.
std::mutex sinkMutex;
// A null sink means standard error. The pointer and its context are read and written only under
// sinkMutex, so a line can't pair a new sink with an old context.
LineSink sink = nullptr;
void* sinkContext = nullptr;

// "jack:fluidsynth", as the setting named the port.
std::string settingName(const PortSetting& setting) {
    // Each kind other than jack comes out as "alsa:", so only a setting that names a port on one
    // of the two servers gives a true name here.
    return std::string(setting.kind == PortKind::jack ? "jack:" : "alsa:") + setting.target;
}

std::string secondsText(Time time) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(time).count());
    return text;
}

// "track 2's answer at 1.250 s", "the conductor's answer at 3.500 s"
std::string answerText(const RefusedAnswer& refused) {
    // The time goes into a fixed buffer first because the rest is built from strings; three
    // decimals keep milliseconds, so 1.25 s reads "1.250 s".
    char at[48];
    std::snprintf(at, sizeof at, " at %.3f s", std::chrono::duration<double>(refused.at).count());
    // Track number 0 stands for the conductor; other numbers are printed as they are.
    return (refused.track == 0 ? std::string("the conductor's")
                               : "track " + std::to_string(refused.track) + "'s") +
           " answer" + at;
}

std::string byteText(std::uint8_t byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

} // namespace

// The lock is held while the sink runs. A sink must therefore not call say() or setLineSink()
// itself, since std::mutex can't be locked twice by one thread.
void say(std::string_view line) {
    std::lock_guard lock(sinkMutex);
    if (sink != nullptr) {
        // A string_view need not end with a zero, so the line is copied to a string for the sink;
        // the pointer is good only during the call.
        sink(std::string(line).c_str(), sinkContext);
        return;
    }
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void setLineSink(LineSink newSink, void* context) {
    // Waits for a line that is being delivered, which is why the caller may drop the old context
    // once this returns.
    std::lock_guard lock(sinkMutex);
    sink = newSink;
    sinkContext = newSink != nullptr ? context : nullptr;
}

std::string alreadyOpenLine() {
    return "MPU401: the device is open already (a process has one: close it first)";
}

std::string outsideContractLine() {
    return "MPU401: the open asked for a size, attribute, flags or mode that the driver does not "
           "take";
}

std::string injectedFailureLine(std::string_view call, std::uint32_t code) {
    // The buffer bounds the line: snprintf cuts a longer call name short instead of overrunning
    // it.
    char text[120];
    std::snprintf(text, sizeof text, "MPU401: the %.*s failed with %x, as the fail setting asks",
                  static_cast<int>(call.size()), call.data(), code);
    return text;
}

// At least one of `out` and `in` should be true: with both false the texts fall through to those
// for MIDI IN.
void sayNothingFound(bool out, bool in, std::string_view pipewireHint) {
    std::string what = out && in ? "MIDI OUT and MIDI IN are" : out ? "MIDI OUT is" : "MIDI IN is";
    std::string as = out && in ? "out=none in=none" : out ? "out=none" : "in=none";
    if (!pipewireHint.empty()) {
        say("MPU401: no JACK server is running, but a PipeWire server is: " +
            std::string(pipewireHint) + " (" + what + " not connected, as with " + as + ")");
        return;
    }
    say("MPU401: found neither a JACK server nor an ALSA sequencer: " + what +
        " not connected (as with " + as + ")");
}

void sayPortGone(bool output) {
    say(std::string("MPU401: the MIDI ") + (output ? "OUT" : "IN") +
        " port has gone (its server stopped?): every call fails from now on");
}

void sayTakeAbsence(const PortSetting& in, Time gone) {
    say("MPU401: MIDI IN was not connected to " + settingName(in) + " for " + secondsText(gone) +
        " of this take: the take holds nothing from it for that time");
}

void sayRunAbsence(const PortSetting& out, Time gone) {
    say("MPU401: MIDI OUT was not connected to " + settingName(out) + " for " + secondsText(gone) +
        " of the run: what it played then went nowhere");
}

// Gathers skips into one line per stall. The first call that brings a skip opens a window at
// `now`; later calls add to it, and the first one at or after lateLimit past that moment, or with
// `atEnd`, says the total and closes the window.
void Reports::late(LateSkips card, LateOutput port, Time now, bool atEnd) {
    if (card.skipped + port.skipped == 0 && !lateSince_) {
        return; // late, but nothing skipped: nothing to say
    }
    if (!lateSince_) {
        lateSince_ = now;
    }
    late_.skipped += card.skipped + port.skipped;
    // The longest delay is a maximum, not a sum: 2 s at the card and 3 s at the port are reported
    // as 3 s behind.
    late_.longest = std::max({late_.longest, card.longest, port.longest});
    if (!atEnd && now < *lateSince_ + lateLimit) {
        return;
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "MPU401: MIDI OUT fell %.1f s behind (the program or the MIDI server was held "
                  "up): %llu messages more than %.1f s late were skipped",
                  std::chrono::duration<double>(late_.longest).count(),
                  static_cast<unsigned long long>(late_.skipped),
                  std::chrono::duration<double>(lateLimit).count());
    say(line);
    // Both are cleared together, so the next skip opens a fresh window with counts from zero.
    late_ = LateOutput{};
    lateSince_.reset();
}

std::optional<Time> Reports::lateDue() const {
    if (!lateSince_) {
        return std::nullopt;
    }
    // The same moment that late() compares with, so a call to late() at this time says the line.
    return *lateSince_ + lateLimit;
}

// The losses are added before the test, so those passed in with the call that empties the buffer,
// or with the last call, are still in the line.
void Reports::hostLoss(HostLoss lost, bool bufferEmpty, bool atEnd) {
    lost_.messages += lost.messages;
    lost_.uartBytes += lost.uartBytes;
    lost_.marks += lost.marks;
    if (!lost_.any() || (!atEnd && !bufferEmpty)) {
        return;
    }
    // Only counts above zero are named. Three messages and two marks give " 3 incoming MIDI
    // messages lost, 2 measure marks left out"; the leading blank follows the colon in the line.
    std::string parts;
    auto add = [&parts](std::size_t count, const char* what) {
        if (count > 0) {
            parts += (parts.empty() ? " " : ", ") + std::to_string(count) + what;
        }
    };
    add(lost_.messages, " incoming MIDI messages lost");
    add(lost_.uartBytes, " incoming MIDI bytes lost");
    add(lost_.marks, " measure marks left out");
    say("MPU401: the card's buffer toward the program was full:" + parts +
        " (the program read too slowly)");
    lost_ = HostLoss{};
}

// refusalTold_ stays set after the closing line, so one Reports object gives a line of its own to
// its first refusal only. Of five refusals, the first is said at once and the end line speaks of
// "4 more answers".
void Reports::refusedAnswers(const std::vector<RefusedAnswer>& refused, bool atEnd) {
    for (const RefusedAnswer& answer : refused) {
        if (!refusalTold_) {
            refusalTold_ = true;
            say("MPU401: " + answerText(answer) + " began with " + byteText(answer.byte) +
                ", which is no timing byte (0x00-0xef, or 0xf8 alone): the card skipped that "
                "answer and asked again");
        } else {
            ++moreRefused_;
            // Kept by value, because the end line may be said in a later call, when the caller's
            // vector is another one.
            lastRefused_ = answer;
        }
    }
    if (atEnd && moreRefused_ > 0) {
        say("MPU401: the card skipped " + std::to_string(moreRefused_) + " more answer" +
            (moreRefused_ == 1 ? "" : "s") + " that began with no timing byte, the last " +
            answerText(lastRefused_) + " (" + byteText(lastRefused_.byte) + ")");
        moreRefused_ = 0;
    }
}

} // namespace mpu401
