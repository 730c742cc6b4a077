/* metronomeRecorder: records what arrives at the card's MIDI IN into a track
 * file through the MPU device library, for a number of measures, while the
 * card's metronome clicks.
 *
 *   cc metronomeRecorder.c $(pkg-config --cflags --libs mpu401) -o metronomeRecorder
 *   ./metronomeRecorder take.trk 4 3     four measures of three beats
 *
 * The metronome clicks on every beat, the first beat of a measure louder
 * (0x85, with 0xE4: 24 MIDI clocks a beat, and 0xE6: the beats of a measure).
 * Recording (0x22) delivers every byte of track data as it comes: timing
 * bytes, the messages played, 0xF8 when 240 ticks passed with nothing, and a
 * timing byte and 0xF9 at the end of each measure. Each byte goes into the file
 * as two hexadecimal digits, as kestol(1) writes them, so that torvane(1) plays
 * the take back. After the last measure the recorder stops recording (0x11) and
 * reads on to the card's end mark 0xFC, which ends the file. */
#include <mpu401/mpu.h>

#include <stdio.h>
#include <stdlib.h>

/* A whole number from lowest to highest, or -1. */
static long numberIn(const char* text, long lowest, long highest) {
    char* end;
    long value = strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= lowest && value <= highest ? value : -1;
}

/* Says what failed, with the text of the card's result code; gives 1. */
static int failed(MpuHandle* card, const char* what) {
    fprintf(stderr, "metronomeRecorder: %s: %s\n", what, mpuErrorText(card->lastResult));
    return 1;
}

/* Records `measures` measures of `beats` beats into take: 0, or 1 when the card
 * or the file failed. */
static int record(MpuHandle* card, FILE* take, const char* path, long measures, long beats) {
    uint8_t clocksPerBeat = 24;
    uint8_t beatsPerMeasure = (uint8_t)beats;
    long measuresDone = 0;
    int stopped = 0;
    int ended = 0;
    if (mpuCommand(card, MPU_CMD_METRONOME_ACCENTS) == -1 ||
        mpuCommandData(card, MPU_CMD_CLOCKS_PER_CLICK, &clocksPerBeat, 0) == -1 ||
        mpuCommandData(card, MPU_CMD_BEATS_PER_MEASURE, &beatsPerMeasure, 0) == -1 ||
        mpuCommand(card, MPU_CMD_START_RECORD) == -1) {
        return failed(card, "cannot start recording");
    }
    while (!ended) {
        uint8_t block[20];
        int16_t count = mpuRead(card, block, sizeof block);
        int16_t i;
        if (count == -1) {
            return failed(card, "cannot read from the card");
        }
        for (i = 0; i < count && !ended; ++i) {
            if (fprintf(take, "%02x", (unsigned)block[i]) < 0) {
                perror(path);
                return 1;
            }
            /* No data byte, timing byte or status byte is 0xF9 or 0xFC: these
             * are always the card's marks. */
            measuresDone += block[i] == MPU_MEASURE_END;
            ended = block[i] == MPU_DATA_END;
        }
        if (!stopped && measuresDone >= measures) {
            if (mpuCommand(card, MPU_CMD_STOP_RECORD) == -1) {
                return failed(card, "cannot stop recording");
            }
            stopped = 1;
        }
    }
    printf("recorded %ld measures of %ld beats into %s\n", measuresDone, beats, path);
    return 0;
}

int main(int argc, char** argv) {
    long measures = argc > 2 ? numberIn(argv[2], 1, 9999) : 2;
    long beats = argc > 3 ? numberIn(argv[3], 1, 255) : 4;
    MpuHandle* card;
    FILE* take;
    int status;

    if (argc < 2 || argc > 4 || measures < 0 || beats < 0) {
        fprintf(stderr, "usage: metronomeRecorder FILE [MEASURES [BEATS]]\n"
                        "  MEASURES 1 to 9999 (2 when not given), BEATS 1 to 255 (4)\n");
        return 2;
    }
    card = mpuOpen("MPU401", 0);
    if (card == NULL) {
        fprintf(stderr, "metronomeRecorder: cannot open the MPU401 device\n");
        return 1;
    }
    take = fopen(argv[1], "wb");
    if (take == NULL) {
        perror(argv[1]);
        mpuClose(card);
        return 1;
    }
    status = record(card, take, argv[1], measures, beats);
    /* The close resets the card, which stops the metronome. */
    mpuClose(card);
    if (fclose(take) != 0 && status == 0) {
        perror(argv[1]);
        status = 1;
    }
    return status;
}
