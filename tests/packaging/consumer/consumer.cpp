// Another program in C++ on <mpu401/mpu.h>: the adapter's name, the card's ROM
// version and its tempo, as the device library reports them, and the
// library's version. Like many a program it has strings and vectors of bytes
// of its own, whose inline functions the library's insides have too.
#include <mpu401/mpu.h>

#include <cstdio>
#include <string>
#include <vector>

int main() {
    MpuHandle* card = mpuOpen("MPU401", 0);
    if (card == nullptr) {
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
