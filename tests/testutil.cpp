/*
 * Builds synthetic RGBA pictures, encodes them with stb and libwebp, loads pictures back and
 * measures how far two of them differ. It also runs the command-line tool in child processes,
 * collecting its output from temporary files or a pseudo-terminal, and follows processes through
 * /proc. A process is identified by pid and start time together: read_process supplies both, and
 * the functions that check or signal a process compare them. Failure is reported in two ways:
 * encoding and writing throw, while a picture that cannot be decoded comes back empty, so callers
 * have to look at its size.
 */
#include "testutil.h"

#include "io/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include "image.h"
#include "io/io.h"
#include "options.h"

namespace fs = std::filesystem;

namespace testutil {

ravik::RgbaImage to_image(const Picture& p) {
    ravik::RgbaImage img;
    img.width = p.width;
    img.height = p.height;
    // The buffer is as large as the picture's byte vector, so that vector must hold four bytes for
    // each pixel of the stated width and height.
    img.pixels = ravik::PixelBuffer(static_cast<uint8_t*>(ravik::mem_alloc(p.rgba.size())));
    std::copy(p.rgba.begin(), p.rgba.end(), img.pixels.get());
    return img;
}

Picture solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // The width is widened before multiplying, so the product is computed in size_t and not in
    // int.
    Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (size_t i = 0; i < p.rgba.size(); i += 4) {
        p.rgba[i] = r;
        p.rgba[i + 1] = g;
        p.rgba[i + 2] = b;
        p.rgba[i + 3] = a;
    }
    return p;
}

Picture gradient(int w, int h, bool opaque) {
    Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* px = p.at(x, y);
            // Dividing by w - 1 lets the last column reach exactly 255. With 256 columns red
            // equals x. A width of 1 divides by 1 instead of 0.
            px[0] = static_cast<uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
            px[1] = static_cast<uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
            // The largest x + y is w + h - 2, reached in the lower right corner, so blue ends at
            // 255 there. A 1x1 picture would give a divisor of 0 and uses 1.
            px[2] = static_cast<uint8_t>(((x + y) * 255) / (w + h > 2 ? w + h - 2 : 1));
            // Alpha runs from 64 on the left to 64 + 191 = 255 on the right, so no pixel is fully
            // transparent.
            px[3] = opaque ? 255 : static_cast<uint8_t>(64 + (x * 191) / (w > 1 ? w - 1 : 1));
        }
    }
    return p;
}

Picture photo(int w, int h, bool opaque) {
    Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    // A fixed seed makes the noise the same on each call, so two pictures of the same size and
    // opacity are identical byte for byte.
    uint32_t state = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The arithmetic is unsigned and wraps at 32 bits, which the generator relies on. The
            // high bits are used below because the low bits of such a generator repeat quickly.
            state = state * 1664525u + 1013904223u;
            const int grain = static_cast<int>(state >> 28) - 8;  // -8..7
            // Blocks of 3 by 5 pixels are numbered along diagonals and every seventh diagonal is a
            // stripe. The pixel (0, 0) belongs to one, and so does (21, 0), since 21 / 3 = 7.
            const bool stripe = ((x / 3) + (y / 5)) % 7 == 0;    // thin hard-edged lines
            const int r = x * 220 / (w > 1 ? w - 1 : 1) + grain;
            // A stripe is a flat 250 without grain, which gives sharp edges against the gradient
            // around it.
            const int g = stripe ? 250 : 30 + y * 180 / (h > 1 ? h - 1 : 1) + grain;
            // The remainder is at most 96, so blue stays between 20 and 212.
            const int b = ((x * 7 + y * 3) % 97) * 2 + 20;
            uint8_t* px = p.at(x, y);
            // Red can leave the byte range: in the first column it is the grain alone, down to -8,
            // and a plain cast would turn that into 248.
            px[0] = static_cast<uint8_t>(std::clamp(r, 0, 255));
            px[1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
            px[2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
            // Before clamping, the translucent alpha lies between 40 - 8 = 32 and 40 + 215 + 7 =
            // 262, so the upper limit is needed.
            px[3] = opaque ? 255 : static_cast<uint8_t>(std::clamp(40 + (x + 2 * y) % 216 + grain, 0, 255));
        }
    }
    return p;
}

