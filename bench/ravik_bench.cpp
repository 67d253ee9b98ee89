// Benchmark harness for the conversion pipeline. bench/run.py drives it:
//
//   ravik_bench inputs DIR
//       makes the photo-like test pictures at every size and writes them as
//       JPEG, BMP, PNG (opaque) and PNG, WebP (with alpha), and an artwork
//       picture as PNG, into DIR; prints a JSON manifest. Skips the work when DIR already holds this version.
//   ravik_bench animation OUT.gif
//       writes the animated GIF of the animation cases (unless OUT holds
//       this version's): 100 frames of 500 x 500, a slow pan over the
//       photo-like picture with a ball crossing it, each frame whole in a
//       fixed palette of 252 colours, ordered dither, written by giflib.
//   ravik_bench photo W H OUT.jpg [VARIANT]
//       writes the opaque photo-like picture at any size as a JPEG (or as
//       OUT's extension says: .png), as `inputs` does, unless OUT already
//       holds this version's picture (a stamp beside it says so); for the
//       huge-picture cases. VARIANT 1 and up: another scene of the same
//       kind (its own sky, hills, ground, buildings, detail and grain),
//       for the bytes-against-quality table.
//   ravik_bench resize-bytes SRC_W SRC_H DST_W DST_H
//       prints the resampler's working memory for that resize (its float
//       rows and scratch), for the memory budgets of bench/run.py.
//   ravik_bench stages IN OUT [options] --reps N [--dump RAW]
//       times every stage of one conversion as the core's convert() runs
//       them (its stage times), and what the whole call does besides them,
//       then the whole ravik_process_file, alternately, N times; prints the
//       medians as JSON. --dump writes the picture as it reaches the
//       encoder (width, height, RGBA bytes) for `mem encode` (decoded whole
//       when the route passes rows straight into the encoder).
//   ravik_bench mem full IN OUT [options] | decode IN | encode RAW OUT [options]
//       does one thing once in this fresh process and prints the resident
//       high-water mark (VmHWM) reached before the measured work and after
//       it. VmHWM belongs to this process image alone: the ru_maxrss a
//       parent gets from wait4 also counts what the forking parent had
//       resident, which is why memory is not read that way here.
//   ravik_bench exec PROGRAM ARGS...
//       runs a program once with its output discarded and prints its wall
//       time and its peak RSS (wait4). Launched from this small process,
//       the peak carries only about this process's few MB as a floor.
//
// Options: --box W H, --quality Q, --watermark TEXT SIZE OPACITY; --all-frames
// (mem full) keeps every frame of an animation.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gif_lib.h>

#include "capi/context.h"
#include "formats/formats.h"
#include "geometry/geometry.h"
#include "image.h"
#include "io/io.h"
#include "pipeline/pipeline.h"
#include "ravik.h"
#include "watermark/watermark.h"

