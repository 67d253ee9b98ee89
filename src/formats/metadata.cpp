// Metadata carried into an output on request: the input's EXIF block
// rewritten for the picture as written, its XMP packet scrubbed likewise,
// and its comments.
//
// The EXIF block is rebuilt, not patched: only the directories that belong
// to the picture are walked (the first one, its Exif and GPS directories,
// and the Exif directory's interoperability directory), each entry is
// copied with its value, and every offset is laid out afresh. What is not
// walked is not copied, so a dropped part leaves no bytes behind: the
// second directory (the embedded thumbnail and its JPEG bytes), the GPS
// directory unless asked for, the maker note (vendor data whose offsets
// point into the original block, often with its own previews), and tags
// that point at pixel data or a profile that no longer belongs here.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include <zlib.h>

#include "formats/formats.h"

namespace ravik {

namespace {

constexpr uint16_t kOrientation = 0x0112;
constexpr uint16_t kExifPointer = 0x8769;
constexpr uint16_t kGpsPointer = 0x8825;
constexpr uint16_t kInteropPointer = 0xA005;
constexpr uint16_t kColourSpace = 0xA001;
constexpr uint16_t kPixelWidth = 0xA002;
constexpr uint16_t kPixelHeight = 0xA003;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;

// Tags that describe something this output does not hold.
bool dropped_tag(uint16_t tag) {
    switch (tag) {
        case 0x0111:  // strip offsets and byte counts: pixel data of a TIFF
        case 0x0117:
        case 0x0144:  // tile offsets and byte counts
        case 0x0145:
        case 0x014A:  // sub-directories of raw files
        case 0x0201:  // a thumbnail's JPEG bytes, where a writer put them here
        case 0x0202:
        case 0x8773:  // an ICC profile: the pixels are sRGB now
        case 0x927C:  // the maker note
            return true;
        default:
            return false;
    }
}

size_t type_size(uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;  // BYTE ASCII SBYTE UNDEFINED
        case 3: case 8: return 2;                  // SHORT SSHORT
        case 4: case 9: case 11: case 13: return 4;  // LONG SLONG FLOAT IFD
        case 5: case 10: case 12: return 8;        // RATIONAL SRATIONAL DOUBLE
        default: return 0;
    }
}

enum class Directory { kMain, kExif, kGps, kInterop };

class ExifRewriter {
public:
    ExifRewriter(const uint8_t* data, size_t size, bool big_endian, const ExifEdit& edit, std::vector<uint8_t>& out)
        : in_(data), size_(size), big_(big_endian), edit_(edit), out_(out) {}

