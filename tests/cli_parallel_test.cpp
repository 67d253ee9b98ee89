// The CLI's directory mode with several worker processes: the same files,
// messages and statistics as a single-process run, workers that die,
// signals, and the progress line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parallel.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

std::multiset<std::string> lines(const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
}

std::string last_line(const std::string& text) {
    const size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// Every file of a directory with its bytes.
std::map<std::string, std::string> contents(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        files[e.path().filename().string()] = testutil::read_file(e.path().string());
    return files;
}

std::string make_dir(const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
}

std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// The CLI started in the background with stdout and stderr going to files.
class BackgroundCli {
public:
    BackgroundCli(const std::vector<std::string>& args, const TempDir& t)
        : out_path_(t.file("cli.out")), err_path_(t.file("cli.err")) {
        const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = testutil::start_cli(args, out, err);
        close(out);
        close(err);
    }
    ~BackgroundCli() {
        if (!finished_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // The exit code (128 + signal for a signal), or -1 when the CLI is still
    // running after the guard time; it is then killed.
    int wait() {
        int status = 0;
        if (!testutil::wait_until([&] { return waitpid(pid_, &status, WNOHANG) != 0; })) return -1;
        finished_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string out() const { return testutil::read_file(out_path_); }
    std::string err() const { return testutil::read_file(err_path_); }

private:
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
    bool finished_ = false;
};

using testutil::children_of;
using testutil::wait_until;

// Good pictures of every format, damaged ones, a directory with a picture's
// name, a link to a picture outside the folder and an entry whose output
// path is too long: with several workers, and with one, the files are byte
// for byte those of a run in this process (-j 1 --sandbox=off; the encoders
// are deterministic), and so are the statistics, the exit code and the set
// of messages, which arrive in the order the files finish, before the
// summary.
TEST(CliParallel, SameFilesMessagesAndStatisticsAsOneProcess) {
    TempDir t;
    const std::string in = make_dir(t.file("in"));
    testutil::save_png(in + "/a.png", testutil::gradient(64, 48, false));
    testutil::save_bmp(in + "/b.bmp", testutil::gradient(50, 30, false));
    testutil::save_jpeg(in + "/c.jpg", testutil::gradient(80, 60, true));
    testutil::save_webp(in + "/d.webp", testutil::gradient(45, 70, false));
    testutil::write_file(in + "/e.JPEG", testutil::read_file(testutil::fixture("progressive.jpg")));
    for (int i = 0; i < 6; ++i)
        testutil::save_png(in + "/s" + std::to_string(i) + ".png", testutil::solid(30 + i, 20, 40 * i, 90, 200, 128));
    testutil::write_file(in + "/bad.png", "damaged");
    testutil::write_file(in + "/cut.jpg", testutil::read_file(in + "/c.jpg").substr(0, 200));
    make_dir(in + "/dir.png");
    testutil::save_png(t.file("elsewhere.png"), testutil::gradient(20, 20, true));
    ASSERT_EQ(symlink(t.file("elsewhere.png").c_str(), (in + "/link.png").c_str()), 0) << std::strerror(errno);
    const std::string long_name = std::string(240, 'p') + ".png";
    testutil::save_png(in + "/" + long_name, testutil::solid(4, 4, 1, 2, 3));
    // Room for "/s0.png" and the like, not for the long name.
    std::string deep = t.path();
    while (deep.size() < 3850) deep += "/" + std::string(150, 'o');

    std::map<std::string, testutil::CliResult> runs;
    std::map<std::string, std::map<std::string, std::string>> files;
    for (const std::string run : {"here", "1", "4"}) {
        const std::string out = deep + "/j" + run;
        runs[run] = testutil::run_cli({"--stats", "-j", run == "here" ? "1" : run, "--sandbox", run == "here" ? "off" : "on",
                                       "-r", "40x40", "-q", "70", "--watermark", "ok", "--watermark-size", "8", in, out});
        files[run] = contents(out);
    }
    const testutil::CliResult& one = runs["here"];
    EXPECT_EQ(one.exit_code, 1);
    EXPECT_NE(one.out.find("{\"processed\":12,\"failed\":4,"), std::string::npos) << one.out;
    EXPECT_EQ(last_line(one.err), "ravik: run: 4 of 16 files failed");
    for (const char* workers : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + workers);
        const testutil::CliResult& run = runs[workers];
        EXPECT_EQ(run.exit_code, one.exit_code);
        EXPECT_EQ(run.out, one.out);
        EXPECT_EQ(lines(run.err), lines(one.err));
        EXPECT_EQ(last_line(run.err), "ravik: run: 4 of 16 files failed");
    }
    const std::multiset<std::string> got = lines(one.err);
    for (const std::string& line :
         {"ravik: process_file: unsupported image format: " + in +
              "/bad.png: not a picture ravik reads (JPEG, PNG, BMP, WebP, AVIF, HEIC/HEIF, GIF, TIFF and JPEG XL)",
          "ravik: process_file: cannot read " + in + "/dir.png: Is a directory", "ravik: run: path too long for " + long_name})
        EXPECT_EQ(got.count(line), 1u) << line << "\n" << one.err;
    EXPECT_EQ(runs["4"].err.find('\r'), std::string::npos) << "no progress line when stderr is a file";

    EXPECT_EQ(files["here"].size(), 12u);
    EXPECT_EQ(files["here"].count("b.bmp") + files["here"].count("d.webp") + files["here"].count("e.jpg") +
                  files["here"].count("link.png"),
              4u);
    for (const char* workers : {"1", "4"}) {
        for (const auto& [name, bytes] : files["here"]) {
            ASSERT_EQ(files[workers].count(name), 1u) << name;
            EXPECT_TRUE(files[workers][name] == bytes) << name << " differs between -j " << workers << " and one process";
        }
        EXPECT_EQ(files[workers].size(), files["here"].size());
    }
    const testutil::Picture a = testutil::load(deep + "/j4/a.png");
    EXPECT_EQ(a.width, 40);  // the workers applied the options
    EXPECT_EQ(a.height, 30);
}

// A worker killed while it converts a large picture: that entry fails, the
// other entries are converted, and the run ends with its summary. Should
// the kill land only after the worker had finished the picture (a test
// process starved of CPU at the wrong moment), there is nothing to check and
// the run is repeated; any other outcome fails the test.
TEST(CliParallel, WorkerThatDiesFailsItsEntryOnly) {
    TempDir t;
    const std::string in = make_dir(t.file("in"));
    testutil::save_jpeg(in + "/big.jpg", testutil::solid(6000, 4000, 10, 120, 230), 50);
    for (int i = 0; i < 4; ++i) testutil::save_png(in + "/small" + std::to_string(i) + ".png", testutil::solid(8, 8, i, 0, 0));

    constexpr int kAttempts = 5;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const std::string out = t.file("out" + std::to_string(attempt));
        BackgroundCli cli({"--stats", "-j", "3", "-f", "png", in, out}, t);
        // The 96 MB of decoded pixels mark the worker converting big.jpg.
        testutil::ProcessInfo victim;
        ASSERT_TRUE(wait_until([&] {
            for (const testutil::ProcessInfo& kid : children_of(cli.pid())) {
                if (kid.resident_bytes > 80L * 1024 * 1024) victim = kid;
            }
            return victim.pid != 0;
        }));
        testutil::signal_if_running(victim, SIGKILL);
        const int exit_code = cli.wait();
        ASSERT_NE(exit_code, -1) << "the run finishes";
        const std::string expected =
            "ravik: run: worker died converting " + in + "/big.jpg\nravik: run: 1 of 5 files failed\n";
        if (cli.err() != expected && testutil::load(out + "/big.png").width == 6000 && attempt < kAttempts) {
            std::printf("attempt %d: the kill came after big.jpg was done; running again\n", attempt);
            continue;
        }
        EXPECT_EQ(exit_code, 1);
        EXPECT_EQ(cli.err(), expected);
        EXPECT_NE(cli.out().find("{\"processed\":4,\"failed\":1,"), std::string::npos) << cli.out();
        for (int i = 0; i < 4; ++i) {
            const testutil::Picture p = testutil::load(out + "/small" + std::to_string(i) + ".png");
            EXPECT_EQ(p.width, 8) << i;
        }
        return;
    }
}

// SIGINT (Ctrl-C), SIGTERM and SIGHUP stop every worker (-j 1 has one), or
// the conversion in the CLI itself with -j 1 --sandbox=off: the CLI reports
// what was finished, prints the statistics of those files and ends with
// 128 + signal.
TEST(CliParallel, SignalStopsEveryWorkerAndReportsWhatWasDone) {
    TempDir t;
    const std::string in = make_dir(t.file("in"));
    const std::string jpeg = t.file("one.jpg");
    testutil::save_jpeg(jpeg, testutil::gradient(1500, 1000, true), 80);
    const std::string bytes = testutil::read_file(jpeg);
    // Far more files than a run gets through before the signal arrives, even
    // with the test process starved of CPU for seconds; links are cheap.
    constexpr int kFiles = 2000;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(link(jpeg.c_str(), (in + "/p" + std::to_string(i) + ".jpg").c_str()), 0) << std::strerror(errno);

    const struct {
        int jobs;
        int signo;
        const char* sandbox;
    } kCases[] = {{3, SIGINT, "on"},  {3, SIGTERM, "on"},  {3, SIGHUP, "on"},  {1, SIGINT, "on"},
                  {1, SIGTERM, "on"}, {1, SIGHUP, "on"},   {1, SIGINT, "off"}, {1, SIGTERM, "off"},
                  {1, SIGHUP, "off"}};
    for (const auto& c : kCases) {
        const int signo = c.signo;
        SCOPED_TRACE("-j " + std::to_string(c.jobs) + " --sandbox " + c.sandbox + ", signal " + std::to_string(signo));
        const std::string out =
            t.file("out" + std::to_string(c.jobs) + "-" + std::to_string(signo) + "-" + c.sandbox);
        BackgroundCli cli({"--stats", "--sandbox", c.sandbox, "-j", std::to_string(c.jobs), "-f", "png", in, out}, t);
        std::vector<testutil::ProcessInfo> workers;
        const size_t worker_count = std::strcmp(c.sandbox, "on") == 0 ? static_cast<size_t>(c.jobs) : 0;
        ASSERT_TRUE(wait_until([&] {
            workers = children_of(cli.pid());
            return workers.size() == worker_count;
        }));
        // The run has begun once a conversion writes: the output folder may
        // hold hidden files sooner (the planner's probe of how it treats case).
        ASSERT_TRUE(wait_until([&] {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(out, ec))
                if (e.path().filename().string().rfind(".ravik-case-", 0) != 0) return true;
            return false;
        }));
        ASSERT_EQ(kill(cli.pid(), signo), 0);
        ASSERT_EQ(cli.wait(), 128 + signo);

        const std::string err = cli.err();
        const std::string last = last_line(err);
        int done = -1, total = -1;
        ASSERT_EQ(std::sscanf(last.c_str(), "ravik: interrupted after %d of %d files", &done, &total), 2) << err;
        EXPECT_EQ(total, kFiles);
        EXPECT_LT(done, kFiles);
        EXPECT_EQ(lines(err).size(), 1u) << err;
        int processed = -1, failed = -1;
        unsigned long long input_bytes = 0;
        ASSERT_EQ(std::sscanf(cli.out().c_str(), "{\"processed\":%d,\"failed\":%d,\"total_input_bytes\":%llu,",
                              &processed, &failed, &input_bytes),
                  3)
            << cli.out();
        EXPECT_EQ(processed, done);
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(input_bytes, done * bytes.size());
        for (const testutil::ProcessInfo& w : workers)
            EXPECT_FALSE(testutil::still_running(w)) << "worker " << w.pid << " left behind";
        for (const auto& e : std::filesystem::directory_iterator(out))
            EXPECT_NE(e.path().filename().string()[0], '.') << "temporary left: " << e.path();
    }
}

// On a terminal the progress line shows the files done of the total, with
// one worker and with several; --quiet turns it off.
TEST(CliParallel, ProgressLineOnlyOnATerminalWithoutQuiet) {
    {
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            GTEST_SKIP() << "no pseudo-terminal can be opened here (openpty: " << std::strerror(errno) << ")";
        close(master);
        close(slave);
    }
    TempDir t;
    const std::string in = make_dir(t.file("in"));
    for (int i = 0; i < 6; ++i) testutil::save_png(in + "/p" + std::to_string(i) + ".png", testutil::solid(16, 16, i, 9, 9));
    struct Case {
        std::vector<std::string> options;
        bool progress;
    };
    const Case cases[] = {{{"-j", "1"}, true}, {{"-j", "3"}, true}, {{"-j", "3", "--quiet"}, false},
                          {{"-j", "1", "--quiet"}, false}};
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args{RAVIK_CLI_PATH};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(in);
        args.push_back(t.file("out" + std::to_string(n++)));
        SCOPED_TRACE(args[2] + (c.progress ? "" : " --quiet"));
        std::vector<char*> argv = argv_of(args);
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0) << "forkpty: " << std::strerror(errno);
        if (pid == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        std::string shown;
        char buf[4096];
        for (;;) {
            // Bounded: a CLI silent for two minutes is stuck, not slow.
            pollfd ready = {master, POLLIN, 0};
            const int n = poll(&ready, 1, 120 * 1000);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {
                ADD_FAILURE() << "the CLI neither wrote nor ended in two minutes";
                kill(pid, SIGKILL);
                break;
            }
            const ssize_t got = read(master, buf, sizeof buf);
            if (got > 0) shown.append(buf, static_cast<size_t>(got));
            else if (got < 0 && errno == EINTR) continue;
            else break;  // EIO once the CLI has closed the terminal
        }
        close(master);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (c.progress) {
            EXPECT_EQ(shown.rfind("\rravik: 0 of 6 files", 0), 0u) << shown;
            EXPECT_TRUE(!shown.empty() && shown.back() == '\r') << "the line is cleared at the end";
        } else {
            EXPECT_EQ(shown, "");
        }
    }
}

