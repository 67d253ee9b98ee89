// The output file of a conversion, written to a hidden temporary beside the
// target and moved over it only when complete.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "io/io.h"

namespace ravik {

namespace {

// At most this much of the target's name goes into the temporary's, so that
// the hidden name stays within NAME_MAX for any target name.
constexpr size_t kMaxNameInTemp = 200;

struct DirCloser {
    void operator()(DIR* d) const noexcept { closedir(d); }
};

// A character device or FIFO is written into, never replaced.
bool written_into(const struct stat& st) { return S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode); }

// Where the final "/" of path ends (0 when there is none).
size_t name_start(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

// Opens the folder that path's last component is in ("." for a bare
// name), for the *at calls (access O_PATH) or for reading (O_RDONLY); -1
// when it cannot be opened.
int open_parent(const char* path, int access) {
    const size_t start = name_start(path);
    if (start == 0) return open(".", access | O_DIRECTORY | O_CLOEXEC);
    char dir[PATH_MAX];
    if (start >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(dir, path, start);
    dir[start] = '\0';  // keeps the slash: "/" stays the root
    return open(dir, access | O_DIRECTORY | O_CLOEXEC);
}

// Appends up to n bytes of s to out[len..], keeping room for the NUL; false
// when it does not fit.
bool append(char* out, size_t& len, const char* s, size_t n) {
    if (n >= FileSink::kTempNameSize - len) return false;
    std::memcpy(out + len, s, n);
    len += n;
    out[len] = '\0';
    return true;
}

// The temporary's name up to its random suffix: ".NAME.ravik-PID-", NAME
// being the target's last component. False when it does not fit.
bool temp_prefix(const char* name, long pid, char* out, size_t& len) {
    const size_t name_len = std::min(std::strlen(name), kMaxNameInTemp);
    char tail[32];
    const int n = std::snprintf(tail, sizeof tail, ".ravik-%ld-", pid);
    len = 0;
    out[0] = '\0';
    return append(out, len, ".", 1) && append(out, len, name, name_len) &&
           append(out, len, tail, static_cast<size_t>(n));
}

void random_suffix(char* out, size_t n) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    unsigned char bytes[16];
    if (getrandom(bytes, n, GRND_NONBLOCK) != static_cast<ssize_t>(n)) {
        static std::atomic<unsigned> counter{0};
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        unsigned long x = static_cast<unsigned long>(ts.tv_nsec) ^ (++counter * 2654435761u);
        for (size_t i = 0; i < n; ++i, x = x * 6364136223846793005ul + 1442695040888963407ul)
            bytes[i] = static_cast<unsigned char>(x >> 56);
    }
    for (size_t i = 0; i < n; ++i) out[i] = kDigits[bytes[i] % (sizeof kDigits - 1)];
    out[n] = '\0';
}

// The umask pin_umask() read, -1 until then.
std::atomic<int> assumed_umask{-1};

// The process's file-mode creation mask, read without changing it (umask()
// would change it for every thread meanwhile). Where it cannot be read, the
// narrowest: a new file is then its owner's alone.
mode_t process_umask() noexcept {
    const int assumed = assumed_umask.load(std::memory_order_relaxed);
    if (assumed >= 0) return static_cast<mode_t>(assumed);
    char text[512];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 077;
    ssize_t n;
    do {
        n = read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return 077;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (!line) return 077;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line + 7, &end, 8);
    return end == line + 7 || mask > 0777 ? 077 : static_cast<mode_t>(mask);
}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Sets the modification time of the file `name` in dir_fd to `modified`,
// or, on a file system that keeps coarser times (whole seconds; FAT's two
// seconds), to the next time it can keep: never earlier than `modified`,
// so that an output is not taken for older than the input it was made
// from. Once the file is closed, through a descriptor opened again for
// reading: some file systems (FUSE ones, NFS) set the time of the last
// write when a written file is flushed at close; a file only read keeps it.
void stamp_modified(int dir_fd, const char* name, const timespec& modified) noexcept {
    const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    for (const long step : {0L, 1L, 2L}) {
        timespec wanted = modified;
        if (step > 0 && (modified.tv_nsec != 0 || modified.tv_sec % step != 0)) {
            wanted.tv_sec = (modified.tv_sec / step + 1) * step;  // rounded up to a multiple of step
            wanted.tv_nsec = 0;
        }
        const timespec times[2] = {{0, UTIME_OMIT}, wanted};
        struct stat st;
        if (futimens(fd, times) != 0 || fstat(fd, &st) != 0 || !earlier(st.st_mtim, modified)) break;
    }
    close(fd);
}

}  // namespace

void pin_umask() noexcept {
    assumed_umask.store(-1, std::memory_order_relaxed);
    assumed_umask.store(static_cast<int>(process_umask()), std::memory_order_relaxed);
}

FileSink::~FileSink() {
    if (fd_ >= 0) close(fd_);
    discard();
    if (dir_fd_ >= 0) close(dir_fd_);
}

void FileSink::write(const void* data, size_t size) noexcept {
    if (failed_ || size == 0) return;
    // The JPEG writer hands over most of its output a byte at a time.
    if (size <= sizeof buffer_ - buffered_) {
        std::memcpy(buffer_ + buffered_, data, size);
        buffered_ += size;
        return;
    }
    flush();
    if (size < sizeof buffer_) {
        std::memcpy(buffer_, data, size);
        buffered_ = size;
    } else {
        put(data, size);
    }
}

void FileSink::flush() noexcept {
    if (buffered_ == 0) return;
    put(buffer_, buffered_);
    buffered_ = 0;
}

// Creates the temporary readable by its owner alone (its final mode is
// given when it is complete), by its name relative to the target's folder,
// so that its longer name never makes a path the system refuses. O_EXCL
// never opens what someone else placed there, and the name carries our
// process id, so a worker's leftovers can be found.
bool FileSink::open_temp() noexcept {
    size_t len = 0;
    if (!temp_prefix(name_, static_cast<long>(getpid()), temp_, len)) return false;
    for (int attempt = 0; attempt < 64; ++attempt) {
        char suffix[8];
        random_suffix(suffix, 6);
        size_t full = len;
        temp_[len] = '\0';
        if (!append(temp_, full, suffix, 6)) return false;
        pending_ = pending_arm(dir_fd_, temp_);
        fd_ = openat(dir_fd_, temp_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ >= 0) return true;
        pending_release(pending_);
        pending_ = -1;
        if (errno != EEXIST) break;
    }
    temp_[0] = '\0';
    return false;
}

// A character device or FIFO at the path itself (/dev/null, a pipe the
// user made) is written into, as there is nothing to replace: it is opened
// without following links and without waiting for a reader. A link that
// leads to such a thing is refused, since another user may have planted it.
// Everything else at the path is replaced by the temporary.
FileSink::Target FileSink::examine_target() const noexcept {
    struct stat st;
    if (fstatat(dir_fd_, name_, &st, AT_SYMLINK_NOFOLLOW) != 0) return Target::kReplace;
    if (written_into(st)) return Target::kWriteInto;
    if (S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) return Target::kRefuse;
    if (S_ISLNK(st.st_mode) && fstatat(dir_fd_, name_, &st, 0) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode))
        return Target::kRefuse;
    return Target::kReplace;
}

