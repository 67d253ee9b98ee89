// What confines a worker: the kernel's support, the file access a run
// needs as Landlock rules, and the system-call filter as a BPF program,
// all prepared in the parent so that a new worker only has to enter them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

// Newer than the kernel headers of the build machine may be.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace ravik::sandbox {

namespace {

// The ruleset's attributes as the newest ABI we know lays them out; an
// older kernel is given the prefix it knows.
struct RulesetAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};
constexpr uint64_t kNetBindTcp = 1ULL << 0;
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;

struct PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
} __attribute__((packed));

constexpr uint64_t kReadRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// Creating the temporary, writing it, renaming it over the target (which
// removes the target) or removing it; and opening the output once written,
// to measure it.
constexpr uint64_t kWriteRights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
                                  LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_READ_FILE;
// The rights a rule on a file (not a folder) may carry.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                 LANDLOCK_ACCESS_FS_IOCTL_DEV;

// Every file-system right the ABI can refuse: all that a worker is not
// given are refused.
uint64_t handled_fs_rights(int abi) {
    uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute .. make_sym
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

int landlock_abi() {
    const long v = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
}

// Valgrind runs the program on its own simulated CPU inside the same
// process, making system calls of its own that no filter can foresee.
bool under_valgrind() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "vgpreload");
}

void add_rule(int ruleset, const std::string& path, uint64_t wanted) {
    const Fd at(open(path.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (at.get() < 0 || fstat(at.get(), &st) != 0) return;  // nothing there to reach
    PathBeneathAttr rule = {wanted & (S_ISDIR(st.st_mode) ? ~0ULL : kFileRights), at.get()};
    if (rule.allowed_access != 0)
        syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
}

// A ruleset that refuses every file access but the access given, no TCP,
// and (where the ABI scopes them) signals and abstract sockets outside the
// worker; -1 when the kernel refuses it.
int make_ruleset(const Access& access, int abi) {
    RulesetAttr attr = {};
    attr.handled_access_fs = handled_fs_rights(abi);
    size_t size = sizeof attr.handled_access_fs;
    if (abi >= 4) {
        attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
        size = offsetof(RulesetAttr, scoped);
    }
    if (abi >= 6) {
        attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
        size = sizeof attr;
    }
    const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (ruleset < 0) return -1;
    const uint64_t handled = attr.handled_access_fs;
    for (const std::string& path : access.read) add_rule(ruleset, path, kReadRights & handled);
    for (const std::string& path : access.write) {
        // A device or FIFO is only written into.
        struct stat st;
        const bool folder = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        add_rule(ruleset, path, (folder ? kWriteRights : LANDLOCK_ACCESS_FS_WRITE_FILE) & handled);
    }
    for (const std::string& path : access.make)
        add_rule(ruleset, path, kWriteRights & handled);
    return ruleset;
}

struct Rule {
    int call;
    uint32_t action;
    std::vector<scmp_arg_cmp> args;
};

// Argument n compared with a (for a masked compare: masked by a, equal to b).
scmp_arg_cmp arg(unsigned n, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) { return {n, op, a, b}; }

// What a conversion calls, found by tracing conversions of every format
// into every format (strace -f), the commit of outputs included. Paths are
// Landlock's concern: the filter cannot read them.
std::vector<Rule> filter_rules() {
    const uint32_t allow = SCMP_ACT_ALLOW;
    std::vector<Rule> rules;
    for (const int call : {
             // descriptors
             SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev),
             SCMP_SYS(pwrite64), SCMP_SYS(lseek), SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat),
             SCMP_SYS(statx), SCMP_SYS(fsync), SCMP_SYS(fdatasync),
             // files, relative to the folders Landlock leaves open; an output
             // takes the mode, owner and times of what it replaces
             SCMP_SYS(openat), SCMP_SYS(renameat), SCMP_SYS(fchmod), SCMP_SYS(fchown),
             // memory
             SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(brk),
             // the codecs' threads
             SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
             SCMP_SYS(sched_getaffinity), SCMP_SYS(exit),
             // time, randomness, identity
             SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
             SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(getrandom), SCMP_SYS(getpid),
             SCMP_SYS(gettid), SCMP_SYS(sysinfo),
             // signals: a failed assertion raises SIGABRT
             SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack), SCMP_SYS(tgkill),
             SCMP_SYS(restart_syscall), SCMP_SYS(exit_group)})
        rules.push_back({call, allow, {}});
    for (const int cmd : {F_GETFD, F_SETFD, F_GETFL, F_SETFL})
        rules.push_back({SCMP_SYS(fcntl), allow, {arg(1, SCMP_CMP_EQ, static_cast<scmp_datum_t>(cmd))}});
    // Nothing becomes executable: no code is loaded once confined.
    for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
        rules.push_back({call, allow, {arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)}});
    rules.push_back({SCMP_SYS(unlinkat), allow, {arg(2, SCMP_CMP_EQ, 0)}});
    rules.push_back({SCMP_SYS(renameat2), allow, {arg(4, SCMP_CMP_EQ, 0)}});
    rules.push_back({SCMP_SYS(utimensat), allow, {arg(1, SCMP_CMP_EQ, 0)}});  // futimens
    // Threads only, never a process or a namespace. glibc tries clone3
    // first, whose flags a filter cannot see, and falls back to clone.
    constexpr scmp_datum_t kThread = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD;
    constexpr scmp_datum_t kNamespaces = CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC |
                                         CLONE_NEWUTS | CLONE_NEWCGROUP;
    rules.push_back({SCMP_SYS(clone), allow, {arg(0, SCMP_CMP_MASKED_EQ, kThread | kNamespaces, kThread)}});
    rules.push_back({SCMP_SYS(clone3), SCMP_ACT_ERRNO(ENOSYS), {}});
    // The trap's own handler stays: SIGSYS may be asked about, not changed.
    rules.push_back({SCMP_SYS(rt_sigaction), allow, {arg(0, SCMP_CMP_NE, SIGSYS)}});
    rules.push_back({SCMP_SYS(rt_sigaction), allow, {arg(0, SCMP_CMP_EQ, SIGSYS), arg(1, SCMP_CMP_EQ, 0)}});
    // Codec threads name themselves.
    for (const int option : {PR_SET_NAME, PR_GET_NAME})
        rules.push_back({SCMP_SYS(prctl), allow, {arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(option))}});
    // isatty() and the like find no terminal; nothing reaches one.
    rules.push_back({SCMP_SYS(ioctl), SCMP_ACT_ERRNO(ENOTTY), {}});
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtime checks memory through a pipe of its own.
    rules.push_back({SCMP_SYS(pipe2), allow, {}});