TEST(CliParallel, JobsMustBeAPositiveInteger) {
    TempDir t;
    for (const char* value : {"0", "-2", "x", "1025", ""}) {
        const auto r = testutil::run_cli({"-j", value, t.path(), t.file("out")});
        EXPECT_EQ(r.exit_code, 2) << value;
        EXPECT_EQ(r.err, std::string("ravik: invalid --jobs '") + value +
                             "' (expected an integer from 1 to 1024)\nTry 'ravik --help' for more information.\n");
    }
}

// Entries are handed out largest input first, equal sizes (and inputs that
// cannot be read, counted as empty) in listing order, and entries whose
// paths do not fit before everything else.
TEST(CliParallel, HandsOutTheLargestInputsFirst) {
    TempDir dir;
    const struct {
        const char* name;
        int bytes;  // -1: no such file
        bool fits;
    } entries[] = {
        {"a.png", 10, true}, {"b.png", 300, true}, {"c.png", 10, true},  {"d.png", -1, true},
        {"e.png", 0, false}, {"f.png", 2000, true}, {"g.png", 300, true}, {"h.png", 0, false},
    };
    std::vector<ravik::PlanEntry> candidates;
    for (const auto& e : entries) {
        ravik::PlanEntry c;
        c.name = e.name;
        c.state = e.fits ? ravik::EntryState::kConvert : ravik::EntryState::kTooLong;
        if (e.fits) c.input_path = dir.file(e.name);
        if (e.bytes >= 0) testutil::write_file(dir.file(e.name), std::string(static_cast<size_t>(e.bytes), 'x'));
        candidates.push_back(c);
    }
    std::vector<std::string> order;
    for (size_t i : ravik::hand_out_order(candidates)) order.push_back(candidates[i].name);
    EXPECT_EQ(order, (std::vector<std::string>{"e.png", "h.png", "f.png", "b.png", "g.png", "a.png", "c.png",
                                               "d.png"}));
}

}  // namespace
