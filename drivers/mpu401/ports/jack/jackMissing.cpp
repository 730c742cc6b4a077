// The JACK ports where libjack is missing: opening them fails cleanly.
#include "port.h"

namespace mpu401 {

OutputOpened openJackOutput(const std::string&, const PortContext&) {
    return OutputOpened::failed("MPU401: JACK is not available");
}

InputOpened openJackInput(const std::string&, const PortContext&) {
    return InputOpened::failed("MPU401: JACK is not available");
}

MasterOpened openJackTransport(const PortContext&, double) {
    return MasterOpened::failed("MPU401: JACK is not available");
}

bool jackServerRunning() {
    return false;
}

std::string pipewireHint() {
    return "";
}

} // namespace mpu401
