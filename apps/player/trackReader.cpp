// The player's track reader on the shared track data reader: one reader for the
// run, reading whatever the player's track stream is.
#include "trackReader.h"

#include "mpu401/protocol.h"

std::FILE* trackStream = nullptr;

namespace {

trackdata::TrackDataReader reader;

} // namespace

std::uint16_t readTrackEvent(std::uint8_t* event) {
    reader.setStream(trackStream);
    return reader.read(event);
}

TrackEndInfo trackReaderEnd() {
    return reader.end();
}

std::uint64_t eventTicks(const std::uint8_t* event, std::uint16_t length) {
    if (length == 1) {
        return event[0] == MPU_TIMING_OVERFLOW ? MPU_OVERFLOW_TICKS : 0;
    }
    return event[0];
}

std::uint64_t trackTicks(std::FILE* stream) {
    trackdata::TrackDataReader scan(stream);
    std::uint8_t event[4];
    std::uint64_t ticks = 0;
    for (std::uint16_t length = scan.read(event); length > 0; length = scan.read(event)) {
        ticks += eventTicks(event, length);
        if (event[length - 1] == MPU_DATA_END) {
            break;
        }
    }
    return ticks;
}
