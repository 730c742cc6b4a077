// QUILBER: shows what the "MPU401" driver and the MPU-401 card report about
// themselves: adapter type, channels and banks, ROM version, revision and tempo.
#include "mpu.h"
#include "os2.h"
#include "programEnd.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr char deviceName[] = "MPU401";
constexpr std::uint16_t openMode = 0;

// Stands in the place of a failed request's text.
void printRequestError(const MpuHandle* device) {
    std::printf("\n%s(%x)\n", mpuErrorText(device->lastResult),
                static_cast<unsigned>(device->lastResult));
}

} // namespace

int main() {
    std::printf("OS/2 Generic MPU-401 Data display.\n");
    std::printf("%s\n", copyrightLine);

    MpuHandle* device = mpuOpen(deviceName, openMode);
    if (device == nullptr) {
        endWithoutDevice();
    }

    // The driver ends the text with a zero inside the field; the precision keeps
    // a full field from being read beyond its end.
    const MpuDeviceInfo& info = device->info;
    std::printf("Adapter Type: %.*s\n", static_cast<int>(sizeof(info.adapterType)),
                info.adapterType);
    std::printf("%u Channels in %u bank(s)\n\n", static_cast<unsigned>(info.channels),
                static_cast<unsigned>(info.banks));

    std::uint8_t version = 0;
    std::uint8_t revision = 0;
    std::uint8_t tempo = 0;
    bool allAnswered = true;

    if (mpuRequest(device, MPU_REQ_VERSION, &version) == -1) {
        printRequestError(device);
        allAnswered = false;
    } else {
        std::printf("ROM Version: %x.%x", static_cast<unsigned>(version >> 4),
                    static_cast<unsigned>(version & 0x0F));
    }

    if (mpuRequest(device, MPU_REQ_REVISION, &revision) == -1) {
        printRequestError(device);
        allAnswered = false;
    } else {
        std::printf(", Revision: %2x\n\n", static_cast<unsigned>(revision));
    }

    if (mpuRequest(device, MPU_REQ_TEMPO, &tempo) == -1) {
        printRequestError(device);
        allAnswered = false;
    } else {
        std::printf("Current Tempo: %u\n\n", static_cast<unsigned>(tempo));
    }

    // The close resets the card; its outcome is not reported.
    mpuClose(device);
    return allAnswered ? 0 : 1;
}
