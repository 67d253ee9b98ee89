// EXIF: one bounded reader of TIFF directories (an EXIF block is a small
// TIFF structure), used for the orientation tag a picture is turned by, for
// the block an output carries, and for a TIFF file's own first directory,
// which holds what an EXIF block holds (date, camera, its Exif and GPS
// directories).
//
// The block an output carries is rebuilt, not patched: only the directories
// that belong to the picture are walked (the first one, its Exif and GPS
// directories, and the Exif directory's interoperability directory), each
// at most once, each entry is copied with its value, and every offset is
// laid out afresh. What is not walked is not copied, so a dropped part
// leaves no bytes behind: the second directory (the embedded thumbnail and
// its JPEG bytes), the GPS directory unless asked for, the maker note
// (vendor data whose offsets point into the original block, often with its
// own previews), and tags that describe pixels, a profile or a place on the
// ground that no longer belong here. An XMP packet in the first directory
// is taken out (the output carries XMP in its own place); IPTC records
// there lose their location unless asked, and go whole when they do not
// parse.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "formats/formats.h"

namespace ravik {

namespace {

constexpr uint16_t kOrientation = 0x0112;
constexpr uint16_t kArtist = 0x013B;
constexpr uint16_t kCopyright = 0x8298;
constexpr uint16_t kTypeAscii = 2;
constexpr uint16_t kXmpTag = 0x02BC;
constexpr uint16_t kIptcTag = 0x83BB;
constexpr uint16_t kExifPointer = 0x8769;
constexpr uint16_t kGpsPointer = 0x8825;
constexpr uint16_t kInteropPointer = 0xA005;
constexpr uint16_t kColourSpace = 0xA001;
constexpr uint16_t kPixelWidth = 0xA002;
constexpr uint16_t kPixelHeight = 0xA003;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint16_t kTypeIfd = 13;

// A directory is read when its entries fit in this many bytes: all of a
// block's, and far more than any TIFF file's first directory needs.
constexpr uint64_t kMaxDirectoryBytes = kMaxExifBytes;

size_t type_size(uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;  // BYTE ASCII SBYTE UNDEFINED
        case 3: case 8: return 2;                  // SHORT SSHORT
        case 4: case 9: case 11: case 13: return 4;  // LONG SLONG FLOAT IFD
        case 5: case 10: case 12: return 8;        // RATIONAL SRATIONAL DOUBLE
        default: return 0;
    }
}

// Bytes of a TIFF structure at offsets from its header: an EXIF block in
// memory, or a TIFF file read through its stream.
class TiffBytes {
public:
    TiffBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit TiffBytes(InputStream& in) : in_(&in), size_(in.size()) {}

    uint64_t size() const { return size_; }
    // The n bytes at `at`; false when they are not all there.
    bool read(uint64_t at, void* to, size_t n) const {
        if (at > size_ || n > size_ - at) return false;
        if (n == 0) return true;
        if (data_) {
            std::memcpy(to, data_ + at, n);
            return true;
        }
        return in_->read_at(at, to, n);
    }

private:
    const uint8_t* data_ = nullptr;
    InputStream* in_ = nullptr;
    uint64_t size_;
};

struct ExifEntry {
    uint8_t raw[12];  // as stored
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t offset;  // the value field read as one LONG

    uint64_t bytes() const { return uint64_t{count} * type_size(type); }
};

// The reader: the header's byte order, directories, entries and values,
// every read checked against the bytes there are.
class ExifReader {
public:
    explicit ExifReader(const TiffBytes& bytes) : bytes_(bytes) {}

    // False when the bytes do not start with a TIFF header (classic TIFF,
    // either byte order).
    bool open() {
        uint8_t head[8];
        if (!bytes_.read(0, head, 8)) return false;
        if (std::memcmp(head, "MM\0*", 4) == 0)
            big_ = true;
        else if (std::memcmp(head, "II*\0", 4) != 0)
            return false;
        first_ = get32(head + 4);
        return true;
    }

