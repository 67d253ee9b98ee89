// JPEG: decoding and encoding with libjpeg-turbo, the picture whole or a
// row at a time, the input read in chunks from an InputStream.
//
// libjpeg reports errors by longjmp. Every setjmp frame below lives in a
// small function whose locals are all trivially destructible; what must
// outlive the jump (the decoder state, the input chunk, the pixel buffer,
// the ICC profile) is held in a plain struct owned by the caller, which
// releases it on every path.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "colour/colour.h"
#include "formats/formats.h"
#include "geometry/geometry.h"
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

// The input is read on after the head in chunks of this size.
constexpr size_t kInputChunk = size_t{64} << 10;

// ---- What the header says, read from the bytes before libjpeg sees them.

// What a JPEG's frame header and first scan header say.
struct JpegFrame {
    unsigned marker = 0;  // the start-of-frame marker, 0xC0 to 0xCF
    unsigned precision = 0;  // bits a sample
    uint64_t width = 0;
    uint64_t height = 0;
    unsigned components = 0;
    unsigned h[4] = {};  // sampling factors of the first four components
    unsigned v[4] = {};
    unsigned first_scan_components = 0;  // 0: no scan header found
    int orientation = 1;                 // of the first EXIF segment before the frame
};

// What libjpeg holds to hand out a frame's rows one at a time: for each
// component a row group of its sampling factor's rows (eight of them; ten
// where fancy upsampling of vertically halved chroma needs the rows around
// it), the upsampler's rows of the full width, and its tables and pools.
uint64_t row_state_bytes(const JpegFrame& f) {
    unsigned max_h = 1, max_v = 1;
    for (unsigned c = 0; c < f.components && c < 4; ++c) {
        max_h = std::max(max_h, std::max(f.h[c], 1u));
        max_v = std::max(max_v, std::max(f.v[c], 1u));
    }
    bool context = false;
    for (unsigned c = 0; c < f.components && c < 4; ++c) context |= std::max(f.v[c], 1u) * 2 == max_v;
    const uint64_t groups = context ? 10 : 8;
    const uint64_t mcu_width = (f.width + 8 * max_h - 1) / (8 * max_h) * 8 * max_h;
    uint64_t bytes = 20 << 10;
    for (unsigned c = 0; c < f.components && c < 4; ++c) {
        const uint64_t h = std::max(f.h[c], 1u), v = std::max(f.v[c], 1u);
        bytes += mcu_width * h / max_h * v * groups;
        if (h < max_h || v < max_v) bytes += mcu_width * max_v;
    }
    return bytes;
}

// Segments are stepped over by their lengths up to the first scan header
// (or as far as the data goes). False without a frame header.
bool jpeg_frame(const uint8_t* data, size_t size, JpegFrame& f) {
    size_t pos = 2;
    bool exif_seen = false;
    while (pos + 4 <= size) {
        if (data[pos] != 0xFF) break;
        const unsigned m = data[pos + 1];
        if (m == 0xFF) {
            ++pos;
            continue;
        }
        const size_t length = size_t{data[pos + 2]} << 8 | data[pos + 3];
        const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (frame && f.marker == 0) {
            if (length < 8 || pos + 10 > size) return false;
            f.marker = m;
            f.precision = data[pos + 4];
            f.height = data[pos + 5] << 8 | data[pos + 6];
            f.width = data[pos + 7] << 8 | data[pos + 8];
            f.components = data[pos + 9];
            for (unsigned c = 0; c < f.components && c < 4 && pos + 12 + 3 * c <= size; ++c) {
                f.h[c] = data[pos + 11 + 3 * c] >> 4;
                f.v[c] = data[pos + 11 + 3 * c] & 15;
            }
        } else if (m == 0xDA && f.marker != 0) {
            if (pos + 5 <= size) f.first_scan_components = data[pos + 4];
            break;
        } else if (m == JPEG_APP0 + 1 && !exif_seen && length >= 8 && pos + 2 + length <= size &&
                   std::memcmp(data + pos + 4, "Exif\0", 6) == 0) {
            // Only the first EXIF segment counts, as for the metadata.
            exif_seen = true;
            f.orientation = exif_orientation(data + pos + 10, length - 8);
        }
        if (length < 2) break;
        pos += 2 + length;
    }
    return f.marker != 0;
}

