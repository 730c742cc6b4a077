// Fuzz target: the card driven by arbitrary host commands, data-stream writes,
// MIDI IN bytes (some dated ahead of the present) and the passing of time. Whatever arrives, the
// card must not crash, must keep its host buffer bounded and must never go back in time.
#include "card.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

class CountingSink : public mpu401::MidiSink {
  public:
    void midiOut(std::span<const std::uint8_t> bytes, machine::Time) override {
        if (bytes.empty()) {
            std::abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CountingSink sink;
    mpu401::Card card(mpu401::CardSettings{}, sink);
    machine::Time now{0};
    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        std::uint8_t op = next();
        switch (op % 6) {
        case 0:
            card.command(next());
            break;
        case 1: {
            std::uint8_t command = next();
            card.commandWithData(command, next());
            break;
        }
        case 2: {
            std::size_t length = next() % 8;
            std::array<std::uint8_t, 8> bytes{};
            for (std::size_t i = 0; i < length; ++i) {
                bytes[i] = next();
            }
            card.hostWrite(std::span(bytes.data(), length));
            break;
        }
        case 3: {
            // The low bits give the length, the others how far ahead of the
            // present the input is dated (a port's clock may run ahead).
            std::uint8_t head = next();
            std::size_t length = head % 8;
            std::array<std::uint8_t, 8> bytes{};
            for (std::size_t i = 0; i < length; ++i) {
                bytes[i] = next();
            }
            machine::Time arrival = now + std::chrono::microseconds((head >> 3) * 6007);
            card.midiIn(std::span(bytes.data(), length), arrival, now);
            break;
        }
        case 4: {
            now += std::chrono::microseconds(next() * 997);
            auto due = card.nextDue();
            if (due && *due < now - std::chrono::seconds(3600)) {
                std::abort();
            }
            card.advance(now);
            break;
        }
        default: {
            std::array<std::uint8_t, 20> block{};
            card.hostRead(block);
            break;
        }
        }
        if (card.hostPending() > (1u << 20)) {
            std::abort();
        }
    }
    return 0;
}
