// Parsing scripts.
#include "machine/script.h"

#include "files/files.h"
#include "machine/keyCodes.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace machine {

namespace {

// Far enough for any script, near enough to stay clear of overflow.
constexpr std::uint64_t maxScriptMs = 1'000'000'000;

struct NamedKey {
    std::string_view name;
    int code;
};

// The keys of one code; the keys of two are named in keyCodes.h.
constexpr NamedKey namedKeys[] = {
    {"esc", keys::escape}, {"enter", keys::enter},         {"space", keys::space},
    {"tab", keys::tab},    {"backspace", keys::backspace},
};

// The views point into the caller's text, so they are valid only as long as it is. A carriage
// return counts as a separator, which lets files with CRLF line ends parse like others, and a run
// of separators yields no empty word.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ' || line[at] == '\t' || line[at] == '\r') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') {
            ++end;
        }
        result.push_back(line.substr(at, end - at));
        at = end;
    }
    return result;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Milliseconds with an optional fraction (to the nanosecond) into a Time.
bool parseTime(std::string_view text, Time& time) {
    std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    // Either side of the dot may be empty but not both, so "5." and ".5" pass and "." does not.
    // Ten digits cannot overflow the 64-bit sum below, and six fraction digits reach exactly one
    // nanosecond.
    if ((whole.empty() && fraction.empty()) || whole.size() > 10 || fraction.size() > 6) {
        return false;
    }
    // A sign is no digit, so a negative time is refused here.
    if (!std::all_of(whole.begin(), whole.end(), isDigit) ||
        !std::all_of(fraction.begin(), fraction.end(), isDigit)) {
        return false;
    }
    std::uint64_t ms = 0;
    for (char c : whole) {
        ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ms > maxScriptMs) {
        return false;
    }
    // The first fraction digit is worth 100,000 ns and each further one a tenth of that: "1.25"
    // gives 200,000 + 50,000 ns on top of 1 ms, so 1,250,000 ns.
    std::uint64_t ns = 0;
    std::uint64_t scale = 100'000;
    for (char c : fraction) {
        ns += static_cast<std::uint64_t>(c - '0') * scale;
        scale /= 10;
    }
    time = Time(static_cast<Time::rep>(ms * 1'000'000 + ns));
    return true;
}

// Appends to `bytes`, and on failure leaves there what it had already read; the caller then drops
// the whole item.
bool parseHexBytes(std::string_view text, std::vector<std::uint8_t>& bytes) {
    // One or two digits make a byte; a longer run is read as pairs.
    if (text.empty() || (text.size() > 2 && text.size() % 2 != 0)) {
        return false;
    }
    // "9" is read in one step of 1 and "903C7F" in three steps of 2, as 90, 3C and 7F. The step is
    // never 0, which would loop for ever, because empty text was refused above.
    std::size_t step = text.size() <= 2 ? text.size() : 2;
    for (std::size_t at = 0; at < text.size(); at += step) {
        unsigned value = 0;
        const char* first = text.data() + at;
        // The conversion stops quietly at the first character that is no hex digit, so the end
        // must be compared too: "9G" would otherwise pass as 9, and "0x90" as a pair giving 0.
        auto [end, ec] = std::from_chars(first, first + step, value, 16);
        if (ec != std::errc() || end != first + step) {
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

// Setting bit 0x20 turns an ASCII capital into its small letter and leaves digits as they are,
// which is enough for the key names.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// The order of the attempts decides the meaning: a single character is always itself, so "5" is
// the character's code 53, while "05" falls through to the number 5.
bool parseKey(std::string_view text, std::vector<int>& codes) {
    if (text.size() == 1) {
        unsigned char c = static_cast<unsigned char>(text[0]);
        if (c < 0x21 || c > 0x7E) {
            return false;
        }
        codes.push_back(c);
        return true;
    }
    for (const NamedKey& key : namedKeys) {
        if (equalsIgnoringCase(text, key.name)) {
            codes.push_back(key.code);
            return true;
        }
    }
    for (const keys::NamedScan& key : keys::namedScans) {
        if (equalsIgnoringCase(text, key.name)) {
            // The prefix must go in before the scan code, since readers take the codes in this
            // order.
            codes.push_back(keys::extendedPrefix);
            codes.push_back(key.scan);
            return true;
        }
    }
    unsigned value = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The length is checked after "0x" was removed, so three digits are allowed in either base.
    // Comparing the end refuses trailing characters, as in "12a".
    if (text.size() > 3 || ec != std::errc() || end != text.data() + text.size() || value > 255) {
        return false;
    }
    codes.push_back(static_cast<int>(value));
    return true;
}

// One line without its comment; false with the reason.
bool parseLine(std::string_view line, Script& script, std::string& reason) {
    std::vector<std::string_view> items = words(line);
    if (items.empty()) {
        return true;
    }
    Time time{0};
    if (!parseTime(items[0], time)) {
        reason = "bad time '" + std::string(items[0]) + "'";
        return false;
    }
    if (items.size() < 2) {
        reason = "nothing after the time";
        return false;
    }
    if (items[1] == "midi") {
        ScriptMidi midi{time, {}};
        if (items.size() < 3) {
            reason = "no bytes after 'midi'";
            return false;
        }
        // All words of the line join into one item: "90 3C7F" gives the same three bytes as "90 3C
        // 7F".
        for (std::size_t i = 2; i < items.size(); ++i) {
            if (!parseHexBytes(items[i], midi.bytes)) {
                reason = "bad byte '" + std::string(items[i]) + "'";
                return false;
            }
        }
        script.midi.push_back(std::move(midi));
        return true;
    }
    if (items[1] == "key") {
        std::vector<int> codes;
        if (items.size() != 3) {
            reason = items.size() < 3 ? "no key after 'key'" : "more than one key";
            return false;
        }
        if (!parseKey(items[2], codes)) {
            reason = "bad key '" + std::string(items[2]) + "'";
            return false;
        }
        for (int code : codes) {
            script.keys.push_back({time, code});
        }
        return true;
    }
    reason = "unknown item '" + std::string(items[1]) + "' (midi or key)";
    return false;
}

} // namespace

// Parses into a script of its own and moves it out only at the end, so a malformed line leaves the
// caller's `script` as it was. Empty text gives an empty script and succeeds.
bool parseScript(std::string_view text, Script& script, std::string& error) {
    Script parsed;
    unsigned number = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        // The cut comes before the line is split, so a "#" key cannot be written as a character;
        // its code, 35 or 0x23, works.
        line = line.substr(0, line.find('#'));
        std::string reason;
        if (!parseLine(line, parsed, reason)) {
            error = "line " + std::to_string(number) + ": " + reason;
            return false;
        }
    }
    auto byTime = [](const auto& a, const auto& b) { return a.time < b.time; };
    // The sort has to be stable: both codes of a special key carry the same time, and 0xE0 must
    // stay ahead of its scan code.
    std::stable_sort(parsed.midi.begin(), parsed.midi.end(), byTime);
    std::stable_sort(parsed.keys.begin(), parsed.keys.end(), byTime);
    script = std::move(parsed);
    return true;
}

bool loadScript(const std::string& path, Script& script, std::string& error) {
    std::string text;
    std::string reason;
    if (!files::readWholeFile(path, text, reason)) {
        error = "MPU401: cannot read script '" + path + "': " + reason;
        return false;
    }
    std::string lineError;
    if (!parseScript(text, script, lineError)) {
        error = "MPU401: script " + path + " " + lineError;
        return false;
    }
    return true;
}

} // namespace machine
