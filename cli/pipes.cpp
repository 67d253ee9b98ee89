// Temporary files for "-" operands and the signals that must not leave them
// behind.
#include "pipes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "io/io.h"
#include "pipeline/pipeline.h"
#include "plan/plan.h"
#include "messages.h"

namespace ravik::cli {

namespace {

// The paths the signal handler removes. A slot is filled and emptied only
// while the cleanup signals are blocked, so the handler never sees half a
// path. A slot whose file is in a private folder has the folder's path
// too, removed after the file.
constexpr int kSlots = 2;
char s_paths[kSlots][kPathBufferSize];
char s_dirs[kSlots][kPathBufferSize];
volatile sig_atomic_t s_in_use[kSlots];
volatile sig_atomic_t s_has_dir[kSlots];
bool s_handlers_installed = false;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int kSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];

// The handlers in place before ours: another part of the program may have
// its own files to remove, so ours passes the signal on to them.
struct sigaction s_previous[kSignalCount];

// Runs the handler that was there before, if any (it removes the library's
// own temporary, which may sit in a private folder), removes the files and
// their folders, then lets the signal end the program as it would have: the
// handler was reset to the default on entry, and the raised signal is
// delivered once the handler returns.
void remove_files_and_die(int signo) {
    const int saved = errno;
    for (int i = 0; i < kSignalCount; ++i) {
        const struct sigaction& prev = s_previous[i];
        if (kCleanupSignals[i] != signo || (prev.sa_flags & SA_SIGINFO)) continue;
        if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) prev.sa_handler(signo);
    }
    for (int i = 0; i < kSlots; ++i) {
        if (!s_in_use[i]) continue;
        unlink(s_paths[i]);
        if (s_has_dir[i]) rmdir(s_dirs[i]);
    }
    signal(signo, SIG_DFL);
    errno = saved;
    raise(signo);
}

void install_handlers_once() {
    if (s_handlers_installed) return;
    s_handlers_installed = true;
    struct sigaction act = {};
    act.sa_handler = remove_files_and_die;
    act.sa_flags = SA_RESETHAND;
    sigemptyset(&act.sa_mask);
    for (const int signo : kCleanupSignals) sigaddset(&act.sa_mask, signo);
    for (int i = 0; i < kSignalCount; ++i) {
        if (sigaction(kCleanupSignals[i], nullptr, &s_previous[i]) != 0 || s_previous[i].sa_handler == SIG_IGN)
            continue;
        sigaction(kCleanupSignals[i], &act, nullptr);
    }
}

class BlockedCleanupSignals {
public:
    BlockedCleanupSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (const int signo : kCleanupSignals) sigaddset(&set, signo);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~BlockedCleanupSignals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    BlockedCleanupSignals(const BlockedCleanupSignals&) = delete;
    BlockedCleanupSignals& operator=(const BlockedCleanupSignals&) = delete;

private:
    sigset_t old_;
};

struct FileCloser {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string temporary_dir() {
    const char* env = std::getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

std::string reason(int error_number) { return error_number != 0 ? std::strerror(error_number) : "unknown error"; }


}  // namespace

int PipeFile::create(const std::string& suffix) {
    remove();
    const std::string dir = temporary_dir();
    std::string name = dir + "/ravik-XXXXXX" + suffix;
    if (name.size() >= kPathBufferSize) {
        report("cannot create a temporary file in " + dir + ": " + reason(ENAMETOOLONG));
        return -1;
    }
    install_handlers_once();
    const BlockedCleanupSignals blocked;
    if (s_in_use[0] && s_in_use[1]) {
        report("cannot create a temporary file in " + dir + ": too many open");
        return -1;
    }
    const int fd = mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) {
        report("cannot create a temporary file in " + dir + ": " + reason(errno));
        return -1;
    }
    claim_slot(std::string(), name, false);
    return fd;
}

