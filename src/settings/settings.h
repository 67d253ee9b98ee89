// The options of the faces, in one table: every conversion and run option
// once, with its long and short name (Python's keyword is the long name
// with "_" for "-"), the faces that take it, what a value looks like, its
// default, its help and the words of its messages. The CLI builds its
// getopt table and its --help from it and applies each option through it;
// Python applies its keywords through it and hands it to the Dask command,
// which builds its argparse parser from it. So the three take the same
// values and refuse the same values with the same words. Plain data and
// pure functions, at the bottom of the library beside options.h.
#ifndef RAVIK_SRC_SETTINGS_SETTINGS_H
#define RAVIK_SRC_SETTINGS_SETTINGS_H

#include <cstddef>
#include <string>
#include <vector>

#include "options.h"

namespace ravik {

// What a run takes besides the settings of its conversions.
struct RunOptions {
    int jobs = 0;          // CLI: worker processes, Python: threads; 0: as many as the CPUs this process may use
    bool sandbox = true;   // conversions in confined worker processes (the tool's default; Python's is off)
    int shard_index = 1;   // shard K of N; 1 of 1: the whole run
    int shard_count = 1;
    bool sharded = false;  // a shard was asked for, even 1 of 1
    bool recursive = false;
    bool update = false;
    bool in_place = false;
    bool quiet = false;
    bool verbose = false;
    bool stats = false;
    bool probe = false;            // the CLI's --probe: each input described, none converted
    std::string target_directory;  // the CLI's -t; empty: none
    std::string files0_from;       // the CLI's list of inputs; empty: none
    std::string manifest;          // a manifest's folder (ravik plan, run, report); empty: none
    int partitions = 0;            // a plan cut into this many partitions (by name); 0: by partition_size
    long long partition_size = 10000;
    int part_index = 1;            // part K of N of a manifest's partitions; 1 of 1: all of them
    int part_count = 1;
};

// What the options say of the geometry that only their combination
// settles (settle_geometry): the mark after -r's box, and whether --fit
// was given.
struct GeometryWords {
    char resize_mark = 0;     // '^', '!', '>' or '%'; 0: none
    std::string resize_text;  // -r's text, as given, when it has a mark
    bool fit_given = false;
};

// The settings of a conversion before any option of a face is applied:
// Options' own, as the C interface keeps them, but JPEG's Huffman tables
// fitted to each picture (1 to 4 % fewer bytes, the C interface's bytes
// staying as they were).
Options face_defaults();

// Everything the options of a face set, from the faces' defaults.
struct Settings {
    Options options = face_defaults();
    RunOptions run;
    GeometryWords words;
};

// The faces that take an option.
enum OptionFace : unsigned {
    kFaceCli = 1u,     // the ravik tool
    kFacePython = 2u,  // a keyword of ravik.convert (a conversion's option) or ravik.convert_dir (a run's)
    kFaceDask = 4u,    // python3 -m ravik.dask; a run's option is also a keyword of ravik.dask.convert_dir
};

// What a value looks like.
enum class OptionKind {
    kAction,      // --help, --version: the face acts on it, nothing is set
    kFlag,        // given or not; Python True or False
    kSwitch,      // on or off (Python: True or False)
    kInteger,     // a whole number from min to max
    kNumber,      // a decimal number from low to high (Python: an int or a float)
    kWord,        // a word of the list, in any case
    kColour,      // a colour's name (a word of the list, in any case) or #rrggbb
    kByteCount,   // a size such as 2G, 512M or 3000000000 (Python: also an int)
    kBox,         // N or WxH, sides from 0 to max, maybe followed by ^, ! or >; or N% (Python: N, (W, H) or the text)
    kShard,       // K/N with 1 <= K <= N <= max (Python: (K, N))
    kLineHeight,  // N pixels from min to max, or N% of a length: the picture's height, the line's (Python: int or str)
    kText,        // a text of 1 to max bytes
    kPath,        // a path, not empty
    kTemplate,    // an output name template (valid_name_template)
    kBoxes,       // boxes as kBox takes them, comma-separated (Python: a list of them)
    kWords,       // words of the list, comma-separated (Python: a list of str)
    kRegion,      // X,Y,W,H: a region of whole pixels, W and H at least 1 (Python: (X, Y, W, H) or the text)
};

// A word of a list and the value it stands for (an enum's, or an index).
// A word that is not listed is taken but never shown ("center" beside
// "centre"); a listed word of the same value as the one before it is shown
// beside it: "jpeg (or jpg)".
struct OptionWord {
    const char* word;
    int value;
    bool listed;
};

struct WordList {
    const OptionWord* words;
    size_t count;
};

// A value as a face hands it over: the tool's text made typed
// (option_text_value), or a Python object.
struct OptionValue {
    enum class Type { kOther, kFlag, kInteger, kNumber, kText, kPair, kQuad, kList };
    Type type = Type::kOther;  // kOther: nothing any option takes
    bool flag = false;
    long long first = 0;  // kInteger, and kPair's and kQuad's first; clamped to long long's range
    long long second = 0;
    long long third = 0;  // kQuad's
    long long fourth = 0;
    double number = 0.0;
    std::string text;  // kText: the bytes
    std::vector<OptionValue> items;  // kList
};

// A value once checked, for the option's store.
struct OptionParsed {
    bool flag = false;    // a flag; for an option whose value may be left out, false when it is turned off
    long long first = 0;  // integer, byte count, box width, shard K, a word's value, line height in pixels
    long long second = 0;  // box height, shard N
    long long third = 0;   // region width
    long long fourth = 0;  // region height
    char mark = 0;         // the box's '^', '!', '>' or '%' (its percentage in number)
    double number = 0.0;   // number; line height's percentage (0: in pixels)
    Rgb rgb;
    std::string text;
    std::vector<long long> list;  // boxes' width and height after each other; words' values
};

// One option of the table.
struct OptionRow {
    const char* name = nullptr;  // the long name: "watermark-size"
    char letter = 0;             // the short name; 0: none
    OptionKind kind = OptionKind::kFlag;
    unsigned faces = 0;
    bool run = false;                     // a run's option (RunOptions), not a conversion's (Options)
    const char* metavar = nullptr;        // "N|WxH"; nullptr for a flag
    const char* default_text = nullptr;   // shown in the help; nullptr: none
    const char* help = nullptr;           // "{words}", "{min}", "{max}", "{low}", "{high}" stand for the list and range
    long long min = 0;                    // kInteger, kLineHeight, kShard (K), kText (bytes)
    long long max = 0;                    // those and kBox's and kRegion's sides
    long long step = 0;                   // kInteger: above 0, the value must be a multiple of it
    double low = 0.0;                     // kNumber
    double high = 0.0;
    const WordList* words = nullptr;      // kWord, kColour, kSwitch
    const char* expected = nullptr;       // what a value must be, where the kind's own words do not say it
    // The value of the option given without one; nullptr: one is needed.
    // Python's True stands for it and False turns the option off.
    const char* implied = nullptr;
    void (*store)(const OptionParsed& parsed, Settings& settings) = nullptr;
};

// The table, in the order --help lists it.
const OptionRow* option_table(size_t& count);

// The option of a long name, or of a Python keyword; nullptr for none.
const OptionRow* find_option(const std::string& name);
const OptionRow* find_keyword(const std::string& keyword);

// Python's keyword of an option: its long name with "_" for "-".
std::string keyword_of(const OptionRow& row);

// Whether the option takes a value after its name (the tool's
// required_argument or, with an implied value, optional_argument).
bool takes_value(const OptionRow& row);

// The tool's text of an option made typed; null text for an option given
// without a value (a flag, or the implied value). A text of the wrong
// shape ("9.5" for an integer) gives kOther, which apply_option refuses.
OptionValue option_text_value(const OptionRow& row, const char* text);

// Checks the value against the option and stores it. False, leaving
// settings as they were, when the option does not take it; why then holds
// the reason where the kind's expected words do not say it ("contains a
// '/'", "the text must not be empty"), else it is empty.
bool apply_option(const OptionRow& row, const OptionValue& value, Settings& settings, std::string& why);

// The refusal of a value in the tool's words, text as given (none for a
// flag):
//   invalid --quality '101' (expected an integer from 0 to 100)
//   invalid --name 'a/%s' (contains a '/')
//   invalid --lossless (JPEG has no lossless coding)
std::string option_message(const OptionRow& row, const std::string& text, const OptionValue& value,
                           const std::string& why);

// The same for a text refused for a reason beyond the option alone (the
// name template with the format, a logo that cannot be read).
std::string option_message(const OptionRow& row, const std::string& text, const std::string& why);

// The same refusal in Python's words, shown the value as Python shows it:
//   quality must be an integer from 0 to 100, not 101
//   name must be a template such as tn_%s.%e (contains a '/'), not 'a/%s'
//   lossless cannot be True (JPEG has no lossless coding)
std::string keyword_message(const OptionRow& row, const std::string& shown, const OptionValue& value,
                            const std::string& why);

// What a value of the option must be, in the tool's words or (keyword)
// Python's: "an integer from 0 to 100", "N or WxH, e.g. ...".
std::string expected_text(const OptionRow& row, const OptionValue& value, bool keyword);

// The option's help, its placeholders filled, with " (default X)" when it
// has a default.
std::string option_help(const OptionRow& row);

// The listed words of a list: "inside, cover or fill",
// "auto, jpeg (or jpg), png, webp, bmp or avif".
std::string words_text(const WordList& list);

// The first word an option's list has for a value ("cover" for the fit
// Fit::kCover), nullptr for none.
const char* option_word(const char* option, int value);

// The format option's word for a format ravik writes ("jpeg", "png",
// "webp", "bmp", "avif", "gif", "jxl"), nullptr for kFormatNone and any
// format only read.
const char* format_word(FormatCode code);

// What the options refuse together once all are set, which no option
// alone says: --sizes with --resize, --formats with --format, and a name
// template that would give several outputs of one input the same name
// (several sizes need %w or %h in it, several formats %e). False with the
// option refused and why ("cannot be given with --resize", in Python's
// words "cannot be given with resize" when keyword).
bool settings_agree(const Settings& settings, const OptionRow*& refused, std::string& why, bool keyword);

// The text an option of the settings shows for its value as the tool
// takes it ("400,800x0", "webp,avif"), for the messages of settings_agree:
// the sizes, the formats and the name template.
std::string settings_text(const Settings& settings, const OptionRow& row);

// Whether the options' format, when they name one, takes their encoder
// controls (--effort 8 is refused with --format webp). False with the
// refused option, its value as the tool writes it ("8", "444"; empty for a
// flag) and why ("WebP takes an effort of 0 to 6"). With the format
// automatic each conversion refuses such a control for its own output.
bool format_takes_controls(const Options& options, const OptionRow*& row, std::string& text, std::string& why);

// What the options leave once all are set: the watermark's settings at
// their defaults when there is no watermark to draw, so that equal
// conversions have equal settings.
void settle_settings(Settings& settings);

// The geometry the options ask for together: -r's ^ sets cover, ! fill,
// > shrinking only; refused when they contradict --fit or --enlarge, a
// percentage above 100 without --enlarge, a smart gravity without cover.
// False with the option to blame, its text as given (shown) and why
// ("^ asks for cover, but fit is inside").
bool settle_geometry(Settings& settings, const OptionRow*& option, std::string& shown, std::string& why);

// Whether a name template can be used: not empty, no "/", not "." or "..",
// and every "%" followed by s, e, w, h or %. False with why set ("contains
// a '/'").
bool valid_name_template(const std::string& name_template, std::string& why);

}  // namespace ravik

#endif
