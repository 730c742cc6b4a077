/* conductorRamp: plays a scale on the card's track 1, one note a beat, while
 * the card's conductor takes the tempo from one value to another in even
 * steps, one step a beat.
 *
 *   cc conductorRamp.c $(pkg-config --cflags --libs mpu401) -o conductorRamp
 *   ./conductorRamp 60 180 16    sixteen beats from 60 to 180 beats a minute
 *
 * With the conductor on (0x8F), the card asks for conductor data with 0xF9
 * alone on the data stream, first at the start of play, as it asks a track for
 * its data with 0xF0 + track - 1. Each answer is a timing byte (the ticks
 * since the conductor's last event) and a command that changes the sequencer
 * at that tick: here 0xE0 and the tempo, at every beat (120 ticks at the
 * card's timebase after reset), until 0xFC says that no more comes. The
 * track's answers are a timing byte and a note-on or note-off, and 0xFC after
 * the last; once the track has ended the card says so with 0xFC, and the
 * player stops it. */
#include <mpu401/mpu.h>

#include <stdio.h>
#include <stdlib.h>

#define TICKS_A_BEAT 120

/* Where the track and the conductor stand. */
typedef struct Ramp {
    long from;
    long to;
    long beats;
    long trackEvent; /* the track's next event: note n's on is 2n, its off 2n + 1 */
    long tempoStep;  /* the conductor's next tempo, counted in beats */
} Ramp;

/* A whole number from lowest to highest, or -1. */
static long numberIn(const char* text, long lowest, long highest) {
    char* end;
    long value = strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= lowest && value <= highest ? value : -1;
}

/* The track's next event into event: its length. Each note sounds for the
 * first half of its beat. */
static int16_t trackAnswer(Ramp* r, uint8_t event[4]) {
    static const uint8_t scale[] = {60, 62, 64, 65, 67, 69, 71, 72};
    long note = r->trackEvent / 2;
    int on = r->trackEvent % 2 == 0;
    if (note == r->beats) {
        event[0] = 0;
        event[1] = MPU_DATA_END;
        return 2;
    }
    r->trackEvent += 1;
    event[0] = note == 0 && on ? 0 : TICKS_A_BEAT / 2;
    event[1] = on ? 0x90 : 0x80;
    event[2] = scale[note % (long)sizeof scale];
    event[3] = on ? 0x64 : 0x40;
    return 4;
}

/* The conductor's next answer into answer: its length. */
static int16_t conductorAnswer(Ramp* r, uint8_t answer[3]) {
    long step = r->tempoStep;
    long span = r->beats > 1 ? r->beats - 1 : 1;
    if (step == r->beats) {
        answer[0] = 0;
        answer[1] = MPU_DATA_END;
        return 2;
    }
    r->tempoStep += 1;
    answer[0] = step == 0 ? 0 : TICKS_A_BEAT;
    answer[1] = MPU_CMD_SET_TEMPO;
    answer[2] = (uint8_t)(r->from + (r->to - r->from) * step / span);
    return 3;
}

/* Says what failed, with the text of the card's result code; gives 1. */
static int failed(MpuHandle* card, const char* what) {
    fprintf(stderr, "conductorRamp: %s: %s\n", what, mpuErrorText(card->lastResult));
    return 1;
}

/* Plays the ramp to its end: 0, or 1 when the card failed. */
static int play(MpuHandle* card, Ramp* r) {
    uint8_t active = 0x01; /* track 1 */
    int playing = 1;
    if (mpuCommandData(card, MPU_CMD_ACTIVE_TRACKS, &active, 0) == -1 ||
        mpuCommand(card, MPU_CMD_CONDUCTOR_ON) == -1 ||
        mpuCommand(card, MPU_CMD_CLEAR_PLAY_COUNTERS) == -1 ||
        mpuCommand(card, MPU_CMD_START_PLAY) == -1) {
        return failed(card, "cannot start playing");
    }
    while (playing) {
        uint8_t block[20];
        int16_t count = mpuRead(card, block, sizeof block);
        int16_t i;
        if (count == -1) {
            return failed(card, "cannot read from the card");
        }
        for (i = 0; i < count && playing; ++i) {
            uint8_t answer[4];
            int16_t length = 0;
            if (block[i] == MPU_DATA_END) {
                playing = 0; /* the track has ended */
            } else if (block[i] == MPU_TRACK_REQUEST) {
                length = trackAnswer(r, answer);
            } else if (block[i] == MPU_CONDUCTOR_REQUEST) {
                length = conductorAnswer(r, answer);
            }
            if (length > 0 && mpuWrite(card, answer, length) != length) {
                return failed(card, "cannot answer the card");
            }
        }
    }
    if (mpuCommand(card, MPU_CMD_STOP_PLAY) == -1) {
        return failed(card, "cannot stop playing");
    }
    return 0;
}

int main(int argc, char** argv) {
    Ramp ramp = {0, 0, 0, 0, 0};
    MpuHandle* card;
    int status;

    if (argc == 4) {
        ramp.from = numberIn(argv[1], 8, 250);
        ramp.to = numberIn(argv[2], 8, 250);
        ramp.beats = numberIn(argv[3], 1, 9999);
    }
    if (argc != 4 || ramp.from < 0 || ramp.to < 0 || ramp.beats < 0) {
        fprintf(stderr, "usage: conductorRamp FROM TO BEATS\n"
                        "  FROM, TO 8 to 250 beats a minute, BEATS 1 to 9999\n");
        return 2;
    }
    card = mpuOpen("MPU401", 0);
    if (card == NULL) {
        fprintf(stderr, "conductorRamp: cannot open the MPU401 device\n");
        return 1;
    }
    status = play(card, &ramp);
    /* The close resets the card, which turns the conductor off again. */
    mpuClose(card);
    if (status == 0) {
        printf("played %ld beats from %ld to %ld beats a minute\n", ramp.beats, ramp.from, ramp.to);
    }
    return status;
}