namespace {

using ravik::RgbaImage;

// Bumped whenever the pictures change, so stale inputs are rebuilt.
constexpr int kInputsVersion = 3;

struct PictureSize {
    const char* label;
    int width;
    int height;
};

// About 0.5, 4 and 24 megapixels, 3:2 like most camera sensors.
constexpr PictureSize kSizes[] = {{"0.5mp", 864, 576}, {"4mp", 2448, 1632}, {"24mp", 6000, 4000}};

[[noreturn]] void die(const char* what, const char* detail = "") {
    std::fprintf(stderr, "ravik_bench: %s%s\n", what, detail);
    std::exit(2);
}

// splitmix64: a fixed-seed generator, so every run makes the same pictures.
struct Prng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

uint8_t clamp_byte(float v) {
    return static_cast<uint8_t>(std::lround(std::min(255.0f, std::max(0.0f, v))));
}

float smoothstep(float e0, float e1, float x) {
    const float t = std::min(1.0f, std::max(0.0f, (x - e0) / (e1 - e0)));
    return t * t * (3.0f - 2.0f * t);
}

// Value noise on a fixed random lattice, smoothly interpolated; the lattice
// repeats every 256 cells.
class ValueNoise {
public:
    explicit ValueNoise(uint64_t seed) {
        Prng rng{seed};
        for (float& v : lattice_) v = static_cast<float>(rng.next() >> 40) / static_cast<float>(1u << 24) - 0.5f;
    }
    float at(float x, float y) const {
        const float fx = std::floor(x), fy = std::floor(y);
        const int ix = static_cast<int>(fx) & 255, iy = static_cast<int>(fy) & 255;
        const int jx = (ix + 1) & 255, jy = (iy + 1) & 255;
        float tx = x - fx, ty = y - fy;
        tx = tx * tx * (3.0f - 2.0f * tx);
        ty = ty * ty * (3.0f - 2.0f * ty);
        const float a = lattice_[iy * 256 + ix], b = lattice_[iy * 256 + jx];
        const float c = lattice_[jy * 256 + ix], d = lattice_[jy * 256 + jx];
        return (a + (b - a) * tx) + ((c + (d - c) * tx) - (a + (b - a) * tx)) * ty;
    }
    // Detail from about 100 pixels down to 3, strong down to the finest
    // scale, as in a photo of grass or foliage; roughly -1..1.
    float detail(float px, float py) const {
        static constexpr float kPeriod[] = {97.0f, 41.0f, 17.0f, 7.0f, 3.0f};
        static constexpr float kAmp[] = {0.7f, 0.6f, 0.6f, 0.7f, 0.8f};
        float sum = 0.0f;
        for (int i = 0; i < 5; ++i) sum += kAmp[i] * at(px / kPeriod[i] + 17.0f * i, py / kPeriod[i] + 5.0f * i);
        return sum;
    }

private:
    float lattice_[256 * 256];
};

// A landscape-like picture: a smooth sky gradient with a soft sun and soft
// clouds, a hill line, ground with foliage-like detail at every scale from
// about 100 pixels down to 3, hard-edged buildings with window grids, a
// disc, a band of one-pixel stripes, and sensor-like noise on everything.
// The layout scales with the picture; detail, stripes and noise stay at
// pixel scale, as in a photo taken at a higher resolution. With alpha, a
// soft vignette fades to transparent at the corners and a hard-edged hole
// is fully transparent.
// The scene of a variant: variant 0 is the benchmark's picture; the others
// draw their layout, colours, detail and grain from their number.
struct Scene {
    float hill_base = 0.58f, hill_amp = 0.07f, hill_freq = 1.3f, ridge_amp = 0.025f, ridge_freq = 5.1f;
    float sky_top[3] = {40.0f, 90.0f, 200.0f}, sky_gain[3] = {150.0f, 110.0f, -40.0f};
    float sun_u = 0.72f, sun_v = 0.22f, sun_size = 18.0f, cloud_gain = 110.0f;
    float ground[3] = {60.0f, 110.0f, 40.0f}, depth_gain[2] = {40.0f, 50.0f}, leaf[3] = {45.0f, 60.0f, 25.0f};
    float towers_from = 0.08f, towers_to = 0.22f, wall_from = 0.25f, wall_to = 0.33f;
    float disc_u = 0.5f, disc_v = 0.7f;
    bool stripes = true;
    float grain = 1.0f;  // of the +-8 levels
};

Scene scene_of(int variant) {
    Scene s;
    if (variant == 0) return s;
    Prng rng{0xA11CEull * static_cast<uint64_t>(variant)};
    const auto uniform = [&rng](float lo, float hi) {
        return lo + (hi - lo) * static_cast<float>(rng.next() >> 40) / static_cast<float>(1u << 24);
    };
    s.hill_base = uniform(0.4f, 0.75f);
    s.hill_amp = uniform(0.0f, 0.12f);
    s.hill_freq = uniform(0.5f, 3.0f);
    s.ridge_amp = uniform(0.0f, 0.05f);
    s.ridge_freq = uniform(3.0f, 9.0f);
    const bool dusk = uniform(0.0f, 1.0f) < 0.35f;
    for (int k = 0; k < 3; ++k) {
        s.sky_top[k] = dusk ? uniform(30.0f, 120.0f) : uniform(20.0f, 90.0f) + (k == 2 ? 110.0f : 0.0f);
        s.sky_gain[k] = dusk ? uniform(40.0f, 130.0f) * (k == 0 ? 1.0f : 0.6f) : uniform(-40.0f, 150.0f);
        s.ground[k] = uniform(25.0f, 140.0f);
        s.leaf[k] = uniform(10.0f, 70.0f);
    }
    s.depth_gain[0] = uniform(-30.0f, 60.0f);
    s.depth_gain[1] = uniform(-30.0f, 60.0f);
    s.sun_u = uniform(0.1f, 0.9f);
    s.sun_v = uniform(0.05f, 0.35f);
    s.sun_size = uniform(8.0f, 60.0f);
    s.cloud_gain = uniform(0.0f, 140.0f);
    s.towers_from = uniform(0.0f, 0.7f);
    s.towers_to = s.towers_from + (uniform(0.0f, 1.0f) < 0.3f ? 0.0f : uniform(0.05f, 0.3f));
    s.wall_from = uniform(0.0f, 0.9f);
    s.wall_to = s.wall_from + uniform(0.0f, 0.1f);
    s.disc_u = uniform(0.1f, 0.9f);
    s.disc_v = uniform(0.5f, 0.85f);
    s.stripes = variant % 3 == 0;
    s.grain = uniform(0.2f, 0.7f);
    return s;
}

RgbaImage make_picture(int w, int h, bool with_alpha, int variant = 0) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels = ravik::PixelBuffer(static_cast<uint8_t*>(std::malloc(img.byte_size())));
    if (!img.pixels) die("out of memory making a picture");
    const Scene sc = scene_of(variant);
    Prng rng{0x5EED0000ull + static_cast<uint64_t>(w) * 7919u + static_cast<uint64_t>(h) +
             (static_cast<uint64_t>(variant) << 40)};
    const auto noise_field = std::make_unique<ValueNoise>(0xC0FFEEull + static_cast<uint64_t>(variant));

