/* twoTrackPlayer: plays two track files at once through the MPU device library,
 * the first on the card's track 1 and the second on its track 2.
 *
 *   cc twoTrackPlayer.c $(pkg-config --cflags --libs mpu401) -o twoTrackPlayer
 *   ./twoTrackPlayer melody.trk bass.trk
 *
 * A track file holds the card's track data as hexadecimal text, two digits a
 * byte, as kestol(1) records it and torvane(1) plays it. While the card plays
 * it asks for each track's next event with 0xF0 + track - 1 on the data
 * stream; the answer is a timing byte (the ticks to wait) and a MIDI message,
 * or a mark, which the card plays when its time has come. When a file has no
 * event left, its track gets the end mark; once every track has ended the card
 * says so with 0xFC, and the player stops it. */
#include <mpu401/mpu.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One track file, read whole, and where its next event begins. */
typedef struct Track {
    uint8_t* bytes;
    size_t length;
    size_t next;
    uint8_t runningStatus;
    int ended;
    unsigned events;
} Track;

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

/* Reads a track file into bytes (white space between the pairs is allowed);
 * 0, with a message, when it cannot be read or is not hexadecimal text. */
static int loadTrack(const char* path, Track* track) {
    FILE* file = fopen(path, "rb");
    size_t room = 4096;
    int high = -1;
    long offset = 0;
    int c;
    if (file == NULL) {
        perror(path);
        return 0;
    }
    track->bytes = malloc(room);
    while (track->bytes != NULL && (c = getc(file)) != EOF) {
        int digit = hexDigit(c);
        if (digit < 0 && high < 0 && strchr(" \t\r\n", c) != NULL) {
            ++offset;
            continue;
        }
        if (digit < 0) {
            fprintf(stderr, "%s: not a track file: no hexadecimal digit at offset %ld\n", path,
                    offset);
            fclose(file);
            return 0;
        }
        ++offset;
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
    if (track->bytes == NULL || ferror(file)) {
        fprintf(stderr, "%s: cannot be read whole\n", path);
        fclose(file);
        return 0;
    }
    fclose(file);
    return 1;
}

/* The data bytes of a channel message: one for program change and channel
 * pressure (0xC0-0xDF), two for the others. */
static size_t dataBytes(uint8_t status) {
    return status >= 0xC0 && status <= 0xDF ? 1 : 2;
}

/* Puts the track's next event into event and gives its length: a timing byte
 * and a channel message (under running status when the file has it so), a
 * timing byte and a mark, or 0xF8 alone. After the last one, and at anything
 * that is no event, the track's end: a timing byte 0 and the end mark. */
static int16_t nextEvent(Track* track, uint8_t event[4]) {
    const uint8_t* at = track->bytes + track->next;
    size_t left = track->length - track->next;
    size_t length = 0;
    if (left >= 1 && at[0] == MPU_TIMING_OVERFLOW) {
        length = 1;
    } else if (left >= 2 && at[0] <= MPU_MAX_TIMING) {
        uint8_t second = at[1];
        if (second == MPU_MEASURE_END || second == MPU_DATA_END) {
            length = 2;
        } else if (second >= 0x80 && second <= 0xEF) {
            track->runningStatus = second;
            length = 2 + dataBytes(second);
        } else if (second < 0x80 && track->runningStatus != 0) {
            length = 1 + dataBytes(track->runningStatus);
        }
    }
    if (length == 0 || length > left || (length == 2 && at[1] == MPU_DATA_END)) {
        track->ended = 1;
        event[0] = 0;
        event[1] = MPU_DATA_END;
        return 2;
    }
    memcpy(event, at, length);
    track->next += length;
    track->events += 1;
    return (int16_t)length;
}

/* Says what failed, with the text of the card's result code; gives 1. */
static int failed(MpuHandle* card, const char* what) {
    fprintf(stderr, "twoTrackPlayer: %s: %s\n", what, mpuErrorText(card->lastResult));
    return 1;
}

/* Plays both tracks to their end: 0, or 1 when the card failed. */
static int play(MpuHandle* card, Track tracks[2]) {
    uint8_t active = 0x03; /* bit 0 track 1, bit 1 track 2 */
    int playing = 1;
    if (mpuCommandData(card, MPU_CMD_ACTIVE_TRACKS, &active, 0) == -1 ||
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
            unsigned which = (unsigned)(block[i] - MPU_TRACK_REQUEST);
            uint8_t event[4];
            int16_t length;
            if (block[i] == MPU_DATA_END) {
                playing = 0; /* every track has ended */
            } else if (block[i] >= MPU_TRACK_REQUEST && which < 2 && !tracks[which].ended) {
                length = nextEvent(&tracks[which], event);
                if (mpuWrite(card, event, length) != length) {
                    return failed(card, "cannot hand the card an event");
                }
            }
        }
    }
    if (mpuCommand(card, MPU_CMD_STOP_PLAY) == -1 ||
        mpuCommand(card, MPU_CMD_CLEAR_PLAY_MAP) == -1) {
        return failed(card, "cannot stop playing");
    }
    return 0;
}

int main(int argc, char** argv) {
    Track tracks[2];
    MpuHandle* card;
    int status = 1;

    if (argc != 3) {
        fprintf(stderr, "usage: twoTrackPlayer FIRST.trk SECOND.trk\n");
        return 2;
    }
    memset(tracks, 0, sizeof tracks);
    if (loadTrack(argv[1], &tracks[0]) && loadTrack(argv[2], &tracks[1])) {
        card = mpuOpen("MPU401", 0);
        if (card == NULL) {
            fprintf(stderr, "twoTrackPlayer: cannot open the MPU401 device\n");
        } else {
            status = play(card, tracks);
            /* The close resets the card, whatever happened before. */
            mpuClose(card);
        }
    }
    if (status == 0) {
        printf("track 1: %u events, track 2: %u events\n", tracks[0].events, tracks[1].events);
    }
    free(tracks[0].bytes);
    free(tracks[1].bytes);
    return status;
}
