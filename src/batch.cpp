// Directory runs: prepare the output directory, list the candidates, convert
// each through the exported entry point, count and report.
#include "batch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "context.h"
#include "format.h"
#include "ravik.h"

namespace ravik {

namespace {

struct DirCloser {
    // unique_ptr calls this only for a non-null pointer, so a failed opendir never reaches
    // closedir.
    void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Compares the paths of a run by the directory they name, not by how it is
// spelled: "in/a.png" and "./in/a.png" (or a link to in) are the same file.
// A directory that cannot be examined is taken by its spelling.
class PathKeys {
public:
    // The key is the directory's identity followed by the entry name. Only the directory is
    // examined, so a key can be made for an output that does not exist yet, and a link in the last
    // component is not followed.
    std::string of(const std::string& path) const {
        const size_t slash = path.rfind('/');
        // The slash stays in the directory part, so "/a.png" is looked up under "/" and not under
        // an empty name. A bare "a.png" belongs to ".".
        const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
        auto it = dirs_.find(dir);
        if (it == dirs_.end()) {
            struct stat st;
            std::string id = dir;
            // The NUL keeps an identity apart from every spelled path.
            if (stat(dir.c_str(), &st) == 0)
                id = '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + '/';
            it = dirs_.emplace(dir, std::move(id)).first;
        }
        return it->second + path.substr(slash == std::string::npos ? 0 : slash + 1);
    }

private:
    // Caches one identity per spelled directory, so a long list does not repeat stat for each
    // path. It is mutable because of() is const.
    mutable std::unordered_map<std::string, std::string> dirs_;
};

std::string join_path(const char* dir, const std::string& name) {
    std::string path(dir);
    path += '/';
    path += name;
    return path;
}

}  // namespace

int ensure_dir(const char* path) {
    if (!path) return -1;
    const size_t len = std::strlen(path);
    if (len == 0) return -1;
    // The NUL must fit too, so 4095 bytes is the longest path accepted.
    if (len >= kPathBufferSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char buf[kPathBufferSize];
    std::memcpy(buf, path, len + 1);
    size_t n = len;
    if (is_separator(buf[n - 1])) buf[--n] = '\0';
    // Starts at 1 so that a leading separator is not cut to an empty name. For "a\b/c" the loop
    // makes "a", then "a/b", and the mkdir after it makes "a/b/c".
    for (size_t i = 1; i < n; ++i) {
        if (!is_separator(buf[i])) continue;
        buf[i] = '\0';
        if (mkdir(buf, 0755) != 0 && errno != EEXIST) return -1;
        // The separator goes back as "/" whichever one was found, because the later mkdir calls
        // need it to reach the nested name.
        buf[i] = '/';
    }
    return (mkdir(buf, 0755) == 0 || errno == EEXIST) ? 0 : -1;
}

bool prepare_output_dir(const char* output_dir) {
    struct stat st;
    if (stat(output_dir, &st) != 0) {
        // Once created, the directory is taken as it is.
        if (ensure_dir(output_dir) != 0) {
            set_err("run: cannot create output dir %s", output_dir);
            return false;
        }
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        set_err("run: output dir %s is not a directory", output_dir);
        return false;
    }
    return true;
}

bool is_candidate_name(const char* name) { return name[0] != '.' && fmt_from_ext(name) != kFormatNone; }

std::string output_name(const char* name, int selector) {
    FormatCode code = format_from_selector(selector);
    if (code == kFormatNone) code = automatic_output(fmt_from_ext(name));
    const char* ext = output_extension(code);
    if (!ext) return name;  // not a candidate: there is nothing to rename
    const char* dot = std::strrchr(name, '.');
    std::string out(name, dot ? static_cast<size_t>(dot - name) : std::strlen(name));
    out += '.';
    out += ext;
    return out;
}

Candidate make_candidate(const char* input_dir, const char* output_dir, const char* name, int selector) {
    Candidate c;
    c.name = name;
    std::string in = join_path(input_dir, c.name);
    std::string out = join_path(output_dir, output_name(name, selector));
    // size() leaves out the NUL, hence the strict comparison. The paths are set together or not at
    // all, so one that is too long also empties the other.
    if (in.size() < kPathBufferSize && out.size() < kPathBufferSize) {
        c.input_path = std::move(in);
        c.output_path = std::move(out);
        c.fits = true;
    }
    return c;
}

bool list_candidates(const char* input_dir, const char* output_dir, int selector, std::vector<Candidate>& out) {
    DirHandle dir(opendir(input_dir));
    if (!dir) {
        set_err("run: cannot open directory %s", input_dir);
        return false;
    }
    // Only the entries appended by this call are sorted; those already in out keep their places.
    const size_t first = out.size();
    while (const dirent* e = readdir(dir.get())) {
        // The name is copied into the candidate at once, since the next readdir may overwrite the
        // entry.
        if (is_candidate_name(e->d_name)) out.push_back(make_candidate(input_dir, output_dir, e->d_name, selector));
    }
    std::stable_sort(out.begin() + static_cast<long>(first), out.end(), [](const Candidate& a, const Candidate& b) {
        return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return true;
}

// All inputs are collected first, because an output can collide with an entry that comes later.
// Under selector 0, with input and output in one directory, "a.jpg" is taken because "a.png" is an
// input, while "a.png" converts onto itself. With separate directories "a.jpg" claims "a.png"
// first and the entry "a.png" is taken.
void mark_clashes(std::vector<Candidate>& candidates) {
    const PathKeys keys;
    std::unordered_set<std::string> inputs;
    for (const Candidate& c : candidates) {
        if (c.fits) inputs.insert(keys.of(c.input_path));
    }
    // An output that is some entry's input belongs to that entry: it may
    // convert onto itself, no other entry may replace it. Any other output
    // goes to the first entry that names it.
    std::unordered_set<std::string> outputs;
    for (Candidate& c : candidates) {
        if (!c.fits) continue;
        const std::string out = keys.of(c.output_path);
        if (out == keys.of(c.input_path))
            c.taken = false;
        else
            c.taken = inputs.count(out) != 0 || !outputs.insert(out).second;
    }
}

// The tally covers one run, while the context's counter is only added to here and never reset.
void count_outcome(RunTally& tally, bool converted) {
    tally.candidates += 1;
    if (!converted) {
        tally.failed += 1;
        s_ctx.failed += 1;
    }
}

bool run_candidate(const Candidate& c, RunTally& tally) {
    bool ok = false;
    // Tested before taken, since an entry that does not fit has empty paths and only its name can
    // be reported.
    if (!c.fits)
        set_err("run: path too long for %s", c.name.c_str());
    else if (c.taken)
        set_err("run: output name already taken %s", c.output_path.c_str());
    else
        ok = ravik_process_file(c.input_path.c_str(), c.output_path.c_str()) != 0;
    // Reached on all three branches, so refused entries count as failed candidates too.
    count_outcome(tally, ok);
    return ok;
}

bool has_summary(const RunTally& tally) { return tally.failed > 0 && tally.converted() > 0; }

int finish_run(const RunTally& tally, const char* input_dir) {
    if (tally.candidates == 0) {
        set_err("run: no images found in %s", input_dir);
        return 0;
    }
    // Replaces the last entry's message. With 3 candidates and 1 failure the text is "run: 1 of 3
    // files failed" and the result 1; with all 3 failed the last message stays and the result is
    // 0.
    if (has_summary(tally)) set_err("run: %d of %d files failed", tally.failed, tally.candidates);
    return tally.converted() > 0 ? 1 : 0;
}

int batch_run_impl(const char* input_dir, const char* output_dir) {
    std::vector<Candidate> candidates;
    // The format is read once here, so all names of the run follow the same selector.
    if (!list_candidates(input_dir, output_dir, s_ctx.format, candidates)) return 0;
    mark_clashes(candidates);
    RunTally tally;
    for (const Candidate& c : candidates) run_candidate(c, tally);
    return finish_run(tally, input_dir);
}

}  // namespace ravik

extern "C" int ravik_run(const char* input_dir, const char* output_dir) {
    using namespace ravik;
    if (!input_dir || !output_dir) {
        set_err("run: NULL input_dir/output_dir");
        return 0;
    }
    // An exception must not leave a function with C linkage that C callers may use, so running out
    // of memory becomes an error text and a 0 result, even if some entries were already converted.
    try {
        if (!prepare_output_dir(output_dir)) return 0;
        // Drops any text left from before the run, which prepare_output_dir keeps on success. It
        // has to come before the conversions, whose messages must survive to the end.
        clear_err();
        return batch_run_impl(input_dir, output_dir);
    } catch (const std::bad_alloc&) {
        set_err("run: out of memory");
        return 0;
    }
}
