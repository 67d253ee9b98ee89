// ravik: convert one picture, several pictures, or every picture of a
// folder, from the shell.
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "arguments.h"
#include "formats/formats.h"
#include "inputs.h"
#include "io/io.h"
#include "messages.h"
#include "options.h"
#include "parallel.h"
#include "pipeline/pipeline.h"
#include "pipes.h"
#include "plan/plan.h"
#include "progress.h"
#include "ravik.h"
#include "settings/settings.h"
#include "watermark/watermark.h"

namespace {

// These values are the documented exit statuses that scripts test, so they must agree with the
// last paragraph of the help text. An interrupted parallel run returns 128 plus the signal number
// instead.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// What the first argument asks for: a conversion, or a manifest's plan,
// run or report.
enum class Subcommand { kConvert, kPlan, kRun, kReport };

struct SubcommandWords {
    Subcommand sub;
    const char* word;
    // The options it takes besides its own; nullptr: every conversion option
    // and the run options not listed by any other.
    const char* const* takes;
};
constexpr const char* kPlanTakes[] = {"format", "sizes", "formats", "name", "recursive", "update", "in-place", "files0-from",
                                      "target-directory", "manifest", "partitions", "partition-size", "quiet",
                                      "verbose", nullptr};
constexpr const char* kRunTakes[] = {"manifest", "part", "jobs", "sandbox", "quiet", "verbose", "stats", nullptr};
constexpr const char* kReportTakes[] = {"manifest", "quiet", "verbose", "stats", nullptr};
constexpr const char* kManifestOnly[] = {"manifest", "partitions", "partition-size", "part", nullptr};
constexpr SubcommandWords kSubcommands[] = {{Subcommand::kPlan, "plan", kPlanTakes},
                                            {Subcommand::kRun, "run", kRunTakes},
                                            {Subcommand::kReport, "report", kReportTakes}};

bool listed_in(const char* const* list, const char* name) {
    for (; *list; ++list)
        if (std::strcmp(*list, name) == 0) return true;
    return false;
}

// The command line as parsed: the settings of the options, and the
// operands. Moved, never copied: operands may point into listed.
struct Command : ravik::Settings {
    Command() = default;
    Command(Command&&) = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    std::vector<std::string> listed;     // the names read from --files0-from's list
    std::vector<const char*> operands;  // at least two; with -t, the folder is the last
    Subcommand sub = Subcommand::kConvert;
    std::set<std::string> given;  // the long names of the options given
    // Several outputs per input (--sizes, --formats), and the folder of an
    // OUTPUT template (out/%s-%w.%e), which the last operand then names.
    bool several = false;
    std::string template_folder;
};

// What --help says before the options and after them.
constexpr const char kUsageText[] =
    "Usage: ravik [options] INPUT OUTPUT\n"
    "       ravik [options] FILE... OUTPUT_DIR\n"
    "       ravik [options] -t OUTPUT_DIR FILE...\n"
    "       ravik [options] --files0-from LIST {-t OUTPUT_DIR | OUTPUT_DIR}\n"
    "       ravik [options] INPUT_DIR OUTPUT_DIR\n"
    "       ravik plan [options] {INPUT_DIR | FILE... | --files0-from LIST} OUTPUT_DIR --manifest DIR\n"
    "       ravik run [options] --manifest DIR [--part K/N]\n"
    "       ravik report --manifest DIR [--stats]\n"
    "Converts JPEG, PNG, BMP, WebP, HEIC/HEIF, AVIF, GIF, TIFF and JPEG XL\n"
    "pictures into PNG, JPEG, BMP, WebP, AVIF, GIF or JPEG XL; with --frames\n"
    "all, animated GIF and WebP stay animated.\n"
    "\n"
    "One picture: the format is --format's, else OUTPUT's extension (.jpg,\n"
    ".jpeg, .png, .bmp, .webp, .avif, .gif, .jxl); an OUTPUT without an\n"
    "extension gets INPUT's format by INPUT's extension (JPEG for HEIC/HEIF,\n"
    "PNG for GIF and TIFF; GIF for GIF with --frames all). Any other extension\n"
    "(.tiff, .heic, .jpe) is refused unless --format is given. '-' as INPUT\n"
    "reads standard input, '-' as OUTPUT writes standard output (never a\n"
    "terminal); with '-' as OUTPUT the format is --format's, else INPUT's\n"
    "extension, else INPUT's content.\n"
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
    ".bmp, .webp, .avif, .heic, .heif, .gif, .tif, .tiff, .jxl in any case; names\n"
    "starting with '.' are skipped) is converted into OUTPUT_DIR, named as\n"
    "above. OUTPUT_DIR may not be INPUT_DIR (however named) without\n"
    "--in-place.\n"
    "\n"
    "Very large runs: ravik plan writes the plan into the manifest folder DIR as\n"
    "partition files, listing the input as it goes (only -f, --sizes,\n"
    "--formats and --name, which name the outputs, are taken); ravik run\n"
    "converts part K of N of them (a job array's task), logging each result\n"
    "beside its partition and skipping what the logs have done; ravik report\n"
    "sums the logs into a run's last lines.\n"
    "Several outputs from one decode: --sizes 400,800,1600 and --formats\n"
    "webp,avif,jpeg (each alone or together: every size in every format)\n"
    "make several outputs of each picture, which is read and decoded once.\n"
    "They go into a folder (OUTPUT_DIR, or OUTPUT when it names no picture)\n"
    "named by --name (default %s-%w.%e with several sizes, %s.%e\n"
    "otherwise; %w and %h are each output's width and height as written),\n"
    "or, for one INPUT, by OUTPUT as a template: thumbs/%s-%w.%e. A name\n"
    "that would be the same for two sizes (no %w or %h) or two formats (no\n"
    "%e) is refused. Each output counts as a file of its own: named,\n"
    "updated, failing and counted in the summary and --stats alone (the\n"
    "input's bytes once); an output of the same name, size and format as\n"
    "another of its picture (one smaller than two of the sizes) is made\n"
    "once.\n"
    "\n"
    "OUTPUT_DIR is created when missing. Pictures are taken in name order; when\n"
    "two would get the same output name, the first keeps it and the other\n"
    "fails. A line says what a folder run skips and why. Each failed picture\n"
    "is reported on stderr with the reason, followed by a summary when some\n"
    "converted; with several jobs in the order they finish. On a\n"
    "terminal a progress line shows the pictures done, the rate and the time\n"
    "left.\n"
    "\n"
    "Options:\n";
constexpr const char kExitText[] =
    "\n"
    "Exit status: 0 converted (several: every picture), 1 a conversion failed,\n"
    "nothing was converted or stdout could not be written, 2 bad usage, 130\n"
    "interrupted (Ctrl-C).\n";

void print_usage(FILE* out) {
    size_t count = 0;
    const ravik::OptionRow* table = ravik::option_table(count);
    const std::string text = kUsageText + ravik::cli::option_lines(table, count) + kExitText;
    // The text is longer than stdout's buffer, so a full disk can fail it
    // here already; the reason is only known now.
    if (std::fputs(text.c_str(), out) < 0 && out == stdout) ravik::cli::report_stdout_error(errno);
}

void print_version() {
    std::printf("ravik %d.%d.%d\n", RAVIK_VERSION_MAJOR, RAVIK_VERSION_MINOR, RAVIK_VERSION_PATCH);
    for (const ravik::LibraryVersion& v : ravik::codec_versions())
        std::printf("%s %s%s\n", v.name, v.version.c_str(), v.at_run_time ? "" : " (headers at build time)");
}

// Exit status once stdout is closed: a failed write fails the command.
int with_stdout_closed(int status) {
    // Output still in the buffer may fail only when it is flushed, so success is known only after
    // the close. A status that already tells of a failure is kept: 130 stays 130, while 0 becomes
    // 1.
    if (ravik::cli::close_stdout()) return status;
    return status == kExitOk ? kExitFailed : status;
}

// Reports bad usage, the message escaped, and exits with status 2.
[[noreturn]] void usage(const std::string& message) {
    std::fprintf(stderr, "ravik: %s\nTry 'ravik --help' for more information.\n",
                 ravik::cli::escape_control(message).c_str());
    std::exit(kExitUsage);
}

// The same with fmt's "%s" standing for arg.
[[noreturn]] void usage_error(const char* fmt, const char* arg = "") {
    char text[1024];
    std::snprintf(text, sizeof text, fmt, arg);
    usage(text);
}

// The names of --files0-from's list as the first operands; an empty name
// is bad usage, a list that cannot be read fails the command.
void take_listed(Command& o) {
    std::string error;
    const ravik::cli::ListFault fault = ravik::cli::read_names0(o.run.files0_from.c_str(), o.listed, error);
    if (fault == ravik::cli::ListFault::kEmptyName) usage(error);
    if (fault != ravik::cli::ListFault::kNone) {
        ravik::cli::report(error);
        std::exit(kExitFailed);
    }
    for (const std::string& name : o.listed) o.operands.push_back(name.c_str());
}

// Each option is applied through the core's table, which has its rule and
// its message; what concerns several options or the operands is checked
// here, after them.
// Whether the subcommand takes the option: ravik run every conversion
// option, ravik plan only those that name outputs.
bool takes_option(Subcommand sub, const ravik::OptionRow& row) {
    if (sub == Subcommand::kConvert) return !listed_in(kManifestOnly, row.name);
    for (const SubcommandWords& w : kSubcommands)
        if (w.sub == sub) return listed_in(w.takes, row.name) || (sub == Subcommand::kRun && !row.run);
    return false;
}

const char* word_of(Subcommand sub) {
    for (const SubcommandWords& w : kSubcommands)
        if (w.sub == sub) return w.word;
    return "";
}

Command parse_args(int argc, char** argv, Subcommand sub) {
    size_t count = 0;
    const ravik::OptionRow* table = ravik::option_table(count);
    const ravik::cli::GetoptTables getopt = ravik::cli::getopt_tables(table, count);
    Command o;
    o.sub = sub;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, getopt.shorts.c_str(), getopt.longs.data(), nullptr)) != -1) {
        if (c == ':') usage_error("option '%s' needs an argument", argv[optind - 1]);
        const ravik::OptionRow* row = ravik::cli::option_of(c, table, count);
        if (!row) {
            // An unknown short option may sit inside a group (-zq) whose
            // element is still current, so it is named by itself.
            const bool unknown_short = optopt > 0 && optopt < 256 && !std::strchr(getopt.shorts.c_str(), optopt);
            const char short_name[] = {'-', static_cast<char>(optopt), '\0'};
            usage_error("unknown option '%s'", unknown_short ? short_name : argv[optind - 1]);
        }
        if (row->kind == ravik::OptionKind::kAction) {
            if (std::strcmp(row->name, "help") == 0) print_usage(stdout);
            else print_version();
            std::exit(with_stdout_closed(kExitOk));
        }
        if (!takes_option(sub, *row)) {
            if (sub == Subcommand::kConvert)
                usage_error("--%s goes with 'ravik plan', 'ravik run' or 'ravik report'", row->name);
            usage(std::string("'ravik ") + word_of(sub) + "' does not take --" + row->name);
        }
        const ravik::OptionValue value = ravik::option_text_value(*row, optarg);
        std::string why;
        if (!ravik::apply_option(*row, value, o, why))
            usage(ravik::option_message(*row, optarg ? optarg : "", value, why));
        o.given.insert(row->name);
    }
    if (sub != Subcommand::kConvert) {
        if (o.run.manifest.empty()) usage_error("missing --manifest DIR");
        if (sub != Subcommand::kPlan) {
            if (argc > optind) usage_error("extra operand '%s'", argv[optind]);
            if (o.run.jobs == 0) o.run.jobs = ravik::usable_cpus();
            ravik::settle_settings(o);
            return o;
        }
    }
    {
        const ravik::OptionRow* row = nullptr;
        std::string shown, why;
        if (!ravik::settle_geometry(o, row, shown, why)) usage(ravik::option_message(*row, shown, why));
    }
    {
        std::string why;
        if (!ravik::template_names_writable(o.options, why))
            usage(ravik::option_message(*ravik::find_option("name"), o.options.name_template, why));
        const ravik::OptionRow* refused = nullptr;
        if (!ravik::settings_agree(o, refused, why, false))
            usage(ravik::option_message(*refused, ravik::settings_text(o, *refused), why));
        // Each output's format takes the encoder controls (--formats webp
        // with --effort 8 is refused as --format webp is).
        std::string text;
        for (const ravik::Options& output : ravik::output_variants(o.options))
            if (!ravik::format_takes_controls(output, refused, text, why))
                usage(ravik::option_message(*refused, text, why));
    }
    if (o.run.quiet && o.run.verbose) usage_error("--quiet and --verbose cannot be given together");
    if (o.run.probe) {
        // Every operand (or name of the list) is a file to describe.
        if (!o.run.target_directory.empty()) usage_error("--probe writes no files: -t has no use with it");
        if (!o.run.files0_from.empty()) take_listed(o);
        o.operands.insert(o.operands.end(), argv + optind, argv + argc);
        if (o.operands.empty()) usage_error("missing FILE");
        ravik::settle_settings(o);
        return o;
    }
    const bool target = !o.run.target_directory.empty(), listed = !o.run.files0_from.empty();
    if (listed) {
        // The inputs are the list's; the only operand is the folder, when -t does not name it.
        const int folders = target ? 0 : 1;
        if (argc - optind < folders) usage_error("missing OUTPUT_DIR");
        if (argc - optind > folders)
            usage_error("extra operand '%s' (inputs cannot be named both as operands and with --files0-from)",
                        argv[optind]);
    } else {
        if (target && argc - optind < 1) usage_error("missing INPUT");
        if (!target && argc - optind < 2) usage_error("missing INPUT or OUTPUT");
    }
    // A logo that cannot be used would fail every picture: say so once,
    // before any work. It is decoded once, under the run's limits, for
    // every conversion of the command.
    if (!o.options.watermark.image.empty()) {
        ravik::Result r;
        if (!ravik::load_logo(o.options, r)) {
            const bool unread = r.message.rfind("watermark: cannot read ", 0) == 0;
            const bool limited = r.reason.find(" limit") != std::string::npos;
            const std::string why = (unread || limited) && !r.reason.empty() ? r.reason
                                                                              : std::string("not a picture ravik can read");
            usage(ravik::option_message(*ravik::find_option("watermark-image"), o.options.watermark.image, why));
        }
    }
    // The font too: opened once, with the fallbacks its text needs, before
    // any worker is confined.
    {
        ravik::Result r;
        if (!ravik::load_font(o.options, r)) usage(ravik::describe(r));
    }
    if (listed && sub == Subcommand::kConvert) take_listed(o);
    o.operands.insert(o.operands.end(), argv + optind, argv + argc);
    if (target) o.operands.push_back(o.run.target_directory.c_str());
    if (o.run.jobs == 0) o.run.jobs = ravik::usable_cpus();
    ravik::settle_settings(o);
    o.several = ravik::output_variants(o.options).size() > 1;
    return o;
}

