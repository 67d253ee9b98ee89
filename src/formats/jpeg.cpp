// JPEG: decoding and encoding with libjpeg-turbo.
//
// libjpeg reports errors by longjmp. Every setjmp frame below lives in a
// small function whose locals are all trivially destructible; what must
// outlive the jump (the decoder state, the pixel buffer, the ICC profile)
// is held in a plain struct owned by the caller, which releases it on
// every path.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "budget.h"
#include "colour/colour.h"
#include "formats/formats.h"
#include "io/io.h"

namespace ravik {

namespace {

// Files whose scans number more than this are refused: each scan walks
// every coefficient of the picture, so a file of a few bytes per scan costs
// time far beyond its size. libjpeg-turbo's own guard for untrusted input
// (its TurboJPEG scan limit) uses the same number.
constexpr int kMaxScans = 500;

// That limit alone still lets a file of 4 KB spend a second on a 16 MP
// picture. So a file is also refused once its scans, counted as 8x8 blocks
// visited, exceed this many per byte of input. Huffman-coded data spends at
// least a bit on every block of a first DC scan and two on every block of a
// sequential scan: real files stay below 8 blocks per byte per scan, two
// orders of magnitude under the bound even with a hundred scans. (This holds
// for Huffman coding only: arithmetic coding can spend far less than a bit
// on a block, and such files are not read at all.)
constexpr uint64_t kMaxBlockScansPerByte = 1000;

// And by the picture: a file padded with a comment to look large enough
// may still not make the decoder do more than this many passes over every
// coefficient of the picture. A refinement scan costs about the same per
// coefficient of its band whether or not the data changes anything (some
// 40 ns per block of a full band here), so the work of a scan is its
// blocks times its band's width. The scripts of libjpeg and mozjpeg come to
// about two passes; small pictures may use every scan the scan limit allows.
constexpr uint64_t kMaxCoefficientPasses = 16;
constexpr uint64_t kFreeCoefficientWork = uint64_t{1} << 26;

struct ErrorState {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    bool ran_out_of_data;  // the entropy decoder needed bits the file did not have
    bool hit_end_of_file;  // the source had to invent an end marker
};

void on_error(j_common_ptr cinfo) {
    ErrorState* err = reinterpret_cast<ErrorState*>(cinfo->err);
    std::longjmp(err->jump, 1);
}

// Warnings are noted where they matter for truncation and otherwise dropped;
// the library prints nothing.
void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    ErrorState* err = reinterpret_cast<ErrorState*>(cinfo->err);
    if (err->mgr.msg_code == JWRN_HIT_MARKER) err->ran_out_of_data = true;
    if (err->mgr.msg_code == JWRN_JPEG_EOF) err->hit_end_of_file = true;
}

void no_output(j_common_ptr) {}

void init_errors(ErrorState& err) {
    jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error;
    err.mgr.emit_message = on_message;
    err.mgr.output_message = no_output;
    err.ran_out_of_data = false;
    err.hit_end_of_file = false;
}

struct ScanGuard {
    jpeg_progress_mgr mgr;
    uint64_t input_bytes;
    int counted_scan;           // the last scan whose work was added
    uint64_t block_scans;       // blocks visited, each scan counting its components' blocks
    uint64_t coefficient_work;  // those blocks times the width of their scan's band
};

uint64_t component_blocks(const jpeg_component_info& c) {
    return uint64_t{c.width_in_blocks} * c.height_in_blocks;
}

uint64_t picture_blocks(const jpeg_decompress_struct& cinfo) {
    uint64_t blocks = 0;
    for (int c = 0; c < cinfo.num_components; ++c) blocks += component_blocks(cinfo.comp_info[c]);
    return blocks;
}

// Whether the scans so far stay within the limits for a file of that size
// and a picture of that many blocks.
bool scans_affordable(const jpeg_decompress_struct& cinfo, const ScanGuard& g) {
    const uint64_t blocks = picture_blocks(cinfo);
    return g.counted_scan <= kMaxScans && g.block_scans <= kMaxBlockScansPerByte * g.input_bytes &&
           g.coefficient_work <= kMaxCoefficientPasses * DCTSIZE2 * blocks + kFreeCoefficientWork;
}

// Called as the decoder reads its input; each new scan's work is added once.
void count_scans(j_common_ptr common) {
    if (!common->is_decompressor) return;
    j_decompress_ptr cinfo = reinterpret_cast<j_decompress_ptr>(common);
    ScanGuard* guard = reinterpret_cast<ScanGuard*>(cinfo->progress);
    if (cinfo->input_scan_number <= guard->counted_scan) return;
    guard->counted_scan = cinfo->input_scan_number;
    uint64_t blocks = 0;
    for (int i = 0; i < cinfo->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i)
        if (cinfo->cur_comp_info[i]) blocks += component_blocks(*cinfo->cur_comp_info[i]);
    const uint64_t band = cinfo->progressive_mode ? static_cast<uint64_t>(std::max(cinfo->Se - cinfo->Ss + 1, 1))
                                                  : DCTSIZE2;
    guard->block_scans += blocks;
    guard->coefficient_work += blocks * band;
    if (!scans_affordable(*cinfo, *guard)) {
        common->err->msg_code = JERR_NOT_COMPILED;  // any code: the message is never shown
        (*common->err->error_exit)(common);
    }
}

// Everything a decode owns while libjpeg may jump.
struct Decoder {
    jpeg_decompress_struct cinfo;
    ErrorState err;
    ScanGuard progress;
    uint8_t* pixels;      // from mem_alloc_picture, width * height * 4
    JOCTET* icc;          // malloc'ed by libjpeg
    unsigned int icc_size;
    bool keep_cmyk;       // CMYK with a CMYK profile: the inks stay for the profile
};

// Adobe CMYK and YCCK files store inverted inks; libjpeg hands both over as
// those stored values (YCCK converted to them). Each colour is the inverted
// ink scaled by the inverted black, rounded as x * k / 255.
void cmyk_to_rgba(uint8_t* row, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        uint8_t* p = row + i * 4;
        const unsigned k = p[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned t = p[c] * k + 128;
            p[c] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
        }
        p[3] = 255;
    }
}

