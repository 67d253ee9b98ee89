// One file in, one file out: read, identify, decode (colour and orientation
// included), downscale, watermark,
// choose the encoder, encode and write, account.
#include "convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include "codecs/codecs.h"
#include "fd.h"
#include "ravik.h"
#include "watermark.h"

namespace ravik {

namespace {

void release_with_mem_free(void* p) { mem_free(p); }

// Opens path for reading only when it is a regular file, filling st. The
// open does not wait: a FIFO opens at once (and is then refused), and a
// device, directory or socket is refused before a byte is read.
int open_regular(const char* path, struct stat& st) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool read_input(const char* path, InputBytes& out) {
    struct stat st;
    const Fd fd(open_regular(path, st));
    if (fd.get() < 0 || st.st_size <= 0) {
        set_err("process_file: cannot read %s", path);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) >= kMaxInputBytes) {
        set_err("process_file: input too large (2 GiB or more) %s", path);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    PixelBuffer data(static_cast<uint8_t*>(mem_alloc(size)), PixelRelease{release_with_mem_free});
    if (!data || !read_all(fd.get(), data.get(), size)) {
        set_err("process_file: cannot read %s", path);
        return false;
    }
    out.data = std::move(data);
    out.size = size;
    return true;
}

bool decode_input(const InputBytes& in, const char* path, RgbaImage& out) {
    const FormatCode code = detect_format(in.data.get(), in.size);
    if (code == kFormatNone) {
        set_err("process_file: unsupported image format: %s", path);
        return false;
    }
    PictureMetadata meta;
    bool ok = false;
    switch (code) {
        case kFormatJpeg: ok = decode_jpeg(in.data.get(), in.size, out, &meta); break;
        case kFormatPng: ok = decode_png(in.data.get(), in.size, out, &meta); break;
        case kFormatBmp: ok = decode_bmp(in.data.get(), in.size, out); break;
        case kFormatWebp: ok = decode_webp(in.data.get(), in.size, out, &meta); break;
        case kFormatAvif:
        case kFormatHeif: ok = decode_heif(in.data.get(), in.size, out, &meta); break;
        case kFormatGif: ok = decode_gif(in.data.get(), in.size, out); break;
        case kFormatTiff: ok = decode_tiff(in.data.get(), in.size, out, &meta); break;
        default: break;
    }
    // The picture as the file asks for it to be shown: in sRGB, upright.
    // A profile or a turn that finds no memory fails like any decoding that
    // finds none; a profile that cannot be used is ignored.
    if (ok)
        ok = convert_to_srgb(out, meta) && apply_orientation(out, exif_orientation(meta.exif.data(), meta.exif.size()));
    if (!ok) {
        out = RgbaImage();
        set_err("process_file: cannot decode %s", path);
        return false;
    }
    return true;
}

bool fit_in_box(int32_t w, int32_t h, int32_t mw, int32_t mh, Size& out) {
    double s;
    if (mw > 0 && mh > 0)
        s = std::fmin(static_cast<double>(mw) / w, static_cast<double>(mh) / h);
    else if (mw > 0)
        s = static_cast<double>(mw) / w;
    else if (mh > 0)
        s = static_cast<double>(mh) / h;
    else
        return false;
    s = std::fmin(1.0, s);
    if (s >= 1.0) return false;
    out.width = std::max<int32_t>(1, static_cast<int32_t>(w * s + 0.5));
    out.height = std::max<int32_t>(1, static_cast<int32_t>(s * h + 0.5));
    return true;
}

bool downscale(RgbaImage& img, const Context& ctx) {
    if (!ctx.resize_enabled) return true;
    Size target;
    if (!fit_in_box(img.width, img.height, ctx.max_width, ctx.max_height, target)) return true;
    RgbaImage smaller;
    if (!resize_rgba(img, target.width, target.height, smaller)) {
        img = RgbaImage();
        set_err("resize: out of memory");
        return false;
    }
    img = std::move(smaller);
    return true;
}

FormatCode choose_output_format(const Context& ctx, const char* input_path, const char* output_path) {
    if (ctx.format == -1) {
        // A name ravik cannot write (x.gif) says nothing; the input's name
        // then decides, through the writer its format gets.
        FormatCode code = fmt_from_ext(output_path);
        if (!has_writer(code)) code = automatic_output(fmt_from_ext(input_path));
        if (code == kFormatNone) set_err("process_file: cannot determine output format from %s", output_path);
        return code;
    }
    const FormatCode code = format_from_selector(ctx.format);
    if (code == kFormatNone) set_err("process_file: bad configured format %d", ctx.format);
    return code;
}

bool encode_to_file(const RgbaImage& img, FormatCode code, int quality, const char* output_path) {
    FileSink sink(output_path);
    bool ok = false;
    switch (code) {
        case kFormatJpeg: ok = write_jpeg(img, std::clamp(quality, 1, 100), sink); break;
        case kFormatPng: ok = write_png(img, sink); break;
        case kFormatBmp: ok = write_bmp(img, sink); break;
        case kFormatWebp: ok = write_webp(img, std::clamp(static_cast<float>(quality), 0.0f, 100.0f), sink); break;
        case kFormatAvif: ok = write_avif(img, std::clamp(quality, 0, 100), sink); break;
        default: break;
    }
    // Only a complete file replaces what is at the output path.
    if (!ok || !sink.commit()) {
        set_err("process_file: cannot write %s", output_path);
        return false;
    }
    return true;
}

void file_size(const char* path, uint64_t& size) {
    struct stat st;
    const Fd fd(open_regular(path, st));
    if (fd.get() >= 0) size = static_cast<uint64_t>(st.st_size);
}

}  // namespace ravik

extern "C" int ravik_process_file(const char* input_path, const char* output_path) {
    using namespace ravik;
    if (!input_path || !output_path) {
        set_err("process_file: NULL input/output");
        return 0;
    }
    RgbaImage img;
    {
        InputBytes in;
        if (!read_input(input_path, in) || !decode_input(in, input_path, img)) return 0;
    }
    if (!downscale(img, s_ctx)) return 0;
    if (s_ctx.watermark_enabled) draw_watermark(img, s_ctx);
    const FormatCode code = choose_output_format(s_ctx, input_path, output_path);
    if (code == kFormatNone) return 0;
    if (!encode_to_file(img, code, s_ctx.quality, output_path)) return 0;
    img = RgbaImage();

    uint64_t in_size = 0, out_size = 0;
    file_size(input_path, in_size);
    file_size(output_path, out_size);
    record_conversion(in_size, out_size);
    clear_err();
    return 1;
}