    // Writes the directory at `at` of the input and those it points to;
    // the offset of the copy in the output, 0 when the directory cannot be
    // read or the output would grow past its cap.
    uint32_t directory(uint32_t at, Directory kind) {
        uint16_t count = 0;
        if (!read16(at, count) || count == 0 || uint64_t{count} * 12 > size_ - at - 2) return 0;
        struct Kept {
            uint8_t entry[12];
            const uint8_t* value;  // out of the entry, else null
            size_t bytes;
        };
        std::vector<Kept> kept;
        kept.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const size_t e = size_t{at} + 2 + size_t{i} * 12;
            uint16_t tag = 0, type = 0;
            uint32_t n = 0, value = 0;
            read16(e, tag), read16(e + 2, type), read32(e + 4, n), read32(e + 8, value);
            if (dropped_tag(tag) || type_size(type) == 0) continue;
            Kept k{{}, nullptr, 0};
            std::memcpy(k.entry, in_ + e, 12);
            const bool pointer = (type == kTypeLong || type == 13) && n == 1;
            Directory child = kind;
            bool rewritten = true;  // the entry holds its new value itself
            if (kind == Directory::kMain && tag == kExifPointer) {
                child = Directory::kExif;
            } else if (kind == Directory::kMain && tag == kGpsPointer) {
                if (!edit_.keep_gps) continue;
                child = Directory::kGps;
            } else if (kind == Directory::kExif && tag == kInteropPointer) {
                child = Directory::kInterop;
            } else if (kind == Directory::kMain && tag == kOrientation) {
                set_entry(k.entry, kTypeShort, 1);  // the pixels are written upright
            } else if (kind == Directory::kExif && tag == kColourSpace) {
                set_entry(k.entry, kTypeShort, 1);  // sRGB
            } else if (kind == Directory::kExif && (tag == kPixelWidth || tag == kPixelHeight)) {
                const uint32_t side = static_cast<uint32_t>(tag == kPixelWidth ? edit_.width : edit_.height);
                if (side == 0) continue;
                set_entry(k.entry, side > 0xFFFF ? kTypeLong : kTypeShort, side);
            } else {
                rewritten = false;
            }
            if (child == kind && (tag == kExifPointer || tag == kGpsPointer || tag == kInteropPointer)) continue;
            if (child != kind) {
                // A directory is written before the one pointing to it, so
                // that an unreadable one simply loses its pointer.
                const uint32_t written = pointer && value < size_ ? directory(value, child) : 0;
                if (failed_) return 0;
                if (written == 0) continue;
                encode32(k.entry + 8, written);
            } else if (!rewritten) {
                const uint64_t bytes = uint64_t{n} * type_size(type);
                if (bytes > 4) {
                    if (value > size_ || bytes > size_ - value) continue;  // outside the block
                    k.value = in_ + value;
                    k.bytes = static_cast<size_t>(bytes);
                }
            }
            kept.push_back(k);
        }
        if (kept.empty()) return 0;
        const size_t start = align();
        if (!room(2 + kept.size() * 12 + 4)) return 0;
        put16(static_cast<uint16_t>(kept.size()));
        for (const Kept& k : kept) out_.insert(out_.end(), k.entry, k.entry + 12);
        put32(0);  // no next directory: the thumbnail's is not carried
        for (size_t i = 0; i < kept.size(); ++i) {
            if (!kept[i].value) continue;
            const size_t value_at = align();
            if (!room(kept[i].bytes)) return 0;
            out_.insert(out_.end(), kept[i].value, kept[i].value + kept[i].bytes);
            encode32(&out_[start + 2 + i * 12 + 8], static_cast<uint32_t>(value_at));
        }
        return static_cast<uint32_t>(start);
    }

    bool failed() const { return failed_; }

private:
    bool read16(size_t at, uint16_t& v) const { return get16(in_, size_, at, v); }
    bool read32(size_t at, uint32_t& v) const { return get32(in_, size_, at, v); }

    bool get16(const uint8_t* d, size_t size, size_t at, uint16_t& v) const {
        if (at > size || size - at < 2) return false;
        v = big_ ? static_cast<uint16_t>(d[at] << 8 | d[at + 1]) : static_cast<uint16_t>(d[at + 1] << 8 | d[at]);
        return true;
    }
    bool get32(const uint8_t* d, size_t size, size_t at, uint32_t& v) const {
        uint16_t a = 0, b = 0;
        if (!get16(d, size, at, a) || !get16(d, size, at + 2, b)) return false;
        v = big_ ? uint32_t{a} << 16 | b : uint32_t{b} << 16 | a;
        return true;
    }
    void encode16(uint8_t* p, uint16_t v) const {
        p[big_ ? 0 : 1] = static_cast<uint8_t>(v >> 8);
        p[big_ ? 1 : 0] = static_cast<uint8_t>(v);
    }
    void encode32(uint8_t* p, uint32_t v) const {
        encode16(p + (big_ ? 0 : 2), static_cast<uint16_t>(v >> 16));
        encode16(p + (big_ ? 2 : 0), static_cast<uint16_t>(v));
    }
    void put16(uint16_t v) {
        uint8_t b[2];
        encode16(b, v);
        out_.insert(out_.end(), b, b + 2);
    }
    void put32(uint32_t v) {
        uint8_t b[4];
        encode32(b, v);
        out_.insert(out_.end(), b, b + 4);
    }
    // A one-value entry of the given type, its value in the entry's first bytes.
    void set_entry(uint8_t* entry, uint16_t type, uint32_t value) const {
        encode16(entry + 2, type);
        encode32(entry + 4, 1);
        std::memset(entry + 8, 0, 4);
        if (type == kTypeShort)
            encode16(entry + 8, static_cast<uint16_t>(value));
        else
            encode32(entry + 8, value);
    }
    // Values and directories start on a word boundary.
    size_t align() {
        if (out_.size() & 1) out_.push_back(0);
        return out_.size();
    }
    bool room(uint64_t bytes) {
        if (bytes > kMaxWrittenExifBytes || out_.size() > kMaxWrittenExifBytes - bytes) failed_ = true;
        return !failed_;
    }

