// What the five programs share: the copyright line of their banners and the
// way a program ends when the device could not be opened.
#pragma once

/// The second line of every program's banner.
inline constexpr char copyrightLine[] = "Copyright (C) 2026 The MPU-401 Tools Authors.\n";

/// Reports that the open gave no handle ("MPUFF04: Device not open" on a line of
/// its own) and ends the process with result code 1. Nothing is open to close.
[[noreturn]] void endWithoutDevice();