    constexpr float kTwoPi = 6.2831853f;
    std::vector<float> hill(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x) {
        const float u = static_cast<float>(x) / static_cast<float>(w);
        hill[x] = sc.hill_base + sc.hill_amp * std::sin(kTwoPi * sc.hill_freq * u) +
                  sc.ridge_amp * std::sin(kTwoPi * sc.ridge_freq * u + 1.0f);
    }
    const float aspect = static_cast<float>(w) / static_cast<float>(h);

    uint8_t* p = img.data();
    for (int y = 0; y < h; ++y) {
        const float v = static_cast<float>(y) / static_cast<float>(h);
        const float sky_r = sc.sky_top[0] + sc.sky_gain[0] * v, sky_g = sc.sky_top[1] + sc.sky_gain[1] * v,
                    sky_b = sc.sky_top[2] + sc.sky_gain[2] * v;
        for (int x = 0; x < w; ++x, p += 4) {
            const float u = static_cast<float>(x) / static_cast<float>(w);
            float r, g, b;
            if (v < hill[x]) {
                const float du = (u - sc.sun_u) * aspect, dv = v - sc.sun_v;
                const float sun = std::exp(-(du * du + dv * dv) * sc.sun_size);
                const float cloud =
                    std::max(0.0f, noise_field->at(u * 6.0f * aspect, v * 9.0f) + 0.5f *
                                       noise_field->at(u * 17.0f * aspect + 3.0f, v * 23.0f)) *
                    sc.cloud_gain;
                r = sky_r + 90.0f * sun + cloud;
                g = sky_g + 70.0f * sun + cloud;
                b = sky_b + 10.0f * sun + 0.6f * cloud;
            } else {
                const float depth = (v - hill[x]) / (1.0f - hill[x] + 1e-6f);
                const float leaf = noise_field->detail(static_cast<float>(x), static_cast<float>(y));
                r = sc.ground[0] + sc.depth_gain[0] * depth + sc.leaf[0] * leaf;
                g = sc.ground[1] + sc.depth_gain[1] * (1.0f - depth) + sc.leaf[1] * leaf;
                b = sc.ground[2] + sc.leaf[2] * leaf;
            }
            // Buildings: hard edges and a grid of lit windows.
            if (u > sc.towers_from && u < sc.towers_to && v > 0.35f && v < 0.8f) {
                const bool window = std::fmod(u * 90.0f, 1.0f) < 0.45f && std::fmod(v * 60.0f, 1.0f) < 0.5f;
                r = window ? 235.0f : 70.0f;
                g = window ? 210.0f : 64.0f;
                b = window ? 120.0f : 75.0f;
            } else if (u > sc.wall_from && u < sc.wall_to && v > 0.45f && v < 0.8f) {
                r = 180.0f;
                g = 60.0f;
                b = 50.0f;
            }
            // A dark disc with a crisp rim.
            const float cu = (u - sc.disc_u) * aspect, cv = v - sc.disc_v;
            if (cu * cu + cv * cv < 0.01f) {
                r *= 0.25f;
                g *= 0.25f;
                b *= 0.3f;
            }
            // One-pixel black and white stripes, like fine print or a fence.
            if (sc.stripes && v > 0.88f && v < 0.94f && u > 0.55f && u < 0.9f) {
                const float ink = (x & 2) ? 245.0f : 15.0f;
                r = g = b = ink;
            }
            const uint64_t n = rng.next();
            const auto noise = [&](int shift) {
                // Roughly Gaussian: sum of two uniforms, about +-8 levels.
                return (static_cast<float>((n >> shift) & 0xFF) + static_cast<float>((n >> (shift + 8)) & 0xFF)) /
                           32.0f - 8.0f;
            };
            p[0] = clamp_byte(r + sc.grain * noise(0));
            p[1] = clamp_byte(g + sc.grain * noise(16));
            p[2] = clamp_byte(b + sc.grain * noise(32));
            if (with_alpha) {
                const float du = (u - 0.5f) * 2.0f, dv = (v - 0.5f) * 2.0f;
                float a = 255.0f * (1.0f - smoothstep(0.8f, 1.4f, std::sqrt(du * du + dv * dv)));
                if (u > 0.38f && u < 0.46f && v > 0.1f && v < 0.3f) a = 0.0f;
                p[3] = clamp_byte(a);
            } else {
                p[3] = 255;
            }
        }
    }
    return img;
}

