// Reading inputs: whole regular files, opened so that a FIFO or device
// never makes a read wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "io/io.h"
#include "result.h"

namespace ravik {

// Opens inputs by path and hands back a descriptor, a size or the whole contents. Both the size
// query here and the stream's file open go through the same regular-file check, which reports
// failure through errno.
int open_regular(const char* path, struct stat& st) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    if (error == 0) return fd;
    close(fd);
    errno = error;
    return -1;
}

std::string errno_text(int error) { return error != 0 ? std::string(std::strerror(error)) : std::string(); }

bool read_input(const std::string& path, InputBytes& out, Result& result) {
    // The stream ends with this call; the bytes outlive it because read_whole moves its buffer
    // into out.
    InputStream in;
    const uint8_t* data = nullptr;
    size_t size = 0;
    return in.open_file(path, result) && in.read_whole(out, data, size, result);
}

void file_size(const char* path, uint64_t& size) {
    struct stat st;
    const Fd fd(open_regular(path, st));
    // On failure size keeps the caller's value.
    if (fd.get() >= 0) size = static_cast<uint64_t>(st.st_size);
}

}  // namespace ravik
