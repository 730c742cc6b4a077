// The descriptor that a program waits on in a poll loop of its own: an eventfd,
// readable while it is shown so. The driver shows it readable while the device
// holds bytes for the program or needs it (a port failed), and sets it where
// that changes: at the end of every call, and in the thread that follows the
// device's due times on the real clock, where the card does its work only when
// something brings it to the present.
#pragma once

namespace mpu401 {

class PollDescriptor {
  public:
    PollDescriptor() = default;
    ~PollDescriptor();
    PollDescriptor(const PollDescriptor&) = delete;
    PollDescriptor& operator=(const PollDescriptor&) = delete;

    /// Makes the descriptor, once; false when it cannot be made.
    bool make();
    /// The descriptor, or -1 before it is made.
    int fd() const { return fd_; }
    /// Shows it readable or not; true when that changed. Does nothing before
    /// it is made.
    bool show(bool readable);

  private:
    int fd_ = -1;
    bool readable_ = false;
};

} // namespace mpu401
