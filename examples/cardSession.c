/* cardSession: sends the card the commands, data and reads given on its
 * command line, in that order, and prints what the card sends back: a way
 * to try any order of the card's commands and see what it does.
 *
 *   cc cardSession.c $(pkg-config --cflags --libs mpu401) -o cardSession
 *   MPU401="clock=virtual out=log:out.log" ./cardSession ec=01 0a r w:00903c40 r
 *
 * Each argument is one step, bytes in hexadecimal:
 *   CC      a command (mpuCommand), or a request 0xA0-0xAF (mpuRequest),
 *           whose reply is printed as "reply XX"
 *   CC=DD   a command with its data byte (mpuCommandData): ec=03 sets the
 *           active tracks to 1 and 2
 *   w:HEX   a write to the data stream (mpuWrite): a track's answer, or a
 *           message after want to send data (d0=00 w:903c40)
 *   r       one read (mpuRead), printed as "read: f0 f1", or "read: -"
 *   r:XX    reads until the byte XX has come, "read: ..." for each read
 * A read that finds nothing lets the card's time pass until something is
 * due. A step that fails ends the session with its result's text; r:XX
 * gives up after a thousand reads without the byte, so that no session
 * waits for ever on the virtual clock. The close resets the card. */
#include <mpu401/mpu.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define LONGEST 256
#define READS_FOR_A_BYTE 1000

/* Reads hexadecimal pairs into bytes: their count, or 0 when the text is not
 * one or more pairs. */
static size_t parseHex(const char* text, uint8_t bytes[LONGEST]) {
    size_t length = 0;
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
    return length;
}

/* One byte in hexadecimal, and nothing after it. */
static int parseByte(const char* text, uint8_t* byte) {
    uint8_t bytes[LONGEST];
    if (strlen(text) != 2 || parseHex(text, bytes) != 1) {
        return 0;
    }
    *byte = bytes[0];
    return 1;
}

/* Whether a step is one that the session takes. */
static int isStep(const char* step) {
    uint8_t bytes[LONGEST];
    uint8_t byte;
    if (strcmp(step, "r") == 0) {
        return 1;
    }
    if (strncmp(step, "r:", 2) == 0) {
        return parseByte(step + 2, &byte);
    }
    if (strncmp(step, "w:", 2) == 0) {
        return parseHex(step + 2, bytes) > 0;
    }
    if (strlen(step) == 5 && step[2] == '=') {
        char command[3] = {step[0], step[1], '\0'};
        return parseByte(command, &byte) && parseByte(step + 3, &byte);
    }
    return parseByte(step, &byte);
}

/* One read, printed; the count read, or -1. `wanted` is set when it came. */
static int16_t readOnce(MpuHandle* card, int want, uint8_t wanted, int* seen) {
    uint8_t block[64];
    int16_t count = mpuRead(card, block, sizeof block);
    int16_t i;
    if (count == -1) {
        return -1;
    }
    printf("read:");
    for (i = 0; i < count; ++i) {
        printf(" %02x", block[i]);
        if (want && block[i] == wanted) {
            *seen = 1;
        }
    }
    printf(count == 0 ? " -\n" : "\n");
    return count;
}

/* Does one step: 1, or 0 with a message when it failed. */
static int doStep(MpuHandle* card, const char* step) {
    uint8_t bytes[LONGEST];
    uint8_t command;
    uint8_t value;
    int16_t result = 0;
    if (strcmp(step, "r") == 0) {
        result = readOnce(card, 0, 0, NULL);
    } else if (strncmp(step, "r:", 2) == 0) {
        int seen = 0;
        int reads;
        parseByte(step + 2, &value);
        for (reads = 0; reads < READS_FOR_A_BYTE && !seen && result != -1; ++reads) {
            result = readOnce(card, 1, value, &seen);
        }
        if (result != -1 && !seen) {
            fprintf(stderr, "cardSession: %s: no 0x%02x in %d reads\n", step, value,
                    READS_FOR_A_BYTE);
            return 0;
        }
    } else if (strncmp(step, "w:", 2) == 0) {
        int16_t length = (int16_t)parseHex(step + 2, bytes);
        result = mpuWrite(card, bytes, length) == length ? 0 : -1;
    } else if (step[2] == '=') {
        char text[3] = {step[0], step[1], '\0'};
        parseByte(text, &command);
        parseByte(step + 3, &value);
        result = mpuCommandData(card, command, &value, 0);
    } else {
        parseByte(step, &command);
        if (command >= 0xA0 && command <= 0xAF) {
            result = mpuRequest(card, command, &value);
            if (result == 0) {
                printf("reply %02x\n", value);
            }
        } else {
            result = mpuCommand(card, command);
        }
    }
    if (result == -1) {
        fprintf(stderr, "cardSession: %s: %s\n", step, mpuErrorText(card->lastResult));
        return 0;
    }
    return 1;
}

int main(int argc, char** argv) {
    MpuHandle* card;
    int status = 0;
    int i;

    if (argc < 2) {
        fprintf(stderr, "usage: cardSession STEP...\n"
                        "  STEP: CC (command), CC=DD (command and data), w:HEX (write), "
                        "r (read), r:XX (read until XX)\n");
        return 2;
    }
    for (i = 1; i < argc; ++i) {
        if (!isStep(argv[i])) {
            fprintf(stderr, "cardSession: %s is no step: give CC, CC=DD, w:HEX, r or r:XX\n",
                    argv[i]);
            return 2;
        }
    }
    card = mpuOpen("MPU401", 0);
    if (card == NULL) {
        fprintf(stderr, "cardSession: cannot open the MPU401 device\n");
        return 1;
    }
    for (i = 1; i < argc && status == 0; ++i) {
        status = doStep(card, argv[i]) ? 0 : 1;
    }
    fflush(stdout);
    mpuClose(card);
    return status;
}
