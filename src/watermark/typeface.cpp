// Text in a font from a file or fontconfig. When the text is set, every
// character gets a font (the chosen one, or the first of fontconfig's
// fallbacks that has it), FriBidi's bidi algorithm puts the characters in
// visual order, and the text is cut into runs of one font, script and
// direction; every font file is read into memory then. Rendering shapes
// each run with HarfBuzz at the line's size (the font's own advances, not
// rounded glyph by glyph, so that the line keeps its width) and rasterises
// each distinct glyph once with FreeType, hinted as it hints by default, at
// the nearest whole pixel, into one coverage mask (the maximum where glyphs
// overlap, as a joined script's strokes do).
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <fribidi.h>
#include <hb-ft.h>
#include <hb-ot.h>
#include <hb.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <type_traits>
#include <utility>

#include "formats/formats.h"
#include "formats/libraries.h"
#include "io/io.h"
#include "result.h"
#include "watermark/font.h"

namespace ravik {

namespace {

// The functions of the font libraries this file calls, bound when they are
// loaded (load_fonts: a run whose watermark is set in a font of the user's).
#define RAVIK_FREETYPE_FUNCTIONS(X) \
    X(FT_Done_Face) X(FT_Done_FreeType) X(FT_Get_Char_Index) X(FT_Init_FreeType) X(FT_Load_Glyph) \
    X(FT_New_Memory_Face) X(FT_Outline_Get_CBox) X(FT_Render_Glyph) X(FT_Select_Charmap) X(FT_Set_Char_Size) \
    X(FT_Set_Transform)

struct FreeTypeFunctions {
    RAVIK_FREETYPE_FUNCTIONS(RAVIK_LIBRARY_MEMBER)
};
FreeTypeFunctions s_freetype;
const FreeTypeFunctions& freetype() { return s_freetype; }

#define RAVIK_HARFBUZZ_FUNCTIONS(X) \
    X(hb_blob_create) X(hb_blob_destroy) X(hb_buffer_add_codepoints) X(hb_buffer_allocation_successful) \
    X(hb_buffer_clear_contents) X(hb_buffer_create) X(hb_buffer_destroy) X(hb_buffer_get_glyph_infos) \
    X(hb_buffer_get_glyph_positions) X(hb_buffer_set_direction) X(hb_buffer_set_language) \
    X(hb_buffer_set_script) X(hb_face_create) X(hb_face_destroy) X(hb_font_create) X(hb_font_destroy) \
    X(hb_font_set_var_named_instance) X(hb_ft_font_changed) X(hb_ft_font_create_referenced) \
    X(hb_ft_font_set_load_flags) X(hb_language_get_default) X(hb_shape) X(hb_unicode_funcs_get_default) \
    X(hb_unicode_general_category) X(hb_unicode_script)

struct HarfBuzzFunctions {
    RAVIK_HARFBUZZ_FUNCTIONS(RAVIK_LIBRARY_MEMBER)
};
HarfBuzzFunctions s_harfbuzz;
const HarfBuzzFunctions& harfbuzz() { return s_harfbuzz; }

#define RAVIK_FRIBIDI_FUNCTIONS(X) \
    X(fribidi_get_bidi_types) X(fribidi_get_bracket_types) X(fribidi_get_par_embedding_levels_ex) \
    X(fribidi_reorder_line)

struct FriBidiFunctions {
    RAVIK_FRIBIDI_FUNCTIONS(RAVIK_LIBRARY_MEMBER)
};
FriBidiFunctions s_fribidi;
const FriBidiFunctions& fribidi() { return s_fribidi; }

#define RAVIK_FONTCONFIG_FUNCTIONS(X) \
    X(FcCharSetAddChar) X(FcCharSetCreate) X(FcCharSetDestroy) X(FcCharSetHasChar) X(FcConfigSubstitute) \
    X(FcDefaultSubstitute) X(FcFontMatch) X(FcFontSetDestroy) X(FcFontSort) X(FcInit) X(FcNameParse) \
    X(FcPatternAddCharSet) X(FcPatternAddInteger) X(FcPatternAddString) X(FcPatternCreate) X(FcPatternDestroy) \
    X(FcPatternDuplicate) X(FcPatternGetBool) X(FcPatternGetCharSet) X(FcPatternGetInteger) \
    X(FcPatternGetString)

struct FontconfigFunctions {
    RAVIK_FONTCONFIG_FUNCTIONS(RAVIK_LIBRARY_MEMBER)
};
FontconfigFunctions s_fontconfig;
const FontconfigFunctions& fontconfig() { return s_fontconfig; }


constexpr FT_Int32 kLoadFlags = FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP;
// Fonts a text may draw on besides its own: one per script it mixes, at most.
constexpr size_t kMaxFallbacks = 16;
// The size a text is rendered at once when it is set, to see that the
// font's glyphs load.
constexpr int kTrialLine = 32;
// What a font may claim: its line from half an em to four, a glyph at most
// four ems and 16 pixels across (a larger one is left out), its ink within
// four lines above and below the line.
constexpr double kMinLineEm = 0.5, kMaxLineEm = 4.0;
constexpr int kMaxGlyphEms = 4;

struct LibraryDone {
    void operator()(FT_Library lib) const noexcept { freetype().FT_Done_FreeType(lib); }
};
using Library = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDone>;

struct PatternDone {
    void operator()(FcPattern* p) const noexcept { fontconfig().FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDone>;

struct FontSetDone {
    void operator()(FcFontSet* s) const noexcept { fontconfig().FcFontSetDestroy(s); }
};

struct BufferDone {
    void operator()(hb_buffer_t* b) const noexcept { harfbuzz().hb_buffer_destroy(b); }
};

// One font file in memory and the face FreeType reads from it.
struct Font {
    InputBytes bytes;
    std::string file;  // empty for bytes handed over
    long index = 0;
    FT_Face face = nullptr;
    hb_font_t* sized = nullptr;   // over the face at the size it was last set to, unhinted metrics
    hb_font_t* plain = nullptr;   // design units, unhinted: for estimates
    FT_F26Dot6 size = 0;          // the face's size, 0: not set

    Font() = default;
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    ~Font() {
        if (sized) harfbuzz().hb_font_destroy(sized);
        if (plain) harfbuzz().hb_font_destroy(plain);
        if (face) freetype().FT_Done_Face(face);
    }

    bool has(uint32_t c) const { return freetype().FT_Get_Char_Index(face, c) != 0; }
};

// A face of `size` bytes at `data`, which stay where they are as long as
// the face lives; null with reason set when FreeType cannot use it.
std::unique_ptr<Font> face_of(FT_Library lib, InputBytes bytes, long index, std::string& reason) {
    auto font = std::make_unique<Font>();
    font->bytes = std::move(bytes);
    font->index = index;
    const auto* data = font->bytes.data.get();
    const FT_Error e = freetype().FT_New_Memory_Face(lib, data, static_cast<FT_Long>(font->bytes.size), index, &font->face);
    if (e != 0) {
        font->face = nullptr;
        // FreeType's other errors say no more to a user: a file cut short
        // or damaged is not a font it reads either.
        reason = "not a font file FreeType reads";
        return nullptr;
    }
    FT_Face f = font->face;
    if (!FT_IS_SCALABLE(f)) {
        reason = "a bitmap font, which cannot be scaled";
        return nullptr;
    }
    if (f->num_glyphs <= 1 || f->num_charmaps == 0) {
        reason = "the font has no glyphs";
        return nullptr;
    }
    if (!f->charmap || f->charmap->encoding != FT_ENCODING_UNICODE) {
        if (freetype().FT_Select_Charmap(f, FT_ENCODING_UNICODE) != 0 && freetype().FT_Select_Charmap(f, FT_ENCODING_MS_SYMBOL) != 0) {
            reason = "the font maps no characters to its glyphs";
            return nullptr;
        }
    }
    hb_blob_t* blob = harfbuzz().hb_blob_create(reinterpret_cast<const char*>(data), static_cast<unsigned>(font->bytes.size),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* hb_face = harfbuzz().hb_face_create(blob, static_cast<unsigned>(index & 0xFFFF));
    harfbuzz().hb_blob_destroy(blob);
    font->plain = harfbuzz().hb_font_create(hb_face);
    harfbuzz().hb_face_destroy(hb_face);
    if (index >> 16 > 0) harfbuzz().hb_font_set_var_named_instance(font->plain, static_cast<unsigned>((index >> 16) - 1));
    font->sized = harfbuzz().hb_ft_font_create_referenced(f);
    harfbuzz().hb_ft_font_set_load_flags(font->sized, kLoadFlags | FT_LOAD_NO_HINTING);
    return font;
}

// A run of the text in visual order: characters [start, start + length) in
// one font, script and direction.
struct Run {
    size_t start = 0, length = 0;
    size_t font = 0;
    hb_script_t script = HB_SCRIPT_COMMON;
    bool rtl = false;
};

// A glyph rasterised: its coverage and where it stands from its origin.
struct GlyphInk {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<uint8_t> alpha;
    bool loaded = false;
};

bool mark(hb_unicode_general_category_t gc) {
    return gc == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK || gc == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK ||
           gc == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK;
}

// Characters that draw nothing but steer shaping (joiners, variation
// selectors, direction marks): they stay in their neighbour's font.
bool steering(uint32_t c) {
    return c == 0x00AD || c == 0x034F || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) ||
           c == 0xFEFF || (c >= 0xE0100 && c <= 0xE01EF);
}

// Whether a loaded glyph's outline fits the box a glyph of an em of `size`
// (26.6) may take.
bool reasonable(FT_GlyphSlot slot, FT_F26Dot6 size) {
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return true;
    FT_BBox box;
    freetype().FT_Outline_Get_CBox(&slot->outline, &box);
    const int64_t most = int64_t{size} * kMaxGlyphEms + 16 * 64;
    return int64_t{box.xMax} - box.xMin <= most && int64_t{box.yMax} - box.yMin <= most;
}

// 26.6 fixed point to the nearest whole pixel, halves up.
int pixel(hb_position_t v) { return static_cast<int>(std::floor((static_cast<double>(v) + 32.0) / 64.0)); }

// Family names compared as fontconfig compares them: case and spaces aside.
bool same_family(const FcChar8* a, const FcChar8* b) {
    auto next = [](const FcChar8*& p) {
        while (*p == ' ') ++p;
        const unsigned char c = *p;
        if (c) ++p;
        return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
    };
    for (;;) {
        const int x = next(a), y = next(b);
        if (x != y) return false;
        if (x == 0) return true;
    }
}

// The families a fontconfig pattern names that stand for others.
bool generic_family(const FcChar8* family) {
    static const char* const kGeneric[] = {"sans-serif", "sans", "serif", "monospace", "mono", "cursive",
                                           "fantasy", "system-ui", "emoji", "math"};
    for (const char* g : kGeneric)
        if (same_family(family, reinterpret_cast<const FcChar8*>(g))) return true;
    return false;
}

bool font_file_name(const std::string& name) {
    if (name.find('/') != std::string::npos) return true;
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    static const char* const kExtensions[] = {"ttf", "otf", "ttc", "otc", "pfb", "pfa", "woff", "woff2", "dfont"};
    for (const char* e : kExtensions)
        if (ext == e) return true;
    return false;
}

bool read_font_file(const std::string& path, InputBytes& bytes, std::string& reason) {
    Result r;
    if (read_input(path, bytes, r)) return true;
    reason = r.reason.empty() ? "cannot be read" : r.reason;
    return false;
}

}  // namespace

struct SetText::State {
    Library lib;  // first: destroyed after the fonts
    std::vector<std::unique_ptr<Font>> fonts;  // [0] the text's own
    std::vector<uint32_t> text;                // code points
    std::vector<Run> runs;                     // in visual order
    std::vector<std::string> missing;
    // The own font's line in em: its ascent and descent, and their sum.
    double ascent = 0.8, line = 1.0;
    double width = 0;  // the text's advance in em, unhinted
    // Of the last rendering: glyphs that loaded and that did not.
    size_t loaded = 0, failed = 0;
    bool fallbacks = true;  // fontconfig's fonts fill in what the own one lacks

