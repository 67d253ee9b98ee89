// ravik: convert one picture, or every picture of a folder, from the shell.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch.h"
#include "context.h"
#include "convert.h"
#include "parallel.h"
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
    const char* input = nullptr;
    const char* output = nullptr;
};

void print_usage(FILE* out) {
    std::fprintf(out,
                 "Usage: ravik [options] INPUT OUTPUT\n"
                 "       ravik [options] INPUT_DIR OUTPUT_DIR\n"
                 "Converts a JPEG, PNG, BMP or WebP picture into PNG, JPEG, BMP or WebP.\n"
                 "When INPUT is a directory, converts every picture directly inside it\n"
                 "(.jpg, .jpeg, .png, .bmp, .webp in any case; names starting with '.' are\n"
                 "skipped) into OUTPUT_DIR, created when missing: photo.JPEG becomes\n"
                 "OUTPUT_DIR/photo.jpg, or photo.png with --format png. Each failed file is\n"
                 "reported on stderr, followed by a summary when some files converted.\n"
                 "With several jobs the failures are reported in the order the files finish.\n"
                 "On a terminal a progress line shows the files done, the rate and the time\n"
                 "left.\n"
                 "\n"
                 "Options:\n"
                 "  -r, --resize WxH           shrink to fit inside W x H, never enlarge;\n"
                 "                             0 leaves an axis unbounded (800x0, 0x300)\n"
                 "  -f, --format FMT           auto (from OUTPUT's extension, in a directory\n"
                 "                             from each input's), png, jpeg or webp\n"
                 "                             (default auto; BMP is written for a .bmp name)\n"
                 "  -q, --quality N            JPEG and WebP quality, 0..100 (default 90)\n"
                 "      --watermark TEXT       draw TEXT in white in the bottom-right corner\n"
                 "      --watermark-size N     text height in pixels, 3..512 (default %d)\n"
                 "      --watermark-opacity F  0..1 (default %.1f)\n"
                 "  -j, --jobs N               convert a directory with N worker processes,\n"
                 "                             1..%d (default: the CPUs this process may use,\n"
                 "                             here %d); -j 1 converts in this process\n"
                 "      --quiet                show no progress line\n"
                 "      --stats                print the statistics as JSON on stdout\n"
                 "  -h, --help                 show this help\n"
                 "      --version              show the version\n"
                 "\n"
                 "Exit status: 0 converted (in a directory: every picture), 1 a conversion\n"
                 "failed or nothing was converted, 2 bad usage, 130 interrupted (Ctrl-C).\n",
                 kDefaultWatermarkSize, static_cast<double>(kDefaultWatermarkOpacity), kMaxJobs,
                 ravik::cli::available_cpus());
}

[[noreturn]] void usage_error(const char* fmt, const char* arg) {
    std::fprintf(stderr, "ravik: ");
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\nTry 'ravik --help' for more information.\n");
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

bool parse_box(const char* s, int& w, int& h) {
    const char* x = std::strpbrk(s, "xX");
    if (!x) return false;
    const std::string left(s, x);
    return parse_int(left.c_str(), 0, 1 << 30, w) && parse_int(x + 1, 0, 1 << 30, h);
}

bool parse_format(const char* s, int& format) {
    static const struct {
        const char* name;
        int selector;
    } kFormats[] = {{"auto", -1}, {"png", 0}, {"jpeg", 1}, {"jpg", 1}, {"webp", 2}};
    for (const auto& f : kFormats) {
        if (std::strcmp(s, f.name) == 0) {
            format = f.selector;
            return true;
        }
    }
    return false;
}

enum LongOnly { kOptStats = 256, kOptVersion, kOptWatermark, kOptWatermarkSize, kOptWatermarkOpacity, kOptQuiet };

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
                    usage_error("invalid --resize '%s' (expected WxH, e.g. 800x600, 800x0 or 0x300)", optarg);
                break;
            case 'f':
                if (!parse_format(optarg, o.format))
                    usage_error("invalid --format '%s' (expected auto, png, jpeg or webp)", optarg);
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
            case kOptQuiet: o.quiet = true; break;
            case kOptStats: o.stats = true; break;
            case 'h': print_usage(stdout); std::exit(kExitOk);
            case kOptVersion:
                std::printf("ravik %d.%d.%d\n", RAVIK_VERSION_MAJOR, RAVIK_VERSION_MINOR, RAVIK_VERSION_PATCH);
                std::exit(kExitOk);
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
    if (argc - optind != 2) usage_error("%s", argc - optind < 2 ? "missing INPUT or OUTPUT" : "too many arguments");
    o.input = argv[optind];
    o.output = argv[optind + 1];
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

void print_last_error() { std::fprintf(stderr, "ravik: %s\n", ravik_last_error()); }

bool is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int convert_file(const Options& o) {
    const int ok = ravik_process_file(o.input, o.output);
    if (!ok) print_last_error();
    return ok ? kExitOk : kExitFailed;
}

// The steps of ravik_run, taken one by one so that every failed entry gets
// its own line; files, counters and the summary are the same as ravik_run's,
// whether the entries are converted here or by worker processes.
int convert_directory(const Options& o) {
    if (!ravik::prepare_output_dir(o.output)) {
        print_last_error();
        return kExitFailed;
    }
    ravik::clear_err();
    std::vector<ravik::Candidate> candidates;
    if (!ravik::list_candidates(o.input, o.output, ravik::s_ctx.format, candidates)) {
        print_last_error();
        return kExitFailed;
    }
    ravik::mark_clashes(candidates);
    const int total = static_cast<int>(candidates.size());
    ravik::cli::Progress progress(total, ravik::cli::progress_wanted(o.quiet));
    ravik::RunTally tally;
    const auto outcome = [&](bool converted) {
        if (!converted) {
            progress.clear();
            print_last_error();
        }
        progress.update(tally.candidates);
    };
    if (total > 0) progress.update(0);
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
    ravik::finish_run(tally, o.input);
    if (tally.candidates == 0 || ravik::has_summary(tally)) print_last_error();
    return tally.candidates > 0 && tally.failed == 0 ? kExitOk : kExitFailed;
}

// Conversions in this process write a hidden temporary that a SIGINT or
// SIGTERM would otherwise leave behind: the handler removes it and ends the
// process by the same signal. A parallel run puts its own handlers in place
// for its length. A signal ignored on entry stays ignored.
void end_by_signal(int signo) {
    ravik::remove_pending_output();
    signal(signo, SIG_DFL);
    raise(signo);
}

void clean_up_on_signals() {
    for (const int signo : {SIGINT, SIGTERM}) {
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
    clean_up_on_signals();
    apply_settings(o);
    const int status = is_directory(o.input) ? convert_directory(o) : convert_file(o);
    if (o.stats) std::printf("%s\n", ravik_stats());
    ravik_cleanup();
    return status;
}