// Artwork, as drawn in a vector editor: no noise, a smooth two-colour
// background, flat shapes with anti-aliased edges, a soft shadow and rows
// of small dark strokes like text. Thousands of colours (the blends), long
// flat runs, opaque.
RgbaImage make_artwork(int w, int h) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    img.pixels = ravik::PixelBuffer(static_cast<uint8_t*>(std::malloc(img.byte_size())));
    if (!img.pixels) die("out of memory making a picture");
    struct Disc {
        float x, y, r;
        float c[3];
    };
    const float s = static_cast<float>(h);
    const Disc discs[] = {{0.30f * w, 0.40f * h, 0.22f * s, {240, 180, 40}},
                          {0.62f * w, 0.55f * h, 0.30f * s, {220, 60, 90}},
                          {0.80f * w, 0.30f * h, 0.12f * s, {40, 160, 200}},
                          {0.50f * w, 0.20f * h, 0.07f * s, {250, 250, 250}}};
    uint8_t* p = img.data();
    for (int y = 0; y < h; ++y) {
        const float v = static_cast<float>(y) / static_cast<float>(h);
        for (int x = 0; x < w; ++x, p += 4) {
            float c[3] = {30.0f + 40.0f * v, 40.0f + 30.0f * v, 90.0f - 30.0f * v};
            for (const Disc& d : discs) {
                const float dx = static_cast<float>(x) + 0.5f - d.x, dy = static_cast<float>(y) + 0.5f - d.y;
                const float dist = std::sqrt(dx * dx + dy * dy);
                // A soft shadow below and right, then the disc's edge
                // covered by the pixel's share of it.
                const float sx = dx - 0.02f * s, sy = dy - 0.03f * s;
                const float shadow = 0.35f * (1.0f - smoothstep(d.r * 0.9f, d.r * 1.15f, std::sqrt(sx * sx + sy * sy)));
                const float cover = std::min(1.0f, std::max(0.0f, d.r - dist + 0.5f));
                for (int k = 0; k < 3; ++k) c[k] = (c[k] * (1.0f - shadow)) * (1.0f - cover) + d.c[k] * cover;
            }
            // Text: rows of strokes one or two pixels wide in the lower band.
            const float u = static_cast<float>(x) / static_cast<float>(w);
            if (v > 0.82f && v < 0.95f && u > 0.08f && u < 0.7f && (y % 14) < 9 && (x % 7) < ((x / 7) % 3 == 0 ? 1 : 2) &&
                ((x / 23 + y / 14) % 5) != 0) {
                c[0] = c[1] = c[2] = 235.0f;
            }
            p[0] = clamp_byte(c[0]);
            p[1] = clamp_byte(c[1]);
            p[2] = clamp_byte(c[2]);
            p[3] = 255;
        }
    }
    return img;
}

void write_or_die(const RgbaImage& img, ravik::FormatCode code, const std::string& path) {
    ravik::Result r;
    if (!ravik::write_picture(img, code, ravik::Options(), ravik::Destination::file(path), r))
        die("cannot write ", path.c_str());
}

