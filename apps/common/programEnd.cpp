// The end of a program that has no device to work with.
#include "programEnd.h"

#include "mpu.h"
#include "os2.h"

#include <cstdio>

void endWithoutDevice() {
    std::printf("%s\n", mpuErrorText(MPU_ERR_NOT_OPEN));
    DosExit(EXIT_PROCESS, 1);
}