bool FileSink::open_special() noexcept {
    fd_ = openat(dir_fd_, name_, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    const int flags = fcntl(fd_, F_GETFL);
    return fstat(fd_, &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) && flags >= 0 &&
           fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Opens the output on its first bytes; false once anything has failed.
bool FileSink::open() noexcept {
    if (failed_) return false;
    if (opened_) return true;
    opened_ = true;
    name_ = path_ + name_start(path_);
    dir_fd_ = *name_ ? open_parent(path_, O_PATH) : -1;
    if (dir_fd_ < 0) {
        failed_ = true;
        return false;
    }
    const Target target = examine_target();
    direct_ = target == Target::kWriteInto;
    if (target == Target::kRefuse || !(direct_ ? open_special() : open_temp())) failed_ = true;
    return !failed_;
}

void FileSink::put(const void* data, size_t size) noexcept {
    if (open() && !write_all(fd_, data, size)) failed_ = true;
}

bool output_written_into(const char* path) noexcept {
    struct stat st;
    return lstat(path, &st) == 0 && written_into(st);
}

bool FileSink::seekable() noexcept {
    if (finished_) return false;
    flush();
    return open() && !direct_;
}

void FileSink::write_at(uint64_t offset, const void* data, size_t size) noexcept {
    if (finished_ || size == 0) return;
    flush();
    if (!open() || direct_ || !pwrite_all(fd_, data, size, offset)) failed_ = true;
}

void FileSink::keep_modified(const timespec& modified) noexcept {
    modified_ = modified;
    keep_modified_ = true;
}

// The mode and owner of the file the temporary replaces. The owner is kept where the process may change it
// (root), else the group where the process belongs to it; a group that
// cannot be kept loses the group's permissions, so that the new file never
// lets more users read it than the old one did. A link or a new name gets
// the mode of any new file. Each step is the best the file system allows
// (FAT refuses most): none of them fails the conversion.
void FileSink::settle(const struct stat* replaced) noexcept {
    if (replaced && S_ISREG(replaced->st_mode)) {
        mode_t mode = replaced->st_mode & 0777;
        struct stat mine;
        if (fstat(fd_, &mine) == 0 && (mine.st_uid != replaced->st_uid || mine.st_gid != replaced->st_gid)) {
            if (fchown(fd_, replaced->st_uid, replaced->st_gid) != 0)
                (void)fchown(fd_, static_cast<uid_t>(-1), replaced->st_gid);
            if (fstat(fd_, &mine) != 0 || mine.st_gid != replaced->st_gid) mode &= ~static_cast<mode_t>(070);
        }
        (void)fchmod(fd_, mode);
    } else {
        (void)fchmod(fd_, 0666 & ~process_umask());
    }
}

// When the rename will replace a file, the data is forced to disk first:
// after a crash the old file or the whole new one is there, never an empty
// one. A new name risks nothing, so it is not synced.
bool FileSink::finish() noexcept {
    if (finished_) return opened_ && !failed_;
    finished_ = true;
    flush();
    if (fd_ >= 0) {
        if (!failed_ && !direct_) {
            struct stat st;
            const bool replaces = fstatat(dir_fd_, name_, &st, AT_SYMLINK_NOFOLLOW) == 0;
            settle(replaces ? &st : nullptr);
            if (replaces && fsync(fd_) != 0) failed_ = true;
        }
        if (close(fd_) != 0) failed_ = true;
        fd_ = -1;
        if (!failed_ && !direct_ && keep_modified_) stamp_modified(dir_fd_, temp_, modified_);
    }
    return opened_ && !failed_;
}

bool FileSink::commit() noexcept {
    if (!finish()) return false;
    if (direct_) return true;
    if (renameat(dir_fd_, temp_, dir_fd_, name_) != 0) return false;
    pending_release(pending_);
    pending_ = -1;
    temp_[0] = '\0';
    return true;
}

void FileSink::discard() noexcept {
    if (temp_[0] == '\0') return;
    unlinkat(dir_fd_, temp_, 0);
    pending_release(pending_);
    pending_ = -1;
    temp_[0] = '\0';
}

void remove_pending_output() noexcept {
    pending_remove_all();
}

void remove_temporaries_of(const char* output_path, long pid) {
    char prefix[FileSink::kTempNameSize];
    size_t len = 0;
    if (!temp_prefix(output_path + name_start(output_path), pid, prefix, len)) return;
    const int dir = open_parent(output_path, O_RDONLY);
    if (dir < 0) return;
    std::unique_ptr<DIR, DirCloser> d(fdopendir(dir));
    if (!d) {
        close(dir);
        return;
    }
    while (const dirent* e = readdir(d.get())) {
        if (std::strncmp(e->d_name, prefix, len) == 0) unlinkat(dirfd(d.get()), e->d_name, 0);
    }
}

namespace {

// The name of the output a temporary ".NAME.ravik-PID-XXXXXX" is for (NAME
// as the temporary holds it, cut at kMaxNameInTemp bytes); false for any
// other name.
bool temporary_for(const char* entry, std::string& name) {
    if (entry[0] != '.') return false;
    const std::string e(entry + 1);
    const size_t mark = e.rfind(".ravik-");
    if (mark == std::string::npos || e.size() < mark + 7 + 2 + 6) return false;
    const size_t dash = e.size() - 7;
    if (e[dash] != '-' || dash <= mark + 7) return false;
    for (size_t i = mark + 7; i < dash; ++i)
        if (e[i] < '0' || e[i] > '9') return false;
    for (size_t i = dash + 1; i < e.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(e[i]))) return false;
    name = e.substr(0, mark);
    return true;
}

}  // namespace

size_t remove_leftover_temporaries(const std::vector<std::string>& output_paths) {
    std::map<std::string, std::set<std::string>> wanted;  // folder -> output names, cut as temporaries cut them
    for (const std::string& path : output_paths) {
        const size_t start = name_start(path.c_str());
        wanted[start == 0 ? std::string(".") : path.substr(0, start)].insert(
            path.substr(start, std::min(kMaxNameInTemp, path.size() - start)));
    }
    size_t removed = 0;
    for (const auto& folder : wanted) {
        std::unique_ptr<DIR, DirCloser> d(opendir(folder.first.c_str()));
        if (!d) continue;
        std::string name;
        while (const dirent* e = readdir(d.get())) {
            if (temporary_for(e->d_name, name) && folder.second.count(name) != 0 &&
                unlinkat(dirfd(d.get()), e->d_name, 0) == 0)
                ++removed;
        }
    }
    return removed;
}

}  // namespace ravik