Picture reference_resize(const Picture& p, int w, int h) {
    Picture out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    // Mitchell on a shrinking axis; the box filter copies each sample of an
    // axis that keeps its size.
    const stbir_filter hf = w == p.width ? STBIR_FILTER_BOX : STBIR_FILTER_MITCHELL;
    // Each axis is decided separately: from 96x64 to 48x64, Mitchell works across and the box
    // filter down.
    const stbir_filter vf = h == p.height ? STBIR_FILTER_BOX : STBIR_FILTER_MITCHELL;
    // Four channels with alpha at index 3 and no flags make stb weight the colours by their alpha,
    // and the sRGB setting makes it average in linear light.
    if (!stbir_resize(p.rgba.data(), p.width, p.height, p.width * 4, out.rgba.data(), w, h, w * 4, STBIR_TYPE_UINT8,
                      4, 3, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, hf, vf, STBIR_COLORSPACE_SRGB, nullptr))
        throw std::runtime_error("stb_image_resize failed");
    return out;
}

TempDir::TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/ravik-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The overload with an error code is used because an exception must not leave a destructor. A
    // folder that cannot be removed is simply left behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

std::string with_paths(std::string command, const std::string& image, const std::string& mount) {
    // Replaces until no placeholder is left, so a command may use one several times. The paths
    // must contain neither a placeholder nor a single quote, because the search starts from the
    // beginning each time and the quotes are added without escaping.
    for (size_t at; (at = command.find("%i")) != std::string::npos;) command.replace(at, 2, "'" + image + "'");
    for (size_t at; (at = command.find("%m")) != std::string::npos;) command.replace(at, 2, "'" + mount + "'");
    return command + " >/dev/null 2>&1";
}

}  // namespace

MountedImage::MountedImage(const TempDir& t, const std::string& make, const std::string& mount, std::string unmount,
                           const std::function<bool(const std::string&)>& ready)
    : image_(t.file("fs.img")), mount_(t.file("mnt")), unmount_(with_paths(std::move(unmount), image_, mount_)) {
    // Any step that fails ends the constructor before mounted_ is assigned, without throwing, so a
    // test can find out that mounting is not possible here.
    if (mkdir(mount_.c_str(), 0755) != 0) return;
    if (std::system(with_paths(make, image_, mount_).c_str()) != 0) return;
    if (std::system(with_paths(mount, image_, mount_).c_str()) != 0) return;
    // Some mounts are usable only a while after the command returns. The ready function is asked
    // repeatedly until it agrees or the wait runs out; without one, the mount counts as ready at
    // once.
    mounted_ = !ready || wait_until([&] { return ready(mount_); });
    // Undone here because the destructor unmounts only what counts as mounted.
    if (!mounted_) std::system(unmount_.c_str());
}

// Must run before the TempDir holding the mount point is destroyed, or the removal of that folder
// would descend into a file system that is still mounted.
MountedImage::~MountedImage() {
    if (mounted_) std::system(unmount_.c_str());
}

// Lists one level, hidden names included. The iterator leaves out "." and ".." itself and throws
// if the folder cannot be opened.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so use exists
// where the difference matters.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even if its target is
    // gone.
    return lstat(path.c_str(), &st) == 0;
}

std::string fixture(const std::string& name) { return std::string(RAVIK_FIXTURES_DIR) + "/" + name; }