bool stores_inks(const jpeg_decompress_struct& cinfo) {
    return cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
}

bool is_icc_marker(const jpeg_saved_marker_ptr m) {
    return m->marker == JPEG_APP0 + 2 && m->data_length >= 14 && std::memcmp(m->data, "ICC_PROFILE", 12) == 0;
}

bool is_exif_marker(const jpeg_saved_marker_ptr m) {
    return m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0", 6) == 0;
}

// The APP1 segment of an XMP packet starts with its namespace name.
constexpr char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // NUL included: 29 bytes

bool is_xmp_marker(const jpeg_saved_marker_ptr m) {
    return m->marker == JPEG_APP0 + 1 && m->data_length > sizeof kXmpHeader &&
           std::memcmp(m->data, kXmpHeader, sizeof kXmpHeader) == 0;
}

// Reads the ICC profile when its pieces add up to no more than the cap.
void read_icc(Decoder& d) {
    size_t total = 0;
    for (jpeg_saved_marker_ptr m = d.cinfo.marker_list; m; m = m->next) {
        if (is_icc_marker(m)) total += m->data_length - 14;
    }
    if (total == 0 || total > kMaxIccBytes) return;
    if (!jpeg_read_icc_profile(&d.cinfo, &d.icc, &d.icc_size)) {
        d.icc = nullptr;
        d.icc_size = 0;
    }
}

// A progressive file is complete when every coefficient reached full
// precision; after an invented end marker, one that did not was cut short.
bool progression_complete(const jpeg_decompress_struct& cinfo) {
    if (!cinfo.progressive_mode || !cinfo.coef_bits) return true;
    for (int c = 0; c < cinfo.num_components; ++c) {
        for (int k = 0; k < DCTSIZE2; ++k) {
            if (cinfo.coef_bits[c][k] != 0) return false;
        }
    }
    return true;
}