uint64_t round_up(uint64_t n, uint64_t step) { return step == 0 ? n : (n + step - 1) / step * step; }

// What libjpeg's coefficient arrays of a whole picture take, decoding or
// encoding: 128 bytes (64 coefficients of 16 bits) per 8x8 block of each
// component, the blocks rounded up to whole sampling units.
uint64_t coefficient_bytes(uint64_t width, uint64_t height, const unsigned* h, const unsigned* v,
                           unsigned components) {
    unsigned max_h = 1, max_v = 1;
    for (unsigned c = 0; c < components; ++c) {
        max_h = std::max(max_h, h[c]);
        max_v = std::max(max_v, v[c]);
    }
    uint64_t bytes = 0;
    for (unsigned c = 0; c < components; ++c) {
        const uint64_t hc = std::max(h[c], 1u), vc = std::max(v[c], 1u);
        const uint64_t across = (width * hc + 8 * max_h - 1) / (8 * max_h);
        const uint64_t down = (height * vc + 8 * max_v - 1) / (8 * max_v);
        bytes += round_up(across, hc) * round_up(down, vc) * 128;
    }
    return bytes;
}

// The picture's size, and what libjpeg keeps besides it: the whole
// picture's DCT coefficients, 128 bytes per 8x8 block of each component
// (blocks rounded up to whole sampling units), for a progressive file and
// for one whose scans do not each hold every component; a file of one
// interleaved scan is decoded a few rows at a time.
bool parse_facts(const uint8_t* data, size_t size, HeaderFacts& out) {
    out = HeaderFacts();
    JpegFrame f;
    if (!jpeg_frame(data, size, f)) return false;
    out.width = f.width;
    out.height = f.height;
    out.orientation = f.orientation;
    out.opaque = true;
    // Inks (CMYK, YCCK) are converted by the whole decoder only.
    out.rows = f.components != 4;
    out.row_bytes = kInputChunk + row_state_bytes(f);
    // Arithmetic-coded frames: 0xC9 to 0xCB and 0xCD to 0xCF.
    if (f.marker >= 0xC9) {
        out.refusal = "arithmetic-coded JPEG is not read";
        return true;
    }
    const bool progressive = f.marker == 0xC2 || f.marker == 0xC6;
    const bool multi_scan = f.first_scan_components != 0 && f.first_scan_components < f.components;
    if (!progressive && !multi_scan) return true;
    out.decoder_bytes = coefficient_bytes(f.width, f.height, f.h, f.v, std::min(f.components, 4u));
    out.row_bytes += out.decoder_bytes;
    return true;
}

bool header_facts(InputStream& in, HeaderFacts& out) { return facts_from_head(in, out, parse_facts); }

}  // namespace

bool jpeg_coding(const uint8_t* data, size_t size, JpegCoding& out) {
    JpegFrame f;
    if (!jpeg_frame(data, size, f)) return false;
    out.marker = f.marker;
    out.precision = f.precision;
    out.components = f.components;
    return true;
}

