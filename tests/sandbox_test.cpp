// Confined workers: a decoder taken over by a hostile file is refused what
// lies beyond the run's files, or stopped, and the run goes on; the CLI's
// workers are filtered; and they convert as the CLI does in one process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "io/io.h"
#include "parallel.h"
#include "pipeline/pipeline.h"
#include "plan/plan.h"
#include "sandbox/sandbox.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

// Skips unless this system confines workers fully.
#define REQUIRE_SANDBOX()                                                                   \
    do {                                                                                    \
        const ravik::sandbox::Support s = ravik::sandbox::probe_support();                  \
        if (!s.filter || s.landlock == 0) GTEST_SKIP() << ravik::sandbox::support_note(s); \
    } while (0)

// What the hook reaches for, set before the workers are forked.
std::string g_outside_path;
int g_listening_port = 0;

ravik::Result answered(const std::string& what, int error) {
    ravik::Result r;
    ravik::fail(r, "hook: " + what, error != 0 ? std::strerror(error) : "allowed");
    return r;
}

// A decoder taken over by its input: the input's name says what it tries,
// with the output's temporary already half written, as a decoder would be
// caught in the middle of a conversion. Whatever the system answers is the
// entry's failure; other inputs are converted as usual.
ravik::Result hostile_convert(const ravik::Options& options, const ravik::Source& source,
                              const ravik::Destination& destination) {
    const std::string name = std::filesystem::path(source.name()).stem().string();
    if (name.rfind("good", 0) == 0) return ravik::convert(options, source, destination);
    ravik::FileSink half_written(destination.name().c_str());
    half_written.write("half", 4);
    half_written.finish();
    if (name == "passwd") {
        const int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        return answered("open /etc/passwd", error);
    }
    if (name == "outside") {
        const int fd = open(g_outside_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        return answered("create " + g_outside_path, error);
    }
    if (name == "connect") {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(g_listening_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int error = s < 0 || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ? errno : 0;
        if (s >= 0) close(s);
        return answered("connect 127.0.0.1", error);
    }
    if (name == "execve") {
        execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
        return answered("execve /bin/sh", errno);
    }
    if (name == "ptrace") {
        const long got = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        return answered("ptrace", got != 0 ? errno : 0);
    }
    return answered("nothing to try for " + name, EINVAL);
}

// A listening socket on 127.0.0.1 that would see a connection.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(fd_, 4) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) == 0)
            port_ = ntohs(at.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    bool was_reached() const {
        const int peer = accept(fd_, nullptr, nullptr);
        if (peer >= 0) close(peer);
        return peer >= 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Each hostile act is refused by the file-system rules or stops its worker
// at the filter; the run reports it as the entry's failure, converts every
// other file (byte for byte as the core does in this process), and leaves
// the hostile entries' previous outputs as they were, without temporaries.
TEST(Sandbox, HostileDecoderIsRefusedOrStoppedAndTheRunGoesOn) {
    REQUIRE_SANDBOX();
    TempDir t;
    const std::string in = t.file("in"), out = t.file("out"), reference = t.file("reference");
    for (const std::string& dir : {in, out, reference}) std::filesystem::create_directory(dir);
    g_outside_path = t.file("outside.txt");
    const Listener listener;
    ASSERT_NE(listener.port(), 0);
    g_listening_port = listener.port();

    const struct {
        const char* name;
        std::string failure;  // as the CLI prints it
    } kHostile[] = {
        {"passwd", "hook: open /etc/passwd: Permission denied"},
        {"outside", "hook: create " + g_outside_path + ": Permission denied"},
        {"connect", "run: worker stopped converting " + in + "/connect.png: forbidden system call socket"},
        {"execve", "run: worker stopped converting " + in + "/execve.png: forbidden system call execve"},
        {"ptrace", "run: worker stopped converting " + in + "/ptrace.png: forbidden system call ptrace"},
    };
    for (const auto& h : kHostile) {
        testutil::save_png(in + "/" + h.name + ".png", testutil::solid(8, 8, 1, 2, 3));
        testutil::write_file(out + "/" + h.name + ".png", "before");
    }
    for (int i = 0; i < 4; ++i)
        testutil::save_png(in + "/good" + std::to_string(i) + ".png", testutil::gradient(40 + i, 30, false));

    ravik::Options options;
    options.max_width = options.max_height = 20;
    std::vector<ravik::PlanEntry> entries;
    std::string error;
    ASSERT_TRUE(ravik::plan_folder(in, out, options, entries, error)) << error;
    std::map<std::string, std::string> failures;
    int converted = 0;
    ravik::cli::WorkerHooks hooks;
    hooks.convert = hostile_convert;
    hooks.outcome = [&](size_t index, const ravik::Result& r) {
        if (r.ok)
            ++converted;
        else
            failures[entries[index].name] = ravik::describe(r);
    };
    ASSERT_EQ(ravik::cli::convert_confined(entries, options, 2, hooks, {in}), 0);

    EXPECT_EQ(converted, 4);
    for (const auto& h : kHostile) {
        const std::string name = std::string(h.name) + ".png";
        EXPECT_EQ(failures[name], h.failure) << name;
        EXPECT_EQ(testutil::read_file(out + "/" + name), "before") << name;
    }
    EXPECT_FALSE(testutil::exists(g_outside_path));
    EXPECT_FALSE(listener.was_reached());
    for (int i = 0; i < 4; ++i) {
        const std::string name = "good" + std::to_string(i) + ".png";
        ASSERT_TRUE(ravik::convert(options, ravik::Source::file(in + "/" + name),
                                   ravik::Destination::file(reference + "/" + name))
                        .ok);
        EXPECT_TRUE(testutil::read_file(out + "/" + name) == testutil::read_file(reference + "/" + name)) << name;
        EXPECT_EQ(testutil::load(out + "/" + name).width, 20) << name;
    }
    for (const auto& e : std::filesystem::directory_iterator(out))
        EXPECT_NE(e.path().filename().string()[0], '.') << "temporary left: " << e.path();
}

// "Seccomp: 2" is a filter, "NoNewPrivs: 1" no_new_privs.
std::string status_field(pid_t pid, const std::string& field) {
    const std::string status = testutil::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\n" + field + ":");
    if (at == std::string::npos) return "";
    const size_t value = status.find_first_not_of(" \t", at + field.size() + 2);
    return status.substr(value, status.find('\n', value) - value);
}

// The CLI's workers run filtered, with no_new_privs, for a folder and for a
// single picture; with --sandbox=off they do not. Each is looked at while
// it converts a large picture (its 96 MB of pixels mark it).
TEST(Sandbox, CliWorkersRunFilteredWithNoNewPrivileges) {
    REQUIRE_SANDBOX();
    TempDir t;
    const std::string in = t.file("in");
    std::filesystem::create_directory(in);
    testutil::save_jpeg(in + "/big.jpg", testutil::solid(6000, 4000, 10, 120, 230), 50);
    testutil::save_png(in + "/small.png", testutil::solid(8, 8, 1, 2, 3));  // a second entry: workers for -j 2
    const struct {
        std::vector<std::string> args;
        const char* seccomp;
        const char* no_new_privs;
    } kCases[] = {
        {{"-f", "png", "-j", "2", in, t.file("out1")}, "2", "1"},
        {{in + "/big.jpg", t.file("one.png")}, "2", "1"},
        {{"--sandbox=off", "-f", "png", "-j", "2", in, t.file("out2")}, "0", "0"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2]);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t cli = testutil::start_cli(c.args, null, null);
        close(null);
        testutil::ProcessInfo worker;
        std::string seccomp, no_new_privs;
        EXPECT_TRUE(testutil::wait_until([&] {
            for (const testutil::ProcessInfo& kid : testutil::children_of(cli)) {
                if (kid.resident_bytes < 80L * 1024 * 1024) continue;
                seccomp = status_field(kid.pid, "Seccomp");
                no_new_privs = status_field(kid.pid, "NoNewPrivs");
                if (!seccomp.empty() && testutil::still_running(kid)) return true;
            }
            return false;
        }));
        EXPECT_EQ(seccomp, c.seccomp);
        EXPECT_EQ(no_new_privs, c.no_new_privs);
        int status = 0;
        waitpid(cli, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// The CLI with stdin from a file (or /dev/null) and stdout, stderr caught.
testutil::CliResult run_cli_reading(const std::vector<std::string>& args, const std::string& stdin_path,
                                    const TempDir& t) {
    const int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(t.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(t.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv_s{RAVIK_CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in);
    close(out);
    close(err);
    int status = 0;
    waitpid(pid, &status, 0);
    testutil::CliResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = testutil::read_file(t.file("stdout"));
    r.err = testutil::read_file(t.file("stderr"));
    return r;
}

// A picture converted alone, between files, from standard input to
// standard output, into a device, or failing: in a confined worker, the
// same bytes, messages and exit code as in this process. JPEG XL's codec
// among them, read, written and transcoding a JPEG.
TEST(Sandbox, OnePictureAsInThisProcess) {
    REQUIRE_SANDBOX();
    TempDir t;
    const std::string png = t.file("a.png"), jpg = t.file("a.jpg");
    testutil::save_png(png, testutil::gradient(60, 40, false));
    testutil::save_jpeg(jpg, testutil::gradient(60, 40, true));
    testutil::write_file(t.file("bad.png"), "not a picture");
    const std::string gif = testutil::fixture("formats/anim.gif");
    const struct {
        std::vector<std::string> args;  // "OUT": the output, a file of the run's own
        std::string stdin_path;
    } kCases[] = {
        {{"-r", "30", png, "OUT"}, ""},
        // libwebp's animation encoder, giflib's writer and libimagequant.
        {{"--frames", "all", "-r", "8", gif, "OUT"}, ""},
        {{"--quiet", "--frames", "all", "-f", "gif", "--watermark", "x", gif, "OUT"}, ""},
        {{"--quiet", "--colours", "16", "-f", "png", png, "OUT"}, ""},
        {{"--quiet", "-f", "jxl", "--keep-metadata", testutil::fixture("formats/exif-xmp.jxl"), "OUT"}, ""},
        {{"--quiet", "-f", "jxl", "--lossless", png, "OUT"}, ""},
        {{"--quiet", "-f", "jxl", "--lossless-jpeg", jpg, "OUT"}, ""},
        {{"-f", "jpeg", "-", "-"}, png},
        {{png, "/dev/null"}, ""},
        {{t.file("bad.png"), "OUT"}, ""},
        {{t.file("missing.png"), "OUT"}, ""},
    };
    int n = 0;
    for (const auto& c : kCases) {
        std::map<std::string, testutil::CliResult> runs;
        std::map<std::string, std::string> written;
        for (const std::string sandbox : {"on", "off"}) {
            const std::string out = t.file("out" + std::to_string(n) + sandbox + ".webp");
            std::vector<std::string> args{"--sandbox", sandbox};
            for (const std::string& a : c.args) args.push_back(a == "OUT" ? out : a);
            SCOPED_TRACE(args[args.size() - 2] + " " + args.back() + " --sandbox " + sandbox);
            runs[sandbox] = run_cli_reading(args, c.stdin_path, t);
            written[sandbox] = testutil::exists(out) ? testutil::read_file(out) : "(none)";
        }
        ++n;
        EXPECT_EQ(runs["on"].exit_code, runs["off"].exit_code);
        EXPECT_EQ(runs["on"].err, runs["off"].err);
        EXPECT_TRUE(runs["on"].out == runs["off"].out);
        EXPECT_TRUE(written["on"] == written["off"]);
    }
}

// The watermark's font, its fallback for the letters it lacks and the
// configuration fontconfig reads are read before the workers are confined,
// and the text at the line heights only the workers meet (a percentage of
// their pictures' heights) is drawn from memory: the confined run writes
// what a run in this one process writes.
TEST(Sandbox, FontsAreReadBeforeTheWorkersAreConfined) {
    REQUIRE_SANDBOX();
    TempDir t;
    const std::string in = t.file("in");
    std::filesystem::create_directory(in);
    for (int i = 0; i < 3; ++i)
        testutil::save_png(in + "/p" + std::to_string(i) + ".png", testutil::gradient(160, 90 + 17 * i, false));
    std::map<std::string, testutil::CliResult> runs;
    for (const std::string sandbox : {"on", "off"}) {
        runs[sandbox] = testutil::run_cli({"--sandbox", sandbox, "-j", "2", "--watermark",
                                           "\xC3\x89milie \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "--watermark-font",
                                           "DejaVu Serif", "--watermark-size", "9%", "--watermark-shadow",
                                           "--watermark-outline=2", "--watermark-tile=15", in, t.file(sandbox)});
        EXPECT_EQ(runs[sandbox].exit_code, 0) << runs[sandbox].err;
    }
    EXPECT_EQ(runs["on"].err, runs["off"].err);
    for (int i = 0; i < 3; ++i) {
        const std::string name = "/p" + std::to_string(i) + ".png";
        EXPECT_TRUE(testutil::read_file(t.file("on") + name) == testutil::read_file(t.file("off") + name)) << name;
    }
}

// The line said when the kernel offers less than both parts.
TEST(Sandbox, SaysWhatTheSystemDoesNotOffer) {
    using ravik::sandbox::Support;
    const struct {
        Support support;
        const char* note;
    } kCases[] = {
        {{true, 6, false}, ""},
        {{true, 1, false}, ""},
        {{true, 0, false}, "note: this system has no Landlock: the workers' file access is not restricted"},
        {{false, 3, false}, "note: this system has no seccomp filters: the workers' system calls are not restricted"},
        {{false, 0, false},
         "note: this system has neither seccomp filters nor Landlock: the workers convert without a sandbox"},
        {{false, 0, true}, "note: under valgrind, the workers convert without a sandbox"},
    };
    for (const auto& c : kCases) EXPECT_EQ(ravik::sandbox::support_note(c.support), c.note);
}

// An environment variable set for the length of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// The tool says what the sandbox lacks, but not with --quiet, which prints
// only failures. Valgrind is known by its preloaded library: a stand-in of
// that name (libm, which the tool loads anyway) makes the note appear.
TEST(Sandbox, NoteLeftOutWithQuiet) {
    testutil::TempDir t;
    Dl_info libm;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(static_cast<double (*)(double)>(&::cbrt)), &libm), 0);
    const std::string stand_in = t.file("vgpreload-stand-in.so");
    ASSERT_EQ(symlink(libm.dli_fname, stand_in.c_str()), 0);
    const std::string in = t.file("in.png");
    testutil::save_png(in, testutil::solid(8, 6, 10, 20, 30));
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A sanitizer build's runtime must otherwise be the first library loaded.
    const ScopedEnv asan_order("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    const ScopedEnv preload("LD_PRELOAD", stand_in);
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "without --quiet");
        std::vector<std::string> args = {"-r", "4", in, t.file("out.png")};
        if (quiet) args.insert(args.begin(), "--quiet");
        const testutil::CliResult r = testutil::run_cli(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, quiet ? "" : "ravik: note: under valgrind, the workers convert without a sandbox\n");
        EXPECT_EQ(testutil::load(t.file("out.png")).width, 4);
    }
}

}  // namespace

namespace {

// The files the dynamic linker opened, as LD_DEBUG=files tells them.
std::set<std::string> files_opened(const std::string& debug) {
    std::set<std::string> names;
    for (size_t at = debug.find("file="); at != std::string::npos; at = debug.find("file=", at + 5)) {
        const size_t end = debug.find_first_of(" \t\n", at + 5);
        names.insert(debug.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5));
    }
    return names;
}

// libheif, libaom, libtiff, giflib, libjxl, libimagequant and the font
// libraries, and what they bring with them.
const char* const kLazyLibraries[] = {"libheif.so.1",   "libaom.so.3",   "libtiff.so.6",  "libgif.so.7",
                                      "libx265.so.199", "libde265.so.0", "libdav1d.so.6", "libLerc.so.4",
                                      "libjbig.so.0",   "libimagequant.so.0", "libgomp.so.1",
                                      "libjxl.so.0.7",  "libhwy.so.1",   "libbrotlienc.so.1",
                                      "libfreetype.so.6", "libharfbuzz.so.0", "libfribidi.so.0",
                                      "libfontconfig.so.1"};

// The libraries of HEIF/AVIF, TIFF, GIF and JPEG XL are loaded for a run
// that holds such a picture, as the names or the files' first bytes tell,
// and the font libraries for a watermark in a font of the user's, before
// the workers are confined, and for no other run.
TEST(Sandbox, LibrariesLoadedForWhatTheRunHolds) {
    REQUIRE_SANDBOX();
    TempDir t;
    const testutil::Picture p = testutil::photo(40, 30, true);
    testutil::save_jpeg(t.file("a.jpg"), p, 90);
    testutil::save_png(t.file("b.png"), p);
    testutil::save_webp(t.file("c.webp"), p, 80);
    const std::string tiff = testutil::read_file(testutil::fixture("formats/lzw.tif"));
    testutil::write_file(t.file("d.tif"), tiff);
    testutil::write_file(t.file("hidden.jpg"), tiff);
    testutil::write_file(t.file("e.jxl"), testutil::read_file(testutil::fixture("formats/alpha.jxl")));
    const std::vector<std::string> tiff_libraries = {"libtiff.so.6", "libLerc.so.4", "libjbig.so.0"};
    const std::vector<std::string> jxl_libraries = {"libjxl.so.0.7", "libhwy.so.1", "libbrotlienc.so.1"};
    const std::string gif = testutil::fixture("formats/anim.gif");
    const ScopedEnv debug("LD_DEBUG", "files");
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        std::string failure;  // the run's one failure line, when it has one
        std::vector<std::string> loaded;  // of kLazyLibraries
    } cases[] = {
        {"JPEG, PNG and WebP", {"-j", "2", t.file("a.jpg"), t.file("b.png"), t.file("c.webp"), t.file("o1/")}, 0, "", {}},
        {"in this process", {"--sandbox", "off", t.file("a.jpg"), t.file("o2.png")}, 0, "", {}},
        {"JPEG to JPEG", {t.file("a.jpg"), t.file("o7.jpg")}, 0, "", {}},
        {"a JPEG XL among them", {"-j", "2", t.file("a.jpg"), t.file("e.jxl"), t.file("o8/")}, 0, "", jxl_libraries},
        {"JPEG to JPEG XL", {"-f", "jxl", t.file("a.jpg"), t.file("o9/")}, 0, "", jxl_libraries},
        {"a watermark in a font of the user's", {"-j", "2", "--watermark", "x", "--watermark-font", "DejaVu Sans",
                                                 t.file("a.jpg"), t.file("b.png"), t.file("o10/")}, 0, "",
         {"libfreetype.so.6", "libharfbuzz.so.0", "libfribidi.so.0", "libfontconfig.so.1"}},
        {"a TIFF among them", {"-j", "2", t.file("a.jpg"), t.file("d.tif"), t.file("o3/")}, 0, "", tiff_libraries},
        {"a TIFF named .jpg in a batch", {"-j", "2", t.file("a.jpg"), t.file("hidden.jpg"), t.file("o4/")}, 0, "",
         tiff_libraries},
        {"a TIFF named .jpg alone", {t.file("hidden.jpg"), t.file("o5.png")}, 0, "", tiff_libraries},
        {"PNG of few colours", {"-j", "2", "-f", "png", "--colours", "16", t.file("a.jpg"), t.file("b.png"),
                                t.file("o6/")}, 0, "", {"libimagequant.so.0", "libgomp.so.1"}},
        // A GIF written chooses its palette; one read into PNG does not.
        {"GIF of a photo", {"-j", "2", "-f", "gif", t.file("a.jpg"), t.file("b.png"), t.file("o11/")}, 0, "",
         {"libgif.so.7", "libimagequant.so.0", "libgomp.so.1"}},
        {"GIF into PNG", {"-j", "2", t.file("a.jpg"), gif, t.file("o12/")}, 0, "", {"libgif.so.7"}},
        {"a GIF kept as GIF", {"-j", "2", "--frames", "all", t.file("a.jpg"), gif, t.file("o13/")}, 0, "",
         {"libgif.so.7", "libimagequant.so.0", "libgomp.so.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testutil::CliResult r = testutil::run_cli(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        if (!c.failure.empty()) {
            EXPECT_NE(r.err.find(c.failure + "\n"), std::string::npos) << r.err;
        }
        const std::set<std::string> opened = files_opened(r.err);
        for (const char* lib : kLazyLibraries) {
            const bool wanted = std::find(c.loaded.begin(), c.loaded.end(), lib) != c.loaded.end();
            EXPECT_EQ(opened.count(lib), wanted ? 1u : 0u) << lib;
        }
    }
    EXPECT_EQ(testutil::load(t.file("o4/a.jpg")).width, 40);
    EXPECT_EQ(testutil::load(t.file("o7.jpg")).width, 40);
    EXPECT_TRUE(std::filesystem::exists(t.file("o8/e.jxl")));
    EXPECT_TRUE(std::filesystem::exists(t.file("o9/a.jxl")));
    EXPECT_EQ(testutil::load(t.file("o10/a.jpg")).width, 40);
    for (const char* name : {"a", "b"}) {
        const testutil::Picture back = testutil::load(t.file("o11/" + std::string(name) + ".gif"));
        const testutil::Picture in = testutil::load(t.file(name + std::string(*name == 'a' ? ".jpg" : ".png")));
        ASSERT_EQ(back.width, 40) << name;
        EXPECT_LE(testutil::mean_abs_diff(back, in), 4.0) << name;
    }
    EXPECT_EQ(testutil::load(t.file("o12/anim.png")).width, testutil::load(gif).width);
    for (const char* name : {"o6/a.png", "o6/b.png"}) {
        const std::string png = testutil::read_file(t.file(name));
        EXPECT_EQ(png[25], 3) << name << ": a palette";  // IHDR's colour type
        EXPECT_EQ(testutil::load(t.file(name)).width, 40);
    }
    EXPECT_EQ(testutil::load(t.file("o4/hidden.jpg")).width,
              testutil::load(testutil::fixture("formats/lzw.tif.png")).width);
    EXPECT_EQ(testutil::load(t.file("o5.png")).width, testutil::load(testutil::fixture("formats/lzw.tif.png")).width);
}

}  // namespace