// Rows made up from missing data are a truncated file, and so is a
// progressive file that ended before its last refinement; a file that only
// lacks its end marker is whole.
bool cut_short(const Decoder& d) {
    return d.err.ran_out_of_data || (d.err.hit_end_of_file && !progression_complete(d.cinfo));
}

// The setjmp frame of a decode. True when the whole picture was decoded;
// d holds whatever was allocated either way.
bool run_decoder(Decoder& d, const uint8_t* data, size_t size, bool want_meta, const Limits& limits) {
    if (setjmp(d.err.jump)) return false;
    jpeg_create_decompress(&d.cinfo);
    // libjpeg has no backing store here: buffers beyond this fail at once.
    d.cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(limits.max_memory, LONG_MAX));
    d.progress.mgr.progress_monitor = count_scans;
    d.progress.input_bytes = size;
    d.cinfo.progress = &d.progress.mgr;
    jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
    if (want_meta) {
        jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&d.cinfo, JPEG_APP0 + 2, 0xFFFF);
        jpeg_save_markers(&d.cinfo, JPEG_COM, 0xFFFF);
    }
    if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return false;
    const uint64_t width = d.cinfo.image_width, height = d.cinfo.image_height;
    if (width == 0 || height == 0 || width * height > limits.max_pixels || d.cinfo.arith_code) return false;
    // A file too small for even one scan of its picture is cut short: it is
    // refused before anything is sized for the picture.
    if (picture_blocks(d.cinfo) > kMaxBlockScansPerByte * size) return false;
    if (want_meta) read_icc(d);

    const bool cmyk = stores_inks(d.cinfo);
    d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    d.keep_cmyk = cmyk && d.icc && d.icc_size >= 20 && std::memcmp(d.icc + 16, "CMYK", 4) == 0;
    jpeg_start_decompress(&d.cinfo);
    if (d.cinfo.output_width != width || d.cinfo.output_height != height || d.cinfo.output_components != 4) {
        return false;
    }
    // A file of several scans is read whole by now: if it was cut short,
    // nothing is allocated for it.
    if (cut_short(d)) return false;
    d.pixels = static_cast<uint8_t*>(mem_alloc_picture(width * height * 4));
    if (!d.pixels) return false;
    const size_t stride = width * 4;
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW rows[16];
        const JDIMENSION first = d.cinfo.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(16, d.cinfo.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i) rows[i] = d.pixels + (first + i) * stride;
        const JDIMENSION got = jpeg_read_scanlines(&d.cinfo, rows, count);
        if (got == 0 || d.err.ran_out_of_data) return false;
        if (cmyk && !d.keep_cmyk) {
            for (JDIMENSION i = 0; i < got; ++i) cmyk_to_rgba(rows[i], width);
        }
    }
    return !cut_short(d);
}