#endif
    return rules;
}

struct FilterContext {
    scmp_filter_ctx ctx;
    ~FilterContext() { seccomp_release(ctx); }
};

// The filter as a BPF program: every call not allowed above, and every
// call of another architecture (32-bit and x32 entry points), traps.
std::vector<sock_filter> filter_program() {
    const FilterContext f = {seccomp_init(SCMP_ACT_TRAP)};
    if (!f.ctx || seccomp_attr_set(f.ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_TRAP) != 0 ||
        seccomp_attr_set(f.ctx, SCMP_FLTATR_CTL_NNP, 0) != 0)
        return {};
    seccomp_attr_set(f.ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);  // a binary tree of calls, where supported
    for (const Rule& r : filter_rules()) {
        if (seccomp_rule_add_array(f.ctx, r.action, r.call, static_cast<unsigned>(r.args.size()),
                                   r.args.empty() ? nullptr : r.args.data()) != 0)
            return {};
    }
    const Fd out(memfd_create("ravik-filter", MFD_CLOEXEC));
    struct stat st;
    if (out.get() < 0 || seccomp_export_bpf(f.ctx, out.get()) != 0 || fstat(out.get(), &st) != 0 ||
        st.st_size <= 0 || st.st_size % sizeof(sock_filter) != 0)
        return {};
    std::vector<sock_filter> program(static_cast<size_t>(st.st_size) / sizeof(sock_filter));
    if (pread(out.get(), program.data(), static_cast<size_t>(st.st_size), 0) != st.st_size) return {};
    return program;
}

// The folder an output is written in, as the sink opens it.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

Support probe_support() {
    Support s;
    s.under_tool = under_valgrind();
    if (s.under_tool) return s;
    uint32_t trap = SECCOMP_RET_TRAP;
    s.filter = prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0 &&
               syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &trap) == 0;
    s.landlock = landlock_abi();
    return s;
}

std::string support_note(const Support& s) {
    if (s.under_tool) return "note: under valgrind, the workers convert without a sandbox";
    if (!s.filter && s.landlock == 0)
        return "note: this system has neither seccomp filters nor Landlock: the workers convert without a sandbox";
    if (!s.filter) return "note: this system has no seccomp filters: the workers' system calls are not restricted";
    if (s.landlock == 0) return "note: this system has no Landlock: the workers' file access is not restricted";
    return std::string();
}

