// Another program in C++ on <mpu401/mpu.h>: the adapter's name, the card's ROM
// version and its tempo, as the device library reports them.
#include <mpu401/mpu.h>

#include <cstdio>

int main() {
    MpuHandle* card = mpuOpen("MPU401", 0);
    if (card == nullptr) {
        std::fprintf(stderr, "consumer: cannot open the MPU401 device\n");
        return 1;
    }
    std::uint8_t version = 0;
    std::uint8_t tempo = 0;
    if (mpuRequest(card, MPU_REQ_VERSION, &version) == -1 ||
        mpuRequest(card, MPU_REQ_TEMPO, &tempo) == -1) {
        std::fprintf(stderr, "consumer: %s\n", mpuErrorText(card->lastResult));
        mpuClose(card);
        return 1;
    }
    std::printf("%s: version %u.%u, tempo %u\n", card->info.adapterType, version >> 4,
                version & 0x0Fu, tempo);
    mpuClose(card);
    return 0;
}
