// What writing outputs through a hidden temporary and a rename costs.
//
//   ravik_atomic_bench DIR [REPS]
//
// Makes a 864x576 (0.5 MP) photo-like JPEG in DIR, then, REPS times each
// (default 41), alternating the order:
//   - the whole conversion JPEG -> JPEG at quality 90 into a new name, and
//     over an existing file;
//   - writing the converted file's bytes in place the old way
//     (open O_CREAT|O_TRUNC, write, close), into a new name and over an
//     existing file;
//   - writing the same bytes through the output sink: temporary, write,
//     close, rename, plus fsync when it replaces a file;
//   - for comparison, the same replacement without the fsync.
// Prints the medians in milliseconds and the sink's extra cost as a share of
// the whole conversion, as JSON.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "io/io.h"
#include "ravik.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "ravik_atomic_bench: %s\n", what);
    std::exit(1);
}

double ms_of(const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Smooth colour with pixel-scale noise, so the JPEG has a photo's size.
ravik::RgbaImage photo(int w, int h) {
    ravik::RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels = ravik::PixelBuffer(static_cast<uint8_t*>(ravik::mem_alloc(img.byte_size())));
    if (!img.pixels) die("out of memory");
    uint32_t seed = 1;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = img.data() + (static_cast<size_t>(y) * w + x) * 4;
            seed = seed * 1103515245u + 12345u;
            const int n = static_cast<int>(seed >> 27) - 16;
            p[0] = static_cast<uint8_t>(std::clamp(60 + 150 * x / w + n, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(200 - 120 * y / h + n, 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.07)) + n, 0, 255));
            p[3] = 255;
        }
    }
    return img;
}

void write_plain(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || close(fd) != 0)
        die("plain write failed");
}

void write_sink(const std::string& path, const std::string& bytes) {
    ravik::FileSink sink(path.c_str());
    sink.write(bytes.data(), bytes.size());
    if (!sink.finish() || !sink.commit()) die("sink write failed");
}

// The sink's steps when it replaces a file, less the fsync.
void write_renamed_unsynced(const std::string& dir, const std::string& path, const std::string& bytes) {
    const std::string temp = dir + "/.out.jpg.bench";
    write_plain(temp, bytes);
    if (rename(temp.c_str(), path.c_str()) != 0) die("rename failed");
}

std::string read_all(const std::string& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) die("cannot read the output");
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: ravik_atomic_bench DIR [REPS]");
    const std::string dir = argv[1];
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 41;
    const std::string in = dir + "/in.jpg", out = dir + "/out.jpg", fresh = dir + "/fresh.jpg";
    {
        ravik::FileSink sink(in.c_str());
        if (!ravik::write_jpeg(photo(864, 576), 90, sink) || !sink.commit()) die("cannot write the input");
    }
    ravik_init();
    ravik_set_quality(90);
    if (!ravik_process_file(in.c_str(), out.c_str())) die(ravik_last_error());
    const std::string bytes = read_all(out);

    struct Row {
        const char* name;
        std::function<void()> run;
        std::vector<double> ms;
    };
    std::vector<Row> rows = {
        {"convert_new", [&] { ravik_process_file(in.c_str(), fresh.c_str()); unlink(fresh.c_str()); }, {}},
        {"convert_replace", [&] { ravik_process_file(in.c_str(), out.c_str()); }, {}},
        {"plain_new", [&] { write_plain(fresh, bytes); unlink(fresh.c_str()); }, {}},
        {"plain_replace", [&] { write_plain(out, bytes); }, {}},
        {"sink_new", [&] { write_sink(fresh, bytes); unlink(fresh.c_str()); }, {}},
        {"sink_replace", [&] { write_sink(out, bytes); }, {}},
        {"unsynced_replace", [&] { write_renamed_unsynced(dir, out, bytes); }, {}},
    };
    for (Row& r : rows) r.run();  // one untimed round
    for (int i = 0; i < reps; ++i) {
        for (size_t k = 0; k < rows.size(); ++k) {
            Row& r = rows[i % 2 ? rows.size() - 1 - k : k];
            r.ms.push_back(ms_of(r.run));
        }
    }
    std::printf("{\"reps\": %d, \"output_bytes\": %zu", reps, bytes.size());
    double m[7];
    for (size_t k = 0; k < rows.size(); ++k) {
        m[k] = median(rows[k].ms);
        std::printf(", \"%s_ms\": %.3f", rows[k].name, m[k]);
    }
    // The unlink of a new name is in both the plain and the sink rows.
    std::printf(", \"extra_new_ms\": %.3f, \"extra_new_share\": %.4f", m[4] - m[2], (m[4] - m[2]) / m[0]);
    std::printf(", \"extra_replace_ms\": %.3f, \"extra_replace_share\": %.4f", m[5] - m[3], (m[5] - m[3]) / m[1]);
    std::printf(", \"extra_replace_unsynced_ms\": %.3f, \"extra_replace_unsynced_share\": %.4f}\n", m[6] - m[3],
                (m[6] - m[3]) / m[1]);
    ravik_cleanup();
    return 0;
}
