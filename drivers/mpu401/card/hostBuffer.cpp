// The card's buffer toward the host. It holds kHostBufferSize bytes of
// recorded data: when it is full, a whole recorded message is refused, never a
// part of one (in UART mode, a byte), and counted as lost. Requests and end
// marks always find room; timing overflows that find none are owed and sent
// first once there is, so that the timing bytes after them still count right.
#include "cardState.h"

namespace mpu401 {

void pushToHost(State& s, std::uint8_t byte) {
    s.toHost.push_back(byte);
}

bool hostHasRoom(const State& s, std::size_t bytes) {
    return s.toHost.size() + bytes <= kHostBufferSize;
}

void payOwedOverflows(State& s) {
    for (; s.owedOverflows > 0; --s.owedOverflows) {
        pushToHost(s, MPU_TIMING_OVERFLOW);
    }
}

bool makeRoomForRecorded(State& s, std::size_t bytes) {
    if (!hostHasRoom(s, static_cast<std::size_t>(s.owedOverflows) + bytes)) {
        return false;
    }
    payOwedOverflows(s);
    return true;
}

void recordOverflow(State& s) {
    if (s.owedOverflows == 0 && hostHasRoom(s, 1)) {
        pushToHost(s, MPU_TIMING_OVERFLOW);
    } else {
        ++s.owedOverflows;
    }
    s.referenceTick += MPU_OVERFLOW_TICKS;
}

void pushUartByte(State& s, std::uint8_t byte) {
    if (hostHasRoom(s, 1)) {
        pushToHost(s, byte);
    } else {
        ++s.lost.uartBytes;
    }
}

} // namespace mpu401