uint64_t size_of(const std::string& path) {
    uint64_t size = 0;
    ravik::file_size(path.c_str(), size);
    return size;
}

const std::string kStamp = "ravik bench inputs " + std::to_string(kInputsVersion) + "\n";

// Whether the stamp file says its pictures are of this version.
bool stamp_fresh(const std::string& stamp_path) {
    bool fresh = false;
    if (FILE* f = std::fopen(stamp_path.c_str(), "rb")) {
        char buf[64] = {0};
        fresh = std::fread(buf, 1, sizeof buf - 1, f) > 0 && kStamp == buf;
        std::fclose(f);
    }
    return fresh;
}

void write_stamp(const std::string& stamp_path) {
    FILE* f = std::fopen(stamp_path.c_str(), "wb");
    if (!f || std::fputs(kStamp.c_str(), f) < 0 || std::fclose(f) != 0) die("cannot write ", stamp_path.c_str());
}

// A 6 x 7 x 6 colour cube, as many an encoder of animated GIFs uses.
uint8_t cube_index(const uint8_t* px, int dither) {
    const auto level = [dither](int v, int steps) {
        return std::min(steps - 1, (v * (steps - 1) + dither * 255 / 16 / (steps - 1) + 8) / 255);
    };
    return static_cast<uint8_t>(level(px[0], 6) * 42 + level(px[1], 7) * 6 + level(px[2], 6));
}

int cmd_animation(const std::string& out) {
    constexpr int kSide = 500, kFrames = 100, kPan = 2;
    const std::string stamp_path = out + ".version";
    if (stamp_fresh(stamp_path)) return 0;
    const RgbaImage scene = make_picture(kSide + kPan * kFrames, kSide, false);
    int error = 0;
    GifFileType* gif = EGifOpenFileName(out.c_str(), false, &error);
    if (!gif) die("cannot create ", out.c_str());
    GifColorType colours[256] = {};
    for (int i = 0; i < 252; ++i) {
        colours[i].Red = static_cast<GifByteType>(i / 42 * 255 / 5);
        colours[i].Green = static_cast<GifByteType>(i / 6 % 7 * 255 / 6);
        colours[i].Blue = static_cast<GifByteType>(i % 6 * 255 / 5);
    }
    ColorMapObject* map = GifMakeMapObject(256, colours);
    EGifSetGifVersion(gif, true);
    const GifByteType forever[3] = {1, 0, 0};
    bool ok = map && EGifPutScreenDesc(gif, kSide, kSide, 8, 0, map) != GIF_ERROR &&
              EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
              EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") != GIF_ERROR &&
              EGifPutExtensionBlock(gif, 3, forever) != GIF_ERROR && EGifPutExtensionTrailer(gif) != GIF_ERROR;
    static const int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    std::vector<GifPixelType> line(kSide);
    for (int f = 0; f < kFrames && ok; ++f) {
        const GifByteType control[4] = {0, 4, 0, 0};  // 40 ms, kept
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) != GIF_ERROR &&
             EGifPutImageDesc(gif, 0, 0, kSide, kSide, false, nullptr) != GIF_ERROR;
        const int bx = 40 + f * 4, by = 250 + static_cast<int>(120 * std::sin(f * 0.2));
        for (int y = 0; y < kSide && ok; ++y) {
            for (int x = 0; x < kSide; ++x) {
                uint8_t px[4];
                std::memcpy(px, scene.data() + (static_cast<size_t>(y) * scene.width + x + f * kPan) * 4, 4);
                const int dx = x - bx, dy = y - by;
                if (dx * dx + dy * dy < 40 * 40) px[0] = 250, px[1] = 200 - (dx + 40), px[2] = 40;
                line[x] = cube_index(px, kBayer[y & 3][x & 3]);
            }
            ok = EGifPutLine(gif, line.data(), kSide) != GIF_ERROR;
        }
    }
    GifFreeMapObject(map);
    if (EGifCloseFile(gif, &error) == GIF_ERROR || !ok) die("cannot write ", out.c_str());
    write_stamp(stamp_path);
    return 0;
}

