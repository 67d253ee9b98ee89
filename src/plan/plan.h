// Runs over many pictures: the output folder, the entries of a folder run or
// a many-input run with their names, paths and clash rule, the shard cut,
// and a runner converting the entries on several threads. Every face (the C
// interface's ravik_run, the CLI, Python) plans with these, so names,
// order, clashes and messages are the same everywhere.
#ifndef RAVIK_SRC_PLAN_H
#define RAVIK_SRC_PLAN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/io.h"
#include "options.h"

namespace ravik {

// Size of a path buffer, NUL included: no path of a run is longer than
// kPathBufferSize - 1 bytes. Longer paths are refused, never cut, since a
// cut path names some other file or directory.
constexpr size_t kPathBufferSize = 4096;

// Creates the directory and its missing parents with mode 0755. Only "/"
// separates components ("\" is a character of a name). 0 when the last
// mkdir succeeds or finds the name taken (by any kind of entry), -1
// otherwise; an empty path or one that does not fit kPathBufferSize fails
// and creates nothing.
int ensure_dir(const char* path);

// Makes output_dir ready for a run: creates it with its parents when
// missing, and refuses a name held by anything but a directory (links
// followed, so a dangling link is refused too). On failure fills error with
// "run: cannot create output dir %s" (the system's reason, such as "Not a
// directory", in reason when given) or "run: output dir %s is not a
// directory" and returns false.
bool prepare_output_dir(const std::string& output_dir, std::string& error, std::string* reason = nullptr);

// dir + "/" + name, without doubling a "/" that dir already ends with.
std::string join_path(const std::string& dir, const std::string& name);

// Whether a folder entry's name is converted by a folder run: it does not
// start with "." and its extension names an image format.
bool is_candidate_name(const char* name);

// The output file name of a folder-run entry: the name up to its last ".",
// a "." and the normalised extension of the format (automatic: the one the
// name's extension names) ("photo.JPEG" -> "photo.jpg"; "photo.jpeg" as PNG
// -> "photo.png").
std::string output_name(const std::string& name, FormatCode format);

// The same through a name template (Options::name_template; empty: as
// above): "tn_%s.%e" makes "photo.JPEG" "tn_photo.jpg"; %w and %h are the
// output's width and height (for a template without them, any). A name
// whose format is unknown stays as it is. With every frame kept, automatic
// output keeps an animation's format ("anim.gif" -> "anim.gif").
std::string output_name(const std::string& name, FormatCode format, const std::string& name_template,
                        int64_t width = 0, int64_t height = 0, Frames frames = Frames::kFirst);

// The template a run names its outputs by: the options' own; else, for
// several sizes, "%s-%w.%e" (photo-800.webp); else "%s.%e".
std::string name_template_of(const Options& options);

// Whether a template's names hold the output's size (%w or %h): the
// planning then reads each input's header for it.
bool names_hold_size(const std::string& name_template);

// Whether the options' name template (valid_name_template, settings.h) makes names
// whose extension ravik writes, as a single output name must have unless a
// format is given ("%s.tiff" would put PNG bytes in a .tiff). False with
// why set; true without a template or with a format.
bool template_names_writable(const Options& options, std::string& why);

enum class EntryState {
    kConvert,     // to be converted
    kTaken,       // an earlier entry (or another entry's input) has its output name
    kTooLong,     // its input or output path does not fit kPathBufferSize
    kUnreadable,  // a folder of a tree run that cannot be listed
    // Its output's name needs the picture's size (%w, %h), which its header
    // does not give: the message and reason are output_sizes' (pipeline.h:
    // "process_file: cannot decode x.jpg: no size in its header", or what
    // the header refuses the file for). The output path keeps the
    // template's %w and %h.
    kUnsized,
};

// One entry of a run.
struct PlanEntry {
    std::string name;         // the folder entry's name, or an input's last component
    std::string input_path;   // empty when kTooLong; the folder when kUnreadable
    std::string output_path;  // empty when kTooLong; the folder it would mirror when kUnreadable
    EntryState state = EntryState::kConvert;
    // The failure of an entry that is not converted: "run: output name
    // already taken %s" (its output path), "run: path too long for %s" (its
    // name), "run: cannot open directory %s" (its folder). Empty for
    // kConvert.
    std::string message;
    // Why, where it is known (the system's words for an unreadable folder).
    std::string reason;
    // The input's size and modification time as the plan found them (a
    // streamed plan asked for its facts, or a manifest's record); the
    // hand-out order then needs no stat.
    bool facts_known = false;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    // Its place in a manifest (the entry id), -1 outside one.
    int64_t id = -1;
    // The output of its input this entry writes, of `outputs`, as
    // output_variants (pipeline.h) numbers them: a run with several sizes
    // or formats has an entry per output, each named, checked for clashes
    // and --update on its own, all of an input's entries under its name
    // (so in one shard) and after each other, converted from one decode.
    size_t output = 0;
    size_t outputs = 1;
};

// Why a run leaves an entry of its folder out.
enum class SkipReason {
    kHidden,        // its name starts with "."
    kFolder,        // a folder, in a run without recursion
    kLinkToFolder,  // a symbolic link to a folder: never followed
    kNotPicture,    // a file whose extension names no format
    kUpToDate,      // its output is no older than it (--update)
    kDone,          // a manifest's log has it converted, its input unchanged since
    // Another output of the same input has its name, size and format: the
    // same picture (a picture smaller than two of the sizes), written once.
    kSameOutput,
};

struct Skipped {
    // As entries are named ("notes.txt", "sub/notes.txt"); an output of
    // several with its name ("photo.jpg (photo-800.webp)").
    std::string name;
    SkipReason reason;
};

// How many were skipped and why, the reasons in a fixed order: "skipped 6:
// 2 folders (use -R), 1 not a picture, 3 up to date (--update)". Hidden
// names are left out quietly, as ls leaves them out, unless hidden_too.
// Empty when nothing is to be said.
std::string skipped_summary(const std::vector<Skipped>& skipped, bool hidden_too = false);

// The same from counts of each reason, for a plan too large to keep
// every name it skipped.
struct SkipCounts {
    size_t by_reason[7] = {};
    void add(SkipReason reason) { by_reason[static_cast<size_t>(reason)] += 1; }
};
std::string skipped_summary(const SkipCounts& counts, bool hidden_too = false);

// One of them: "skipped notes.txt: not a picture".
std::string skipped_line(const Skipped& skipped);

// What a face says before a run about what it skips: with verbose, each
// entry (hidden names too) and then the summary of them all; otherwise the
// summary alone; nothing when nothing is to be said.
std::vector<std::string> skipped_lines(const std::vector<Skipped>& skipped, bool verbose);

// The entries of a folder run over in_dir into out_dir, in name order (byte
// order; no recursion), with the clash rule applied. The listing is read to
// its end and closed before anything is converted, so outputs written into
// in_dir are never inputs of the same run. With several outputs per input
// (sizes, formats), an entry per output (PlanEntry::output); a template
// whose names hold the size has each picture's header read for it. False with error "run: cannot
// open directory %s" when in_dir cannot be listed; no entries is not an
// error here (see no_images_message). When skipped is given, the folder's
// other names ("." and ".." aside) are appended to it with their reason,
// in name order.
bool plan_folder(const std::string& in_dir, const std::string& out_dir, const Options& options,
                 std::vector<PlanEntry>& out, std::string& error, std::vector<Skipped>* skipped = nullptr,
                 std::string* replaces = nullptr);

// A folder run over a whole tree (-R): every folder under in_dir is planned
// as plan_folder plans one, into the same relative folder under out_dir, so
// the clash rule holds per output folder; besides, no output may be an
// input of another folder of the tree. out_dir is made ready as
// prepare_output_dir does; the folders below it are created only as
// pictures are written into them (convert_entry). Folders whose names
// start with "." are skipped, symbolic links to folders are not followed,
// and the output folder is not entered when it lies inside the tree.
// Entries are named by their path below in_dir ("sub/photo.jpg") and
// sorted by it. A folder below in_dir that cannot be listed is an entry of
// its own, kUnreadable, with the system's reason ("Permission denied"), and
// the rest of the tree is planned, as find and cp -r go on. False with
// error set when in_dir itself cannot be listed or out_dir cannot be made.
// skipped as for plan_folder, over the whole tree (the folders it enters
// are not skipped), in path order.
//
// Both, when replaces is given, check whether the run would write over
// its own pictures: out_dir is in_dir (the same folder however it is named:
// device and inode), or an entry's output is an entry's input (a tree run
// into a folder that holds in_dir). Then *replaces is set, "run: output
// dir %s is the input dir %s" or "run: output dir %s would replace input
// %s", and the plan is cut there. The faces refuse such a run unless asked
// to convert in place; the C interface's ravik_run does not ask.
bool plan_tree(const std::string& in_dir, const std::string& out_dir, const Options& options,
               std::vector<PlanEntry>& out, std::string& error, std::vector<Skipped>* skipped = nullptr,
               std::string* replaces = nullptr);

// The entries of a run over several input files into out_dir: each named by
// its last component (trailing slashes aside), read from the input as
// given, written as out_dir/output_name. A name whose extension names no
// format is still converted, since the user named it: in automatic format
// its output gets the extension of the format its content shows ("scan"
// holding a JPEG becomes "scan.jpg"). In name order, clash rule applied;
// outputs as plan_folder makes them, skipped (when given) receiving those
// left out as the same as another size.
std::vector<PlanEntry> plan_inputs(const std::vector<std::string>& inputs, const std::string& out_dir,
                                   const Options& options, std::vector<Skipped>* skipped = nullptr);

// The inputs of a many-input run as a streamed plan reads them: once in
// order, then again by place for the few names a clash makes it compare.
class NameList {
public:
    virtual ~NameList() = default;
    // The next name and its place; false at the end or on a fault (error()).
    virtual bool next(std::string& name, uint64_t& place) = 0;
    // The name at a place next() gave.
    virtual bool at(uint64_t place, std::string& name) = 0;
    // Back to the first name.
    virtual void rewind() = 0;
    // Why the list cannot be read, in the words of read_names0 below; empty
    // while it can.
    virtual const std::string& error() const = 0;
    // The fault: an empty name (a usage error) rather than a read failing.
    virtual bool empty_name() const = 0;
};

// A list in memory.
std::unique_ptr<NameList> names_of(const std::vector<std::string>& names);

// A --files0-from list: names each ended by a NUL (the last one's may be
// missing), as find -print0 writes them; "-" is standard input, which is
// first copied into a hidden temporary file in spill_dir (removed when the
// list is destroyed) so that names can be read again by place. Faults say
// it as du and wc do: "cannot read --files0-from LIST: REASON", "LIST:N:
// invalid zero-length file name" (N counts the names from 1); null with
// error set when the list cannot be opened.
std::unique_ptr<NameList> files0_list(const std::string& list, const std::string& spill_dir, std::string& error);

// What a streamed plan is of: a folder, a tree (-R) or a list of inputs,
// into out_dir, with the rules of plan_folder, plan_tree and plan_inputs.
struct PlanRequest {
    enum class Kind { kFolder, kTree, kInputs };
    Kind kind = Kind::kFolder;
    std::string input_dir;        // kFolder, kTree
    NameList* inputs = nullptr;   // kInputs; kept alive by the caller
    std::string output_dir;
    // Without it the plan stops at the first entry whose output would
    // replace an input of the run (or when out_dir is in_dir), before
    // handing that entry out: error() says which, replaces() is true.
    bool in_place = true;
    // Each entry to convert gets its input's size and modification time
    // (a stat), as a manifest records them.
    bool facts = false;
    // The names left out are collected (take_skipped).
    bool skipped = false;
};

// A plan read one entry at a time, holding one folder's names (and, for a
// tree, those left in the folders above it) plus, for a list of inputs, a
// compact index of the output names (hashes, checked against the names
// themselves on a match): the same entries, states and messages as the
// whole plans above, the same winner of every clash. A folder and a tree
// come in name order (by path below in_dir, as plan_tree sorts them);
// a list of inputs in the list's order, whose clash winner is still the
// first in name order.
class Planner {
public:
    virtual ~Planner() = default;
    // The next entry; false at the end, or when the plan stops: error() then
    // says why ("run: output dir OUT would replace input IN", or a list's
    // fault), empty at the end.
    virtual bool next(PlanEntry& entry) = 0;
    const std::string& error() const { return error_; }
    // Whether the plan stopped because an output would replace an input.
    bool replaces() const { return replaces_; }
    // The names left out so far, in plan order, handed over once each.
    std::vector<Skipped> take_skipped() {
        std::vector<Skipped> out;
        out.swap(skipped_);
        return out;
    }

protected:
    std::string error_;
    bool replaces_ = false;
    std::vector<Skipped> skipped_;
};

// Starts a plan. Null with error set ("run: cannot open directory %s",
// "run: cannot create output dir %s" with the system's reason in reason,
// "run: output dir %s is not a directory", a list's fault) when the run
// cannot start. A tree's out_dir is made ready as plan_tree makes it; a
// folder's and a list's are not touched.
std::unique_ptr<Planner> start_plan(const PlanRequest& request, const Options& options, std::string& error,
                                    std::string* reason = nullptr);

// How a skipped entry is named: its name, and for an output of several
// its file's ("photo.jpg (photo-800.webp)").
std::string skipped_name(const PlanEntry& entry);

// Whether an entry to convert is up to date (--update): its output exists
// and was modified no earlier than its input.
bool is_up_to_date(const PlanEntry& entry);

// The shard (1..n) an entry of this name belongs to: 1 + ((h >> 32) mod n),
// h the 64-bit FNV-1a hash of the name's bytes (offset basis
// 14695981039346656037, prime 1099511628211; the name as the entry is
// named: its path below the input folder, "sub/photo.jpg", or an input's
// last component). It depends on the name alone, never on the other
// entries, the process or the machine, so a file added to or removed from
// the folder between the shards' runs moves no other entry to another shard.
int shard_of(const std::string& name, int n);

// Shard k of n (1 <= k <= n) of a planned list: the entries whose shard_of
// is k, in the list's order. The clash rule is applied before, so n shards
// of one list agree on who wins a clash and together convert each entry
// once.
std::vector<PlanEntry> take_shard(std::vector<PlanEntry> entries, int k, int n);

// Converts one entry of a plan: an entry that is not kConvert fails with
// its message and reason, reading and writing nothing; otherwise the folder
// its output goes into is created first when missing (as
// prepare_output_dir does, failing the entry with its message and the
// system's reason), so that a tree run leaves no empty folders. Never
// throws but for memory.
Result convert_entry(const PlanEntry& entry, const Options& options);

// How many entries from `at` on in `order` (indexes into entries) are
// converted together from one decode: an entry to convert and the entries
// right after it that are other outputs of the same input to convert. 1
// for an entry that is not converted.
size_t group_size(const std::vector<PlanEntry>& entries, const std::vector<size_t>& order, size_t at);

// Converts such a group, as convert_entry converts each entry, from one
// decode (convert_outputs), each with variants[entry.output]: one result
// per entry, in order.
std::vector<Result> convert_group(const std::vector<const PlanEntry*>& group, const std::vector<Options>& variants);

// The folder an output path goes into, created (with its parents) when
// missing, as convert_entry makes it; false with r failed with the
// message and the system's reason when it cannot be.
bool make_output_folder(const std::string& output_path, Result& r);

// Leaves out the entries to convert whose output already exists and was
// modified no earlier than their input (--update); returns how many, and
// appends them to skipped when given. An entry that is not converted anyway
// stays, its failure to be reported.
size_t drop_up_to_date(std::vector<PlanEntry>& entries, std::vector<Skipped>* skipped = nullptr);

// The order in which a runner hands entries out, as indexes: entries that
// are not converted first (they fail at once), then the largest input
// files first, so that a large file handed out last does not keep the run
// waiting (ties, and inputs that cannot be examined, keep the plan's order).
std::vector<size_t> hand_out_order(const std::vector<PlanEntry>& entries);

// Converts the entries (convert_group, the outputs of an input together) on
// `jobs` threads of this process (1: in the calling thread) and returns one
// result per entry, in the plan's order. `done`, when given, is called once
// per entry as it finishes, one call at a time (never two at once), with
// the entry's index; it must not throw. `converter`, when given, converts
// each group of entries to be converted into their output folders, made
// first as convert_entry makes them, instead of convert_group with the
// options (in a worker process, say): one result per entry of the group.
using GroupConverter = std::function<std::vector<Result>(const std::vector<const PlanEntry*>& group)>;
std::vector<Result> run_plan(const std::vector<PlanEntry>& entries, const Options& options, int jobs,
                             const std::function<void(size_t index, const Result& result)>& done = nullptr,
                             const GroupConverter& converter = nullptr);

// What a run has done so far, and the texts that end it.
struct RunTally {
    int entries = 0;
    int failed = 0;
    int converted() const { return entries - failed; }
    void count(bool ok) {
        entries += 1;
        if (!ok) failed += 1;
    }
    // Whether the run ends with the failed_summary: it converted some
    // entries and failed others.
    bool has_summary() const { return failed > 0 && converted() > 0; }
};

// "run: no images found in %s": a run whose plan has no entries.
std::string no_images_message(const std::string& source);

// "run: %d of %d files failed" (the files being the outputs, when there are several per input).
std::string failed_summary(const RunTally& tally);

// "interrupted after %d of %d files": the last line of a run a signal
// stopped, written into out (NUL-terminated, cut to size) without
// allocating or locking, so that a signal handler may write it.
void interrupted_summary(char* out, size_t size, int done, int total);

// The statistics of a face, as one line of JSON:
// {"processed":N,"failed":N,"total_input_bytes":N,"total_output_bytes":N}
// written into out (NUL-terminated, cut to size).
void format_stats(char* out, size_t size, int processed, int failed, uint64_t input_bytes, uint64_t output_bytes);

// Manifests: a plan written once as partition files, converted later
// by parts (a job array's tasks, an engine's partitions), each partition
// with a log of its results beside it.
//
// DIR/plan.json describes the plan (written last: a manifest without it
// is incomplete); DIR/part-000001.jsonl ... hold the entries, one JSON
// object a line: {"id":N,"name":...,"input":...,"output":...,"size":N,
// "mtime_ns":N}, and for an entry not to convert "state" ("taken",
// "too-long", "unreadable", "unsized"), "message" and "reason" instead of
// size and mtime; an entry of a run with several outputs per input has
// "variant":K,"variants":N, which of them it is. DIR/part-000001.log receives the results: {"id":N,"ok":true,
// "message":...,"reason":...,"input_bytes":N,"bytes":N,"width":N,
// "height":N,"format":"png","mtime_ns":N}. Paths are bytes: a byte that is
// not part of well-formed UTF-8 is written as the escape \udcXX (XX its
// value, 80 to FF), as Python's os.fsdecode makes it, so that
// os.fsencode(json.loads(line)["input"]) gives the path's bytes back.

// What plan.json says.
struct Manifest {
    std::string dir;
    std::string kind;  // "folder", "tree" or "files"
    std::string input;   // the folder, or the list (--files0-from; empty for names given)
    std::string output;  // the output folder
    FormatCode format = kFormatNone;
    std::string name_template;  // empty: the default
    // Several outputs of each input (Options::sizes, formats), which the
    // entries' "variant" numbers as output_variants does.
    std::vector<ResizeBox> sizes;
    std::vector<FormatCode> formats;
    bool update = false;
    bool in_place = false;
    uint64_t entries = 0;
    int partitions = 0;
    // The lines on what the plan skipped, as a run prints them.
    std::vector<std::string> skipped;
    // What write_manifest skipped, by reason.
    SkipCounts skip_counts;
};

// How a plan is cut into partitions: `size` entries each, one after the
// other; or, with count above 0, that many partitions, an entry's
// partition following from its name as its shard does (shard_of).
struct Partitioning {
    int count = 0;
    uint64_t size = 10000;
};

// Writes a streamed plan into the manifest folder dir (created when
// missing; it must hold nothing), applying --update (entries up to date
// are skipped), and returns the manifest. False with error set, and what
// was written removed, when dir cannot be used or written, or when the plan
// stops (a run that would replace its inputs). `skipped` receives, when
// given, every name left out, as the plan finds it (for --verbose).
bool write_manifest(Planner& planner, Manifest& manifest, const Partitioning& partitioning, std::string& error,
                    const std::function<void(const Skipped&)>& skipped = nullptr);

// Reads dir/plan.json; false with error "manifest: cannot read DIR/plan.json"
// (with the reason) when it is missing or not a manifest.
bool read_manifest(const std::string& dir, Manifest& manifest, std::string& error);

// Partition k (1-based) of a manifest, and its result log.
std::string partition_path(const std::string& dir, int k);
std::string log_path(const std::string& dir, int k);

// The partitions of part k of n: a contiguous share of 1..partitions,
// [first, last]; empty (first > last) when there are more parts than
// partitions.
void part_range(int partitions, int k, int n, int& first, int& last);

// The entries of a partition file, or any JSON-lines file of such
// records (at least "input" and "output"; "id" defaults to the line's
// place). False with error naming the file and the line of a record that
// cannot be read.
bool read_partition(const std::string& path, std::vector<PlanEntry>& out, std::string& error);

// One record of a result log: the entry's id and its result.
struct LoggedResult {
    int64_t id = -1;
    Result result;
};

// The last record of each id in a result log; a line that is not a whole
// record (the last one, torn by a kill) is left out. A missing log is
// empty. False only when the log exists and cannot be read.
bool read_log(const std::string& path, std::vector<LoggedResult>& out);

// A result log open for appending: one record a write, so that a process
// killed mid-part loses the entries in flight at most. A log that ends
// in a torn line is first given the end of that line.
class ResultLog {
public:
    bool open(const std::string& path, std::string& error);
    bool append(int64_t id, const Result& result);
    // A record as log_record makes it (one line, without its end).
    bool append_line(const std::string& record);
    bool is_open() const { return fd_.get() >= 0; }

private:
    Fd fd_;
};

// The record of a result as a log holds it, one line without its end.
std::string log_record(int64_t id, const Result& result);
// A record read back; false when the line is none.
bool parse_log_record(const std::string& line, LoggedResult& out);
// An entry's record as a partition holds it, one line without its end.
std::string entry_record(const PlanEntry& entry);
bool parse_entry_record(const std::string& line, PlanEntry& out, std::string& why);

// The entries of a partition still to convert: those its log does not
// record as converted from an input modified when it is now (a stat of
// each recorded input; no output is examined). The others are appended to
// skipped (kDone) when given.
std::vector<PlanEntry> entries_to_do(std::vector<PlanEntry> entries, const std::vector<LoggedResult>& log,
                                     std::vector<Skipped>* skipped = nullptr);

// What the logs of a manifest sum to: the run's counts and bytes, the
// entries no log has a result for, and each failure (in the partitions'
// order) handed to failed.
struct ReportTotals {
    RunTally tally;
    uint64_t input_bytes = 0;
    uint64_t output_bytes = 0;
    uint64_t missing = 0;
};
bool sum_logs(const Manifest& manifest, ReportTotals& totals, std::string& error,
              const std::function<void(const PlanEntry&, const Result&)>& failed = nullptr);

// "run: %llu of %llu files have no result yet".
std::string missing_summary(uint64_t missing, uint64_t entries);

}  // namespace ravik

#endif
