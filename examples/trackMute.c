/* trackMute: plays up to eight track files at once on the card's tracks 1
 * to 8, taking tracks out and putting them back in at the beats given, as a
 * mixer's mute buttons do, while the card plays.
 *
 *   cc trackMute.c $(pkg-config --cflags --libs mpu401) -o trackMute
 *   ./trackMute drums.trk bass.trk lead.trk -3@8 +3@16
 *
 * -N@BEAT takes track N out when BEAT beats have passed since the start,
 * +N@BEAT puts it back in. The card's clock to the host (0x95: 0xFD on the
 * data stream every beat) counts the beats, and 0xEC, which takes effect
 * at once, changes the active tracks: a track taken out is asked no more and
 * the card ends its notes; a track put back in is asked at once, its timing
 * counted from then. The player keeps every file's place in time meanwhile,
 * so that a track comes back at the place the others have reached: it skips
 * the events it missed, and the note-offs of notes it never sounded. Once
 * every active track has ended the card says so with 0xFC. Track files are
 * read as twoTrackPlayer.c reads them, at the card's timebase at reset, 120
 * ticks a beat. */
#include <mpu401/mpu.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TRACKS 8
#define CHANGES 32
#define TICKS_A_BEAT 120

typedef struct Track {
    uint8_t* bytes;
    size_t length;
    size_t next;
    uint8_t runningStatus;
    unsigned long tick;             /* where the file stands: its last event's tick */
    long owed;                      /* ticks the card is still to wait before the next event */
    unsigned char sounding[16][16]; /* the notes it turned on, a bit each */
} Track;

typedef struct Change {
    unsigned beat;
    int track; /* 0 to 7 */
    int in;
} Change;