namespace {

// Whether bytes hold the pair a, b at or after `from`, searching from the end.
bool has_pair(const uint8_t* data, size_t size, size_t from, uint8_t a, uint8_t b) {
    for (size_t i = size; i >= from + 2; --i) {
        if (data[i - 2] == a && data[i - 1] == b) return true;
    }
    return false;
}

// A file stops before its end when the end-of-image marker is missing
// after its last scan header, or at all when it stops before its first scan.
bool ends_early(const uint8_t* data, size_t size) {
    size_t scan = 0;
    for (size_t i = size; i >= 2 && scan == 0; --i) {
        if (data[i - 2] == 0xFF && data[i - 1] == 0xDA) scan = i;
    }
    return !has_pair(data, size, scan, 0xFF, 0xD9);
}

// The input handed to libjpeg: the stream's head as it is, then chunks of
// kInputChunk read on from the end of the head into a buffer of its own.

struct StreamSource {
    jpeg_source_mgr mgr;
    InputStream* in;
    JOCTET* chunk;  // mem_alloc'ed on the first read past the head
};

void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

// At the end of the input (or when it cannot be read) an end marker is
// made up and the warning noted: the decoder then finishes what it has,
// and the file is judged by what was missing (cut_short).
boolean source_fill(j_decompress_ptr cinfo) {
    static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
    StreamSource* s = reinterpret_cast<StreamSource*>(cinfo->src);
    if (!s->chunk) s->chunk = static_cast<JOCTET*>(mem_alloc(kInputChunk));
    if (!s->chunk) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    const ptrdiff_t got = s->in->read(s->chunk, kInputChunk);
    if (got > 0) {
        s->mgr.next_input_byte = s->chunk;
        s->mgr.bytes_in_buffer = static_cast<size_t>(got);
        return TRUE;
    }
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->mgr.next_input_byte = kEnd;
    s->mgr.bytes_in_buffer = 2;
    return TRUE;
}

// Segments the decoder does not keep are stepped over without reading them.
void source_skip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    StreamSource* s = reinterpret_cast<StreamSource*>(cinfo->src);
    const size_t n = static_cast<size_t>(count);
    if (n <= s->mgr.bytes_in_buffer) {
        s->mgr.next_input_byte += n;
        s->mgr.bytes_in_buffer -= n;
        return;
    }
    s->in->seek(s->in->position() + (n - s->mgr.bytes_in_buffer));
    s->mgr.bytes_in_buffer = 0;
}

// Everything a decode owns while libjpeg may jump.
struct Decoder {
    jpeg_decompress_struct cinfo;
    ErrorState err;
    ScanGuard progress;
    StreamSource src;
    uint8_t* pixels;      // from mem_alloc_picture, width * height * 4
    JOCTET* icc;          // malloc'ed by libjpeg
    unsigned int icc_size;
    bool keep_cmyk;       // CMYK with a CMYK profile: the inks stay for the profile
};

void init_decoder(Decoder& d) {
    std::memset(&d, 0, sizeof d);
    d.cinfo.err = &d.err.mgr;
    init_errors(d.err);
}

// Everything but the pixels, on every path: also when
// jpeg_create_decompress itself failed part way (its memory manager may
// exist, and on the zeroed struct this does nothing).
void release_decoder(Decoder& d) {
    jpeg_destroy_decompress(&d.cinfo);
    std::free(d.icc);
    d.icc = nullptr;
    mem_free(d.src.chunk);
    d.src.chunk = nullptr;
}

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

// Whether the inks of a CMYK file stay for its profile, a CMYK one.
bool keeps_cmyk(const Decoder& d) {
    return stores_inks(d.cinfo) && d.icc && d.icc_size >= 20 && std::memcmp(d.icc + 16, "CMYK", 4) == 0;
}

