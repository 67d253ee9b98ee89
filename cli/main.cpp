// ravik: convert one picture, several pictures, or every picture of a
// folder, from the shell.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "budget.h"
#include "formats/formats.h"
#include "inputs.h"
#include "io/io.h"
#include "messages.h"
#include "option_names.h"
#include "options.h"
#include "parallel.h"
#include "pipeline.h"
#include "pipes.h"
#include "plan.h"
#include "progress.h"
#include "ravik.h"
#include "watermark/watermark.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr int kMaxJobs = 1024;

// The command line as parsed. Moved, never copied: operands may point into
// listed.
struct Command {
    Command() = default;
    Command(Command&&) = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    int max_width = 0;
    int max_height = 0;
    ravik::FormatCode format = ravik::kFormatNone;  // auto
    int quality = 90;
    int png_level = -1;  // the writer's default
    ravik::WatermarkOptions watermark;  // text and logo empty: none
    bool stats = false;
    int jobs = 0;  // 0 until parsed: the CPUs this process may use
    bool quiet = false;
    bool verbose = false;  // names what a run skips
    ravik::cli::Shard shard;
    bool sharded = false;
    ravik::Fit fit = ravik::Fit::kInside;
    ravik::Gravity gravity = ravik::Gravity::kCentre;
    ravik::Filter filter = ravik::Filter::kMitchell;
    bool keep_metadata = false;
    bool keep_gps = false;
    bool fast = false;
    ravik::Rgb background{0, 0, 0};
    const char* target_dir = nullptr;     // -t: the output folder, named before the inputs
    const char* name_template = nullptr;  // -o
    bool recursive = false;
    bool update = false;
    bool in_place = false;               // a folder run may write into its own folder
    const char* files0_from = nullptr;   // --files0-from: the inputs' list
    std::vector<std::string> listed;     // the names read from it
    std::vector<const char*> operands;  // at least two; with -t, the folder is the last
    ravik::Limits limits;
};

