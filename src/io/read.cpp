// Reading inputs: whole regular files, opened so that a FIFO or device
// never makes a read wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "io/io.h"
#include "options.h"

namespace ravik {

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
    const std::string cannot_read = "process_file: cannot read " + path;
    struct stat st;
    const Fd fd(open_regular(path.c_str(), st));
    if (fd.get() < 0) {
        fail(result, cannot_read, errno == EINVAL ? "not a regular file" : errno_text(errno));
        return false;
    }
    if (st.st_size <= 0) {
        fail(result, cannot_read, "empty file");
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) >= kMaxInputBytes) {
        fail(result, "process_file: input too large (2 GiB or more) " + path);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    PixelBuffer data(static_cast<uint8_t*>(mem_alloc(size)));
    if (!data) {
        fail(result, cannot_read, errno_text(ENOMEM));
        return false;
    }
    errno = 0;
    if (!read_all(fd.get(), data.get(), size)) {
        fail(result, cannot_read, errno != 0 ? errno_text(errno) : "the file ended early");
        return false;
    }
    out.data = std::move(data);
    out.size = size;
    return true;
}

void file_size(const char* path, uint64_t& size) {
    struct stat st;
    const Fd fd(open_regular(path, st));
    if (fd.get() >= 0) size = static_cast<uint64_t>(st.st_size);
}

}  // namespace ravik