// The setjmp frame that reads the header, from the stream's read position
// on, with the markers of the metadata kept when asked (and their ICC
// profile read). False when libjpeg refuses it.
bool read_header(Decoder& d, InputStream& in, bool want_meta, uint64_t max_memory) {
    if (setjmp(d.err.jump)) return false;
    jpeg_create_decompress(&d.cinfo);
    // libjpeg has no backing store here: buffers beyond this fail at once.
    d.cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(max_memory, LONG_MAX));
    d.progress.mgr.progress_monitor = count_scans;
    d.progress.input_bytes = in.size();
    d.cinfo.progress = &d.progress.mgr;
    d.src.in = &in;
    d.src.mgr.init_source = source_init;
    d.src.mgr.fill_input_buffer = source_fill;
    d.src.mgr.skip_input_data = source_skip;
    d.src.mgr.resync_to_restart = jpeg_resync_to_restart;
    d.src.mgr.term_source = source_term;
    // The head is read already: the decoder starts on it and reads on after it.
    const uint64_t start = in.position();
    if (start < in.head_size()) {
        d.src.mgr.next_input_byte = in.head() + start;
        d.src.mgr.bytes_in_buffer = in.head_size() - static_cast<size_t>(start);
        in.seek(in.head_size());
    }
    d.cinfo.src = &d.src.mgr;
    if (want_meta) {
        jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&d.cinfo, JPEG_APP0 + 2, 0xFFFF);
        jpeg_save_markers(&d.cinfo, JPEG_COM, 0xFFFF);
    }
    if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return false;
    if (want_meta) read_icc(d);
    return true;
}

// The header read (read_header), then the decoder set up for output at
// 1/shrink of the picture's size (RGBA, or the inks of a CMYK file). False
// when the file is refused.
bool open_decoder(Decoder& d, InputStream& in, bool want_meta, const Limits& limits, int shrink) {
    if (!read_header(d, in, want_meta, limits.max_memory)) return false;
    if (setjmp(d.err.jump)) return false;
    const uint64_t width = d.cinfo.image_width, height = d.cinfo.image_height;
    if (width == 0 || height == 0 || width * height > limits.max_pixels || d.cinfo.arith_code) return false;
    // A file too small for even one scan of its picture is cut short: it is
    // refused before anything is sized for the picture.
    if (picture_blocks(d.cinfo) > kMaxBlockScansPerByte * in.size()) return false;

    const bool cmyk = stores_inks(d.cinfo);
    d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    d.keep_cmyk = keeps_cmyk(d);
    d.cinfo.scale_num = 1;
    d.cinfo.scale_denom = static_cast<unsigned>(shrink);
    jpeg_calc_output_dimensions(&d.cinfo);
    return d.cinfo.output_components == 4;
}

// The setjmp frame of jpeg_start_decompress, which reads every scan of a
// file of several: if it was cut short, nothing is allocated for it.
bool start_decoder(Decoder& d) {
    if (setjmp(d.err.jump)) return false;
    const JDIMENSION width = d.cinfo.output_width, height = d.cinfo.output_height;
    jpeg_start_decompress(&d.cinfo);
    return d.cinfo.output_width == width && d.cinfo.output_height == height && d.cinfo.output_components == 4 &&
           !cut_short(d);
}

// The setjmp frame of reading up to count rows: how many were read, 0 on
// an error or once rows are made up from missing data.
JDIMENSION read_rows(Decoder& d, JSAMPROW* rows, JDIMENSION count) {
    if (setjmp(d.err.jump)) return 0;
    const JDIMENSION got = jpeg_read_scanlines(&d.cinfo, rows, count);
    return d.err.ran_out_of_data ? 0 : got;
}

// The whole picture into d.pixels. True when every row was decoded.
bool decode_picture(Decoder& d) {
    const size_t width = d.cinfo.output_width, height = d.cinfo.output_height;
    const bool cmyk = stores_inks(d.cinfo);
    d.pixels = static_cast<uint8_t*>(mem_alloc_picture(width * height * 4));
    if (!d.pixels) return false;
    const size_t stride = width * 4;
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW rows[16];
        const JDIMENSION first = d.cinfo.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(16, d.cinfo.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i) rows[i] = d.pixels + (first + i) * stride;
        const JDIMENSION got = read_rows(d, rows, count);
        if (got == 0) return false;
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
    uint8_t* scratch;            // a row for sources that write into one
};

// The next row of a source, nullptr also when it threw: no exception
// passes through libjpeg's frames.
const uint8_t* next_row(RowSource& rows, uint8_t* scratch) noexcept {
    try {
        return rows.row(scratch);
    } catch (...) {
        return nullptr;
    }
}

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

