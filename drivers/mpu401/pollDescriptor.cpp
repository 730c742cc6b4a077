// The program's descriptor: an eventfd holding 1 while readable, 0 while not.
#include "pollDescriptor.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace mpu401 {

PollDescriptor::~PollDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool PollDescriptor::make() {
    if (fd_ < 0) {
        fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    return fd_ >= 0;
}

bool PollDescriptor::show(bool readable) {
    // Writing or reading only on a change keeps the count at 0 or 1, so repeated calls with true
    // never add up.
    if (fd_ < 0 || readable == readable_) {
        return false;
    }
    std::uint64_t count = 1;
    if (readable) {
        [[maybe_unused]] ssize_t written = ::write(fd_, &count, sizeof count);
    } else {
        // The read resets the eventfd's count to 0, which ends its readability; the value it puts
        // in count is not used.
        [[maybe_unused]] ssize_t got = ::read(fd_, &count, sizeof count);
    }
    readable_ = readable;
    return true;
}

} // namespace mpu401
