/* A program of another package that ends a read with no end from a second
 * thread, by closing the device, as it would end a reader that nothing comes
 * to: ROUNDS times a fresh open, the first thread waiting in mpuRead (in every
 * other round mpuReadTimeout, for a minute) while the second closes the
 * device, a little later each round and at once in the first, so that the
 * close finds the read before it began, waiting, and in between.
 *
 *   closeWhileReading ROUNDS     prints "closed N times while a read waited"
 *
 * The read must come back with -1 every time, and the process stays clean:
 * the tests build it with AddressSanitizer and run it under valgrind. After
 * the -1 the reading thread does not touch the handle again, as the close's
 * page says. */
#define _POSIX_C_SOURCE 200809L

#include <mpu401/mpu.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef struct Closing {
    MpuHandle* card;
    long delayMs;
} Closing;

static void* closeLater(void* argument) {
    Closing* closing = (Closing*)argument;
    struct timespec delay;
    delay.tv_sec = 0;
    delay.tv_nsec = closing->delayMs * 1000000L;
    nanosleep(&delay, NULL);
    mpuClose(closing->card);
    return NULL;
}

/* Reads until the read fails, as a reader thread does: 0 when it did. */
static int readUntilClosed(MpuHandle* card, int timed) {
    uint8_t block[20];
    int16_t count;
    do {
        count = timed ? mpuReadTimeout(card, block, sizeof block, 60000)
                      : mpuRead(card, block, sizeof block);
    } while (count >= 0);
    return 0;
}

int main(int argc, char** argv) {
    long rounds = argc == 2 ? strtol(argv[1], NULL, 10) : 0;
    long round;
    if (rounds < 1) {
        fprintf(stderr, "usage: closeWhileReading ROUNDS\n");
        return 2;
    }
    for (round = 0; round < rounds; ++round) {
        Closing closing;
        pthread_t closer;
        closing.card = mpuOpen("MPU401", 0);
        closing.delayMs = round % 10;
        if (closing.card == NULL) {
            fprintf(stderr, "closeWhileReading: %s\n", mpuOpenFailure());
            return 1;
        }
        if (pthread_create(&closer, NULL, closeLater, &closing) != 0) {
            fprintf(stderr, "closeWhileReading: no second thread\n");
            return 1;
        }
        readUntilClosed(closing.card, (int)(round % 2));
        pthread_join(closer, NULL);
    }
    printf("closed %ld times while a read waited\n", rounds);
    return 0;
}
