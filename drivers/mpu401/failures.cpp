// The `fail` setting's items and the per-device count of calls.
#include "failures.h"

#include <charconv>
#include <utility>

namespace mpu401 {

namespace {

struct NamedCall {
    std::string_view name;
    CallKind kind;
};

constexpr NamedCall namedCalls[] = {
    {"open", CallKind::open},   {"mode", CallKind::mode}, {"info", CallKind::info},
    {"param", CallKind::param}, {"read", CallKind::read}, {"write", CallKind::write},
    {"close", CallKind::close},
};

// The whole text must be hex digits: from_chars takes no 0x prefix, and stopping early at a stray
// character counts as failure. The callers' limits of 2 and 8 digits keep the value within a byte
// and 32 bits.
bool parseHex(std::string_view text, std::size_t maxDigits, std::uint32_t& value) {
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

bool parseCall(std::string_view text, DriverCall& call) {
    for (const NamedCall& named : namedCalls) {
        if (text == named.name) {
            call = {named.kind, 0};
            return true;
        }
    }
    // A command byte needs both digits, so "0f" is accepted and "f" is not.
    std::uint32_t byte = 0;
    if (text.size() != 2 || !parseHex(text, 2, byte)) {
        return false;
    }
    call = {CallKind::command, static_cast<std::uint8_t>(byte)};
    return true;
}

// Splits call[#count]:code. The count is decimal and the code hex, so "read#10:10" fails the tenth
// read with code 16.
bool parseItem(std::string_view text, FailItem& item) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string_view callText = text.substr(0, colon);
    std::string_view codeText = text.substr(colon + 1);
    // Zero stands for every occurrence, which is why a written "#0" is refused below.
    item.occurrence = 0;
    std::size_t hash = callText.find('#');
    if (hash != std::string_view::npos) {
        std::string_view count = callText.substr(hash + 1);
        callText = callText.substr(0, hash);
        auto [end, ec] =
            std::from_chars(count.data(), count.data() + count.size(), item.occurrence, 10);
        if (count.empty() || ec != std::errc() || end != count.data() + count.size() ||
            item.occurrence == 0) {
            return false;
        }
    }
    return parseCall(callText, item.call) && parseHex(codeText, 8, item.code) && item.code != 0;
}

} // namespace

// An empty text or a trailing comma fails, since an empty item has no colon. On failure, items
// keeps those parsed before the bad one.
bool parseFailItems(std::string_view text, std::vector<FailItem>& items) {
    items.clear();
    while (true) {
        std::size_t comma = text.find(',');
        FailItem item;
        if (!parseItem(text.substr(0, comma), item)) {
            return false;
        }
        items.push_back(item);
        if (comma == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(comma + 1);
    }
}

FailurePlan::FailurePlan(std::vector<FailItem> items) : items_(std::move(items)) {}

// Named kinds are counted by kind; command bytes follow from kindCount on, each with its own
// count.
std::size_t FailurePlan::slot(DriverCall call) {
    if (call.kind == CallKind::command) {
        return kindCount + call.command;
    }
    return static_cast<std::size_t>(call.kind);
}

// Counts the call even when nothing matches. The first matching item wins: with "read#2:6,read:5"
// the second read gets 6 and the others 5, but in reverse order every read gets 5.
std::optional<std::uint32_t> FailurePlan::check(DriverCall call) {
    unsigned occurrence = ++counts_[slot(call)];
    for (const FailItem& item : items_) {
        // parseCall stores command 0 for named kinds, so callers must pass 0 there too or nothing
        // matches.
        if (item.call.kind == call.kind && item.call.command == call.command &&
            (item.occurrence == 0 || item.occurrence == occurrence)) {
            return item.code;
        }
    }
    return std::nullopt;
}

} // namespace mpu401
