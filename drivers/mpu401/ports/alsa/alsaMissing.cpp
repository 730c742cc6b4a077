// The ALSA sequencer ports where libasound is missing: opening them fails cleanly.
#include "port.h"

namespace mpu401 {

std::unique_ptr<OutputPort> openAlsaOutput(const std::string&, const PortContext&,
                                           std::string& error) {
    error = "MPU401: the ALSA sequencer is not available";
    return nullptr;
}

std::unique_ptr<InputPort> openAlsaInput(const std::string&, const PortContext&,
                                         std::string& error) {
    error = "MPU401: the ALSA sequencer is not available";
    return nullptr;
}

bool alsaSequencerPresent() {
    return false;
}

} // namespace mpu401
