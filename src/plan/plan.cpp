// Planning runs over many pictures, and running the plans.
#include "plan/plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "io/io.h"
#include "pipeline/pipeline.h"

namespace ravik {

namespace {

struct DirCloser {
    void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The folder part of a path, as it can be handed to stat ("." for a bare name).
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The nearest folder of path (itself or a parent) that exists: a folder
// still to be created will live on that one's file system.
std::string nearest_existing_folder(std::string path) {
    for (;;) {
        struct stat st;
        if (!path.empty() && stat(path.c_str(), &st) == 0) return path;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) return ".";
        if (slash == 0) return "/";
        path.resize(slash);
    }
}

// Whether names in folder are compared without regard to case (FAT, exFAT,
// NTFS, a casefolded ext4 folder, a share): a hidden probe file is created
// and looked up under its name with the case swapped. A folder where no
// probe can be created is taken as case-sensitive; nothing is written
// there anyway.
bool folds_case(const std::string& folder) {
    static std::atomic<unsigned> s_probes{0};
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint32_t n = (s_probes.fetch_add(1) + 1) * 2654435761u ^ static_cast<uint32_t>(now.tv_nsec);
    // Letters only, so that swapping the case changes every one of them.
    std::string name = ".ravik-case-";
    for (int i = 0; i < 10; ++i, n = n * 1103515245u + 12345u) name += static_cast<char>('a' + (n >> 16) % 26);
    std::string swapped = name;
    for (char& c : swapped) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Fd dir(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return false;
    const int handle = pending_arm(dir.get(), name.c_str());  // a signal meanwhile removes it too
    const int fd = openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        pending_release(handle);
        return false;
    }
    close(fd);
    // Nobody else makes a name of random letters meanwhile: if the swapped
    // one is there, it is the probe. (Inode numbers do not tell: a FUSE file
    // system may number the two names differently.)
    struct stat st;
    const bool folds = fstatat(dir.get(), swapped.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    unlinkat(dir.get(), name.c_str(), 0);
    pending_release(handle);
    return folds;
}

void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

uint32_t lower_case(uint32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 32;
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;  // Latin-1
    if ((cp >= 0x100 && cp <= 0x137 && cp != 0x130) || (cp >= 0x14A && cp <= 0x177))
        return cp | 1;  // Latin Extended-A: even upper, odd lower
    if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return (cp & 1) ? cp + 1 : cp;
    if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 32;  // Greek
    if (cp >= 0x410 && cp <= 0x42F) return cp + 32;                 // Cyrillic
    if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
    return cp;
}

// The name as a case-folding file system compares it: letters of the
// alphabets most names are written in, lowered; every other byte, and any
// byte that is not part of a well-formed UTF-8 sequence, kept.
std::string fold_case(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            out += static_cast<char>(lower_case(c));
            ++i;
            continue;
        }
        const size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
        bool ok = len != 0 && i + len <= name.size();
        uint32_t cp = len == 2 ? (c & 0x1Fu) : (c & 0x0Fu);
        for (size_t k = 1; ok && k < len; ++k) {
            const auto t = static_cast<unsigned char>(name[i + k]);
            ok = (t & 0xC0) == 0x80;
            cp = (cp << 6) | (t & 0x3Fu);
        }
        if (!ok || cp < (len == 2 ? 0x80u : 0x800u)) {
            out += name[i++];
            continue;
        }
        put_utf8(out, lower_case(cp));
        i += len;
    }
    return out;
}

// Compares the paths of a run by the folder they name, not by how it is
// spelled: "in/a.png" and "./in/a.png" (or a link to in) are the same file.
// In the output folder, when it folds case, names are compared folded:
// "A.PNG" there is the file "a.png". A folder that cannot be examined is
// taken by its spelling.
class PathKeys {
public:
    explicit PathKeys(const std::string& out_dir) {
        struct stat st;
        if (stat(out_dir.c_str(), &st) == 0) {
            out_id_ = identity(st);
            fold_ = folds_case(out_dir);
        } else {
            fold_ = folds_case(nearest_existing_folder(out_dir));
        }
    }