void print_usage(FILE* out) {
    // The text is longer than stdout's buffer, so a full disk can fail it
    // here already; the reason is only known now.
    const int written = std::fprintf(out,
                 "Usage: ravik [options] INPUT OUTPUT\n"
                 "       ravik [options] FILE... OUTPUT_DIR\n"
                 "       ravik [options] -t OUTPUT_DIR FILE...\n"
                 "       ravik [options] --files0-from LIST {-t OUTPUT_DIR | OUTPUT_DIR}\n"
                 "       ravik [options] INPUT_DIR OUTPUT_DIR\n"
                 "Converts JPEG, PNG, BMP, WebP, HEIC/HEIF, AVIF, GIF and TIFF pictures into\n"
                 "PNG, JPEG, BMP, WebP or AVIF.\n"
                 "\n"
                 "One picture: the format is --format's, else OUTPUT's extension (.jpg,\n"
                 ".jpeg, .png, .bmp, .webp, .avif); an OUTPUT without an extension gets\n"
                 "INPUT's format by INPUT's extension (JPEG for HEIC/HEIF, PNG for GIF and\n"
                 "TIFF). Any other extension (.tiff, .gif, .jpe) is refused unless\n"
                 "--format is given. '-' as INPUT reads standard input, '-'\n"
                 "as OUTPUT writes standard output (never a terminal); with '-' as OUTPUT\n"
                 "the format is --format's, else INPUT's extension, else INPUT's content.\n"
                 "\n"
                 "Several pictures: with three or more operands, or two whose second is a\n"
                 "directory (or ends in '/'), each FILE is converted into OUTPUT_DIR as a\n"
                 "folder run would: photo.JPEG becomes OUTPUT_DIR/photo.jpg, or photo.png\n"
                 "with --format png; a FILE whose extension names no format gets the\n"
                 "extension of its content. A last operand that does not exist and is\n"
                 "named like a picture (small.jpg) is refused: end it in '/', or use -t,\n"
                 "to create a folder of that name. For more names than a command line\n"
                 "holds, give them in one call with --files0-from:\n"
                 "  find photos -name '*.jpg' -print0 | ravik --files0-from - -t out\n"
                 "(xargs would split them into several calls, each blind to the others'\n"
                 "names, so that pictures of the same name replace each other).\n"
                 "\n"
                 "A folder: every picture directly inside INPUT_DIR (.jpg, .jpeg, .png,\n"
                 ".bmp, .webp, .avif, .heic, .heif, .gif, .tif, .tiff in any case; names\n"
                 "starting with '.' are skipped) is converted into OUTPUT_DIR, named as\n"
                 "above. OUTPUT_DIR may not be INPUT_DIR (however named) without\n"
                 "--in-place.\n"
                 "\n"
                 "OUTPUT_DIR is created when missing. Pictures are taken in name order; when\n"
                 "two would get the same output name, the first keeps it and the other\n"
                 "fails. A line says what a folder run skips and why. Each failed picture\n"
                 "is reported on stderr with the reason, followed by a summary when some\n"
                 "converted; with several jobs in the order they finish. On a\n"
                 "terminal a progress line shows the pictures done, the rate and the time\n"
                 "left.\n"
                 "\n"
                 "Options:\n"
                 "  -r, --resize N|WxH         shrink to fit inside W x H (N: N x N), never\n"
                 "                             enlarge; 0 leaves an axis unbounded (800x0)\n"
                 "  -f, --format FMT           auto (from the names, as above), jpeg (or\n"
                 "                             jpg), png, webp, bmp or avif, in any case\n"
                 "                             (default auto)\n"
                 "  -q, --quality N            JPEG, WebP and AVIF quality, 0..100 (default 90)\n"
                 "      --fit MODE             inside (default): the whole picture inside the\n"
                 "                             box; cover: fill the box exactly, cropping what\n"
                 "                             overflows; fill: stretch each side to the box.\n"
                 "                             Never enlarges: a side shorter than the box\n"
                 "                             stays; with one side of the box 0, as inside\n"
                 "      --gravity P            what cover keeps: centre (default), north,\n"
                 "                             north-east, east, south-east, south,\n"
                 "                             south-west, west or north-west\n"
                 "      --filter NAME          mitchell (default), catmull-rom, lanczos3\n"
                 "                             (sharpest), bilinear, box; all in linear light\n"
                 "      --keep-metadata        write the input's EXIF, XMP and comments into\n"
                 "                             JPEG, PNG and WebP outputs (orientation 1, no\n"
                 "                             thumbnail, no GPS); no colour profile is written,\n"
                 "                             the pixels are sRGB\n"
                 "      --keep-gps             with --keep-metadata, keep the GPS position too\n"
                 "      --fast                 decode a JPEG at 1/2, 1/4 or 1/8 of its size\n"
                 "                             when the box leaves twice that: faster, close\n"
                 "                             to exact on photos, not on fine patterns\n"
                 "      --background C         what transparency becomes in JPEG outputs,\n"
                 "                             blended in linear light: black (default), a\n"
                 "                             colour name as for --watermark-colour, or\n"
                 "                             #rrggbb\n"
                 "      --png-level N          PNG compression, 0 (none, fastest) to 9\n"
                 "                             (smallest, slowest); default 6\n"
                 "      --watermark TEXT       draw TEXT (UTF-8) as one line on every picture\n"
                 "      --watermark-size N|N%%  the line's height, descenders included: N\n"
                 "                             pixels, 3..512 (default %d), or N%% of the\n"
                 "                             picture's height, where a text too wide for\n"
                 "                             the picture shrinks to fit\n"
                 "      --watermark-opacity F  0..1 (default %.1f)\n"
                 "      --watermark-colour C   the text's colour: white (default), black, grey,\n"
                 "                             silver, red, green, blue, yellow, cyan,\n"
                 "                             magenta, orange or #rrggbb\n"
                 "      --watermark-position P south-east (default), south, south-west, west,\n"
                 "                             north-west, north, north-east, east or centre\n"
                 "      --watermark-image PATH a logo picture (any input format, with its\n"
                 "                             alpha) as high as the line, left of the text\n"
                 "  -t, --target-directory DIR convert every INPUT into the folder DIR (as\n"
                 "                             FILE... OUTPUT_DIR; created, whatever its name)\n"
                 "      --files0-from LIST     the inputs are the names in the file LIST ('-':\n"
                 "                             standard input), each ended by a NUL, as find\n"
                 "                             -print0 writes them; all in one run, into -t's\n"
                 "                             folder or the one OUTPUT_DIR operand. An empty\n"
                 "                             name is refused with its place (LIST:N)\n"
                 "      --in-place             let a folder run write into its own folder,\n"
                 "                             each picture converted onto itself\n"
                 "      --update               in a folder or several inputs, convert only\n"
                 "                             the pictures whose output is missing or older\n"
                 "                             than the picture (every output gets the time\n"
                 "                             of its input as it was read)\n"
                 "  -o, --name TEMPLATE        name each output of a folder or several inputs\n"
                 "                             by TEMPLATE: %%s the input's name without its\n"
                 "                             extension, %%e the output's extension, %%%% a %%\n"
                 "                             (default %%s.%%e; e.g. tn_%%s.%%e, %%s-800w.%%e;\n"
                 "                             an extension ravik does not write needs -f)\n"
                 "  -R, --recursive            a folder run takes the folders inside it too,\n"
                 "                             into the same folders under OUTPUT_DIR, each\n"
                 "                             made when a picture goes into it (names\n"
                 "                             starting with '.' and links to folders skipped;\n"
                 "                             a folder that cannot be read fails as an entry\n"
                 "                             and the run goes on)\n"
                 "      --max-pixels N         refuse pictures of more than N pixels\n"
                 "                             (default %llu, 16384 x 16384)\n"
                 "      --max-memory SIZE      refuse a picture whose conversion would hold\n"
                 "                             more than SIZE at its peak (default 2G; K, M,\n"
                 "                             G, T: powers of 1024; KB, MB, GB, TB: of 1000)\n"
                 "  -j, --jobs N               convert several pictures with N worker\n"
                 "                             processes, 1..%d (default: the CPUs this\n"
                 "                             process may use, here %d); -j 1 converts in\n"
                 "                             this process\n"
                 "      --shard K/N            convert only shard K of N (1 <= K <= N); a\n"
                 "                             picture's shard follows from its name alone (a\n"
                 "                             hash, see the manual), so the N runs with K =\n"
                 "                             1..N convert each picture once, even when files\n"
                 "                             come or go between them\n"
                 "      --quiet                show no progress line\n"
                 "      --verbose              name each entry a folder run skips, and why,\n"
                 "                             hidden names too (without it, a line says how\n"
                 "                             many were skipped and why, hidden names aside)\n"
                 "      --stats                print the statistics as JSON on stdout\n"
                 "  -h, --help                 show this help\n"
                 "      --version              show the versions of ravik and its codecs\n"
                 "\n"
                 "Exit status: 0 converted (several: every picture), 1 a conversion failed,\n"
                 "nothing was converted or stdout could not be written, 2 bad usage, 130\n"
                 "interrupted (Ctrl-C).\n",
                 ravik::WatermarkOptions().size, static_cast<double>(ravik::WatermarkOptions().opacity),
                 static_cast<unsigned long long>(ravik::Limits().max_pixels), kMaxJobs,
                 ravik::usable_cpus());
    if (written < 0 && out == stdout) ravik::cli::report_stdout_error(errno);
}

