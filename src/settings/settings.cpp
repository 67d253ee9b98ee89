// The option table and the rules every face applies through it.
#include "settings/settings.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/formats.h"
#include "geometry/geometry.h"
#include "text.h"

namespace ravik {

namespace {

// The count comes from the array's type, so adding a word to a table needs no second edit. The
// WordList points at the array rather than owning a copy, so the array has to outlive it, as the
// namespace-level constants here do.
template <size_t N>
constexpr WordList list_of(const OptionWord (&words)[N]) {
    return WordList{words, N};
}

// The order of words sharing a value matters. word_of and option_word give back the first one, so
// a JPEG is reported as "jpeg" whichever spelling was typed, and words_text joins a listed word to
// the one before it when their values match, giving "jpeg (or jpg)". The last field says whether a
// word is shown in help and error messages; an unlisted one is still accepted.
constexpr OptionWord kFormatWords[] = {{"auto", kFormatNone, true}, {"jpeg", kFormatJpeg, true},
                                       {"jpg", kFormatJpeg, true},  {"png", kFormatPng, true},
                                       {"webp", kFormatWebp, true}, {"bmp", kFormatBmp, true},
                                       {"avif", kFormatAvif, true}, {"gif", kFormatGif, true},
                                       {"jxl", kFormatJxl, true}};
constexpr WordList kFormats = list_of(kFormatWords);

constexpr OptionWord kFramesWords[] = {{"first", static_cast<int>(Frames::kFirst), true},
                                       {"all", static_cast<int>(Frames::kAll), true}};
constexpr WordList kFramesList = list_of(kFramesWords);

constexpr OptionWord kFitWords[] = {{"inside", static_cast<int>(Fit::kInside), true},
                                    {"cover", static_cast<int>(Fit::kCover), true},
                                    {"fill", static_cast<int>(Fit::kFill), true},
                                    {"contain", static_cast<int>(Fit::kContain), true}};
constexpr WordList kFits = list_of(kFitWords);

// The nine places, then the smart crops as values of their own: --gravity
// takes them all, --watermark-position the places alone.
constexpr int kSmartGravity = 100;
// The two smart words carry their SmartCrop value plus kSmartGravity, so that one integer can hold
// either kind of answer; the gravity row's store splits them again. This needs every Gravity value
// to stay below kSmartGravity. The smart words must also stay at the end, because kGravities is a
// prefix of this array.
constexpr OptionWord kGravityWords[] = {
    {"centre", static_cast<int>(Gravity::kCentre), true},
    {"center", static_cast<int>(Gravity::kCentre), false},
    {"north", static_cast<int>(Gravity::kNorth), true},
    {"north-east", static_cast<int>(Gravity::kNorthEast), true},
    {"east", static_cast<int>(Gravity::kEast), true},
    {"south-east", static_cast<int>(Gravity::kSouthEast), true},
    {"south", static_cast<int>(Gravity::kSouth), true},
    {"south-west", static_cast<int>(Gravity::kSouthWest), true},
    {"west", static_cast<int>(Gravity::kWest), true},
    {"north-west", static_cast<int>(Gravity::kNorthWest), true},
    {"attention", kSmartGravity + static_cast<int>(SmartCrop::kAttention), true},
    {"entropy", kSmartGravity + static_cast<int>(SmartCrop::kEntropy), true},
};
constexpr WordList kCropGravities = list_of(kGravityWords);
// The ten entries are the nine places plus the second spelling "center". A place or spelling added
// above the smart crops must raise this number too, or the last place drops out of the position
// options.
constexpr WordList kGravities{kGravityWords, 10};

constexpr OptionWord kFilterWords[] = {{"mitchell", static_cast<int>(Filter::kMitchell), true},
                                       {"catmull-rom", static_cast<int>(Filter::kCatmullRom), true},
                                       {"lanczos3", static_cast<int>(Filter::kLanczos3), true},
                                       {"bilinear", static_cast<int>(Filter::kBilinear), true},
                                       {"box", static_cast<int>(Filter::kBox), true}};
constexpr WordList kFilters = list_of(kFilterWords);

// The colours' words stand for their places in kColourValues.
constexpr Rgb kColourValues[] = {{255, 255, 255}, {0, 0, 0},     {128, 128, 128}, {192, 192, 192},
                                 {255, 0, 0},     {0, 128, 0},   {0, 0, 255},     {255, 255, 0},
                                 {0, 255, 255},   {255, 0, 255}, {255, 165, 0}};
// A word's number is used by parse_colour as an index with no bounds check, so a new colour needs
// its entry in kColourValues at the same place. Both spellings of grey point at index 2, and the
// unlisted one is accepted without appearing in the help.
constexpr OptionWord kColourWords[] = {{"white", 0, true},  {"black", 1, true},   {"grey", 2, true},
                                       {"gray", 2, false},  {"silver", 3, true},  {"red", 4, true},
                                       {"green", 5, true},  {"blue", 6, true},    {"yellow", 7, true},
                                       {"cyan", 8, true},   {"magenta", 9, true}, {"orange", 10, true}};
constexpr WordList kColours = list_of(kColourWords);

constexpr OptionWord kSwitchWords[] = {{"on", 1, true}, {"off", 0, true}};
constexpr WordList kSwitches = list_of(kSwitchWords);

// The forms with colons are accepted but not listed, so the help reads "auto, 420 or 444". As the
// short forms come first, they are also what option_word returns when a message has to name the
// value.
constexpr OptionWord kChromaWords[] = {{"auto", static_cast<int>(Chroma::kAuto), true},
                                       {"420", static_cast<int>(Chroma::k420), true},
                                       {"4:2:0", static_cast<int>(Chroma::k420), false},
                                       {"444", static_cast<int>(Chroma::k444), true},
                                       {"4:4:4", static_cast<int>(Chroma::k444), false}};
constexpr WordList kChromas = list_of(kChromaWords);

constexpr OptionWord kHuffmanWords[] = {{"optimised", 1, true}, {"optimized", 1, false}, {"standard", 0, true}};
constexpr WordList kHuffmans = list_of(kHuffmanWords);

using Store = void (*)(const OptionParsed&, Settings&);

// An entry of the table as it is written: the name, kind, faces, value's
// name, help and store, then what the kind needs.
struct Entry {
    // The finished row, which the builder methods below fill in step by step and the conversion
    // operator hands to the table.
    OptionRow row;

