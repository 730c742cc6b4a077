// Parsing the MPU401 environment variable into the driver's settings.
#include "settings.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace mpu401 {

namespace {

// These four characters separate the words of the settings text; there is no quoting, so a value
// can't contain one of them.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool parseNumber(std::string_view text, unsigned low, unsigned high, unsigned& value) {
    // Five digits are enough for 65535, the largest limit used here; longer text is refused even
    // when its extra digits are leading zeros.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The end check refuses trailing characters, as in "12x". `value` may already be written when
    // the range check fails, so use it only after true.
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

bool parseHexByte(std::string_view text, std::uint8_t& value) {
    unsigned parsed = 0;
    // Exactly two digits, with no "0x" before them: "1f" gives 31, while "f" and "01f" are
    // refused. `value` changes only on success.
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

// `none`, `auto`, `jack`, `jack:PORT`, `alsa`, `alsa:PORT`, and for output also
// `log:FILE` and `smf:FILE`.
bool parsePort(std::string_view text, bool output, PortSetting& port) {
    if (text == "none" || text == "auto" || text == "jack" || text == "alsa") {
        port.kind = text == "none"   ? PortKind::none
                    : text == "auto" ? PortKind::automatic
                    : text == "jack" ? PortKind::jack
                                     : PortKind::alsa;
        // Clears the target of an earlier word, so that `out=jack:synth out=jack` ends with no
        // named port.
        port.target.clear();
        return true;
    }
    // Only the first colon splits, so a target may hold more of them: "alsa:129:0" is kind alsa
    // with target "129:0". A kind followed by a colon and no target is refused.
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

// Sets `into` to the number in `text`, which must lie in low..high.
template <typename Number>
bool setNumber(std::string_view text, unsigned low, unsigned high, Number& into) {
    unsigned number = 0;
    if (!parseNumber(text, low, high, number)) {
        return false;
    }
    // The cast relies on `high` fitting in Number, as 65535 does in the 16-bit channels and banks.
    // `into` is left alone when the text is refused.
    into = static_cast<Number>(number);
    return true;
}

bool setFileName(std::string_view text, std::string& into) {
    // Assigns even when it then refuses an empty name; this is harmless because parseSettings
    // drops its working copy on a false result.
    into = std::string(text);
    return !text.empty();
}

bool setSwitch(std::string_view text, bool& into) {
    into = text == "on";
    return text == "on" || text == "off";
}

/// A setting: its name, the values it takes (for a bad value's message), and
/// how it applies a value; false for a bad one.
struct Setting {
    std::string_view name;
    std::string values;
    // A plain function pointer, so the lambdas in the table capture nothing. An apply may change
    // the settings and still return false, so it must be given a copy that can be thrown away.
    bool (*apply)(std::string_view value, DriverSettings& settings);
};

/// Every setting, in the order in which a misspelt name looks for the nearest.
const std::vector<Setting>& allSettings() {
    using S = DriverSettings;
    using V = std::string_view;
    // Built once, on the first call, and not changed afterwards, so the pointers that findSetting
    // returns stay valid. A new setting needs only an entry here to be parsed, suggested and
    // explained in errors.
    static const std::vector<Setting> settings = {
        {"out", "none, jack, jack:PORT, alsa, alsa:PORT, log:FILE, smf:FILE or auto",
         [](V v, S& s) { return parsePort(v, true, s.out); }},
        {"in", "none, jack, jack:PORT, alsa, alsa:PORT or auto",
         [](V v, S& s) { return parsePort(v, false, s.in); }},
        {"script", "a file name", [](V v, S& s) { return setFileName(v, s.script); }},
        {"clock", "real or virtual",
         [](V v, S& s) {
             s.virtualClock = v == "virtual";
             return v == "real" || v == "virtual";
         }},
        {"trace", "a file name", [](V v, S& s) { return setFileName(v, s.trace); }},
        {"fail",
         "CALL:CODE or CALL#N:CODE, separated by commas; CALL is open, mode, info, param, "
         "read, write, close or a command byte in hex, CODE is hex and not 0",
         [](V v, S& s) { return parseFailItems(v, s.failures); }},
        {"adapter", "at most " + std::to_string(maxAdapterLength) + " characters",
         [](V v, S& s) {
             // The value is stored before its length is checked, and an empty text is accepted.
             s.adapter = std::string(v);
             return v.size() <= maxAdapterLength;
         }},
        {"channels", "0 to 65535", [](V v, S& s) { return setNumber(v, 0, 65535, s.channels); }},
        {"banks", "0 to 65535", [](V v, S& s) { return setNumber(v, 0, 65535, s.banks); }},
        {"version", "two hex digits", [](V v, S& s) { return parseHexByte(v, s.card.version); }},
        {"revision", "two hex digits", [](V v, S& s) { return parseHexByte(v, s.card.revision); }},
        {"tempo", std::to_string(cardMinTempo) + " to " + std::to_string(cardMaxTempo),
         [](V v, S& s) { return setNumber(v, cardMinTempo, cardMaxTempo, s.card.tempo); }},
        {"timebase", cardTimebaseList(),
         [](V v, S& s) {
             unsigned number = 0;
             // The range only bounds the parse; isCardTimebase decides which numbers the card
             // takes.
             if (!parseNumber(v, 0, 65535, number) || !isCardTimebase(number)) {
                 return false;
             }
             s.card.timebase = number;
             return true;
         }},
        {"thru", "on or off", [](V v, S& s) { return setSwitch(v, s.card.thru); }},
        {"metronome", "off, on or accents",
         [](V v, S& s) {
             // An unknown word maps to off here, but the return below refuses it.
             s.card.metronome = v == "on"        ? MetronomeMode::on
                                : v == "accents" ? MetronomeMode::accents
                                                 : MetronomeMode::off;
             return v == "off" || v == "on" || v == "accents";
         }},
        // jack: the port turns the JACK transport into a master's messages at
        // MIDI IN (start, continue, stop, song position, clocks at the
        // timebase master's tempo or at the card's own), which the card
        // follows as it follows a master's clock.
        {"sync", "internal, midi or jack",
         [](V v, S& s) {
             // Both midi and jack put the card on MIDI clock; followTransport tells them apart.
             // Writing both fields each time lets a later `sync=midi` undo an earlier `sync=jack`.
             s.card.sync = v == "internal" ? ClockSource::internal : ClockSource::midi;
             s.followTransport = v == "jack";
             return v == "internal" || v == "midi" || v == "jack";
         }},
        {"realtime", "on or off", [](V v, S& s) { return setSwitch(v, s.card.realTimeOut); }},
        {"click-channel", "1 to 16",
         [](V v, S& s) {
             // The range check must come before the decrement: 1 becomes 0 and 16 becomes 15, and
             // no 0 can wrap round. A repeated word starts again from its own number.
             if (!setNumber(v, 1, 16, s.card.click.channel)) {
                 return false;
             }
             --s.card.click.channel; // MIDI channel 1-16 is 0-15 on the wire
             return true;
         }},
        {"click-key", "0 to 127", [](V v, S& s) { return setNumber(v, 0, 127, s.card.click.key); }},
        {"click-velocity", "1 to 127",
         [](V v, S& s) { return setNumber(v, 1, 127, s.card.click.velocity); }},
        {"accent-key", "0 to 127",
         [](V v, S& s) { return setNumber(v, 0, 127, s.card.click.accentKey); }},
        {"accent-velocity", "1 to 127",
         [](V v, S& s) { return setNumber(v, 1, 127, s.card.click.accentVelocity); }},
    };
    return settings;
}

const Setting* findSetting(std::string_view name) {
    // The match is exact, including upper and lower case.
    for (const Setting& setting : allSettings()) {
        if (setting.name == name) {
            return &setting;
        }
    }
    return nullptr;
}

/// The edit distance between two names (insertions, deletions, changes).
std::size_t distance(std::string_view a, std::string_view b) {
    // One row of the usual edit distance table is enough. After pass i, row[j] is the distance
    // between the first i characters of `a` and the first j of `b`; it starts as j, the insertions
    // needed from an empty `a`.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous pass's value for j - 1, which the loop is about to overwrite.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            // The three choices are dropping a character of `a`, inserting one of `b`, and keeping
            // or changing one. For "ot" against "out" the rows go 0 1 2 3, then 1 0 1 2, then 2 1
            // 1 1, so the distance is 1.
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
    for (const Setting& setting : allSettings()) {
        std::size_t d = distance(name, setting.name);
        // The strict comparison lets the earlier setting win a tie. The length test stops a short
        // name from matching by having all its letters replaced: "xy" is 2 from "in", which isn't
        // below its length of 2, so nothing is suggested.
        if (d < bestDistance && d < setting.name.size()) {
            best = setting.name;
            bestDistance = d;
        }
    }
    return best;
}

} // namespace

bool parseSettings(std::string_view text, DriverSettings& settings, std::string& error) {
    // Words are applied to a copy, so an error in a later word also discards the earlier ones.
    // Settings that the text doesn't name keep the caller's values.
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
        // Only the first '=' splits, so `trace=a=b` names the file "a=b". A word without '=' is
        // treated as unknown.
        std::size_t equals = word.find('=');
        const Setting* setting =
            equals == std::string_view::npos ? nullptr : findSetting(word.substr(0, equals));
        if (setting == nullptr) {
            error = "MPU401: unknown setting '" + std::string(word) + "'";
            // Without '=' `equals` is npos, and substr then takes the whole word.
            std::string_view near = nearestName(word.substr(0, equals));
            if (!near.empty()) {
                error += " (did you mean " + std::string(near) + "?)";
            }
            return false;
        }
        // A setting was found, so there is an '=' in the word and equals + 1 is at most its size;
        // `out=` passes an empty value.
        if (!setting->apply(word.substr(equals + 1), parsed)) {
            error = "MPU401: bad value in '" + std::string(word) + "' (" + setting->values + ")";
            return false;
        }
    }
    settings = std::move(parsed);
    return true;
}

} // namespace mpu401