void print_version() {
    std::printf("ravik %d.%d.%d\n", RAVIK_VERSION_MAJOR, RAVIK_VERSION_MINOR, RAVIK_VERSION_PATCH);
    for (const ravik::LibraryVersion& v : ravik::codec_versions())
        std::printf("%s %s%s\n", v.name, v.version.c_str(), v.at_run_time ? "" : " (headers at build time)");
}

// Exit status once stdout is closed: a failed write fails the command.
int with_stdout_closed(int status) {
    if (ravik::cli::close_stdout()) return status;
    return status == kExitOk ? kExitFailed : status;
}

// Reports bad usage, the argument escaped, and exits with status 2.
[[noreturn]] void usage_error(const char* fmt, const char* arg = "") {
    char text[1024];
    std::snprintf(text, sizeof text, fmt, ravik::cli::escape_control(arg).c_str());
    std::fprintf(stderr, "ravik: %s\nTry 'ravik --help' for more information.\n", text);
    std::exit(kExitUsage);
}

// Whole decimal integer in [lo, hi]; false on anything else.
bool parse_int(const char* s, long lo, long hi, int& out) {
    if (!s || !*s) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

bool parse_float(const char* s, float lo, float hi, float& out) {
    if (!s || !*s) return false;
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(s, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
    out = v;
    return true;
}

// A whole decimal number from 1 to 2^62.
bool parse_count(const char* s, uint64_t& out) {
    if (!s || !std::isdigit(static_cast<unsigned char>(*s))) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < 1 || v > (1ull << 62)) return false;
    out = v;
    return true;
}

// "WxH", or "N" for the box N x N.
bool parse_box(const char* s, int& w, int& h) {
    const char* x = std::strpbrk(s, "xX");
    if (!x) return parse_int(s, 0, 1 << 30, w) && parse_int(s, 0, 1 << 30, h);
    const std::string left(s, x);
    return parse_int(left.c_str(), 0, 1 << 30, w) && parse_int(x + 1, 0, 1 << 30, h);
}

enum LongOnly {
    kOptStats = 256,
    kOptVersion,
    kOptWatermark,
    kOptWatermarkSize,
    kOptWatermarkOpacity,
    kOptWatermarkColour,
    kOptWatermarkPosition,
    kOptWatermarkImage,
    kOptQuiet,
    kOptVerbose,
    kOptShard,
    kOptFit,
    kOptGravity,
    kOptFilter,
    kOptKeepMetadata,
    kOptKeepGps,
    kOptFast,
    kOptBackground,
    kOptUpdate,
    kOptPngLevel,
    kOptMaxPixels,
    kOptMaxMemory,
    kOptInPlace,
    kOptFiles0From
};

Command parse_args(int argc, char** argv) {
    static const option kLong[] = {
        {"resize", required_argument, nullptr, 'r'},
        {"format", required_argument, nullptr, 'f'},
        {"quality", required_argument, nullptr, 'q'},
        {"png-level", required_argument, nullptr, kOptPngLevel},
        {"watermark", required_argument, nullptr, kOptWatermark},
        {"watermark-size", required_argument, nullptr, kOptWatermarkSize},
        {"watermark-opacity", required_argument, nullptr, kOptWatermarkOpacity},
        {"watermark-colour", required_argument, nullptr, kOptWatermarkColour},
        {"watermark-position", required_argument, nullptr, kOptWatermarkPosition},
        {"watermark-image", required_argument, nullptr, kOptWatermarkImage},
        {"stats", no_argument, nullptr, kOptStats},
        {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, kOptQuiet},
        {"verbose", no_argument, nullptr, kOptVerbose},
        {"shard", required_argument, nullptr, kOptShard},
        {"fit", required_argument, nullptr, kOptFit},
        {"gravity", required_argument, nullptr, kOptGravity},
        {"filter", required_argument, nullptr, kOptFilter},
        {"keep-metadata", no_argument, nullptr, kOptKeepMetadata},
        {"keep-gps", no_argument, nullptr, kOptKeepGps},
        {"fast", no_argument, nullptr, kOptFast},
        {"background", required_argument, nullptr, kOptBackground},
        {"target-directory", required_argument, nullptr, 't'},
        {"name", required_argument, nullptr, 'o'},
        {"recursive", no_argument, nullptr, 'R'},
        {"update", no_argument, nullptr, kOptUpdate},
        {"max-pixels", required_argument, nullptr, kOptMaxPixels},
        {"max-memory", required_argument, nullptr, kOptMaxMemory},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kOptVersion},
        {"in-place", no_argument, nullptr, kOptInPlace},
        {"files0-from", required_argument, nullptr, kOptFiles0From},
        {nullptr, 0, nullptr, 0},
    };
    static const char kShortOptions[] = ":r:f:q:j:t:o:Rh";
    Command o;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLong, nullptr)) != -1) {
        switch (c) {
            case 'r':
                if (!parse_box(optarg, o.max_width, o.max_height))
                    usage_error("invalid --resize '%s' (expected N or WxH, e.g. 800, 800x600, 800x0 or 0x300)", optarg);
                break;
            case 'f':
                if (!ravik::parse_format_name(optarg, o.format))
                    usage_error(("invalid --format '%s' (expected " + ravik::format_names_text() + ")").c_str(),
                                optarg);
                break;
            case 'q':
                if (!parse_int(optarg, 0, 100, o.quality))
                    usage_error("invalid --quality '%s' (expected an integer from 0 to 100)", optarg);
                break;
            case kOptPngLevel:
                if (!parse_int(optarg, 0, 9, o.png_level))
                    usage_error("invalid --png-level '%s' (expected an integer from 0 to 9)", optarg);
                break;
            case kOptWatermark:
                if (!*optarg) usage_error("invalid --watermark '%s' (the text must not be empty)", optarg);
                o.watermark.text = optarg;
                break;
            case kOptWatermarkSize:
                if (!ravik::parse_watermark_size(optarg, o.watermark))
                    usage_error(*optarg && optarg[std::strlen(optarg) - 1] == '%'
                                    ? "invalid --watermark-size '%s' (expected a percentage above 0 and at most "
                                      "100%%, e.g. 4%%)"
                                    : "invalid --watermark-size '%s' (expected an integer from 3 to 512)",
                                optarg);
                break;
            case kOptWatermarkOpacity:
                if (!parse_float(optarg, 0.0f, 1.0f, o.watermark.opacity))
                    usage_error("invalid --watermark-opacity '%s' (expected a number from 0 to 1)", optarg);
                break;
            case kOptWatermarkColour:
                if (!ravik::parse_colour(optarg, o.watermark.colour))
                    usage_error("invalid --watermark-colour '%s' (expected a colour name such as white or black, "
                                "or #rrggbb)",
                                optarg);
                break;
            case kOptWatermarkPosition:
                if (!ravik::parse_gravity(optarg, o.watermark.position))
                    usage_error("invalid --watermark-position '%s' (expected centre, north, north-east, east, "
                                "south-east, south, south-west, west or north-west)",
                                optarg);
                break;
            case kOptWatermarkImage:
                if (!*optarg) usage_error("invalid --watermark-image '%s' (the path must not be empty)", optarg);
                o.watermark.image = optarg;
                break;
            case 'j':
                if (!parse_int(optarg, 1, kMaxJobs, o.jobs))
                    usage_error("invalid --jobs '%s' (expected an integer from 1 to 1024)", optarg);
                break;
            case kOptShard:
                if (!ravik::cli::parse_shard(optarg, o.shard))
                    usage_error("invalid --shard '%s' (expected K/N with 1 <= K <= N, e.g. 2/8)", optarg);
                o.sharded = true;
                break;
            case kOptFit:
                if (!ravik::parse_fit(optarg, o.fit))
                    usage_error("invalid --fit '%s' (expected inside, cover or fill)", optarg);
                break;
            case kOptGravity:
                if (!ravik::parse_gravity(optarg, o.gravity))
                    usage_error("invalid --gravity '%s' (expected centre, north, north-east, east, south-east, "
                                "south, south-west, west or north-west)",
                                optarg);
                break;
            case kOptFilter:
                if (!ravik::parse_filter(optarg, o.filter))
                    usage_error("invalid --filter '%s' (expected mitchell, catmull-rom, lanczos3, bilinear or box)",
                                optarg);
                break;
            case 't':
                if (!*optarg) usage_error("invalid --target-directory '%s' (the name must not be empty)", optarg);
                o.target_dir = optarg;
                break;
            case 'o': {
                std::string why;
                if (!ravik::valid_name_template(optarg, why)) {
                    for (size_t i = why.find('%'); i != std::string::npos; i = why.find('%', i + 2)) why.insert(i, "%");
                    usage_error(("invalid --name '%s' (" + why + ")").c_str(), optarg);
                }
                o.name_template = optarg;
                break;
            }
            case 'R': o.recursive = true; break;
            case kOptUpdate: o.update = true; break;
            case kOptInPlace: o.in_place = true; break;
            case kOptFiles0From:
                if (!*optarg) usage_error("invalid --files0-from '%s' (the name must not be empty)", optarg);
                o.files0_from = optarg;
                break;
            case kOptKeepMetadata: o.keep_metadata = true; break;
            case kOptKeepGps: o.keep_gps = true; break;
            case kOptFast: o.fast = true; break;
            case kOptBackground:
                if (!ravik::parse_colour(optarg, o.background))
                    usage_error("invalid --background '%s' (expected a colour name such as white or black, "
                                "or #rrggbb)",
                                optarg);
                break;
            case kOptMaxPixels:
                if (!parse_count(optarg, o.limits.max_pixels))
                    usage_error("invalid --max-pixels '%s' (expected a whole number of pixels, at least 1)", optarg);
                break;
            case kOptMaxMemory:
                if (!ravik::parse_byte_count(optarg, o.limits.max_memory))
                    usage_error("invalid --max-memory '%s' (expected a size such as 2G, 512M or 3000000000)", optarg);
                break;
            case kOptQuiet: o.quiet = true; break;
            case kOptVerbose: o.verbose = true; break;
            case kOptStats: o.stats = true; break;
            case 'h': print_usage(stdout); std::exit(with_stdout_closed(kExitOk));
            case kOptVersion: print_version(); std::exit(with_stdout_closed(kExitOk));
            case ':': usage_error("option '%s' needs an argument", argv[optind - 1]);
            default: {
                // An unknown short option may sit inside a group (-zq) whose
                // element is still current, so it is named by itself.
                const bool unknown_short = optopt > 0 && optopt < 256 && !std::strchr(kShortOptions, optopt);
                const char short_name[] = {'-', static_cast<char>(optopt), '\0'};
                usage_error("unknown option '%s'", unknown_short ? short_name : argv[optind - 1]);
            }
        }
    }
    {
        ravik::Options named;
        named.format = o.format;
        if (o.name_template) named.name_template = o.name_template;
        std::string why;
        if (!ravik::template_names_writable(named, why))
            usage_error(("invalid --name '%s' (" + why + ")").c_str(), o.name_template);
    }
    if (o.files0_from) {
        // The inputs are the list's; the only operand is the folder, when -t does not name it.
        const int folders = o.target_dir ? 0 : 1;
        if (argc - optind < folders) usage_error("missing OUTPUT_DIR");
        if (argc - optind > folders)
            usage_error("extra operand '%s' (inputs cannot be named both as operands and with --files0-from)",
                        argv[optind]);
    } else {
        if (o.target_dir && argc - optind < 1) usage_error("missing INPUT");
        if (!o.target_dir && argc - optind < 2) usage_error("missing INPUT or OUTPUT");
    }
    // A logo that cannot be used would fail every picture: say so once, before any work.
    if (!o.watermark.image.empty()) {
        ravik::RgbaImage logo;
        ravik::Result r;
        if (!ravik::load_logo(o.watermark.image, logo, r)) {
            std::string why = r.message.rfind("watermark: cannot read ", 0) == 0 && !r.reason.empty()
                                  ? r.reason
                                  : std::string("not a picture ravik can read");
            for (size_t i = why.find('%'); i != std::string::npos; i = why.find('%', i + 2)) why.insert(i, "%");
            usage_error(("invalid --watermark-image '%s' (" + why + ")").c_str(), o.watermark.image.c_str());
        }
    }
    if (o.files0_from) {
        std::string error;
        const ravik::cli::ListFault fault = ravik::cli::read_names0(o.files0_from, o.listed, error);
        if (fault == ravik::cli::ListFault::kEmptyName) usage_error("%s", error.c_str());
        if (fault != ravik::cli::ListFault::kNone) {
            ravik::cli::report(error);
            std::exit(kExitFailed);
        }
        for (const std::string& name : o.listed) o.operands.push_back(name.c_str());
    }
    o.operands.insert(o.operands.end(), argv + optind, argv + argc);
    if (o.target_dir) o.operands.push_back(o.target_dir);
    if (o.jobs == 0) o.jobs = ravik::usable_cpus();
    return o;
}