int cmd_inputs(const std::string& dir) {
    const std::string stamp_path = dir + "/VERSION";
    const bool fresh = stamp_fresh(stamp_path);
    std::printf("{\"pictures\": [");
    const char* sep = "";
    for (const PictureSize& s : kSizes) {
        const std::string base = dir + "/" + s.label;
        if (!fresh) {
            {
                const RgbaImage photo = make_picture(s.width, s.height, false);
                write_or_die(photo, ravik::kFormatJpeg, base + "-photo.jpg");
                write_or_die(photo, ravik::kFormatBmp, base + "-photo.bmp");
                write_or_die(photo, ravik::kFormatPng, base + "-photo.png");
            }
            write_or_die(make_artwork(s.width, s.height), ravik::kFormatPng, base + "-art.png");
            const RgbaImage alpha = make_picture(s.width, s.height, true);
            write_or_die(alpha, ravik::kFormatPng, base + "-alpha.png");
            write_or_die(alpha, ravik::kFormatWebp, base + "-alpha.webp");
        }
        std::printf("%s\n {\"label\": \"%s\", \"width\": %d, \"height\": %d, \"files\": {", sep, s.label, s.width,
                    s.height);
        const char* fsep = "";
        for (const char* name : {"photo.jpg", "photo.bmp", "photo.png", "alpha.png", "alpha.webp", "art.png"}) {
            const std::string path = base + "-" + name;
            std::printf("%s\"%s\": {\"path\": \"%s\", \"bytes\": %llu}", fsep, name, path.c_str(),
                        static_cast<unsigned long long>(size_of(path)));
            fsep = ", ";
        }
        std::printf("}}");
        sep = ",";
    }
    std::printf("\n]}\n");
    if (!fresh) write_stamp(stamp_path);
    return 0;
}

int cmd_photo(int width, int height, const std::string& path, int variant) {
    if (width < 1 || height < 1) die("photo needs a width and a height");
    const std::string stamp_path = path + ".version";
    if (!stamp_fresh(stamp_path) || size_of(path) == 0) {
        const ravik::FormatCode named = ravik::fmt_from_ext(path.c_str());
        write_or_die(make_picture(width, height, false, variant), named == ravik::kFormatPng ? named : ravik::kFormatJpeg,
                     path);
        write_stamp(stamp_path);
    }
    std::printf("{\"path\": \"%s\", \"width\": %d, \"height\": %d, \"bytes\": %llu}\n", path.c_str(), width,
                height, static_cast<unsigned long long>(size_of(path)));
    return 0;
}

// argv: source width and height, output width and height.
int cmd_resize_bytes(char** argv) {
    uint32_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = static_cast<uint32_t>(std::max(0, std::atoi(argv[i])));
    std::printf("{\"bytes\": %llu}\n",
                static_cast<unsigned long long>(ravik::resize_working_bytes(v[0], v[1], v[2], v[3])));
    return 0;
}

struct Options {
    int box_w = 0, box_h = 0;
    int quality = 90;
    const char* wm_text = nullptr;
    int wm_size = 0;
    float wm_opacity = 0.0f;
    int reps = 5;
    const char* dump = nullptr;
    bool all_frames = false;
    std::vector<const char*> positional;
};

Options parse_options(int argc, char** argv, int first) {
    Options o;
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        const auto need = [&](int n) {
            if (i + n >= argc) die("missing value after ", a.c_str());
        };
        if (a == "--box") {
            need(2);
            o.box_w = std::atoi(argv[++i]);
            o.box_h = std::atoi(argv[++i]);
        } else if (a == "--quality") {
            need(1);
            o.quality = std::atoi(argv[++i]);
        } else if (a == "--watermark") {
            need(3);
            o.wm_text = argv[++i];
            o.wm_size = std::atoi(argv[++i]);
            o.wm_opacity = std::strtof(argv[++i], nullptr);
        } else if (a == "--reps") {
            need(1);
            o.reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--dump") {
            need(1);
            o.dump = argv[++i];
        } else if (a == "--all-frames") {
            o.all_frames = true;
        } else {
            o.positional.push_back(argv[i]);
        }
    }
    return o;
}

void apply(const Options& o) {
    ravik_init();
    if (o.box_w > 0 || o.box_h > 0) ravik_set_resize(o.box_w, o.box_h);
    ravik_set_quality(o.quality);
    if (o.wm_text) ravik_set_watermark(o.wm_text, o.wm_size, o.wm_opacity);
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point& t) {
    const Clock::time_point now = Clock::now();
    const double s = std::chrono::duration<double>(now - t).count();
    t = now;
    return s;
}

enum Stage { kRead, kDecode, kDownscale, kWatermark, kEncode, kStages };
constexpr const char* kStageNames[kStages] = {"read", "decode", "downscale", "watermark", "encode"};