    bool big_endian() const { return big_; }
    uint32_t first_directory() const { return first_; }
    uint64_t size() const { return bytes_.size(); }

    uint16_t get16(const uint8_t* p) const {
        return big_ ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
    }
    uint32_t get32(const uint8_t* p) const {
        return big_ ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
                    : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
    }

    // The number of entries the directory at `at` claims, and how many of
    // them lie inside the bytes; false when not even the count can be read.
    bool directory(uint64_t at, uint32_t& count, uint32_t& there) const {
        uint8_t n[2];
        if (!bytes_.read(at, n, 2)) return false;
        count = get16(n);
        const uint64_t room = std::min(bytes_.size() - at - 2, kMaxDirectoryBytes);
        there = static_cast<uint32_t>(std::min<uint64_t>(count, room / 12));
        return true;
    }

    // Entry i of the directory at `at`. With cut_value, an entry cut short
    // after the first two bytes of its value field is read too (the rest
    // as zeros): one SHORT value can still be read from it. Nothing is
    // allocated, so the orientation is read whatever memory is left.
    bool entry(uint64_t at, uint32_t i, ExifEntry& e, bool cut_value = false) const {
        const uint64_t from = at + 2 + uint64_t{i} * 12;
        if (i >= kMaxDirectoryBytes / 12) return false;
        std::memset(e.raw, 0, 12);
        if (!bytes_.read(from, e.raw, 12) && !(cut_value && bytes_.read(from, e.raw, 10))) return false;
        e.tag = get16(e.raw);
        e.type = get16(e.raw + 2);
        e.count = get32(e.raw + 4);
        e.offset = get32(e.raw + 8);
        return true;
    }

    // Whether an entry's value lies outside it, at its offset.
    static bool out_of_line(const ExifEntry& e) { return e.bytes() > 4; }

    // Whether the bytes hold an entry's value.
    bool inside(const ExifEntry& e) const {
        return !out_of_line(e) || (e.offset <= bytes_.size() && e.bytes() <= bytes_.size() - e.offset);
    }

    // The value of an entry, from the entry itself or from its offset;
    // false when it lies outside the bytes.
    bool value(const ExifEntry& e, std::vector<uint8_t>& out) const {
        const uint64_t n = e.bytes();
        if (!out_of_line(e)) {
            out.assign(e.raw + 8, e.raw + 8 + n);
            return true;
        }
        if (!inside(e)) return false;
        out.resize(static_cast<size_t>(n));
        return bytes_.read(e.offset, out.data(), out.size());
    }

    // The first entry of the first directory with this tag.
    bool find_in_first(uint16_t tag, ExifEntry& found) const {
        uint32_t count = 0, there = 0;
        if (!directory(first_, count, there)) return false;
        for (uint32_t i = 0; i < there; ++i)
            if (entry(first_, i, found) && found.tag == tag) return true;
        return false;
    }

private:
    const TiffBytes& bytes_;
    bool big_ = false;
    uint32_t first_ = 0;
};

// The TIFF header of a block as an EXIF segment holds it: a leading
// "Exif\0\0" is skipped; a block over the cap is not read at all.
bool block_bytes(const uint8_t*& data, size_t& size) {
    if (!data || size > kMaxExifBytes) return false;
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
        data += 6;
        size -= 6;
    }
    return size >= 8;
}