// The settings of every conversion of the command.
ravik::Options conversion_options(const Command& o) {
    ravik::Options options;
    options.max_width = o.max_width;
    options.max_height = o.max_height;
    options.format = o.format;
    options.quality = o.quality;
    options.fit = o.fit;
    options.gravity = o.gravity;
    options.filter = o.filter;
    options.keep_metadata = o.keep_metadata;
    options.keep_gps = o.keep_gps;
    options.fast = o.fast;
    options.background = o.background;
    if (o.name_template) options.name_template = o.name_template;
    options.png_level = o.png_level;
    options.limits = o.limits;
    if (o.watermark.enabled()) options.watermark = o.watermark;
    return options;
}

// What --stats prints: the conversions of the command, counted as the
// library's statistics count them.
struct Totals {
    int processed = 0;
    int failed = 0;  // entries of a run over several pictures
    uint64_t input_bytes = 0;
    uint64_t output_bytes = 0;

    void add(const ravik::Result& r) {
        if (!r.ok) return;
        processed += 1;
        input_bytes += r.input_bytes;
        output_bytes += r.output_bytes;
    }
    std::string text() const {
        char buf[192];
        ravik::format_stats(buf, sizeof buf, processed, failed, input_bytes, output_bytes);
        return buf;
    }
    void print() const { std::printf("%s\n", text().c_str()); }
};