    std::string of(const std::string& path) {
        const std::string dir = folder_of(path);
        auto it = dirs_.find(dir);
        if (it == dirs_.end()) {
            struct stat st;
            std::string id = dir;
            if (stat(dir.c_str(), &st) == 0) id = identity(st);
            it = dirs_.emplace(dir, std::move(id)).first;
        }
        const std::string name = name_of(path);
        // A folder still to be created is spelled in every output path alike.
        const bool in_output_folder = it->second == out_id_ || out_id_.empty();
        return it->second + (fold_ && in_output_folder ? fold_case(name) : name);
    }

private:
    // The NUL keeps an identity apart from every spelled path.
    static std::string identity(const struct stat& st) {
        return '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + '/';
    }

    std::unordered_map<std::string, std::string> dirs_;
    std::string out_id_;
    bool fold_ = false;
};

// The clash rule, on a list in name order: an output that is some entry's
// input belongs to that entry (it may convert onto itself; no other entry
// may replace it); any other output goes to the first entry that names it.
void mark_clashes(std::vector<PlanEntry>& entries, const std::string& out_dir) {
    PathKeys keys(out_dir);
    std::unordered_set<std::string> inputs;
    for (const PlanEntry& e : entries) {
        if (e.state != EntryState::kTooLong) inputs.insert(keys.of(e.input_path));
    }
    std::unordered_set<std::string> outputs;
    for (PlanEntry& e : entries) {
        if (e.state == EntryState::kTooLong || e.state == EntryState::kUnsized) continue;
        const std::string out = keys.of(e.output_path);
        const bool taken = out != keys.of(e.input_path) && (inputs.count(out) != 0 || !outputs.insert(out).second);
        e.state = taken ? EntryState::kTaken : EntryState::kConvert;
        e.message = taken ? "run: output name already taken " + e.output_path : std::string();
    }
}

void sort_by_name(std::vector<PlanEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const PlanEntry& a, const PlanEntry& b) {
        return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
}

PlanEntry make_entry(std::string name, std::string input_path, std::string output_path) {
    PlanEntry e;
    e.name = std::move(name);
    if (input_path.size() < kPathBufferSize && output_path.size() < kPathBufferSize) {
        e.input_path = std::move(input_path);
        e.output_path = std::move(output_path);
    } else {
        e.state = EntryState::kTooLong;
        e.message = "run: path too long for " + e.name;
    }
    return e;
}

// The last component of a path, trailing slashes aside ("a/b.png/" -> "b.png").
std::string last_component(const std::string& path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return name_of(p);
}

}  // namespace

