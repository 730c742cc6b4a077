/* A program of another package that hands the driver its settings and takes
 * its lines itself, as a program with a window of its own would: each line
 * the driver has for a person comes to its handler (and is printed here as
 * "driver: LINE"), each refusal's reason through mpuOpenFailure ("refused:
 * LINE"). The MPU401 variable is never read.
 *
 *   settingsInCode SETTINGS
 *
 * It tries a bad setting, a device that does not exist, then SETTINGS: opens
 * the device, tries a second open, plays a note in UART mode and closes; then
 * it gives the lines back to standard error and tries the bad setting once
 * more. */
#include <mpu401/mpu.h>

#include <stdio.h>

static void takeLine(const char* line, void* context) {
    printf("%s: %s\n", (const char*)context, line);
}

static void showRefusal(const char* what) {
    const char* why = mpuOpenFailure();
    printf("%s refused: %s\n", what, why != NULL ? why : "(no reason)");
}

int main(int argc, char** argv) {
    static const uint8_t note[] = {0x90, 0x3C, 0x64};
    MpuHandle* card;

    if (argc != 2) {
        fprintf(stderr, "usage: settingsInCode SETTINGS\n");
        return 2;
    }
    mpuSetMessageHandler(takeLine, "driver");
    if (mpuConfigure("clock=virtual tempo=300") == -1) {
        showRefusal("tempo=300");
    }
    if (mpuOpen("MPU402", 0) == NULL) {
        showRefusal("MPU402");
    }
    if (mpuConfigure(argv[1]) == -1) {
        showRefusal("the settings");
        return 1;
    }
    card = mpuOpenUart("MPU401", 0);
    if (card == NULL) {
        showRefusal("the open");
        return 1;
    }
    printf("opened %s, %s\n", card->info.adapterType,
           mpuOpenFailure() == NULL ? "no reason left" : mpuOpenFailure());
    if (mpuOpen("MPU401", 0) == NULL) {
        showRefusal("a second open");
    }
    if (mpuWrite(card, note, sizeof note) != (int16_t)sizeof note) {
        printf("write failed: %s\n", mpuErrorText(card->lastResult));
    }
    mpuClose(card);

    mpuSetMessageHandler(NULL, NULL);
    if (mpuConfigure("clock=virtual tempo=300") == -1) {
        showRefusal("tempo=300");
    }
    return 0;
}