// Tags of the first directory that describe something this output does
// not hold: how a TIFF stores its pixels, their colours, where they lie on
// a map, and blocks of other programs' data.
bool structure_tag(uint16_t tag) {
    switch (tag) {
        case 0x00FE: case 0x00FF:                // subfile types
        case 0x0100: case 0x0101:                // width, length
        case 0x0102: case 0x0103: case 0x0106:   // bits, compression, photometric
        case 0x0107: case 0x0108: case 0x0109: case 0x010A:  // thresholding, cells, fill order
        case 0x0115: case 0x0116:                // samples per pixel, rows per strip
        case 0x0118: case 0x0119:                // min and max sample values
        case 0x011C:                             // planar configuration
        case 0x0120: case 0x0121:                // free offsets and byte counts
        case 0x0122: case 0x0123:                // grey response
        case 0x0124: case 0x0125:                // fax options
        case 0x012D:                             // transfer function
        case 0x013D:                             // predictor
        case 0x013E: case 0x013F:                // white point, primaries: the pixels are sRGB now
        case 0x0140: case 0x0141:                // colour map, halftone hints
        case 0x0142: case 0x0143:                // tile width and length
        case 0x0146: case 0x0147: case 0x0148:   // fax line counts
        case 0x014C: case 0x014D: case 0x014E:   // inks
        case 0x0150:                             // dot range
        case 0x0152: case 0x0153:                // extra samples, sample format
        case 0x0154: case 0x0155: case 0x0156:   // sample ranges, transfer range
        case 0x0157:                             // clip path
        case 0x015B:                             // JPEG tables
        case 0x0200: case 0x0203: case 0x0205: case 0x0206:  // old-style JPEG
        case 0x0207: case 0x0208: case 0x0209:
        case 0x0211: case 0x0212: case 0x0214:   // YCbCr coefficients, subsampling, reference
        case 0x8649:                             // Photoshop resources (previews, IPTC, paths)
        case 0x935C:                             // Photoshop layers
        case 0x830E: case 0x8482: case 0x85D8:   // GeoTIFF: the pixels' place on a map
        case 0x87AF: case 0x87B0: case 0x87B1:
        case 0xA480: case 0xA481:                // GDAL metadata and no-data value
            return true;
        default:
            return false;
    }
}

// Tags of any directory that describe something this output does not hold.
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

// Where an IPTC dataset's data starts and how long it is; false when the
// header at `at` does not parse.
bool iptc_dataset(const uint8_t* p, size_t n, size_t at, size_t& data_at, size_t& length) {
    if (n - at < 5 || p[at] != 0x1C) return false;
    const size_t size_field = size_t{p[at + 3]} << 8 | p[at + 4];
    data_at = at + 5;
    if (size_field & 0x8000) {
        // An extended dataset: the low bits count the length's own bytes.
        const size_t digits = size_field & 0x7FFF;
        if (digits == 0 || digits > 4 || n - data_at < digits) return false;
        length = 0;
        for (size_t i = 0; i < digits; ++i) length = length << 8 | p[data_at + i];
        data_at += digits;
    } else {
        length = size_field;
    }
    return length <= n - data_at;
}

// The datasets of the application record that say where a picture was
// taken or shows: location code and name, city, sub-location,
// province or state, country code and name.
bool iptc_location(uint8_t record, uint8_t dataset) {
    if (record != 2) return false;
    switch (dataset) {
        case 26: case 27: case 90: case 92: case 95: case 100: case 101: return true;
        default: return false;
    }
}

// IPTC-NAA records (the first directory's tag 0x83BB): datasets of 0x1C,
// record, dataset number, a big-endian length (with its top bit set, the
// count of the length's own bytes that follow) and the data; zero bytes may
// pad the end. The location datasets go unless keep_gps; false when the
// records do not parse.
bool scrub_iptc(const uint8_t* data, size_t size, bool keep_gps, std::vector<uint8_t>& out) {
    out.clear();
    size_t at = 0;
    while (at < size) {
        if (data[at] == 0) {
            // Padding ends the records: only more of it may follow.
            for (size_t i = at; i < size; ++i)
                if (data[i] != 0) return false;
            break;
        }
        size_t data_at = 0, length = 0;
        if (!iptc_dataset(data, size, at, data_at, length)) return false;
        const size_t end = data_at + length;
        if (keep_gps || !iptc_location(data[at + 1], data[at + 2])) out.insert(out.end(), data + at, data + end);
        at = end;
    }
    return true;
}

enum class Directory { kMain, kExif, kGps, kInterop };

// The credits as the first directory's entries, in the order of their tags.
std::vector<std::pair<uint16_t, std::string>> credits(const Credits& c) {
    std::vector<std::pair<uint16_t, std::string>> out;
    if (!c.artist.empty()) out.emplace_back(kArtist, c.artist);
    if (!c.copyright.empty()) out.emplace_back(kCopyright, c.copyright);
    return out;
}

