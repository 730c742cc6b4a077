// The driver's settings: the words of the MPU401 environment variable, each
// `name=value`, read at every open.
#pragma once

#include "card/cardSettings.h"
#include "failures.h"
#include "mpu401/codes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mpu401 {

/// Where MIDI OUT goes or MIDI IN comes from.
enum class PortKind { automatic, none, jack, alsa, log, smf };

struct PortSetting {
    PortKind kind = PortKind::automatic;
    std::string target; // the port to connect to, or the file
};

struct DriverSettings {
    PortSetting out;
    PortSetting in;
    std::string script; // empty: none
    bool virtualClock = false;
    std::string trace; // empty: none
    std::vector<FailItem> failures;
    std::string adapter = "MPU-401";
    std::uint16_t channels = 16;
    std::uint16_t banks = 1;
    // sync=jack: the JACK transport is MIDI IN's master (the card on MIDI clock).
    bool followTransport = false;
    CardSettings card; // the card's state at reset
};

/// The longest adapter text: it must end with a zero inside its field of
/// the information record.
inline constexpr std::size_t maxAdapterLength = MPU_INFO_ADAPTER_LENGTH - 1;

/// Parses the settings text; a word appearing twice takes the later value.
/// False with a one-line message in `error` (no line end) for an unknown word
/// or a bad value; `settings` is then left as it was.
bool parseSettings(std::string_view text, DriverSettings& settings, std::string& error);

} // namespace mpu401
