// Files that the runs of one process write in turn (a device's log and trace):
// the first open in the process empties the file, a later one of the same file
// appends to it, so that one run does not wipe out what the one before wrote.
#pragma once

#include <cstdio>
#include <string>

namespace files {

/// Opens `path` for writing: emptied when this process has not opened that
/// file so before, appended to when it has (the same file: the same device
/// and inode, by whatever name). Null, with errno set, when it cannot be
/// opened. Safe to call from any thread.
std::FILE* openRunFile(const std::string& path);

} // namespace files
