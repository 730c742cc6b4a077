// Fuzz target: the driver's settings and its script, the two texts that come
// from outside. Any text gives a result or a message, never a crash.
#include "machine/script.h"
#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    mpu401::DriverSettings settings;
    mpu401::parseSettings(text, settings, error);
    machine::Script script;
    machine::parseScript(text, script, error);
    return 0;
}