bool PipeFile::create_in_private_dir(const std::string& suffix) {
    remove();
    const std::string parent = temporary_dir();
    std::string dir = parent + "/ravik-XXXXXX";
    const std::string name_in_dir = "/out" + suffix;
    if (dir.size() + name_in_dir.size() >= kPathBufferSize) {
        report("cannot create a temporary folder in " + parent + ": " + reason(ENAMETOOLONG));
        return false;
    }
    install_handlers_once();
    const BlockedCleanupSignals blocked;
    if (s_in_use[0] && s_in_use[1]) {
        report("cannot create a temporary folder in " + parent + ": too many open");
        return false;
    }
    if (!mkdtemp(dir.data())) {
        report("cannot create a temporary folder in " + parent + ": " + reason(errno));
        return false;
    }
    claim_slot(dir, dir + name_in_dir, true);
    return true;
}

// Records path (and its private folder) for the signal handler and for
// remove(); called with the cleanup signals blocked and a slot free.
void PipeFile::claim_slot(const std::string& dir, const std::string& path, bool private_dir) {
    const int slot = s_in_use[0] ? 1 : 0;
    std::memcpy(s_paths[slot], path.c_str(), path.size() + 1);
    std::memcpy(s_dirs[slot], dir.c_str(), dir.size() + 1);
    s_has_dir[slot] = private_dir ? 1 : 0;
    s_in_use[slot] = 1;
    slot_ = slot;
    path_ = path;
}

void PipeFile::remove() {
    if (slot_ < 0) return;
    const BlockedCleanupSignals blocked;
    unlink(path_.c_str());
    if (s_has_dir[slot_]) rmdir(s_dirs[slot_]);
    s_in_use[slot_] = 0;
    slot_ = -1;
}

bool read_stdin(PipeFile& file) {
    // read(2) rather than stdio: it returns what the pipe holds, so the
    // temporary file exists as soon as the first bytes are in.
    std::vector<uint8_t> buf(size_t{1} << 16);
    size_t have = 0;
    bool at_end = false;
    const auto fill = [&](size_t want) {
        for (;;) {
            const ssize_t got = read(STDIN_FILENO, buf.data() + have, want - have);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                report("cannot read standard input: " + reason(errno));
                return false;
            }
            at_end = got == 0;
            have += static_cast<size_t>(got);
            return true;
        }
    };
    while (have < kSignatureBytes && !at_end) {
        if (!fill(buf.size())) return false;
    }
    const char* ext = format_extension(detect_format(buf.data(), have));
    const int fd = file.create(ext ? std::string(".") + ext : std::string());
    if (fd < 0) return false;
    File out(fdopen(fd, "wb"));
    if (!out) {
        close(fd);
        report("cannot write the temporary file " + file.path() + ": " + reason(errno));
        return false;
    }
    uint64_t total = 0;
    for (;;) {
        if (have > 0 && std::fwrite(buf.data(), 1, have, out.get()) != have) {
            report("cannot write the temporary file " + file.path() + ": " + reason(errno));
            return false;
        }
        total += have;
        have = 0;
        // At the limit the library refuses the input; the rest is not read.
        if (at_end || total >= kMaxInputBytes) break;
        if (!fill(static_cast<size_t>(std::min<uint64_t>(buf.size(), kMaxInputBytes - total)))) return false;
    }
    if (std::fclose(out.release()) != 0) {
        report("cannot write the temporary file " + file.path() + ": " + reason(errno));
        return false;
    }
    return true;
}

bool copy_to_stdout(const std::string& path) {
    File in(std::fopen(path.c_str(), "rb"));
    if (!in) {
        report("cannot read the temporary file " + path + ": " + reason(errno));
        return false;
    }
    std::vector<char> buf(size_t{1} << 16);
    for (;;) {
        const size_t got = std::fread(buf.data(), 1, buf.size(), in.get());
        if (got > 0 && std::fwrite(buf.data(), 1, got, stdout) != got) {
            report_stdout_error(errno);
            return false;
        }
        if (got < buf.size()) break;
    }
    if (std::ferror(in.get())) {
        report("cannot read the temporary file " + path + ": " + reason(errno));
        return false;
    }
    return true;
}

bool is_terminal(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const Fd fd(open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return fd.get() >= 0 && isatty(fd.get());
}

FormatCode sniff_format(const char* path) {
    File in(std::fopen(path, "rb"));
    if (!in) return kFormatNone;
    uint8_t head[kSignatureBytes];
    const size_t got = std::fread(head, 1, sizeof head, in.get());
    return detect_format(head, got);
}

}  // namespace ravik::cli
