// The escape sequences of the common terminals: CSI (ESC [) with optional
// parameters and a final byte, like ESC [ A or ESC [ 1 ; 5 A or ESC [ 3 ~;
// SS3 (ESC O) with a final byte; and the Linux console's ESC [ [ A for F1.
#include "keyboard/keyDecoder.h"

#include "machine/keyCodes.h"

namespace keyboard {

namespace {

using namespace machine::keys;

constexpr std::uint8_t escapeByte = 0x1B;
/// A sequence longer than this is no key of ours: it is dropped.
constexpr std::size_t longestSequence = 32;

/// The key of a final letter, for the CSI and SS3 forms alike.
int scanOfLetter(std::uint8_t final) {
    switch (final) {
    case 'A':
        return up;
    case 'B':
        return down;
    case 'C':
        return right;
    case 'D':
        return left;
    case 'H':
        return home;
    case 'F':
        return end;
    case 'P':
        return functionKey(1);
    case 'Q':
        return functionKey(2);
    case 'R':
        return functionKey(3);
    case 'S':
        return functionKey(4);
    default:
        return none;
    }
}

/// The key of ESC [ number ~.
int scanOfNumber(int number) {
    switch (number) {
    case 1:
    case 7:
        return home;
    case 2:
        return insert;
    case 3:
        return del;
    case 4:
    case 8:
        return end;
    case 5:
        return pageUp;
    case 6:
        return pageDown;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
        return functionKey(number - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
        return functionKey(number - 11);
    case 23:
        return functionKey(11);
    case 24:
        return functionKey(12);
    default:
        return none;
    }
}

DecodedKey oneCode(int code) {
    DecodedKey key;
    key.used = 1;
    key.codes[0] = code;
    key.count = 1;
    return key;
}

DecodedKey sequence(std::size_t used, int scan) {
    DecodedKey key;
    key.used = used;
    if (scan != none) {
        key.codes[0] = extendedPrefix;
        key.codes[1] = scan;
        key.count = 2;
    }
    return key;
}

/// Nothing yet: wait for more, or drop what there is when nothing more comes.
DecodedKey unfinished(std::span<const std::uint8_t> bytes, bool complete) {
    if (complete || bytes.size() >= longestSequence) {
        return sequence(bytes.size(), none);
    }
    return {};
}

/// ESC [ or ESC O, then parameters (digits and ';'), then one final byte.
DecodedKey decodeSequence(std::span<const std::uint8_t> bytes, bool complete) {
    bool csi = bytes[1] == '[';
    std::size_t at = 2;
    if (csi && at < bytes.size() && bytes[at] == '[') {
        // The Linux console's F1-F5: ESC [ [ A to ESC [ [ E.
        if (at + 1 >= bytes.size()) {
            return unfinished(bytes, complete);
        }
        std::uint8_t letter = bytes[at + 1];
        int scan = letter >= 'A' && letter <= 'E' ? functionKey(1 + (letter - 'A')) : none;
        return sequence(at + 2, scan);
    }
    int firstNumber = 0;
    bool inFirst = true;
    while (at < bytes.size() && bytes[at] >= 0x30 && bytes[at] <= 0x3F) {
        if (bytes[at] >= '0' && bytes[at] <= '9' && inFirst) {
            firstNumber = firstNumber < 1000 ? firstNumber * 10 + (bytes[at] - '0') : firstNumber;
        } else {
            inFirst = false;
        }
        ++at;
    }
    while (at < bytes.size() && bytes[at] >= 0x20 && bytes[at] <= 0x2F) {
        ++at;
    }
    if (at >= bytes.size()) {
        return unfinished(bytes, complete);
    }
    std::uint8_t final = bytes[at];
    if (final < 0x40 || final > 0x7E) {
        // Not a sequence after all: drop its start, the byte is a key of its own.
        return sequence(at, none);
    }
    if (csi && final == '~') {
        return sequence(at + 1, scanOfNumber(firstNumber));
    }
    return sequence(at + 1, scanOfLetter(final));
}

} // namespace

DecodedKey decodeKey(std::span<const std::uint8_t> bytes, bool complete) {
    if (bytes.empty()) {
        return {};
    }
    std::uint8_t first = bytes[0];
    if (first == '\r' || first == '\n') {
        return oneCode(enter);
    }
    if (first != escapeByte) {
        return oneCode(first);
    }
    if (bytes.size() == 1) {
        return complete ? oneCode(escape) : DecodedKey{};
    }
    if (bytes[1] != '[' && bytes[1] != 'O') {
        // ESC, then another key typed at once.
        return oneCode(escape);
    }
    return decodeSequence(bytes, complete);
}

} // namespace keyboard
