// Parsing the MPU401 environment variable into the driver's settings.
#include "settings.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace mpu401 {

namespace {

// These four characters are the only separators between words. There is no quoting, so a file name
// or adapter text that holds one of them is cut there and its rest is read as the next word.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Accepts only an unsigned decimal number that fills the whole text, with both limits included. A
// number out of range is still written to `value` before the false return, so applySetting passes
// a scratch variable and copies it only on success.
bool parseNumber(std::string_view text, unsigned low, unsigned high, unsigned& value) {
    // Five characters are enough for 65535, the largest limit in use. Leading zeros count too:
    // "00016" is accepted, "000016" is not.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The end check refuses trailing text: for "12x" the conversion succeeds but stops at the x.
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

bool parseHexByte(std::string_view text, std::uint8_t& value) {
    unsigned parsed = 0;
    // Exactly two digits, so "05" is taken and "5" is refused. from_chars knows no 0x prefix, and
    // either letter case will do.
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
        // The separator goes in front of each entry. The test for the first entry comes first, so
        // a list of one would get no " or ".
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
    // The bare words need no target. A bare `log` or `smf` falls through to the colon test and is
    // refused, as those kinds need a file.
    if (text == "none" || text == "auto" || text == "jack" || text == "alsa") {
        port.kind = text == "none"   ? PortKind::none
                    : text == "auto" ? PortKind::automatic
                    : text == "jack" ? PortKind::jack
                                     : PortKind::alsa;
        // A later word may replace an earlier one: after `out=jack:synth`, `out=jack` must not
        // keep "synth".
        port.target.clear();
        return true;
    }
    // Only the first colon splits, so the target may hold more of them: "alsa:128:0" gives the
    // target "128:0". An empty target, as in "jack:", is refused.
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
    // Each branch sets `hint` before it judges the value, because parseSettings takes any hint
    // other than "unknown" to mean that the name was right and the value wrong. Some branches
    // store a value they then refuse; that does no harm, since `settings` is the caller's working
    // copy and is dropped on failure.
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
        // The range here is only an outer bound; isCardTimebase decides.
        if (!parseNumber(value, 0, 65535, number) || !isCardTimebase(number)) {
            return false;
        }
        settings.card.timebase = number;
        return true;
    }
    if (name == "thru" || name == "realtime") {
        hint = "on or off";
        bool& flag = name == "thru" ? settings.card.thru : settings.card.realTimeOut;
        flag = value == "on";
        return value == "on" || value == "off";
    }
    if (name == "metronome") {
        hint = "off, on or accents";
        // Any other word is stored as off, and the return below then refuses it unless it really
        // was "off".
        settings.card.metronome = value == "on"        ? MetronomeMode::on
                                  : value == "accents" ? MetronomeMode::accents
                                                       : MetronomeMode::off;
        return value == "off" || value == "on" || value == "accents";
    }
    if (name == "sync") {
        hint = "internal or midi";
        settings.card.sync = value == "midi" ? ClockSource::midi : ClockSource::internal;
        return value == "internal" || value == "midi";
    }
    if (name == "click-channel") {
        hint = "1 to 16";
        if (!parseNumber(value, 1, 16, number)) {
            return false;
        }
        // Users count channels from 1, the card settings from 0: `click-channel=10` is stored as
        // 9.
        settings.card.click.channel = static_cast<std::uint8_t>(number - 1);
        return true;
    }
    ClickSettings& click = settings.card.click;
    // The four click bytes share one check, and a null pointer means that the name matched none of
    // them.
    std::uint8_t* byte = name == "click-key"         ? &click.key
                         : name == "click-velocity"  ? &click.velocity
                         : name == "accent-key"      ? &click.accentKey
                         : name == "accent-velocity" ? &click.accentVelocity
                                                     : nullptr;
    if (byte != nullptr) {
        // A velocity starts at 1 because a MIDI note-on with velocity 0 counts as a note-off; key
        // 0 is a valid note.
        bool velocity = name.ends_with("velocity");
        hint = velocity ? "1 to 127" : "0 to 127";
        if (!parseNumber(value, velocity ? 1 : 0, 127, number)) {
            return false;
        }
        *byte = static_cast<std::uint8_t>(number);
        return true;
    }
    hint = "unknown";
    return false;
}

/// Every setting's name, for the nearest one to a misspelt name.
constexpr std::string_view kNames[] = {"out",        "in",
                                       "script",     "clock",
                                       "trace",      "fail",
                                       "adapter",    "channels",
                                       "banks",      "version",
                                       "revision",   "tempo",
                                       "timebase",   "thru",
                                       "metronome",  "sync",
                                       "realtime",   "click-channel",
                                       "click-key",  "click-velocity",
                                       "accent-key", "accent-velocity"};

/// The edit distance between two names (insertions, deletions, changes).
std::size_t distance(std::string_view a, std::string_view b) {
    // One row of the edit-distance table is enough: after round i, row[j] is the distance from the
    // first i characters of `a` to the first j of `b`. It starts as the cost of building `b` from
    // nothing.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, since the next column needs it as its diagonal.
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

/// The known name nearest to `name`, when one is near enough to be a slip.
std::string_view nearestName(std::string_view name) {
    std::string_view best;
    std::size_t bestDistance = 3; // at most two slips
    for (std::string_view known : kNames) {
        std::size_t d = distance(name, known);
        // The distance must also be less than the known name's length, or two letters could match
        // by replacing both: "xy" is 2 away from "in" and is not offered it. On a tie the earlier
        // entry of kNames stays.
        if (d < bestDistance && d < known.size()) {
            best = known;
            bestDistance = d;
        }
    }
    return best;
}

} // namespace

bool parseSettings(std::string_view text, DriverSettings& settings, std::string& error) {
    // Work goes on in a copy that starts from the caller's values, so settings not named in the
    // text keep them and an error in a later word undoes the earlier ones.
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
        // Only the first equals sign splits, so a value may contain others: `trace=a=b` names the
        // file "a=b".
        std::size_t equals = word.find('=');
        // Set beforehand for a word without an equals sign, which never reaches applySetting.
        std::string hint = "unknown";
        if (equals == std::string_view::npos ||
            !applySetting(word.substr(0, equals), word.substr(equals + 1), parsed, hint)) {
            if (hint == "unknown") {
                error = "MPU401: unknown setting '" + std::string(word) + "'";
                // Without an equals sign this takes the whole word. For `tmpo=120` it looks up
                // "tmpo", one insertion from "tempo", and suggests that.
                std::string_view near = nearestName(word.substr(0, equals));
                if (!near.empty()) {
                    error += " (did you mean " + std::string(near) + "?)";
                }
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
