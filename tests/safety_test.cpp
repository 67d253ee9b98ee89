// Nothing that was there before is lost: failed and interrupted writes,
// links at the output path, output names that clash within a run, inputs
// that are not regular files, and BMP files that are stored top row first
// or end before their pixels do.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_shim.h"
#include "io/io.h"
#include "pipeline/pipeline.h"
#include "ravik.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::Picture;
using testutil::TempDir;

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::set<std::string> hidden_entries(const std::string& dir) {
    std::set<std::string> names;
    for (const std::string& n : entries(dir))
        if (n[0] == '.') names.insert(n);
    return names;
}

bool same_pixels(const Picture& a, const Picture& b) {
    return a.width == b.width && a.height == b.height && a.rgba == b.rgba;
}

// Opaque pixels from a fixed pseudo-random sequence: a picture whose PNG
// is about as large as its pixels.
Picture noise(int w, int h) {
    Picture p = testutil::solid(w, h, 0, 0, 0);
    uint32_t x = 12345;
    for (size_t i = 0; i < p.rgba.size(); ++i) {
        x = x * 1103515245u + 12345u;
        if (i % 4 != 3) p.rgba[i] = static_cast<uint8_t>(x >> 24);
    }
    return p;
}

// Waits for a child, polling so that a child that blocks fails the test
// instead of hanging it. -1 when it had not ended after the bound (it is
// then killed).
int wait_bounded(pid_t pid, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// Starts the CLI with its output discarded; the caller waits for it.
pid_t spawn_cli(const std::vector<std::string>& args) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = testutil::start_cli(args, null_fd, null_fd);
    close(null_fd);
    return pid;
}

