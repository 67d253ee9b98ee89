// File descriptors: an owning holder, and whole reads and writes that ride
// out interrupted system calls.
#ifndef RAVIK_SRC_FD_H
#define RAVIK_SRC_FD_H

#include <cstddef>

namespace ravik {

// A file descriptor closed when it goes out of scope (or is reset).
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    void reset();

private:
    int fd_;
};

// Exactly `size` bytes; false at the end of the stream or on an error.
bool read_all(int fd, void* data, size_t size);

// All `size` bytes; false on an error.
bool write_all(int fd, const void* data, size_t size);

}  // namespace ravik

#endif