bool is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_dash(const char* operand) { return std::strcmp(operand, "-") == 0; }

bool ends_with_slash(const char* path) {
    const size_t n = std::strlen(path);
    return n > 0 && path[n - 1] == '/';
}

// The text with every occurrence of `path` replaced by `label`.
std::string relabel(std::string text, const std::string& path, const char* label) {
    if (path.empty()) return text;
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + std::strlen(label)))
        text.replace(at, path.size(), label);
    return text;
}

// The extension for the temporary file behind "-" as OUTPUT: the selector's
// format, else the one INPUT's extension names, else INPUT's content.
std::string piped_output_suffix(const Command& o, const char* input_path) {
    ravik::FormatCode code = o.format;
    if (code == ravik::kFormatNone) code = ravik::automatic_output(ravik::fmt_from_ext(o.operands[0]));
    if (code == ravik::kFormatNone) code = ravik::automatic_output(ravik::sniff_file_format(input_path));
    const char* ext = ravik::output_extension(code);
    return ext ? std::string(".") + ext : std::string();
}

// One picture, either operand possibly "-". Piped data goes through
// temporary files; messages name them "-".
int convert_file(const Command& o, const ravik::Options& options, Totals& totals) {
    ravik::cli::PipeFile piped_in, piped_out;
    std::string input = o.operands[0], output = o.operands[1];
    if (is_dash(o.operands[0])) {
        if (!ravik::cli::read_stdin(piped_in)) return kExitFailed;
        input = piped_in.path();
    }
    if (is_dash(o.operands[1])) {
        if (!piped_out.create_in_private_dir(piped_output_suffix(o, input.c_str()))) return kExitFailed;
        output = piped_out.path();
    }
    const ravik::Result r = ravik::convert(options, ravik::Source::file(input), ravik::Destination::file(output));
    totals.add(r);
    if (!r.ok) {
        ravik::cli::report(relabel(relabel(ravik::describe(r), piped_in.path(), "-"), piped_out.path(), "-"));
        return kExitFailed;
    }
    if (piped_out.active() && !ravik::cli::copy_to_stdout(output)) return kExitFailed;
    return kExitOk;
}