// What an encode is asked, from the options: plain data for the frame
// that libjpeg may jump out of.
struct JpegSettings {
    int quality;       // 1..100
    int luma_factor;   // 2: chroma halved both ways (4:2:0); 1: kept whole (4:4:4)
    bool fit_huffman;  // tables fitted to the picture (libjpeg's optimize_coding)
    bool progressive;
};

// Automatic chroma is halved both ways up to this quality and kept whole
// above it.
constexpr int kFullChromaAbove = 90;

int luma_factor(const Options& options, int quality) {
    switch (options.encoder.chroma) {
        case Chroma::k420: return 2;
        case Chroma::k444: return 1;
        case Chroma::kAuto: break;
    }
    return quality > kFullChromaAbove ? 1 : 2;
}

JpegSettings jpeg_settings(const Options& options) {
    const int quality = std::clamp(options.quality, 1, 100);
    return JpegSettings{quality, luma_factor(options, quality), options.encoder.fit_huffman,
                        options.encoder.progressive};
}

// The setjmp frame of an encode.
bool run_encoder(Encoder& e, RowSource& rows, const JpegSettings& settings) {
    if (setjmp(e.err.jump)) return false;
    jpeg_create_compress(&e.cinfo);
    e.dest.mgr.init_destination = dest_init;
    e.dest.mgr.empty_output_buffer = dest_empty;
    e.dest.mgr.term_destination = dest_term;
    e.cinfo.dest = &e.dest.mgr;
    e.cinfo.image_width = static_cast<JDIMENSION>(rows.width());
    e.cinfo.image_height = static_cast<JDIMENSION>(rows.height());
    e.cinfo.input_components = 4;
    e.cinfo.in_color_space = JCS_EXT_RGBA;  // the fourth byte, alpha, is not encoded
    jpeg_set_defaults(&e.cinfo);
    jpeg_set_quality(&e.cinfo, settings.quality, TRUE);
    e.cinfo.comp_info[0].h_samp_factor = settings.luma_factor;
    e.cinfo.comp_info[0].v_samp_factor = settings.luma_factor;
    for (int c = 1; c < 3; ++c) {
        e.cinfo.comp_info[c].h_samp_factor = 1;
        e.cinfo.comp_info[c].v_samp_factor = 1;
    }
    // Either keeps every coefficient of the picture until its end.
    e.cinfo.optimize_coding = settings.fit_huffman ? TRUE : FALSE;
    if (settings.progressive) jpeg_simple_progression(&e.cinfo);
    jpeg_start_compress(&e.cinfo, TRUE);
    if (e.meta) write_metadata(&e.cinfo, *e.meta);
    while (e.cinfo.next_scanline < e.cinfo.image_height) {
        // libjpeg only reads the row.
        JSAMPROW row[1] = {const_cast<uint8_t*>(next_row(rows, e.scratch))};
        if (!row[0] || jpeg_write_scanlines(&e.cinfo, row, 1) != 1) return false;
    }
    jpeg_finish_compress(&e.cinfo);
    return true;
}

}  // namespace

bool decode_jpeg(const uint8_t* data, size_t size, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    HeaderFacts facts;
    if (parse_facts(data, size, facts) && !decode_affordable(facts, size, limits)) return false;
    InputStream in;
    in.open_memory(data, size);
    Decoder d;
    init_decoder(d);
    // The metadata in front of the frame, as the rows have it: a segment
    // after it (between progressive scans) is not the file's.
    const bool ok = open_decoder(d, in, meta != nullptr, limits, 1) && (!meta || copy_metadata(d, *meta)) &&
                    start_decoder(d) && decode_picture(d);
    const JDIMENSION width = d.cinfo.output_width, height = d.cinfo.output_height;
    if (ok && d.keep_cmyk) convert_kept_cmyk(d, size_t{width} * height, meta);
    release_decoder(d);
    if (!ok) {
        mem_free(d.pixels);
        return false;
    }
    out.width = static_cast<int32_t>(width);
    out.height = static_cast<int32_t>(height);
    out.pixels = PixelBuffer(d.pixels);
    return true;
}

