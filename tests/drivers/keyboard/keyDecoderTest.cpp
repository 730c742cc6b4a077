// The key decoding: the bytes that terminals send for keys, and the codes.
#include "keyboard/keyDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/// Every code of `bytes`, as a key read would give them once nothing more comes.
std::vector<int> decodeAll(const std::string& bytes) {
    std::vector<int> codes;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at,
                                           bytes.size() - at);
        keyboard::DecodedKey key = keyboard::decodeKey(rest, true);
        EXPECT_GT(key.used, 0u) << "stuck at " << at << " of " << bytes;
        if (key.used == 0) {
            break;
        }
        codes.insert(codes.end(), key.codes, key.codes + key.count);
        at += key.used;
    }
    return codes;
}

struct KeyCase {
    std::string bytes;
    std::vector<int> codes;
};

TEST(KeyDecoder, CodesOfEveryKnownKey) {
    const std::vector<KeyCase> cases = {
        {"a", {'a'}},
        {"\x7f", {0x7F}},
        {"\xe0", {0xE0}},
        {"\r", {13}},
        {"\n", {13}},
        {"\x1b", {27}},
        {"\x1b\x1b", {27, 27}},
        {"\x1bx", {27, 'x'}},
        {"\x1b[A", {0xE0, 0x48}},
        {"\x1b[B", {0xE0, 0x50}},
        {"\x1b[C", {0xE0, 0x4D}},
        {"\x1b[D", {0xE0, 0x4B}},
        {"\x1bOA", {0xE0, 0x48}},
        {"\x1bOD", {0xE0, 0x4B}},
        {"\x1b[1;5A", {0xE0, 0x48}},
        {"\x1b[H", {0xE0, 0x47}},
        {"\x1b[F", {0xE0, 0x4F}},
        {"\x1bOH", {0xE0, 0x47}},
        {"\x1bOF", {0xE0, 0x4F}},
        {"\x1b[1~", {0xE0, 0x47}},
        {"\x1b[7~", {0xE0, 0x47}},
        {"\x1b[4~", {0xE0, 0x4F}},
        {"\x1b[8~", {0xE0, 0x4F}},
        {"\x1b[2~", {0xE0, 0x52}},
        {"\x1b[3~", {0xE0, 0x53}},
        {"\x1b[3;5~", {0xE0, 0x53}},
        {"\x1b[5~", {0xE0, 0x49}},
        {"\x1b[6~", {0xE0, 0x51}},
        {"\x1bOP", {0xE0, 0x3B}},
        {"\x1bOQ", {0xE0, 0x3C}},
        {"\x1bOR", {0xE0, 0x3D}},
        {"\x1bOS", {0xE0, 0x3E}},
        {"\x1b[1;2P", {0xE0, 0x3B}},
        {"\x1b[[A", {0xE0, 0x3B}},
        {"\x1b[[E", {0xE0, 0x3F}},
        {"\x1b[11~", {0xE0, 0x3B}},
        {"\x1b[15~", {0xE0, 0x3F}},
        {"\x1b[17~", {0xE0, 0x40}},
        {"\x1b[21~", {0xE0, 0x44}},
        {"\x1b[23~", {0xE0, 0x85}},
        {"\x1b[24~", {0xE0, 0x86}},
        {"\x1b[24;5~", {0xE0, 0x86}},
        // Sequences of other keys (or none) are dropped whole, never an ESC.
        {"\x1b[99~", {}},
        {"\x1b[Z", {}},
        {"\x1b[200~x", {'x'}},
        {"\x1b[?1;2c", {}},
        {"\x1bOx", {}},
        {"\x1b[[Z", {}},
        {"\x1b[", {}},
        {"\x1b[12", {}},
        // A sequence broken by a byte that cannot end it: that byte is a key.
        {"\x1b[1\r", {13}},
        {"\x1b[A\x1b[Bq", {0xE0, 0x48, 0xE0, 0x50, 'q'}},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(decodeAll(c.bytes), c.codes) << "bytes of length " << c.bytes.size();
    }
}

TEST(KeyDecoder, WaitsForTheRest) {
    for (std::string start : {"\x1b", "\x1b[", "\x1bO", "\x1b[1;5", "\x1b[[", "\x1b[24"}) {
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(start.data()),
                                            start.size());
        EXPECT_EQ(keyboard::decodeKey(bytes, false).used, 0u) << start.size();
    }
    // A sequence that never ends is dropped once it is longer than any key's.
    std::string endless = "\x1b[" + std::string(40, '1');
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(endless.data()),
                                        endless.size());
    EXPECT_EQ(keyboard::decodeKey(bytes, false).used, endless.size());
    EXPECT_EQ(keyboard::decodeKey(bytes, false).count, 0);
}

} // namespace
