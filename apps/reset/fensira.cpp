// FENSIRA: resets the MPU-401 card through the "MPU401" driver and says whether
// the driver accepted the reset.
#include "mpu.h"
#include "os2.h"
#include "programEnd.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr char deviceName[] = "MPU401";
constexpr std::uint16_t openMode = 0;

} // namespace

int main() {
    std::printf("OS/2 Generic MPU-401 Reset.\n");
    std::printf("%s\n", copyrightLine);

    MpuHandle* device = mpuOpen(deviceName, openMode);
    if (device == nullptr) {
        endWithoutDevice();
    }

    // A reset that the driver refused is a failure of the program's one job.
    int result = 0;
    if (mpuCommand(device, MPU_CMD_RESET) == -1) {
        std::printf("%s\n", mpuErrorText(device->lastResult));
        result = 1;
    } else {
        std::printf("Reset Successful.\n");
    }

    // The close resets the card once more; its outcome is not reported.
    mpuClose(device);
    DosExit(EXIT_PROCESS, result);
}