class ExifRewriter {
public:
    ExifRewriter(const ExifReader& in, const ExifEdit& edit, std::vector<uint8_t>& out)
        : in_(in), big_(in.big_endian()), edit_(edit), out_(out) {}

    // Writes the directory at `at` of the input and those it points to;
    // the offset of the copy in the output, 0 when the directory cannot be
    // read or the output would grow past its cap.
    uint32_t directory(uint32_t at, Directory kind) {
        uint32_t count = 0, there = 0;
        if (!in_.directory(at, count, there) || there != count || count == 0) return 0;
        std::vector<Kept> kept;
        kept.reserve(count);
        uint64_t pending = 0;  // bytes of the values kept so far
        for (uint32_t i = 0; i < count; ++i) {
            ExifEntry e;
            if (!in_.entry(at, i, e)) return 0;
            const uint16_t tag = e.tag, type = e.type;
            if (dropped_tag(tag) || type_size(type) == 0) continue;
            if (kind == Directory::kMain && (structure_tag(tag) || tag == kXmpTag || credited(tag))) continue;
            Kept k{{}, {}};
            std::memcpy(k.entry, e.raw, 12);
            const bool pointer = (type == kTypeLong || type == kTypeIfd) && e.count == 1;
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
            } else if (kind == Directory::kExif && (tag == kPixelWidth || tag == kPixelHeight) &&
                       (tag == kPixelWidth ? edit_.width : edit_.height) > 0) {
                const uint32_t side = static_cast<uint32_t>(tag == kPixelWidth ? edit_.width : edit_.height);
                set_entry(k.entry, side > 0xFFFF ? kTypeLong : kTypeShort, side);
            } else {
                rewritten = false;
            }
            if (child == kind && (tag == kExifPointer || tag == kGpsPointer || tag == kInteropPointer)) continue;
            if (child != kind) {
                // Each directory is walked once, however many entries point
                // to it; it is written before the one pointing to it, so
                // that an unreadable one simply loses its pointer.
                bool& walked = walked_[static_cast<int>(child)];
                if (walked) continue;
                walked = true;
                const uint32_t written = pointer && e.offset < in_.size() ? directory(e.offset, child) : 0;
                if (failed_) return 0;
                if (written == 0) continue;
                encode32(k.entry + 8, written);
            } else if (!rewritten) {
                const uint64_t bytes = e.bytes();
                const bool iptc = kind == Directory::kMain && tag == kIptcTag;
                if (ExifReader::out_of_line(e) && !in_.inside(e)) continue;  // outside the block
                if (ExifReader::out_of_line(e) || iptc) {
                    // A value the output could not hold fails the block as
                    // its copy would; it is not read first.
                    if (bytes > kMaxWrittenExifBytes || pending + bytes + out_.size() > kMaxWrittenExifBytes) {
                        failed_ = true;
                        return 0;
                    }
                    if (!in_.value(e, k.value)) continue;  // unreadable
                    if (iptc && !scrub_iptc_value(k)) continue;
                    pending += k.value.size();
                }
            }
            kept.push_back(std::move(k));
        }
        if (kind == Directory::kMain) {
            for (const auto& credit : credits(edit_.credits)) {
                Kept k{{}, {}};
                encode16(k.entry, credit.first);
                encode16(k.entry + 2, kTypeAscii);
                encode32(k.entry + 4, static_cast<uint32_t>(credit.second.size() + 1));
                k.value.assign(credit.second.begin(), credit.second.end());
                k.value.push_back(0);
                if (k.value.size() <= 4) {
                    std::memcpy(k.entry + 8, k.value.data(), k.value.size());
                    k.value.clear();
                }
                pending += k.value.size();
                kept.push_back(std::move(k));
            }
            // Entries go in the order of their tags.
            std::stable_sort(kept.begin(), kept.end(),
                             [this](const Kept& a, const Kept& b) { return get16(a.entry) < get16(b.entry); });
        }
        if (pending + out_.size() > kMaxWrittenExifBytes) {
            failed_ = true;
            return 0;
        }
        if (kept.empty()) return 0;
        const size_t start = align();
        if (!room(2 + kept.size() * 12 + 4)) return 0;
        put16(static_cast<uint16_t>(kept.size()));
        for (const Kept& k : kept) out_.insert(out_.end(), k.entry, k.entry + 12);
        put32(0);  // no next directory: the thumbnail's is not carried
        for (size_t i = 0; i < kept.size(); ++i) {
            if (kept[i].value.empty()) continue;
            const size_t value_at = align();
            if (!room(kept[i].value.size())) return 0;
            out_.insert(out_.end(), kept[i].value.begin(), kept[i].value.end());
            encode32(&out_[start + 2 + i * 12 + 8], static_cast<uint32_t>(value_at));
        }
        return static_cast<uint32_t>(start);
    }

    bool failed() const { return failed_; }

