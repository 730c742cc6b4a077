// Parsing a typed line of hexadecimal digit pairs.
#include "hexLine.h"

#include <limits>

namespace {

// Only ASCII digits count; bytes 0x80 and above never do, whatever the locale.
bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

} // namespace

int hexDigitValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    char upper = digit >= 'a' ? static_cast<char>(digit - ('a' - 'A')) : digit;
    return upper - 'A' + 10;
}

std::int16_t parseHexLine(const char* line, std::uint8_t* sendBlock) {
    std::int16_t stored = 0;
    for (const char* at = line; at[0] != '\0' && at[1] != '\0'; at += 2) {
        if (!isHexDigit(at[0]) || !isHexDigit(at[1])) {
            return -1;
        }
        sendBlock[stored] =
            static_cast<std::uint8_t>(hexDigitValue(at[0]) << 4 | hexDigitValue(at[1]));
        ++stored;
        // The count is 16 bits wide: pairs beyond what it can name are not taken.
        if (stored == std::numeric_limits<std::int16_t>::max()) {
            break;
        }
    }
    return stored;
}