// Converts a run's entries, whichever mode planned them (in name order with
// the clash rule applied to the whole list), this shard's entries only,
// each failure on its own line, then the summary: the files, counts and
// texts of ravik_run, whether the entries are converted here or by worker
// processes. `source` names the input in "run: no images found in".
int convert_entries(const Command& o, const ravik::Options& options, std::vector<ravik::PlanEntry> all,
                    const std::string& source, Totals& totals, std::vector<ravik::Skipped> skipped = {}) {
    // What the run leaves out is said before it starts (each name, hidden
    // ones too, with --verbose), so that its last line stays the failures'
    // summary.
    const auto report_skipped = [&o, &skipped] {
        if (o.verbose)
            for (const ravik::Skipped& s : skipped) ravik::cli::report(ravik::skipped_line(s));
        const std::string summary = ravik::skipped_summary(skipped, o.verbose);
        if (!summary.empty()) ravik::cli::report(summary);
    };
    if (all.empty()) {
        ravik::cli::report(ravik::no_images_message(source));
        report_skipped();
        return kExitFailed;
    }
    std::vector<ravik::PlanEntry> entries = ravik::take_shard(std::move(all), o.shard.index, o.shard.count);
    // After the shard cut, so that a shard's share does not depend on what is done already.
    if (o.update) ravik::drop_up_to_date(entries, &skipped);
    report_skipped();
    const int total = static_cast<int>(entries.size());
    if (total == 0) return kExitOk;  // a shard with nothing to do
    ravik::cli::Progress progress(total, ravik::cli::progress_wanted(o.quiet));
    ravik::RunTally tally;
    const auto outcome = [&](size_t, const ravik::Result& r) {
        tally.count(r.ok);
        totals.add(r);
        if (!r.ok) {
            totals.failed += 1;
            progress.clear();
            ravik::cli::report(ravik::describe(r));
        }
        progress.update(tally.entries);
    };
    progress.update(0);
    int stop_signal = 0;
    if (o.jobs > 1 && total > 1) {
        ravik::cli::WorkerHooks hooks;
        hooks.outcome = outcome;
        if (progress.enabled()) {
            hooks.idle = [&progress] { progress.refresh(); };
            hooks.idle_ms = 1000 / ravik::cli::Progress::kRedrawsPerSecond;
        }
        stop_signal = ravik::cli::convert_in_workers(entries, options, o.jobs, hooks);
    } else {
        ravik::cli::convert_in_this_process(entries, options, outcome,
                                            o.stats ? std::function<std::string()>([&totals] { return totals.text(); })
                                                    : std::function<std::string()>());
    }
    progress.clear();
    if (stop_signal != 0) {
        ravik::cli::report_interrupted(tally.entries, total);
        return 128 + stop_signal;
    }
    if (tally.has_summary()) ravik::cli::report(ravik::failed_summary(tally));
    return tally.failed == 0 ? kExitOk : kExitFailed;
}