// One conversion as ravik_process_file runs it, through the core's
// convert() with its stage times; `glue` is the time of what the whole call
// does besides them: opening the input, planning, releasing the input and
// the picture and measuring both files for the statistics.
void run_stages(const char* in_path, const char* out_path, double (&t)[kStages], double& glue, RgbaImage* keep) {
    const ravik::Options options = ravik::context_options(ravik::s_ctx);
    ravik::StageTimes times;
    ravik::ConvertControl control;
    control.times = &times;
    control.encoded = keep;
    Clock::time_point c = Clock::now();
    const ravik::Result r =
        ravik::convert_with(control, options, ravik::Source::file(in_path), ravik::Destination::file(out_path));
    const double whole = seconds_since(c);
    if (!r.ok) die("conversion failed: ", r.message.c_str());
    if (keep && !keep->data()) {
        // The rows went straight into the encoder: the picture it was given
        // is the one decoded whole.
        control.times = nullptr;
        control.route_override = ravik::RouteOverride::kWholePictures;
        if (!ravik::convert_with(control, options, ravik::Source::file(in_path), ravik::Destination::file(out_path)).ok)
            die("conversion failed: ", out_path);
    }
    t[kRead] = times.read;
    t[kDecode] = times.decode;
    t[kDownscale] = times.resize;
    t[kWatermark] = times.watermark;
    t[kEncode] = times.encode;
    glue = whole;
    for (double stage : t) glue -= stage;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void dump_raw(const RgbaImage& img, const char* path) {
    FILE* f = std::fopen(path, "wb");
    const int32_t dims[2] = {img.width, img.height};
    if (!f || std::fwrite(dims, sizeof dims, 1, f) != 1 || std::fwrite(img.data(), img.byte_size(), 1, f) != 1 ||
        std::fclose(f) != 0)
        die("cannot write ", path);
}

int cmd_stages(const Options& o) {
    if (o.positional.size() != 2) die("stages needs IN OUT");
    const char* in_path = o.positional[0];
    const char* out_path = o.positional[1];
    apply(o);

    // One untimed round of each warms the page cache and the allocator.
    double t[kStages], glue_time = 0.0;
    RgbaImage last;
    run_stages(in_path, out_path, t, glue_time, &last);
    if (o.dump) dump_raw(last, o.dump);
    const int out_w = last.width, out_h = last.height;
    last = RgbaImage();
    if (!ravik_process_file(in_path, out_path)) die("conversion failed: ", ravik_last_error());

    std::vector<double> stage[kStages], sum, whole, overhead, glue;
    for (int rep = 0; rep < o.reps; ++rep) {
        // Alternate which of the pair goes first so slow drift cancels.
        double s = 0.0, w = 0.0;
        for (int half = 0; half < 2; ++half) {
            if ((half == 0) == (rep % 2 == 0)) {
                run_stages(in_path, out_path, t, glue_time, nullptr);
                glue.push_back(glue_time);
                s = 0.0;
                for (int i = 0; i < kStages; ++i) {
                    stage[i].push_back(t[i]);
                    s += t[i];
                }
            } else {
                Clock::time_point c = Clock::now();
                if (!ravik_process_file(in_path, out_path)) die("conversion failed: ", ravik_last_error());
                w = seconds_since(c);
            }
        }
        sum.push_back(s);
        whole.push_back(w);
        overhead.push_back(w - s);
    }
    uint64_t in_bytes = 0, out_bytes = 0;
    ravik::file_size(in_path, in_bytes);
    ravik::file_size(out_path, out_bytes);
    std::printf("{\"reps\": %d, \"out_width\": %d, \"out_height\": %d, \"in_bytes\": %llu, \"out_bytes\": %llu",
                o.reps, out_w, out_h, static_cast<unsigned long long>(in_bytes),
                static_cast<unsigned long long>(out_bytes));
    for (int i = 0; i < kStages; ++i) std::printf(", \"%s\": %.9f", kStageNames[i], median(stage[i]));
    std::printf(", \"sum\": %.9f, \"whole\": %.9f, \"overhead\": %.9f, \"glue\": %.9f, \"sum_min\": %.9f, "
                "\"whole_min\": %.9f}\n",
                median(sum), median(whole), median(overhead), median(glue), *std::min_element(sum.begin(), sum.end()),
                *std::min_element(whole.begin(), whole.end()));
    return 0;
}

// Resident high-water mark of this process image, in KiB.
long hwm_kib() {
    FILE* f = std::fopen("/proc/self/status", "rb");
    if (!f) die("cannot read /proc/self/status");
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    if (kib < 0) die("no VmHWM in /proc/self/status");
    return kib;
}

bool load_raw(const char* path, RgbaImage& img) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    int32_t dims[2];
    bool ok = std::fread(dims, sizeof dims, 1, f) == 1 && dims[0] > 0 && dims[1] > 0;
    if (ok) {
        img.width = dims[0];
        img.height = dims[1];
        img.pixels = ravik::PixelBuffer(static_cast<uint8_t*>(std::malloc(img.byte_size())));
        ok = img.pixels && std::fread(img.data(), img.byte_size(), 1, f) == 1;
    }
    std::fclose(f);
    return ok;
}

