// Placeholder until the log port lands.
#include "port.h"

namespace mpu401 {

std::unique_ptr<OutputPort> openLogPort(const std::string& path, const PortContext&,
                                        std::string& error) {
    error = "MPU401: cannot write log '" + path + "': not built";
    return nullptr;
}

} // namespace mpu401
