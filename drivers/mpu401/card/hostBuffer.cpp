// The card's buffer toward the host. It holds kHostBufferSize bytes of
// recorded data: when it is full, a whole recorded message is refused, never a
// part of one (in UART mode, a byte), and counted as lost. Requests and end
// marks always find room; timing overflows that find none are owed and sent
// first once there is, so that the timing bytes after them still count right.
#include "cardState.h"

#include <algorithm>
#include <utility>

namespace mpu401 {

void pushToHost(State& s, std::uint8_t byte) {
    s.host.bytes.push_back(byte);
}

bool hostHasRoom(const State& s, std::size_t bytes) {
    return s.host.bytes.size() + bytes <= kHostBufferSize;
}

void payOwedOverflows(State& s) {
    for (; s.host.owedOverflows > 0; --s.host.owedOverflows) {
        pushToHost(s, MPU_TIMING_OVERFLOW);
    }
}

bool makeRoomForRecorded(State& s, std::size_t bytes) {
    if (!hostHasRoom(s, static_cast<std::size_t>(s.host.owedOverflows) + bytes)) {
        return false;
    }
    payOwedOverflows(s);
    return true;
}

void forgetOwedOverflows(State& s) {
    s.host.owedOverflows = 0;
}

void pushOverflow(State& s) {
    if (s.host.owedOverflows == 0 && hostHasRoom(s, 1)) {
        pushToHost(s, MPU_TIMING_OVERFLOW);
    } else {
        ++s.host.owedOverflows;
    }
}

void pushUartByte(State& s, std::uint8_t byte) {
    if (hostHasRoom(s, 1)) {
        pushToHost(s, byte);
    } else {
        ++s.kept.lost.uartBytes;
    }
}

void countLost(State& s, Lost what) {
    ++(what == Lost::message ? s.kept.lost.messages : s.kept.lost.marks);
}

std::size_t takeFromHost(State& s, std::span<std::uint8_t> out) {
    std::deque<std::uint8_t>& bytes = s.host.bytes;
    std::size_t count = std::min(out.size(), bytes.size());
    std::copy_n(bytes.begin(), count, out.begin());
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

void clearHostBuffer(State& s) {
    s.host.bytes.clear();
}

HostLoss takeLosses(State& s) {
    return std::exchange(s.kept.lost, HostLoss{});
}

} // namespace mpu401