// What --stats prints: the conversions of the command, counted as the
// library's statistics count them.
struct Totals {
    int processed = 0;
    int failed = 0;  // entries of a run over several pictures
    uint64_t input_bytes = 0;
    uint64_t output_bytes = 0;

    void add(const ravik::Result& r) {
        // A failure adds nothing, not even its input bytes. It is not counted in failed either:
        // convert_entries does that, so failed stays 0 when a single picture fails.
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

// stat follows links, so a link to a folder counts as a folder. A path that does not exist, or
// cannot be examined, is simply not one.
bool is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_dash(const char* operand) { return std::strcmp(operand, "-") == 0; }

// A trailing slash says "folder" even when nothing exists at the path yet, which is_directory
// cannot tell.
bool ends_with_slash(const char* path) {
    const size_t n = std::strlen(path);
    return n > 0 && path[n - 1] == '/';
}

// The text with every occurrence of `path` replaced by `label`.
std::string relabel(std::string text, const std::string& path, const char* label) {
    // An empty search text is found at every position, so without this return the loop below would
    // insert labels for ever.
    if (path.empty()) return text;
    // The search resumes behind the inserted label, so a label is never searched again, even if it
    // contained the path.
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + std::strlen(label)))
        text.replace(at, path.size(), label);
    return text;
}

