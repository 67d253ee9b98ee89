// The table of formats, and what is asked of all of them at once: which
// format a buffer holds, which format a name names, the words of messages.
// Content decides the decoder; names and the selector the encoder.
#include <cstring>
#include <string>
#include <vector>

#include "formats/formats.h"

namespace ravik {

// Answers questions about a format by looking up its record in one constant table of pointers, so
// nothing here switches on a format code. Questions that start from a code go through
// format_record, and an unknown code yields a null pointer, false, an empty string or kFormatNone.
// Questions that start from bytes or a file name scan the table in order, and the first record
// that matches wins. A null encoder pointer in a record marks a format that is only read, which
// the writer queries test before they look further. The functions keep no mutable state and need
// no order of calls.
extern const FormatRecord kJpegRecord;
extern const FormatRecord kPngRecord;
extern const FormatRecord kBmpRecord;
extern const FormatRecord kWebpRecord;
extern const FormatRecord kAvifRecord;
extern const FormatRecord kHeifRecord;
extern const FormatRecord kGifRecord;
extern const FormatRecord kTiffRecord;
extern const FormatRecord kJxlRecord;
extern const Transcoder kJpegToJxl;

namespace {

// Every format, in the order messages list them (and names are read by).
const FormatRecord* const kRecords[] = {&kJpegRecord, &kPngRecord,  &kBmpRecord, &kWebpRecord, &kAvifRecord,
                                        &kHeifRecord, &kGifRecord, &kTiffRecord, &kJxlRecord};

// The lossless transcodings between formats.
const Transcoder* const kTranscoders[] = {&kJpegToJxl};

// Only `a` is folded, so `lower` must already be in lower case: an upper-case letter there could
// never match.
bool equals_ascii_nocase(const char* a, const char* lower) {
    for (; *a && *lower; ++a, ++lower) {
        char c = *a;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *lower) return false;
    }
    // Both strings must end together, which rejects prefixes: "jpe" against "jpeg" stops with 'g'
    // unread.
    return *a == '\0' && *lower == '\0';
}

// The C interface's output selectors, 0 up; GIF and BMP are reached by
// their names.
constexpr FormatCode kSelectors[] = {kFormatPng, kFormatJpeg, kFormatWebp, kFormatAvif};

// "a, b, c" + last_joiner + "d".
std::string listed(const std::vector<std::string>& items, const char* last_joiner) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        // The last joiner replaces the comma before the final item: two items give "a and b",
        // three "a, b and c". One item gets no joiner, and an empty list gives an empty string.
        if (i > 0) out += i + 1 == items.size() ? last_joiner : ", ";
        out += items[i];
    }
    return out;
}

}  // namespace

const FormatRecord* format_record(FormatCode code) {
    for (const FormatRecord* r : kRecords)
        if (r->code == code) return r;
    return nullptr;
}

const FormatRecord* const* format_records(size_t& count) {
    // The count comes from the array itself, so it follows the table when a record is added. The
    // caller gets a pointer to static storage and frees nothing.
    count = sizeof kRecords / sizeof kRecords[0];
    return kRecords;
}

// The search is by source format alone, so only the first entry for a given source can be found.
const Transcoder* transcoder_from(FormatCode from) {
    for (const Transcoder* t : kTranscoders)
        if (t->from == from) return t;
    return nullptr;
}

// Table order decides if two records were to accept the same bytes.
FormatCode detect_format(const uint8_t* d, size_t n) {
    for (const FormatRecord* r : kRecords)
        if (r->identify(d, n)) return r->code;
    return kFormatNone;
}

bool read_header_facts(const uint8_t* data, size_t size, HeaderFacts& out) {
    // Reset first, so bytes that no record identifies leave the defaults (0x0) and not the facts
    // of an earlier call.
    out = HeaderFacts();
    const FormatRecord* record = format_record(detect_format(data, size));
    if (!record) return false;
    InputStream in;
    in.open_memory(data, size);
    return record->read_header(in, out);
}

std::string unsupported_reason(const uint8_t* data, size_t size) {
    // Lengths are stored because a signature may contain NUL bytes, at which strlen would stop;
    // the size is compared before memcmp reads that far.
    static const struct {
        const char* magic;
        size_t length;
        const char* name;
    } kOthers[] = {{"\0\0\0\fjP  ", 8, "JPEG 2000"}, {"\xFF\x4F\xFF\x51", 4, "JPEG 2000"}, {"8BPS", 4, "Photoshop"}};
    const std::string readable = readable_formats_text();
    const char* name = nullptr;
    for (const auto& o : kOthers)
        if (!name && size >= o.length && std::memcmp(data, o.magic, o.length) == 0) name = o.name;
    // PBM, PGM, PPM, PAM: "P1".."P7" and a white space.
    if (size >= 3 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7' && data[2] != 0 &&
        std::strchr(" \t\r\n", data[2]))
        name = "PNM";
    if (name) return std::string("a ") + name + " picture (ravik reads " + readable + ")";
    return "not a picture ravik reads (" + readable + ")";
}