bool read_process(pid_t pid, ProcessInfo& info) {
    // Plain read(2): a process that exits while its entry is open makes the
    // read fail with ESRCH, which is "gone" like a missing entry.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    size_t len = 0;
    ssize_t n = 0;
    // One byte is kept back for the terminating NUL, and the loop goes on until read reports the
    // end, since a single read may return less than the whole entry.
    while (len < sizeof buf - 1 && (n = read(fd, buf + len, sizeof buf - 1 - len)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        len += static_cast<size_t>(n);
    }
    close(fd);
    // A failed read, even after some bytes arrived, is treated as a process that no longer exists.
    if (n < 0 || len == 0) return false;
    buf[len] = '\0';
    // The command name in parentheses may hold spaces and parentheses; the
    // fields after the last ')' are numbers, counted here from 3 (state).
    const char* rest = std::strrchr(buf, ')');
    if (!rest) return false;
    char state = 0;
    int parent = 0;
    unsigned long long started = 0;
    long pages = 0;
    // state ppid, 17 fields up to itrealvalue, starttime, vsize, rss
    if (std::sscanf(rest + 1, " %c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %*s %ld",
                    &state, &parent, &started, &pages) != 4)
        return false;
    // The caller's struct is written only after all four fields were parsed, so it keeps its old
    // contents when the function returns false.
    info.pid = pid;
    info.parent = parent;
    info.state = state;
    info.started = started;
    // The kernel reports resident memory in pages: 250 pages of 4096 bytes are 1024000 bytes.
    info.resident_bytes = pages * sysconf(_SC_PAGESIZE);
    return true;
}

std::vector<ProcessInfo> children_of(pid_t parent) {
    std::vector<ProcessInfo> kids;
    DIR* dir = opendir("/proc");
    if (!dir) return kids;
    while (const dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // /proc also has entries such as "self" or "meminfo". They do not start with a number, and
        // anything left after the number rules a name out too.
        if (pid <= 0 || *end != '\0') continue;
        ProcessInfo info;
        // A process may end between listing and reading; read_process then returns false and it is
        // left out. Those in state Z or X have already ended and merely wait to be collected. Only
        // direct children match, not their descendants.
        if (read_process(static_cast<pid_t>(pid), info) && info.parent == parent && info.state != 'Z' &&
            info.state != 'X')
            kids.push_back(info);
    }
    closedir(dir);
    return kids;
}

bool still_running(const ProcessInfo& seen) {
    ProcessInfo now;
    // The start time is compared because the kernel reuses pids: the same number with another
    // start time is a different process.
    return read_process(seen.pid, now) && now.started == seen.started && now.state != 'Z' && now.state != 'X';
}

bool signal_if_running(const ProcessInfo& seen, int signo) {
    // Raw system calls: this glibc's <sys/pidfd.h> cannot be used from C++.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, seen.pid, 0));
    if (pidfd < 0) {
        // ESRCH means there is no process with that pid, so there is nothing to signal and no
        // reason to try the other way.
        if (errno == ESRCH) return false;
        // No pidfds here (an old kernel, a sandbox, valgrind): check and
        // signal by pid, which leaves a reuse window of a few instructions.
        return still_running(seen) && kill(seen.pid, signo) == 0;
    }
    // Checked after pinning: the pidfd refers to whichever process had the
    // pid when it was opened, and the start time says whether that is ours.
    const bool sent = still_running(seen) && syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0) == 0;
    // Reached whether or not the signal was sent, so the descriptor does not leak.
    close(pidfd);
    return sent;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration limit) {
    // The steady clock is unaffected by changes to the system time, which could otherwise cut the
    // wait short or prolong it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The deadline is looked at only after the condition has been false, so the condition is
        // tried at least once even with a limit of zero.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {

// Turns the encoders' zero for failure into an exception. The pointer and bool tests of the
// callers convert to the same int.
void check(int ok, const std::string& path) {
    if (!ok) throw std::runtime_error("cannot encode " + path);
}

}  // namespace

void save_png(const std::string& path, const Picture& p) {
    check(stbi_write_png(path.c_str(), p.width, p.height, 4, p.rgba.data(), p.width * 4), path);
}

void save_bmp(const std::string& path, const Picture& p) {
    check(stbi_write_bmp(path.c_str(), p.width, p.height, 4, p.rgba.data()), path);
}

void save_jpeg(const std::string& path, const Picture& p, int quality) {
    // stb ignores the fourth channel for JPEG, so the colours of translucent pixels are stored as
    // they are, without blending.
    check(stbi_write_jpg(path.c_str(), p.width, p.height, 4, p.rgba.data(), quality), path);
}

