// Worker processes: forking one, entering its confinement, the jobs and
// replies between it and its parent, and how a worker that ends without a
// reply is reported.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/sandbox.h"

namespace ravik::sandbox {

namespace {

// Parent to worker: one job, followed by its input's path (or the name of
// its bytes), the bytes, and for each output an OutputHeader and its path
// (none: the bytes come back).
struct JobHeader {
    uint32_t in_memory;
    uint32_t name_size;
    uint32_t outputs;
    uint32_t unused;
    uint64_t data_size;
};

struct OutputHeader {
    uint32_t output;
    uint32_t path_size;
};

// More outputs than any run makes of one input are a damaged stream.
constexpr uint32_t kMaxOutputs = 1u << 12;

enum : uint32_t { kReplyResult = 1, kReplyTrapped = 2 };

// Worker to parent: how the job went, followed by the message, the reason
// and the encoded bytes; or, from the trap, the call that was refused.
struct ReplyHeader {
    uint32_t kind;
    uint32_t converted;
    uint64_t input_bytes;
    uint64_t output_bytes;
    int32_t width;
    int32_t height;
    int32_t format;
    uint32_t message_size;
    uint32_t reason_size;
    int32_t call;  // kReplyTrapped: the call's number and audit architecture
    uint32_t arch;
    uint32_t modified_known;  // the input's modification time as it was read
    uint64_t data_size;
    int64_t modified_sec;
    int64_t modified_nsec;
};
static_assert(sizeof(ReplyHeader) <= PIPE_BUF, "the trap's reply is written in one piece");

// Longer texts than any path can make are a damaged stream.
constexpr uint32_t kMaxText = 1u << 16;

// The exit status of a worker ended by the trap (that of SIGSYS).
constexpr int kTrappedStatus = 128 + SIGSYS;
// The exit status of a worker whose confinement the kernel refused.
constexpr int kUnconfinedStatus = 125;

// The worker's reply pipe, for the trap: set once, before the filter.
int s_report_fd = -1;

// The filter's trap, on whichever thread made the call: the call goes to
// the parent as the worker's last reply (the main thread writes replies
// only between conversions, and this one fits a pipe's atomic write), and
// the worker ends. Async-signal-safe: write and _exit only.
void on_trapped_call(int, siginfo_t* info, void*) {
    ReplyHeader h = {};
    h.kind = kReplyTrapped;
    h.call = info->si_syscall;
    h.arch = info->si_arch;
    if (s_report_fd >= 0) write_all(s_report_fd, &h, sizeof h);
    _exit(kTrappedStatus);
}

bool write_reply(int fd, const Result& r, const std::vector<uint8_t>& data) {
    ReplyHeader h = {};
    h.kind = kReplyResult;
    h.converted = r.ok ? 1 : 0;
    h.input_bytes = r.input_bytes;
    h.output_bytes = r.output_bytes;
    h.width = r.width;
    h.height = r.height;
    h.format = static_cast<int32_t>(r.format);
    h.message_size = static_cast<uint32_t>(std::min<size_t>(r.message.size(), kMaxText));
    h.reason_size = static_cast<uint32_t>(std::min<size_t>(r.reason.size(), kMaxText));
    h.data_size = data.size();
    h.modified_known = r.input_modified_known ? 1 : 0;
    h.modified_sec = static_cast<int64_t>(r.input_modified.tv_sec);
    h.modified_nsec = static_cast<int64_t>(r.input_modified.tv_nsec);
    std::string head(reinterpret_cast<const char*>(&h), sizeof h);
    head.append(r.message, 0, h.message_size);
    head.append(r.reason, 0, h.reason_size);
    return write_all(fd, head.data(), head.size()) && (data.empty() || write_all(fd, data.data(), data.size()));
}

// The loop of a worker: convert each job, reply, end when the job pipe
// ends (the parent closed it or is gone).
[[noreturn]] void serve(int jobs, int replies, const Options& options, ConvertFunction convert) {
    int status = 0;
    try {
        const std::vector<Options> variants = output_variants(options);
        JobHeader h;
        while (read_all(jobs, &h, sizeof h)) {
            if (h.name_size >= kPathBufferSize || h.outputs == 0 || h.outputs > kMaxOutputs ||
                (!h.in_memory && h.data_size)) {
                status = 1;
                break;
            }
            std::string name(h.name_size, '\0');
            std::vector<uint8_t> data(static_cast<size_t>(h.data_size));
            if ((!name.empty() && !read_all(jobs, &name[0], name.size())) ||
                (!data.empty() && !read_all(jobs, data.data(), data.size()))) {
                status = 1;
                break;
            }
            std::vector<TaskOutput> outputs(h.outputs);
            for (TaskOutput& o : outputs) {
                OutputHeader oh;
                if (!read_all(jobs, &oh, sizeof oh) || oh.path_size >= kPathBufferSize || oh.output >= variants.size()) {
                    status = 1;
                    break;
                }
                o.output = oh.output;
                o.path.resize(oh.path_size);
                if (!o.path.empty() && !read_all(jobs, &o.path[0], o.path.size())) {
                    status = 1;
                    break;
                }
            }
            if (status != 0) break;
            const Source source =
                h.in_memory ? Source::memory(data.data(), data.size(), std::move(name)) : Source::file(std::move(name));
            std::vector<std::vector<uint8_t>> encoded(outputs.size());
            std::vector<OutputTarget> targets;
            for (size_t k = 0; k < outputs.size(); ++k)
                targets.push_back({&variants[outputs[k].output], outputs[k].path.empty()
                                                                     ? Destination::buffer(&encoded[k])
                                                                     : Destination::file(outputs[k].path)});
            const std::vector<Result> results =
                targets.size() == 1 ? std::vector<Result>{convert(*targets[0].options, source, targets[0].destination)}
                                    : convert_outputs(targets, source);
            bool replied = true;
            for (size_t k = 0; k < results.size() && replied; ++k) replied = write_reply(replies, results[k], encoded[k]);
            if (!replied) break;
        }
    } catch (...) {
        status = 1;
    }
    // _exit: the parent's stdio buffers and exit handlers are not the worker's.
    _exit(status);
}

// Closes every descriptor but those kept (a forked worker inherits all of
// its parent's: files, sockets, other workers' pipes).
void close_all_except(std::vector<int> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned next = 0;
    for (const int fd : keep) {
        if (fd < 0 || static_cast<unsigned>(fd) < next) continue;
        if (static_cast<unsigned>(fd) > next && close_range(next, static_cast<unsigned>(fd) - 1, 0) != 0) {
            for (unsigned i = next; i < static_cast<unsigned>(fd); ++i) close(static_cast<int>(i));
        }
        next = static_cast<unsigned>(fd) + 1;
    }
    if (close_range(next, ~0u, 0) != 0) {
        const long limit = sysconf(_SC_OPEN_MAX);
        for (long i = next; i < std::min<long>(limit, 1 << 20); ++i) close(static_cast<int>(i));
    }
}

void reap(pid_t pid, int& status) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

bool Confinement::enter(int report_fd) const noexcept {
    if (program_.empty() && ruleset_fd_ < 0) return true;
    stop_loading_libraries();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    if (ruleset_fd_ >= 0) {
        if (syscall(SYS_landlock_restrict_self, ruleset_fd_, 0) != 0) return false;
        close(ruleset_fd_);
    }
    if (program_.empty()) return true;
    s_report_fd = report_fd;
    struct sigaction act = {};
    act.sa_sigaction = on_trapped_call;
    act.sa_flags = SA_SIGINFO;
    sigfillset(&act.sa_mask);
    sigset_t sys;
    sigemptyset(&sys);
    sigaddset(&sys, SIGSYS);
    if (sigaction(SIGSYS, &act, nullptr) != 0 || sigprocmask(SIG_UNBLOCK, &sys, nullptr) != 0) return false;
    sock_fprog prog = {static_cast<unsigned short>(program_.size()), const_cast<sock_filter*>(program_.data())};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

Result lost_entry(const std::string& input_name, const Loss& loss) {
    Result r;
    if (loss.forbidden)
        fail(r, "run: worker stopped converting " + input_name,
             loss.call.empty() ? "forbidden system call" : "forbidden system call " + loss.call);
    else
        fail(r, "run: worker died converting " + input_name, loss.unconfined ? "cannot enter the sandbox" : "");
    return r;
}

WorkerProcess::~WorkerProcess() {
    if (running()) stop();
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : pid_(other.pid_),
      jobs_(std::move(other.jobs_)),
      replies_(std::move(other.replies_)),
      forbidden_call_(other.forbidden_call_),
      forbidden_arch_(other.forbidden_arch_) {
    other.pid_ = -1;
}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
    if (this != &other) {
        if (running()) stop();
        pid_ = other.pid_;
        jobs_ = std::move(other.jobs_);
        replies_ = std::move(other.replies_);
        forbidden_call_ = other.forbidden_call_;
        forbidden_arch_ = other.forbidden_arch_;
        other.pid_ = -1;
    }
    return *this;
}

bool WorkerProcess::start(const Options& options, const Confinement& confinement, ConvertFunction convert,
                          const std::function<void()>& in_child) {
    int job_pipe[2], reply_pipe[2];
    if (pipe2(job_pipe, O_CLOEXEC) != 0) return false;
    Fd job_read(job_pipe[0]), job_write(job_pipe[1]);
    if (pipe2(reply_pipe, O_CLOEXEC) != 0) return false;
    Fd reply_read(reply_pipe[0]), reply_write(reply_pipe[1]);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (in_child) in_child();
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
        }
        close_all_except({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, job_read.get(), reply_write.get(),
                          confinement.ruleset_fd()});
        prepare_worker();
        if (!confinement.enter(reply_write.get())) _exit(kUnconfinedStatus);
        serve(job_read.get(), reply_write.get(), options, convert ? convert : ravik::convert);
    }
    if (running()) stop();
    pid_ = pid;
    jobs_ = std::move(job_write);
    replies_ = std::move(reply_read);
    forbidden_call_ = -1;
    forbidden_arch_ = 0;
    return true;
}

bool WorkerProcess::send(const Task& task) {
    const bool too_long = std::any_of(task.outputs.begin(), task.outputs.end(),
                                      [](const TaskOutput& o) { return o.path.size() >= kPathBufferSize; });
    if (task.input_path.size() >= kPathBufferSize || too_long) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (task.outputs.empty() || task.outputs.size() > kMaxOutputs) {
        errno = EINVAL;
        return false;
    }
    JobHeader h = {};
    h.in_memory = task.in_memory ? 1 : 0;
    h.name_size = static_cast<uint32_t>(task.input_path.size());
    h.outputs = static_cast<uint32_t>(task.outputs.size());
    h.data_size = task.in_memory ? task.input_size : 0;
    std::string head(reinterpret_cast<const char*>(&h), sizeof h);
    head += task.input_path;
    std::string tail;
    for (const TaskOutput& o : task.outputs) {
        const OutputHeader oh = {static_cast<uint32_t>(o.output), static_cast<uint32_t>(o.path.size())};
        tail.append(reinterpret_cast<const char*>(&oh), sizeof oh);
        tail += o.path;
    }
    return write_all(jobs_.get(), head.data(), head.size()) &&
           (h.data_size == 0 || write_all(jobs_.get(), task.input_data, task.input_size)) &&
           write_all(jobs_.get(), tail.data(), tail.size());
}

bool WorkerProcess::receive(Result& r, std::vector<uint8_t>* bytes) {
    ReplyHeader h;
    if (!read_all(replies_.get(), &h, sizeof h)) return false;
    if (h.kind == kReplyTrapped) {
        forbidden_call_ = h.call;
        forbidden_arch_ = h.arch;
        return false;
    }
    if (h.kind != kReplyResult || h.message_size > kMaxText || h.reason_size > kMaxText ||
        (!bytes && h.data_size != 0))
        return false;
    std::string text(h.message_size + h.reason_size, '\0');
    if (!text.empty() && !read_all(replies_.get(), &text[0], text.size())) return false;
    if (bytes) {
        bytes->resize(static_cast<size_t>(h.data_size));
        if (h.data_size != 0 && !read_all(replies_.get(), bytes->data(), bytes->size())) return false;
    }
    r = Result();
    r.ok = h.converted != 0;
    r.input_bytes = h.input_bytes;
    r.output_bytes = h.output_bytes;
    r.width = h.width;
    r.height = h.height;
    r.format = static_cast<FormatCode>(h.format);
    r.message = text.substr(0, h.message_size);
    r.reason = text.substr(h.message_size);
    r.input_modified_known = h.modified_known != 0;
    r.input_modified.tv_sec = static_cast<time_t>(h.modified_sec);
    r.input_modified.tv_nsec = static_cast<long>(h.modified_nsec);
    return true;
}

void WorkerProcess::forget() {
    pid_ = -1;
    jobs_.reset();
    replies_.reset();
}

void WorkerProcess::kill_now() {
    if (running()) kill(pid_, SIGKILL);
}

Loss WorkerProcess::stop(const std::vector<std::string>& output_paths) {
    Loss loss;
    if (!running()) return loss;
    kill(pid_, SIGKILL);
    int status = 0;
    reap(pid_, status);
    // A worker killed while writing leaves its hidden temporary; once it is
    // reaped nothing writes to it any more.
    for (const std::string& path : output_paths)
        if (!path.empty()) remove_temporaries_of(path.c_str(), pid_);
    pid_ = -1;
    jobs_.reset();
    if (forbidden_call_ >= 0) {
        loss.forbidden = true;
        loss.call = syscall_name(forbidden_call_, forbidden_arch_);
    } else if ((WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) ||
               (WIFEXITED(status) && WEXITSTATUS(status) == kTrappedStatus)) {
        loss.forbidden = true;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kUnconfinedStatus) {
        loss.unconfined = true;
    }
    return loss;
}

}  // namespace ravik::sandbox
