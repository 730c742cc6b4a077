/* uartTranspose: passes what arrives at the card's MIDI IN on to its MIDI OUT,
 * every note moved by a number of semitones, with the card in UART mode, in a
 * poll loop that waits on the card and on the terminal at once.
 *
 *   cc uartTranspose.c $(pkg-config --cflags --libs mpu401) -o uartTranspose
 *   ./uartTranspose -12          everything an octave lower; Enter ends it
 *
 * In UART mode the card is a plain MIDI interface: the bytes that arrive at
 * MIDI IN are read as they came, and the bytes written go out unchanged; the
 * card takes no command but the reset. A byte stream may leave out a status
 * byte that repeats (running status) and may carry real-time bytes (0xF8 to
 * 0xFF) in the middle of a message, so the bytes are put together into
 * messages here before they are changed. Notes (note-off, note-on and key
 * pressure) are moved; a note moved out of the keyboard is dropped, its
 * note-off with it; everything else goes on as it came.
 *
 * The program sleeps in poll(2) on the card's descriptor (readable while the
 * card holds bytes for it) and on standard input, and reads the card without
 * waiting when the descriptor says so. It ends after a Stop (0xFC) from the
 * sender or when a line is typed (the end of standard input alone does not
 * end it), and at Ctrl-C; the close resets the card, which ends the notes
 * still sounding. */
#define _POSIX_C_SOURCE 200809L

#include <mpu401/mpu.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define MIDI_STOP 0xFC
#define BLOCK 64

/* The message being put together from MIDI IN, and what goes out for a block
 * of bytes read: at most two bytes for each that came in (a program change
 * under running status), and the status of a message begun before. */
typedef struct Passing {
    uint8_t message[3];
    int length;
    int wanted; /* its whole length; 0 while there is no status to go on */
    uint8_t runningStatus;
    uint8_t out[2 * BLOCK + 1];
    int outLength;
    unsigned messages;
} Passing;

/* The data bytes of a channel message: one for program change and channel
 * pressure (0xC0-0xDF), two for the others. */
static int dataBytes(uint8_t status) {
    return status >= 0xC0 && status <= 0xDF ? 1 : 2;
}

static void pass(Passing* p, const uint8_t* bytes, int length) {
    int i;
    for (i = 0; i < length; ++i) {
        p->out[p->outLength++] = bytes[i];
    }
}

/* A whole channel message goes out with its note moved, or not at all when
 * the note leaves the keyboard. */
static void passMoved(Passing* p, int semitones) {
    uint8_t type = p->message[0] & 0xF0;
    if (type <= 0xA0) {
        int key = p->message[1] + semitones;
        if (key < 0 || key > 127) {
            return;
        }
        p->message[1] = (uint8_t)key;
    }
    p->messages += 1;
    pass(p, p->message, p->length);
}

/* Takes one byte from MIDI IN; 1 after the Stop. */
static int take(Passing* p, uint8_t byte, int semitones) {
    if (byte >= 0xF8) {
        /* Real time, wherever it comes: on at once. */
        p->messages += 1;
        pass(p, &byte, 1);
        return byte == MIDI_STOP;
    }
    if (byte >= 0xF0) {
        /* A system message passes as it comes and ends running status. */
        p->runningStatus = 0;
        p->wanted = 0;
        p->messages += byte != 0xF7;
        pass(p, &byte, 1);
        return 0;
    }
    if (byte >= 0x80) {
        p->runningStatus = byte;
        p->message[0] = byte;
        p->length = 1;
        p->wanted = 1 + dataBytes(byte);
        return 0;
    }
    if (p->wanted == 0 || p->length == p->wanted) {
        if (p->runningStatus == 0) {
            /* The data of a system message, or a byte of nothing. */
            pass(p, &byte, 1);
            return 0;
        }
        p->message[0] = p->runningStatus;
        p->length = 1;
        p->wanted = 1 + dataBytes(p->runningStatus);
    }
    p->message[p->length++] = byte;
    if (p->length == p->wanted) {
        passMoved(p, semitones);
    }
    return 0;
}

/* Says what failed, with the text of the card's result code; gives 1. */
static int failed(MpuHandle* card, const char* what) {
    fprintf(stderr, "uartTranspose: %s: %s\n", what, mpuErrorText(card->lastResult));
    return 1;
}

/* Passes on what the card holds, without waiting: 1 after the Stop, -1 when
 * the card failed (after saying so), else 0. */
static int passHeld(MpuHandle* card, Passing* p, int semitones) {
    uint8_t block[BLOCK];
    int16_t count = mpuReadTimeout(card, block, BLOCK, 0);
    int16_t i;
    int stopped = 0;
    if (count == -1) {
        return -failed(card, "cannot read MIDI IN");
    }
    p->outLength = 0;
    for (i = 0; i < count && !stopped; ++i) {
        stopped = take(p, block[i], semitones);
    }
    if (p->outLength > 0 && mpuWrite(card, p->out, (int16_t)p->outLength) != p->outLength) {
        return -failed(card, "cannot send to MIDI OUT");
    }
    return stopped;
}

/* Whether a line was typed: reads what standard input has; at its end it is
 * watched no more. */
static int lineTyped(struct pollfd* input) {
    char typed[64];
    ssize_t got = read(input->fd, typed, sizeof typed);
    if (got <= 0) {
        input->fd = -1;
    }
    return got > 0;
}

/* Passes MIDI IN on until the Stop or a line typed: 0, or 1 when the card or
 * the wait failed. */
static int transpose(MpuHandle* card, int semitones) {
    Passing p = {{0}, 0, 0, 0, {0}, 0, 0};
    struct pollfd watched[2];
    int stopped = 0;
    watched[0].fd = mpuPollDescriptor(card);
    watched[0].events = POLLIN;
    watched[1].fd = STDIN_FILENO;
    watched[1].events = POLLIN;
    if (watched[0].fd == -1) {
        return failed(card, "cannot wait on the card");
    }
    while (!stopped) {
        if (poll(watched, 2, -1) == -1) {
            if (errno == EINTR) {
                continue;
            }
            perror("uartTranspose: poll");
            return 1;
        }
        if (watched[1].revents != 0 && lineTyped(&watched[1])) {
            break;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            stopped = passHeld(card, &p, semitones);
            if (stopped == -1) {
                return 1;
            }
        }
    }
    printf("passed %u messages, notes moved by %d\n", p.messages, semitones);
    return 0;
}

int main(int argc, char** argv) {
    char* end = NULL;
    long semitones = argc == 2 ? strtol(argv[1], &end, 10) : 0;
    MpuHandle* card;
    int status;

    if (argc != 2 || end == argv[1] || *end != '\0' || semitones < -127 || semitones > 127) {
        fprintf(stderr, "usage: uartTranspose SEMITONES\n"
                        "  SEMITONES -127 to 127: how far every note is moved\n");
        return 2;
    }
    card = mpuOpenUart("MPU401", 0);
    if (card == NULL) {
        fprintf(stderr, "uartTranspose: cannot open the MPU401 device in UART mode\n");
        return 1;
    }
    status = transpose(card, (int)semitones);
    mpuClose(card);
    return status;
}
