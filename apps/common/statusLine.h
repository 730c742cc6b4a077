// The status line of the player and the recorder: one line on standard error,
// only when it is a terminal, redrawn in place (carriage return, clear to the
// end of the line) at most four times a second, and cleared before any other
// line lands on it.
//
// Other lines come from the program's own texts, which it clears the line
// for, and from the driver inside the library calls, from whichever thread
// makes them: every line written to standard error while the line is on goes
// through a stream that clears it first. A process that a signal ends has its
// streams flushed, and that clears the line too.
#pragma once

#include "mpu.h"

#include <string>

namespace status {

/// Whether standard error is a terminal, where the line would be drawn.
bool wanted();

/// Starts the line when standard error is a terminal; false, and nothing is
/// ever written, when it is not.
bool begin();

/// Whether the line is on and a redraw is due: a quarter of a second since the
/// last one. Reads the clock only.
bool due();

/// Draws `text` in place of what the line showed.
void draw(const std::string& text);

/// Takes the line away, at the end or before the program's own texts.
void clear();

/// "m:ss" of a number of seconds ("75:03" past an hour).
std::string clockText(double seconds);

/// The card's tempo and timebase, as far as the program can know them: the
/// tempo that the card gives for the request 0xAF (its default when the request
/// fails), and the timebase that the driver set it to at the open, the last
/// `timebase` word of the MPU401 settings (the card has no request for it).
struct CardClock {
    unsigned tempo;
    unsigned timebase;
    double secondsPerTick() const { return 60.0 / (tempo * timebase); }
};
CardClock askCardClock(MpuHandle* device);

} // namespace status