namespace {

// The rows of a JPEG as libjpeg decodes them, one scanline per row().
class JpegRows final : public RowSource {
public:
    JpegRows() { init_decoder(d_); }
    ~JpegRows() override { release_decoder(d_); }

    // False when the file is left to the whole-picture decoder.
    bool open(InputStream& in, const Limits& limits, int shrink, PictureMetadata* meta) {
        in_ = &in;
        if (!open_decoder(d_, in, meta != nullptr, limits, shrink) || stores_inks(d_.cinfo)) return false;
        if (meta && !copy_metadata(d_, *meta)) return false;
        width_ = static_cast<int32_t>(d_.cinfo.output_width);
        height_ = static_cast<int32_t>(d_.cinfo.output_height);
        opaque_ = true;
        return true;
    }

    const uint8_t* row(uint8_t* scratch) override {
        if (failed_ || (started_ && d_.cinfo.output_scanline >= d_.cinfo.output_height)) return nullptr;
        // Started on the first row, not at open: a file of several scans is
        // read whole here.
        if (!started_) {
            started_ = true;
            if (!start_decoder(d_)) return fail();
        }
        JSAMPROW rows[1] = {scratch};
        if (read_rows(d_, rows, 1) != 1 || in_->ended_early()) return fail();
        if (d_.cinfo.output_scanline == d_.cinfo.output_height && cut_short(d_)) return fail();
        return scratch;
    }

private:
    const uint8_t* fail() {
        failed_ = true;
        if (in_->ended_early() || d_.err.hit_end_of_file || d_.err.ran_out_of_data) reason_ = "truncated";
        return nullptr;
    }

    Decoder d_;
    InputStream* in_ = nullptr;
    bool started_ = false;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<RowSource> open_jpeg_rows(InputStream& in, const Limits& limits, int shrink,
                                          PictureMetadata* meta) {
    if (shrink != 1 && shrink != 2 && shrink != 4 && shrink != 8) return nullptr;
    HeaderFacts facts;
    if (!header_facts(in, facts) || !rows_affordable(facts, limits)) return nullptr;
    in.seek(0);
    std::unique_ptr<JpegRows> rows(new (std::nothrow) JpegRows);
    if (!rows || !rows->open(in, limits, shrink, meta)) return nullptr;
    return rows;
}

int jpeg_shrink_for(int32_t w, int32_t h, int32_t target_w, int32_t target_h) {
    if (target_w <= 0 && target_h <= 0) return 1;
    auto leaves_twice = [](int32_t side, int32_t target, int s) {
        return target <= 0 || (int64_t{side} + s - 1) / s >= int64_t{target} * 2;
    };
    for (int s = 8; s > 1; s /= 2) {
        if (leaves_twice(w, target_w, s) && leaves_twice(h, target_h, s)) return s;
    }
    return 1;
}

bool write_jpeg_rows(RowSource& rows, const Options& options, Sink& sink, const OutputMetadata* meta) {
    // The format stores each side in 16 bits; libjpeg refuses a picture
    // wider or taller than its own limit before it writes anything.
    const int32_t width = rows.width(), height = rows.height();
    if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return false;
    Encoder e;
    std::memset(&e, 0, sizeof e);
    e.cinfo.err = &e.err.mgr;
    init_errors(e.err);
    e.dest.sink = &sink;
    e.meta = meta;
    e.scratch = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(width) * 4));
    const JpegSettings settings = jpeg_settings(options);
    const bool ok = e.scratch && run_encoder(e, rows, settings);
    jpeg_destroy_compress(&e.cinfo);  // as for decoding
    mem_free(e.scratch);
    return sink.finish() && ok;
}

