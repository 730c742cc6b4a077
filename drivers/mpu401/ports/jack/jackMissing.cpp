// The JACK ports where libjack is missing: opening them fails cleanly.
#include "port.h"

namespace mpu401 {

std::unique_ptr<OutputPort> openJackOutput(const std::string&, const PortContext&,
                                           std::string& error) {
    error = "MPU401: JACK is not available";
    return nullptr;
}

std::unique_ptr<InputPort> openJackInput(const std::string&, const PortContext&,
                                         std::string& error) {
    error = "MPU401: JACK is not available";
    return nullptr;
}

bool jackServerRunning() {
    return false;
}

} // namespace mpu401