// The last '.' is sought in the whole path, directories included: "a.png/b" yields "png/b", which
// is compared whole and so is not taken for "png".
FormatCode fmt_from_ext(const char* path) {
    const char* dot = std::strrchr(path, '.');
    if (!dot || dot[1] == '\0') return kFormatNone;
    for (const FormatRecord* r : kRecords)
        for (const char* const* e = r->extensions; *e; ++e)
            if (equals_ascii_nocase(dot + 1, *e)) return r->code;
    return kFormatNone;
}

const char* format_title(FormatCode code) {
    const FormatRecord* r = format_record(code);
    return r ? r->title : nullptr;
}

std::string readable_formats_text() {
    std::vector<std::string> items;
    for (const FormatRecord* r : kRecords) items.emplace_back(r->title);
    return listed(items, " and ");
}

// The directory is cut off first, so a dot in "a.d/photo" is not taken for an extension. An
// extension that no record lists also gives true, since its kFormatNone has no writer.
bool has_unwritable_extension(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const char* dot = std::strrchr(base, '.');
    return dot && dot != base && dot[1] != '\0' && !has_writer(fmt_from_ext(base));
}

std::string written_extensions_text() {
    std::vector<std::string> items;
    for (const FormatRecord* r : kRecords)
        if (r->encoder)
            for (const char* const* e = r->extensions; *e; ++e) items.push_back(std::string(".") + *e);
    return listed(items, " and ");
}

bool has_writer(FormatCode code) {
    const FormatRecord* r = format_record(code);
    return r && r->encoder;
}

bool writes_frames(FormatCode code) {
    const FormatRecord* r = format_record(code);
    return r && r->encoder && r->encoder->write_frames;
}

std::string holds_no_animation(FormatCode code) {
    std::vector<std::string> writers;
    for (const FormatRecord* r : kRecords)
        if (writes_frames(r->code)) writers.emplace_back(r->title);
    const char* title = format_title(code);
    return std::string(title ? title : "this format") + " holds no animation (" + listed(writers, " and ") + " do)";
}

FormatCode automatic_output(FormatCode input, Frames frames) {
    const FormatRecord* r = format_record(input);
    if (!r) return kFormatNone;
    // Both directions are required: a format whose frames can be read but not written falls
    // through to its record's choice.
    if (frames == Frames::kAll && r->open_frames && writes_frames(input)) return input;
    return r->automatic_output;
}

FormatCode format_from_selector(int selector) {
    // The selector is an index into kSelectors, whose order is therefore part of the interface: 2
    // gives kFormatWebp, while -1 and 4 are out of range.
    if (selector < 0 || static_cast<size_t>(selector) >= sizeof kSelectors / sizeof kSelectors[0]) return kFormatNone;
    return kSelectors[selector];
}

const char* output_extension(FormatCode code) { return has_writer(code) ? format_extension(code) : nullptr; }

const char* format_extension(FormatCode code) {
    const FormatRecord* r = format_record(code);
    return r ? r->extensions[0] : nullptr;
}

std::string encoder_refusal(FormatCode code, int64_t width, int64_t height) {
    const FormatRecord* r = format_record(code);
    // Empty here means only that no limit was broken, so a format without an encoder also gets it;
    // has_writer tells the two apart.
    if (!r || !r->encoder) return std::string();
    const FormatEncoder& e = *r->encoder;
    // A side equal to the limit passes. When both sides are over, only the width is reported: with
    // limits of 100x100, 200x300 gives "at most 100 pixels wide".
    const char* side = width > e.max_width ? "wide" : height > e.max_height ? "high" : nullptr;
    if (!side) return std::string();
    const int32_t most = width > e.max_width ? e.max_width : e.max_height;
    return std::string(r->title) + " pictures are at most " + std::to_string(most) + " pixels " + side;
}

std::string encoder_refusal(FormatCode code, int64_t width, int64_t height, const Options& options) {
    std::string reason = encoder_refusal(code, width, height);
    // The controls are consulted only when the size fits, so a size refusal hides any refusal of
    // an option.
    if (reason.empty()) reason = control_refusal(code, options).reason;
    return reason;
}

ControlRefusal control_refusal(FormatCode code, const Options& options) {
    const FormatRecord* r = format_record(code);
    if (!r || !r->encoder || !r->encoder->refuse_controls) return ControlRefusal();
    return r->encoder->refuse_controls(options);
}

}  // namespace ravik
