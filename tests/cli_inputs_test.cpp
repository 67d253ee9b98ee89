// The CLI's everyday operands: several inputs, '-' for stdin and stdout,
// the box shorthand, output names it cannot honour, escaped messages,
// failed writes to stdout and shards. Through exit code, stdout, stderr and
// the files written, decoded with the independent decoders of testutil.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/formats.h"
#include "plan/plan.h"
#include "testutil.h"

extern char** environ;

namespace {

using testutil::CliResult;
using testutil::Picture;
using testutil::TempDir;

const char* const kTryHelp = "Try 'ravik --help' for more information.\n";
const char* const kNotAPicture =
    ": not a picture ravik reads (JPEG, PNG, BMP, WebP, AVIF, HEIC/HEIF, GIF, TIFF and JPEG XL)";

ravik::FormatCode format_of(const std::string& path) {
    const std::string bytes = testutil::read_file(path);
    return ravik::detect_format(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Every regular file below dir, by its path relative to dir.
std::set<std::string> files_below(const std::string& dir) {
    std::set<std::string> names;
    if (!std::filesystem::exists(dir)) return names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) names.insert(std::filesystem::relative(e.path(), dir).string());
    return names;
}

bool is_empty_or_missing(const std::string& dir) {
    return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Where a CLI started here reads, writes and keeps its temporary files.
struct Io {
    std::string in = "/dev/null";
    std::string out;     // a file, or /dev/full
    std::string err;
    std::string tmpdir;  // TMPDIR for the CLI
};

// Starts the CLI with its standard streams on the files of io; -1 when it
// cannot be started.
pid_t start_cli(const std::vector<std::string>& args, const Io& io) {
    std::vector<std::string> argv_s{RAVIK_CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_s.push_back(*e);
    env_s.push_back("TMPDIR=" + io.tmpdir);
    std::vector<char*> envp;
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, io.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, io.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The signals the tests send act as they would from a shell, even when
    // this process was started with them ignored or blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signo);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Bounded polling: true as soon as the condition holds, false after a minute.
bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The exit code, 128 + the signal's number for a signal; -1 when the CLI
// has not ended within the guard time (it is then killed).
int wait_for(pid_t pid) {
    int status = 0;
    const bool ended = wait_until([&] {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        return got == pid || (got < 0 && errno != EINTR);
    });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A folder "in" with pictures of every kind the cases need, an existing
// folder "dest", and a private TMPDIR that must be empty after every run.
class CliInputs : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(in + "/sub");
        std::filesystem::create_directories(dest);
        std::filesystem::create_directories(tmp);
        testutil::save_png(in + "/a.png", wide);
        testutil::save_png(in + "/tall.png", tall);
        testutil::save_jpeg(in + "/b.JPG", wide);
        testutil::save_png(in + "/scan", wide);        // no extension
        testutil::save_jpeg(in + "/photo.jpe", wide);  // an extension ravik does not name
        testutil::save_bmp(in + "/pic.bmp", wide);
        testutil::write_file(in + "/bad.png", "damaged");
    }

    // Runs the CLI with "{in}" and "{c}" in the arguments replaced by the
    // input folder and by the case folder c.
    CliResult run(const std::vector<std::string>& args, const std::string& c, const std::string& stdin_path = "/dev/null",
                  const std::string& stdout_path = "") {
        std::vector<std::string> expanded;
        for (const std::string& a : args) expanded.push_back(expand(a, c));
        Io io;
        io.in = stdin_path;
        io.out = stdout_path.empty() ? t.file("cli.out") : stdout_path;
        io.err = t.file("cli.err");
        io.tmpdir = tmp;
        CliResult r;
        const pid_t pid = start_cli(expanded, io);
        if (pid < 0) return r;
        r.exit_code = wait_for(pid);
        if (stdout_path.empty()) r.out = testutil::read_file(io.out);
        r.err = testutil::read_file(io.err);
        return r;
    }

    std::string expand(const std::string& s, const std::string& c) const {
        return replace_all(replace_all(s, "{in}", in), "{c}", c);
    }

    TempDir t;
    const std::string in = t.file("in");
    const std::string dest = t.file("dest");
    const std::string tmp = t.file("tmp");
    const Picture wide = testutil::gradient(8, 6, true);
    const Picture tall = testutil::gradient(6, 8, true);
};

struct Written {
    std::string path;  // below the case folder
    ravik::FormatCode format;
    int width, height;
};

struct OperandCase {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string err;                // "{in}" and "{c}" replaced as in the arguments
    std::vector<Written> written;   // every file in the case folder afterwards
    bool case_dir_exists = true;    // created before the run
};

// Operands x expected outputs x exit code x stderr. A usage error (exit 2)
// creates and writes nothing.
TEST_F(CliInputs, OperandsGiveTheirOutputsExitCodeAndMessages) {
    const std::string note = "ravik: note: the name and the format disagree; writing ";
    const std::string bad_ext =
        "ravik: cannot write this extension (ravik writes .jpg, .jpeg, .png, .bmp, .webp, .avif, .gif and .jxl; -f chooses the "
        "format for any name): ";
    const std::string bad_shard = "(expected K/N with 1 <= K <= N, e.g. 2/8)\n";
    // Lists of names for --files0-from, as find -print0 writes them.
    const std::string list = t.file("list"), one = t.file("one"), holed = t.file("holed"), none = t.file("none");
    testutil::write_file(list, in + "/a.png" + '\0' + in + "/b.JPG" + '\0');
    testutil::write_file(one, in + "/tall.png");  // the last NUL may be missing
    testutil::write_file(holed, in + "/a.png" + '\0' + '\0' + in + "/b.JPG" + '\0');
    testutil::write_file(none, "");
    const std::string not_a_folder = " is not a directory (several inputs go into a folder; to create one named "
                                     "like a picture, end it in '/' or use -t)\n";
    const OperandCase cases[] = {
        {"several into a new nested folder",
         {"{in}/a.png", "{in}/b.JPG", "{in}/scan", "{in}/photo.jpe", "{in}/pic.bmp", "{c}/x/y"},
         0,
         "",
         {{"x/y/a.png", ravik::kFormatPng, 8, 6},
          {"x/y/b.jpg", ravik::kFormatJpeg, 8, 6},
          {"x/y/scan.png", ravik::kFormatPng, 8, 6},
          {"x/y/photo.jpg", ravik::kFormatJpeg, 8, 6},
          {"x/y/pic.bmp", ravik::kFormatBmp, 8, 6}},
         false},
        {"two operands, the second an existing folder", {"{in}/a.png", "{c}"}, 0, "", {{"a.png", ravik::kFormatPng, 8, 6}}},
        {"two operands, the second ending in a slash", {"{in}/b.JPG", "{c}/new/"}, 0, "",
         {{"new/b.jpg", ravik::kFormatJpeg, 8, 6}}, false},
        {"several with a format and a box of N",
         {"-f", "webp", "-r", "3", "{in}/a.png", "{in}/tall.png", "{in}/scan", "{c}"},
         0,
         "",
         {{"a.webp", ravik::kFormatWebp, 3, 2}, {"tall.webp", ravik::kFormatWebp, 2, 3}, {"scan.webp", ravik::kFormatWebp, 3, 2}}},
        {"failures among several, in name order with -j 1",
         {"-j", "1", "{in}/missing.png", "{in}/bad.png", "{in}/a.png", "{c}"},
         1,
         "ravik: process_file: unsupported image format: {in}/bad.png" + std::string(kNotAPicture) +
             "\nravik: process_file: cannot read {in}/missing.png: No such file or directory\nravik: run: 2 of 3 "
             "files failed\n",
         {{"a.png", ravik::kFormatPng, 8, 6}}},
        {"several into a missing name of a picture", {"{in}/a.png", "{in}/b.JPG", "{c}/small.jpg"}, 2,
         "ravik: target '{c}/small.jpg'" + not_a_folder + kTryHelp, {}},
        {"several into a missing name of a picture, ending in a slash", {"{in}/a.png", "{in}/b.JPG", "{c}/small.jpg/"},
         0, "", {{"small.jpg/a.png", ravik::kFormatPng, 8, 6}, {"small.jpg/b.jpg", ravik::kFormatJpeg, 8, 6}}},
        {"-t makes a folder named like a picture", {"-t", "{c}/small.jpg", "{in}/a.png", "{in}/b.JPG"}, 0, "",
         {{"small.jpg/a.png", ravik::kFormatPng, 8, 6}, {"small.jpg/b.jpg", ravik::kFormatJpeg, 8, 6}}},
        {"names from a list into -t's folder", {"--files0-from", list, "-t", "{c}/out"}, 0, "",
         {{"out/a.png", ravik::kFormatPng, 8, 6}, {"out/b.jpg", ravik::kFormatJpeg, 8, 6}}},
        {"one name from a list into a folder operand", {"--files0-from", one, "{c}/small.png"}, 0, "",
         {{"small.png/tall.png", ravik::kFormatPng, 6, 8}}},
        {"an empty name in a list", {"--files0-from", holed, "-t", "{c}/out"}, 2,
         "ravik: " + holed + ":2: invalid zero-length file name\n" + kTryHelp, {}},
        {"a list that cannot be read", {"--files0-from", "{in}/nolist", "-t", "{c}/out"}, 1,
         "ravik: cannot read --files0-from {in}/nolist: No such file or directory\n", {}},
        {"an empty list", {"--files0-from", none, "-t", "{c}/out"}, 1, "ravik: run: no images found in " + none + "\n",
         {}},
        {"a list and an input operand", {"--files0-from", list, "{in}/a.png", "{c}"}, 2,
         "ravik: extra operand '{in}/a.png' (inputs cannot be named both as operands and with --files0-from)\n" +
             std::string(kTryHelp),
         {}},
        {"a list without a folder", {"--files0-from", list}, 2, "ravik: missing OUTPUT_DIR\n" + std::string(kTryHelp),
         {}},
        {"a folder among several", {"{in}/a.png", "{in}/sub", "{c}/out"}, 2,
         "ravik: a folder cannot be one of several inputs: {in}/sub\n" + std::string(kTryHelp), {}},
        {"stdin among several", {"{in}/a.png", "-", "{c}/out"}, 2,
         "ravik: standard input ('-') can only be converted alone, into OUTPUT or '-'\n" + std::string(kTryHelp), {}},
        {"several to stdout", {"{in}/a.png", "{in}/scan", "-"}, 2,
         "ravik: several inputs go into a folder, not to standard output ('-')\n" + std::string(kTryHelp), {}},
        {"a folder to stdout", {"{in}", "-"}, 2,
         "ravik: a folder cannot be written to standard output ('-')\n" + std::string(kTryHelp), {}},
        {"stdin into a folder", {"-", "{c}"}, 2,
         "ravik: standard input ('-') can only be converted alone, into OUTPUT or '-'\n" + std::string(kTryHelp), {}},
        {"statistics and a picture on stdout", {"--stats", "{in}/a.png", "-"}, 2,
         "ravik: --stats cannot share standard output with the picture ('-' as OUTPUT)\n" + std::string(kTryHelp), {}},
        {"an extension ravik does not write", {"{in}/a.png", "{c}/out.tiff"}, 2,
         bad_ext + "{c}/out.tiff\n" + kTryHelp, {}},
        {"a .jpe output", {"{in}/a.png", "{c}/out.jpe"}, 2, bad_ext + "{c}/out.jpe\n" + kTryHelp, {}},
        {"-f writes any name, with a note", {"-f", "png", "{in}/b.JPG", "{c}/out.tiff"}, 0,
         note + "PNG to {c}/out.tiff\n", {{"out.tiff", ravik::kFormatPng, 8, 6}}},
        {"-f against a named format, with a note", {"-f", "jpeg", "{in}/a.png", "{c}/out.png"}, 0,
         note + "JPEG to {c}/out.png\n", {{"out.png", ravik::kFormatJpeg, 8, 6}}},
        {"-f agreeing with the name", {"-f", "jpeg", "{in}/a.png", "{c}/out.jpeg"}, 0, "",
         {{"out.jpeg", ravik::kFormatJpeg, 8, 6}}},
        // Characters the font lacks are named once per run, whatever the
        // number of pictures and workers.
        {"watermark characters the font lacks", {"-j", "2", "--watermark", "© 2026 Émilie Dupré É",
                                                 "{in}/a.png", "{in}/tall.png", "{c}"}, 0,
         "ravik: warning: the watermark font has no \"É\", \"é\": drawn as \"?\"\n",
         {{"a.png", ravik::kFormatPng, 8, 6}, {"tall.png", ravik::kFormatPng, 6, 8}}},
        // --quiet: failures only, no note, warning or skipped line.
        {"--quiet leaves out the note and the warning",
         {"--quiet", "-f", "jpeg", "--watermark", "é", "{in}/a.png", "{c}/out.png"}, 0, "",
         {{"out.png", ravik::kFormatJpeg, 8, 6}}},
        {"--quiet in a folder run prints the failures alone", {"--quiet", "-j", "1", "{in}", "{c}/all"}, 1,
         "ravik: process_file: unsupported image format: {in}/bad.png" + std::string(kNotAPicture) +
             "\nravik: run: 1 of 5 files failed\n",
         {{"all/a.png", ravik::kFormatPng, 8, 6}, {"all/tall.png", ravik::kFormatPng, 6, 8},
          {"all/b.jpg", ravik::kFormatJpeg, 8, 6}, {"all/pic.bmp", ravik::kFormatBmp, 8, 6}}},
        {"--quiet with --verbose", {"--quiet", "--verbose", "{in}/a.png", "{c}/x.png"}, 2,
         "ravik: --quiet and --verbose cannot be given together\n" + std::string(kTryHelp), {}},
        {"no extension: the input's format", {"{in}/pic.bmp", "{c}/out"}, 0, "", {{"out", ravik::kFormatBmp, 8, 6}}},
        {"a box of N bounds both axes", {"-r", "3", "{in}/tall.png", "{c}/t.png"}, 0, "",
         {{"t.png", ravik::kFormatPng, 2, 3}}},
        {"a box of 0 resizes nothing", {"-r", "0", "{in}/tall.png", "{c}/t.png"}, 0, "",
         {{"t.png", ravik::kFormatPng, 6, 8}}},
        {"a shard of one picture", {"--shard", "1/2", "{in}/a.png", "{c}/x.png"}, 2,
         "ravik: --shard needs a folder or several inputs\n" + std::string(kTryHelp), {}},
        {"shard 0 of 3", {"--shard", "0/3", "{in}", "{c}/out"}, 2, "ravik: invalid --shard '0/3' " + bad_shard + kTryHelp, {}},
        {"shard 4 of 3", {"--shard=4/3", "{in}", "{c}/out"}, 2, "ravik: invalid --shard '4/3' " + bad_shard + kTryHelp, {}},
        {"shard of 0", {"--shard", "1/0", "{in}", "{c}/out"}, 2, "ravik: invalid --shard '1/0' " + bad_shard + kTryHelp, {}},
        {"shard without a count", {"--shard", "2", "{in}", "{c}/out"}, 2, "ravik: invalid --shard '2' " + bad_shard + kTryHelp, {}},
        {"shard garbage", {"--shard", "1/2x", "{in}", "{c}/out"}, 2, "ravik: invalid --shard '1/2x' " + bad_shard + kTryHelp, {}},
        {"shard with a sign", {"--shard", "+1/2", "{in}", "{c}/out"}, 2, "ravik: invalid --shard '+1/2' " + bad_shard + kTryHelp, {}},
    };
    int n = 0;
    for (const OperandCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = t.file("case" + std::to_string(n++));
        if (c.case_dir_exists) std::filesystem::create_directories(dir);
        const CliResult r = run(c.args, dir);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expand(c.err, dir));
        std::set<std::string> expected;
        for (const Written& w : c.written) {
            expected.insert(w.path);
            const std::string path = dir + "/" + w.path;
            EXPECT_EQ(format_of(path), w.format) << w.path;
            const Picture p = testutil::load(path);
            EXPECT_EQ(p.width, w.width) << w.path;
            EXPECT_EQ(p.height, w.height) << w.path;
        }
        EXPECT_EQ(files_below(dir), expected);
        if (c.exit_code == 2) {
            EXPECT_TRUE(is_empty_or_missing(dir));
        }
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
}

// stdin to stdout and every mix with files: the format chosen as the help
// says, the picture intact, nothing left in TMPDIR.
TEST_F(CliInputs, PipesRoundTrip) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_file;
        ravik::FormatCode format;
        const Picture* picture;
        int tolerance;  // largest colour difference
    } cases[] = {
        {"stdin to stdout keeps the content's format", {"-", "-"}, "{in}/a.png", ravik::kFormatPng, &wide, 0},
        {"-f chooses for stdout", {"-f", "webp", "-", "-"}, "{in}/a.png", ravik::kFormatWebp, &wide, 40},
        {"the input's extension chooses for stdout", {"{in}/b.JPG", "-"}, "", ravik::kFormatJpeg, &wide, 40},
        {"the input's content when its name has no extension", {"{in}/scan", "-"}, "", ravik::kFormatPng, &wide, 0},
        {"BMP through stdin to a name without an extension", {"-", "{c}/out"}, "{in}/pic.bmp", ravik::kFormatBmp, &wide, 0},
        {"stdin shrunk to a file", {"-r", "3", "-", "{c}/small.png"}, "{in}/tall.png", ravik::kFormatPng, nullptr, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = t.file("pipe" + std::to_string(n++));
        std::filesystem::create_directories(dir);
        const CliResult r = run(c.args, dir, c.stdin_file.empty() ? "/dev/null" : expand(c.stdin_file, dir));
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        const bool to_stdout = c.args.back() == "-";
        const std::string written = to_stdout ? t.file("cli.out") : expand(c.args.back(), dir);
        if (!to_stdout) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(format_of(written), c.format);
        const Picture got = testutil::load(written);
        if (c.picture) {
            ASSERT_EQ(got.width, c.picture->width);
            ASSERT_EQ(got.height, c.picture->height);
            EXPECT_LE(testutil::max_abs_diff(got, *c.picture, true), c.tolerance);
        } else {
            EXPECT_EQ(got.width, 2);
            EXPECT_EQ(got.height, 3);
        }
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }

    // What cannot be converted is named "-", and nothing reaches stdout.
    const struct {
        const char* stdin_bytes;
        std::string message;
    } failures[] = {
        {"", "process_file: cannot read -: empty file"},
        {"damaged", "process_file: unsupported image format: -" + std::string(kNotAPicture)},
        {"\xff\xd8 broken", "process_file: cannot decode -: truncated"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.message);
        testutil::write_file(t.file("stdin"), f.stdin_bytes);
        const CliResult r = run({"-", "-"}, dest, t.file("stdin"));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ravik: " + f.message + "\n");
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
}

// A signal while stdin is being read removes the temporary file and ends
// the CLI by that signal.
TEST_F(CliInputs, SignalLeavesNoTemporaryFile) {
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        const std::string fifo = t.file("fifo" + std::to_string(signo));
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Io io;
        io.in = fifo;
        io.out = t.file("cli.out");
        io.err = t.file("cli.err");
        io.tmpdir = tmp;
        // A reader of our own lets the writer open at once, and the CLI's
        // open of its stdin then finds the writer; the data never ends.
        const int holder = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        const pid_t pid = start_cli({"-", t.file("never.png")}, io);
        close(holder);
        ASSERT_GT(pid, 0);
        const std::string head = testutil::read_file(in + "/a.png");
        ASSERT_EQ(write(writer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        EXPECT_TRUE(wait_until([&] { return !std::filesystem::is_empty(tmp); }));
        kill(pid, signo);
        EXPECT_EQ(wait_for(pid), 128 + signo);
        close(writer);
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
        EXPECT_FALSE(testutil::exists(t.file("never.png")));
    }
}

// A picture for standard output is written inside a private folder (0700)
// of TMPDIR, so no other user can read it meanwhile; the folder goes with
// it, when the run ends and when a signal stops it.
TEST_F(CliInputs, PipedOutputIsWrittenInAPrivateFolder) {
    const std::string big = t.file("big.png");
    const Picture picture = testutil::photo(2400, 1600, false);
    testutil::save_png(big, picture);
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped by SIGTERM" : "to the end");
        Io io;
        io.out = t.file("piped.png");
        io.err = t.file("cli.err");
        io.tmpdir = tmp;
        const pid_t pid = start_cli({"-f", "png", big, "-"}, io);
        ASSERT_GT(pid, 0);
        std::string seen;
        mode_t mode = 0;
        ASSERT_TRUE(wait_until([&] {
            for (const auto& e : std::filesystem::directory_iterator(tmp)) {
                struct stat st;
                if (lstat(e.path().c_str(), &st) != 0) continue;
                seen = e.path().filename().string();
                mode = st.st_mode;
                return true;
            }
            return false;
        }));
        EXPECT_TRUE(S_ISDIR(mode)) << seen;
        EXPECT_EQ(mode & 07777, 0700u) << seen;
        if (stopped) {
            kill(pid, SIGTERM);
            EXPECT_EQ(wait_for(pid), 128 + SIGTERM);
        } else {
            ASSERT_EQ(wait_for(pid), 0) << testutil::read_file(io.err);
            EXPECT_TRUE(testutil::load(io.out).rgba == picture.rgba);
        }
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
}

// The CLI does not write a picture to a terminal, nor read one from it.
TEST_F(CliInputs, TerminalIsRefused) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{in + "/a.png", "-"},
         "ravik: refusing to write a picture to a terminal (redirect standard output or name an OUTPUT file)"},
        {{"-", t.file("out.png")},
         "ravik: refusing to read a picture from a terminal (redirect standard input or name an INPUT file)"},
        {{in + "/a.png", "/dev/tty"}, "ravik: refusing to write a picture to a terminal: /dev/tty"},
    };
    for (const auto& c : cases) {
        const CliResult r = testutil::run_cli_on_terminal(c.args);
        if (r.exit_code < 0) GTEST_SKIP() << "no pseudo-terminal available";
        EXPECT_EQ(r.exit_code, 2);
        // The terminal turns each newline into CR LF.
        EXPECT_EQ(r.out, c.message + "\r\n" + replace_all(kTryHelp, "\n", "\r\n"));
    }
    EXPECT_FALSE(testutil::exists(t.file("out.png")));
}

// No file name can forge a line: control characters in the paths of every
// message come out escaped as ls -b shows them, C1 controls (as UTF-8 and as
// lone bytes) and a right-to-left override too.
TEST_F(CliInputs, ControlCharactersInNamesAreEscaped) {
    const std::string forged = "forged\nravik: all fine.png";
    const std::string odd = std::string("t\tab\\") + '\x01' + '\x1b' + '\x7f' + "\xc2\x85" + '\x9b' + "\xe2\x80\xae" +
                            "\xc3\xa9.png";
    const std::string forged_shown = "forged\\nravik: all fine.png";
    const std::string odd_shown = "t\\tab\\\\\\001\\033\\177\\302\\205\\233\\342\\200\\256\xc3\xa9.png";
    const std::string names_dir = t.file("names");
    std::filesystem::create_directories(names_dir);
    testutil::write_file(names_dir + "/" + forged, "damaged");
    testutil::write_file(names_dir + "/" + odd, "damaged");
    const std::string unsupported = "ravik: process_file: unsupported image format: " + names_dir + "/";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"one file", {names_dir + "/" + forged, dest + "/out.png"}, unsupported + forged_shown + kNotAPicture + "\n"},
        {"several files", {"-j", "1", names_dir + "/" + odd, names_dir + "/" + forged, dest},
         unsupported + forged_shown + kNotAPicture + "\n" + unsupported + odd_shown + kNotAPicture + "\n"},
        {"a folder", {"-j", "1", names_dir, dest},
         unsupported + forged_shown + kNotAPicture + "\n" + unsupported + odd_shown + kNotAPicture + "\n"},
        {"an output name", {in + "/a.png", dest + "/" + forged + ".tif"},
         "ravik: cannot write this extension (ravik writes .jpg, .jpeg, .png, .bmp, .webp, .avif, .gif and .jxl; -f chooses the format "
         "for any name): " + dest + "/" + forged_shown + ".tif\n" + kTryHelp},
        {"an option's value", {"-r", "1\n2", in + "/a.png", dest + "/out.png"},
         "ravik: invalid --resize '1\\n2' (expected N or WxH, e.g. 800, 800x600, 800x0 or 0x300)\n" +
             std::string(kTryHelp)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CliResult r = run(c.args, dest);
        EXPECT_NE(r.exit_code, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// A write to stdout that fails fails the command, as with the core
// utilities; a picture sent to stdout leaves no temporary file behind.
TEST_F(CliInputs, FailedWritesToStdoutExit1) {
    const std::string full = "ravik: write error on standard output: No space left on device\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"statistics", {"--stats", "{in}/a.png", "{c}/out.png"}, full},
        {"statistics of a folder run", {"--stats", "-j", "1", "{in}", "{c}/all"}, 
         "ravik: skipped 3: 1 folder (use -R), 2 not pictures\nravik: process_file: unsupported image format: "
         "{in}/bad.png" + std::string(kNotAPicture) + "\nravik: run: 1 of 5 files failed\n" + full},
        {"a picture", {"{in}/a.png", "-"}, full},
        {"a picture from stdin", {"-", "-"}, full},
        {"the help", {"--help"}, full},
        {"the versions", {"--version"}, full},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = t.file("full" + std::to_string(n++));
        std::filesystem::create_directories(dir);
        const CliResult r = run(c.args, dir, in + "/a.png", "/dev/full");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, expand(c.err, dir));
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
    // The conversion itself was done; only the statistics were lost.
    EXPECT_EQ(format_of(t.file("full0/out.png")), ravik::kFormatPng);
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> contents(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const std::string& name : files_below(dir)) out[name] = testutil::read_file(dir + "/" + name);
    return out;
}

// {"processed":P,"failed":F,...} -> P + F, and P alone.
std::pair<int, int> entries_and_processed(const std::string& stats) {
    int processed = -1, failed = -1;
    std::sscanf(stats.c_str(), "{\"processed\":%d,\"failed\":%d", &processed, &failed);
    return {processed + failed, processed};
}

// Shards together make the unsharded run's files, byte for byte, each entry
// converted by exactly one shard, in folder mode and with several inputs.
TEST_F(CliInputs, ShardsTogetherEqualOneRun) {
    const std::string many = t.file("many");
    std::filesystem::create_directories(many);
    std::vector<std::string> files;
    const char* const names[] = {"Zeta.png", "alpha.jpg", "beta.PNG", "c.webp", "d.bmp", "e.png", "f.jpeg", "g.png"};
    uint8_t shade = 10;
    for (const char* name : names) {
        const std::string path = many + "/" + name;
        Picture p = testutil::gradient(9, 7, false);
        p.at(0, 0)[0] = shade;
        shade = static_cast<uint8_t>(shade + 25);
        const ravik::FormatCode code = ravik::fmt_from_ext(name);
        if (code == ravik::kFormatJpeg) testutil::save_jpeg(path, p);
        if (code == ravik::kFormatPng) testutil::save_png(path, p);
        if (code == ravik::kFormatBmp) testutil::save_bmp(path, p);
        if (code == ravik::kFormatWebp) testutil::save_webp(path, p);
        files.push_back(path);
    }
    testutil::write_file(many + "/broken.png", "damaged");  // sorts between beta.PNG and c.webp
    files.push_back(many + "/broken.png");
    const int total = static_cast<int>(files.size());
    const std::string broken = "ravik: process_file: unsupported image format: " + many + "/broken.png" + kNotAPicture;

    const struct {
        const char* name;
        std::vector<std::string> inputs;
    } modes[] = {{"folder", {many}}, {"several inputs", files}};
    int n = 0;
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        const std::vector<std::string> options = {"--stats", "-r", "8", "-q", "70", "--watermark", "S"};
        const std::string whole = t.file("whole" + std::to_string(n));
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-j", "1"});
        args.insert(args.end(), mode.inputs.begin(), mode.inputs.end());
        args.push_back(whole);
        const CliResult one = run(args, whole);
        ASSERT_EQ(one.exit_code, 1) << one.err;
        EXPECT_EQ(one.err, broken + "\nravik: run: 1 of " + std::to_string(total) + " files failed\n");
        ASSERT_EQ(contents(whole).size(), static_cast<size_t>(total - 1));

        for (const int count : {1, 2, 3, 4, total, total + 3}) {
            SCOPED_TRACE("N = " + std::to_string(count));
            const std::string sharded = t.file("sharded" + std::to_string(n) + "_" + std::to_string(count));
            int entries = 0, processed = 0, broken_lines = 0;
            for (int k = 1; k <= count; ++k) {
                args = options;
                args.insert(args.end(), {"-j", "2", "--shard", std::to_string(k) + "/" + std::to_string(count)});
                args.insert(args.end(), mode.inputs.begin(), mode.inputs.end());
                args.push_back(sharded);
                const CliResult r = run(args, sharded);
                int mine = 0;
                for (const std::string& file : files) mine += ravik::shard_of(file.substr(many.size() + 1), count) == k;
                const std::pair<int, int> counted = entries_and_processed(r.out);
                EXPECT_EQ(counted.first, mine) << "shard " << k << ": " << r.out;
                entries += counted.first;
                processed += counted.second;
                const bool has_broken = r.err.find(broken + "\n") != std::string::npos;
                broken_lines += has_broken ? 1 : 0;
                EXPECT_EQ(r.exit_code, has_broken ? 1 : 0) << r.err;
            }
            EXPECT_EQ(entries, total);
            EXPECT_EQ(processed, total - 1);
            EXPECT_EQ(broken_lines, 1);
            EXPECT_TRUE(contents(sharded) == contents(whole));
        }
        ++n;
    }
}

// The clash rule is applied to the whole list before the shard cut: the
// shards agree on which of two entries with one output name wins, and the
// other fails in exactly one shard.
TEST_F(CliInputs, ShardsAgreeOnClashes) {
    const std::string clash = t.file("clash");
    std::filesystem::create_directories(clash);
    testutil::save_png(clash + "/a.PNG", wide);  // sorts first: 'P' < 'p'
    testutil::save_png(clash + "/a.png", tall);
    testutil::save_png(clash + "/b.png", wide);
    const std::string whole = t.file("whole");
    const CliResult one = run({"-j", "1", clash, whole}, whole);
    EXPECT_EQ(one.exit_code, 1);
    const std::string taken = "ravik: run: output name already taken " + whole + "/a.png";
    EXPECT_EQ(testutil::lines(one.err), (std::multiset<std::string>{taken, "ravik: run: 1 of 3 files failed"}));
    EXPECT_EQ(testutil::load(whole + "/a.png").width, wide.width);

    // The two that clash fall into different shards.
    ASSERT_NE(ravik::shard_of("a.PNG", 2), ravik::shard_of("a.png", 2));
    const std::string sharded = t.file("sharded");
    std::string all_err;
    for (const char* shard : {"1/2", "2/2"}) {
        const CliResult r = run({"--shard", shard, clash, sharded}, sharded);
        all_err += replace_all(r.err, sharded, whole);
    }
    EXPECT_EQ(testutil::lines(all_err).count(taken), 1u) << all_err;
    EXPECT_TRUE(contents(sharded) == contents(whole));
}

// An entry's shard follows from its name alone: a picture added to the
// folder between the shards' runs (one that sorts first, moving every
// position) moves no other picture to another shard, so none is missed.
TEST_F(CliInputs, ShardsKeepTheirPicturesWhenTheFolderChanges) {
    const std::string photos = t.file("photos"), out = t.file("out");
    std::filesystem::create_directories(photos);
    std::vector<std::string> names;
    for (int i = 1; i <= 8; ++i) {
        names.push_back("IMG_" + std::to_string(1000 + i) + ".png");
        Picture p = testutil::gradient(9, 7, true);
        p.at(0, 0)[0] = static_cast<uint8_t>(i * 20);
        testutil::save_png(photos + "/" + names.back(), p);
    }
    CliResult r = run({"--shard", "1/2", photos, out}, out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    testutil::save_png(photos + "/0_new.png", wide);
    r = run({"--shard", "2/2", photos, out}, out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& name : names)
        EXPECT_EQ(testutil::max_abs_diff(testutil::load(out + "/" + name), testutil::load(photos + "/" + name)), 0)
            << name;
    EXPECT_EQ(testutil::exists(out + "/0_new.png"), ravik::shard_of("0_new.png", 2) == 2);
}

// The same names in two camera folders, all named in one call through a
// NUL-separated list on standard input (as find -print0 writes it): the
// clash rule sees every name, so the first of each pair is converted and
// the second fails, where several calls of xargs would each have replaced
// the last one's pictures without a word.
TEST_F(CliInputs, NamesFromAListAreOneRun) {
    std::string list;
    std::vector<Picture> first;
    for (const char* camera : {"cam1", "cam2"}) {
        std::filesystem::create_directories(t.file(camera));
        for (int i = 1; i <= 3; ++i) {
            const std::string path = t.file(camera) + "/IMG_000" + std::to_string(i) + ".png";
            Picture p = testutil::gradient(9, 7, true);
            p.at(1, 1)[1] = static_cast<uint8_t>(i * 30 + (camera[3] - '0') * 7);
            testutil::save_png(path, p);
            if (camera[3] == '1') first.push_back(p);
            list += path + '\0';
        }
    }
    testutil::write_file(t.file("names"), list);
    const std::string out = t.file("out");
    const CliResult r = run({"-j", "2", "--files0-from", "-", "-t", out}, out, t.file("names"));
    EXPECT_EQ(r.exit_code, 1);
    std::multiset<std::string> expected{"ravik: run: 3 of 6 files failed"};
    for (int i = 1; i <= 3; ++i)
        expected.insert("ravik: run: output name already taken " + out + "/IMG_000" + std::to_string(i) + ".png");
    EXPECT_EQ(testutil::lines(r.err), expected);
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(testutil::max_abs_diff(testutil::load(out + "/IMG_000" + std::to_string(i) + ".png"), first[i - 1]), 0);
    EXPECT_EQ(files_below(out).size(), 3u);
}

}  // namespace
