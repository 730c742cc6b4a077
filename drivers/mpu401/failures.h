// Injected failures: the `fail` setting makes chosen driver calls fail with a
// chosen code, every time or only at their Nth occurrence.
//
// An item reads `CALL:CODE` or `CALL#N:CODE`. CALL is open, mode, info, param,
// read, write, close, or a command byte as two hex digits (a category 0x80
// request with that function). CODE is hex and not zero; N counts from 1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mpu401 {

/// The kinds of call that a failure can be attached to.
enum class CallKind { open, mode, info, param, read, write, close, command };

/// One call of the driver: its kind, and for a command its byte.
struct DriverCall {
    CallKind kind = CallKind::open;
    std::uint8_t command = 0;
};

struct FailItem {
    DriverCall call;
    unsigned occurrence = 0; // 0: every occurrence
    std::uint32_t code = 0;
};

/// Parses the value of the `fail` setting (items separated by commas). False
/// when any item is malformed.
bool parseFailItems(std::string_view text, std::vector<FailItem>& items);

/// The items of one open device with the count of each call made so far.
class FailurePlan {
  public:
    explicit FailurePlan(std::vector<FailItem> items = {});

    /// Counts one occurrence of `call`; the code it must fail with, if any.
    std::optional<std::uint32_t> check(DriverCall call);

  private:
    static constexpr std::size_t kindCount = 7;
    static std::size_t slot(DriverCall call);

    std::vector<FailItem> items_;
    std::array<unsigned, kindCount + 256> counts_{};
};

} // namespace mpu401
