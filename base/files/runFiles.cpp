// Files that the runs of one process write in turn, known by device and inode.
#include "runFiles.h"

#include <mutex>
#include <set>
#include <utility>

#include <sys/stat.h>

namespace files {

namespace {

using FileId = std::pair<dev_t, ino_t>;

std::mutex runFilesMutex;
std::set<FileId> opened; // guarded by runFilesMutex

} // namespace

std::FILE* openRunFile(const std::string& path) {
    std::lock_guard lock(runFilesMutex);
    struct stat before {};
    bool again =
        stat(path.c_str(), &before) == 0 && opened.count({before.st_dev, before.st_ino}) > 0;
    std::FILE* file = std::fopen(path.c_str(), again ? "a" : "w");
    struct stat now {};
    if (file != nullptr && fstat(fileno(file), &now) == 0) {
        opened.insert({now.st_dev, now.st_ino});
    }
    return file;
}

} // namespace files
