/* A program of another package on libmpu401.so, written in C: what the library
 * does to its process at load, at the open and at its end.
 *
 *   libraryProbe ENDING
 *
 * It prints the layout of the header's records, the versions of the header
 * and of the library, its state before the open ("load: ...") and after it
 * ("open: ..."): its threads, the signals blocked and those not at their
 * default action. Then it sounds a note in UART mode and ends as ENDING says,
 * without closing the device: "return" from main, "exit" with exit(3), "wait"
 * for a signal, "own" with a SIGTERM handler of its own (set before the open)
 * that makes it exit(4); or "close" closes it ("closed: ..."), opens and closes
 * it again ("again: ...", "closed: ...") and returns. An open that fails shows
 * the state after it ("failed: ..."). */
#define _POSIX_C_SOURCE 200809L

#include <mpu401/mpu.h>

#include <dirent.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const struct {
    int number;
    const char* name;
} watched[] = {{SIGINT, "INT"},   {SIGTERM, "TERM"}, {SIGHUP, "HUP"},  {SIGQUIT, "QUIT"},
               {SIGPIPE, "PIPE"}, {SIGTSTP, "TSTP"}, {SIGCONT, "CONT"}};

/* The probe ends with its device open on purpose, to see the library finish
 * it; in a build with AddressSanitizer the handle it never closes is not a
 * leak to report. */
const char* __asan_default_options(void);
const char* __asan_default_options(void) {
    return "detect_leaks=0";
}

static volatile sig_atomic_t ownSignal = 0;

static void onOwnSignal(int number) {
    ownSignal = number;
}

static int threads(void) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    struct dirent* entry;
    while (tasks != NULL && (entry = readdir(tasks)) != NULL) {
        count += entry->d_name[0] != '.';
    }
    if (tasks != NULL) {
        closedir(tasks);
    }
    return count;
}

static void showState(const char* when) {
    sigset_t blocked;
    size_t i;
    int any = 0;
    sigprocmask(SIG_BLOCK, NULL, &blocked);
    printf("%s: threads %d, blocked", when, threads());
    for (i = 0; i < sizeof watched / sizeof watched[0]; ++i) {
        if (sigismember(&blocked, watched[i].number)) {
            printf(" %s", watched[i].name);
            any = 1;
        }
    }
    printf("%s, not default", any ? "" : " -");
    any = 0;
    for (i = 0; i < sizeof watched / sizeof watched[0]; ++i) {
        struct sigaction action;
        sigaction(watched[i].number, NULL, &action);
        if (action.sa_handler != SIG_DFL) {
            printf(" %s", watched[i].name);
            any = 1;
        }
    }
    printf("%s\n", any ? "" : " -");
    fflush(stdout);
}

/* Opens the device in UART mode and shows the state after it as `when`, or
 * as "failed". */
static MpuHandle* openShowing(const char* when) {
    MpuHandle* card = mpuOpenUart("MPU401", 0);
    showState(card != NULL ? when : "failed");
    return card;
}

int main(int argc, char** argv) {
    const char* ending = argc > 1 ? argv[1] : "return";
    const uint8_t noteOn[] = {0x90, 0x3c, 0x40};
    MpuHandle* card;

    printf("layout %u %u %u %u %u %u %u\n", (unsigned)sizeof(MpuHandle),
           (unsigned)offsetof(MpuHandle, hFile), (unsigned)offsetof(MpuHandle, info),
           (unsigned)offsetof(MpuHandle, lastResult), (unsigned)sizeof(MpuDeviceInfo),
           (unsigned)offsetof(MpuDeviceInfo, channels), (unsigned)offsetof(MpuDeviceInfo, banks));
    printf("codes %x %x %x %x\n", (unsigned)MPU_ERR_TIMEOUT, (unsigned)MPU_ERR_GENERAL,
           (unsigned)MPU_CMD_UART_MODE, (unsigned)MPU_DATA_END);
    printf("version %d.%d.%d %s\n", MPU401_VERSION_MAJOR, MPU401_VERSION_MINOR,
           MPU401_VERSION_PATCH, mpuLibraryVersion());
    if (strcmp(ending, "own") == 0) {
        struct sigaction own;
        memset(&own, 0, sizeof own);
        own.sa_handler = onOwnSignal;
        sigemptyset(&own.sa_mask);
        sigaction(SIGTERM, &own, NULL);
    }
    showState("load");

    card = openShowing("open");
    if (card == NULL) {
        return 1;
    }
    if (mpuWrite(card, noteOn, sizeof noteOn) != (int16_t)sizeof noteOn) {
        printf("%s\n", mpuErrorText(card->lastResult));
        return 1;
    }
    printf("sounding\n");
    fflush(stdout);

    if (strcmp(ending, "close") == 0) {
        mpuClose(card);
        showState("closed");
        card = openShowing("again");
        if (card == NULL) {
            return 1;
        }
        mpuClose(card);
        showState("closed");
        return 0;
    }
    if (strcmp(ending, "exit") == 0) {
        exit(3);
    }
    if (strcmp(ending, "wait") == 0 || strcmp(ending, "own") == 0) {
        printf("waiting\n");
        fflush(stdout);
        while (ownSignal == 0) {
            pause();
        }
        printf("own handler %d\n", (int)ownSignal);
        exit(4);
    }
    return 0;
}