    const uint8_t* in_;
    size_t size_;
    bool big_;
    const ExifEdit& edit_;
    std::vector<uint8_t>& out_;
    bool failed_ = false;
};

// The XMP properties of the GPS position, and the XMP thumbnail, as
// attributes (prefix:NameXxx="...") or elements (<prefix:NameXxx>...).
struct XmpProperty {
    const char* prefix;  // matched at the start of a property's name
    bool whole;          // the name must end after the prefix
};

bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
}

// Whether the name starting at text[at] matches the property; its end in `end`.
bool matches(const std::string& text, size_t at, const XmpProperty& p, size_t& end) {
    const size_t n = std::strlen(p.prefix);
    if (text.compare(at, n, p.prefix) != 0) return false;
    end = at + n;
    while (end < text.size() && name_char(text[end])) ++end;
    return !p.whole || end == at + n;
}

// Removes every attribute and element of the property from an XMP packet.
// One pass, each byte looked at a bounded number of times: a malformed
// packet is left as it is past the point where it stops making sense.
std::string remove_property(const std::string& xmp, const XmpProperty& p) {
    std::string out;
    out.reserve(xmp.size());
    size_t i = 0;
    while (i < xmp.size()) {
        size_t end = 0;
        const bool element = xmp[i] == '<' && i + 1 < xmp.size() && matches(xmp, i + 1, p, end);
        const bool attribute =
            !element && i > 0 && (xmp[i - 1] == ' ' || xmp[i - 1] == '\n' || xmp[i - 1] == '\t' || xmp[i - 1] == '\r') &&
            matches(xmp, i, p, end);
        if (attribute) {
            size_t q = end;
            while (q < xmp.size() && (xmp[q] == ' ' || xmp[q] == '\t' || xmp[q] == '\n' || xmp[q] == '\r')) ++q;
            if (q < xmp.size() && xmp[q] == '=') {
                ++q;
                while (q < xmp.size() && (xmp[q] == ' ' || xmp[q] == '\t' || xmp[q] == '\n' || xmp[q] == '\r')) ++q;
                if (q < xmp.size() && (xmp[q] == '"' || xmp[q] == '\'')) {
                    const size_t close = xmp.find(xmp[q], q + 1);
                    if (close != std::string::npos) {
                        while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' ||
                                                out.back() == '\r'))
                            out.pop_back();
                        out += ' ';
                        i = close + 1;
                        continue;
                    }
                }
            }
        }
        if (element) {
            const std::string name = xmp.substr(i + 1, end - i - 1);
            const size_t tag_end = xmp.find('>', end);
            if (tag_end != std::string::npos) {
                if (xmp[tag_end - 1] == '/') {
                    i = tag_end + 1;
                    continue;
                }
                // XMP does not nest a property inside one of the same name.
                const size_t close = xmp.find("</" + name + ">", tag_end);
                if (close != std::string::npos) {
                    i = close + name.size() + 3;
                    continue;
                }
            }
        }
        out += xmp[i++];
    }
    return out;
}

// tiff:Orientation="N" or <tiff:Orientation>N</tiff:Orientation> becomes 1.
std::string upright_orientation(const std::string& xmp) {
    std::string out = xmp;
    const std::string name = "tiff:Orientation";
    for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + name.size())) {
        size_t q = at + name.size();
        if (q < out.size() && out[q] == '=' && q + 1 < out.size() && (out[q + 1] == '"' || out[q + 1] == '\'')) {
            const size_t close = out.find(out[q + 1], q + 2);
            if (close != std::string::npos) out.replace(q + 2, close - q - 2, "1");
        } else if (q < out.size() && out[q] == '>' && at > 0 && out[at - 1] == '<') {
            const size_t close = out.find('<', q + 1);
            if (close != std::string::npos) out.replace(q + 1, close - q - 1, "1");
        }
    }
    return out;
}

}  // namespace

