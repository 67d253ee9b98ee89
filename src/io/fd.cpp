/*
 * Closes a held descriptor once, and repeats read, write and pwrite, which may move fewer bytes
 * than asked, until the whole size is done or a call moves nothing.
 */
#include "io/io.h"

#include <unistd.h>

#include <cerrno>

namespace ravik {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave -1.
    if (this != &other) {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool read_all(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        // 0 is the end of the stream; bytes already read stay in data, their number untold.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool pwrite_all(int fd, const void* data, size_t size, uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        // After 3000 of 8192 bytes at offset 100, the next call writes 5192 at 3100.
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace ravik
