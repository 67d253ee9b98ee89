// JPEG decoding whole against row by row: time, peak memory, and how far
// decoding at 1/2 or 1/4 scale before the exact downscale strays from the
// exact downscale of the whole picture.
//   jpeg_rows_bench time FILE [REPS]        median ms: whole, rows at 1, 2, 4, 8
//   jpeg_rows_bench mem FILE whole|rows [SHRINK]   peak RSS of one decode
//   jpeg_rows_bench psnr FILE W H           PSNR of 1/2 and 1/4 then resize, against resize
//   jpeg_rows_bench checker W H TW TH       the same on a one-pixel checkerboard
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "geometry/geometry.h"
#include "io/io.h"
#include "options.h"

using ravik::RgbaImage;

namespace {

// Ends the process with status 2. Callers need no else branch or error return after it, because it
// does not come back.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "jpeg_rows_bench: %s\n", what);
    std::exit(2);
}

// Reads the file and decodes it whole, as the whole-picture path does.
RgbaImage decode_whole_file(const char* path) {
    ravik::InputStream in;
    ravik::Result result;
    if (!in.open_file(path, result)) die("cannot open the file");
    ravik::InputBytes bytes;
    const uint8_t* data = nullptr;
    size_t size = 0;
    // data is a bare pointer, so bytes stays in scope until decode_jpeg has finished reading.
    if (!in.read_whole(bytes, data, size, result)) die("cannot read the file");
    RgbaImage img;
    if (!ravik::decode_jpeg(data, size, ravik::Limits(), img)) die("cannot decode the file");
    return img;
}

// Decodes the file's rows at a shrink; into a picture when one is given,
// else each row over the last.
void decode_rows(const char* path, int shrink, RgbaImage* out) {
    ravik::InputStream in;
    ravik::Result result;
    if (!in.open_file(path, result)) die("cannot open the file");
    std::unique_ptr<ravik::RowSource> rows = ravik::open_jpeg_rows(in, ravik::Limits(), shrink);
    if (!rows) die("no row decoder for the file");
    // One RGBA row at the shrunk width, allocated once and reused, so without an output picture
    // this function's own memory does not grow with the height.
    std::vector<uint8_t> scratch(static_cast<size_t>(rows->width()) * 4);
    if (out && !ravik::new_picture(rows->width(), rows->height(), *out)) die("out of memory");
    for (int32_t y = 0; y < rows->height(); ++y) {
        // Pixels are read through the returned pointer, not through scratch directly. Null means
        // the row failed.
        const uint8_t* row = rows->row(scratch.data());
        if (!row) die("a row failed");
        // Widening y before the multiplication keeps the offset of a late row in a huge picture
        // from overflowing 32 bits.
        if (out) std::memcpy(out->data() + static_cast<size_t>(y) * out->stride(), row, out->stride());
    }
}

// Times each call separately and returns the middle of the sorted times: 5 runs give times[2], and
// 4 runs also give times[2], the higher of the two middle ones. The first run counts too, as there
// is no warm-up.
template <typename F>
double median_ms(int reps, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Compares red, green and blue and leaves alpha out. If every channel is off by exactly 1, mse is
// 1 and the result is about 48.13 dB; identical pictures give infinity instead of dividing by
// zero.
double psnr(const RgbaImage& a, const RgbaImage& b) {
    if (a.width != b.width || a.height != b.height) die("sizes differ");
    double sum = 0;
    const size_t n = static_cast<size_t>(a.width) * a.height;
    for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            const double d = double(a.data()[i * 4 + c]) - b.data()[i * 4 + c];
            sum += d * d;
        }
    }
    const double mse = sum / (n * 3.0);
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
}

RgbaImage resized(const RgbaImage& src, int32_t w, int32_t h) {
    RgbaImage out;
    if (!ravik::resize_rgba(src, w, h, out)) die("resize failed");
    return out;
}

