// Parsing the MPU401 environment variable into the driver's settings.
#include "settings.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace mpu401 {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool parseNumber(std::string_view text, unsigned low, unsigned high, unsigned& value) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

bool parseHexByte(std::string_view text, std::uint8_t& value) {
    unsigned parsed = 0;
    if (text.size() != 2) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, 16);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    value = static_cast<std::uint8_t>(parsed);
    return true;
}

// "48, 72, ... or 192": the timebases the card can be set to.
std::string timebaseList() {
    std::string list;
    for (std::size_t i = 0; i < cardTimebases.size(); ++i) {
        list += (i == 0                          ? ""
                 : i + 1 == cardTimebases.size() ? " or "
                                                 : ", ") +
                std::to_string(cardTimebases[i]);
    }
    return list;
}

// `none`, `auto`, `jack`, `jack:PORT`, `alsa`, `alsa:PORT`, and for output also
// `log:FILE` and `smf:FILE`.
bool parsePort(std::string_view text, bool output, PortSetting& port) {
    if (text == "none" || text == "auto" || text == "jack" || text == "alsa") {
        port.kind = text == "none"   ? PortKind::none
                    : text == "auto" ? PortKind::automatic
                    : text == "jack" ? PortKind::jack
                                     : PortKind::alsa;
        port.target.clear();
        return true;
    }
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) {
        return false;
    }
    std::string_view kind = text.substr(0, colon);
    if (kind == "jack") {
        port.kind = PortKind::jack;
    } else if (kind == "alsa") {
        port.kind = PortKind::alsa;
    } else if (output && kind == "log") {
        port.kind = PortKind::log;
    } else if (output && kind == "smf") {
        port.kind = PortKind::smf;
    } else {
        return false;
    }
    port.target = std::string(text.substr(colon + 1));
    return true;
}

// Applies one `name=value`; the text in parentheses of a bad value's message,
// or "unknown" when the name is not a setting.
bool applySetting(std::string_view name, std::string_view value, DriverSettings& settings,
                  std::string& hint) {
    unsigned number = 0;
    if (name == "out") {
        hint = "none, jack, jack:PORT, alsa, alsa:PORT, log:FILE, smf:FILE or auto";
        return parsePort(value, true, settings.out);
    }
    if (name == "in") {
        hint = "none, jack, jack:PORT, alsa, alsa:PORT or auto";
        return parsePort(value, false, settings.in);
    }
    if (name == "script" || name == "trace") {
        hint = "a file name";
        (name == "script" ? settings.script : settings.trace) = std::string(value);
        return !value.empty();
    }
    if (name == "clock") {
        hint = "real or virtual";
        settings.virtualClock = value == "virtual";
        return value == "real" || value == "virtual";
    }
    if (name == "fail") {
        hint = "CALL:CODE or CALL#N:CODE, separated by commas; CALL is open, mode, info, param, "
               "read, write, close or a command byte in hex, CODE is hex and not 0";
        return parseFailItems(value, settings.failures);
    }
    if (name == "adapter") {
        hint = "at most 9 characters";
        settings.adapter = std::string(value);
        return value.size() <= maxAdapterLength;
    }
    if (name == "channels" || name == "banks") {
        hint = "0 to 65535";
        if (!parseNumber(value, 0, 65535, number)) {
            return false;
        }
        (name == "channels" ? settings.channels : settings.banks) =
            static_cast<std::uint16_t>(number);
        return true;
    }
    if (name == "version" || name == "revision") {
        hint = "two hex digits";
        return parseHexByte(value,
                            name == "version" ? settings.card.version : settings.card.revision);
    }
    if (name == "tempo") {
        hint = std::to_string(cardMinTempo) + " to " + std::to_string(cardMaxTempo);
        if (!parseNumber(value, cardMinTempo, cardMaxTempo, number)) {
            return false;
        }
        settings.card.tempo = number;
        return true;
    }
    if (name == "timebase") {
        hint = timebaseList();
        if (!parseNumber(value, 0, 65535, number) || !isCardTimebase(number)) {
            return false;
        }
        settings.card.timebase = number;
        return true;
    }
    hint = "unknown";
    return false;
}

} // namespace

bool parseSettings(std::string_view text, DriverSettings& settings, std::string& error) {
    DriverSettings parsed = settings;
    std::size_t at = 0;
    while (at < text.size()) {
        if (isBlank(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !isBlank(text[end])) {
            ++end;
        }
        std::string_view word = text.substr(at, end - at);
        at = end;
        std::size_t equals = word.find('=');
        std::string hint = "unknown";
        if (equals == std::string_view::npos ||
            !applySetting(word.substr(0, equals), word.substr(equals + 1), parsed, hint)) {
            if (hint == "unknown") {
                error = "MPU401: unknown setting '" + std::string(word) + "'";
            } else {
                error = "MPU401: bad value in '" + std::string(word) + "' (" + hint + ")";
            }
            return false;
        }
    }
    settings = std::move(parsed);
    return true;
}

} // namespace mpu401