bool write_jpeg_rows(RowSource& rows, int quality, Sink& sink, const OutputMetadata* meta) {
    Options options;
    options.quality = quality;
    return write_jpeg_rows(rows, options, sink, meta);
}

bool write_jpeg(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta) {
    ImageRows rows(img, true);
    return write_jpeg_rows(rows, options, sink, meta);
}

bool write_jpeg(const RgbaImage& img, int quality, Sink& sink, const OutputMetadata* meta) {
    ImageRows rows(img, true);
    return write_jpeg_rows(rows, quality, sink, meta);
}

}  // namespace ravik

namespace ravik {

namespace {

bool identify(const uint8_t* data, size_t size) { return size >= 2 && data[0] == 0xFF && data[1] == 0xD8; }

Status decode_status(InputStream& in, const Limits& limits, RgbaImage& out, PictureMetadata* meta) {
    const bool decoded = decode_jpeg(in.head(), in.head_size(), limits, out, meta);
    return decoded_status(decoded, in, limits, parse_facts, ends_early);
}

std::unique_ptr<RowSource> rows(InputStream& in, const Limits& limits, int shrink, PictureMetadata* meta) {
    return open_jpeg_rows(in, limits, shrink, meta);
}

bool write(const RgbaImage& img, const Options& options, Sink& sink, const OutputMetadata* meta) {
    return write_jpeg(img, options, sink, meta);
}

bool write_rows(RowPasses& passes, const Options& options, Sink& sink, const OutputMetadata* meta) {
    std::unique_ptr<RowSource> once = passes.pass();
    if (!once) {
        sink.finish();
        return false;
    }
    return write_jpeg_rows(*once, options, sink, meta);
}

// libjpeg writes a few rows at a time: a row group of eight rows of each
// component at its sampling (luma at twice the chroma's: 24 bytes a pixel
// of the width), the rows it downsamples from (6) and its tables; unless
// it fits the tables to the picture or writes progressive scans, when it
// keeps every coefficient too.
uint64_t held_bytes(const EncoderLoad& load) {
    const uint64_t rows = load.width * 30 + (uint64_t{22} << 10);
    const JpegSettings settings = jpeg_settings(options_of(load));
    if (!settings.fit_huffman && !settings.progressive) return rows;
    const unsigned f = static_cast<unsigned>(settings.luma_factor);
    const unsigned h[3] = {f, 1, 1}, v[3] = {f, 1, 1};
    return rows + coefficient_bytes(load.width, load.height, h, v, 3);
}

ControlRefusal refuse_controls(const Options& options) {
    ControlRefusal r;
    if (options.encoder.lossless) {
        r.option = "lossless";
        r.value = 1;
        r.reason = "JPEG has no lossless coding";
    }
    return r;
}

constexpr FormatEncoder kEncoder = {JPEG_MAX_DIMENSION, JPEG_MAX_DIMENSION, false, 0, 0, 0, write, write_rows, 1, 0, 1,
                                    held_bytes, refuse_controls, nullptr};

const char* const kExtensions[] = {"jpg", "jpeg", nullptr};

// The markers in front of the first scan, as the decoders keep them.
bool probe(InputStream& in, ProbedMetadata& out) {
    in.seek(0);
    Decoder d;
    init_decoder(d);
    bool ok = read_header(d, in, true, UINT64_MAX);
    d.keep_cmyk = ok && keeps_cmyk(d);
    ok = ok && copy_metadata(d, out.meta);
    release_decoder(d);
    return ok;
}

}  // namespace

extern const FormatRecord kJpegRecord = {
    kFormatJpeg, "JPEG", kExtensions, identify, header_facts,
    true,  // the whole decoder reads from memory
    decode_status, rows,
    0,      // rows for every size
    false,  // decoding is the cost: never twice
    true,   // a whole picture is gathered from the rows
    true,   // scaled on load in the DCT
    true,   // turned as its EXIF orientation says
    nullptr, &kEncoder, kFormatJpeg, probe};

}  // namespace ravik