// The output folder made ready as a folder run makes it; false with the
// message printed.
bool prepare_output_dir(const char* output_dir) {
    std::string error;
    if (ravik::prepare_output_dir(output_dir, error)) return true;
    ravik::cli::report(error);
    return false;
}

int convert_directory(const Command& o, const ravik::Options& options, Totals& totals) {
    const char* input_dir = o.operands[0];
    const char* output_dir = o.operands[1];
    if (!prepare_output_dir(output_dir)) return kExitFailed;
    std::vector<ravik::PlanEntry> entries;
    std::string error;
    std::vector<ravik::Skipped> skipped;
    const bool planned = o.recursive ? ravik::plan_tree(input_dir, output_dir, options, entries, error, &skipped)
                                     : ravik::plan_folder(input_dir, output_dir, options, entries, error, &skipped);
    if (!planned) {
        ravik::cli::report(error);
        return kExitFailed;
    }
    std::string overlap;
    if (!o.in_place && !entries.empty() && ravik::replaces_inputs(input_dir, output_dir, entries, overlap))
        usage_error("%s: use --in-place to convert into the input folder", overlap.c_str());
    return convert_entries(o, options, std::move(entries), input_dir, totals, std::move(skipped));
}

// FILE... OUTPUT_DIR: each FILE operand (or name of the --files0-from
// list) is an entry of one run.
int convert_files(const Command& o, const ravik::Options& options, Totals& totals) {
    const char* output_dir = o.operands.back();
    if (!prepare_output_dir(output_dir)) return kExitFailed;
    const std::vector<std::string> inputs(o.operands.begin(), o.operands.end() - 1);
    return convert_entries(o, options, ravik::plan_inputs(inputs, output_dir, options),
                           o.files0_from ? o.files0_from : output_dir, totals);
}

