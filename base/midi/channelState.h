// What the messages that have left made of each channel: its bank and
// program, the controllers that were set, the registered and non-registered
// parameters, pitch bend and channel pressure. A synthesizer that starts
// afresh in the middle of a piece is brought to that state by replaying it,
// without a note. Fixed size, no allocation.
#pragma once

#include "midi/midi.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace midi {

class ChannelState {
  public:
    /// Takes a message that left; only channel voice messages change anything.
    constexpr void take(std::span<const std::uint8_t> message) {
        if (message.empty() || !isChannelStatus(message[0]) ||
            message.size() < 1 + midiDataLength(message[0])) {
            return;
        }
        Channel& c = channels_[message[0] & 0x0F];
        std::uint8_t first = message[1] & 0x7F;
        switch (message[0] & 0xF0) {
        case MIDI_CONTROL_CHANGE:
            controller(c, first, message[2] & 0x7F);
            break;
        case kProgramChange:
            c.program = first;
            break;
        case kChannelPressure:
            c.pressure = first;
            break;
        case kPitchBend:
            c.bend = static_cast<std::int16_t>(first | (message[2] & 0x7F) << 7);
            break;
        default:
            break; // notes and polyphonic pressure are moments, not state
        }
    }

    /// Each message that brings a fresh synthesizer to the state, channel by
    /// channel: bank select, program, the other controllers by number, the
    /// parameters in the order they were first set (each with its data entry,
    /// then the null parameter), pitch bend, channel pressure.
    template <typename Emit> void replay(Emit&& emit) const {
        for (std::uint8_t number = 0; number < kChannels; ++number) {
            const Channel& c = channels_[number];
            auto control = [&](std::uint8_t controller, std::uint8_t value) {
                std::uint8_t m[3] = {static_cast<std::uint8_t>(MIDI_CONTROL_CHANGE | number),
                                     controller, value};
                emit(std::span<const std::uint8_t>(m));
            };
            for (std::uint8_t bank : {kBankSelect, kBankSelectFine}) {
                if (c.controllers[bank] >= 0) {
                    control(bank, static_cast<std::uint8_t>(c.controllers[bank]));
                }
            }
            if (c.program >= 0) {
                std::uint8_t m[2] = {static_cast<std::uint8_t>(kProgramChange | number),
                                     static_cast<std::uint8_t>(c.program)};
                emit(std::span<const std::uint8_t>(m));
            }
            for (std::uint8_t controller = 0; controller < MIDI_FIRST_MODE_CONTROLLER;
                 ++controller) {
                if (c.controllers[controller] >= 0 && !apart(controller)) {
                    control(controller, static_cast<std::uint8_t>(c.controllers[controller]));
                }
            }
            for (std::size_t i = 0; i < c.parameterCount; ++i) {
                const Parameter& p = c.parameters[i];
                if (p.coarse < 0) {
                    continue; // selected, never given a value
                }
                control(p.registered ? kRpnCoarse : kNrpnCoarse, p.number[0]);
                control(p.registered ? kRpnFine : kNrpnFine, p.number[1]);
                control(kDataEntry, static_cast<std::uint8_t>(p.coarse));
                if (p.fine >= 0) {
                    control(kDataEntryFine, static_cast<std::uint8_t>(p.fine));
                }
            }
            if (c.parameterCount > 0) {
                control(kRpnCoarse, 0x7F);
                control(kRpnFine, 0x7F);
            }
            if (c.bend >= 0) {
                std::uint8_t m[3] = {static_cast<std::uint8_t>(kPitchBend | number),
                                     static_cast<std::uint8_t>(c.bend & 0x7F),
                                     static_cast<std::uint8_t>(c.bend >> 7)};
                emit(std::span<const std::uint8_t>(m));
            }
            if (c.pressure >= 0) {
                std::uint8_t m[2] = {static_cast<std::uint8_t>(kChannelPressure | number),
                                     static_cast<std::uint8_t>(c.pressure)};
                emit(std::span<const std::uint8_t>(m));
            }
        }
    }

    constexpr void clear() { channels_ = {}; }