int cmd_mem(const Options& o) {
    if (o.positional.empty()) die("mem needs a mode");
    const std::string mode = o.positional[0];
    apply(o);
    long before = 0;
    if (mode == "full" && o.positional.size() == 3 && o.all_frames) {
        // Every frame kept, which the C interface does not ask for.
        ravik::Options options = ravik::context_options(ravik::s_ctx);
        options.frames = ravik::Frames::kAll;
        before = hwm_kib();
        const ravik::Result r = ravik::convert_with(ravik::ConvertControl(), options,
                                                    ravik::Source::file(o.positional[1]),
                                                    ravik::Destination::file(o.positional[2]));
        if (!r.ok) die("conversion failed: ", r.message.c_str());
    } else if (mode == "full" && o.positional.size() == 3) {
        before = hwm_kib();
        if (!ravik_process_file(o.positional[1], o.positional[2])) die("conversion failed: ", ravik_last_error());
    } else if (mode == "decode" && o.positional.size() == 2) {
        // The input held already, as a whole-picture decoder holds it.
        ravik::InputBytes in;
        RgbaImage img;
        ravik::Result r;
        if (!ravik::read_input(o.positional[1], in, r)) die("read failed: ", r.message.c_str());
        before = hwm_kib();
        if (!ravik::load_picture(ravik::Source::memory(in.data.get(), in.size, o.positional[1]), ravik::Limits(), img,
                                 r))
            die("decode failed: ", r.message.c_str());
    } else if (mode == "encode" && o.positional.size() == 3) {
        RgbaImage img;
        if (!load_raw(o.positional[1], img)) die("cannot load ", o.positional[1]);
        before = hwm_kib();
        const char* out_path = o.positional[2];
        const ravik::Options options = ravik::context_options(ravik::s_ctx);
        ravik::Result r;
        const ravik::FormatCode code = ravik::choose_output_format(options, ravik::Source::file(out_path),
                                                                   ravik::kFormatNone, ravik::Destination::file(out_path), r);
        if (code == ravik::kFormatNone ||
            !ravik::write_picture(img, code, options, ravik::Destination::file(out_path), r))
            die("encode failed: ", r.message.c_str());
    } else {
        die("usage: mem full IN OUT | mem decode IN | mem encode RAW OUT");
    }
    std::printf("{\"before_kib\": %ld, \"peak_kib\": %ld}\n", before, hwm_kib());
    return 0;
}

int cmd_exec(int argc, char** argv) {
    if (argc < 1) die("exec needs a program");
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) die("wait4 failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("{\"seconds\": %.9f, \"peak_kib\": %ld, \"status\": %d}\n", seconds, ru.ru_maxrss, code);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        die("usage: ravik_bench inputs DIR | animation OUT | photo W H OUT | resize-bytes SW SH DW DH | stages IN OUT ... | "
            "mem MODE ...");
    const std::string cmd = argv[1];
    if (cmd == "inputs" && argc == 3) return cmd_inputs(argv[2]);
    if (cmd == "animation" && argc == 3) return cmd_animation(argv[2]);
    if (cmd == "photo" && (argc == 5 || argc == 6))
        return cmd_photo(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argc == 6 ? std::atoi(argv[5]) : 0);
    if (cmd == "resize-bytes" && argc == 6) return cmd_resize_bytes(argv + 2);
    if (cmd == "stages") return cmd_stages(parse_options(argc, argv, 2));
    if (cmd == "mem") return cmd_mem(parse_options(argc, argv, 2));
    if (cmd == "exec") return cmd_exec(argc - 2, argv + 2);
    die("unknown command ", cmd.c_str());
}