// The extension for the temporary file behind "-" as OUTPUT: the selector's
// format, else the one INPUT's extension names, else INPUT's content.
std::string piped_output_suffix(const Command& o, const char* input_path) {
    ravik::FormatCode code = o.options.format;
    if (code == ravik::kFormatNone) code = ravik::automatic_output(ravik::fmt_from_ext(o.operands[0]), o.options.frames);
    if (code == ravik::kFormatNone)
        code = ravik::automatic_output(ravik::sniff_file_format(input_path), o.options.frames);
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
    ravik::Result r;
    if (o.run.sandbox) {
        std::vector<ravik::PlanEntry> one(1);
        one[0].name = one[0].input_path = input;
        one[0].output_path = output;
        ravik::cli::WorkerHooks hooks;
        hooks.outcome = [&r](size_t, const ravik::Result& result) { r = result; };
        hooks.make_folders = false;
        hooks.notes = !o.run.quiet;
        if (const int signo = ravik::cli::convert_confined(one, options, 1, hooks, {})) {
            // As a conversion in this process ends: by the signal, nothing left behind.
            piped_in.remove();
            piped_out.remove();
            raise(signo);
            return 128 + signo;
        }
    } else {
        r = ravik::convert(options, ravik::Source::file(input), ravik::Destination::file(output));
    }
    totals.add(r);
    if (!r.ok) {
        ravik::cli::report(relabel(relabel(ravik::describe(r), piped_in.path(), "-"), piped_out.path(), "-"));
        return kExitFailed;
    }
    if (piped_out.active() && !ravik::cli::copy_to_stdout(output)) return kExitFailed;
    return kExitOk;
}

