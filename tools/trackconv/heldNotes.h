// What a piece leaves sounding at its end: the notes struck and not released,
// and the pedals pressed (sustain, sostenuto, soft). A take stopped while a
// key was held, or a Standard MIDI File cut short, ends that way; the
// conversions end them at the piece's last tick, as the card ends them at a
// stop, so that every note of what they write ends.
#pragma once

#include "midi/midi.h"
#include "mpu401/protocol.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

/// What a release let go: the notes and pedals, in words, and how many.
struct LetGo {
    std::string what; // "2 notes still on and the sustain pedal down"; empty for nothing
    std::size_t count = 0;
};

class HeldNotes {
  public:
    /// Follows a channel message (status byte first).
    void follow(std::span<const std::uint8_t> message) {
        if (message.size() < 3) {
            return;
        }
        std::uint8_t kind = message[0] & 0xF0;
        std::uint8_t channel = message[0] & 0x0F;
        if (kind == MIDI_NOTE_ON && message[2] > 0) {
            std::uint8_t& count = struck_[channel][message[1] & 0x7F];
            count = count == 0xFF ? count : static_cast<std::uint8_t>(count + 1);
        } else if (kind == MIDI_NOTE_ON || kind == MIDI_NOTE_OFF) {
            struck_[channel][message[1] & 0x7F] = 0;
        } else if (kind == MIDI_CONTROL_CHANGE) {
            for (std::size_t pedal = 0; pedal < MIDI_PEDALS.size(); ++pedal) {
                if (message[1] == MIDI_PEDALS[pedal]) {
                    auto bit = static_cast<std::uint8_t>(1u << pedal);
                    std::uint8_t& down = pedals_[channel];
                    down = message[2] >= MIDI_PEDAL_DOWN_FROM ? down | bit : down & ~bit;
                }
            }
        }
    }

    /// Hands each note-off (as many as a key was struck since its last
    /// release), then each pedal's release, to `emit` as a message of three
    /// bytes, and forgets them; gives what it let go.
    template <typename Emit> LetGo release(Emit&& emit) {
        // Taken first: what `emit` does may come back through follow().
        auto struck = std::exchange(struck_, {});
        auto pedals = std::exchange(pedals_, {});
        std::size_t notes = 0;
        std::array<bool, MIDI_PEDALS.size()> pedalsLet{};
        for (std::uint8_t channel = 0; channel < 16; ++channel) {
            for (std::uint8_t key = 0; key < 128; ++key) {
                for (std::uint8_t left = struck[channel][key]; left > 0; --left, ++notes) {
                    emit(std::array<std::uint8_t, 3>{
                        static_cast<std::uint8_t>(MIDI_NOTE_OFF | channel), key,
                        MIDI_PLAIN_RELEASE});
                }
            }
        }
        for (std::uint8_t channel = 0; channel < 16; ++channel) {
            for (std::size_t pedal = 0; pedal < MIDI_PEDALS.size(); ++pedal) {
                if ((pedals[channel] >> pedal & 1) != 0) {
                    pedalsLet[pedal] = true;
                    emit(std::array<std::uint8_t, 3>{
                        static_cast<std::uint8_t>(MIDI_CONTROL_CHANGE | channel),
                        MIDI_PEDALS[pedal], 0});
                }
            }
        }
        return {endedText(notes, pedalsLet),
                notes +
                    static_cast<std::size_t>(std::count(pedalsLet.begin(), pedalsLet.end(), true))};
    }

  private:
    // "2 notes still on and the sustain pedal down"; empty for nothing.
    static std::string endedText(std::size_t notes,
                                 const std::array<bool, MIDI_PEDALS.size()>& pedals) {
        static constexpr const char* names[] = {"sustain", "sostenuto", "soft"};
        std::string pressed;
        std::size_t count = 0;
        for (std::size_t pedal = 0; pedal < pedals.size(); ++pedal) {
            count += pedals[pedal] ? 1 : 0;
        }
        for (std::size_t pedal = 0, named = 0; pedal < pedals.size(); ++pedal) {
            if (pedals[pedal]) {
                ++named;
                pressed += std::string(named == 1       ? ""
                                       : named == count ? " and "
                                                        : ", ") +
                           names[pedal];
            }
        }
        std::string text;
        if (notes > 0) {
            text = std::to_string(notes) + (notes == 1 ? " note" : " notes") + " still on";
        }
        if (count > 0) {
            text += (text.empty() ? "the " : " and the ") + pressed +
                    (count == 1 ? " pedal" : " pedals") + " down";
        }
        return text;
    }

    std::array<std::array<std::uint8_t, 128>, 16> struck_{};
    std::array<std::uint8_t, 16> pedals_{};
};
