// Placeholder until the Standard MIDI File port lands.
#include "port.h"

namespace mpu401 {

std::unique_ptr<OutputPort> openSmfPort(const std::string& path, const PortContext&,
                                        std::string& error) {
    error = "MPU401: cannot write '" + path + "': not built";
    return nullptr;
}

} // namespace mpu401
