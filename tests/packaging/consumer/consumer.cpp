// Another program in C++ on <mpu401/mpu.h>: the adapter's name, the card's ROM
// version and its tempo, as the device library reports them, and the
// library's version. Like many a program it has strings and vectors of bytes
// of its own, and a function whose name the library's own insides use.
#include <mpu401/mpu.h>

#include <cstdio>
#include <string>
#include <vector>

// A program that ports the same system's programs may well have its own.
extern "C" int DosOpen(const char* name) {
    return name == nullptr ? -1 : 0;
}

int main() {
    MpuHandle* card = mpuOpen("MPU401", 0);
    if (card == nullptr || DosOpen("MPU401") != 0) {
        std::fprintf(stderr, "consumer: cannot open the MPU401 device\n");
        return 1;
    }
    std::vector<std::uint8_t> replies;
    for (std::uint8_t request : {MPU_REQ_VERSION, MPU_REQ_TEMPO}) {
        std::uint8_t reply = 0;
        if (mpuRequest(card, request, &reply) == -1) {
            std::fprintf(stderr, "consumer: %s\n", mpuErrorText(card->lastResult));
            mpuClose(card);
            return 1;
        }
        replies.push_back(reply);
    }
    std::string line = std::string(card->info.adapterType) + ": version " +
                       std::to_string(replies[0] >> 4) + "." + std::to_string(replies[0] & 0x0F) +
                       ", tempo " + std::to_string(replies[1]) + ", library " + mpuLibraryVersion();
    std::printf("%s\n", line.c_str());
    mpuClose(card);
    return 0;
}