void save_webp(const std::string& path, const Picture& p, float quality, bool lossless) {
    uint8_t* out = nullptr;
    // The quality matters only for the lossy call. The simple lossless call may change the colours
    // beneath fully transparent pixels, so a comparison after loading should not count on those.
    const size_t n = lossless ? WebPEncodeLosslessRGBA(p.rgba.data(), p.width, p.height, p.width * 4, &out)
                              : WebPEncodeRGBA(p.rgba.data(), p.width, p.height, p.width * 4, quality, &out);
    check(n != 0, path);
    write_file(path, std::string(reinterpret_cast<const char*>(out), n));
    WebPFree(out);
}

void add_webp_metadata(const std::string& path, const std::string& icc, const std::string& exif) {
    const std::string bytes = read_file(path);
    const WebPData in = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    // The 1 asks for a copy of the data, so the mux does not depend on the string that was read.
    WebPMux* mux = WebPMuxCreate(&in, 1);
    check(mux != nullptr, path);
    const WebPData icc_data = {reinterpret_cast<const uint8_t*>(icc.data()), icc.size()};
    const WebPData exif_data = {reinterpret_cast<const uint8_t*>(exif.data()), exif.size()};
    // An empty string leaves that chunk of the file as it was. The second chunk is not attempted
    // if the first one fails.
    bool ok = (icc.empty() || WebPMuxSetChunk(mux, "ICCP", &icc_data, 1) == WEBP_MUX_OK) &&
              (exif.empty() || WebPMuxSetChunk(mux, "EXIF", &exif_data, 1) == WEBP_MUX_OK);
    WebPData out = {nullptr, 0};
    ok = ok && WebPMuxAssemble(mux, &out) == WEBP_MUX_OK;
    // The mux is released before the result is checked, because check throws on failure and would
    // skip the cleanup.
    WebPMuxDelete(mux);
    check(ok, path);
    write_file(path, std::string(reinterpret_cast<const char*>(out.bytes), out.size));
    // The assembled bytes belong to the caller, so they are freed here once the file has been
    // written.
    WebPDataClear(&out);
}

Picture load(const std::string& path) {
    const std::string bytes = read_file(path);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    Picture p;
    int w = 0, h = 0, n = 0;
    // The format is recognised by content, whatever the file is called: RIFF in bytes 0 to 3 and
    // WEBP in bytes 8 to 11, with the length in between. The size check keeps both comparisons
    // within the data.
    if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0) {
        uint8_t* px = WebPDecodeRGBA(data, bytes.size(), &w, &h);
        if (!px) return p;
        p.rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
        WebPFree(px);
    } else {
        // The final 4 asks for RGBA whatever the file holds, so pictures without alpha get 255. n
        // receives the number of channels in the file and is not used further.
        uint8_t* px = stbi_load_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &n, 4);
        if (!px) return p;
        p.rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
        stbi_image_free(px);
    }
    // Set only after decoding has succeeded, so a failed load leaves a Picture without bytes.
    p.width = w;
    p.height = h;
    return p;
}

namespace {

template <typename Fold>
void for_each_diff(const Picture& a, const Picture& b, bool ignore_alpha, Fold fold) {
    // A difference in size is an error and not a large difference, because pixels at the same
    // index would no longer belong together.
    if (a.width != b.width || a.height != b.height) throw std::runtime_error("pictures differ in size");
    for (size_t i = 0; i < a.rgba.size(); ++i) {
        // With four bytes per pixel, index 3, 7, 11 and so on are the alpha values.
        if (ignore_alpha && i % 4 == 3) continue;
        fold(std::abs(int(a.rgba[i]) - int(b.rgba[i])));
    }
}

}  // namespace

bool open_written(const std::string& path, const std::string& bytes, ravik::InputStream& in) {
    write_file(path, bytes);
    // The details of the result are dropped; a caller learns only whether the stream could be
    // opened.
    ravik::Result result;
    return in.open_file(path, result);
}

