// Following a take as the card delivers it, for the recorder's status line:
// how long it runs, in the card's ticks, and how many messages it holds. The
// card sends a timing byte and a channel message (running status leaving out
// a repeated status byte), 0xF8 alone for 240 ticks with nothing recorded, a
// timing byte and a mark (0xF9 a measure's end, 0xFC the end), and, when it is
// set to pass them, 0xFF and a system message without a timing byte.
#pragma once

#include "midi/midi.h"
#include "mpu401/protocol.h"

#include <cstddef>
#include <cstdint>

class TakeCounter {
  public:
    void take(std::uint8_t byte) {
        switch (next_) {
        case Next::timing:
            if (byte == MPU_TIMING_OVERFLOW) {
                ticks_ += MPU_OVERFLOW_TICKS;
            } else if (mpu401::isTimingByte(byte)) {
                ticks_ += byte;
                next_ = Next::event;
            } else if (byte == MPU_SYSTEM_DATA) {
                next_ = Next::system;
            }
            return;
        case Next::event:
            if (midi::isChannelStatus(byte)) {
                running_ = byte;
                expect(midi::midiDataLength(byte));
            } else if (!midi::isStatus(byte) && running_ != 0) {
                expect(midi::midiDataLength(running_) - 1);
            } else {
                next_ = Next::timing; // a mark
            }
            return;
        case Next::data:
            expect(dataLeft_ - 1);
            return;
        case Next::system:
            if (byte == MIDI_SYSEX) {
                next_ = Next::sysex;
            } else {
                expect(midi::midiDataLength(byte));
            }
            return;
        case Next::sysex:
            if (byte == MIDI_SYSEX_END) {
                ++messages_;
                next_ = Next::timing;
            }
            return;
        }
    }

    std::uint64_t ticks() const { return ticks_; }
    std::uint64_t messages() const { return messages_; }

  private:
    enum class Next { timing, event, data, system, sysex };

    // `left` more data bytes end the message.
    void expect(std::size_t left) {
        dataLeft_ = left;
        if (left == 0) {
            ++messages_;
            next_ = Next::timing;
        } else {
            next_ = Next::data;
        }
    }

    Next next_ = Next::timing;
    std::uint8_t running_ = 0;
    std::size_t dataLeft_ = 0;
    std::uint64_t ticks_ = 0;
    std::uint64_t messages_ = 0;
};