private:
    struct Kept {
        uint8_t entry[12];
        std::vector<uint8_t> value;  // out of the entry; empty: in it
    };

    // IPTC records scrubbed, padded to whole values of the entry's type and
    // always written out of the entry (so that a second rewrite reads the
    // same); false when they go.
    bool scrub_iptc_value(Kept& k) {
        std::vector<uint8_t> scrubbed;
        if (!scrub_iptc(k.value.data(), k.value.size(), edit_.keep_gps, scrubbed) || scrubbed.empty()) return false;
        const uint16_t type = get_type(k.entry);
        const size_t unit = type_size(type);
        // Four bytes or fewer would fit in the entry: pad past them.
        while (scrubbed.size() % unit != 0 || scrubbed.size() <= 4) scrubbed.push_back(0);
        encode32(k.entry + 4, static_cast<uint32_t>(scrubbed.size() / unit));
        k.value = std::move(scrubbed);
        return true;
    }
    uint16_t get16(const uint8_t* p) const {
        return big_ ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
    }
    uint16_t get_type(const uint8_t* entry) const { return get16(entry + 2); }
    // A tag the edit's credits replace.
    bool credited(uint16_t tag) const {
        return (tag == kArtist && !edit_.credits.artist.empty()) ||
               (tag == kCopyright && !edit_.credits.copyright.empty());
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

    const ExifReader& in_;
    const bool big_;
    const ExifEdit& edit_;
    std::vector<uint8_t>& out_;
    bool walked_[4] = {false, false, false, false};
    bool failed_ = false;
};

