// ravik: convert one picture, several pictures, or every picture of a
// folder, from the shell.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch.h"
#include "codecs/codecs.h"
#include "context.h"
#include "convert.h"
#include "format.h"
#include "inputs.h"
#include "messages.h"
#include "parallel.h"
#include "pipes.h"
#include "progress.h"
#include "ravik.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr int kMaxJobs = 1024;

constexpr int kDefaultWatermarkSize = 32;
constexpr float kDefaultWatermarkOpacity = 0.6f;

struct Options {
    int max_width = 0;
    int max_height = 0;
    int format = -1;
    int quality = 90;
    const char* watermark = nullptr;
    int watermark_size = kDefaultWatermarkSize;
    float watermark_opacity = kDefaultWatermarkOpacity;
    bool stats = false;
    int jobs = 0;  // 0 until parsed: the CPUs this process may use
    bool quiet = false;
    ravik::cli::Shard shard;
    bool sharded = false;
    std::vector<const char*> operands;  // at least two
};

void print_usage(FILE* out) {
    std::fprintf(out,
                 "Usage: ravik [options] INPUT OUTPUT\n"
                 "       ravik [options] FILE... OUTPUT_DIR\n"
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
                 "extension of its content.\n"
                 "\n"
                 "A folder: every picture directly inside INPUT_DIR (.jpg, .jpeg, .png,\n"
                 ".bmp, .webp, .avif, .heic, .heif, .gif, .tif, .tiff in any case; names\n"
                 "starting with '.' are skipped) is converted into OUTPUT_DIR, named as\n"
                 "above.\n"
                 "\n"
                 "OUTPUT_DIR is created when missing. Pictures are taken in name order; when\n"
                 "two would get the same output name, the first keeps it and the other\n"
                 "fails. Each failed picture is reported on stderr, followed by a summary\n"
                 "when some converted; with several jobs in the order they finish. On a\n"
                 "terminal a progress line shows the pictures done, the rate and the time\n"
                 "left.\n"
                 "\n"
                 "Options:\n"
                 "  -r, --resize N|WxH         shrink to fit inside W x H (N: N x N), never\n"
                 "                             enlarge; 0 leaves an axis unbounded (800x0)\n"
                 "  -f, --format FMT           auto (from the names, as above), png, jpeg,\n"
                 "                             webp or avif (default auto; BMP is written\n"
                 "                             for a .bmp name)\n"
                 "  -q, --quality N            JPEG, WebP and AVIF quality, 0..100 (default 90)\n"
                 "      --watermark TEXT       draw TEXT in white in the bottom-right corner\n"
                 "      --watermark-size N     text height in pixels, 3..512 (default %d)\n"
                 "      --watermark-opacity F  0..1 (default %.1f)\n"
                 "  -j, --jobs N               convert several pictures with N worker\n"
                 "                             processes, 1..%d (default: the CPUs this\n"
                 "                             process may use, here %d); -j 1 converts in\n"
                 "                             this process\n"
                 "      --shard K/N            convert only every Nth picture in name order,\n"
                 "                             from the Kth (1 <= K <= N); the N runs with\n"
                 "                             K = 1..N convert each picture once\n"
                 "      --quiet                show no progress line\n"
                 "      --stats                print the statistics as JSON on stdout\n"
                 "  -h, --help                 show this help\n"
                 "      --version              show the versions of ravik and its codecs\n"
                 "\n"
                 "Exit status: 0 converted (several: every picture), 1 a conversion failed,\n"
                 "nothing was converted or stdout could not be written, 2 bad usage, 130\n"
                 "interrupted (Ctrl-C).\n",
                 kDefaultWatermarkSize, static_cast<double>(kDefaultWatermarkOpacity), kMaxJobs,
                 ravik::cli::available_cpus());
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

// "WxH", or "N" for the box N x N.
bool parse_box(const char* s, int& w, int& h) {
    const char* x = std::strpbrk(s, "xX");
    if (!x) return parse_int(s, 0, 1 << 30, w) && parse_int(s, 0, 1 << 30, h);
    const std::string left(s, x);
    return parse_int(left.c_str(), 0, 1 << 30, w) && parse_int(x + 1, 0, 1 << 30, h);
}

bool parse_format(const char* s, int& format) {
    static const struct {
        const char* name;
        int selector;
    } kFormats[] = {{"auto", -1}, {"png", 0}, {"jpeg", 1}, {"jpg", 1}, {"webp", 2}, {"avif", 3}};
    for (const auto& f : kFormats) {
        if (std::strcmp(s, f.name) == 0) {
            format = f.selector;
            return true;
        }
    }
    return false;
}

enum LongOnly {
    kOptStats = 256,
    kOptVersion,
    kOptWatermark,
    kOptWatermarkSize,
    kOptWatermarkOpacity,
    kOptQuiet,
    kOptShard
};

Options parse_args(int argc, char** argv) {
    static const option kLong[] = {
        {"resize", required_argument, nullptr, 'r'},
        {"format", required_argument, nullptr, 'f'},
        {"quality", required_argument, nullptr, 'q'},
        {"watermark", required_argument, nullptr, kOptWatermark},
        {"watermark-size", required_argument, nullptr, kOptWatermarkSize},
        {"watermark-opacity", required_argument, nullptr, kOptWatermarkOpacity},
        {"stats", no_argument, nullptr, kOptStats},
        {"jobs", required_argument, nullptr, 'j'},
        {"quiet", no_argument, nullptr, kOptQuiet},
        {"shard", required_argument, nullptr, kOptShard},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kOptVersion},
        {nullptr, 0, nullptr, 0},
    };
    static const char kShortOptions[] = ":r:f:q:j:h";
    Options o;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, kShortOptions, kLong, nullptr)) != -1) {
        switch (c) {
            case 'r':
                if (!parse_box(optarg, o.max_width, o.max_height))
                    usage_error("invalid --resize '%s' (expected N or WxH, e.g. 800, 800x600, 800x0 or 0x300)", optarg);
                break;
            case 'f':
                if (!parse_format(optarg, o.format))
                    usage_error("invalid --format '%s' (expected auto, png, jpeg, webp or avif)", optarg);
                break;
            case 'q':
                if (!parse_int(optarg, 0, 100, o.quality))
                    usage_error("invalid --quality '%s' (expected an integer from 0 to 100)", optarg);
                break;
            case kOptWatermark:
                if (!*optarg) usage_error("invalid --watermark '%s' (the text must not be empty)", optarg);
                o.watermark = optarg;
                break;
            case kOptWatermarkSize:
                if (!parse_int(optarg, 3, 512, o.watermark_size))
                    usage_error("invalid --watermark-size '%s' (expected an integer from 3 to 512)", optarg);
                break;
            case kOptWatermarkOpacity:
                if (!parse_float(optarg, 0.0f, 1.0f, o.watermark_opacity))
                    usage_error("invalid --watermark-opacity '%s' (expected a number from 0 to 1)", optarg);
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
            case kOptQuiet: o.quiet = true; break;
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
    if (argc - optind < 2) usage_error("missing INPUT or OUTPUT");
    o.operands.assign(argv + optind, argv + argc);
    if (o.jobs == 0) o.jobs = ravik::cli::available_cpus();
    return o;
}

void apply_settings(const Options& o) {
    ravik_init();
    ravik_set_resize(o.max_width, o.max_height);
    ravik_set_format(o.format);
    ravik_set_quality(o.quality);
    if (o.watermark) ravik_set_watermark(o.watermark, o.watermark_size, o.watermark_opacity);
}

void print_last_error() { ravik::cli::report(ravik_last_error()); }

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
std::string piped_output_suffix(const Options& o, const char* input_path) {
    ravik::FormatCode code = ravik::format_from_selector(o.format);
    if (code == ravik::kFormatNone) code = ravik::automatic_output(ravik::fmt_from_ext(o.operands[0]));
    if (code == ravik::kFormatNone) code = ravik::automatic_output(ravik::cli::sniff_format(input_path));
    const char* ext = ravik::output_extension(code);
    return ext ? std::string(".") + ext : std::string();
}

// One picture, either operand possibly "-". Piped data goes through
// temporary files; messages name them "-".
int convert_file(const Options& o) {
    ravik::cli::PipeFile piped_in, piped_out;
    std::string input = o.operands[0], output = o.operands[1];
    if (is_dash(o.operands[0])) {
        if (!ravik::cli::read_stdin(piped_in)) return kExitFailed;
        input = piped_in.path();
    }
    if (is_dash(o.operands[1])) {
        const int fd = piped_out.create(piped_output_suffix(o, input.c_str()));
        if (fd < 0) return kExitFailed;
        close(fd);
        output = piped_out.path();
    }
    if (!ravik_process_file(input.c_str(), output.c_str())) {
        ravik::cli::report(relabel(relabel(ravik_last_error(), piped_in.path(), "-"), piped_out.path(), "-"));
        return kExitFailed;
    }
    if (piped_out.active() && !ravik::cli::copy_to_stdout(output)) return kExitFailed;
    return kExitOk;
}

// Converts a run's candidates, whichever mode made them: in name order with
// the clash rule applied to the whole list, then this shard's entries only,
// each failure on its own line, then the summary. Files, counters and the
// summary are ravik_run's, whether the entries are converted here or by
// worker processes. `source` names the input in "run: no images found in".
int convert_candidates(const Options& o, std::vector<ravik::Candidate> all, const char* source) {
    ravik::RunTally tally;
    if (all.empty()) {
        ravik::finish_run(tally, source);
        print_last_error();
        return kExitFailed;
    }
    const std::vector<ravik::Candidate> candidates = ravik::cli::plan_run(std::move(all), o.shard);
    const int total = static_cast<int>(candidates.size());
    if (total == 0) return kExitOk;  // a shard with nothing to do
    ravik::cli::Progress progress(total, ravik::cli::progress_wanted(o.quiet));
    const auto outcome = [&](bool converted) {
        if (!converted) {
            progress.clear();
            print_last_error();
        }
        progress.update(tally.candidates);
    };
    progress.update(0);
    int stop_signal = 0;
    if (o.jobs > 1 && total > 1) {
        ravik::cli::WorkerHooks hooks;
        hooks.setup = [&o] { apply_settings(o); };
        hooks.outcome = outcome;
        if (progress.enabled()) {
            hooks.idle = [&progress] { progress.refresh(); };
            hooks.idle_ms = 1000 / ravik::cli::Progress::kRedrawsPerSecond;
        }
        stop_signal = ravik::cli::convert_in_workers(candidates, o.jobs, tally, hooks);
    } else {
        for (const ravik::Candidate& c : candidates) outcome(ravik::run_candidate(c, tally));
    }
    progress.clear();
    if (stop_signal != 0) {
        std::fprintf(stderr, "ravik: interrupted after %d of %d files\n", tally.candidates, total);
        return 128 + stop_signal;
    }
    ravik::finish_run(tally, source);
    if (ravik::has_summary(tally)) print_last_error();
    return tally.failed == 0 ? kExitOk : kExitFailed;
}

// The output folder made ready as a folder run makes it; false with the
// message printed.
bool prepare_output_dir(const char* output_dir) {
    if (!ravik::prepare_output_dir(output_dir)) {
        print_last_error();
        return false;
    }
    ravik::clear_err();
    return true;
}

int convert_directory(const Options& o) {
    const char* input_dir = o.operands[0];
    const char* output_dir = o.operands[1];
    if (!prepare_output_dir(output_dir)) return kExitFailed;
    std::vector<ravik::Candidate> candidates;
    if (!ravik::list_candidates(input_dir, output_dir, ravik::s_ctx.format, candidates)) {
        print_last_error();
        return kExitFailed;
    }
    return convert_candidates(o, std::move(candidates), input_dir);
}

// FILE... OUTPUT_DIR: each FILE operand is an entry of one run.
int convert_files(const Options& o) {
    const char* output_dir = o.operands.back();
    if (!prepare_output_dir(output_dir)) return kExitFailed;
    std::vector<ravik::Candidate> candidates;
    for (size_t i = 0; i + 1 < o.operands.size(); ++i)
        candidates.push_back(ravik::cli::operand_candidate(o.operands[i], output_dir, ravik::s_ctx.format));
    return convert_candidates(o, std::move(candidates), output_dir);
}

const char* format_name(ravik::FormatCode code) {
    switch (code) {
        case ravik::kFormatJpeg: return "JPEG";
        case ravik::kFormatPng: return "PNG";
        case ravik::kFormatBmp: return "BMP";
        case ravik::kFormatWebp: return "WebP";
        case ravik::kFormatAvif: return "AVIF";
        default: return "";
    }
}

// A single OUTPUT name must be one ravik can honour: an extension it
// writes, or none (INPUT's format then). With --format any name is written
// as asked, with a note when the name says something else.
void check_output_name(const Options& o, const char* output) {
    const char* slash = std::strrchr(output, '/');
    const char* base = slash ? slash + 1 : output;
    const char* dot = std::strrchr(base, '.');
    // Only a format ravik writes counts: out.gif names none.
    ravik::FormatCode named = ravik::fmt_from_ext(base);
    if (!ravik::has_writer(named)) named = ravik::kFormatNone;
    // A leading dot starts a hidden name, not an extension.
    const bool unknown_extension = named == ravik::kFormatNone && dot && dot != base && dot[1] != '\0';
    const ravik::FormatCode chosen = ravik::format_from_selector(o.format);
    if (chosen == ravik::kFormatNone) {
        if (unknown_extension)
            usage_error("cannot write this extension (ravik writes .jpg, .jpeg, .png, .bmp, .webp and .avif; -f "
                        "chooses the format for any name): %s",
                        output);
        return;
    }
    if (unknown_extension || (named != ravik::kFormatNone && named != chosen))
        ravik::cli::report(std::string("note: the name and the format disagree; writing ") + format_name(chosen) +
                           " to " + output);
}

enum class Mode { kFile, kDirectory, kFiles };

// Which run the operands ask for; bad combinations are usage errors,
// found before anything is created.
Mode choose_mode(const Options& o) {
    const std::vector<const char*>& ops = o.operands;
    const char* last = ops.back();
    if (ops.size() == 2 && !is_dash(ops[0]) && is_directory(ops[0])) {
        if (is_dash(last)) usage_error("a folder cannot be written to standard output ('-')");
        return Mode::kDirectory;
    }
    const bool into_dir = ops.size() > 2 || (!is_dash(last) && (is_directory(last) || ends_with_slash(last)));
    if (!into_dir) {
        if (o.sharded) usage_error("--shard needs a folder or several inputs");
        if (is_dash(last)) {
            if (o.stats) usage_error("--stats cannot share standard output with the picture ('-' as OUTPUT)");
            if (isatty(STDOUT_FILENO))
                usage_error("refusing to write a picture to a terminal (redirect standard output or name an OUTPUT "
                            "file)");
        } else {
            check_output_name(o, last);
        }
        if (is_dash(ops[0]) && isatty(STDIN_FILENO))
            usage_error("refusing to read a picture from a terminal (redirect standard input or name an INPUT file)");
        return Mode::kFile;
    }
    if (is_dash(last)) usage_error("several inputs go into a folder, not to standard output ('-')");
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
    const Options o = parse_args(argc, argv);
    const Mode mode = choose_mode(o);
    clean_up_on_signals();
    apply_settings(o);
    int status = kExitOk;
    switch (mode) {
        case Mode::kFile: status = convert_file(o); break;
        case Mode::kDirectory: status = convert_directory(o); break;
        case Mode::kFiles: status = convert_files(o); break;
    }
    if (o.stats) std::printf("%s\n", ravik_stats());
    ravik_cleanup();
    return with_stdout_closed(status);
}