    Font& own() { return *fonts[0]; }

    // The metrics that fill the line: the font's ascender and descender,
    // else its bounding box, else the em; a line of half an em to four, so
    // that no font's claims make its glyphs huge or vanish.
    void measure() {
        const FT_Face f = own().face;
        const double em = f->units_per_EM > 0 ? f->units_per_EM : 1000.0;
        double asc = f->ascender, desc = -static_cast<double>(f->descender);
        if (!(asc + desc > 0)) asc = f->bbox.yMax, desc = -static_cast<double>(f->bbox.yMin);
        if (!(asc + desc > 0) || asc < 0) asc = 0.8 * em, desc = 0.2 * em;
        line = std::clamp((asc + desc) / em, kMinLineEm, kMaxLineEm);
        ascent = std::clamp(asc / em, 0.0, line);
    }

    // The index of a font that has c, read through fontconfig's fallback
    // list for the own font's family and style; none: -1.
    long fallback(uint32_t c) {
        for (size_t i = 1; i < fonts.size(); ++i)
            if (fonts[i]->has(c)) return static_cast<long>(i);
        if (!fallbacks || fonts.size() > kMaxFallbacks || !fontconfig().FcInit()) return -1;
        Pattern p(fontconfig().FcPatternCreate());
        if (!p) throw std::bad_alloc();
        const FT_Face f = own().face;
        if (f->family_name) fontconfig().FcPatternAddString(p.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(f->family_name));
        fontconfig().FcPatternAddInteger(p.get(), FC_WEIGHT, (f->style_flags & FT_STYLE_FLAG_BOLD) ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        fontconfig().FcPatternAddInteger(p.get(), FC_SLANT, (f->style_flags & FT_STYLE_FLAG_ITALIC) ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        FcCharSet* wanted = fontconfig().FcCharSetCreate();
        if (!wanted) throw std::bad_alloc();
        fontconfig().FcCharSetAddChar(wanted, c);
        fontconfig().FcPatternAddCharSet(p.get(), FC_CHARSET, wanted);
        fontconfig().FcCharSetDestroy(wanted);
        fontconfig().FcConfigSubstitute(nullptr, p.get(), FcMatchPattern);
        fontconfig().FcDefaultSubstitute(p.get());
        FcResult result;
        const std::unique_ptr<FcFontSet, FontSetDone> set(fontconfig().FcFontSort(nullptr, p.get(), FcFalse, nullptr, &result));
        if (!set) return -1;
        for (int i = 0; i < set->nfont; ++i) {
            FcPattern* font = set->fonts[i];
            FcCharSet* chars = nullptr;
            FcBool outline = FcTrue;
            FcChar8* file = nullptr;
            int index = 0;
            if (fontconfig().FcPatternGetCharSet(font, FC_CHARSET, 0, &chars) != FcResultMatch || !fontconfig().FcCharSetHasChar(chars, c))
                continue;
            fontconfig().FcPatternGetBool(font, FC_OUTLINE, 0, &outline);
            if (!outline || fontconfig().FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
            fontconfig().FcPatternGetInteger(font, FC_INDEX, 0, &index);
            const std::string path = reinterpret_cast<const char*>(file);
            bool seen = false;
            for (const auto& known : fonts) seen = seen || (known->file == path && known->index == index);
            if (seen) continue;  // it lacks c after all
            InputBytes bytes;
            std::string reason;
            if (!read_font_file(path, bytes, reason)) continue;
            std::unique_ptr<Font> opened = face_of(lib.get(), std::move(bytes), index, reason);
            if (!opened || !opened->has(c)) continue;
            opened->file = path;
            fonts.push_back(std::move(opened));
            return static_cast<long>(fonts.size() - 1);
        }
        return -1;
    }

    // Each character's font, the visual order, and the runs.
    void set(const std::string& utf8) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
        std::vector<std::pair<size_t, size_t>> spans;  // each character's bytes
        for (size_t pos = 0; pos < utf8.size();) {
            const size_t start = pos;
            const int32_t c = next_code_point(bytes, utf8.size(), pos);
            text.push_back(c < 0 ? 0xFFFDu : static_cast<uint32_t>(c));
            spans.emplace_back(start, pos - start);
        }
        const size_t n = text.size();
        if (n == 0) return;
        hb_unicode_funcs_t* unicode = harfbuzz().hb_unicode_funcs_get_default();

        std::vector<size_t> font_of(n, 0);
        for (size_t i = 0; i < n; ++i) {
            const uint32_t c = text[i];
            const bool has_prev = i > 0;
            const size_t prev = has_prev ? font_of[i - 1] : 0;
            if (steering(c)) {
                font_of[i] = prev;
                continue;
            }
            const bool is_mark = mark(harfbuzz().hb_unicode_general_category(unicode, c));
            if (is_mark && has_prev && fonts[prev]->has(c)) {
                font_of[i] = prev;
            } else if (own().has(c)) {
                font_of[i] = 0;
            } else {
                const long other = c >= 0x20 && c != 0x7F ? fallback(c) : -1;
                if (other >= 0) {
                    font_of[i] = static_cast<size_t>(other);
                } else {
                    font_of[i] = is_mark ? prev : 0;
                    const std::string bytes_of = utf8.substr(spans[i].first, spans[i].second);
                    if (std::find(missing.begin(), missing.end(), bytes_of) == missing.end()) missing.push_back(bytes_of);
                }
            }
        }

        // Scripts: a common or inherited character (a space, a digit, a
        // mark) takes its neighbour's, so that runs do not break at it.
        std::vector<hb_script_t> script(n);
        for (size_t i = 0; i < n; ++i) script[i] = harfbuzz().hb_unicode_script(unicode, text[i]);
        auto neutral = [](hb_script_t s) {
            return s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == HB_SCRIPT_UNKNOWN;
        };
        hb_script_t last = HB_SCRIPT_COMMON;
        for (size_t i = 0; i < n; ++i) {
            if (neutral(script[i]))
                script[i] = last;
            else
                last = script[i];
        }
        for (size_t i = n; i-- > 0;) {
            if (neutral(script[i]))
                script[i] = last;
            else
                last = script[i];
        }

        // Levels and visual order (FriBidi, the paragraph's direction from
        // its first strong character); mirroring is HarfBuzz's.
        std::vector<FriBidiChar> chars(text.begin(), text.end());
        std::vector<FriBidiCharType> types(n);
        std::vector<FriBidiBracketType> brackets(n);
        std::vector<FriBidiLevel> levels(n, 0);
        std::vector<FriBidiStrIndex> map(n);
        const auto count = static_cast<FriBidiStrIndex>(n);
        fribidi().fribidi_get_bidi_types(chars.data(), count, types.data());
        fribidi().fribidi_get_bracket_types(chars.data(), count, types.data(), brackets.data());
        FriBidiParType direction = FRIBIDI_PAR_ON;
        for (size_t i = 0; i < n; ++i) map[i] = static_cast<FriBidiStrIndex>(i);
        if (fribidi().fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), count, &direction, levels.data()) == 0 ||
            fribidi().fribidi_reorder_line(0, types.data(), count, 0, direction, levels.data(), nullptr, map.data()) == 0) {
            std::fill(levels.begin(), levels.end(), 0);
            for (size_t i = 0; i < n; ++i) map[i] = static_cast<FriBidiStrIndex>(i);
        }

        // Runs: visual stretches of one level, font and script that are
        // logically contiguous (backwards in a right-to-left run).
        for (size_t v = 0; v < n;) {
            const size_t first = static_cast<size_t>(map[v]);
            const bool rtl = (levels[first] & 1) != 0;
            size_t end = v + 1, low = first;
            while (end < n) {
                const size_t at = static_cast<size_t>(map[end]), before = static_cast<size_t>(map[end - 1]);
                const bool next = rtl ? at + 1 == before : at == before + 1;
                if (!next || levels[at] != levels[first] || font_of[at] != font_of[first] || script[at] != script[first])
                    break;
                low = std::min(low, at);
                ++end;
            }
            Run run;
            run.start = low;
            run.length = end - v;
            run.font = font_of[first];
            run.script = script[first];
            run.rtl = rtl;
            runs.push_back(run);
            v = end;
        }
    }