// A block holding the credits alone: a little-endian TIFF header and one
// directory, with the tags every EXIF block of a JPEG needs (72 pixels to
// the inch, YCbCr samples centred), in the order of their tags.
void credit_block(const Credits& c, std::vector<uint8_t>& out) {
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::string value;  // its bytes, in the entry when four or fewer
    };
    const std::string rational_72("\x48\0\0\0\x01\0\0\0", 8), inches("\x02\0", 2), centred("\x01\0", 2);
    std::vector<Entry> entries = {{0x011A, 5, 1, rational_72},
                                  {0x011B, 5, 1, rational_72},
                                  {0x0128, kTypeShort, 1, inches},
                                  {0x0213, kTypeShort, 1, centred}};
    for (const auto& credit : credits(c))
        entries.push_back({credit.first, kTypeAscii, static_cast<uint32_t>(credit.second.size() + 1),
                           credit.second + std::string(1, '\0')});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    out.assign({'I', 'I', 42, 0, 8, 0, 0, 0});
    auto put16 = [&](size_t at, uint32_t v) {
        out[at] = static_cast<uint8_t>(v);
        out[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    out.resize(8 + 2 + entries.size() * 12 + 4, 0);
    put16(8, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t at = 10 + i * 12;
        const Entry& e = entries[i];
        put16(at, e.tag);
        put16(at + 2, e.type);
        put32(at + 4, e.count);
        if (e.value.size() <= 4) {
            std::memcpy(&out[at + 8], e.value.data(), e.value.size());
            continue;
        }
        if (out.size() & 1) out.push_back(0);
        put32(at + 8, static_cast<uint32_t>(out.size()));
        out.insert(out.end(), e.value.begin(), e.value.end());
    }
}

bool rewrite(const ExifReader& in, const ExifEdit& edit, std::vector<uint8_t>& out) noexcept {
    out.clear();
    try {
        const bool big = in.big_endian();
        out.reserve(std::min<uint64_t>(in.size(), kMaxWrittenExifBytes));
        out.insert(out.end(), {static_cast<uint8_t>(big ? 'M' : 'I'), static_cast<uint8_t>(big ? 'M' : 'I'),
                               static_cast<uint8_t>(big ? 0 : 42), static_cast<uint8_t>(big ? 42 : 0)});
        out.insert(out.end(), {0, 0, 0, 0});
        ExifRewriter w(in, edit, out);
        const uint32_t first = in.first_directory();
        const uint32_t at = first < in.size() ? w.directory(first, Directory::kMain) : 0;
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

}  // namespace

int exif_orientation(const uint8_t* exif, size_t size) {
    if (!block_bytes(exif, size)) return 1;
    const TiffBytes bytes(exif, size);
    ExifReader r(bytes);
    if (!r.open()) return 1;
    // Only the first directory is read: that is where the tag belongs. The
    // walk stops at the first entry that is not all there.
    uint32_t count = 0, there = 0;
    if (!r.directory(r.first_directory(), count, there)) return 1;
    ExifEntry e;
    for (uint32_t i = 0; i < count && r.entry(r.first_directory(), i, e, i == there); ++i) {
        if (e.tag != kOrientation) continue;
        const uint16_t value = r.get16(e.raw + 8);
        if (e.type != kTypeShort || e.count != 1 || value < 1 || value > 8) return 1;
        return value;
    }
    return 1;
}

bool exif_has_gps(const uint8_t* exif, size_t size) {
    if (!block_bytes(exif, size)) return false;
    const TiffBytes bytes(exif, size);
    ExifReader r(bytes);
    ExifEntry gps;
    uint32_t count = 0, there = 0;
    return r.open() && r.find_in_first(kGpsPointer, gps) && gps.count == 1 &&
           (gps.type == kTypeLong || gps.type == kTypeIfd) && r.directory(gps.offset, count, there) && there > 0;
}

bool rewrite_exif(const uint8_t* exif, size_t size, const ExifEdit& edit, std::vector<uint8_t>& out) noexcept {
    out.clear();
    if (block_bytes(exif, size)) {
        const TiffBytes bytes(exif, size);
        ExifReader r(bytes);
        if (r.open() && !rewrite(r, edit, out)) return false;
    }
    if (!out.empty() || edit.credits.empty()) return true;
    try {
        credit_block(edit.credits, out);
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    return true;
}

bool exif_xmp(const uint8_t* exif, size_t size, std::vector<uint8_t>& out) noexcept {
    out.clear();
    if (!block_bytes(exif, size)) return true;
    const TiffBytes bytes(exif, size);
    ExifReader r(bytes);
    ExifEntry e{};
    try {
        if (!r.open() || !r.find_in_first(kXmpTag, e) || type_size(e.type) != 1 || e.bytes() > kMaxXmpBytes ||
            !r.value(e, out))
            out.clear();
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    return true;
}

namespace {

// What a decoder that turns the picture itself hands on: GPS and sizes
// stay for the output's own rewrite to decide.
ExifEdit decoded_edit() {
    ExifEdit edit;
    edit.keep_gps = true;
    return edit;
}

}  // namespace

bool upright_exif(const uint8_t* exif, size_t size, std::vector<uint8_t>& out) noexcept {
    return rewrite_exif(exif, size, decoded_edit(), out);
}

bool tiff_exif(InputStream& in, std::vector<uint8_t>& out) noexcept {
    out.clear();
    const TiffBytes bytes(in);
    ExifReader r(bytes);
    if (!r.open()) return true;
    return rewrite(r, decoded_edit(), out);
}

}  // namespace ravik
