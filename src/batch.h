// Directory runs: the output directory, the candidate list with its naming
// and path rules, the per-entry accounting and the end-of-run report.
//
// ravik_run is built from these pieces; a driver that converts the entries
// some other way (one line per failure, several processes) uses the same
// pieces so that names, counters, messages and the result stay identical.
#ifndef RAVIK_SRC_BATCH_H
#define RAVIK_SRC_BATCH_H

#include <cstddef>
#include <string>
#include <vector>

namespace ravik {

// Size of a path buffer, NUL included: no path of a run is longer than
// kPathBufferSize - 1 bytes. Longer paths are refused, never cut, since a
// cut path names some other file or directory.
constexpr size_t kPathBufferSize = 4096;

// Creates the directory and its missing parents with mode 0755; "/" and "\"
// both separate components. 0 when the last mkdir succeeds or finds the name
// taken (by any kind of entry), -1 otherwise; an empty path or one that does
// not fit kPathBufferSize fails and creates nothing.
int ensure_dir(const char* path);

// Makes output_dir ready for a run: creates it with ensure_dir when it cannot
// be examined, refuses a name held by anything but a directory (symbolic
// links followed). On failure sets "run: cannot create output dir %s" or
// "run: output dir %s is not a directory" and returns false. Leaves the
// error text alone on success.
bool prepare_output_dir(const char* output_dir);

// Whether a directory entry name is converted by a run: it does not start
// with "." and its extension names an image format. Nothing else about the
// entry is examined.
bool is_candidate_name(const char* name);

// Output file name of a candidate: the name up to its last ".", a "." and
// the normalised extension of the selector's format, or in automatic mode
// (selector -1) of the format the input's extension names
// ("photo.JPEG" -> "photo.jpg"; "photo.jpeg" under selector 0 -> "photo.png").
std::string output_name(const char* name, int selector);

// One candidate entry of an input directory.
struct Candidate {
    std::string name;         // the entry's name as listed
    std::string input_path;   // input_dir + "/" + name
    std::string output_path;  // output_dir + "/" + output_name(name)
    // False when either path does not fit kPathBufferSize; both paths are
    // then empty and the entry is a failed entry that reads and writes nothing.
    bool fits = false;
    // True when another entry of the run has the output path first (or holds
    // it as its input): the entry fails with "run: output name already
    // taken %s" (its output path) and nothing is read or written for it.
    bool taken = false;
};

// Builds the candidate for one entry name of input_dir.
Candidate make_candidate(const char* input_dir, const char* output_dir, const char* name, int selector);

// Appends the candidate entries of input_dir to out in name order (byte-wise
// strcmp of the names; no recursion), so that every driver converts them,
// and settles clashes, in the same order. The listing is read to its end (an
// error while reading ends it early, unreported) and closed before anything
// is converted, so outputs written into input_dir are never taken as inputs
// of the same run. On failure to open sets "run: cannot open directory %s"
// and returns false.
bool list_candidates(const char* input_dir, const char* output_dir, int selector, std::vector<Candidate>& out);

// Marks the candidates whose output path is already taken, as `taken`:
// their output path equals that of an entry earlier in name order, or the
// input path of another entry. Paths are compared by the directory they
// name (the same directory spelled two ways is one) and the entry name.
// Entries that do not fit take part in nothing. Every driver of a run calls
// it on the whole candidate list, in name order, before converting anything.
void mark_clashes(std::vector<Candidate>& candidates);

// What one run has done so far.
struct RunTally {
    int candidates = 0;
    int failed = 0;
    int converted() const { return candidates - failed; }
};

// Counts one finished candidate in the tally; a failure also adds 1 to the
// context's failed counter.
void count_outcome(RunTally& tally, bool converted);

// Converts one candidate with the exported ravik_process_file and counts
// the outcome. A candidate that does not fit is not converted: it fails with
// "run: path too long for %s" (its name); a taken one fails with "run:
// output name already taken %s" (its output path). Returns whether it was converted;
// on failure the error text holds the entry's message.
bool run_candidate(const Candidate& c, RunTally& tally);

// Whether the run ends with the "run: %d of %d files failed" summary: it
// converted some candidates and failed others.
bool has_summary(const RunTally& tally);

// Ends a run and returns its result (ravik_run's): 1 when it converted at
// least one candidate, else 0. Sets "run: no images found in %s" when there
// was no candidate and the summary when has_summary; otherwise the error
// text is left as the conversions left it (empty after a clean run, the
// last failure's message when nothing was converted).
int finish_run(const RunTally& tally, const char* input_dir);

// The walk of ravik_run after its argument and output-directory checks.
int batch_run_impl(const char* input_dir, const char* output_dir);

}  // namespace ravik

#endif
