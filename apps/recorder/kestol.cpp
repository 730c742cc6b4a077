// KESTOL: records from the MPU-401 card. Every byte that the card delivers after
// the start command is written as two hexadecimal digits into the track file
// named on the command line, or drained when no name is given. ESC asks the card
// to stop; the card's end mark 0xFC ends the program.
//
// The track file is opened before the device but emptied only once the device
// is open, so that a failed open leaves an earlier take as it was, and removes
// a file that it made itself; an advisory lock on it keeps a second KESTOL from
// recording into the same file. Every block is flushed as it comes, so that a
// signal or a crash leaves what was recorded on the disk, and the player plays
// such a take to where it stops.
//
// On a terminal, a status line on standard error shows the take's time (the
// card's ticks it has delivered), the messages in it and the size of the file.
#include "conio.h"
#include "deviceFailure.h"
#include "fileNames.h"
#include "mpu.h"
#include "os2.h"
#include "programEnd.h"
#include "statusLine.h"
#include "takeCounter.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char programName[] = "KESTOL";
constexpr char deviceName[] = "MPU401";
constexpr std::uint16_t openMode = 0;
constexpr std::int16_t blockSize = 20;
constexpr int escKey = 27;

int trackDescriptor = -1;       // the open track file, before the device is open
bool trackCreated = false;      // the file was made by this run
std::FILE* trackFile = nullptr; // none when no file name was given
const char* trackName = nullptr;
MpuHandle* device = nullptr;
std::uint8_t block[blockSize];
bool recordingStarted = false; // the start command was taken
bool stopSent = false;
ReadFailureRun readFailures;
TakeCounter take; // what the card delivered, for the status line
std::uint64_t bytesDelivered = 0;
status::CardClock cardClock{};

// The usage text, and on standard error why the name was refused.
[[noreturn]] void endWithUsage(const char* name) {
    std::printf("Usage: KESTOL [filename]\n");
    std::fprintf(stderr, "%s: %s\n", programName, refusedNameReason(name).c_str());
    DosExit(EXIT_PROCESS, commandLineStatus);
}

[[noreturn]] void endWithoutTrackFile() {
    std::printf("Couldn't open file %s", trackName);
    DosExit(EXIT_PROCESS, 1);
}

// Opens the file for writing without emptying it, noting whether it was made
// here; -1 with errno set when it cannot be had.
int openOrCreate() {
    // Made, or opened as it stands; a file removed or made in between is tried again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int descriptor = open(trackName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST) {
            trackCreated = descriptor >= 0;
            return descriptor;
        }
        descriptor = open(trackName, O_WRONLY | O_CLOEXEC);
        if (descriptor >= 0 || errno != ENOENT) {
            return descriptor;
        }
    }
    return -1;
}

// Opens the track file for writing without emptying it, and takes its lock.
void openTrackFile() {
    trackDescriptor = openOrCreate();
    if (trackDescriptor < 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", programName, trackName,
                     std::strerror(errno));
        endWithoutTrackFile();
    }
    // A file system without locks records all the same, unguarded.
    if (flock(trackDescriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        std::fprintf(stderr, "%s: %s is being recorded by another %s; choose another name\n",
                     programName, trackName, programName);
        close(trackDescriptor);
        endWithoutTrackFile();
    }
}