static int hexDigit(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/* Reads a track file of hexadecimal pairs (white space between them allowed). */
static int loadTrack(const char* path, Track* track) {
    FILE* file = fopen(path, "rb");
    size_t room = 4096;
    int high = -1;
    int c;
    if (file == NULL) {
        perror(path);
        return 0;
    }
    track->bytes = malloc(room);
    while (track->bytes != NULL && (c = getc(file)) != EOF) {
        int digit = hexDigit(c);
        if (digit < 0 && high < 0 && strchr(" \t\r\n", c) != NULL) {
            continue;
        }
        if (digit < 0) {
            fprintf(stderr, "%s: not a track file\n", path);
            fclose(file);
            return 0;
        }
        if (high < 0) {
            high = digit;
            continue;
        }
        if (track->length == room) {
            uint8_t* more = realloc(track->bytes, room * 2);
            if (more == NULL) {
                break;
            }
            track->bytes = more;
            room *= 2;
        }
        track->bytes[track->length++] = (uint8_t)(high << 4 | digit);
        high = -1;
    }
    fclose(file);
    if (track->bytes == NULL) {
        fprintf(stderr, "%s: cannot be read whole\n", path);
        return 0;
    }
    return 1;
}

static size_t dataBytes(uint8_t status) {
    return status >= 0xC0 && status <= 0xDF ? 1 : 2;
}

/* The length of the file's next event, 0 at its end or at anything that is
 * no event; its message's status (running status filled in) in *status. */
static size_t eventLength(Track* track, uint8_t* status) {
    const uint8_t* at = track->bytes + track->next;
    size_t left = track->length - track->next;
    size_t length = 0;
    *status = 0;
    if (left >= 1 && at[0] == MPU_TIMING_OVERFLOW) {
        length = 1;
    } else if (left >= 2 && at[0] <= MPU_MAX_TIMING) {
        if (at[1] == MPU_MEASURE_END) {
            length = 2;
        } else if (at[1] >= 0x80 && at[1] <= 0xEF) {
            track->runningStatus = at[1];
            *status = at[1];
            length = 2 + dataBytes(at[1]);
        } else if (at[1] < 0x80 && track->runningStatus != 0) {
            *status = track->runningStatus;
            length = 1 + dataBytes(track->runningStatus);
        }
    }
    return length <= left ? length : 0;
}

/* Notes the note the event turns on or off; 0 for a note-off of a note that
 * the track never sounded, which is left out. */
static int keepNote(Track* track, uint8_t status, const uint8_t* data) {
    uint8_t kind = status & 0xF0;
    unsigned char* bits = &track->sounding[status & 0x0F][(data[0] & 0x7F) >> 3];
    unsigned char bit = (unsigned char)(1u << (data[0] & 7));
    int on = kind == 0x90 && data[1] > 0;
    int off = kind == 0x80 || (kind == 0x90 && data[1] == 0);
    if (off && (*bits & bit) == 0) {
        return 0;
    }
    *bits = (unsigned char)(on ? *bits | bit : off ? *bits & ~bit : *bits);
    return 1;
}

/* Puts the track's next event into event and gives its length: the file's
 * next event with its timing from the last one the card was given, 0xF8
 * alone while that is 240 ticks or more, or a timing byte 0 and the end mark
 * after the last. */
static int16_t nextEvent(Track* track, uint8_t event[4]) {
    for (;;) {
        uint8_t status;
        size_t length = eventLength(track, &status);
        long ticks;
        if (length == 0) {
            event[0] = 0;
            event[1] = MPU_DATA_END;
            return 2;
        }
        if (track->bytes[track->next] == MPU_TIMING_OVERFLOW) {
            track->owed += 240;
            track->tick += 240;
            track->next += 1;
            continue;
        }
        ticks = track->bytes[track->next];
        if (track->owed + ticks >= 240) {
            track->owed -= 240;
            event[0] = MPU_TIMING_OVERFLOW;
            return 1;
        }
        track->tick += (unsigned long)ticks;
        memcpy(event, track->bytes + track->next, length);
        track->next += length;
        if (status != 0 && !keepNote(track, status, event + length - dataBytes(status))) {
            track->owed += ticks; /* its wait goes with the next event */
            continue;
        }
        event[0] = (uint8_t)(track->owed + ticks);
        track->owed = 0;
        return (int16_t)length;
    }
}

/* A track put back in at `tick`: the events it missed pass unplayed (the
 * card ended the notes it left on), and its next event counts from now. */
static void catchUp(Track* track, unsigned long tick) {
    uint8_t status;
    size_t length;
    memset(track->sounding, 0, sizeof track->sounding);
    while ((length = eventLength(track, &status)) > 0) {
        unsigned long ticks = track->bytes[track->next] == MPU_TIMING_OVERFLOW
                                  ? 240u
                                  : track->bytes[track->next];
        if (track->tick + ticks >= tick) {
            break;
        }
        track->tick += ticks;
        track->next += length;
    }
    track->owed = (long)track->tick - (long)tick;
}

static int failed(MpuHandle* card, const char* what) {
    fprintf(stderr, "trackMute: %s: %s\n", what, mpuErrorText(card->lastResult));
    return 1;
}

/* Plays to the all-end, making the changes at their beats: 0, or 1. */
static int play(MpuHandle* card, Track tracks[], int count, const Change changes[], int changeCount) {
    uint8_t active = (uint8_t)((1u << count) - 1);
    uint8_t interval = 24; /* 0xFD every 24 MIDI clocks: a beat */
    unsigned beat = 0;
    if (mpuCommandData(card, MPU_CMD_ACTIVE_TRACKS, &active, 0) == -1 ||
        mpuCommandData(card, MPU_CMD_CLOCK_TO_HOST_RATE, &interval, 0) == -1 ||
        mpuCommand(card, MPU_CMD_CLOCK_TO_HOST_ON) == -1 ||
        mpuCommand(card, MPU_CMD_CLEAR_PLAY_COUNTERS) == -1 ||
        mpuCommand(card, MPU_CMD_START_PLAY) == -1) {
        return failed(card, "cannot start playing");
    }
    for (;;) {
        uint8_t block[20];
        int16_t got = mpuRead(card, block, sizeof block);
        int16_t i;
        if (got == -1) {
            return failed(card, "cannot read from the card");
        }
        for (i = 0; i < got; ++i) {
            unsigned which = (unsigned)(block[i] - MPU_TRACK_REQUEST);
            if (block[i] == MPU_DATA_END) {
                printf("every track ended after %u beats\n", beat);
                return 0;
            }
            if (block[i] == MPU_CLOCK_TO_HOST) {
                int c;
                ++beat;
                for (c = 0; c < changeCount; ++c) {
                    if (changes[c].beat != beat) {
                        continue;
                    }
                    if (changes[c].in) {
                        catchUp(&tracks[changes[c].track], (unsigned long)beat * TICKS_A_BEAT);
                        active = (uint8_t)(active | 1u << changes[c].track);
                    } else {
                        active = (uint8_t)(active & ~(1u << changes[c].track));
                    }
                    printf("beat %u: track %d %s\n", beat, changes[c].track + 1,
                           changes[c].in ? "in" : "out");
                    if (mpuCommandData(card, MPU_CMD_ACTIVE_TRACKS, &active, 0) == -1) {
                        return failed(card, "cannot change the active tracks");
                    }
                }
            } else if (block[i] >= MPU_TRACK_REQUEST && which < (unsigned)count) {
                /* A request made before a track was taken out is still answered. */
                uint8_t event[4];
                int16_t length = nextEvent(&tracks[which], event);
                if (mpuWrite(card, event, length) != length) {
                    return failed(card, "cannot hand the card an event");
                }
            }
        }
    }
}

int main(int argc, char** argv) {
    Track tracks[TRACKS];
    Change changes[CHANGES];
    int count = 0;
    int changeCount = 0;
    int status = 1;
    int i;
    MpuHandle* card;

    memset(tracks, 0, sizeof tracks);
    for (i = 1; i < argc; ++i) {
        unsigned number;
        unsigned beat;
        char end;
        if (argv[i][0] == '-' || argv[i][0] == '+') {
            if (sscanf(argv[i] + 1, "%u@%u%c", &number, &beat, &end) != 2 || number < 1 ||
                number > TRACKS || beat < 1 || changeCount == CHANGES) {
                fprintf(stderr, "trackMute: %s: give -N@BEAT or +N@BEAT, track N 1 to 8\n",
                        argv[i]);
                return 2;
            }
            changes[changeCount].beat = beat;
            changes[changeCount].track = (int)number - 1;
            changes[changeCount].in = argv[i][0] == '+';
            ++changeCount;
        } else if (count == TRACKS) {
            fprintf(stderr, "trackMute: at most %d track files\n", TRACKS);
            return 2;
        } else if (!loadTrack(argv[i], &tracks[count++])) {
            return 1;
        }
    }
    if (count == 0) {
        fprintf(stderr, "usage: trackMute FILE.trk... [-N@BEAT] [+N@BEAT]\n");
        return 2;
    }
    card = mpuOpen("MPU401", 0);
    if (card == NULL) {
        fprintf(stderr, "trackMute: cannot open the MPU401 device\n");
    } else {
        status = play(card, tracks, count, changes, changeCount);
        mpuCommand(card, MPU_CMD_STOP_PLAY);
        mpuCommand(card, MPU_CMD_CLEAR_PLAY_MAP);
        mpuClose(card);
    }
    for (i = 0; i < count; ++i) {
        free(tracks[i].bytes);
    }
    return status;
}