Access access_for(const std::vector<PlanEntry>& entries, const Options& options,
                  const std::vector<std::string>& read_trees) {
    Access access;
    std::vector<std::string> prefixes;
    for (const std::string& tree : read_trees) {
        access.read.push_back(tree);
        prefixes.push_back(join_path(tree, ""));
    }
    std::set<std::string> reads, writes, makes;
    std::set<FormatCode> formats;
    bool gif_named = false;
    size_t count = 0;
    const FormatRecord* const* records = format_records(count);
    // The format a name tells, or every one.
    const auto named = [&](const std::string& name) {
        const FormatCode code = fmt_from_ext(name.c_str());
        if (code != kFormatNone) {
            formats.insert(code);
            return;
        }
        for (size_t i = 0; i < count; ++i) formats.insert(records[i]->code);
    };
    if (options.format != kFormatNone) formats.insert(options.format);
    for (const PlanEntry& e : entries) {
        if (e.state != EntryState::kConvert) continue;
        named(e.input_path);
        // Each file's first bytes too, as the conversion reads it (a phone's
        // HEIC named .jpg), until every format is in: one read of a block
        // the conversion reads again from the cache.
        if (!e.input_path.empty() && formats.size() < count) {
            const FormatCode sniffed = sniff_file_format(e.input_path.c_str());
            if (sniffed != kFormatNone) formats.insert(sniffed);
        }
        if (!e.output_path.empty() && options.format == kFormatNone) {
            named(e.output_path);
            gif_named = gif_named || fmt_from_ext(e.output_path.c_str()) == kFormatGif;
        }
        struct stat st;
        if (!e.input_path.empty()) {
            bool in_tree = false;
            for (const std::string& p : prefixes) in_tree = in_tree || starts_with(e.input_path, p);
            // A link is followed to wherever it leads, as the conversion follows it.
            if (!in_tree || (lstat(e.input_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
                reads.insert(e.input_path);
        }
        if (!e.output_path.empty()) {
            const bool written_into = lstat(e.output_path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
            if (written_into) {
                writes.insert(e.output_path);
                continue;
            }
            std::string folder = folder_of(e.output_path);
            if (stat(folder.c_str(), &st) == 0) {
                writes.insert(folder);
                continue;
            }
            // Made by the parent as the entry is handed out: the rule goes
            // on its nearest existing folder, and so beneath it.
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            while (stat(folder.c_str(), &st) != 0 && folder != "." && folder != "/") {
                const size_t slash = folder.rfind('/');
                folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
            }
            makes.insert(folder);
        }
    }
    if (!options.watermark.image.empty()) {
        reads.insert(options.watermark.image);
        named(options.watermark.image);
    }
    access.formats.assign(formats.begin(), formats.end());
    // Palettes are chosen for PNG's few colours and for every GIF written:
    // one asked for, one a name tells, or an animated GIF kept as GIF.
    access.quantiser = options.encoder.colours > 0 || options.format == kFormatGif || gif_named ||
                       (options.frames == Frames::kAll && options.format == kFormatNone && formats.count(kFormatGif));
    access.read.insert(access.read.end(), reads.begin(), reads.end());
    access.write.assign(writes.begin(), writes.end());
    access.make.assign(makes.begin(), makes.end());
    return access;
}

Confinement::Confinement(const Access& access, const Support& support) : support_(support) {
    if (support.filter) program_ = filter_program();
    if (support.landlock > 0) ruleset_fd_ = make_ruleset(access, support.landlock);
    // A library that cannot be loaded fails the entries that need it, in
    // the worker, with why.
    std::string why;
    for (FormatCode code : access.formats) load_libraries(code, why);
    if (access.quantiser) load_quantiser(why);
}

Confinement::~Confinement() {
    if (ruleset_fd_ >= 0) close(ruleset_fd_);
}

Support Confinement::in_effect() const {
    Support s = support_;
    s.filter = filters();
    if (!confines_files()) s.landlock = 0;
    return s;
}

void prepare_worker() noexcept {
    // localtime() reads /etc/localtime on its first call, and then only
    // checks that it is unchanged.
    tzset();
    // Under a locale of its own, the first strerror() maps the message catalogue.
    (void)std::strerror(EACCES);
    // New outputs get the umask's mode; it is read from /proc, out of reach once confined.
    pin_umask();
}

std::string syscall_name(int number, uint32_t arch) {
    char* name = seccomp_syscall_resolve_num_arch(arch, number);
    if (!name) return "#" + std::to_string(number);
    std::string out(name);
    std::free(name);
    return out;
}

}  // namespace ravik::sandbox
