// The programs' own texts, as they print them, for the end-to-end tests: the
// banners (with the programs' own copyright line), usage lines, prompts and
// messages, each written once here.
#pragma once

#include "programEnd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace testing_support::texts {

namespace torvane {
inline const std::string title = "TORVANE - OS/2 MPU Player.\n";
inline const std::string banner = title + copyrightLine + "\n";
inline const std::string usage = "Usage: TORVANE filename\n";
inline const std::string playing = "Hit ESC to stop playing.\n";
// Standard error, before the failure's text.
inline const std::string cannotRead = "TORVANE: cannot read from MPU401: ";
inline const std::string cannotWrite = "TORVANE: cannot write track data to MPU401: ";
} // namespace torvane

namespace kestol {
inline const std::string title = "KESTOL - OS/2 MPU Recorder.\n";
inline const std::string banner = title + copyrightLine + "\n";
inline const std::string usage = "Usage: KESTOL [filename]\n";
inline const std::string recording = "Hit ESC to stop recording.\n\a";
inline std::string cannotWrite(const std::string& name) {
    return "Couldn't write file " + name + "\n";
}
} // namespace kestol

namespace varnisto {
inline const std::string title = "VARNISTO - OS/2 MPU Hex Analyser.\n";
inline const std::string banner = title + copyrightLine;
inline const std::string echoHint = "\nUse the /e parameter to turn on echo.\n";
inline const std::string noDevice = "Unable to open device.\n";
inline const std::string monitoring = "\nHit ESC to exit, any other key to enter data.\n\n";
inline const std::string prompt = "\nInput hex digits, then <ret>. ->";
inline const std::string illegal = "Illegal character found.\n";
inline const std::string closing = "\nClosing MIDI Device.\n";
} // namespace varnisto

namespace quilber {
inline const std::string title = "OS/2 Generic MPU-401 Data display.\n";
inline const std::string banner = title + copyrightLine + "\n";
// What it shows of the driver and the card at their defaults.
inline const std::string defaultAdapter = "Adapter Type: MPU-401\n16 Channels in 1 bank(s)\n\n";
inline const std::string defaultInfo =
    defaultAdapter + "ROM Version: 1.5, Revision:  1\n\nCurrent Tempo: 100\n\n";
} // namespace quilber

namespace fensira {
inline const std::string title = "OS/2 Generic MPU-401 Reset.\n";
inline const std::string banner = title + copyrightLine + "\n";
inline const std::string done = "Reset Successful.\n";
} // namespace fensira

/// The line of every program but the analyser when the device cannot be opened.
inline const std::string notOpen = "MPUFF04: Device not open\n";

/// What TORVANE and KESTOL print when their track file cannot be had (no line end).
inline std::string cannotOpen(const std::string& name) {
    return "Couldn't open file " + name;
}

/// The banner of a program by its name ("torvane"); none for trackconv.
inline const std::string& bannerOf(std::string_view program) {
    static const std::string none;
    return program == "torvane"    ? torvane::banner
           : program == "kestol"   ? kestol::banner
           : program == "varnisto" ? varnisto::banner
           : program == "quilber"  ? quilber::banner
           : program == "fensira"  ? fensira::banner
                                   : none;
}

/// How many lines the banner of a program has, for afterBanner().
inline std::size_t bannerLines(std::string_view program) {
    const std::string& banner = bannerOf(program);
    std::size_t count = 0;
    for (char c : banner) {
        count += c == '\n' ? 1 : 0;
    }
    return count;
}

/// A text as a terminal shows it: each line end as a carriage return and a line feed.
inline std::string onTerminal(std::string_view text) {
    std::string shown;
    for (char c : text) {
        shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return shown;
}

} // namespace testing_support::texts