double seconds_of_run(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn_cli(args);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A write that the file-size limit cuts short (SIGXFSZ ignored, so write
// fails with EFBIG) fails the conversion, keeps the file that was at the
// output path byte for byte and leaves no temporary. Converting a file onto
// itself is the case where that file is also the only copy of the input.
TEST(FailedWrite, KeepsTheOldFileAndLeavesNoTemporary) {
    const struct {
        const char* name;
        bool in_place;
    } kCases[] = {{"OtherOutput", false}, {"InPlace", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir.file("in.png");
        const std::string out = c.in_place ? in : dir.file("out.png");
        testutil::save_png(in, noise(100, 100));
        if (!c.in_place) testutil::save_png(out, testutil::solid(3, 3, 1, 2, 3));
        const std::string before = testutil::read_file(out);
        const std::string input_before = testutil::read_file(in);
        constexpr rlim_t kLimit = 16384;
        ASSERT_GT(input_before.size(), 2 * kLimit);  // the new output is as large

        const std::string message_file = dir.file("message");
        const pid_t pid = fork();
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit = {kLimit, kLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            ravik_init();
            const int ok = ravik_process_file(in.c_str(), out.c_str());
            FILE* f = std::fopen(message_file.c_str(), "w");
            if (f) {
                std::fputs(ravik_last_error(), f);
                std::fclose(f);
            }
            _exit(ok);
        }
        const int status = wait_bounded(pid, std::chrono::seconds(60));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the conversion succeeded";
        EXPECT_EQ(testutil::read_file(message_file), "process_file: cannot write " + out);
        EXPECT_EQ(testutil::read_file(out), before);
        EXPECT_EQ(testutil::read_file(in), input_before);
        EXPECT_EQ(hidden_entries(dir.path()), std::set<std::string>());
    }
}

// The CLI under a file-size limit (ulimit -f), with SIGXFSZ at its default
// action, which would kill it mid-write: it ignores the signal, so the
// write fails with EFBIG, the conversion fails with its message and leaves
// nothing, alone and with workers.
TEST(FailedWrite, FileSizeLimitFailsTheCliCleanly) {
    TempDir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    fs::create_directories(in);
    fs::create_directories(out);
    testutil::save_png(in + "/big.png", noise(100, 100));
    testutil::save_png(in + "/big2.png", noise(100, 100));
    constexpr rlim_t kLimit = 16384;
    ASSERT_GT(fs::file_size(in + "/big.png"), 2 * kLimit);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } kCases[] = {
        {{in + "/big.png", out + "/one.png"}, "ravik: process_file: cannot write " + out + "/one.png: File too large\n"},
        {{"-j", "2", "-f", "png", in, out},
         "ravik: process_file: cannot write " + out + "/big.png: File too large\nravik: process_file: cannot write " +
             out + "/big2.png: File too large\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args[0]);
        const std::string err_path = dir.file("err");
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(err_fd, 0);
        std::vector<std::string> argv_s{RAVIK_CLI_PATH};
        argv_s.insert(argv_s.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            signal(SIGXFSZ, SIG_DFL);
            const rlimit limit = {kLimit, kLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            dup2(err_fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(err_fd);
        const int status = wait_bounded(pid, std::chrono::seconds(60));
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(testutil::lines(testutil::read_file(err_path)), testutil::lines(c.err));
        EXPECT_EQ(entries(out), std::set<std::string>());
    }
}

// SIGKILL at a random moment of a large write: the output path holds the
// old picture or the new one, decoded whole, never a torn file. A kill of
// the process itself can leave the hidden temporary of its worker (which
// the kill takes along), and nothing else.
TEST(InterruptedWrite, KillLeavesTheOldFileOrTheNewOne) {
    TempDir dir;
    const Picture old_picture = testutil::solid(40, 30, 200, 10, 10);
    const Picture new_picture = noise(1200, 1000);
    const std::string in = dir.file("in.png"), out = dir.file("out.png");
    testutil::save_png(in, new_picture);
    const std::vector<std::string> args = {"-q", "90", in, out};
    const double full = seconds_of_run(args);
    std::mt19937 rng(std::random_device{}());
    // Past the end of a run now and then, so that some kills come after the rename.
    std::uniform_real_distribution<double> moment(0.0, 1.2 * full);
    int old_seen = 0, new_seen = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testutil::save_png(out, old_picture);
        const pid_t pid = spawn_cli(args);
        std::this_thread::sleep_for(std::chrono::duration<double>(moment(rng)));
        const std::vector<testutil::ProcessInfo> workers = testutil::children_of(pid);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(testutil::wait_until([&] {
            return std::none_of(workers.begin(), workers.end(), testutil::still_running);
        }));
        std::set<std::string> writers = {".out.png.ravik-" + std::to_string(pid) + "-"};
        for (const testutil::ProcessInfo& w : workers) writers.insert(".out.png.ravik-" + std::to_string(w.pid) + "-");
        const Picture there = testutil::load(out);
        const bool is_old = same_pixels(there, old_picture), is_new = same_pixels(there, new_picture);
        EXPECT_TRUE(is_old || is_new) << "torn output: " << there.width << "x" << there.height;
        old_seen += is_old;
        new_seen += is_new;
        for (const std::string& name : hidden_entries(dir.path())) {
            EXPECT_EQ(writers.count(name.substr(0, name.size() - 6)), 1u) << name;
            fs::remove(dir.file(name));
        }
        EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"in.png", "out.png"}));
    }
    std::printf("killed runs: %d left the old file, %d the new one\n", old_seen, new_seen);
}

// SIGINT, SIGTERM or SIGHUP to the CLI, alone or with workers, at a random moment:
// the temporaries of the conversions it stops are removed, and every output
// there is whole, byte for byte what an uninterrupted run writes. JPEG
// output, whose writer sends its bytes while it encodes, keeps each
// temporary there for most of its conversion.
TEST(InterruptedWrite, StoppedRunsRemoveTheirTemporaries) {
    TempDir dir;
    const std::string in = dir.file("in"), out = dir.file("out"), reference = dir.file("reference");
    fs::create_directories(in);
    for (int i = 0; i < 6; ++i) testutil::save_bmp(in + "/p" + std::to_string(i) + ".bmp", noise(1000 + i, 800));
    ASSERT_EQ(testutil::run_cli({"-f", "jpeg", in, reference}).exit_code, 0);
    const struct {
        const char* name;
        const char* jobs;
        int signo;
    } kCases[] = {{"OneProcessSigterm", "1", SIGTERM}, {"OneProcessSigint", "1", SIGINT},
                  {"OneProcessSighup", "1", SIGHUP},    {"ThreeWorkersSigint", "3", SIGINT},
                  {"ThreeWorkersSigterm", "3", SIGTERM}, {"ThreeWorkersSighup", "3", SIGHUP}};
    std::mt19937 rng(std::random_device{}());
    for (const auto& c : kCases) {
        const std::vector<std::string> args = {"-j", c.jobs, "--quiet", "-f", "jpeg", in, out};
        const double full = seconds_of_run(args);
        std::uniform_real_distribution<double> moment(0.0, full);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            fs::remove_all(out);
            const pid_t pid = spawn_cli(args);
            std::this_thread::sleep_for(std::chrono::duration<double>(moment(rng)));
            kill(pid, c.signo);
            ASSERT_NE(wait_bounded(pid, std::chrono::seconds(60)), -1);
            if (!fs::exists(out)) continue;  // stopped before it made the folder
            EXPECT_EQ(hidden_entries(out), std::set<std::string>());
            for (const std::string& name : entries(out))
                EXPECT_TRUE(testutil::read_file(out + "/" + name) == testutil::read_file(reference + "/" + name)) << name;
        }
    }
}

// A worker killed while it writes: its temporary carries its process id,
// which is how the test finds it and how the parent finds the temporary
// once the worker is reaped. The entry fails, the old output stays, and no
// temporary is left. The JPEG writer sends its bytes while it encodes, so
// the temporary is there for most of the conversion; a run that ends
// before the test sees it is tried again.
TEST(InterruptedWrite, KilledWorkerLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    fs::create_directories(in);
    fs::create_directories(out);
    testutil::save_bmp(in + "/big.bmp", noise(2400, 1800));
    for (int i = 0; i < 3; ++i) testutil::save_png(in + "/s" + std::to_string(i) + ".png", testutil::solid(4, 4, 1, 2, 3));
    const std::string old_bytes = "the previous big.jpg";
    const std::string prefix = ".big.jpg.ravik-";
    for (int attempt = 0; attempt < 5; ++attempt) {
        testutil::write_file(out + "/big.jpg", old_bytes);
        char err_path[] = "/tmp/ravik-safety-err-XXXXXX";
        const int err_fd = mkstemp(err_path);
        ASSERT_GE(err_fd, 0);
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t cli = testutil::start_cli({"-j", "2", "--quiet", "-f", "jpeg", in, out}, null_fd, err_fd);
        close(null_fd);
        pid_t worker = 0;
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (worker == 0 && waitpid(cli, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
            for (const std::string& name : hidden_entries(out)) {
                if (name.rfind(prefix, 0) == 0) worker = static_cast<pid_t>(std::stol(name.substr(prefix.size())));
            }
        }
        if (worker == 0) {  // finished (or stuck) before the temporary was seen
            if (waitpid(cli, &status, WNOHANG) == 0) {
                kill(cli, SIGKILL);
                waitpid(cli, &status, 0);
            }
            close(err_fd);
            unlink(err_path);
            continue;
        }
        ASSERT_EQ(kill(worker, SIGKILL), 0);
        ASSERT_NE(wait_bounded(cli, std::chrono::seconds(60)), -1);
        lseek(err_fd, 0, SEEK_SET);
        const std::string err = testutil::read_file(err_path);
        close(err_fd);
        unlink(err_path);
        EXPECT_EQ(err, "ravik: run: worker died converting " + in + "/big.bmp\nravik: run: 1 of 4 files failed\n");
        EXPECT_EQ(testutil::read_file(out + "/big.jpg"), old_bytes);
        EXPECT_EQ(hidden_entries(out), std::set<std::string>());
        EXPECT_EQ(entries(out), (std::set<std::string>{"big.jpg", "s0.jpg", "s1.jpg", "s2.jpg"}));
        return;
    }
    GTEST_SKIP() << "every run finished before its temporary could be seen";
}

// An output path of 4095 bytes, the most the system takes, converts: the
// temporary's longer name is used relative to the output's folder, for the
// write, the rename and the removal of a killed worker's leftovers.
TEST(OutputPath, LongestPathConverts) {
    TempDir dir;
    const std::string in = dir.file("in.png");
    const Picture picture = testutil::gradient(24, 16, false);
    testutil::save_png(in, picture);
    constexpr size_t kLongest = 4095;  // PATH_MAX less its NUL
    std::string folder = dir.path();
    while (kLongest - folder.size() > 256) {
        folder += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << std::strerror(errno);
    }
    const std::string out = folder + "/" + std::string(kLongest - folder.size() - 1 - 4, 'n') + ".png";
    ASSERT_EQ(out.size(), kLongest);

    ravik_init();
    ASSERT_EQ(ravik_process_file(in.c_str(), out.c_str()), 1) << ravik_last_error();
    EXPECT_TRUE(same_pixels(testutil::load(out), picture));
    // Again through the CLI, now replacing the file.
    ASSERT_EQ(testutil::run_cli({"-r", "12", in, out}).exit_code, 0);
    EXPECT_EQ(testutil::load(out).width, 12);
    EXPECT_EQ(hidden_entries(folder), std::set<std::string>());

    const std::string name = out.substr(folder.size() + 1);
    const std::string leftover = folder + "/." + name.substr(0, 200) + ".ravik-12345-abcdef";
    testutil::write_file(leftover, "left by a killed worker");
    ravik::remove_temporaries_of(out.c_str(), 12345);
    EXPECT_EQ(entries(folder), std::set<std::string>{name});
}

// A link at the output path is replaced by the new file: what it pointed
// to stays as it was. In place of a symbolic link the new file gets the
// mode a new file gets; in place of a hard link, a name of a regular file,
// that file's mode.
TEST(OutputPath, LinksAreReplacedNotWrittenThrough) {
    const struct {
        const char* name;
        bool symbolic;
        mode_t mode;
    } kCases[] = {{"SymbolicLink", true, 0640}, {"HardLink", false, 0604}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir.file("out"));
        const std::string victim = dir.file("victim.txt"), out = dir.file("out/a.png"), in = dir.file("in.png");
        testutil::write_file(victim, "precious");
        chmod(victim.c_str(), 0604);
        if (c.symbolic)
            fs::create_symlink(victim, out);
        else
            fs::create_hard_link(victim, out);
        const Picture p = testutil::gradient(20, 10, false);
        testutil::save_png(in, p);
        const mode_t old_mask = umask(027);
        ravik_init();
        const int ok = ravik_process_file(in.c_str(), out.c_str());
        umask(old_mask);
        ASSERT_EQ(ok, 1) << ravik_last_error();
        EXPECT_EQ(testutil::read_file(victim), "precious");
        struct stat st;
        ASSERT_EQ(lstat(out.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_TRUE(same_pixels(testutil::load(out), p));
    }
}

// A replaced file keeps its mode, also when a file is converted onto
// itself; a new one gets the mode of any new file under the umask. The
// temporary is its owner's alone while it is written, whatever the umask.
TEST(OutputPath, ReplacedFileKeepsItsModeNewOneTakesTheUmasks) {
    const struct {
        const char* name;
        int old_mode;  // -1: no file there
        mode_t mask;
        bool onto_itself;
        mode_t want;
    } kCases[] = {
        {"0600", 0600, 022, false, 0600},          {"0640", 0640, 022, false, 0640},
        {"0755 under umask 077", 0755, 077, false, 0755}, {"0600 onto itself", 0600, 022, true, 0600},
        {"new under umask 022", -1, 022, false, 0644}, {"new under umask 077", -1, 077, false, 0600},
        {"new under umask 002", -1, 002, false, 0664},
    };
    const Picture p = testutil::gradient(20, 10, true);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir.file("secret.png"), out = c.onto_itself ? in : dir.file("out.png");
        testutil::save_png(in, p);
        if (c.onto_itself) chmod(in.c_str(), static_cast<mode_t>(c.old_mode));
        if (!c.onto_itself && c.old_mode >= 0) {
            testutil::write_file(out, "old");
            chmod(out.c_str(), static_cast<mode_t>(c.old_mode));
        }
        const mode_t old_mask = umask(c.mask);
        const ravik::Result r = ravik::convert(ravik::Options(), ravik::Source::file(in), ravik::Destination::file(out));
        umask(old_mask);
        ASSERT_TRUE(r.ok) << r.message;
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want);
        EXPECT_TRUE(same_pixels(testutil::load(out), p));
    }

    TempDir dir;
    const mode_t old_mask = umask(0);
    {
        const std::string out = dir.file("out.png");
        ravik::FileSink sink(out.c_str());
        const std::string bytes(100000, 'x');  // more than the sink gathers: the temporary exists
        sink.write(bytes.data(), bytes.size());
        const std::set<std::string> temporaries = hidden_entries(dir.path());
        ASSERT_EQ(temporaries.size(), 1u);
        struct stat st;
        ASSERT_EQ(stat(dir.file(*temporaries.begin()).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    umask(old_mask);
    EXPECT_TRUE(entries(dir.path()).empty());
}

// A replaced file keeps its owner and group where the process may give
// them (root). Where it may not, the new file is the writer's, and the
// group's permissions go with a group that cannot be kept: no one reads the
// new file who could not read the old one. Run as root, the second case
// writes as nobody; as another user, it needs a file of someone else's and
// is skipped.
TEST(OutputPath, ReplacedFileKeepsItsOwnerOrNarrowsItsMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files of other users";
    const Picture p = testutil::gradient(12, 8, true);
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    const std::string in = dir.file("in.png"), kept = dir.file("kept.png"), narrowed = dir.file("narrowed.png");
    testutil::save_png(in, p);
    chmod(in.c_str(), 0644);
    for (const std::string& path : {kept, narrowed}) testutil::write_file(path, "old");
    ASSERT_EQ(chown(kept.c_str(), testutil::kNobody, testutil::kNobody), 0);
    chmod(kept.c_str(), 0640);
    chmod(narrowed.c_str(), 0664);  // root's, group root: nobody may not give it that group

    ravik::Result r = ravik::convert(ravik::Options(), ravik::Source::file(in), ravik::Destination::file(kept));
    ASSERT_TRUE(r.ok) << r.message;
    struct stat st;
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testutil::kNobody);
    EXPECT_EQ(st.st_gid, testutil::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    const int converted = testutil::run_unprivileged([&] {
        return ravik::convert(ravik::Options(), ravik::Source::file(in), ravik::Destination::file(narrowed)).ok ? 0 : 1;
    });
    ASSERT_EQ(converted, 0);
    ASSERT_EQ(stat(narrowed.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testutil::kNobody);
    EXPECT_EQ(st.st_gid, testutil::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_TRUE(same_pixels(testutil::load(narrowed), p));
}

// Output names that clash within a run. The entries are taken in byte-wise
// name order: the first converts, the later ones fail without reading or
// writing anything, and an output that would replace another entry's input
// is refused; converting an entry onto its own input stays allowed.
struct ClashCase {
    const char* name;
    const char* format;  // the CLI's --format
    int selector;
    bool into_input_folder;
    std::vector<std::pair<std::string, int>> inputs;         // name, colour seed
    std::vector<std::pair<std::string, int>> outputs;        // name, seed of the picture it must hold
    std::vector<std::string> taken;                          // output names refused
};

void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.name; }

const ClashCase kClashCases[] = {
    {"SameStem", "webp", 2, false, {{"a.png", 1}, {"a.jpg", 2}, {"a.JPEG", 3}, {"b.png", 4}},
     {{"a.webp", 3}, {"b.webp", 4}}, {"a.webp", "a.webp"}},
    {"CaseVariants", "auto", -1, false, {{"a.jpg", 1}, {"a.JPG", 2}, {"b.Png", 3}},
     {{"a.jpg", 2}, {"b.png", 3}}, {"a.jpg"}},
    {"InputFolderIsOutputFolder", "png", 0, true, {{"a.jpg", 1}, {"a.png", 2}, {"b.jpg", 3}},
     {{"a.jpg", 1}, {"a.png", 2}, {"b.jpg", 3}, {"b.png", 3}}, {"a.png"}},
};

Picture clash_picture(int seed) {
    return testutil::solid(8, 6, static_cast<uint8_t>(seed * 60), 90, static_cast<uint8_t>(250 - seed * 50));
}

class Clash : public ::testing::TestWithParam<ClashCase> {
protected:
    void SetUp() override {
        in_ = dir_.file("in");
        out_ = GetParam().into_input_folder ? in_ : dir_.file("out");
        populate();
    }

    // A fresh input folder (and no output folder).
    void populate() {
        fs::remove_all(in_);
        fs::remove_all(out_);
        fs::create_directories(in_);
        for (const auto& [name, seed] : GetParam().inputs) {
            std::string ext = fs::path(name).extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
            if (ext == ".png")
                testutil::save_png(in_ + "/" + name, clash_picture(seed));
            else
                testutil::save_jpeg(in_ + "/" + name, clash_picture(seed), 100);
        }
    }

    void expect_outputs() const {
        const ClashCase& c = GetParam();
        std::set<std::string> names;
        for (const auto& [name, seed] : c.outputs) {
            names.insert(name);
            const Picture there = testutil::load(out_ + "/" + name);
            ASSERT_EQ(there.width, 8) << name;
            EXPECT_LE(testutil::max_abs_diff(there, clash_picture(seed), true), 6) << name;
        }
        EXPECT_EQ(entries(out_), names);
    }

    int failed() const { return static_cast<int>(GetParam().taken.size()); }
    int total() const { return static_cast<int>(GetParam().inputs.size()); }
    std::string taken_line(const std::string& name) const {
        return "ravik: run: output name already taken " + out_ + "/" + name;
    }

    TempDir dir_;
    std::string in_, out_;
};

TEST_P(Clash, LibraryRun) {
    ravik_init();
    ravik_set_format(GetParam().selector);
    EXPECT_EQ(ravik_run(in_.c_str(), out_.c_str()), 1);
    EXPECT_EQ(ravik_last_error(),
              "run: " + std::to_string(failed()) + " of " + std::to_string(total()) + " files failed");
    const std::string stats = ravik_stats();
    EXPECT_NE(stats.find("\"processed\":" + std::to_string(total() - failed()) + ","), std::string::npos) << stats;
    EXPECT_NE(stats.find("\"failed\":" + std::to_string(failed()) + ","), std::string::npos) << stats;
    expect_outputs();
}

TEST_P(Clash, CliFolderModeAndWorkers) {
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        populate();
        std::vector<std::string> args = {"-j", jobs, "--quiet", "-f", GetParam().format, in_, out_};
        // The CLI converts into the input folder only when asked to (ravik_run always does).
        if (GetParam().into_input_folder) args.insert(args.begin(), "--in-place");
        const auto r = testutil::run_cli(args);
        EXPECT_EQ(r.exit_code, 1);
        std::multiset<std::string> expected;
        for (const std::string& name : GetParam().taken) expected.insert(taken_line(name));
        expected.insert("ravik: run: " + std::to_string(failed()) + " of " + std::to_string(total()) +
                        " files failed");
        std::multiset<std::string> got;
        std::istringstream err(r.err);
        for (std::string line; std::getline(err, line);) got.insert(line);
        EXPECT_EQ(got, expected) << r.err;
        expect_outputs();
    }
}

INSTANTIATE_TEST_SUITE_P(Safety, Clash, ::testing::ValuesIn(kClashCases),
                         [](const ::testing::TestParamInfo<ClashCase>& i) { return std::string(i.param.name); });

// Inputs that are not regular files are refused before a byte is read: a
// FIFO without a writer and a link to /dev/zero used to block or read
// forever. Checked in a child process so that a regression fails the test
// rather than hanging it.
TEST(SpecialInput, FifoAndDeviceLinkAreRefusedAtOnce) {
    TempDir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    fs::create_directories(in);
    const std::string fifo = in + "/x.png", zero = in + "/z.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", zero);
    testutil::save_png(in + "/good.png", testutil::solid(4, 4, 9, 9, 9));
    const std::string report = dir.file("report");
    const pid_t pid = fork();
    if (pid == 0) {
        std::string text;
        ravik_init();
        for (const std::string& path : {fifo, zero}) {
            text += std::to_string(ravik_process_file(path.c_str(), (dir.file("o.png")).c_str()));
            text += std::string(" ") + ravik_last_error() + "\n";
        }
        ravik_init();
        text += std::to_string(ravik_run(in.c_str(), out.c_str())) + " " + ravik_last_error() + "\n";
        text += ravik_stats();
        testutil::write_file(report, text);
        _exit(0);
    }
    const int status = wait_bounded(pid, std::chrono::seconds(60));
    ASSERT_NE(status, -1) << "a conversion blocked on a special file";
    EXPECT_EQ(testutil::read_file(report),
              "0 process_file: cannot read " + fifo + "\n0 process_file: cannot read " + zero +
                  "\n1 run: 2 of 3 files failed\n"
                  "{\"processed\":1,\"failed\":2,\"total_input_bytes\":" +
                  std::to_string(fs::file_size(in + "/good.png")) +
                  ",\"total_output_bytes\":" + std::to_string(fs::file_size(out + "/good.png")) + "}");
    EXPECT_EQ(entries(out), std::set<std::string>{"good.png"});
}

// BMP files written here by hand: 14-byte file header, 40-byte info
// header, a palette for 1, 4 and 8 bits, rows padded to 4 bytes, stored
// bottom row first or, with a negative height, top row first.
struct Bmp {
    std::string bytes;
    Picture expected;  // what a decoder must give
};

using testutil::put_le16;
using testutil::put_le32;

Bmp make_bmp(int w, int h, int bpp, bool top_down) {
    Bmp b;
    b.expected = testutil::solid(w, h, 0, 0, 0);
    const int colours = bpp <= 8 ? 1 << bpp : 0;
    std::vector<std::array<uint8_t, 3>> palette;
    for (int i = 0; i < colours; ++i)
        palette.push_back({static_cast<uint8_t>(i * 37 + 11), static_cast<uint8_t>(i * 91 + 5), static_cast<uint8_t>(i * 53)});
    const size_t row_bytes = (static_cast<size_t>(w) * bpp + 31) / 32 * 4;
    std::vector<std::string> rows(static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        std::string& row = rows[static_cast<size_t>(y)];
        uint32_t bits = 0;
        int nbits = 0;
        for (int x = 0; x < w; ++x) {
            uint8_t* px = b.expected.at(x, y);
            if (bpp <= 8) {
                const int index = (x * 3 + y * 5) % colours;
                px[0] = palette[static_cast<size_t>(index)][0];
                px[1] = palette[static_cast<size_t>(index)][1];
                px[2] = palette[static_cast<size_t>(index)][2];
                bits = bits << bpp | static_cast<uint32_t>(index);
                nbits += bpp;
                if (nbits == 8) {
                    row += static_cast<char>(bits);
                    bits = 0;
                    nbits = 0;
                }
            } else if (bpp == 16) {  // 5-5-5, each widened as (v << 3) | (v >> 2)
                const uint32_t r = (x * 7 + y) & 31, g = (x + y * 3) & 31, bl = (x * y + 3) & 31;
                px[0] = static_cast<uint8_t>(r << 3 | r >> 2);
                px[1] = static_cast<uint8_t>(g << 3 | g >> 2);
                px[2] = static_cast<uint8_t>(bl << 3 | bl >> 2);
                put_le16(row, r << 10 | g << 5 | bl);
            } else {
                px[0] = static_cast<uint8_t>(x * 40 + y);
                px[1] = static_cast<uint8_t>(y * 30 + 7);
                px[2] = static_cast<uint8_t>((x ^ y) * 16);
                row += static_cast<char>(px[2]);
                row += static_cast<char>(px[1]);
                row += static_cast<char>(px[0]);
                if (bpp == 32) {
                    px[3] = static_cast<uint8_t>(100 + x * 10 + y);
                    row += static_cast<char>(px[3]);
                }
            }
        }
        if (nbits > 0) row += static_cast<char>(bits << (8 - nbits));
        row.resize(row_bytes, '\0');
    }
    const uint32_t offset = 54 + 4 * static_cast<uint32_t>(colours);
    std::string& s = b.bytes;
    s = "BM";
    put_le32(s, offset + static_cast<uint32_t>(row_bytes * h));
    put_le32(s, 0);
    put_le32(s, offset);
    put_le32(s, 40);
    put_le32(s, static_cast<uint32_t>(w));
    put_le32(s, static_cast<uint32_t>(top_down ? -h : h));
    put_le16(s, 1);
    put_le16(s, static_cast<uint32_t>(bpp));
    for (int i = 0; i < 6; ++i) put_le32(s, 0);  // BI_RGB, sizes, resolution, colour counts
    for (const auto& c : palette) {
        s += static_cast<char>(c[2]);
        s += static_cast<char>(c[1]);
        s += static_cast<char>(c[0]);
        s += '\0';
    }
    for (int i = 0; i < h; ++i) s += rows[static_cast<size_t>(top_down ? i : h - 1 - i)];
    return b;
}

// Every bit depth the decoder reads, stored either way up, decodes to the
// same exact pixels.
TEST(Bmp, TopDownDecodesLikeBottomUpAtEveryDepth) {
    TempDir dir;
    for (const int bpp : {1, 4, 8, 16, 24, 32}) {
        for (const bool top_down : {false, true}) {
            SCOPED_TRACE(std::to_string(bpp) + (top_down ? " bits, top-down" : " bits, bottom-up"));
            const Bmp b = make_bmp(7, 5, bpp, top_down);
            const std::string in = dir.file("in.bmp"), out = dir.file("out.png");
            testutil::write_file(in, b.bytes);
            ravik_init();
            ASSERT_EQ(ravik_process_file(in.c_str(), out.c_str()), 1) << ravik_last_error();
            EXPECT_TRUE(same_pixels(testutil::load(out), b.expected));
        }
    }
}

// A BMP that ends before its last row is refused, checked against the
// file's size before any picture buffer is made: a 54-byte header claiming
// 16384 x 16384 pixels allocates nothing of the sort. Only the last row's
// padding may be missing.
TEST(Bmp, TruncatedPixelDataIsRefusedBeforeAllocating) {
    std::string huge = make_bmp(1, 1, 24, false).bytes.substr(0, 54);
    huge.replace(18, 8, std::string("\x00\x40\x00\x00\x00\x40\x00\x00", 8));
    std::string huge_top_down = huge;
    huge_top_down.replace(22, 4, std::string("\x00\xC0\xFF\xFF", 4));
    const std::string rgb = make_bmp(7, 5, 24, false).bytes, indexed = make_bmp(7, 5, 8, true).bytes;
    const struct {
        const char* name;
        std::string bytes;
        bool converts;
    } kCases[] = {
        {"HeaderClaimingTheLargestPicture", huge, false},
        {"TopDownHeaderClaimingTheLargestPicture", huge_top_down, false},
        {"LastRowShortByOneByte", rgb.substr(0, rgb.size() - 4), false},
        {"HalfTheRows", rgb.substr(0, 54 + 24 * 2), false},
        {"IndexedTopDownWithoutItsLastRow", indexed.substr(0, indexed.size() - 8), false},
        {"OnlyTheLastRowsPaddingMissing", rgb.substr(0, rgb.size() - 3), true},
    };
    TempDir dir;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file("in.bmp"), out = dir.file("out.png");
        testutil::write_file(in, c.bytes);
        fs::remove(out);
        ravik_init();
        alloc_shim_arm(0);
        const int ok = ravik_process_file(in.c_str(), out.c_str());
        const alloc_shim_stats st = alloc_shim_disarm();
        EXPECT_EQ(ok, c.converts ? 1 : 0);
        if (c.converts) {
            EXPECT_TRUE(same_pixels(testutil::load(out), make_bmp(7, 5, 24, false).expected));
        } else {
            EXPECT_EQ(ravik_last_error(), "process_file: cannot decode " + in);
            EXPECT_FALSE(testutil::exists(out));
            EXPECT_LT(st.largest, size_t{1} << 20) << "largest allocation";
        }
    }
}

}  // namespace