// A run's conversions as they go: the count, the progress line, every
// failure on its own line, the statistics' totals, and what a caller
// records of each outcome besides.
// The outputs of a picture that fail alike are said once: whether a
// failure's line is not the one said last for the same input.
class FailureLines {
public:
    bool is_new(const std::string& input, const std::string& line) {
        std::string seen = input + '\0' + line;
        if (seen == last_) return false;
        last_ = std::move(seen);
        return true;
    }

private:
    std::string last_;
};

struct RunState {
    RunState(const Command& o, int total, Totals& totals)
        : progress(total, ravik::cli::progress_wanted(o.run.quiet)), totals(totals) {}

    ravik::cli::Progress progress;
    ravik::RunTally tally;
    Totals& totals;
    int total_done = 0;
    FailureLines failures;
    std::function<void(size_t, const ravik::Result&)> recorded;
};

// Converts the entries in worker processes or in this process, reporting
// as a run does; 0, or the number of the signal that stopped it.
int convert_planned(const Command& o, const ravik::Options& options, const std::vector<ravik::PlanEntry>& entries,
                    RunState& state, const std::vector<std::string>& input_trees) {
    const int total = static_cast<int>(entries.size());
    const auto outcome = [&](size_t index, const ravik::Result& r) {
        if (state.recorded) state.recorded(index, r);
        state.tally.count(r.ok);
        state.totals.add(r);
        if (!r.ok) {
            state.totals.failed += 1;
            const std::string line = ravik::describe(r);
            if (state.failures.is_new(entries[index].input_path, line)) {
                state.progress.clear();
                ravik::cli::report(line);
            }
        }
        state.progress.update(++state.total_done);
    };
    state.progress.update(state.total_done);
    if (o.run.sandbox || (o.run.jobs > 1 && total > 1)) {
        ravik::cli::WorkerHooks hooks;
        hooks.outcome = outcome;
        hooks.notes = !o.run.quiet;
        if (state.progress.enabled()) {
            ravik::cli::Progress& progress = state.progress;
            hooks.idle = [&progress] { progress.refresh(); };
            hooks.idle_ms = 1000 / ravik::cli::Progress::kRedrawsPerSecond;
        }
        return o.run.sandbox ? ravik::cli::convert_confined(entries, options, o.run.jobs, hooks, input_trees)
                             : ravik::cli::convert_in_workers(entries, options, o.run.jobs, hooks, {});
    }
    Totals& totals = state.totals;
    ravik::cli::convert_in_this_process(entries, options, outcome,
                                        o.run.stats ? std::function<std::string()>([&totals] { return totals.text(); })
                                                    : std::function<std::string()>());
    return 0;
}

// The last lines of a run: the interrupt, or the failures' summary; its exit status.
int end_run(const RunState& state, int stop_signal, int total) {
    if (stop_signal != 0) {
        ravik::cli::report_interrupted(state.tally.entries, total);
        return 128 + stop_signal;
    }
    if (state.tally.has_summary()) ravik::cli::report(ravik::failed_summary(state.tally));
    return state.tally.failed == 0 ? kExitOk : kExitFailed;
}