// Both routes end at the same w x h, which psnr requires; only the decoder's shrink ahead of the
// resize differs.
void compare_shrinks(const char* path, int32_t w, int32_t h) {
    const RgbaImage exact = resized(decode_whole_file(path), w, h);
    for (int shrink : {2, 4, 8}) {
        RgbaImage small;
        decode_rows(path, shrink, &small);
        // The resize must still have at least a halving to do on both axes. For a 200x100 target,
        // a 432x288 picture passes, but 216x144 is skipped because 216 is below 400.
        if (small.width < 2 * w || small.height < 2 * h) {
            std::printf("1/%d: %dx%d leaves less than twice %dx%d\n", shrink, small.width, small.height, w, h);
            continue;
        }
        std::printf("1/%d (%dx%d) then %dx%d: %.2f dB\n", shrink, small.width, small.height, w, h,
                    psnr(resized(small, w, h), exact));
    }
}

// Sink over a stdio file. A failed open or short write is remembered in ok_, later writes are then
// skipped, and finish reports the failure. finish only flushes; the destructor closes the file.
class FileOut final : public ravik::Sink {
public:
    explicit FileOut(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {}
    ~FileOut() {
        if (f_) std::fclose(f_);
    }
    void write(const void* data, size_t size) noexcept override {
        ok_ = ok_ && f_ && std::fwrite(data, 1, size, f_) == size;
    }
    bool finish() noexcept override { return ok_ && f_ && std::fflush(f_) == 0; }

private:
    FILE* f_;
    bool ok_ = true;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) die("usage: time FILE [REPS] | mem FILE whole|rows [SHRINK] | psnr FILE W H | checker W H TW TH");
    const std::string cmd = argv[1];
    if (cmd == "time") {
        const char* path = argv[2];
        const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
        // The lambda drops the returned picture, so opening, reading, decoding and freeing all
        // fall within the measured time.
        std::printf("whole: %.1f ms\n", median_ms(reps, [&] { decode_whole_file(path); }));
        for (int shrink : {1, 2, 4, 8})
            std::printf("rows at 1/%d: %.1f ms\n", shrink, median_ms(reps, [&] { decode_rows(path, shrink, nullptr); }));
        return 0;
    }
    // Does a single decode per process, because peak RSS never falls and an earlier, larger decode
    // would hide a later one.
    if (cmd == "mem" && argc >= 4) {
        const std::string how = argv[3];
        if (how == "whole") {
            decode_whole_file(argv[2]);
        } else {
            decode_rows(argv[2], argc > 4 ? std::atoi(argv[4]) : 1, nullptr);
        }
        rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        // Linux reports ru_maxrss in KiB, so 51200 prints as 50.0.
        std::printf("%s: peak RSS %.1f MB\n", how.c_str(), usage.ru_maxrss / 1024.0);
        return 0;
    }
    if (cmd == "psnr" && argc == 5) {
        compare_shrinks(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        return 0;
    }
    if (cmd == "checker" && argc == 6) {
        RgbaImage board;
        if (!ravik::new_picture(std::atoi(argv[2]), std::atoi(argv[3]), board)) die("out of memory");
        for (int32_t y = 0; y < board.height; ++y) {
            for (int32_t x = 0; x < board.width; ++x) {
                uint8_t* p = board.data() + (static_cast<size_t>(y) * board.width + x) * 4;
                // Neighbours differ along both axes: (0,0) is black, (1,0) and (0,1) are white.
                p[0] = p[1] = p[2] = (x + y) % 2 ? 255 : 0;
                p[3] = 255;
            }
        }
        const std::string path = "/tmp/jpeg_rows_bench_checker.jpg";
        {
            // The inner scope closes the file, pushing out buffered bytes, before compare_shrinks
            // opens it by name.
            FileOut out(path);
            if (!ravik::write_jpeg(board, 95, out)) die("cannot write the checkerboard");
        }
        compare_shrinks(path.c_str(), std::atoi(argv[4]), std::atoi(argv[5]));
        std::remove(path.c_str());
        return 0;
    }
    // Also reached when a known command has the wrong number of arguments, such as psnr without H.
    die("unknown command");
}