// The device could not be opened: an existing file keeps what it held, and one
// made here goes again (unless it has been replaced meanwhile).
void giveUpTrackFile() {
    if (trackDescriptor < 0) {
        return;
    }
    struct stat opened {};
    struct stat named {};
    if (trackCreated && fstat(trackDescriptor, &opened) == 0 && stat(trackName, &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        unlink(trackName);
    }
    close(trackDescriptor);
    trackDescriptor = -1;
}

// Says why the track file could not be written (the errno of the failed
// call), and what it holds: the recording up to there, which plays, or
// nothing when the file was not begun.
void reportWriteFailure(int error, bool begun = true) {
    status::clear();
    std::fflush(stdout); // after the program's own text
    std::fprintf(stderr, "%s: cannot write %s: %s; %s\n", programName, trackName,
                 std::strerror(error),
                 begun ? "the take holds what was recorded until then" : "nothing was recorded");
}

// The bytes could not be stored (`error`: why): the recording is stopped
// rather than carried on as if they were. `recording` is false once the card
// has sent its end mark.
[[noreturn]] void endAfterWriteFailure(bool recording, int error) {
    status::clear();
    std::printf("Couldn't write file %s\n", trackName);
    reportWriteFailure(error, trackFile != nullptr);
    if (recording) {
        mpuCommand(device, MPU_CMD_STOP_RECORD);
    }
    mpuClose(device);
    if (trackFile != nullptr) {
        std::fclose(trackFile);
    }
    DosExit(EXIT_PROCESS, 1);
}

// The device is open: the earlier content of the file goes, the recording's
// comes in its place.
void startTrackFile() {
    struct stat file {};
    bool regular = fstat(trackDescriptor, &file) == 0 && S_ISREG(file.st_mode);
    if (regular && ftruncate(trackDescriptor, 0) != 0) {
        int error = errno;
        close(trackDescriptor);
        trackDescriptor = -1;
        endAfterWriteFailure(false, error);
    }
    trackFile = fdopen(trackDescriptor, "wb");
    if (trackFile == nullptr) {
        int error = errno;
        close(trackDescriptor);
        endAfterWriteFailure(false, error);
    }
    trackDescriptor = -1;
}

// Closes the file; false, with the reason in `error`, when what was still
// buffered could not be written.
bool closeTrackFile(int& error) {
    if (trackFile == nullptr) {
        return true;
    }
    bool written = std::fflush(trackFile) == 0;
    error = errno;
    std::fclose(trackFile);
    trackFile = nullptr;
    return written;
}

// The end of the recording: at the card's end mark, or where none will come.
[[noreturn]] void endRecording() {
    status::clear();
    if (trackFile != nullptr && std::fflush(trackFile) != 0) {
        // Flushed here so that a failure of the last write is still seen.
        endAfterWriteFailure(false, errno);
    }
    int error = 0;
    closeTrackFile(error);
    mpuClose(device);
    DosExit(EXIT_PROCESS, 0);
}

// The card cannot be heard any more: what was written is the recording, which
// ends without the card's end mark.
[[noreturn]] void endWithoutEndMark(const char* why) {
    status::clear();
    std::fprintf(stderr, "%s: %s (%s): the recording ends without the card's end mark\n",
                 programName, why, mpuErrorText(device->lastResult));
    int error = 0;
    bool written = closeTrackFile(error);
    mpuClose(device);
    if (!written) {
        std::printf("Couldn't write file %s\n", trackName);
        reportWriteFailure(error);
    }
    DosExit(EXIT_PROCESS, 1);
}

// Stores the bytes of one read in order of arrival, up to and including the end
// mark. The stream is flushed after each block, so that a recording ended by a
// signal keeps every byte that the card delivered before it.
void recordBlock(std::uint16_t count) {
    for (std::uint16_t index = 0; index < count; ++index) {
        std::uint8_t byte = block[index];
        if (trackFile != nullptr && std::fprintf(trackFile, "%02x", byte) < 0) {
            endAfterWriteFailure(true, errno);
        }
        take.take(byte);
        ++bytesDelivered;
        if (byte == MPU_DATA_END) {
            endRecording();
        }
    }
    if (trackFile != nullptr && count > 0 && std::fflush(trackFile) != 0) {
        endAfterWriteFailure(true, errno);
    }
}

// ESC: the card is asked to stop; it answers with its end mark.
void sendStop() {
    if (!commandWithRetry(device, MPU_CMD_STOP_RECORD)) {
        endWithoutEndMark("the stop command to MPU401 keeps failing");
    }
    stopSent = true;
}

// "0:42  318 messages  2.5 kB": the take so far.
std::string takeStatus() {
    std::string text =
        status::clockText(static_cast<double>(take.ticks()) * cardClock.secondsPerTick()) + "  " +
        std::to_string(take.messages()) + (take.messages() == 1 ? " message" : " messages");
    if (trackFile == nullptr) {
        return text;
    }
    std::uint64_t size = 2 * bytesDelivered; // two digits a byte
    char shown[32];
    if (size < 1000) {
        std::snprintf(shown, sizeof shown, "%llu bytes", static_cast<unsigned long long>(size));
    } else {
        auto bytes = static_cast<double>(size);
        std::snprintf(shown, sizeof shown, "%.1f %s", size < 1000000 ? bytes / 1e3 : bytes / 1e6,
                      size < 1000000 ? "kB" : "MB");
    }
    return text + "  " + shown;
}

} // namespace

int main(int argc, char* argv[]) {
    std::printf("KESTOL - OS/2 MPU Recorder.\n");
    std::printf("%s\n", copyrightLine);

    if (argc >= 2) {
        if (!takesFileName(argv[1])) {
            endWithUsage(argv[1]);
        }
        trackName = argv[1];
        openTrackFile();
    }

    device = mpuOpen(deviceName, openMode);
    if (device == nullptr) {
        giveUpTrackFile();
        endWithoutDevice();
    }
    if (trackDescriptor >= 0) {
        startTrackFile();
    }

    std::printf("Hit ESC to stop recording.\n\a");
    // The bell rings now, when the recording begins, not at the program's end.
    std::fflush(stdout);
    if (status::wanted()) {
        cardClock = status::askCardClock(device);
        status::begin();
    }
    recordingStarted = mpuCommand(device, MPU_CMD_START_RECORD) != -1;

    for (;;) {
        std::memset(block, 0, sizeof(block));
        std::int16_t count = mpuRead(device, block, blockSize);
        if (count == -1) {
            // A read that fails is tried again; only reads that keep failing
            // (a MIDI port gone) give up on the end mark.
            if (readFailurePersists(readFailures)) {
                endWithoutEndMark("reads from MPU401 keep failing");
            }
        } else {
            readSucceeded(readFailures);
            recordBlock(static_cast<std::uint16_t>(count));
        }
        if (status::due()) {
            status::draw(takeStatus());
        }
        // A card that never took the start command has no recording to end, and
        // answers the stop with nothing: once a read after it comes back empty,
        // no end mark is on its way.
        if (!recordingStarted && stopSent && count == 0) {
            endRecording();
        }
        if (kbhit()) {
            int key = getch();
            // The card answers the stop with its end mark, which ends the loop.
            if (key == escKey) {
                sendStop();
            }
        }
    }
}