// What the run leaves out is said before it starts (each name, hidden
// ones too, with --verbose), so that its last line stays the failures'
// summary.
void report_skipped(const Command& o, const std::vector<ravik::Skipped>& skipped) {
    if (o.run.quiet) return;
    for (const std::string& line : ravik::skipped_lines(skipped, o.run.verbose)) ravik::cli::report(line);
}

// Converts a run's entries, whichever mode planned them (in name order with
// the clash rule applied to the whole list), this shard's entries only,
// each failure on its own line, then the summary: the files, counts and
// texts of ravik_run, whether the entries are converted here or by worker
// processes. `source` names the input in "run: no images found in".
int convert_entries(const Command& o, const ravik::Options& options, std::vector<ravik::PlanEntry> all,
                    const std::string& source, Totals& totals, std::vector<ravik::Skipped> skipped = {},
                    const std::vector<std::string>& input_trees = {}) {
    if (all.empty()) {
        ravik::cli::report(ravik::no_images_message(source));
        report_skipped(o, skipped);
        return kExitFailed;
    }
    std::vector<ravik::PlanEntry> entries = ravik::take_shard(std::move(all), o.run.shard_index, o.run.shard_count);
    // After the shard cut, so that a shard's share does not depend on what is done already.
    if (o.run.update) ravik::drop_up_to_date(entries, &skipped);
    report_skipped(o, skipped);
    const int total = static_cast<int>(entries.size());
    if (total == 0) return kExitOk;  // a shard with nothing to do
    RunState state(o, total, totals);
    const int stop_signal = convert_planned(o, options, entries, state, input_trees);
    state.progress.clear();
    return end_run(state, stop_signal, total);
}

// The output folder made ready as a folder run makes it; false with the
// message printed.
bool prepare_output_dir(const char* output_dir) {
    std::string error, reason;
    if (ravik::prepare_output_dir(output_dir, error, &reason)) return true;
    ravik::cli::report(reason.empty() ? error : error + ": " + reason);
    return false;
}

int convert_directory(const Command& o, const ravik::Options& options, Totals& totals) {
    const char* input_dir = o.operands[0];
    const char* output_dir = o.operands[1];
    if (!prepare_output_dir(output_dir)) return kExitFailed;
    std::vector<ravik::PlanEntry> entries;
    std::string error;
    std::vector<ravik::Skipped> skipped;
    std::string overlap;
    std::string* const check = o.run.in_place ? nullptr : &overlap;
    const bool planned = o.run.recursive
                             ? ravik::plan_tree(input_dir, output_dir, options, entries, error, &skipped, check)
                             : ravik::plan_folder(input_dir, output_dir, options, entries, error, &skipped, check);
    if (!planned) {
        ravik::cli::report(error);
        return kExitFailed;
    }
    if (!overlap.empty()) usage_error("%s: use --in-place to convert into the input folder", overlap.c_str());
    return convert_entries(o, options, std::move(entries), input_dir, totals, std::move(skipped), {input_dir});
}

// FILE... OUTPUT_DIR: each FILE operand (or name of the --files0-from
// list) is an entry of one run.
int convert_files(const Command& o, const ravik::Options& options, Totals& totals) {
    const char* output_dir = o.operands.back();
    if (!prepare_output_dir(output_dir)) return kExitFailed;
    const std::vector<std::string> inputs(o.operands.begin(), o.operands.end() - 1);
    std::vector<ravik::Skipped> skipped;
    std::vector<ravik::PlanEntry> entries = ravik::plan_inputs(inputs, output_dir, options, &skipped);
    return convert_entries(o, options, std::move(entries),
                           !o.run.files0_from.empty() ? o.run.files0_from : std::string(output_dir), totals,
                           std::move(skipped));
}

// A single OUTPUT name must be one ravik can honour: an extension it
// writes, or none (INPUT's format then). With --format any name is written
// as asked, with a note when the name says something else.
void check_output_name(const Command& o, const char* output) {
    const char* slash = std::strrchr(output, '/');
    const ravik::FormatCode named = ravik::fmt_from_ext(slash ? slash + 1 : output);
    const bool unknown_extension = ravik::has_unwritable_extension(output);
    const ravik::FormatCode chosen = o.options.format;
    if (chosen == ravik::kFormatNone) {
        if (unknown_extension)
            usage_error(("cannot write this extension (ravik writes " + ravik::written_extensions_text() +
                         "; -f chooses the format for any name): %s")
                            .c_str(),
                        output);
        return;
    }
    if (!o.run.quiet && (unknown_extension || (named != ravik::kFormatNone && named != chosen)))
        ravik::cli::report(std::string("note: the name and the format disagree; writing ") +
                           ravik::format_title(chosen) + " to " + output);
}