    // Returns a changed copy instead of altering the entry, which lets the calls be chained inside
    // a constant expression. M is deduced from both the field and the value, so the two types must
    // match exactly; that is why range and between take long long and double parameters, where a
    // plain 0 has already been converted.
    template <typename M>
    constexpr Entry with(M OptionRow::*field, M value) const {
        Entry e = *this;
        e.row.*field = value;
        return e;
    }
    constexpr Entry letter(char c) const { return with(&OptionRow::letter, c); }
    // Set on the rows whose store writes to settings.run, and on help and version, which store
    // nothing. Rows that write to settings.options leave it off, even when they only matter to a
    // folder run, as --name does.
    constexpr Entry of_run() const { return with(&OptionRow::run, true); }
    // The text is printed by option_help as it stands and is not parsed or applied here, so it may
    // be a phrase, as it is for --jobs. The real default lives in Options or the run settings, and
    // the two have to be kept in step by hand.
    constexpr Entry by_default(const char* text) const { return with(&OptionRow::default_text, text); }
    // What the limits mean depends on the kind. They bound the value itself for integers, byte
    // counts, shards and line heights in pixels; for a text max is a number of bytes, for a list
    // of sizes the number of items, and for a box or region the longest side. Boxes and regions
    // have their lower bounds fixed in parse_value, which does not read min for them.
    constexpr Entry range(long long lo, long long hi) const {
        return with(&OptionRow::min, lo).with(&OptionRow::max, hi);
    }
    // The limits of kNumber options, both ends included. They are doubles kept apart from min and
    // max, and the help reaches them as {low} and {high}.
    constexpr Entry between(double lo, double hi) const {
        return with(&OptionRow::low, lo).with(&OptionRow::high, hi);
    }
    // Stores the address of the list, not a copy, so the argument must be one of the constants
    // above; a temporary would leave the row pointing at nothing.
    constexpr Entry words(const WordList& list) const { return with(&OptionRow::words, &list); }
    // Replaces the whole text that expected_text would otherwise build from the kind and range.
    // Rotate needs it because "an integer from 0 to 270" would not tell that 45 is refused.
    constexpr Entry expecting(const char* text) const { return with(&OptionRow::expected, text); }
    // The value may be left out (--trim, --trim=5): it is then `value`.
    constexpr Entry optional(const char* value) const { return with(&OptionRow::implied, value); }
    // A step of 0 or less means no such check. Zero is a multiple of any step, so --rotate 0 is
    // accepted when the range begins at 0.
    constexpr Entry multiple_of(long long n) const { return with(&OptionRow::step, n); }
    // Implicit on purpose: the table is an array of OptionRow, and each chain of calls ending in
    // an Entry turns into its row here.
    constexpr operator OptionRow() const { return row; }  // NOLINT: the table is written in entries
};

// Takes what all rows have in common; anything a kind needs beyond that is added by the chained
// calls. The store must be a lambda without captures, since it becomes a plain function pointer. A
// null store marks an option that apply_option refuses, so its caller has to act on it itself.
constexpr Entry entry(const char* name, OptionKind kind, unsigned faces, const char* metavar, const char* help,
                      Store store) {
    Entry e{};
    e.row.name = name;
    e.row.kind = kind;
    e.row.faces = faces;
    e.row.metavar = metavar;
    e.row.help = help;
    e.row.store = store;
    return e;
}

constexpr unsigned kEveryFace = kFaceCli | kFacePython | kFaceDask;
// 2^30 is 1,073,741,824, which is below the largest int32_t, so the stores can narrow sides and
// offsets that passed the range check without losing anything.
constexpr long long kMaxBoxSide = 1LL << 30;
constexpr long long kMaxCount = 1LL << 62;  // pixels and bytes of a limit
constexpr long long kMaxLogoSide = 16384;
constexpr long long kMaxEffectPixels = 128;   // a shadow's offset, an outline's width
constexpr long long kMaxCreditBytes = 1024;   // a copyright or an artist
constexpr long long kMaxOutputSizes = 16;

// A length of N pixels or N% (kLineHeight's values).
Extent extent_of(const OptionParsed& p) {
    // A number above 0 is the sign of a percentage: parse_line_height sets it for "6%" and leaves
    // it alone for "6", where the pixels are in first. The member not set keeps its default, so a
    // later value replaces an earlier one of the other form completely.
    Extent e;
    if (p.number > 0)
        e.percent = static_cast<float>(p.number);
    else
        e.pixels = static_cast<int>(p.first);
    return e;
}

using K = OptionKind;

// Each row ties an option's name, help and limits to the function that writes it into Settings.
// The stores cast without checking, for they run only after parse_value has accepted the value; a
// new row must therefore give the range or words its cast relies on. Words in braces in a help
// text are filled in by option_help, so limits are written once, in the chained calls.
constexpr OptionRow kTable[] = {
    entry("resize", K::kBox, kEveryFace, "N|WxH",
          "shrink to fit inside W x H (N: N x N), never enlarge; 0 leaves an axis unbounded (800x0). As "
          "ImageMagick's geometry: WxH^ covers the box (--fit cover), WxH! fills it (--fit fill), WxH> only "
          "shrinks (the default), N% scales each side to N% (above 100 with --enlarge)",
          [](const OptionParsed& p, Settings& s) {
              // All five fields are written on each call, so the last --resize wins as a whole.
              // After "50%" and then "800x600^", the percentage is back to 0, the box is 800 x 600
              // and the mark is '^'. The mark and its text are kept because what they ask of fit
              // and enlarge can be settled only once all options are known, in settle_geometry.
              s.options.max_width = static_cast<int32_t>(p.first);
              s.options.max_height = static_cast<int32_t>(p.second);
              s.options.resize_percent = p.mark == '%' ? p.number : 0.0;
              s.words.resize_mark = p.mark;
              s.words.resize_text = p.text;
          })
        .letter('r')
        .range(0, kMaxBoxSide),
    entry("format", K::kWord, kEveryFace, "FMT",
          "the output format, in any case: {words}; auto takes it from the output's extension, else from the "
          "input's",
          [](const OptionParsed& p, Settings& s) { s.options.format = static_cast<FormatCode>(p.first); })
        .letter('f')
        .words(kFormats)
        .by_default("auto"),
    entry("sizes", K::kBoxes, kEveryFace, "LIST",
          "several outputs from one decode, one per box of LIST (each as --resize takes it: 400,800,1600 or "
          "800x0,1600x0; 0 keeps the picture's size), every size in every format of --formats; into a folder "
          "named by --name, whose %w and %h are each output's width and height (default %s-%w.%e), or by an "
          "OUTPUT template such as out/%s-%w.%e. At most {max} sizes; not with --resize",
          [](const OptionParsed& p, Settings& s) {
              // The list is flat, a width and a height for each box: "400,800x0" arrives as 400,
              // 400, 800, 0 and gives two boxes. Clearing first makes a repeated option replace
              // the earlier list instead of adding to it.
              s.options.sizes.clear();
              for (size_t i = 0; i + 1 < p.list.size(); i += 2)
                  s.options.sizes.push_back(ResizeBox{static_cast<int32_t>(p.list[i]), static_cast<int32_t>(p.list[i + 1])});
          })
        .range(1, kMaxOutputSizes),
    entry("formats", K::kWords, kEveryFace, "LIST",
          "several outputs from one decode, one per format of LIST, comma-separated ({words}), in every size of "
          "--sizes; with several, the names need %e (--name, or an OUTPUT template). Not with --format",
          [](const OptionParsed& p, Settings& s) {
              // Cleared first for the same reason as the sizes: a second --formats replaces the
              // first.
              s.options.formats.clear();
              for (long long v : p.list) s.options.formats.push_back(static_cast<FormatCode>(v));
          })
        .words(kFormats),
    entry("frames", K::kWord, kEveryFace, "WHICH",
          "of an animated GIF or WebP, first: the first frame, as a still picture; all: every frame, as an "
          "animation in WebP or GIF (each fitted, cropped and watermarked as a still picture; another output "
          "format is refused; automatic output keeps the input's format)",
          [](const OptionParsed& p, Settings& s) { s.options.frames = static_cast<Frames>(p.first); })
        .words(kFramesList)
        .by_default("first"),
    entry("quality", K::kInteger, kEveryFace, "N", "JPEG, WebP, AVIF and JPEG XL quality, {min}..{max}",
          [](const OptionParsed& p, Settings& s) { s.options.quality = static_cast<int>(p.first); })
        .letter('q')
        .range(0, 100)
        .by_default("90"),
    entry("lossless-jpeg", K::kFlag, kEveryFace, nullptr,
          "write a JPEG input as JPEG XL losslessly, without decoding it: its coefficients and all its "
          "metadata kept, so that the very same JPEG file can be rebuilt from it (djxl in.jxl out.jpg), "
          "typically some 20% smaller; refused when the conversion would change the picture (a resize, "
          "an extract, a trim, a turn, padding, a sharpen, a watermark) or write another format",
          [](const OptionParsed& p, Settings& s) { s.options.lossless_jpeg = p.flag; }),
    entry("fit", K::kWord, kEveryFace, "MODE",
          "inside: the whole picture inside the box; cover: fill the box exactly, cropping what overflows; "
          "fill: stretch each side to the box; contain: inside, padded to the box's size (transparent where "
          "the format has alpha, else --background). Never enlarges without --enlarge: a side shorter than "
          "the box stays; with one side of the box 0, as inside",
          [](const OptionParsed& p, Settings& s) {
              s.options.fit = static_cast<Fit>(p.first);
              // Notes that the fit was named, even when it is the default. Without it
              // settle_geometry could not tell "--fit inside" from no --fit, and "800x600^" would
              // quietly override the user's choice.
              s.words.fit_given = true;
          })
        .words(kFits)
        .by_default("inside"),
    entry("gravity", K::kWord, kEveryFace, "P",
          "what --fit cover keeps and where --fit contain puts the picture: {words}; attention keeps the most "
          "salient part (edges, skin tones, saturated colour), entropy the part with the most detail, both "
          "for cover only",
          [](const OptionParsed& p, Settings& s) {
              // Splits the joined value of kCropGravities. Both fields are written either way, so
              // a plain place given later switches off an earlier smart crop, and a smart crop
              // puts the gravity back to centre.
              const bool smart = p.first >= kSmartGravity;
              s.options.gravity = smart ? Gravity::kCentre : static_cast<Gravity>(p.first);
              s.options.smart_crop = smart ? static_cast<SmartCrop>(p.first - kSmartGravity) : SmartCrop::kNone;
          })
        .words(kCropGravities)
        .by_default("centre"),
    entry("enlarge", K::kFlag, kEveryFace, nullptr,
          "let the fit enlarge a picture smaller than the box, with the filter",
          [](const OptionParsed& p, Settings& s) { s.options.enlarge = p.flag; }),
    entry("extract", K::kRegion, kEveryFace, "X,Y,W,H",
          "keep only the W x H region at X,Y of the picture as shown (once its EXIF orientation is applied), "
          "before the trim and the fit; a region not inside the picture fails it",
          [](const OptionParsed& p, Settings& s) {
              // The row's range starts at 0 for the sake of X and Y. Width and height arrive here
              // as at least 1, because parse_value holds them to that separately.
              s.options.extract = Box{static_cast<int32_t>(p.first), static_cast<int32_t>(p.second),
                                      static_cast<int32_t>(p.third), static_cast<int32_t>(p.fourth)};
          })
        .range(0, kMaxBoxSide),
    entry("trim", K::kNumber, kEveryFace, "T",
          "cut away the borders of the colour of the top-left corner before the fit: rows and columns whose "
          "pixels, all but one in 200 (or one), are within T% of it in linear light (each taken as the median of its "
          "3 x 3 neighbourhood, so noise does not count), {low}..{high}; T 10 without a value (in linear "
          "light dark steps are small: 1 or 2 for dark borders)",
          [](const OptionParsed& p, Settings& s) {
              s.options.trim = p.flag;
              // The flag is false only when Python's False turned the trim off, and then no number
              // was parsed. The threshold goes back to what a fresh Options holds, so no trace of
              // an earlier trim remains.
              s.options.trim_threshold = p.flag ? p.number : Options().trim_threshold;
          })
        .between(0.0, 100.0)
        .optional("10"),
    entry("rotate", K::kInteger, kEveryFace, "DEG",
          "turn the picture clockwise by 90, 180 or 270 degrees, after its EXIF orientation",
          [](const OptionParsed& p, Settings& s) { s.options.rotate = static_cast<int>(p.first); })
        .range(0, 270)
        .multiple_of(90)
        .expecting("0, 90, 180 or 270"),
    entry("flip", K::kFlag, kEveryFace, nullptr, "mirror the picture top to bottom, after --rotate",
          [](const OptionParsed& p, Settings& s) { s.options.flip = p.flag; }),
    entry("flop", K::kFlag, kEveryFace, nullptr, "mirror the picture left to right, after --flip",
          [](const OptionParsed& p, Settings& s) { s.options.flop = p.flag; }),
    entry("sharpen", K::kNumber, kEveryFace, "SIGMA",
          "an unsharp mask after the fit, on the luminance in linear light: the difference from a Gaussian "
          "blur of SIGMA output pixels ({low}..{high}; 1 without a value) added once, less 0.4% (flat areas "
          "and grain stay), within a tenth of the local contrast beyond the 3 x 3 neighbourhood (no halos)",
          [](const OptionParsed& p, Settings& s) { s.options.sharpen = p.flag ? p.number : 0.0; })
        .between(kMinSharpen, kMaxSharpen)
        .optional("1"),
    entry("filter", K::kWord, kEveryFace, "NAME",
          "the downscale's filter, all in linear light, lanczos3 the sharpest: {words}",
          [](const OptionParsed& p, Settings& s) { s.options.filter = static_cast<Filter>(p.first); })
        .words(kFilters)
        .by_default("mitchell"),
    entry("keep-metadata", K::kFlag, kEveryFace, nullptr,
          "write the input's EXIF, XMP and comments into JPEG, PNG, WebP, AVIF and JPEG XL outputs (orientation "
          "1, no thumbnail, no place: GPS and any location in XMP or IPTC; JPEG XL has no comments); no colour "
          "profile is written, the pixels are sRGB",
          [](const OptionParsed& p, Settings& s) { s.options.keep_metadata = p.flag; }),
    entry("keep-gps", K::kFlag, kEveryFace, nullptr, "with --keep-metadata, keep the place too",
          [](const OptionParsed& p, Settings& s) { s.options.keep_gps = p.flag; }),
    entry("copyright", K::kText, kEveryFace, "TEXT",
          "write TEXT as the copyright (EXIF Copyright, XMP dc:rights) into JPEG, PNG, WebP, AVIF and JPEG XL "
          "outputs, with or without --keep-metadata",
          [](const OptionParsed& p, Settings& s) { s.options.copyright = p.text; })
        .range(1, kMaxCreditBytes),
    entry("artist", K::kText, kEveryFace, "TEXT",
          "write TEXT as the author (EXIF Artist, XMP dc:creator) into the same outputs",
          [](const OptionParsed& p, Settings& s) { s.options.artist = p.text; })
        .range(1, kMaxCreditBytes),
    entry("fast", K::kFlag, kEveryFace, nullptr,
          "decode a JPEG at 1/2, 1/4 or 1/8 of its size when the box leaves twice that: faster, close to "
          "exact on photos, not on fine patterns",
          [](const OptionParsed& p, Settings& s) { s.options.fast = p.flag; }),
    entry("background", K::kColour, kEveryFace, "C",
          "what transparency becomes in JPEG outputs, blended in linear light, and --fit contain's padding "
          "there: a colour name as for --watermark-colour, or #rrggbb",
          [](const OptionParsed& p, Settings& s) { s.options.background = p.rgb; })
        .words(kColours)
        .by_default("black"),
    entry("png-level", K::kInteger, kEveryFace, "N",
          "PNG compression, from {min}, none and fastest, to {max}, smallest and slowest",
          [](const OptionParsed& p, Settings& s) { s.options.png_level = static_cast<int>(p.first); })
        .range(0, 9)
        .by_default("6"),
    entry("colours", K::kInteger, kEveryFace, "N",
          "PNG and GIF: a palette of at most N colours, {min}..{max}, chosen and dithered by libimagequant: lossy; "
          "a drawing at 800 px about 64 % smaller in PNG at 256 colours, 72 % at 64, for about 40 ms (GIF takes 256 "
          "without it)",
          [](const OptionParsed& p, Settings& s) { s.options.encoder.colours = static_cast<int>(p.first); })
        .range(2, 256),
    entry("progressive", K::kFlag, kEveryFace, nullptr,
          "JPEG: progressive scans, the picture shown in passes as it loads; at 800 px about 3 % fewer bytes than baseline, for about 2 ms",
          [](const OptionParsed& p, Settings& s) { s.options.encoder.progressive = p.flag; }),
    entry("huffman", K::kWord, kEveryFace, "WORD",
          "JPEG: optimised fits the Huffman tables to each picture, about 2 % fewer bytes for about 1 ms at 800 px; standard writes the tables of "
          "the JPEG standard (as ravik's C interface does); progressive scans are always fitted",
          [](const OptionParsed& p, Settings& s) { s.options.encoder.fit_huffman = p.first != 0; })
        .words(kHuffmans)
        .by_default("optimised"),
    entry("chroma", K::kWord, kEveryFace, "WORD",
          "JPEG and AVIF: 420 halves the colour detail both ways, 444 keeps it whole (JPEG at quality 90 about 32 % more bytes, AVIF 11 % more); auto: JPEG "
          "halves it up to quality 90 and keeps it whole above (about 40 % more bytes at 91 than at 90), AVIF halves it. "
          "Lossy WebP always halves it (444 is refused for it)",
          [](const OptionParsed& p, Settings& s) { s.options.encoder.chroma = static_cast<Chroma>(p.first); })
        .words(kChromas)
        .by_default("auto"),
    entry("lossless", K::kFlag, kEveryFace, nullptr,
          "WebP, AVIF and JPEG XL: keep every pixel exactly, the quality unused (on photos WebP about 7 and AVIF 8 times the bytes of quality 90); refused for JPEG; PNG and "
          "BMP are always lossless",
          [](const OptionParsed& p, Settings& s) { s.options.encoder.lossless = p.flag; }),
    entry("near-lossless", K::kInteger, kEveryFace, "N",
          "WebP: lossless coding of the picture moved by a few levels where that saves bytes, {min} the most "
          "moved, {max} not at all (60: about 25 % fewer bytes than lossless)",
          [](const OptionParsed& p, Settings& s) { s.options.encoder.near_lossless = static_cast<int>(p.first); })
        .range(0, 100)
        .by_default("100"),
    entry("effort", K::kInteger, kEveryFace, "N",
          "how hard the encoder works for fewer bytes: WebP {min}..6 (libwebp's method, default 4; above 6 "
          "refused), AVIF {min}..{max} (aom's speed {max}..{min}, default 3); WebP 0 about 45 % more bytes, 6 about 4 % fewer in a third more time; AVIF 0 about 36 % more bytes in a seventh of the time; JPEG XL 1..{max} (libjxl's effort, default 7; 0 refused; 8 and 9 several times the time and memory)",
          [](const OptionParsed& p, Settings& s) { s.options.encoder.effort = static_cast<int>(p.first); })
        .range(0, 9),
    entry("sharp-yuv", K::kFlag, kEveryFace, nullptr,
          "lossy WebP: a slower conversion to YUV that keeps the edges between colours sharper (about 9 % more bytes and time)",
          [](const OptionParsed& p, Settings& s) { s.options.encoder.sharp_yuv = p.flag; }),
    entry("watermark", K::kText, kEveryFace, "TEXT",
          "draw TEXT (UTF-8, at most {max} bytes) as one line on every picture",
          [](const OptionParsed& p, Settings& s) { s.options.watermark.text = p.text; })
        .range(1, static_cast<long long>(kMaxWatermarkBytes)),
    entry("watermark-size", K::kLineHeight, kEveryFace, "N|N%",
          "the line's height, descenders included: N pixels, {min}..{max}, or N% of the picture's height, "
          "where a text too wide for the picture shrinks to fit",
          [](const OptionParsed& p, Settings& s) {
              // Size and percentage are separate fields here. Giving pixels has to clear the
              // percentage, or one from an earlier --watermark-size would stay set beside the new
              // height.
              if (p.number > 0) {
                  s.options.watermark.size_percent = static_cast<float>(p.number);
              } else {
                  s.options.watermark.size = static_cast<int>(p.first);
                  s.options.watermark.size_percent = 0.0f;
              }
          })
        .range(kMinWatermarkSize, kMaxWatermarkSize)
        .by_default("32"),
    entry("watermark-opacity", K::kNumber, kEveryFace, "F", "the opacity of the text and the logo, {low}..{high}",
          [](const OptionParsed& p, Settings& s) { s.options.watermark.opacity = static_cast<float>(p.number); })
        .between(0.0, 1.0)
        .by_default("0.6"),
    entry("watermark-colour", K::kColour, kEveryFace, "C", "the text's colour: a name ({words}) or #rrggbb",
          [](const OptionParsed& p, Settings& s) { s.options.watermark.colour = p.rgb; })
        .words(kColours)
        .by_default("white"),
    entry("watermark-position", K::kWord, kEveryFace, "P", "where the watermark goes: {words}",
          [](const OptionParsed& p, Settings& s) { s.options.watermark.position = static_cast<Gravity>(p.first); })
        .words(kGravities)
        .by_default("south-east"),
    entry("watermark-image", K::kPath, kEveryFace, "PATH",
          "a logo picture (any input format, with its alpha) as high as the line, left of the text",
          [](const OptionParsed& p, Settings& s) { s.options.watermark.image = p.text; }),
    entry("watermark-image-size", K::kLineHeight, kEveryFace, "N|N%",
          "the logo's height: N pixels, {min}..{max}, or N% of the picture's height (default: the line's)",
          [](const OptionParsed& p, Settings& s) { s.options.watermark.image_size = extent_of(p); })
        .range(1, kMaxLogoSide),
    entry("watermark-image-position", K::kWord, kEveryFace, "P",
          "put the logo on its own at P ({words}) instead of left of the text",
          [](const OptionParsed& p, Settings& s) {
              s.options.watermark.image_position = static_cast<Gravity>(p.first);
          })
        .words(kGravities),
    entry("watermark-font", K::kPath, kEveryFace, "FILE|FAMILY",
          "set the text in this font instead of the built-in one: a TrueType, OpenType or collection file, or a "
          "family found through fontconfig such as 'DejaVu Sans:bold'; antialiased, kerned, shaped, right to left "
          "where the script is; characters it lacks come from fontconfig's fallback fonts",
          [](const OptionParsed& p, Settings& s) { s.options.watermark.font = p.text; }),
    entry("watermark-shadow", K::kLineHeight, kEveryFace, "N|N%",
          "draw a shadow under the text, N pixels ({min}..{max}) or N% of the line's height right and down",
          [](const OptionParsed& p, Settings& s) { s.options.watermark.shadow = extent_of(p); })
        .range(1, kMaxEffectPixels)
        .optional("6%"),
    entry("watermark-shadow-colour", K::kColour, kEveryFace, "C",
          "the shadow's colour, as for --watermark-colour (default: the text colour's opposite, black for a text "
          "colour of relative luminance 0.179 or more, else white)",
          [](const OptionParsed& p, Settings& s) { s.options.watermark.shadow_colour = p.rgb; })
        .words(kColours),
    entry("watermark-outline", K::kLineHeight, kEveryFace, "N|N%",
          "draw an outline around the text, N pixels ({min}..{max}) or N% of the line's height wide",
          [](const OptionParsed& p, Settings& s) { s.options.watermark.outline = extent_of(p); })
        .range(1, kMaxEffectPixels)
        .optional("4%"),
    entry("watermark-outline-colour", K::kColour, kEveryFace, "C",
          "the outline's colour, as for --watermark-colour (default: the text colour's opposite)",
          [](const OptionParsed& p, Settings& s) { s.options.watermark.outline_colour = p.rgb; })
        .words(kColours),
    entry("watermark-tile", K::kNumber, kEveryFace, "ANGLE",
          "repeat the text and the logo over the whole picture, turned ANGLE degrees anticlockwise "
          "({low}..{high}), a gap as wide and as high as the mark between copies, for proofs",
          [](const OptionParsed& p, Settings& s) {
              s.options.watermark.tile_angle = static_cast<float>(p.number);
          })
        .between(0.0, 360.0)
        .optional("30"),
    entry("target-directory", K::kPath, kFaceCli, "DIR",
          "convert every INPUT into the folder DIR (as FILE... OUTPUT_DIR; created, whatever its name)",
          [](const OptionParsed& p, Settings& s) { s.run.target_directory = p.text; })
        .letter('t')
        .of_run(),
    entry("files0-from", K::kPath, kFaceCli, "LIST",
          "the inputs are the names in the file LIST ('-': standard input), each ended by a NUL, as find "
          "-print0 writes them; all in one run, into -t's folder or the one OUTPUT_DIR operand. An empty name "
          "is refused with its place (LIST:N)",
          [](const OptionParsed& p, Settings& s) { s.run.files0_from = p.text; })
        .of_run(),
    entry("in-place", K::kFlag, kEveryFace, nullptr,
          "let a folder run write into its own folder, each picture converted onto itself",
          [](const OptionParsed& p, Settings& s) { s.run.in_place = p.flag; })
        .of_run(),
    entry("update", K::kFlag, kEveryFace, nullptr,
          "in a folder or several inputs, convert only the pictures whose output is missing or older than the "
          "picture (every output gets the time of its input as it was read)",
          [](const OptionParsed& p, Settings& s) { s.run.update = p.flag; })
        .of_run(),
    entry("name", K::kTemplate, kEveryFace, "TEMPLATE",
          "name each output of a folder or several inputs by TEMPLATE: %s the input's name without its "
          "extension, %e the output's extension, %w and %h the output's width and height as written (read from "
          "each picture's header while planning), %% a %, e.g. tn_%s.%e or %s-%w.%e; an extension ravik does "
          "not write needs -f",
          [](const OptionParsed& p, Settings& s) { s.options.name_template = p.text; })
        .letter('o')
        .by_default("%s.%e"),
    entry("recursive", K::kFlag, kEveryFace, nullptr,
          "a folder run takes the folders inside it too, into the same folders under OUTPUT_DIR, each made "
          "when a picture goes into it (names starting with '.' and links to folders skipped; a folder that "
          "cannot be read fails as an entry and the run goes on)",
          [](const OptionParsed& p, Settings& s) { s.run.recursive = p.flag; })
        .letter('R')
        .of_run(),
    entry("max-pixels", K::kInteger, kEveryFace, "N", "refuse pictures of more than N pixels",
          [](const OptionParsed& p, Settings& s) { s.options.limits.max_pixels = static_cast<uint64_t>(p.first); })
        .range(1, kMaxCount)
        .expecting("a whole number of pixels, at least 1")
        .by_default("268435456"),
    entry("max-memory", K::kByteCount, kEveryFace, "SIZE",
          "refuse a picture whose conversion would hold more than SIZE at its peak (K, M, G, T: powers of "
          "1024; KB, MB, GB, TB: of 1000)",
          [](const OptionParsed& p, Settings& s) { s.options.limits.max_memory = static_cast<uint64_t>(p.first); })
        .range(1, kMaxCount)
        .by_default("2G"),
    entry("max-frames", K::kInteger, kEveryFace, "N",
          "with --frames all, refuse animations of more than N frames, {min}..{max}",
          [](const OptionParsed& p, Settings& s) { s.options.limits.max_frames = static_cast<uint64_t>(p.first); })
        .range(1, 1000000)
        .by_default("1000"),
    entry("jobs", K::kInteger, kFaceCli | kFacePython, "N", "convert several pictures with N worker processes, {min}..{max}",
          [](const OptionParsed& p, Settings& s) { s.run.jobs = static_cast<int>(p.first); })
        .letter('j')
        .range(1, 1024)
        .by_default("the CPUs this process may use")
        .of_run(),
    entry("sandbox", K::kSwitch, kFaceCli | kFacePython, "on|off",
          "on: every picture is converted in a worker process that can read only the inputs, write only the "
          "output folders and make only the system calls a conversion needs (seccomp, Landlock); off: with -j 1, "
          "or one picture, in this process",
          [](const OptionParsed& p, Settings& s) { s.run.sandbox = p.flag; })
        .words(kSwitches)
        .by_default("on")
        .of_run(),
    entry("shard", K::kShard, kEveryFace, "K/N",
          "convert only shard K of N (1 <= K <= N); a picture's shard follows from its name alone (a hash, see "
          "the manual), so the N runs with K = 1..N convert each picture once, even when files come or go "
          "between them",
          [](const OptionParsed& p, Settings& s) {
              s.run.shard_index = static_cast<int>(p.first);
              s.run.shard_count = static_cast<int>(p.second);
              // Records that a shard was asked for, apart from its numbers, so that 1/1 can be
              // told from no shard at all. Both numbers fit an int, as the range ends at INT_MAX.
              s.run.sharded = true;
          })
        .range(1, INT_MAX)
        .of_run(),
    entry("timeout", K::kNumber, kEveryFace, "SECONDS",
          "stop a picture whose conversion takes longer than SECONDS and fail it (\"took longer than N s\"): a "
          "worker process is killed, a conversion in this process stops at its next check (between stages and "
          "rows); 0 never stops one",
          [](const OptionParsed& p, Settings& s) { s.options.timeout = p.number; })
        .between(0.0, 604800.0)
        .by_default("0"),
    entry("manifest", K::kPath, kFaceCli | kFaceDask, "DIR",
          "the folder of a manifest: ravik plan writes the plan there as partition files, ravik run converts "
          "them and logs each result beside them, ravik report sums the logs",
          [](const OptionParsed& p, Settings& s) { s.run.manifest = p.text; })
        .of_run(),
    entry("partitions", K::kInteger, kFaceCli | kFacePython, "N",
          "ravik plan cuts the plan into N partitions, {min}..{max}, a picture's partition following from its "
          "name as its shard does",
          [](const OptionParsed& p, Settings& s) { s.run.partitions = static_cast<int>(p.first); })
        .range(1, 1000000)
        .of_run(),
    entry("partition-size", K::kInteger, kFaceCli | kFacePython, "N",
          "ravik plan cuts the plan into partitions of N entries, {min}..{max}, one after the other",
          [](const OptionParsed& p, Settings& s) { s.run.partition_size = p.first; })
        .range(1, 1LL << 31)
        .by_default("10000")
        .of_run(),
    entry("part", K::kShard, kFaceCli | kFaceDask, "K/N",
          "ravik run converts part K of N of the manifest's partitions (a job array's task K of N), each part "
          "a run of consecutive partitions",
          [](const OptionParsed& p, Settings& s) {
              s.run.part_index = static_cast<int>(p.first);
              s.run.part_count = static_cast<int>(p.second);
          })
        .range(1, INT_MAX)
        .of_run(),
    entry("quiet", K::kFlag, kFaceCli, nullptr,
          "print only failures on stderr: no progress line, no line on what a run skips, no notes or warnings "
          "(--stats still prints)",
          [](const OptionParsed& p, Settings& s) { s.run.quiet = p.flag; })
        .of_run(),
    entry("verbose", K::kFlag, kFaceCli | kFaceDask, nullptr,
          "name each entry a folder run skips, and why, hidden names too (without it, a line says how many "
          "were skipped and why, hidden names aside)",
          [](const OptionParsed& p, Settings& s) { s.run.verbose = p.flag; })
        .of_run(),
    entry("probe", K::kFlag, kFaceCli, nullptr,
          "convert nothing: print what each FILE is as one line of JSON on stdout (format, sizes as shown and as "
          "stored, orientation, alpha, depth, frames, colour profile, EXIF, XMP, GPS, and the peak memory of "
          "its conversion as the other options describe it), read from its header and metadata alone; a file "
          "that cannot be probed gets a line with its error",
          [](const OptionParsed& p, Settings& s) { s.run.probe = p.flag; })
        .of_run(),
    entry("stats", K::kFlag, kFaceCli | kFaceDask, nullptr, "print the statistics as JSON on stdout",
          [](const OptionParsed& p, Settings& s) { s.run.stats = p.flag; })
        .of_run(),
    entry("help", K::kAction, kFaceCli | kFaceDask, nullptr, "show this help", nullptr).letter('h').of_run(),
    entry("version", K::kAction, kFaceCli, nullptr, "show the versions of ravik and its codecs", nullptr).of_run(),
};

// Changes A to Z alone, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched and a word is matched the same way on every machine.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = lower_ascii(c);
    return out;
}

// Looks at the half-open range from..to, where to may be at most the text's size. An empty range
// counts as no number, and the parsers below lean on that: it is what refuses "800x", "x600", "/8"
// and "1,,3,4" without a check of their own.
bool all_digits(const std::string& s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// A decimal integer's value, clamped to long long's range (strtoll's
// overflow), which is beyond every option's range.
long long integer_of(const std::string& digits) { return std::strtoll(digits.c_str(), nullptr, 10); }

// The tool's numbers are decimal digits, a fraction allowed where the
// option takes one ("N", "N.", "N.M", ".M"): no sign, space or exponent,
// so that every face reads a text alike (no option takes a negative one).
bool integer_text(const std::string& t) { return all_digits(t, 0, t.size()); }

// Keeps strtod from seeing what it would also accept, such as a sign, "1e3", "0x10", "inf" or
// leading spaces. "5", "5." and ".5" pass; "." fails as it has no digit on either side, and
// "1.2.3" fails because the part after the first dot is not all digits.
bool decimal_text(const std::string& t) {
    const size_t dot = t.find('.');
    if (dot == std::string::npos) return all_digits(t, 0, t.size());
    const bool before = all_digits(t, 0, dot), after = all_digits(t, dot + 1, t.size());
    return (before && (after || dot + 1 == t.size())) || (dot == 0 && after);
}

// The typed word is lowered but the table's is not, so words in the tables must be written in
// lower case or they can never match. The value is left as it was when nothing matches. The
// comparison covers the whole length of the string, so a word with a NUL and more behind it is no
// match.
bool find_word(const WordList& list, const std::string& word, int& value) {
    const std::string key = lower(word);
    for (size_t i = 0; i < list.count; ++i)
        if (key == list.words[i].word) {
            value = list.words[i].value;
            return true;
        }
    return false;
}

// The first word of a list for a value.
const char* word_of(const WordList& list, long long value) {
    for (size_t i = 0; i < list.count; ++i)
        if (list.words[i].value == value) return list.words[i].word;
    // Empty rather than null, so that callers can build a std::string from the result directly.
    // option_word, which answers the same question by option name, returns null instead.
    return "";
}

// Knows lower-case digits only; parse_colour lowers the word before asking. Any other character
// gives -1.
int hex_value(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

// Names are tried first, then #rrggbb in either case. "#FFA500" is lowered, and its pairs give
// 15*16+15 = 255, 10*16+5 = 165 and 0, the same colour as "orange". The out value is written only
// on success. The list must be one whose values index kColourValues.
bool parse_colour(const WordList& list, const std::string& word, Rgb& out) {
    int index = 0;
    if (find_word(list, word, index)) {
        out = kColourValues[index];
        return true;
    }
    const std::string w = lower(word);
    // The fixed length of 7 keeps the indexes below within the word: the last pair is read from
    // places 5 and 6. It also means that the short form #rgb is refused.
    if (w.size() != 7 || w[0] != '#') return false;
    uint8_t v[3];
    for (int k = 0; k < 3; ++k) {
        const int hi = hex_value(w[1 + 2 * k]), lo = hex_value(w[2 + 2 * k]);
        if (hi < 0 || lo < 0) return false;
        v[k] = static_cast<uint8_t>(hi * 16 + lo);
    }
    out = Rgb{v[0], v[1], v[2]};
    return true;
}

// "N": N pixels, min..max; "N%": above 0 and at most 100 percent of the
// picture's height, a decimal fraction allowed.
bool parse_line_height(const OptionRow& row, const std::string& word, OptionParsed& p) {
    // At most 16 characters, so the digits of a pixel count cannot overflow a long long.
    if (word.empty() || word.size() > 16) return false;
    const bool percent = word.back() == '%';
    const std::string number = percent ? word.substr(0, word.size() - 1) : word;
    // With a percent sign a dot is allowed, without one it is not, so "4.5%" passes on and "4.5"
    // is refused. Signs, exponents and spaces are stopped here, before strtod could accept them.
    if (number.empty() || number.find_first_not_of(percent ? "0123456789." : "0123456789") != std::string::npos)
        return false;
    if (percent) {
        char* end = nullptr;
        const double v = std::strtod(number.c_str(), &end);
        // The end pointer catches what the character check lets through: for "1.2.3" strtod stops
        // at the second dot, and for "." it reads nothing. Zero is refused because the stores take
        // a number of 0 to mean that pixels were given.
        if (*end != '\0' || !(v > 0.0) || v > 100.0) return false;
        p.number = v;
        return true;
    }
    const long long v = integer_of(number);
    if (v < row.min || v > row.max) return false;
    // Only first is set for pixels. The number keeps its starting value, which is how the stores
    // tell the two forms apart.
    p.first = v;
    return true;
}

// Both ends belong to the range.
bool in_range(long long v, long long lo, long long hi) { return v >= lo && v <= hi; }

using T = OptionValue::Type;

// A text or a path: not empty, at most max bytes, no NUL; why says which
// ("the text must not be empty").
bool whole_text(const OptionValue& v, const char* what, size_t max, OptionParsed& p, std::string& why) {
    // A value of another type fails with why left empty, which makes the message fall back on
    // expected_text. The branches below set why, since "a text of 1 to N bytes" would not say
    // which rule was broken.
    if (v.type != T::kText) return false;
    const std::string it = what;
    if (v.text.empty()) {
        why = it + " must not be empty";
    } else if (v.text.size() > max) {
        why = it + " must be at most " + std::to_string(max) + " bytes";
    } else if (v.text.find('\0') != std::string::npos) {
        why = it + " must not hold a NUL byte";
    } else {
        p.text = v.text;
        return true;
    }
    return false;
}

// Declared ahead because parse_list and parse_value call each other: a list checks its items
// through the single kinds, and a list kind comes back to parse_list.
bool parse_value(const OptionRow& row, const OptionValue& v, OptionParsed& p, std::string& why);

// A box's text as the tool takes it: "800", "800x0".
std::string box_text(long long w, long long h) {
    // Equal sides shrink to one number, so 0 x 0 is written "0". Whatever the pair,
    // option_text_value reads the result back as the same box.
    return w == h ? std::to_string(w) : std::to_string(w) + "x" + std::to_string(h);
}

// A list of boxes or words: each item as the single kind takes it, none
// twice; a text is read as the tool's.
bool parse_list(const OptionRow& row, const OptionValue& v, OptionParsed& p, std::string& why) {
    // A text, such as one given as a Python keyword, is first split into a list by
    // option_text_value. As that always returns a list for these two kinds, the call comes back
    // here once at most. A NUL has to be refused before that, because passing c_str() would cut
    // the text there and accept its first part.
    if (v.type == T::kText) return v.text.find('\0') == std::string::npos &&
                                   parse_value(row, option_text_value(row, v.text.c_str()), p, why);
    if (v.type != T::kList || v.items.empty()) return false;
    OptionRow item = row;
    item.kind = row.kind == K::kBoxes ? K::kBox : K::kWord;
    // In a kBoxes row max is the number of sizes allowed, not a side. Left in place, it would make
    // the item check refuse any size above 16 pixels.
    item.max = row.kind == K::kBoxes ? kMaxBoxSide : 0;
    // Checked before the items are, so the message about the count comes first even if an item is
    // wrong too.
    if (row.kind == K::kBoxes && static_cast<long long>(v.items.size()) > row.max) {
        why = "at most " + std::to_string(row.max) + " sizes";
        return false;
    }
    std::vector<long long> list;
    for (const OptionValue& value : v.items) {
        OptionParsed one;
        // -r's geometry words (800x600^, 50%) are -r's alone.
        if (value.type == T::kList || !parse_value(item, value, one, why) || one.mark) return false;
        const bool box = row.kind == K::kBoxes;
        // Boxes take two places in the flat list and words one, hence the step. Parsed values are
        // compared, not spellings: "400,400x400" fails with "400 is given twice", and "jpg,jpeg"
        // with "jpeg is given twice".
        for (size_t k = 0; k < list.size(); k += box ? 2 : 1) {
            if (list[k] != one.first || (box && list[k + 1] != one.second)) continue;
            why = (box ? box_text(one.first, one.second) : std::string(word_of(*row.words, one.first))) +
                  " is given twice";
            return false;
        }
        list.push_back(one.first);
        if (box) list.push_back(one.second);
    }
    // The result is handed over only when all the items have passed, so a refused list leaves
    // p.list as it was.
    p.list = std::move(list);
    return true;
}

// The text of expected_text for marked boxes spells this limit out as 1000; change both together.
constexpr double kMaxResizePercent = 1000.0;

bool is_geometry_mark(char c) { return c == '^' || c == '!' || c == '>' || c == '%'; }

// A box as ImageMagick's geometry words write it: "N" or "WxH", maybe
// followed by '^', '!' or '>'; or "N%", N a decimal above 0 and at most
// kMaxResizePercent.
bool parse_geometry(const std::string& t, long long max, OptionParsed& p) {
    // Splits off the mark, then reads the rest as a percentage or a box. The full text is kept
    // only when there is a mark, since it is wanted for the messages of settle_geometry. Fields of
    // p may be filled in even when the result is false, so a caller must not use them then.
    if (t.empty() || t.size() > 64) return false;
    const char mark = is_geometry_mark(t.back()) ? t.back() : 0;
    const std::string box = mark ? t.substr(0, t.size() - 1) : t;
    p.mark = mark;
    p.text = mark ? t : std::string();
    if (mark == '%') {
        if (!decimal_text(box)) return false;
        p.number = std::strtod(box.c_str(), nullptr);
        // A percentage sets no box: both sides are 0, which means unbounded, and the share is in
        // number. "50%" gives 0, 0 and 50; "0%" and "1001%" are refused, "1000%" is the largest
        // accepted.
        p.first = p.second = 0;
        return p.number > 0.0 && p.number <= kMaxResizePercent;
    }
    // Cuts at the first x of either case. A second one, as in "1x2x3", lands in the height part
    // and fails the digit check there.
    const size_t cut = box.find_first_of("xX");
    if (cut == std::string::npos) {
        if (!all_digits(box, 0, box.size())) return false;
        p.first = p.second = integer_of(box);
    } else {
        if (!all_digits(box, 0, cut) || !all_digits(box, cut + 1, box.size())) return false;
        p.first = integer_of(box.substr(0, cut));
        p.second = integer_of(box.substr(cut + 1));
    }
    // Too many digits are caught here as well: integer_of clamps them to the largest long long,
    // which is above max.
    return in_range(p.first, 0, max) && in_range(p.second, 0, max);
}

// "X,Y,W,H": four whole numbers.
bool parse_region(const std::string& t, OptionValue& v) {
    long long n[4];
    size_t at = 0;
    for (int k = 0; k < 4; ++k) {
        // The first three numbers must end at a comma, while the fourth runs to the end of the
        // text. A fifth number therefore leaves a comma inside the last part, which is not all
        // digits. In "100,50,800,600" the parts end at 3, 6, 10 and 14.
        const size_t end = k < 3 ? t.find(',', at) : t.size();
        if (end == std::string::npos || !all_digits(t, at, end)) return false;
        n[k] = integer_of(t.substr(at, end - at));
        at = end + 1;
    }
    // The value is touched only after all four numbers were read, so on failure its type stays
    // what it was. option_text_value relies on that and ignores the result. The ranges are left to
    // parse_value.
    v.type = OptionValue::Type::kQuad;
    v.first = n[0], v.second = n[1], v.third = n[2], v.fourth = n[3];
    return true;
}

// The value checked against the option's kind; why set where the kind's
// expected words do not say what is wrong.
bool parse_value(const OptionRow& row, const OptionValue& v, OptionParsed& p, std::string& why) {
    // For options whose value may be left out, the flag tells the store whether the option is on,
    // whatever kind of value follows. When it is off there is nothing more to check and the store
    // runs with the number and texts unset.
    if (row.implied) {
        // Python's False turns the option off.
        p.flag = !(v.type == T::kFlag && !v.flag);
        if (!p.flag) return true;
    }
    switch (row.kind) {
        // Help and version set nothing, so no value is valid for them. Their null store makes
        // apply_option refuse them before it gets here.
        case K::kAction: return false;
        case K::kFlag:
            p.flag = v.flag;
            return v.type == T::kFlag;
        case K::kInteger:
            // The fields are filled before the check here and in several cases below. That does no
            // harm because apply_option throws the parsed value away when the result is false.
            p.first = v.first;
            return v.type == T::kInteger && in_range(v.first, row.min, row.max) &&
                   (row.step <= 0 || v.first % row.step == 0);
        case K::kNumber:
            // Whole numbers are accepted too, so Python's 5 works as well as 5.0. Infinity and NaN
            // have to be refused because Python can pass them as floats, though the text form of a
            // number cannot spell them.
            p.number = v.type == T::kNumber ? v.number : static_cast<double>(v.first);
            return (v.type == T::kNumber || v.type == T::kInteger) && std::isfinite(p.number) &&
                   p.number >= row.low && p.number <= row.high;
        case K::kWord: {
            int value = 0;
            if (v.type != T::kText || !find_word(*row.words, v.text, value)) return false;
            // What goes on to the store is the word's number from the table, which the store casts
            // back to the enum the table was written from.
            p.first = value;
            return true;
        }
        case K::kColour: return v.type == T::kText && parse_colour(*row.words, v.text, p.rgb);
        case K::kSwitch: {
            int value = 0;
            // Python passes True or False for a switch, the command line a word such as "on"; both
            // end up in the same flag.
            if (v.type == T::kFlag) {
                p.flag = v.flag;
                return true;
            }
            if (v.type != T::kText || !find_word(*row.words, v.text, value)) return false;
            p.flag = value != 0;
            return true;
        }
        case K::kByteCount: {
            if (v.type == T::kInteger) {
                p.first = v.first;
                return in_range(v.first, row.min, row.max);
            }
            uint64_t bytes = 0;
            // parse_byte_count takes a C string, which would end at a NUL, so "2G" followed by a
            // NUL and other bytes must be refused before the call.
            if (v.type != T::kText || v.text.find('\0') != std::string::npos || !parse_byte_count(v.text.c_str(), bytes))
                return false;
            // A count too large for long long turns negative in the cast and so falls below the
            // row's min of 1, which refuses it instead of storing a wrapped limit.
            if (!in_range(static_cast<long long>(bytes), row.min, row.max)) return false;
            p.first = static_cast<long long>(bytes);
            return true;
        }
        case K::kBox:
            // Text comes here when it carries a geometry mark or was given as text from the start,
            // as a string in a Python list is. Plain numbers from the command line arrive already
            // split, as an integer or a pair.
            if (v.type == T::kText) return parse_geometry(v.text, row.max, p);
            p.first = v.first;
            // A single number stands for both sides: 800 means 800 x 800, while the pair (800, 0)
            // leaves the height unbounded.
            p.second = v.type == T::kPair ? v.second : v.first;
            return (v.type == T::kInteger || v.type == T::kPair) && in_range(p.first, 0, row.max) &&
                   in_range(p.second, 0, row.max);
        case K::kRegion: {
            // Works on a copy so that a text can be turned into four numbers and then share the
            // checks with a value that came as four numbers.
            OptionValue quad = v;
            if (v.type == T::kText && !parse_region(v.text, quad)) return false;
            if (quad.type != T::kQuad) return false;
            p.first = quad.first, p.second = quad.second, p.third = quad.third, p.fourth = quad.fourth;
            // The corner may be at 0, but an empty region makes no sense, so width and height
            // start at 1. Whether the region lies inside the picture cannot be known yet.
            return in_range(p.first, 0, row.max) && in_range(p.second, 0, row.max) &&
                   in_range(p.third, 1, row.max) && in_range(p.fourth, 1, row.max);
        }
        case K::kShard:
            p.first = v.first;
            p.second = v.second;
            // The lower bound of N is K itself, which enforces 1 <= K <= N in one go: 2/8 passes,
            // 9/8 fails because 8 is below 9.
            return v.type == T::kPair && in_range(v.first, row.min, row.max) && in_range(v.second, v.first, row.max);
        case K::kLineHeight:
            if (v.type == T::kInteger) {
                p.first = v.first;
                return in_range(v.first, row.min, row.max);
            }
            return v.type == T::kText && parse_line_height(row, v.text, p);
        case K::kText: return whole_text(v, "the text", static_cast<size_t>(row.max), p, why);
        // npos as the limit means no limit, for no string can be longer.
        case K::kPath: return whole_text(v, "the path", std::string::npos, p, why);
        case K::kTemplate:
            if (v.type != T::kText) return false;
            p.text = v.text;
            // The rules for a template live in valid_name_template, which also words the reason,
            // so the text here is usable only if that returns true.
            return valid_name_template(v.text, why);
        case K::kBoxes:
        case K::kWords: return parse_list(row, v, p, why);
    }
    return false;
}

// %g drops trailing zeros, so 100.0 prints as "100" and 0.5 as "0.5". It keeps six significant
// digits, just enough for the timeout's 604800; a longer limit would show up rounded or with an
// exponent.
std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

}  // namespace

// The table has static storage, so the pointer, and those from find_option and find_keyword, stay
// valid for the whole run and can be compared or kept.
const OptionRow* option_table(size_t& count) {
    count = sizeof kTable / sizeof kTable[0];
    return kTable;
}

// Wants the long name exactly as the table has it, without dashes in front and in the same case.
// An unknown name gives null.
const OptionRow* find_option(const std::string& name) {
    for (const OptionRow& row : kTable)
        if (name == row.name) return &row;
    return nullptr;
}

// Python names cannot hold a '-', so "keep-gps" becomes "keep_gps".
std::string keyword_of(const OptionRow& row) {
    std::string keyword = row.name;
    for (char& c : keyword)
        if (c == '-') c = '_';
    return keyword;
}

const OptionRow* find_keyword(const std::string& keyword) {
    // Compares with the converted name, so the command line's spelling "keep-gps" is not found as
    // a keyword. Two rows differing only in '-' and '_' would clash, and the first would win.
    for (const OptionRow& row : kTable)
        if (keyword == keyword_of(row)) return &row;
    return nullptr;
}

// True also for options whose value may be left out, such as --trim. A caller that has no text for
// one of those passes null to option_text_value.
bool takes_value(const OptionRow& row) { return row.kind != K::kFlag && row.kind != K::kAction; }

// Sorts a text into the type its kind expects, but judges no range. A text that does not have the
// right form gives a value without a usable type, and it is parse_value that turns this into a
// refusal. So there is one place that says no, for text and Python values alike.
OptionValue option_text_value(const OptionRow& row, const char* text) {
    OptionValue v;
    if (text == nullptr) {
        // No text was given. An implied value is read as if the user had typed it, so --trim alone
        // becomes the number 10 and --watermark-shadow the text "6%". For other rows the absence
        // is a flag switched on, which the kinds that need a value then refuse.
        if (row.implied) return option_text_value(row, row.implied);
        v.type = T::kFlag;
        v.flag = true;
        return v;
    }
    const std::string t(text);
    switch (row.kind) {
        case K::kInteger:
            if (integer_text(t)) {
                v.type = T::kInteger;
                v.first = integer_of(t);
            }
            return v;
        case K::kNumber:
            if (decimal_text(t)) {
                v.type = T::kNumber;
                v.number = std::strtod(t.c_str(), nullptr);
            }
            return v;
        case K::kRegion:
            parse_region(t, v);
            return v;
        case K::kBox:
            // A box with a mark stays a text, since a pair has no room for the mark;
            // parse_geometry reads it later. An unmarked box goes on to be split like a shard.
            if (!t.empty() && is_geometry_mark(t.back())) {
                v.type = T::kText;
                v.text = t;
                return v;
            }
            [[fallthrough]];
        case K::kShard: {
            // Boxes and shards differ only in the separator and in what a lone number means. "800"
            // is an integer for a box, while a shard without '/' is not a value at all. "2/8"
            // becomes the pair 2 and 8.
            const size_t cut = row.kind == K::kBox ? t.find_first_of("xX") : t.find('/');
            if (cut == std::string::npos) {
                if (row.kind == K::kBox && all_digits(t, 0, t.size())) {
                    v.type = T::kInteger;
                    v.first = integer_of(t);
                }
                return v;
            }
            if (all_digits(t, 0, cut) && all_digits(t, cut + 1, t.size())) {
                v.type = T::kPair;
                v.first = integer_of(t.substr(0, cut));
                v.second = integer_of(t.substr(cut + 1));
            }
            return v;
        }
        case K::kBoxes:
        case K::kWords: {
            // Items between commas, each as the single kind takes it; an
            // empty one (",800", "400,,800") is nothing either takes.
            OptionRow item = row;
            // The item keeps the row's max, which for sizes is a count, yet that is harmless here
            // because this function checks no limits. parse_list sets the right one before it
            // checks.
            item.kind = row.kind == K::kBoxes ? K::kBox : K::kWord;
            v.type = T::kList;
            // In "400,800x0" the first comma is at 3, giving the integer 400, and from moves to 4,
            // where the rest gives the pair 800 and 0. A trailing comma, as in "400,", leaves from
            // at the end of the text, and the empty part becomes an item that parse_list refuses.
            for (size_t from = 0;;) {
                const size_t comma = t.find(',', from);
                const std::string part = t.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                v.items.push_back(part.empty() ? OptionValue() : option_text_value(item, part.c_str()));
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
            return v;
        }
        case K::kAction:
        case K::kFlag: return v;  // no text to take
        // Words, colours, switches, byte counts, line heights, texts, paths and templates go on as
        // they were typed; parse_value does the reading.
        default:
            v.type = T::kText;
            v.text = t;
            return v;
    }
}

// Parses into a fresh OptionParsed and stores only after the value was accepted, so a refusal
// leaves the settings as they were. When it returns false with why empty, the value simply had the
// wrong form or range, and the message functions describe what was expected instead.
bool apply_option(const OptionRow& row, const OptionValue& value, Settings& settings, std::string& why) {
    why.clear();
    OptionParsed parsed;
    if (row.store == nullptr || !parse_value(row, value, parsed, why)) return false;
    row.store(parsed, settings);
    return true;
}

// Describes the values an option takes, in the command line's form or, with keyword, in Python's.
// The refused value is passed along because for boxes and line heights the most useful hint
// depends on what was tried.
std::string expected_text(const OptionRow& row, const OptionValue& value, bool keyword) {
    if (row.expected) return row.expected;
    const std::string lo = std::to_string(row.min), hi = std::to_string(row.max);
    switch (row.kind) {
        case K::kAction: return "no value";
        case K::kFlag: return keyword ? "True or False" : "no value";
        case K::kInteger: return "an integer from " + lo + " to " + hi;
        case K::kNumber: return "a number from " + number_text(row.low) + " to " + number_text(row.high);
        case K::kWord: return words_text(*row.words);
        case K::kSwitch: return keyword ? "True or False" : words_text(*row.words);
        case K::kColour: return "a colour name such as white or black, or #rrggbb";
        case K::kByteCount: return "a size such as 2G, 512M or 3000000000";
        case K::kBox:
            // Someone who typed a mark gets the rules of the marks rather than the plain forms,
            // for instance after "800x^" or "2000%".
            if (value.type == T::kText && !value.text.empty() && is_geometry_mark(value.text.back()))
                return "N or WxH followed by ^ (cover), ! (fill) or > (shrink only), e.g. 800x600^, or N% "
                       "above 0 and at most 1000, e.g. 50%";
            return keyword ? "N or (W, H), e.g. 800, (800, 600), (800, 0) or (0, 300)"
                           : "N or WxH, e.g. 800, 800x600, 800x0 or 0x300";
        case K::kRegion:
            return keyword ? "(X, Y, W, H) of whole pixels, W and H at least 1, e.g. (100, 50, 800, 600)"
                           : "X,Y,W,H of whole pixels, W and H at least 1, e.g. 100,50,800,600";
        case K::kShard: return keyword ? "(K, N) with 1 <= K <= N, e.g. (2, 8)" : "K/N with 1 <= K <= N, e.g. 2/8";
        case K::kLineHeight: {
            const std::string pixels = "an integer from " + lo + " to " + hi;
            const std::string percent = "a percentage above 0 and at most 100%, e.g. 4%";
            // A refused percentage such as "0%" is answered with the percentage rule alone, and a
            // refused integer with the pixel range alone. Only a Python value that is neither gets
            // both; the command line then names just the pixels.
            if (value.type == T::kText && !value.text.empty() && value.text.back() == '%') return percent;
            if (!keyword || value.type == T::kInteger) return pixels;
            return pixels + " or " + percent;
        }
        case K::kText: return "a text of 1 to " + hi + " bytes";
        case K::kPath: return "a path";
        case K::kTemplate: return "a template such as tn_%s.%e";
        case K::kBoxes:
            return keyword ? "a list of sizes as resize takes them, e.g. [400, 800, (1600, 0)]"
                           : "sizes as --resize takes them, comma-separated, e.g. 400,800,1600 or 800x0,1600x0";
        case K::kWords:
            return std::string(keyword ? "a list of formats, e.g. ['webp', 'avif'], each " : "formats, comma-separated, e.g. webp,avif, each ") +
                   words_text(*row.words);
    }
    return std::string();
}

// Builds, for --quality 101, "invalid --quality '101' (expected an integer from 0 to 100)". A
// reason in why takes the place of the expectation. A flag has no value to quote, so its text is
// left out.
std::string option_message(const OptionRow& row, const std::string& text, const OptionValue& value,
                           const std::string& why) {
    const std::string given = row.kind == K::kFlag ? std::string() : " '" + text + "'";
    return std::string("invalid --") + row.name + given + " (" +
           (why.empty() ? "expected " + expected_text(row, value, false) : why) + ")";
}

std::string option_message(const OptionRow& row, const std::string& text, const std::string& why) {
    // Reads the text again to learn its type, for callers that no longer have the value. The type
    // only steers the wording of expected_text.
    return option_message(row, text, option_text_value(row, text.c_str()), why);
}

// The Python counterpart of option_message, giving "quality must be an integer from 0 to 100, not
// 101". A flag refused for a reason is worded as "cannot be", since its value was of the right
// type and "must be True or False" would mislead.
std::string keyword_message(const OptionRow& row, const std::string& shown, const OptionValue& value,
                            const std::string& why) {
    if (row.kind == K::kFlag && !why.empty()) return keyword_of(row) + " cannot be " + shown + " (" + why + ")";
    return keyword_of(row) + " must be " + expected_text(row, value, true) + (why.empty() ? "" : " (" + why + ")") +
           ", not " + shown;
}

std::string words_text(const WordList& list) {
    std::vector<std::string> items;
    int last = 0;
    for (size_t i = 0; i < list.count; ++i) {
        const OptionWord& w = list.words[i];
        if (!w.listed) continue;
        // last starts at 0, which is also a real value, so the check for an empty list keeps the
        // first word from being joined to nothing. Unlisted words are skipped before last is
        // updated and do not come between two listed spellings.
        if (!items.empty() && w.value == last)
            items.back() += std::string(" (or ") + w.word + ")";
        else
            items.emplace_back(w.word);
        last = w.value;
    }
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        // The last item is joined by "or" and the others by commas, so the switch reads "on or
        // off" and the formats "auto, jpeg (or jpg), png, webp, bmp, avif, gif or jxl".
        if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
        out += items[i];
    }
    return out;
}

// Copies the help text and replaces the names in braces by the row's own words and limits, so
// "{min}..{max}" of the quality reads "0..100". A name it does not know, an unclosed brace, or
// {words} in a row without words is copied as it stands.
std::string option_help(const OptionRow& row) {
    std::string out;
    for (const char* p = row.help ? row.help : ""; *p; ++p) {
        if (*p == '{') {
            const char* close = std::strchr(p, '}');
            const std::string key = close ? std::string(p + 1, close) : std::string();
            std::string with;
            bool known = true;
            if (key == "words" && row.words)
                with = words_text(*row.words);
            else if (key == "min")
                with = std::to_string(row.min);
            else if (key == "max")
                with = std::to_string(row.max);
            else if (key == "low")
                with = number_text(row.low);
            else if (key == "high")
                with = number_text(row.high);
            else
                known = false;
            if (known) {
                out += with;
                // Moves to the closing brace, and the loop's own step then passes it. This is
                // reached only with a known name, which requires that a closing brace was found,
                // so p is never set to null.
                p = close;
                continue;
            }
        }
        out += *p;
    }
    if (row.default_text) out += std::string(" (default ") + row.default_text + ")";
    return out;
}

// Turns a stored value back into the word a user would type, preferring the first spelling. Null
// means that the option is unknown, has no words, or has none for this value.
const char* option_word(const char* option, int value) {
    const OptionRow* row = find_option(option);
    if (!row || !row->words) return nullptr;
    for (size_t i = 0; i < row->words->count; ++i)
        if (row->words->words[i].value == value) return row->words->words[i].word;
    return nullptr;
}

// The table does have a word for kFormatNone, "auto", but that is a choice and not a format, so it
// is left out here.
const char* format_word(FormatCode code) { return code == kFormatNone ? nullptr : option_word("format", code); }

Options face_defaults() {
    Options options;
    // Has to agree with the default "optimised" that the huffman row prints. A face that began
    // from plain Options would rest on whatever that type sets.
    options.encoder.fit_huffman = true;
    return options;
}

// Translates a refusal from control_refusal into the row, value text and reason that the message
// functions need. The value is put back as the user would write it: the first word for a word
// option, digits for an integer, and nothing for other kinds, such as flags. When it returns true,
// text and why are untouched.
bool format_takes_controls(const Options& options, const OptionRow*& row, std::string& text, std::string& why) {
    const ControlRefusal refusal = control_refusal(options.format, options);
    if (!refusal.refused()) return true;
    // The refusal names its option by the long name used in the table, so the two must be spelled
    // alike; a name not found there is not reported as a refusal.
    row = find_option(refusal.option);
    if (!row) return true;
    why = refusal.reason;
    if (row->kind == K::kWord) {
        const char* word = option_word(row->name, refusal.value);
        text = word ? word : "";
    } else if (row->kind == K::kInteger) {
        text = std::to_string(refusal.value);
    } else {
        text.clear();
    }
    return false;
}

namespace {

// Whether a template holds %c (not as part of "%%").
bool holds(const std::string& name_template, char c) {
    for (size_t i = 0; i + 1 < name_template.size(); ++i) {
        if (name_template[i] != '%') continue;
        if (name_template[i + 1] == c) return true;
        // Passes over the character after a '%', so that the second half of "%%" is not taken for
        // the start of a new mark. In "%%w" the pair is skipped and the w stands alone, so the
        // template does not hold %w.
        ++i;
    }
    return false;
}

}  // namespace

// Checks the options against each other, so it belongs after all of them have been applied; they
// may come in any order. It stops at the first conflict and then sets refused and why, which stay
// untouched when the settings agree.
bool settings_agree(const Settings& settings, const OptionRow*& refused, std::string& why, bool keyword) {
    const Options& o = settings.options;
    // Returns false itself, so that a check can report and leave in one statement. The names
    // passed must be in the table, or refused becomes null.
    const auto refuse = [&](const char* option, const char* text) {
        refused = find_option(option);
        why = text;
        return false;
    };
    // Tests the stored values, not whether an option was typed. A --resize of 0, which bounds
    // nothing, can therefore stand beside --sizes, just as --format auto can beside --formats.
    if (!o.sizes.empty() && (o.max_width != 0 || o.max_height != 0 || o.resize_percent > 0))
        return refuse("sizes", keyword ? "cannot be given with resize" : "cannot be given with --resize");
    if (!o.formats.empty() && o.format != kFormatNone)
        return refuse("formats", keyword ? "cannot be given with format" : "cannot be given with --format");
    // Several outputs come from one decoded picture, never from frames.
    if (o.frames == Frames::kAll && o.sizes.size() > 1)
        return refuse("sizes", keyword ? "several cannot be given with frames='all'"
                                       : "several cannot be given with --frames all");
    if (o.frames == Frames::kAll && o.formats.size() > 1)
        return refuse("formats", keyword ? "several cannot be given with frames='all'"
                                         : "several cannot be given with --frames all");
    // An empty template means that none was given, since the option refuses an empty one. The
    // checks keep several outputs of one picture from getting the same name: one of %w and %h is
    // asked for with several sizes, and %e with several formats.
    const std::string& name = o.name_template;
    if (!name.empty() && o.sizes.size() > 1 && !holds(name, 'w') && !holds(name, 'h'))
        return refuse("name", "several sizes need %w or %h in it");
    if (!name.empty() && o.formats.size() > 1 && !holds(name, 'e'))
        return refuse("name", "several formats need %e in it");
    return true;
}

// Writes a setting back as text for a message, for the three options settings_agree can refuse;
// other rows give an empty text. A new conflict reported there under another option needs its
// branch here. Boxes 400 x 400 and 800 x 0 come out as "400,800x0".
std::string settings_text(const Settings& settings, const OptionRow& row) {
    const Options& o = settings.options;
    std::string out;
    if (std::strcmp(row.name, "sizes") == 0) {
        for (const ResizeBox& b : o.sizes) out += (out.empty() ? "" : ",") + box_text(b.width, b.height);
    } else if (std::strcmp(row.name, "formats") == 0) {
        for (FormatCode f : o.formats) out += (out.empty() ? "" : ",") + std::string(word_of(kFormats, f));
    } else if (std::strcmp(row.name, "name") == 0) {
        out = o.name_template;
    }
    return out;
}

void settle_settings(Settings& settings) {
    // Sizes, colours or positions given without anything to draw are dropped as a whole, so
    // settings that differ only in them end up the same.
    if (!settings.options.watermark.enabled()) settings.options.watermark = WatermarkOptions();
}

// Brings the mark of --resize together with fit and enlarge, which may have been given before or
// after it, so it must run once all options are applied. On success it may have changed the fit,
// and option is null; on failure option, shown and why describe the conflict. A second run changes
// nothing more, because the fit then already matches the mark.
bool settle_geometry(Settings& settings, const OptionRow*& option, std::string& shown, std::string& why) {
    Options& o = settings.options;
    const GeometryWords& words = settings.words;
    const char* fit = option_word("fit", static_cast<int>(o.fit));
    option = find_option("resize");
    shown = words.resize_text;
    const auto asks = [&](Fit wanted, const char* mark) {
        // Only a fit that was named can contradict the mark; a default gives way. "800x600^" alone
        // sets cover, and together with --fit inside it fails with "^ asks for cover, but fit is
        // inside".
        if (words.fit_given && o.fit != wanted) {
            why = std::string(mark) + " asks for " + option_word("fit", static_cast<int>(wanted)) + ", but fit is " + fit;
            return false;
        }
        o.fit = wanted;
        return true;
    };
    switch (words.resize_mark) {
        case '^':
            if (!asks(Fit::kCover, "^")) return false;
            break;
        case '!':
            if (!asks(Fit::kFill, "!")) return false;
            break;
        case '>':
            // This mark states what already happens by default, so there is nothing to set, only a
            // contradiction with enlarge to report.
            if (o.enlarge) {
                why = "> only shrinks, but enlarge is given";
                return false;
            }
            break;
        case '%':
            // Exactly 100% keeps the size and passes; 150% is refused unless enlarge is given too.
            if (o.resize_percent > 100 && !o.enlarge) {
                why = "a share above 100% enlarges: it needs enlarge";
                return false;
            }
            break;
        default: break;
    }
    // Must come after the switch, because '^' may just have set the fit to cover: "800x600^" with
    // the gravity attention is valid without any --fit. Checked earlier, it would be refused for
    // the default fit.
    if (o.smart_crop != SmartCrop::kNone && o.fit != Fit::kCover) {
        option = find_option("gravity");
        // Adding kSmartGravity gives the value under which the word stands in the gravity table. A
        // new smart crop needs a word there, as the result is assigned to a string and must not be
        // null.
        shown = option_word("gravity", kSmartGravity + static_cast<int>(o.smart_crop));
        why = shown + " chooses what cover keeps, but fit is " + option_word("fit", static_cast<int>(o.fit));
        return false;
    }
    // Both were filled in above in case a mark failed, so they are cleared again for the caller.
    option = nullptr;
    shown.clear();
    return true;
}

// The reasons are fragments meant to stand in brackets after the option and its value. Apart from
// emptiness and the folder rules, any text is allowed, even one without a single mark; whether
// several outputs would then clash is for settings_agree to say.
bool valid_name_template(const std::string& name_template, std::string& why) {
    if (name_template.empty()) {
        why = "it is empty";
        return false;
    }
    // The template gives a name within the output folder, so it may not lead into another one.
    if (name_template.find('/') != std::string::npos) {
        why = "contains a '/'";
        return false;
    }
    if (name_template == "." || name_template == "..") {
        why = "names a folder";
        return false;
    }
    for (size_t i = 0; i < name_template.size(); ++i) {
        if (name_template[i] != '%') continue;
        // The length is tested first, so the character after a final '%' is never read. "50%" is
        // refused for that, while "50%%" passes as an escaped percent sign.
        if (i + 1 == name_template.size() || std::strchr("sewh%", name_template[i + 1]) == nullptr) {
            why = "'%' must be followed by s, e, w, h or %";
            return false;
        }
        // Skips the character just checked. Otherwise the second sign of "%%" would be read as a
        // new mark and "50%%" would fail.
        ++i;
    }
    return true;
}

}  // namespace ravik