bool read_rows(ravik::RowSource& rows, std::vector<uint8_t>& rgba) {
    const size_t stride = static_cast<size_t>(rows.width()) * 4;
    std::vector<uint8_t> scratch(stride);
    rgba.clear();
    for (int32_t y = 0; y < rows.height(); ++y) {
        // The source may return the scratch buffer or a pointer of its own, so the row is copied
        // from the returned pointer. On a null row, rgba keeps the rows read up to then.
        const uint8_t* row = rows.row(scratch.data());
        if (!row) return false;
        rgba.insert(rgba.end(), row, row + stride);
    }
    return true;
}

int max_abs_diff(const Picture& a, const Picture& b, bool ignore_alpha) {
    int m = 0;
    for_each_diff(a, b, ignore_alpha, [&](int d) { m = d > m ? d : m; });
    return m;
}

double mean_abs_diff(const Picture& a, const Picture& b, bool ignore_alpha) {
    double sum = 0;
    size_t n = 0;
    for_each_diff(a, b, ignore_alpha, [&](int d) {
        sum += d;
        ++n;
    });
    // Divides by the values actually compared, three per pixel when alpha is ignored. Two empty
    // pictures give 0 rather than a division by zero.
    return n ? sum / static_cast<double>(n) : 0.0;
}

namespace {

// Reads from the descriptor's current position to the end, so a caller who wants the whole file
// has to rewind first.
std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

}  // namespace

namespace {

// In a child: root's privileges given up for nobody's; false when they
// cannot be (nothing to give up for another user: true).
bool give_up_root() {
    if (geteuid() != 0) return true;
    // The order matters: groups and group id can be changed only while still root, so the user id
    // goes last. The final setuid(0) must fail, which proves there is no way back.
    return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0 && setuid(0) != 0;
}

int start_cli_as(const std::vector<std::string>& args, int out_fd, int err_fd, bool unprivileged) {
    // The argument array is built before the fork, so the child need not allocate memory, which
    // could hang if another thread held the allocator's lock at that moment.
    std::vector<std::string> argv_s{RAVIK_CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened before root is given up: the build tree may lie where
        // nobody cannot reach it (a checkout in /root or in a 0700 home
        // folder), while the tool itself is anyone's to run.
        const int tool = open(argv[0], O_PATH | O_CLOEXEC);
        // 126 tells a failure to give up root apart from 127, which stands for a tool that could
        // not be started.
        if (unprivileged && !give_up_root()) _exit(126);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // The stop signals act as from a shell, even if this process ignores them.
        for (const int signo : {SIGINT, SIGTERM, SIGHUP}) signal(signo, SIG_DFL);
        // Standard input is empty, so the tool cannot wait for someone to type or consume the
        // input of the test run.
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) dup2(null_fd, 0);
        if (tool >= 0) fexecve(tool, argv.data(), environ);
        // Reached only if the tool could not be executed. _exit skips the exit handlers and the
        // buffered output inherited from the test process, which would otherwise run or appear
        // twice.
        _exit(127);
    }
    return pid;
}

CliResult run_cli_as(const std::vector<std::string>& args, bool unprivileged) {
    CliResult r;
    char out_tmpl[] = "/tmp/ravik-cli-out-XXXXXX";
    char err_tmpl[] = "/tmp/ravik-cli-err-XXXXXX";
    // Files are used instead of pipes because the parent waits first and reads afterwards; a tool
    // with much output would block forever on a full pipe.
    const int out_fd = mkstemp(out_tmpl);
    const int err_fd = mkstemp(err_tmpl);
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");
    const pid_t pid = start_cli_as(args, out_fd, err_fd, unprivileged);
    int status = 0;
    waitpid(pid, &status, 0);
    // As in a shell, death by a signal becomes 128 plus its number, so SIGTERM (15) gives 143.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The child wrote through the same open file, so the shared position now stands at the end of
    // the output and has to go back before reading.
    lseek(out_fd, 0, SEEK_SET);
    lseek(err_fd, 0, SEEK_SET);
    r.out = drain(out_fd);
    r.err = drain(err_fd);
    close(out_fd);
    close(err_fd);
    unlink(out_tmpl);
    unlink(err_tmpl);
    return r;
}

}  // namespace