// False when there is no memory for them: a picture shown without its
// profile or turn would be silently wrong.
bool copy_metadata(const Decoder& d, PictureMetadata& meta) noexcept {
    meta.grey = d.cinfo.jpeg_color_space == JCS_GRAYSCALE;
    // The inks of a CMYK file became RGB by the plain formula unless its
    // profile is a CMYK one: an RGB or grey profile does not fit them.
    const bool cmyk = stores_inks(d.cinfo);
    try {
        if (d.icc && d.icc_size > 0 && (!cmyk || d.keep_cmyk)) meta.icc.assign(d.icc, d.icc + d.icc_size);
        bool exif_seen = false;  // only the first EXIF segment counts
        for (jpeg_saved_marker_ptr m = d.cinfo.marker_list; m; m = m->next) {
            if (is_exif_marker(m) && !exif_seen) {
                exif_seen = true;
                const size_t length = m->data_length - 6;
                if (length > 0 && length <= kMaxExifBytes) meta.exif.assign(m->data + 6, m->data + 6 + length);
            } else if (is_xmp_marker(m) && meta.xmp.empty()) {
                meta.xmp.assign(m->data + sizeof kXmpHeader, m->data + m->data_length);
            } else if (m->marker == JPEG_COM && m->data_length > 0 && meta.comments.size() < kMaxComments) {
                meta.comments.emplace_back(reinterpret_cast<const char*>(m->data), m->data_length);
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The inks of a CMYK file through its own profile; when the profile cannot
// be used, the plain formula, as for a file without one. The profile has
// done its work either way, so it is not handed on.
void convert_kept_cmyk(Decoder& d, size_t pixels, PictureMetadata* meta) {
    const std::vector<uint8_t>* icc = meta ? &meta->icc : nullptr;
    if (!icc || !cmyk_to_srgb(d.pixels, pixels, *icc)) cmyk_to_rgba(d.pixels, pixels);
    if (meta) meta->icc.clear();
}

// Output: a destination manager handing libjpeg's buffer to the sink.
struct SinkDestination {
    jpeg_destination_mgr mgr;
    Sink* sink;
    JOCTET buffer[16384];
};

void dest_init(j_compress_ptr cinfo) {
    SinkDestination* d = reinterpret_cast<SinkDestination*>(cinfo->dest);
    d->mgr.next_output_byte = d->buffer;
    d->mgr.free_in_buffer = sizeof d->buffer;
}

boolean dest_empty(j_compress_ptr cinfo) {
    SinkDestination* d = reinterpret_cast<SinkDestination*>(cinfo->dest);
    d->sink->write(d->buffer, sizeof d->buffer);
    d->mgr.next_output_byte = d->buffer;
    d->mgr.free_in_buffer = sizeof d->buffer;
    return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
    SinkDestination* d = reinterpret_cast<SinkDestination*>(cinfo->dest);
    d->sink->write(d->buffer, sizeof d->buffer - d->mgr.free_in_buffer);
}

struct Encoder {
    jpeg_compress_struct cinfo;
    ErrorState err;
    SinkDestination dest;
    const OutputMetadata* meta;  // null: none written
};

// Largest payload of one marker segment.
constexpr size_t kMaxMarkerBytes = 65533;

// One marker segment of a header and a body; one that would not fit is
// left out (an XMP packet that large needs the extended form).
void write_marker(j_compress_ptr cinfo, int marker, const void* head, size_t head_size, const uint8_t* body,
                  size_t body_size) {
    if (body_size == 0 || body_size > kMaxMarkerBytes - head_size) return;
    jpeg_write_m_header(cinfo, marker, static_cast<unsigned>(head_size + body_size));
    for (size_t i = 0; i < head_size; ++i) jpeg_write_m_byte(cinfo, static_cast<const uint8_t*>(head)[i]);
    for (size_t i = 0; i < body_size; ++i) jpeg_write_m_byte(cinfo, body[i]);
}

// EXIF first, as readers look for it right after the JFIF segment.
void write_metadata(j_compress_ptr cinfo, const OutputMetadata& meta) {
    write_marker(cinfo, JPEG_APP0 + 1, "Exif\0", 6, meta.exif.data(), meta.exif.size());
    write_marker(cinfo, JPEG_APP0 + 1, kXmpHeader, sizeof kXmpHeader, meta.xmp.data(), meta.xmp.size());
    for (const std::string& c : meta.comments)
        write_marker(cinfo, JPEG_COM, nullptr, 0, reinterpret_cast<const uint8_t*>(c.data()), c.size());
}

// Chroma is halved both ways up to this quality and kept whole above it.
constexpr int kFullChromaAbove = 90;

// The standard Huffman tables, not ones fitted to each picture: fitting
// them made the benchmark photos only 2.0 % (4 MP) and 2.5 % (24 MP) smaller
// at quality 90 but took 2.2 and 2.7 times the encoding time, as it needs a
// second pass over all the coefficients.
constexpr bool kOptimizeCoding = false;

// The setjmp frame of an encode.
bool run_encoder(Encoder& e, const RgbaImage& img, int quality) {
    if (setjmp(e.err.jump)) return false;
    jpeg_create_compress(&e.cinfo);
    e.dest.mgr.init_destination = dest_init;
    e.dest.mgr.empty_output_buffer = dest_empty;
    e.dest.mgr.term_destination = dest_term;
    e.cinfo.dest = &e.dest.mgr;
    e.cinfo.image_width = static_cast<JDIMENSION>(img.width);
    e.cinfo.image_height = static_cast<JDIMENSION>(img.height);
    e.cinfo.input_components = 4;
    e.cinfo.in_color_space = JCS_EXT_RGBA;  // the fourth byte, alpha, is not encoded
    jpeg_set_defaults(&e.cinfo);
    jpeg_set_quality(&e.cinfo, quality, TRUE);
    const int luma_factor = quality > kFullChromaAbove ? 1 : 2;
    e.cinfo.comp_info[0].h_samp_factor = luma_factor;
    e.cinfo.comp_info[0].v_samp_factor = luma_factor;
    for (int c = 1; c < 3; ++c) {
        e.cinfo.comp_info[c].h_samp_factor = 1;
        e.cinfo.comp_info[c].v_samp_factor = 1;
    }
    e.cinfo.optimize_coding = kOptimizeCoding ? TRUE : FALSE;
    jpeg_start_compress(&e.cinfo, TRUE);
    if (e.meta) write_metadata(&e.cinfo, *e.meta);
    const size_t stride = img.stride();
    uint8_t* const base = const_cast<uint8_t*>(img.data());  // libjpeg only reads the rows
    while (e.cinfo.next_scanline < e.cinfo.image_height) {
        JSAMPROW rows[16];
        const JDIMENSION first = e.cinfo.next_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(16, e.cinfo.image_height - first);
        for (JDIMENSION i = 0; i < count; ++i) rows[i] = base + (first + i) * stride;
        if (jpeg_write_scanlines(&e.cinfo, rows, count) == 0) return false;
    }
    jpeg_finish_compress(&e.cinfo);
    return true;
}

}  // namespace

bool decode_jpeg(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    HeaderFacts facts;
    if (read_header_facts(data, size, facts) && !decode_affordable(facts, size, limits)) return false;
    Decoder d;
    std::memset(&d, 0, sizeof d);
    d.cinfo.err = &d.err.mgr;
    init_errors(d.err);
    const bool ok = run_decoder(d, data, size, meta != nullptr, limits) && (!meta || copy_metadata(d, *meta));
    const JDIMENSION width = d.cinfo.output_width, height = d.cinfo.output_height;
    if (ok && d.keep_cmyk) convert_kept_cmyk(d, size_t{width} * height, meta);
    // Also when jpeg_create_decompress itself failed part way: its memory
    // manager may exist, and on the zeroed struct this does nothing.
    jpeg_destroy_decompress(&d.cinfo);
    std::free(d.icc);
    if (!ok) {
        mem_free(d.pixels);
        return false;
    }
    out.width = static_cast<int32_t>(width);
    out.height = static_cast<int32_t>(height);
    out.pixels = PixelBuffer(d.pixels);
    return true;
}

bool write_jpeg(const RgbaImage& img, int quality, Sink& sink, const OutputMetadata* meta) {
    // The format stores each side in 16 bits; libjpeg refuses a picture
    // wider or taller than its own limit before it writes anything.
    if (img.width <= 0 || img.height <= 0 || img.width > JPEG_MAX_DIMENSION || img.height > JPEG_MAX_DIMENSION) {
        return false;
    }
    Encoder e;
    std::memset(&e, 0, sizeof e);
    e.cinfo.err = &e.err.mgr;
    init_errors(e.err);
    e.dest.sink = &sink;
    e.meta = meta;
    const bool ok = run_encoder(e, img, quality);
    jpeg_destroy_compress(&e.cinfo);  // as for decoding
    return sink.finish() && ok;
}

}  // namespace ravik