int ensure_dir(const char* path) {
    if (!path) return -1;
    const size_t len = std::strlen(path);
    if (len == 0) return -1;
    if (len >= kPathBufferSize) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::string buf(path, len);
    if (buf.back() == '/') buf.pop_back();
    for (size_t i = 1; i < buf.size(); ++i) {
        if (buf[i] != '/') continue;
        buf[i] = '\0';
        if (mkdir(buf.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        buf[i] = '/';
    }
    return (mkdir(buf.c_str(), 0755) == 0 || errno == EEXIST) ? 0 : -1;
}

bool prepare_output_dir(const std::string& output_dir, std::string& error, std::string* reason) {
    struct stat st;
    if (stat(output_dir.c_str(), &st) != 0) {
        if (ensure_dir(output_dir.c_str()) != 0) {
            if (reason) *reason = errno_text(errno);
            error = "run: cannot create output dir " + output_dir;
            return false;
        }
        // mkdir finds the name taken by a dangling link, or a file that has
        // just appeared: only a folder will do.
        if (stat(output_dir.c_str(), &st) != 0) st.st_mode = 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "run: output dir " + output_dir + " is not a directory";
        return false;
    }
    return true;
}

std::string join_path(const std::string& dir, const std::string& name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

namespace {

// Why a listed name that is no candidate is left out. A link is examined
// where it leads only to tell a link to a folder from any other name.
SkipReason skip_reason(int dir_fd, const dirent& e) {
    if (e.d_name[0] == '.') return SkipReason::kHidden;
    if (e.d_type == DT_DIR) return SkipReason::kFolder;
    if (e.d_type != DT_UNKNOWN && e.d_type != DT_LNK) return SkipReason::kNotPicture;
    struct stat st;
    if (fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return SkipReason::kNotPicture;
    if (S_ISDIR(st.st_mode)) return SkipReason::kFolder;
    if (S_ISLNK(st.st_mode) && fstatat(dir_fd, e.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
        return SkipReason::kLinkToFolder;
    return SkipReason::kNotPicture;
}

// The words of each reason: one name's, and a count's (one, several), in
// the order the summary lists them.
struct SkipWords {
    SkipReason reason;
    const char* alone;
    const char* one;
    const char* several;
};
constexpr SkipWords kSkipWords[] = {
    {SkipReason::kFolder, "a folder (use -R)", "folder (use -R)", "folders (use -R)"},
    {SkipReason::kLinkToFolder, "a link to a folder (not followed)", "link to a folder (not followed)",
     "links to folders (not followed)"},
    {SkipReason::kNotPicture, "not a picture", "not a picture", "not pictures"},
    {SkipReason::kHidden, "hidden", "hidden", "hidden"},
    {SkipReason::kUpToDate, "up to date (--update)", "up to date (--update)", "up to date (--update)"},
    {SkipReason::kSameOutput, "the same output as another size", "output the same as another size",
     "outputs the same as other sizes"},
};

void sort_skipped(std::vector<Skipped>& skipped) {
    std::stable_sort(skipped.begin(), skipped.end(), [](const Skipped& a, const Skipped& b) {
        return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
}

}  // namespace

std::string skipped_summary(const std::vector<Skipped>& skipped, bool hidden_too) {
    const size_t said = static_cast<size_t>(std::count_if(skipped.begin(), skipped.end(), [hidden_too](const Skipped& s) {
        return hidden_too || s.reason != SkipReason::kHidden;
    }));
    if (said == 0) return std::string();
    std::string out = "skipped " + std::to_string(said) + ":";
    const char* separator = " ";
    for (const SkipWords& w : kSkipWords) {
        if (!hidden_too && w.reason == SkipReason::kHidden) continue;
        const size_t n = static_cast<size_t>(std::count_if(
            skipped.begin(), skipped.end(), [&w](const Skipped& s) { return s.reason == w.reason; }));
        if (n == 0) continue;
        out += separator + std::to_string(n) + " " + (n == 1 ? w.one : w.several);
        separator = ", ";
    }
    return out;
}

std::string skipped_line(const Skipped& skipped) {
    for (const SkipWords& w : kSkipWords)
        if (w.reason == skipped.reason) return "skipped " + skipped.name + ": " + w.alone;
    return "skipped " + skipped.name;
}

std::vector<std::string> skipped_lines(const std::vector<Skipped>& skipped, bool verbose) {
    std::vector<std::string> lines;
    if (verbose)
        for (const Skipped& s : skipped) lines.push_back(skipped_line(s));
    std::string summary = skipped_summary(skipped, verbose);
    if (!summary.empty()) lines.push_back(std::move(summary));
    return lines;
}

bool is_candidate_name(const char* name) { return name[0] != '.' && fmt_from_ext(name) != kFormatNone; }

std::string output_name(const std::string& name, FormatCode format) { return output_name(name, format, ""); }

std::string output_name(const std::string& name, FormatCode format, const std::string& name_template, int64_t width,
                        int64_t height, Frames frames) {
    // A format ravik only reads is written as the one it gets in automatic
    // mode.
    const char* ext =
        output_extension(format != kFormatNone ? format : automatic_output(fmt_from_ext(name.c_str()), frames));
    if (!ext) return name;  // no format to name it by
    const size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string& pattern = name_template.empty() ? std::string("%s.%e") : name_template;
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        const char c = pattern[++i];
        if (c == 's')
            out += stem;
        else if (c == 'e')
            out += ext;
        else if (c == 'w')
            out += std::to_string(width);
        else if (c == 'h')
            out += std::to_string(height);
        else
            out += c;  // "%%", and whatever valid_name_template refuses
    }
    return out;
}

std::string name_template_of(const Options& options) {
    if (!options.name_template.empty()) return options.name_template;
    return options.sizes.size() > 1 ? "%s-%w.%e" : "%s.%e";
}

bool names_hold_size(const std::string& name_template) {
    for (size_t i = 0; i + 1 < name_template.size(); ++i) {
        if (name_template[i] != '%') continue;
        if (name_template[i + 1] == 'w' || name_template[i + 1] == 'h') return true;
        ++i;
    }
    return false;
}

bool template_names_writable(const Options& options, std::string& why) {
    const bool formats_given = !options.formats.empty() && std::find(options.formats.begin(), options.formats.end(),
                                                                     kFormatNone) == options.formats.end();
    if (options.name_template.empty() || options.format != kFormatNone || formats_given) return true;
    if (!has_unwritable_extension(output_name("x.png", kFormatPng, options.name_template).c_str())) return true;
    why = "its names end in an extension ravik does not write (it writes " + written_extensions_text() +
          ") and no format is given";
    return false;
}

namespace {

// What one listing of a folder gives.
struct Listing {
    std::vector<std::string> names;    // candidates
    std::vector<Skipped> left_out;     // the other names with their reason, when asked for
    std::vector<std::string> folders;  // folders to enter, when asked for (a tree run)
};

// Lists dir once, to its end (so that outputs written into it later are
// never inputs of the run). With folders, the folders in it that a tree
// run enters are collected instead of being left out: not hidden, not
// links, not the folder `skip` names (the output folder). 0, or the errno
// of the failed opendir or readdir.
int list_folder(const std::string& dir_path, bool left_out, bool folders, const struct stat* skip, Listing& out) {
    DirHandle dir(opendir(dir_path.c_str()));
    if (!dir) return errno != 0 ? errno : EIO;
    const int fd = dirfd(dir.get());
    for (;;) {
        errno = 0;
        const dirent* e = readdir(dir.get());
        if (!e) return errno;
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool entered = false;
        if (folders && name[0] != '.' && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
            // lstat: a link to a folder is not a folder here.
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                entered = true;  // or the output folder, which is not planned at all
                if (!skip || st.st_dev != skip->st_dev || st.st_ino != skip->st_ino) out.folders.emplace_back(name);
            }
        }
        if (is_candidate_name(name))
            out.names.emplace_back(name);
        else if (left_out && !entered)
            out.left_out.push_back({name, skip_reason(fd, *e)});
    }
}

// How a run names its outputs: each output's settings, the template, and
// whether the names need each picture's size.
struct Naming {
    explicit Naming(const Options& options)
        : variants(output_variants(options)),
          name_template(name_template_of(options)),
          sized(names_hold_size(name_template)) {}

    std::vector<Options> variants;
    std::string name_template;
    bool sized;
};

// An output's name without the size its name needs: the template's %w and
// %h kept.
std::string unsized_name(const std::string& name, FormatCode format, const std::string& name_template, Frames frames) {
    std::string kept;
    for (size_t i = 0; i < name_template.size(); ++i) {
        const bool size = name_template[i] == '%' && i + 1 < name_template.size() &&
                          (name_template[i + 1] == 'w' || name_template[i + 1] == 'h');
        kept += name_template[i];
        if (size) kept += '%';  // "%%w" stays "%w"
        if (name_template[i] == '%' && i + 1 < name_template.size() && !size) kept += name_template[++i];
    }
    return output_name(name, format, kept, 0, 0, frames);
}

// The entries of one input (named `entry_name`, read from input_path, its
// outputs into out_dir): one per output, each in its format (`format`
// where the output's settings leave it automatic, kFormatNone: by the
// name's extension). An output of the same name, size and format as an
// earlier output of the input is the same picture: left out, and told in
// skipped when given.
void input_entries(const std::string& name, const std::string& entry_name, const std::string& input_path,
                   const std::string& out_dir, const Naming& naming, FormatCode format, std::vector<PlanEntry>& out,
                   std::vector<Skipped>* skipped) {
    std::vector<Size> sizes;
    Result unsized;
    const bool sized = naming.sized && output_sizes(input_path, naming.variants, sizes, unsized);
    const size_t first = out.size();
    for (size_t k = 0; k < naming.variants.size(); ++k) {
        const Options& v = naming.variants[k];
        // The content's format, where it decides, as automatic output writes it.
        const FormatCode f = v.format != kFormatNone ? v.format
                             : format != kFormatNone ? automatic_output(format, v.frames)
                                                     : kFormatNone;
        const std::string file =
            !naming.sized ? output_name(name, f, naming.name_template, 0, 0, v.frames)
            : sized       ? output_name(name, f, naming.name_template, sizes[k].width, sizes[k].height, v.frames)
                          : unsized_name(name, f, naming.name_template, v.frames);
        PlanEntry e = make_entry(entry_name, input_path, join_path(out_dir, file));
        e.output = k;
        e.outputs = naming.variants.size();
        if (naming.sized && !sized && e.state == EntryState::kConvert) {
            e.state = EntryState::kUnsized;
            e.message = unsized.message;
            e.reason = unsized.reason;
        }
        bool same = false;
        for (size_t j = first; sized && j < out.size() && !same; ++j) {
            const PlanEntry& o = out[j];
            same = o.output_path == e.output_path && sizes[o.output].width == sizes[k].width &&
                   sizes[o.output].height == sizes[k].height &&
                   naming.variants[o.output].format == v.format;
        }
        if (same) {
            if (skipped) skipped->push_back({entry_name + " (" + file + ")", SkipReason::kSameOutput});
            continue;
        }
        out.push_back(std::move(e));
    }
}

// The entries of one listed folder, named by prefix + name, clash rule applied.
std::vector<PlanEntry> folder_entries(std::vector<std::string>& names, const std::string& in_dir,
                                      const std::string& out_dir, const std::string& prefix, const Options& options,
                                      std::vector<Skipped>* skipped) {
    const Naming naming(options);
    std::vector<PlanEntry> entries;
    entries.reserve(names.size() * naming.variants.size());
    for (const std::string& name : names)
        input_entries(name, prefix + name, join_path(in_dir, name), out_dir, naming, kFormatNone, entries, skipped);
    sort_by_name(entries);
    mark_clashes(entries, out_dir);
    return entries;
}

// Whether an entry has paths to compare (a folder that cannot be listed
// has no picture to read or write).
bool has_paths(const PlanEntry& e) { return e.state != EntryState::kTooLong && e.state != EntryState::kUnreadable; }

// The entries' inputs by their keys, the first entry of each.
std::unordered_map<std::string, const PlanEntry*> inputs_by_key(const std::vector<PlanEntry>& entries,
                                                                PathKeys& keys) {
    std::unordered_map<std::string, const PlanEntry*> inputs;
    for (const PlanEntry& e : entries)
        if (has_paths(e)) inputs.emplace(keys.of(e.input_path), &e);
    return inputs;
}

// Across the folders of a tree: an output that is the input of an entry in
// another folder belongs to that entry (as the clash rule gives it within
// one folder), so no entry replaces a picture another one reads.
void mark_inputs_taken(std::vector<PlanEntry>& entries, const std::string& out_dir) {
    PathKeys keys(out_dir);
    const auto inputs = inputs_by_key(entries, keys);
    for (PlanEntry& e : entries) {
        if (e.state != EntryState::kConvert) continue;
        const std::string o = keys.of(e.output_path);
        if (o == keys.of(e.input_path) || inputs.count(o) == 0) continue;
        e.state = EntryState::kTaken;
        e.message = "run: output name already taken " + e.output_path;
    }
}

}  // namespace

bool plan_folder(const std::string& in_dir, const std::string& out_dir, const Options& options,
                 std::vector<PlanEntry>& out, std::string& error, std::vector<Skipped>* skipped) {
    Listing listing;
    if (list_folder(in_dir, skipped != nullptr, false, nullptr, listing) != 0) {
        error = "run: cannot open directory " + in_dir;
        return false;
    }
    out = folder_entries(listing.names, in_dir, out_dir, "", options, skipped ? &listing.left_out : nullptr);
    if (skipped) {
        sort_skipped(listing.left_out);
        skipped->insert(skipped->end(), listing.left_out.begin(), listing.left_out.end());
    }
    return true;
}

bool plan_tree(const std::string& in_dir, const std::string& out_dir, const Options& options,
               std::vector<PlanEntry>& out, std::string& error, std::vector<Skipped>* skipped) {
    if (!prepare_output_dir(out_dir, error)) return false;
    struct stat out_st;
    const bool out_known = stat(out_dir.c_str(), &out_st) == 0;
    std::vector<PlanEntry> all;
    std::vector<Skipped> left_out;
    std::vector<std::string> pending{""};  // folders below in_dir still to plan, by relative path
    while (!pending.empty()) {
        const std::string rel = std::move(pending.back());
        pending.pop_back();
        const std::string in = rel.empty() ? in_dir : join_path(in_dir, rel);
        const std::string o = rel.empty() ? out_dir : join_path(out_dir, rel);
        const std::string prefix = rel.empty() ? std::string() : rel + "/";
        Listing listing;
        const int failure = list_folder(in, skipped != nullptr, true, out_known ? &out_st : nullptr, listing);
        if (failure != 0 && rel.empty()) {
            error = "run: cannot open directory " + in;
            return false;
        }
        if (failure != 0) {
            PlanEntry e = make_entry(rel, in, o);
            if (e.state == EntryState::kConvert) {
                e.state = EntryState::kUnreadable;
                e.message = "run: cannot open directory " + in;
                e.reason = errno_text(failure);
            }
            all.push_back(std::move(e));
        }
        // What a listing cut short by an error did give is planned too.
        for (Skipped& s : listing.left_out) {
            s.name = prefix + s.name;
            left_out.push_back(std::move(s));
        }
        for (PlanEntry& e : folder_entries(listing.names, in, o, prefix, options, skipped ? &left_out : nullptr))
            all.push_back(std::move(e));
        for (const std::string& folder : listing.folders) pending.push_back(prefix + folder);
    }
    sort_by_name(all);
    mark_inputs_taken(all, out_dir);
    out = std::move(all);
    if (skipped) {
        sort_skipped(left_out);
        skipped->insert(skipped->end(), left_out.begin(), left_out.end());
    }
    return true;
}

std::vector<PlanEntry> plan_inputs(const std::vector<std::string>& inputs, const std::string& out_dir,
                                   const Options& options, std::vector<Skipped>* skipped) {
    const Naming naming(options);
    std::vector<PlanEntry> entries;
    entries.reserve(inputs.size() * naming.variants.size());
    for (const std::string& input : inputs) {
        const std::string name = last_component(input);
        // An output of automatic format, of a name without an extension,
        // takes the content's.
        FormatCode format = kFormatNone;
        if (fmt_from_ext(name.c_str()) == kFormatNone &&
            std::any_of(naming.variants.begin(), naming.variants.end(),
                        [](const Options& v) { return v.format == kFormatNone; }))
            format = sniff_file_format(input.c_str());
        input_entries(name, name, input, out_dir, naming, format, entries, skipped);
    }
    sort_by_name(entries);
    mark_clashes(entries, out_dir);
    return entries;
}

size_t drop_up_to_date(std::vector<PlanEntry>& entries, std::vector<Skipped>* skipped) {
    const auto up_to_date = [skipped](const PlanEntry& e) {
        if (e.state != EntryState::kConvert) return false;
        struct stat in, out;
        if (stat(e.input_path.c_str(), &in) != 0 || stat(e.output_path.c_str(), &out) != 0) return false;
        const bool newer = out.st_mtim.tv_sec > in.st_mtim.tv_sec ||
                           (out.st_mtim.tv_sec == in.st_mtim.tv_sec && out.st_mtim.tv_nsec >= in.st_mtim.tv_nsec);
        if (newer && skipped)
            skipped->push_back({e.outputs > 1 ? e.name + " (" + name_of(e.output_path) + ")" : e.name,
                                SkipReason::kUpToDate});
        return newer;
    };
    const size_t before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(), up_to_date), entries.end());
    return before - entries.size();
}

int shard_of(const std::string& name, int n) {
    if (n <= 1) return 1;
    uint64_t h = 14695981039346656037ull;
    for (const char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    // The upper half: FNV-1a's low bits follow the bytes' low bits (for
    // n = 2, the parity of the odd bytes), its upper bits are well mixed.
    return static_cast<int>((h >> 32) % static_cast<uint64_t>(n)) + 1;
}

std::vector<PlanEntry> take_shard(std::vector<PlanEntry> entries, int k, int n) {
    if (n <= 1 || k < 1 || k > n) return entries;
    std::vector<PlanEntry> mine;
    for (PlanEntry& e : entries)
        if (shard_of(e.name, n) == k) mine.push_back(std::move(e));
    return mine;
}

bool replaces_inputs(const std::string& in_dir, const std::string& out_dir, const std::vector<PlanEntry>& entries,
                     std::string& message) {
    struct stat in_st, out_st;
    if (stat(in_dir.c_str(), &in_st) == 0 && stat(out_dir.c_str(), &out_st) == 0 && in_st.st_dev == out_st.st_dev &&
        in_st.st_ino == out_st.st_ino) {
        message = "run: output dir " + out_dir + " is the input dir " + in_dir;
        return true;
    }
    PathKeys keys(out_dir);
    const auto inputs = inputs_by_key(entries, keys);
    for (const PlanEntry& e : entries) {
        if (!has_paths(e)) continue;
        const auto it = inputs.find(keys.of(e.output_path));
        if (it == inputs.end()) continue;
        message = "run: output dir " + out_dir + " would replace input " + it->second->input_path;
        return true;
    }
    return false;
}

Result convert_entry(const PlanEntry& entry, const Options& options) {
    return convert_group({&entry}, output_variants(options))[0];
}

size_t group_size(const std::vector<PlanEntry>& entries, const std::vector<size_t>& order, size_t at) {
    const PlanEntry& first = entries[order[at]];
    size_t n = 1;
    if (first.state != EntryState::kConvert) return n;
    for (size_t last = first.output; at + n < order.size(); ++n) {
        const PlanEntry& e = entries[order[at + n]];
        if (e.state != EntryState::kConvert || e.input_path != first.input_path || e.name != first.name ||
            e.output <= last)
            break;
        last = e.output;
    }
    return n;
}

std::vector<Result> convert_group(const std::vector<const PlanEntry*>& group, const std::vector<Options>& variants) {
    std::vector<Result> results(group.size());
    std::vector<OutputTarget> targets;
    std::vector<size_t> converted;
    for (size_t k = 0; k < group.size(); ++k) {
        const PlanEntry& e = *group[k];
        if (e.state != EntryState::kConvert) {
            fail(results[k], e.message, e.reason);
        } else if (e.output >= variants.size()) {
            fail(results[k], "run: no output " + std::to_string(e.output) + " for " + e.input_path);
        } else if (make_output_folder(e.output_path, results[k])) {
            targets.push_back({&variants[e.output], Destination::file(e.output_path)});
            converted.push_back(k);
        }
    }
    if (targets.empty()) return results;
    std::vector<Result> made = convert_outputs(targets, Source::file(group[converted[0]]->input_path));
    for (size_t j = 0; j < converted.size(); ++j) results[converted[j]] = std::move(made[j]);
    return results;
}

bool make_output_folder(const std::string& output_path, Result& r) {
    std::string folder = folder_of(output_path);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string error;
    errno = 0;
    if (prepare_output_dir(folder, error)) return true;
    fail(r, error, errno_text(errno));
    return false;
}

std::vector<size_t> hand_out_order(const std::vector<PlanEntry>& entries) {
    const auto converts = [&](size_t i) { return entries[i].state == EntryState::kConvert; };
    std::vector<uint64_t> sizes(entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        struct stat st;
        if (converts(i) && stat(entries[i].input_path.c_str(), &st) == 0 && st.st_size > 0)
            sizes[i] = static_cast<uint64_t>(st.st_size);
    }
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (converts(a) != converts(b)) return !converts(a);
        return sizes[a] > sizes[b];
    });
    return order;
}

std::vector<Result> run_plan(const std::vector<PlanEntry>& entries, const Options& options, int jobs,
                             const std::function<void(size_t index, const Result& result)>& done,
                             const GroupConverter& converter) {
    std::vector<Result> results(entries.size());
    const size_t converting = static_cast<size_t>(std::count_if(
        entries.begin(), entries.end(), [](const PlanEntry& e) { return e.state == EntryState::kConvert; }));
    const size_t threads = std::min(static_cast<size_t>(std::max(jobs, 1)), std::max<size_t>(converting, 1));
    // The CPUs shared among the conversions running at once.
    Options shared = options;
    if (shared.threads == 0) shared.threads = codec_threads(static_cast<int>(threads));
    std::vector<size_t> order;
    if (threads > 1) {
        order = hand_out_order(entries);
    } else {
        order.resize(entries.size());
        std::iota(order.begin(), order.end(), size_t{0});
    }

    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex done_mutex;
    std::exception_ptr failure;
    // The groups to hand out: each input's outputs converted together.
    std::vector<size_t> starts;
    for (size_t k = 0; k < order.size(); k += group_size(entries, order, k)) starts.push_back(k);
    starts.push_back(order.size());
    const std::vector<Options> variants = output_variants(shared);
    const auto work = [&] {
        for (size_t g; !stop.load(std::memory_order_relaxed) && (g = next.fetch_add(1)) + 1 < starts.size();) {
            try {
                std::vector<const PlanEntry*> group;
                for (size_t k = starts[g]; k < starts[g + 1]; ++k) group.push_back(&entries[order[k]]);
                std::vector<Result> made;
                if (!converter || group[0]->state != EntryState::kConvert) {
                    made = convert_group(group, variants);
                } else {
                    // The folders first, as convert_group makes them.
                    made.resize(group.size());
                    std::vector<bool> ready(group.size());
                    std::vector<const PlanEntry*> to_convert;
                    for (size_t k = 0; k < group.size(); ++k)
                        if ((ready[k] = make_output_folder(group[k]->output_path, made[k])))
                            to_convert.push_back(group[k]);
                    std::vector<Result> converted = to_convert.empty() ? std::vector<Result>() : converter(to_convert);
                    for (size_t k = 0, j = 0; k < group.size(); ++k)
                        if (ready[k] && j < converted.size()) made[k] = std::move(converted[j++]);
                }
                for (size_t k = 0; k < group.size(); ++k) {
                    const size_t i = order[starts[g] + k];
                    results[i] = std::move(made[k]);
                    if (done) {
                        const std::lock_guard<std::mutex> lock(done_mutex);
                        if (!stop.load()) done(i, results[i]);
                    }
                }
            } catch (...) {
                const std::lock_guard<std::mutex> lock(done_mutex);
                if (!failure) failure = std::current_exception();
                stop.store(true);
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for
        }
    }
    work();
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    return results;
}

std::string no_images_message(const std::string& source) { return "run: no images found in " + source; }

std::string failed_summary(const RunTally& tally) {
    return "run: " + std::to_string(tally.failed) + " of " + std::to_string(tally.entries) + " files failed";
}

namespace {

// Appends text to out[at..size - 1), keeping room for the NUL; the new end.
size_t put_text(char* out, size_t size, size_t at, const char* text) {
    while (*text && at + 1 < size) out[at++] = *text++;
    return at;
}

size_t put_number(char* out, size_t size, size_t at, int n) {
    char digits[12];
    size_t len = 0;
    unsigned v = n < 0 ? 0u : static_cast<unsigned>(n);
    do {
        digits[len++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (len > 0 && at + 1 < size) out[at++] = digits[--len];
    return at;
}

}  // namespace

void interrupted_summary(char* out, size_t size, int done, int total) {
    if (size == 0) return;
    size_t at = put_text(out, size, 0, "interrupted after ");
    at = put_number(out, size, at, done);
    at = put_text(out, size, at, " of ");
    at = put_number(out, size, at, total);
    at = put_text(out, size, at, " files");
    out[at] = '\0';
}

void format_stats(char* out, size_t size, int processed, int failed, uint64_t input_bytes, uint64_t output_bytes) {
    std::snprintf(out, size, "{\"processed\":%d,\"failed\":%d,\"total_input_bytes\":%llu,\"total_output_bytes\":%llu}",
                  processed, failed, static_cast<unsigned long long>(input_bytes),
                  static_cast<unsigned long long>(output_bytes));
}

}  // namespace ravik
