// The console's key codes, as a PC keyboard gives them: ESC 27, Enter 13, and
// the keys that come as two codes, 0xE0 and the key's PC scan code. The one
// table of those scan codes, for the terminal's key decoder and the script's
// key names alike.
#pragma once

#include <string_view>

namespace machine::keys {

inline constexpr int escape = 27;
inline constexpr int enter = 13;
inline constexpr int tab = 9;
inline constexpr int backspace = 8;
inline constexpr int space = 32;

/// The first of the two codes of a key that comes as two.
inline constexpr int extendedPrefix = 0xE0;

/// The PC scan codes of the keys that come as two codes.
enum Scan : int {
    none = 0,
    up = 0x48,
    down = 0x50,
    left = 0x4B,
    right = 0x4D,
    home = 0x47,
    end = 0x4F,
    pageUp = 0x49,
    pageDown = 0x51,
    insert = 0x52,
    del = 0x53,
    f1 = 0x3B, // F1 to F10 follow each other
    f10 = 0x44,
    f11 = 0x85,
    f12 = 0x86,
};

/// The scan code of the function key F`number` (1 to 12); none for another number.
constexpr int functionKey(int number) {
    if (number >= 1 && number <= 10) {
        return f1 + (number - 1);
    }
    return number == 11 ? f11 : number == 12 ? f12 : none;
}

/// The keys that come as two codes, by the names that scripts give them.
struct NamedScan {
    std::string_view name;
    int scan;
};

inline constexpr NamedScan namedScans[] = {
    {"up", up},
    {"down", down},
    {"left", left},
    {"right", right},
    {"home", home},
    {"end", end},
    {"pgup", pageUp},
    {"pgdn", pageDown},
    {"ins", insert},
    {"del", del},
    {"f1", functionKey(1)},
    {"f2", functionKey(2)},
    {"f3", functionKey(3)},
    {"f4", functionKey(4)},
    {"f5", functionKey(5)},
    {"f6", functionKey(6)},
    {"f7", functionKey(7)},
    {"f8", functionKey(8)},
    {"f9", functionKey(9)},
    {"f10", functionKey(10)},
    {"f11", functionKey(11)},
    {"f12", functionKey(12)},
};

} // namespace machine::keys