bool rewrite_exif(const uint8_t* exif, size_t size, const ExifEdit& edit, std::vector<uint8_t>& out) noexcept {
    out.clear();
    if (!exif || size > kMaxExifBytes) return true;
    if (size >= 6 && std::memcmp(exif, "Exif\0\0", 6) == 0) {
        exif += 6;
        size -= 6;
    }
    if (size < 8) return true;
    bool big;
    if (std::memcmp(exif, "MM\0*", 4) == 0)
        big = true;
    else if (std::memcmp(exif, "II*\0", 4) == 0)
        big = false;
    else
        return true;
    try {
        out.reserve(size);
        out.insert(out.end(), exif, exif + 4);
        out.insert(out.end(), {0, 0, 0, 0});
        ExifRewriter w(exif, size, big, edit, out);
        const uint32_t first = big ? uint32_t{exif[4]} << 24 | uint32_t{exif[5]} << 16 | uint32_t{exif[6]} << 8 | exif[7]
                                   : uint32_t{exif[7]} << 24 | uint32_t{exif[6]} << 16 | uint32_t{exif[5]} << 8 | exif[4];
        const uint32_t at = first < size ? w.directory(first, Directory::kMain) : 0;
        if (at == 0 || w.failed()) {
            out.clear();
            return true;
        }
        // The first directory's offset, in the header's byte order.
        for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(at >> (big ? 24 - 8 * i : 8 * i));
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    return true;
}

bool scrub_xmp(const std::vector<uint8_t>& xmp, bool keep_gps, std::vector<uint8_t>& out) noexcept {
    out.clear();
    try {
        std::string text(xmp.begin(), xmp.end());
        if (!keep_gps) text = remove_property(text, {"exif:GPS", false});
        text = remove_property(text, {"xmp:Thumbnails", true});
        text = upright_orientation(text);
        out.assign(text.begin(), text.end());
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    return true;
}

bool output_metadata(const PictureMetadata& in, const ExifEdit& edit, OutputMetadata& out) noexcept {
    if (!rewrite_exif(in.exif.data(), in.exif.size(), edit, out.exif) || !scrub_xmp(in.xmp, edit.keep_gps, out.xmp))
        return false;
    try {
        out.comments = in.comments;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void PngMetadataSink::chunk(const char* type, const void* head, size_t head_size, const void* body,
                            size_t body_size) noexcept {
    // A chunk's length is 31 bits; what is kept is far below it.
    const uint64_t length = uint64_t{head_size} + body_size;
    if (length > 0x7FFFFFFF) return;
    const uint8_t header[8] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                               static_cast<uint8_t>(type[0]), static_cast<uint8_t>(type[1]),
                               static_cast<uint8_t>(type[2]), static_cast<uint8_t>(type[3])};
    // zlib restarts the CRC when given no buffer, so empty parts are skipped.
    uLong crc = crc32(0L, header + 4, 4);
    if (head_size > 0) crc = crc32(crc, static_cast<const Bytef*>(head), static_cast<uInt>(head_size));
    if (body_size > 0) crc = crc32(crc, static_cast<const Bytef*>(body), static_cast<uInt>(body_size));
    const uint8_t tail[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                             static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
    next_.write(header, 8);
    next_.write(head, head_size);
    next_.write(body, body_size);
    next_.write(tail, 4);
}

void PngMetadataSink::write(const void* data, size_t size) noexcept {
    // The signature (8 bytes) and IHDR (25: its data is always 13 bytes).
    constexpr size_t kBeforeChunks = 8 + 25;
    const auto* p = static_cast<const uint8_t*>(data);
    if (passed_ < kBeforeChunks) {
        const size_t n = std::min(size, kBeforeChunks - passed_);
        next_.write(p, n);
        passed_ += n;
        p += n;
        size -= n;
        if (passed_ < kBeforeChunks) return;
        if (!meta_.exif.empty()) chunk("eXIf", nullptr, 0, meta_.exif.data(), meta_.exif.size());
        // Keyword, then uncompressed, no language, no translated keyword.
        static const char kXmpHead[] = "XML:com.adobe.xmp\0\0\0\0\0";
        if (!meta_.xmp.empty()) chunk("iTXt", kXmpHead, sizeof kXmpHead - 1, meta_.xmp.data(), meta_.xmp.size());
        for (const std::string& c : meta_.comments)
            if (c.find('\0') == std::string::npos) chunk("tEXt", "Comment", 8, c.data(), c.size());
    }
    if (size > 0) next_.write(p, size);
}

}  // namespace ravik