    // Shapes every run with `font_of(run)`'s HarfBuzz font: fn(run, infos,
    // positions, count) for each, in visual order.
    template <typename FontOf, typename Fn>
    void shape(FontOf&& font_of, Fn&& fn) {
        const std::unique_ptr<hb_buffer_t, BufferDone> buffer(harfbuzz().hb_buffer_create());
        if (!harfbuzz().hb_buffer_allocation_successful(buffer.get())) throw std::bad_alloc();
        for (const Run& run : runs) {
            hb_buffer_t* b = buffer.get();
            harfbuzz().hb_buffer_clear_contents(b);
            harfbuzz().hb_buffer_add_codepoints(b, text.data(), static_cast<int>(text.size()), static_cast<unsigned>(run.start),
                                     static_cast<int>(run.length));
            harfbuzz().hb_buffer_set_direction(b, run.rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
            harfbuzz().hb_buffer_set_script(b, run.script);
            harfbuzz().hb_buffer_set_language(b, harfbuzz().hb_language_get_default());
            harfbuzz().hb_shape(font_of(run), b, nullptr, 0);
            if (!harfbuzz().hb_buffer_allocation_successful(b)) throw std::bad_alloc();
            unsigned count = 0;
            const hb_glyph_info_t* infos = harfbuzz().hb_buffer_get_glyph_infos(b, &count);
            const hb_glyph_position_t* positions = harfbuzz().hb_buffer_get_glyph_positions(b, nullptr);
            fn(run, infos, positions, count);
        }
    }

    void estimate() {
        width = 0;
        shape([&](const Run& run) { return fonts[run.font]->plain; },
              [&](const Run& run, const hb_glyph_info_t*, const hb_glyph_position_t* pos, unsigned count) {
                  const double em = fonts[run.font]->face->units_per_EM > 0 ? fonts[run.font]->face->units_per_EM
                                                                             : 1000.0;
                  for (unsigned i = 0; i < count; ++i) width += pos[i].x_advance / em;
              });
    }

    using Placed = PlacedGlyph;
    // Every font of the runs at the size of a line_px line.
    FT_F26Dot6 size_for(int line_px);
    // The glyphs at the size set; the line box's width.
    int place(std::vector<Placed>& placed);
    // Upright, or turned about (cx, cy) of the line box.
    struct Turn {
        double radians;
        int cx, cy;
        int64_t reach;  // ink kept within this many pixels of the centre, each way
    };
    bool render(int line_px, TextCoverage& out, const Turn* turn = nullptr);
};

FT_F26Dot6 SetText::State::size_for(int line_px) {
    const auto size = std::max<FT_F26Dot6>(1, static_cast<FT_F26Dot6>(std::lround(line_px / line * 64.0)));
    for (const Run& run : runs) {
        Font& f = *fonts[run.font];
        if (f.size == size) continue;
        if (freetype().FT_Set_Char_Size(f.face, 0, size, 72, 72) != 0) continue;
        harfbuzz().hb_ft_font_changed(f.sized);
        f.size = size;
    }
    return size;
}

int SetText::State::place(std::vector<Placed>& placed) {
    placed.clear();
    hb_position_t pen = 0;
    shape([&](const Run& run) { return fonts[run.font]->sized; },
          [&](const Run& run, const hb_glyph_info_t* info, const hb_glyph_position_t* pos, unsigned count) {
              for (unsigned i = 0; i < count; ++i) {
                  placed.push_back(Placed{run.font, info[i].codepoint, pixel(pen + pos[i].x_offset),
                                          pixel(pos[i].y_offset), info[i].cluster});
                  pen += pos[i].x_advance;
              }
          });
    return std::max(0, pixel(pen));
}

namespace {

// The glyph in the face's slot, once loaded, as coverage; false when it
// does not render (left out).
bool rasterise(FT_Face face, FT_F26Dot6 size, GlyphInk& ink) {
    if (!reasonable(face->glyph, size) ||
        (face->glyph->format != FT_GLYPH_FORMAT_BITMAP && freetype().FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0))
        return false;
    const FT_Bitmap& bm = face->glyph->bitmap;
    ink.loaded = true;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY && bm.pixel_mode != FT_PIXEL_MODE_MONO) return true;
    ink.left = face->glyph->bitmap_left;
    ink.top = face->glyph->bitmap_top;
    ink.width = static_cast<int>(bm.width);
    ink.height = static_cast<int>(bm.rows);
    ink.alpha.resize(static_cast<size_t>(ink.width) * ink.height);
    for (int y = 0; y < ink.height; ++y) {
        const unsigned char* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
        uint8_t* to = ink.alpha.data() + static_cast<size_t>(y) * ink.width;
        for (int x = 0; x < ink.width; ++x) {
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
                to[x] = (row[x >> 3] >> (7 - (x & 7)) & 1) ? 255 : 0;
            else
                to[x] = bm.num_grays == 256 ? row[x]
                                            : static_cast<uint8_t>(row[x] * 255 / std::max(1, bm.num_grays - 1));
        }
    }
    return true;
}

}  // namespace

bool SetText::State::render(int line_px, TextCoverage& out, const Turn* turn) {
    out = TextCoverage();
    loaded = failed = 0;
    if (text.empty() || line_px <= 0) return true;
    std::vector<FT_Face> turned;
    try {
        const FT_F26Dot6 size = size_for(line_px);
        const int baseline = static_cast<int>(std::lround(line_px * ascent / line));
        std::vector<Placed> placed;
        out.advance = place(placed);

        // Each glyph's ink and the top-left of its box: from the line box's
        // top-left, or turned, from the centre of the turn. Upright, each
        // glyph is rasterised once however often it stands in the text.
        std::map<std::pair<size_t, unsigned>, GlyphInk> inks;
        std::vector<GlyphInk> turned_inks(turn ? placed.size() : 0);
        std::vector<std::pair<const GlyphInk*, std::pair<int64_t, int64_t>>> pieces;
        for (size_t i = 0; i < placed.size(); ++i) {
            const Placed& p = placed[i];
            FT_Face face = fonts[p.font]->face;
            if (turn) {
                // FreeType's y axis points up: turning anticlockwise there
                // is turning anticlockwise as seen.
                const double c = std::cos(turn->radians), s = std::sin(turn->radians);
                const double ux = p.x - turn->cx, uy = baseline - p.y - turn->cy;
                FT_Matrix m{static_cast<FT_Fixed>(std::lround(c * 65536)), static_cast<FT_Fixed>(std::lround(-s * 65536)),
                            static_cast<FT_Fixed>(std::lround(s * 65536)), static_cast<FT_Fixed>(std::lround(c * 65536))};
                FT_Vector delta{static_cast<FT_Pos>(std::lround((ux * c + uy * s) * 64)),
                                static_cast<FT_Pos>(std::lround((ux * s - uy * c) * 64))};
                if (std::find(turned.begin(), turned.end(), face) == turned.end()) turned.push_back(face);
                freetype().FT_Set_Transform(face, &m, &delta);
                GlyphInk& ink = turned_inks[i];
                if (fonts[p.font]->size != size || freetype().FT_Load_Glyph(face, p.glyph, kLoadFlags | FT_LOAD_NO_HINTING) != 0 ||
                    !rasterise(face, size, ink)) {
                    ++failed;
                    continue;
                }
                ++loaded;
                pieces.push_back({&ink, {ink.left, -int64_t{ink.top}}});
                continue;
            }
            GlyphInk& ink = inks[{p.font, p.glyph}];
            if (!ink.loaded && ink.width >= 0) {
                if (fonts[p.font]->size != size || freetype().FT_Load_Glyph(face, p.glyph, kLoadFlags) != 0 ||
                    !rasterise(face, size, ink)) {
                    ink.width = -1;  // tried once
                    ++failed;
                    continue;
                }
                ++loaded;
            }
            if (ink.loaded) pieces.push_back({&ink, {int64_t{p.x} + ink.left, int64_t{baseline} - p.y - ink.top}});
        }
        for (FT_Face face : turned) freetype().FT_Set_Transform(face, nullptr, nullptr);
        turned.clear();

        // The box of all ink within the frame kept, cut to the pixels
        // kept from the start of the line, then each glyph into it.
        const int64_t reach = turn ? turn->reach : int64_t{4} * line_px + 64;
        const int64_t fx0 = turn ? -reach : INT32_MIN / 2, fx1 = turn ? reach : INT32_MAX / 2;
        const int64_t fy0 = -reach, fy1 = turn ? reach : line_px + reach;
        int64_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
        for (const auto& piece : pieces) {
            const GlyphInk& ink = *piece.first;
            if (ink.width <= 0 || ink.height <= 0) continue;
            x0 = std::min(x0, piece.second.first), y0 = std::min(y0, piece.second.second);
            x1 = std::max(x1, piece.second.first + ink.width), y1 = std::max(y1, piece.second.second + ink.height);
        }
        x0 = std::max(x0, fx0), y0 = std::max(y0, fy0), x1 = std::min(x1, fx1), y1 = std::min(y1, fy1);
        if (x0 >= x1 || y0 >= y1) return true;
        x1 = std::min(x1, x0 + std::max<int64_t>(1, kMaxInkPixels / (y1 - y0)));
        out.left = static_cast<int32_t>(x0);
        out.top = static_cast<int32_t>(y0);
        out.width = static_cast<int32_t>(x1 - x0);
        out.height = static_cast<int32_t>(y1 - y0);
        out.alpha.assign(static_cast<size_t>(out.width) * out.height, 0);
        for (const auto& piece : pieces) {
            const GlyphInk& ink = *piece.first;
            const int64_t gx = piece.second.first - x0, gy = piece.second.second - y0;
            const int64_t from_x = std::max<int64_t>(0, -gx), to_x = std::min<int64_t>(ink.width, out.width - gx);
            const int64_t from_y = std::max<int64_t>(0, -gy), to_y = std::min<int64_t>(ink.height, out.height - gy);
            for (int64_t y = from_y; y < to_y; ++y) {
                const uint8_t* from = ink.alpha.data() + static_cast<size_t>(y) * ink.width;
                uint8_t* to = out.alpha.data() + static_cast<size_t>(gy + y) * out.width + gx;
                for (int64_t x = from_x; x < to_x; ++x) to[x] = std::max(to[x], from[x]);
            }
        }
    } catch (const std::bad_alloc&) {
        for (FT_Face face : turned) freetype().FT_Set_Transform(face, nullptr, nullptr);
        out = TextCoverage();
        return false;
    }
    return true;
}

SetText::SetText(std::unique_ptr<State> state) : state_(std::move(state)) {}
SetText::~SetText() = default;

namespace {

// The text set in an opened font: runs, fallbacks, the trial rendering.
std::unique_ptr<SetText::State> set_in(std::unique_ptr<SetText::State> state, const std::string& text,
                                       std::string& reason) {
    try {
        state->measure();
        state->set(text);
        state->estimate();
        TextCoverage trial;
        if (!state->render(kTrialLine, trial)) throw std::bad_alloc();
        if (state->failed > 0 && state->loaded == 0) {
            reason = "the font's glyphs cannot be read";
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        reason = std::strerror(ENOMEM);
        return nullptr;
    }
    return state;
}

std::unique_ptr<SetText::State> new_state(std::string& reason) {
    if (!load_fonts(reason)) return nullptr;
    auto state = std::make_unique<SetText::State>();
    FT_Library lib = nullptr;
    if (freetype().FT_Init_FreeType(&lib) != 0) {
        reason = std::strerror(ENOMEM);
        return nullptr;
    }
    state->lib.reset(lib);
    return state;
}

}  // namespace

RAVIK_DEFINE_BIND(bind_freetype, s_freetype, RAVIK_FREETYPE_FUNCTIONS)
RAVIK_DEFINE_BIND(bind_harfbuzz, s_harfbuzz, RAVIK_HARFBUZZ_FUNCTIONS)
RAVIK_DEFINE_BIND(bind_fribidi, s_fribidi, RAVIK_FRIBIDI_FUNCTIONS)
RAVIK_DEFINE_BIND(bind_fontconfig, s_fontconfig, RAVIK_FONTCONFIG_FUNCTIONS)

std::unique_ptr<SetText> SetText::open_bytes(const uint8_t* data, size_t size, long index, const std::string& text,
                                             std::string& reason) {
    try {
        return open_copy(data, size, index, text, reason);
    } catch (const std::bad_alloc&) {
        reason = std::strerror(ENOMEM);
        return nullptr;
    }
}

std::unique_ptr<SetText> SetText::open_copy(const uint8_t* data, size_t size, long index, const std::string& text,
                                            std::string& reason) {
    std::unique_ptr<State> state = new_state(reason);
    if (!state) return nullptr;
    state->fallbacks = false;
    InputBytes bytes;
    bytes.data.reset(static_cast<uint8_t*>(mem_alloc(size > 0 ? size : 1)));
    if (!bytes.data) {
        reason = std::strerror(ENOMEM);
        return nullptr;
    }
    if (size > 0) std::memcpy(bytes.data.get(), data, size);
    bytes.size = size;
    std::unique_ptr<Font> font = face_of(state->lib.get(), std::move(bytes), index, reason);
    if (!font) return nullptr;
    state->fonts.push_back(std::move(font));
    state = set_in(std::move(state), text, reason);
    return state ? std::unique_ptr<SetText>(new SetText(std::move(state))) : nullptr;
}

std::unique_ptr<SetText> SetText::open(const std::string& name, const std::string& text, std::string& reason) {
    try {
        return open_named(name, text, reason);
    } catch (const std::bad_alloc&) {
        reason = std::strerror(ENOMEM);
        return nullptr;
    }
}

std::unique_ptr<SetText> SetText::open_named(const std::string& name, const std::string& text, std::string& reason) {
    std::unique_ptr<State> state = new_state(reason);
    if (!state) return nullptr;
    std::string file = name;
    int index = 0;
    if (!font_file_name(name)) {
        // A fontconfig pattern: the family asked for must be the one found,
        // unless it stands for others (sans-serif) or none is named (":bold").
        if (!fontconfig().FcInit()) {
            reason = "fontconfig has no configuration";
            return nullptr;
        }
        Pattern asked(fontconfig().FcNameParse(reinterpret_cast<const FcChar8*>(name.c_str())));
        if (!asked) {
            reason = "not a font file or a family fontconfig knows";
            return nullptr;
        }
        Pattern p(fontconfig().FcPatternDuplicate(asked.get()));
        if (!p) throw std::bad_alloc();
        fontconfig().FcConfigSubstitute(nullptr, p.get(), FcMatchPattern);
        fontconfig().FcDefaultSubstitute(p.get());
        FcResult result;
        Pattern found(fontconfig().FcFontMatch(nullptr, p.get(), &result));
        FcChar8* path = nullptr;
        if (!found || fontconfig().FcPatternGetString(found.get(), FC_FILE, 0, &path) != FcResultMatch) {
            reason = "no font of that family is installed";
            return nullptr;
        }
        FcChar8* family = nullptr;
        bool named = false, matched = false;
        for (int i = 0; fontconfig().FcPatternGetString(asked.get(), FC_FAMILY, i, &family) == FcResultMatch; ++i) {
            named = true;
            if (generic_family(family)) matched = true;
            FcChar8* has = nullptr;
            for (int j = 0; !matched && fontconfig().FcPatternGetString(found.get(), FC_FAMILY, j, &has) == FcResultMatch; ++j)
                matched = same_family(family, has);
        }
        if (named && !matched) {
            reason = "no font of that family is installed";
            return nullptr;
        }
        file = reinterpret_cast<const char*>(path);
        fontconfig().FcPatternGetInteger(found.get(), FC_INDEX, 0, &index);
    }
    InputBytes bytes;
    if (!read_font_file(file, bytes, reason)) return nullptr;
    std::unique_ptr<Font> font = face_of(state->lib.get(), std::move(bytes), index, reason);
    if (!font) return nullptr;
    font->file = file;
    state->fonts.push_back(std::move(font));
    state = set_in(std::move(state), text, reason);
    return state ? std::unique_ptr<SetText>(new SetText(std::move(state))) : nullptr;
}

bool SetText::render(int line, TextCoverage& out) { return state_->render(line, out); }

bool SetText::render_turned(int line, float angle, int cx, int cy, int reach, TextCoverage& out) {
    const State::Turn turn{angle * 3.14159265358979323846 / 180.0, cx, cy, std::max(1, reach)};
    return state_->render(line, out, &turn);
}

int SetText::estimated_width(int line) const {
    return static_cast<int>(std::lround(state_->width * line / state_->line));
}

std::vector<PlacedGlyph> SetText::glyphs(int line) {
    std::vector<PlacedGlyph> placed;
    if (state_->text.empty() || line <= 0) return placed;
    state_->size_for(line);
    state_->place(placed);
    return placed;
}

int SetText::advance(int line) {
    if (state_->text.empty() || line <= 0) return 0;
    try {
        state_->size_for(line);
        std::vector<State::Placed> placed;
        return state_->place(placed);
    } catch (const std::bad_alloc&) {
        return estimated_width(line);
    }
}

const std::vector<std::string>& SetText::missing() const { return state_->missing; }

}  // namespace ravik
