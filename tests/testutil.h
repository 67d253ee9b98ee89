// Helpers shared by the tests: temporary folders, files, pictures made in
// code, independent encoders and decoders, and running the CLI.
#ifndef RAVIK_TESTS_TESTUTIL_H
#define RAVIK_TESTS_TESTUTIL_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image.h"

namespace ravik {
class InputStream;
}

namespace testutil {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4, rows top to bottom

    uint8_t* at(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
    const uint8_t* at(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

// A copy of p as the library's picture.
ravik::RgbaImage to_image(const Picture& p);

// A picture filled with one RGBA colour.
Picture solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
// A deterministic picture with smooth gradients and varying alpha (a = 255
// everywhere when opaque is true).
Picture gradient(int w, int h, bool opaque);
// A deterministic photo-like picture: ramps, thin hard-edged stripes and
// fine grain; alpha varies (40..255) unless opaque.
Picture photo(int w, int h, bool opaque);

// The packaged stb_image_resize (0.97) as the downscale's reference: linear
// light, alpha-weighted, clamped edges, Mitchell on a shrinking axis and an
// unchanged axis copied.
Picture reference_resize(const Picture& p, int w, int h);

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A file system in an image file, made and mounted for the length of a
// test by shell commands in which %i stands for the image file and %m for
// the mount point (both in t); mounted() is false where this machine
// cannot (no root, no loop devices, no FUSE). ready, when given, tells
// when the mount point shows the file system (a FUSE mount comes up after
// its command returns).
class MountedImage {
public:
    MountedImage(const TempDir& t, const std::string& make, const std::string& mount, std::string unmount,
                 const std::function<bool(const std::string& mount_point)>& ready = nullptr);
    ~MountedImage();
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

    bool mounted() const { return mounted_; }
    std::string file(const std::string& name) const { return mount_ + "/" + name; }

private:
    std::string image_, mount_, unmount_;
    bool mounted_ = false;
};

std::string read_file(const std::string& path);
// The names of a folder's entries ("." and ".." aside).
std::set<std::string> names_in(const std::string& dir);
void write_file(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
std::string fixture(const std::string& name);

// Processes watched through /proc. A process may end at any moment, even
// between listing /proc and reading its entry: a missing or unreadable entry
// means the process is gone, never an error.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';                // R, S, D, Z (zombie), ...
    unsigned long long started = 0;  // start time since boot, in clock ticks
    long resident_bytes = 0;
};
// False when the process is gone (or its entry cannot be read or parsed).
bool read_process(pid_t pid, ProcessInfo& info);
// The live (not zombie) children of parent at the moment of the listing.
std::vector<ProcessInfo> children_of(pid_t parent);
// True while the process seen as `seen` still runs: same pid, same start
// time (so a reused pid does not count), and not a zombie.
bool still_running(const ProcessInfo& seen);

// Sends signo to the process seen as `seen` if it still runs; false when it
// is gone. The pid is pinned first (pidfd, where the system has them), so a
// pid reused by an unrelated process is not signalled.
bool signal_if_running(const ProcessInfo& seen, int signo);

// Polls condition every few milliseconds until it holds (true) or until
// limit has passed (false). For waiting on other processes instead of
// sleeping a fixed time; the limit is a safety net, not a timing check.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(120));

// Independent encoders (stb_image_write and libwebp called directly).
void save_png(const std::string& path, const Picture& p);
void save_bmp(const std::string& path, const Picture& p);
void save_jpeg(const std::string& path, const Picture& p, int quality = 95);
void save_webp(const std::string& path, const Picture& p, float quality = 95, bool lossless = false);
// Adds an ICCP and an EXIF chunk (each left out when empty) to a WebP file,
// with libwebpmux.
void add_webp_metadata(const std::string& path, const std::string& icc, const std::string& exif);

// Decodes any of the four formats to RGBA; width 0 when it cannot.
Picture load(const std::string& path);

// Writes bytes to path and opens that file as a stream; false when it
// cannot.
bool open_written(const std::string& path, const std::string& bytes, ravik::InputStream& in);

// Every row a row source gives, top to bottom, into rgba (the rows read
// so far when one is refused: false then).
bool read_rows(ravik::RowSource& rows, std::vector<uint8_t>& rgba);

// Largest absolute difference over all bytes (colour only when ignore_alpha).
int max_abs_diff(const Picture& a, const Picture& b, bool ignore_alpha = false);
double mean_abs_diff(const Picture& a, const Picture& b, bool ignore_alpha = false);

struct CliResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Starts the ravik CLI with the given arguments (no shell involved), its
// stdin on /dev/null and stdout, stderr on the given descriptors; returns
// its process id for the caller to wait for.
int start_cli(const std::vector<std::string>& args, int out_fd, int err_fd);
// Runs the ravik CLI with the given arguments (no shell involved).
CliResult run_cli(const std::vector<std::string>& args);

// The user a test running as root becomes to meet what other users meet
// (a folder only its owner may read): nobody, uid and gid 65534.
constexpr uid_t kNobody = 65534;
// run_cli, the CLI running as nobody (no supplementary groups) when this
// process is root, as this user otherwise; exit code 126 when root's
// privileges could not be given up.
CliResult run_cli_unprivileged(const std::vector<std::string>& args);
// Runs fn in a forked child, as nobody when this process is root (as this
// user otherwise), and returns the value it returns (0..255), 126 when
// root's privileges could not be given up, -1 when the child did not end
// normally. The child ends with _exit: fn must not rely on destructors.
int run_unprivileged(const std::function<int()>& fn);

// Runs the CLI with stdin, stdout and stderr on a new pseudo-terminal; out
// is all the terminal showed (each newline as CR LF), err stays empty.
// exit_code is -1 when no pseudo-terminal can be had.
CliResult run_cli_on_terminal(const std::vector<std::string>& args);

// What a shell command prints on its standard output.
std::string command_output(const std::string& command);

// A file decoded by a format's own tool into a PNG in dir: the tool's
// command line, the file and the PNG then, and `after` behind them. Width
// 0 when the tool is missing or fails.
Picture decode_with_tool(const std::string& tool, const std::string& path, const TempDir& dir,
                         const std::string& after = "");

// An AVIF or HEIF file decoded by heif-convert (libheif's own tool) through
// a PNG in dir; width 0 when the tool is missing or fails.
Picture decode_with_heif_convert(const std::string& path, const TempDir& dir);

// exiftool's reading of a file, every tag with its validation and
// warnings: "Group:Tag" (family 1 groups, "IFD0:Orientation") to value,
// numbers as numbers.
std::map<std::string, std::string> exiftool(const std::string& path);

// Appends v to s as 2 or 4 little-endian bytes (for files made byte by byte).
void put_le16(std::string& s, uint32_t v);
void put_le32(std::string& s, uint32_t v);

// The lines of a text (a program's output), in no particular order.
std::multiset<std::string> lines(const std::string& text);

}  // namespace testutil

#endif