// A single OUTPUT name must be one ravik can honour: an extension it
// writes, or none (INPUT's format then). With --format any name is written
// as asked, with a note when the name says something else.
void check_output_name(const Command& o, const char* output) {
    const char* slash = std::strrchr(output, '/');
    const ravik::FormatCode named = ravik::fmt_from_ext(slash ? slash + 1 : output);
    const bool unknown_extension = ravik::has_unwritable_extension(output);
    const ravik::FormatCode chosen = o.format;
    if (chosen == ravik::kFormatNone) {
        if (unknown_extension)
            usage_error(("cannot write this extension (ravik writes " + ravik::written_extensions_text() +
                         "; -f chooses the format for any name): %s")
                            .c_str(),
                        output);
        return;
    }
    if (unknown_extension || (named != ravik::kFormatNone && named != chosen))
        ravik::cli::report(std::string("note: the name and the format disagree; writing ") +
                           ravik::format_title(chosen) + " to " + output);
}

enum class Mode { kFile, kDirectory, kFiles };

// Which run the operands ask for; bad combinations are usage errors,
// found before anything is created.
Mode choose_mode(const Command& o) {
    const std::vector<const char*>& ops = o.operands;
    const char* last = ops.back();
    if (o.target_dir && is_dash(last)) usage_error("the target directory cannot be standard output ('-')");
    if (!o.files0_from && ops.size() == 2 && !is_dash(ops[0]) && is_directory(ops[0])) {
        if (is_dash(last)) usage_error("a folder cannot be written to standard output ('-')");
        return Mode::kDirectory;
    }
    if (o.in_place) usage_error("--in-place needs a folder run (INPUT_DIR OUTPUT_DIR)");
    const bool into_dir = o.target_dir || o.files0_from || ops.size() > 2 ||
                          (!is_dash(last) && (is_directory(last) || ends_with_slash(last)));
    if (!into_dir) {
        if (o.sharded) usage_error("--shard needs a folder or several inputs");
        if (o.name_template) usage_error("--name needs a folder or several inputs");
        if (o.update) usage_error("--update needs a folder or several inputs");
        if (is_dash(last)) {
            if (o.stats) usage_error("--stats cannot share standard output with the picture ('-' as OUTPUT)");
            if (isatty(STDOUT_FILENO))
                usage_error("refusing to write a picture to a terminal (redirect standard output or name an OUTPUT "
                            "file)");
        } else {
            if (ravik::cli::is_terminal(last)) usage_error("refusing to write a picture to a terminal: %s", last);
            check_output_name(o, last);
        }
        if (is_dash(ops[0]) && isatty(STDIN_FILENO))
            usage_error("refusing to read a picture from a terminal (redirect standard input or name an INPUT file)");
        return Mode::kFile;
    }
    if (is_dash(last)) usage_error("several inputs go into a folder, not to standard output ('-')");
    // As cp refuses a missing target of several sources: a last operand
    // named like a picture is more likely a forgotten input's place than a
    // new folder.
    struct stat st;
    if (!o.target_dir && !o.files0_from && !ends_with_slash(last) && lstat(last, &st) != 0 && errno == ENOENT) {
        const char* slash = std::strrchr(last, '/');
        if (ravik::fmt_from_ext(slash ? slash + 1 : last) != ravik::kFormatNone)
            usage_error("target '%s' is not a directory (several inputs go into a folder; to create one named like "
                        "a picture, end it in '/' or use -t)",
                        last);
    }
    for (size_t i = 0; i + 1 < ops.size(); ++i) {
        if (is_dash(ops[i])) usage_error("standard input ('-') can only be converted alone, into OUTPUT or '-'");
        if (is_directory(ops[i])) usage_error("a folder cannot be one of several inputs: %s", ops[i]);
    }
    return Mode::kFiles;
}

// Conversions in this process write a hidden temporary that a signal would
// otherwise leave behind: the handler removes it and ends the process by the
// same signal. A parallel run puts its own handlers in place for its length.
// A signal ignored on entry stays ignored.
void end_by_signal(int signo) {
    ravik::remove_pending_output();
    signal(signo, SIG_DFL);
    raise(signo);
}

void clean_up_on_signals() {
    // A file-size limit (ulimit -f) then fails the write with EFBIG, which
    // fails that file and removes its temporary, instead of killing the
    // program in the middle of it.
    signal(SIGXFSZ, SIG_IGN);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old = {};
        if (sigaction(signo, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act = {};
        act.sa_handler = end_by_signal;
        sigemptyset(&act.sa_mask);
        sigaction(signo, &act, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Command o = parse_args(argc, argv);
    const Mode mode = choose_mode(o);
    clean_up_on_signals();
    const ravik::Options options = conversion_options(o);
    Totals totals;
    int status = kExitOk;
    switch (mode) {
        case Mode::kFile: status = convert_file(o, options, totals); break;
        case Mode::kDirectory: status = convert_directory(o, options, totals); break;
        case Mode::kFiles: status = convert_files(o, options, totals); break;
    }
    if (o.stats) totals.print();
    return with_stdout_closed(status);
}
