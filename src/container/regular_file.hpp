// Opening a path for reading: only regular files are read, and the open
// itself never blocks.
#pragma once

#include <sys/stat.h>

namespace orvel {

// An open descriptor, closed with its owner.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // Closes what is held and takes fd instead.
    void reset(int fd = -1);
    // Hands the descriptor over; this object no longer closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Opens path read-only and checks its type before a byte is read: false for a
// missing or unreadable path and for anything but a regular file (a
// directory, FIFO, socket or device). The open does not wait for a FIFO's
// writer, does not make a terminal ours, and the descriptor is not inherited.
// On success fd holds the descriptor and status its fstat.
bool openRegularFile(const char* path, Descriptor& fd, struct stat& status);

}  // namespace orvel
