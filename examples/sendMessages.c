/* sendMessages: sends MIDI messages to the card's MIDI OUT at once, with the
 * card in its intelligent mode, through "want to send data".
 *
 *   cc sendMessages.c $(pkg-config --cflags --libs mpu401) -o sendMessages
 *   ./sendMessages f07e7f0901f7 c005 b00764 903c64
 *
 * Each argument is one message in hexadecimal: a channel message, whose
 * status byte may be left out to repeat the one before (running status), or
 * a system exclusive message from 0xF0 to 0xF7. A channel message goes after
 * 0xD0 (want to send data on track 1), a system exclusive one after 0xDF; the
 * card sends the bytes that follow as one message at once, outside any play
 * and record, and they never count as track data. Every message is checked
 * before the device is opened; the close resets the card, which ends the
 * notes still sounding. */
#include <mpu401/mpu.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#define LONGEST 256
#define SYSEX 0xF0
#define SYSEX_END 0xF7

/* Reads a message's hexadecimal pairs into bytes: its length, or 0 when it is
 * not one. `status` is the running status before it and the one after it. */
static size_t parseMessage(const char* text, uint8_t bytes[LONGEST], uint8_t* status) {
    size_t length = 0;
    size_t i;
    size_t data;
    size_t wanted;
    for (; text[0] != '\0'; text += 2) {
        char pair[3];
        if (!isxdigit((unsigned char)text[0]) || !isxdigit((unsigned char)text[1]) ||
            length == LONGEST) {
            return 0;
        }
        pair[0] = text[0];
        pair[1] = text[1];
        pair[2] = '\0';
        bytes[length++] = (uint8_t)strtoul(pair, NULL, 16);
    }
    if (length == 0) {
        return 0;
    }
    if (bytes[0] == SYSEX) {
        for (i = 1; i + 1 < length; ++i) {
            if (bytes[i] >= 0x80) {
                return 0;
            }
        }
        return length >= 2 && bytes[length - 1] == SYSEX_END ? length : 0;
    }
    if (bytes[0] >= 0x80 && bytes[0] <= 0xEF) {
        *status = bytes[0];
        data = length - 1;
    } else {
        data = length;
    }
    /* One data byte for program change and channel pressure, two for the rest. */
    wanted = *status >= 0xC0 && *status <= 0xDF ? 1 : 2;
    for (i = length - data; i < length; ++i) {
        if (bytes[i] >= 0x80) {
            return 0;
        }
    }
    return *status != 0 && data == wanted ? length : 0;
}

/* Says what failed, with the text of the card's result code, and closes the
 * device; gives 1. */
static int failed(MpuHandle* card, const char* what, const char* message) {
    fprintf(stderr, "sendMessages: %s %s: %s\n", what, message, mpuErrorText(card->lastResult));
    mpuClose(card);
    return 1;
}

int main(int argc, char** argv) {
    uint8_t bytes[LONGEST];
    uint8_t status = 0;
    MpuHandle* card;
    int i;

    if (argc < 2) {
        fprintf(stderr, "usage: sendMessages MESSAGE...\n"
                        "  MESSAGE: hexadecimal pairs, such as 903c64, or f07e7f0901f7\n");
        return 2;
    }
    for (i = 1; i < argc; ++i) {
        if (parseMessage(argv[i], bytes, &status) == 0) {
            fprintf(stderr,
                    "sendMessages: %s is no MIDI message: give a channel message (its status "
                    "may repeat the one before) or a system exclusive one\n",
                    argv[i]);
            return 2;
        }
    }
    card = mpuOpen("MPU401", 0);
    if (card == NULL) {
        fprintf(stderr, "sendMessages: cannot open the MPU401 device\n");
        return 1;
    }
    status = 0;
    for (i = 1; i < argc; ++i) {
        int16_t length = (int16_t)parseMessage(argv[i], bytes, &status);
        /* The parameter byte is not used by these commands. */
        uint8_t unused = 0;
        uint8_t command = bytes[0] == SYSEX ? MPU_CMD_WANT_TO_SEND_SYSTEM : MPU_CMD_WANT_TO_SEND;
        if (mpuCommandData(card, command, &unused, 0) == -1) {
            return failed(card, "cannot announce", argv[i]);
        }
        if (mpuWrite(card, bytes, length) != length) {
            return failed(card, "cannot send", argv[i]);
        }
    }
    printf("sent %d messages\n", argc - 1);
    mpuClose(card);
    return 0;
}