// --probe: a line of JSON for each operand, on stdout, in order; '-' is
// standard input. Status 1 when any could not be probed.
int probe_files(const Command& o) {
    int status = kExitOk;
    for (const char* operand : o.operands) {
        ravik::Result r;
        ravik::ProbeReport report;
        ravik::cli::PipeFile piped;
        std::string path = operand;
        if (is_dash(operand)) {
            if (isatty(STDIN_FILENO))
                usage_error("refusing to read a picture from a terminal (redirect standard input or name a FILE)");
            if (!ravik::cli::read_stdin(piped)) return kExitFailed;
            path = piped.path();
        }
        const bool probed = ravik::probe_source(o.options, ravik::Source::file(path), report, r);
        r.message = relabel(r.message, piped.path(), "-");
        const std::string line = probed ? ravik::probe_json(operand, report) : ravik::probe_failure_json(operand, r);
        if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) < 0) return kExitFailed;
        if (!probed) status = kExitFailed;
    }
    return status;
}

// One value for each convert function that main calls. The two folder modes end in
// convert_entries, while kFile has a path of its own that can use stdin and stdout.
enum class Mode { kFile, kDirectory, kFiles };

// Which run the operands ask for; bad combinations are usage errors,
// found before anything is created.
Mode choose_mode(const Command& o) {
    const std::vector<const char*>& ops = o.operands;
    const char* last = ops.back();
    const bool target = !o.run.target_directory.empty(), listed = !o.run.files0_from.empty();
    if (target && is_dash(last)) usage_error("the target directory cannot be standard output ('-')");
    if (!listed && ops.size() == 2 && !is_dash(ops[0]) && is_directory(ops[0])) {
        if (is_dash(last)) usage_error("a folder cannot be written to standard output ('-')");
        return Mode::kDirectory;
    }
    if (o.run.in_place) usage_error("--in-place needs a folder run (INPUT_DIR OUTPUT_DIR)");
    if (o.several && is_dash(last)) usage_error("several outputs go into a folder, not to standard output ('-')");
    // Several outputs of one picture go into a folder (OUTPUT, created
    // when missing) or are named by an OUTPUT template; not into a name
    // like a picture's.
    if (o.several && ops.size() == 2 && o.template_folder.empty() && !is_directory(last) && !ends_with_slash(last) &&
        ravik::fmt_from_ext(last) != ravik::kFormatNone)
        usage(std::string("several outputs (--sizes, --formats) go into a folder or are named by an OUTPUT template: "
                          "end '") +
              last + "' in '/', or name them like out/%s-%w.%e");
    const bool into_dir = target || listed || ops.size() > 2 || o.several ||
                          (!is_dash(last) && (is_directory(last) || ends_with_slash(last)));
    if (!into_dir) {
        if (o.run.sharded) usage_error("--shard needs a folder or several inputs");
        if (!o.options.name_template.empty()) usage_error("--name needs a folder or several inputs");
        if (o.run.update) usage_error("--update needs a folder or several inputs");
        if (is_dash(last)) {
            if (o.run.stats) usage_error("--stats cannot share standard output with the picture ('-' as OUTPUT)");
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
    if (!target && !listed && !ends_with_slash(last) && lstat(last, &st) != 0 && errno == ENOENT) {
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

// ravik plan: the run's entries written into the manifest's partitions as
// the input is listed, never held whole.
int plan_command(const Command& o) {
    if (choose_mode(o) == Mode::kFile) usage_error("'ravik plan' plans a folder or several inputs into OUTPUT_DIR");
    const std::vector<const char*>& ops = o.operands;
    const bool folder = ops.size() == 2 && o.run.files0_from.empty() && is_directory(ops[0]);
    ravik::Manifest m;
    m.dir = o.run.manifest;
    m.output = ops.back();
    m.format = o.options.format;
    m.name_template = o.options.name_template;
    m.sizes = o.options.sizes;
    m.formats = o.options.formats;
    m.update = o.run.update;
    m.in_place = o.run.in_place;
    if (!prepare_output_dir(m.output.c_str())) return kExitFailed;
    ravik::PlanRequest request;
    request.output_dir = m.output;
    request.in_place = o.run.in_place;
    request.facts = true;
    request.skipped = true;
    std::unique_ptr<ravik::NameList> names;
    const std::vector<std::string> given(ops.begin(), ops.end() - 1);
    std::string error;
    if (folder) {
        request.kind = o.run.recursive ? ravik::PlanRequest::Kind::kTree : ravik::PlanRequest::Kind::kFolder;
        request.input_dir = m.input = ops[0];
        m.kind = o.run.recursive ? "tree" : "folder";
    } else {
        request.kind = ravik::PlanRequest::Kind::kInputs;
        m.kind = "files";
        m.input = o.run.files0_from;
        names = m.input.empty() ? ravik::names_of(given) : ravik::files0_list(m.input, m.output, error);
        if (!names) {
            ravik::cli::report(error);
            return kExitFailed;
        }
        request.inputs = names.get();
    }
    std::string reason;
    const std::unique_ptr<ravik::Planner> planner = ravik::start_plan(request, o.options, error, &reason);
    if (!planner) {
        if (names && names->empty_name()) usage(error);
        ravik::cli::report(reason.empty() ? error : error + ": " + reason);
        return kExitFailed;
    }
    ravik::Partitioning parts;
    parts.count = o.run.partitions;
    parts.size = static_cast<uint64_t>(o.run.partition_size);
    const bool said = o.run.verbose && !o.run.quiet;
    const auto skipped = [said](const ravik::Skipped& s) {
        if (said) ravik::cli::report(ravik::skipped_line(s));
    };
    if (!ravik::write_manifest(*planner, m, parts, error, skipped)) {
        if (planner->replaces()) usage_error("%s: use --in-place to convert into the input folder", error.c_str());
        if (names && names->empty_name()) usage(error);
        ravik::cli::report(error);
        return kExitFailed;
    }
    if (!o.run.quiet) {
        const std::string summary = ravik::skipped_summary(m.skip_counts, o.run.verbose);
        if (!summary.empty()) ravik::cli::report(summary);
    }
    if (m.entries == 0) {
        ravik::cli::report(ravik::no_images_message(m.input.empty() ? m.output : m.input));
        return kExitFailed;
    }
    return kExitOk;
}

// The plan's names: a run may not name its outputs otherwise.
void check_plan_names(const Command& o, const ravik::Manifest& m) {
    if (o.given.count("format") && o.options.format != m.format)
        usage_error("--format is the plan's: the manifest names its outputs for --format %s",
                    m.format == ravik::kFormatNone ? "auto" : ravik::format_word(m.format));
    if (o.given.count("name") && o.options.name_template != m.name_template)
        usage_error("--name is the plan's: the manifest names its outputs by '%s'",
                    m.name_template.empty() ? "%s.%e" : m.name_template.c_str());
    if ((o.given.count("sizes") && o.options.sizes != m.sizes) ||
        (o.given.count("formats") && o.options.formats != m.formats))
        usage_error("%s", "--sizes and --formats are the plan's: the manifest has an entry for each of its outputs");
}

// Partition k of a manifest and its log; false with the failure reported.
bool read_part(const ravik::Manifest& m, int k, std::vector<ravik::PlanEntry>& entries,
               std::vector<ravik::LoggedResult>& log) {
    std::string error;
    if (!ravik::read_partition(ravik::partition_path(m.dir, k), entries, error)) {
        ravik::cli::report(error);
        return false;
    }
    if (!ravik::read_log(ravik::log_path(m.dir, k), log)) {
        ravik::cli::report("manifest: cannot read " + ravik::log_path(m.dir, k) + ": " + ravik::errno_text(errno));
        return false;
    }
    return true;
}

// ravik run: the partitions of one part converted as a run converts its
// entries, each result logged beside its partition as it comes; what a
// log has done already, from an input unchanged since, is skipped.
int run_command(const Command& o) {
    ravik::Manifest m;
    std::string error;
    if (!ravik::read_manifest(o.run.manifest, m, error)) {
        ravik::cli::report(error);
        return kExitFailed;
    }
    check_plan_names(o, m);
    ravik::Options options = o.options;
    options.format = m.format;
    options.name_template = m.name_template;
    options.sizes = m.sizes;
    options.formats = m.formats;
    int first = 1, last = 0;
    ravik::part_range(m.partitions, o.run.part_index, o.run.part_count, first, last);
    // What there is to do, counted first: the run's total and what it skips.
    std::vector<ravik::Skipped> skipped;
    int total = 0;
    for (int k = first; k <= last; ++k) {
        std::vector<ravik::PlanEntry> entries;
        std::vector<ravik::LoggedResult> log;
        if (!read_part(m, k, entries, log)) return kExitFailed;
        total += static_cast<int>(ravik::entries_to_do(std::move(entries), log, &skipped).size());
    }
    report_skipped(o, skipped);
    Totals totals;
    RunState state(o, total, totals);
    const std::vector<std::string> trees = m.kind == "files" ? std::vector<std::string>() : std::vector<std::string>{m.input};
    int stop_signal = 0;
    for (int k = first; k <= last && stop_signal == 0; ++k) {
        std::vector<ravik::PlanEntry> entries;
        std::vector<ravik::LoggedResult> log;
        if (!read_part(m, k, entries, log)) return kExitFailed;
        const std::vector<ravik::PlanEntry> todo = ravik::entries_to_do(std::move(entries), log);
        if (todo.empty()) continue;
        // A run killed before left the temporaries of the entries it was converting.
        if (!log.empty()) {
            std::vector<std::string> outputs;
            for (const ravik::PlanEntry& e : todo)
                if (e.state == ravik::EntryState::kConvert) outputs.push_back(e.output_path);
            ravik::remove_leftover_temporaries(outputs);
        }
        ravik::ResultLog results;
        if (!results.open(ravik::log_path(m.dir, k), error)) {
            ravik::cli::report(error);
            return kExitFailed;
        }
        bool logged = true;
        state.recorded = [&](size_t index, const ravik::Result& r) { logged = results.append(todo[index].id, r) && logged; };
        stop_signal = convert_planned(o, options, todo, state, trees);
        if (!logged) {
            state.progress.clear();
            ravik::cli::report("manifest: cannot write " + ravik::log_path(m.dir, k) + ": " + ravik::errno_text(errno));
            return kExitFailed;
        }
    }
    state.progress.clear();
    const int status = end_run(state, stop_signal, total);
    if (o.run.stats && stop_signal == 0) totals.print();
    return status;
}

// ravik report: the logs of a manifest summed into the texts a run ends with.
int report_command(const Command& o) {
    ravik::Manifest m;
    std::string error;
    if (!ravik::read_manifest(o.run.manifest, m, error)) {
        ravik::cli::report(error);
        return kExitFailed;
    }
    if (!o.run.quiet)
        for (const std::string& line : m.skipped) ravik::cli::report(line);
    if (m.entries == 0) {
        ravik::cli::report(ravik::no_images_message(m.input.empty() ? m.output : m.input));
        return kExitFailed;
    }
    ravik::ReportTotals sums;
    FailureLines said;
    const auto failed = [&said](const ravik::PlanEntry& e, const ravik::Result& r) {
        const std::string line = ravik::describe(r);
        if (said.is_new(e.input_path, line)) ravik::cli::report(line);
    };
    if (!ravik::sum_logs(m, sums, error, failed)) {
        ravik::cli::report(error);
        return kExitFailed;
    }
    if (sums.missing > 0)
        ravik::cli::report(ravik::missing_summary(sums.missing, m.entries));
    else if (sums.tally.has_summary())
        ravik::cli::report(ravik::failed_summary(sums.tally));
    if (o.run.stats) {
        char buf[192];
        ravik::format_stats(buf, sizeof buf, sums.tally.converted(), sums.tally.failed, sums.input_bytes,
                            sums.output_bytes);
        std::printf("%s\n", buf);
    }
    return sums.tally.failed == 0 && sums.missing == 0 ? kExitOk : kExitFailed;
}

// Several outputs of one INPUT named by OUTPUT as a template
// ("thumbs/%s-%w.%e"): its folder becomes the output folder and its last
// component the name template, checked as --name is. Done once the
// command is where it stays (operands point into it).
void take_output_template(Command& o) {
    if (!o.several || o.operands.size() != 2 || !o.run.target_directory.empty() || !o.run.files0_from.empty())
        return;
    const std::string last = o.operands.back();
    const size_t slash = last.rfind('/');
    const std::string name = slash == std::string::npos ? last : last.substr(slash + 1);
    if (name.find('%') == std::string::npos || is_dash(last.c_str()) || is_directory(last.c_str())) return;
    const auto refuse = [&](const std::string& why) { usage("invalid OUTPUT template '" + last + "' (" + why + ")"); };
    if (!o.options.name_template.empty()) usage_error("--name and an OUTPUT template cannot be given together");
    std::string why;
    if (!ravik::valid_name_template(name, why)) refuse(why);
    o.options.name_template = name;
    const ravik::OptionRow* refused = nullptr;
    if (!ravik::template_names_writable(o.options, why) || !ravik::settings_agree(o, refused, why, false)) refuse(why);
    o.template_folder = slash == std::string::npos ? "." : slash == 0 ? "/" : last.substr(0, slash);
    o.operands.back() = o.template_folder.c_str();
}

// Conversions in this process write a hidden temporary that a signal would
// otherwise leave behind: the handler removes it and ends the process by the
// same signal. A parallel run puts its own handlers in place for its length.
// A signal ignored on entry stays ignored.
void end_by_signal(int signo) {
    // This runs inside a signal handler, so whatever it calls must be limited to what is allowed
    // there: no allocation, no stdio, no locks.
    ravik::remove_pending_output();
    signal(signo, SIG_DFL);
    // With the default action restored, the process dies by the signal itself instead of exiting
    // with a number, so a calling shell sees a real interruption. The signal is blocked while its
    // handler runs, so it takes effect when the handler returns.
    raise(signo);
}

void clean_up_on_signals() {
    // A file-size limit (ulimit -f) then fails the write with EFBIG, which
    // fails that file and removes its temporary, instead of killing the
    // program in the middle of it.
    signal(SIGXFSZ, SIG_IGN);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old = {};
        // A null new action only asks for the current one. Skipping ignored signals keeps nohup
        // working: it starts the program with SIGHUP ignored, and a handler installed here would
        // undo that.
        if (sigaction(signo, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        // Zeroed, so no flags are set: the handler gets just the signal number, and system calls
        // are not restarted automatically.
        struct sigaction act = {};
        act.sa_handler = end_by_signal;
        sigemptyset(&act.sa_mask);
        sigaction(signo, &act, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Subcommand sub = Subcommand::kConvert;
    for (const SubcommandWords& w : kSubcommands) {
        if (argc > 1 && std::strcmp(argv[1], w.word) == 0) {
            sub = w.sub;
            argv[1] = argv[0];
            ++argv;
            --argc;
            break;
        }
    }
    Command command = parse_args(argc, argv, sub);
    if (sub != Subcommand::kRun && sub != Subcommand::kReport) take_output_template(command);
    const Command& o = command;
    if (sub != Subcommand::kConvert) {
        clean_up_on_signals();
        switch (sub) {
            case Subcommand::kPlan: return with_stdout_closed(plan_command(o));
            case Subcommand::kRun: return with_stdout_closed(run_command(o));
            default: return with_stdout_closed(report_command(o));
        }
    }
    if (o.run.probe) return with_stdout_closed(probe_files(o));
    const Mode mode = choose_mode(o);
    if (!o.run.quiet) {
        const std::string missing = ravik::missing_characters_warning(o.options.watermark);
        if (!missing.empty()) ravik::cli::report("warning: " + missing);
    }
    clean_up_on_signals();
    const ravik::Options& options = o.options;
    Totals totals;
    int status = kExitOk;
    switch (mode) {
        case Mode::kFile: status = convert_file(o, options, totals); break;
        case Mode::kDirectory: status = convert_directory(o, options, totals); break;
        case Mode::kFiles: status = convert_files(o, options, totals); break;
    }
    if (o.run.stats) totals.print();
    return with_stdout_closed(status);
}
