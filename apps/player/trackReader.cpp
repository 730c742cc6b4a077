// The player's track reader on the shared track data reader: one reader for the
// run, reading whatever the player's track stream is.
#include "trackReader.h"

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
