// The ALSA sequencer ports where libasound is missing: opening them fails cleanly.
#include "port.h"

namespace mpu401 {

OutputOpened openAlsaOutput(const std::string&, const PortContext&) {
    return OutputOpened::failed("MPU401: the ALSA sequencer is not available");
}

InputOpened openAlsaInput(const std::string&, const PortContext&) {
    return InputOpened::failed("MPU401: the ALSA sequencer is not available");
}

bool alsaSequencerPresent() {
    return false;
}

} // namespace mpu401
