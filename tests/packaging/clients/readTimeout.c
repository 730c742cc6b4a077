/* A program of another package that reads with a time on the real clock while
 * nothing is due: mpuReadTimeout with 0 comes back at once and with MS after
 * at least MS milliseconds, each with 0 bytes; with -v it says how long each
 * took (what a person measures; the tests take only the lower bound).
 *
 *   readTimeout [-v] MS */
#define _POSIX_C_SOURCE 200809L

#include <mpu401/mpu.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double nowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

/* One read of `ms`: its count, and the time it took into *took. */
static int16_t timedRead(MpuHandle* card, int32_t ms, double* took) {
    uint8_t block[20];
    double start = nowMs();
    int16_t count = mpuReadTimeout(card, block, sizeof block, ms);
    *took = nowMs() - start;
    return count;
}

int main(int argc, char** argv) {
    int verbose = argc == 3 && strcmp(argv[1], "-v") == 0;
    long ms = argc == 2 + verbose ? strtol(argv[1 + verbose], NULL, 10) : 0;
    MpuHandle* card;
    double took = 0;
    int16_t count;
    int status = 0;

    if (ms < 1) {
        fprintf(stderr, "usage: readTimeout [-v] MS\n");
        return 2;
    }
    card = mpuOpen("MPU401", 0);
    if (card == NULL) {
        fprintf(stderr, "readTimeout: %s\n", mpuOpenFailure());
        return 1;
    }
    count = timedRead(card, 0, &took);
    printf("0 ms: %d bytes\n", count);
    if (verbose) {
        printf("  took %.3f ms\n", took);
    }
    count = timedRead(card, (int32_t)ms, &took);
    printf("%ld ms: %d bytes, %s\n", ms, count, took >= (double)ms ? "in its time" : "too soon");
    if (verbose) {
        printf("  took %.3f ms\n", took);
    }
    status = count == 0 && took >= (double)ms ? 0 : 1;
    mpuClose(card);
    return status;
}