  private:
    static constexpr std::uint8_t kChannels = 16;
    static constexpr std::uint8_t kProgramChange = 0xC0;
    static constexpr std::uint8_t kChannelPressure = 0xD0;
    static constexpr std::uint8_t kPitchBend = 0xE0;
    static constexpr std::uint8_t kBankSelect = 0;
    static constexpr std::uint8_t kDataEntry = 6;
    static constexpr std::uint8_t kVolume = 7;
    static constexpr std::uint8_t kPan = 10;
    static constexpr std::uint8_t kBankSelectFine = 32;
    static constexpr std::uint8_t kDataEntryFine = 38;
    static constexpr std::uint8_t kDataIncrement = 96;
    static constexpr std::uint8_t kDataDecrement = 97;
    static constexpr std::uint8_t kNrpnFine = 98;
    static constexpr std::uint8_t kNrpnCoarse = 99;
    static constexpr std::uint8_t kRpnFine = 100;
    static constexpr std::uint8_t kRpnCoarse = 101;
    static constexpr std::uint8_t kResetControllers = 121;
    /// Parameters kept a channel; a piece sets a handful at most.
    static constexpr std::size_t kParameters = 16;

    struct Parameter {
        bool registered = true;
        std::array<std::uint8_t, 2> number{}; // coarse, fine
        std::int16_t coarse = -1;             // data entry; -1: none yet
        std::int16_t fine = -1;
    };

    struct Channel {
        std::array<std::int16_t, 128> controllers = filled();
        std::int16_t program = -1;
        std::int16_t bend = -1; // 14 bits
        std::int16_t pressure = -1;
        // The parameter that data entry goes to: its kind and number as
        // selected so far (-1: no half selected yet).
        bool registered = true;
        std::array<std::int16_t, 2> selected{-1, -1};
        std::array<Parameter, kParameters> parameters{};
        std::size_t parameterCount = 0;

        static constexpr std::array<std::int16_t, 128> filled() {
            std::array<std::int16_t, 128> unset{};
            unset.fill(-1);
            return unset;
        }
    };

    /// The controllers that the replay gives apart from the rest, or not at all.
    static constexpr bool apart(std::uint8_t controller) {
        return controller == kBankSelect || controller == kBankSelectFine ||
               controller == kDataEntry || controller == kDataEntryFine ||
               (controller >= kDataIncrement && controller <= kRpnCoarse);
    }

    static constexpr void select(Channel& c, bool registered, int half, std::uint8_t value) {
        if (c.registered != registered) {
            c.selected = {-1, -1};
        }
        c.registered = registered;
        c.selected[half] = value;
    }

    /// The parameter that data entry now goes to, made when first given a value.
    static constexpr Parameter* selectedParameter(Channel& c) {
        if (c.selected[0] < 0 || c.selected[1] < 0 ||
            (c.registered && c.selected[0] == 0x7F && c.selected[1] == 0x7F)) {
            return nullptr; // none, or the null parameter
        }
        std::array<std::uint8_t, 2> number = {static_cast<std::uint8_t>(c.selected[0]),
                                              static_cast<std::uint8_t>(c.selected[1])};
        for (std::size_t i = 0; i < c.parameterCount; ++i) {
            if (c.parameters[i].registered == c.registered && c.parameters[i].number == number) {
                return &c.parameters[i];
            }
        }
        if (c.parameterCount == kParameters) {
            return nullptr;
        }
        Parameter& p = c.parameters[c.parameterCount++];
        p = Parameter{c.registered, number, -1, -1};
        return &p;
    }

    static constexpr void controller(Channel& c, std::uint8_t number, std::uint8_t value) {
        switch (number) {
        case kRpnCoarse:
        case kRpnFine:
            select(c, true, number == kRpnCoarse ? 0 : 1, value);
            return;
        case kNrpnCoarse:
        case kNrpnFine:
            select(c, false, number == kNrpnCoarse ? 0 : 1, value);
            return;
        case kDataEntry:
        case kDataEntryFine:
            if (Parameter* p = selectedParameter(c)) {
                (number == kDataEntry ? p->coarse : p->fine) = value;
            }
            return;
        case kResetControllers: {
            // What a reset of the controllers leaves: bank, volume, pan, the program.
            Channel reset;
            for (std::uint8_t kept : {kBankSelect, kBankSelectFine, kVolume, kPan}) {
                reset.controllers[kept] = c.controllers[kept];
            }
            reset.program = c.program;
            reset.parameters = c.parameters;
            reset.parameterCount = c.parameterCount;
            c = reset;
            return;
        }
        default:
            if (number < MIDI_FIRST_MODE_CONTROLLER) {
                c.controllers[number] = value;
            }
            return;
        }
    }

    std::array<Channel, kChannels> channels_{};
};

} // namespace midi