int start_cli(const std::vector<std::string>& args, int out_fd, int err_fd) {
    // Returns without waiting: the caller gets the child's pid and has to collect it with waitpid.
    return start_cli_as(args, out_fd, err_fd, false);
}

CliResult run_cli(const std::vector<std::string>& args) { return run_cli_as(args, false); }

CliResult run_cli_unprivileged(const std::vector<std::string>& args) { return run_cli_as(args, true); }

int run_unprivileged(const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    // The function runs in a copy of the process, so changes to memory and test failures recorded
    // there are lost. Its return value is the one result that comes back, and only the low 8 bits
    // of it.
    if (pid == 0) _exit(give_up_root() ? fn() : 126);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // -1 also stands for a function whose process was ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CliResult run_cli_on_terminal(const std::vector<std::string>& args) {
    CliResult r;
    std::vector<std::string> argv_s{RAVIK_CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    // The terminal serves as the child's input, output and error output at once, so everything
    // arrives mixed in r.out and r.err stays empty.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return r;
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    char buf[4096];
    // The output is read before waiting for the child, as the terminal's buffer is small and the
    // child would block once it was full.
    for (;;) {
        const ssize_t got = read(master, buf, sizeof buf);
        if (got > 0) {
            r.out.append(buf, static_cast<size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the CLI has closed the terminal
        }
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Lets output be compared without regard to order, while a line printed twice still counts twice.
std::multiset<std::string> lines(const std::string& text) {
    std::multiset<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
}

// Collects standard output only, and the exit status is not passed on. A command that cannot be
// started gives an empty string.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
    return out;
}

Picture decode_with_tool(const std::string& tool, const std::string& path, const TempDir& dir,
                         const std::string& after) {
    const std::string png = dir.file("decoded.png");
    // Removes the result of an earlier call in the same folder, so that an old picture is not
    // mistaken for the output of a tool that wrote nothing.
    std::remove(png.c_str());
    const std::string cmd = tool + " '" + path + "' '" + png + "' " + after + " >/dev/null 2>&1";
    // Any status other than zero gives an empty Picture, as load does for a file it cannot decode.
    if (std::system(cmd.c_str()) != 0) return Picture();
    return load(png);
}

Picture decode_with_heif_convert(const std::string& path, const TempDir& dir) {
    return decode_with_tool("heif-convert", path, dir);
}

// exiftool's reading of a file: "Group:Tag" to value, numbers as numbers.
std::map<std::string, std::string> exiftool(const std::string& path) {
    std::map<std::string, std::string> tags;
    const std::string cmd = "exiftool -G1 -s -n -a -validate -warning -all '" + path + "' 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return tags;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        const size_t close = s.find(']'), colon = s.find(" : ");
        // A usable line looks like "[IFD0] Orientation : 6" and becomes the key "IFD0:Orientation"
        // with the value "6". Lines without the group or the separator are skipped.
        if (s.size() < 2 || s[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
        std::string tag = s.substr(close + 1, colon - close - 1);
        // The names are padded with spaces to line up in columns, so both ends are trimmed before
        // the name becomes part of a key.
        tag.erase(0, tag.find_first_not_of(' '));
        tag.erase(tag.find_last_not_of(' ') + 1);
        const std::string group = s.substr(1, close - 1);
        // Skips the three characters of " : ". The first separator on the line was used, so a
        // value may contain another one.
        const std::string value = s.substr(colon + 3);
        tags[group + ":" + tag] = value;
    }
    pclose(f);
    return tags;
}

// Appends the low byte first: 0x1234 becomes the bytes 34 12. Bits above the sixteenth are
// dropped.
void put_le16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 255);
    s += static_cast<char>((v >> 8) & 255);
}

void put_le32(std::string& s, uint32_t v) {
    // The low half goes first, so 0x11223344 becomes 44 33 22 11.
    put_le16(s, v & 0xFFFF);
    put_le16(s, v >> 16);
}

}  // namespace testutil
