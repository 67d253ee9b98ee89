// Planning runs over many pictures, and running the plans.
#include "plan/plan.h"
#include "text.h"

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
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <string_view>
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
        append_utf8(out, lower_case(cp));
        i += len;
    }
    return out;
}

// 64-bit FNV-1a of bytes: the shard hash, and the hash of the plan's
// indexes (checked against the names themselves on a match).
uint64_t fnv1a(const char* p, size_t n) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

uint64_t hash_of(const std::string& s) { return fnv1a(s.data(), s.size()); }

// The NUL keeps an identity apart from every spelled path.
std::string identity(const struct stat& st) {
    return '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + '/';
}

// Compares the paths of a run by the folder they name, not by how it is
// spelled: "in/a.png" and "./in/a.png" (or a link to in) are the same file.
// A path's key is its folder's identity (device and inode; the spelling
// of one that cannot be examined, a folder still to be created) and its
// name; in the output folder, when it folds case, the name folded: "A.PNG"
// there is the file "a.png".
class Keys {
public:
    explicit Keys(const std::string& out_dir) {
        struct stat st;
        if (stat(out_dir.c_str(), &st) == 0) {
            out_id_ = identity(st);
            fold_ = folds_case(out_dir);
        } else {
            fold_ = folds_case(nearest_existing_folder(out_dir));
        }
    }

    // The identity of the folder a path joined to `folder` goes into.
    static std::string folder_id(const std::string& folder) {
        const std::string spelled = folder.empty() || folder.back() != '/' ? folder + "/" : folder;
        struct stat st;
        return stat(spelled.c_str(), &st) == 0 ? identity(st) : spelled;
    }

    // Whether names in the folder of this identity are compared folded. A
    // folder still to be created is spelled in every output path alike.
    bool folds(const std::string& id) const { return fold_ && (id == out_id_ || out_id_.empty()); }

    std::string name_key(const std::string& id, const std::string& name) const {
        return folds(id) ? fold_case(name) : name;
    }

    // The key of a path: its folder's identity (cached) and its name.
    std::string of(const std::string& path) {
        const std::string dir = folder_of(path);
        auto it = dirs_.find(dir);
        if (it == dirs_.end()) it = dirs_.emplace(dir, folder_id(dir)).first;
        return it->second + name_key(it->second, name_of(path));
    }

private:
    std::unordered_map<std::string, std::string> dirs_;
    std::string out_id_;
    bool fold_ = false;
};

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
    {SkipReason::kDone, "done already (logged)", "done already (logged)", "done already (logged)"},
    {SkipReason::kSameOutput, "the same output as another size", "output the same as another size",
     "outputs the same as other sizes"},
};


}  // namespace

std::string skipped_summary(const SkipCounts& counts, bool hidden_too) {
    size_t said = 0;
    for (const SkipWords& w : kSkipWords)
        if (hidden_too || w.reason != SkipReason::kHidden) said += counts.by_reason[static_cast<size_t>(w.reason)];
    if (said == 0) return std::string();
    std::string out = "skipped " + std::to_string(said) + ":";
    const char* separator = " ";
    for (const SkipWords& w : kSkipWords) {
        if (!hidden_too && w.reason == SkipReason::kHidden) continue;
        const size_t n = counts.by_reason[static_cast<size_t>(w.reason)];
        if (n == 0) continue;
        out += separator + std::to_string(n) + " " + (n == 1 ? w.one : w.several);
        separator = ", ";
    }
    return out;
}

std::string skipped_summary(const std::vector<Skipped>& skipped, bool hidden_too) {
    SkipCounts counts;
    for (const Skipped& s : skipped) counts.add(s.reason);
    return skipped_summary(counts, hidden_too);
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

std::string taken_message(const std::string& output_path) { return "run: output name already taken " + output_path; }

std::string replaces_message(const std::string& out_dir, const std::string& input) {
    return "run: output dir " + out_dir + " would replace input " + input;
}

// The length of join_path(dir, name).
size_t joined_size(const std::string& dir, size_t name_size) {
    return dir.size() + (dir.empty() || dir.back() != '/' ? 1 : 0) + name_size;
}

// Names of one folder, held in one buffer: a folder of a million names
// costs their bytes and a few words each.
class Names {
public:
    uint32_t add(const char* name, size_t n) {
        const auto at = static_cast<uint32_t>(bytes_.size());
        bytes_.append(name, n);
        bytes_ += '\0';
        return at;
    }
    uint32_t add(const std::string& s) { return add(s.data(), s.size()); }
    const char* at(uint32_t offset) const { return bytes_.data() + offset; }
    std::string str(uint32_t offset) const { return std::string(at(offset)); }

private:
    std::string bytes_;
};

// Compares name a (with a "/" after it when slash_a) to name b likewise,
// byte by byte: a folder's contents sort at "name/" among its siblings, as
// the paths below it sort among theirs.
int compare_keys(const char* a, bool slash_a, const char* b, bool slash_b) {
    const size_t na = std::strlen(a), nb = std::strlen(b);
    const size_t la = na + (slash_a ? 1 : 0), lb = nb + (slash_b ? 1 : 0);
    for (size_t i = 0; i < la && i < lb; ++i) {
        const int ca = i < na ? static_cast<unsigned char>(a[i]) : '/';
        const int cb = i < nb ? static_cast<unsigned char>(b[i]) : '/';
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return la < lb ? -1 : la > lb ? 1 : 0;
}

// One folder of a plan: its names, its entries in name order with the
// clash rule applied, and what comes out of it in plan order.
struct Frame {
    enum Kind : uint8_t { kEntry, kSkip, kProbe, kEnter };
    struct Item {
        uint32_t name;
        uint32_t index;  // kEntry: into files; kProbe, kEnter: into folders
        Kind kind;
        SkipReason reason;
    };
    struct File {
        uint32_t name;
        uint32_t output;  // into outputs
        EntryState state;
        int64_t input_of = -1;  // the first entry whose input the output is (in place), -1
        uint32_t variant = 0;   // which of the run's outputs
        int32_t unsized = -1;   // kUnsized: into unsized, why
    };

    std::string rel;  // below in_dir: "" or "a/b"
    std::string in, out;
    std::string in_id, out_id;
    Names names;
    Names outputs;
    std::vector<File> files;
    std::vector<std::pair<std::string, std::string>> unsized;  // message, reason
    std::vector<uint32_t> folders;
    std::vector<int> folder_errors;  // of the probes: errno, 0 when listable
    std::vector<Item> items;
    size_t next = 0;
    Fd dir;  // for the facts' stats
    // The folder of the tree whose inputs this folder's outputs would
    // replace (a tree run into a folder that holds in_dir), and its names.
    std::string replaced_dir;
    std::unordered_map<std::string, std::string> replaced;  // name key -> first name

    std::string prefix() const { return rel.empty() ? std::string() : rel + "/"; }
};

// Lists a folder once, to its end, into the frame. With enter, the folders
// in it that a tree run enters are collected instead of being left out:
// not hidden, not links, not the folder `skip` names (the output folder).
// 0, or the errno of the failed opendir or readdir.
int list_into(Frame& f, bool left_out, bool enter, const struct stat* skip) {
    const DirHandle dir(opendir(f.in.c_str()));
    if (!dir) return errno != 0 ? errno : EIO;
    const int fd = dirfd(dir.get());
    for (;;) {
        errno = 0;
        const dirent* e = readdir(dir.get());
        if (!e) return errno;
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool entered = false;
        if (enter && name[0] != '.' && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
            // lstat: a link to a folder is not a folder here.
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                entered = true;  // or the output folder, which is not planned at all
                if (!skip || st.st_dev != skip->st_dev || st.st_ino != skip->st_ino) {
                    const uint32_t at = f.names.add(name, std::strlen(name));
                    f.items.push_back({at, static_cast<uint32_t>(f.folders.size()), Frame::kProbe, SkipReason::kHidden});
                    f.items.push_back({at, static_cast<uint32_t>(f.folders.size()), Frame::kEnter, SkipReason::kHidden});
                    f.folders.push_back(at);
                }
            }
        }
        if (is_candidate_name(name)) {
            const uint32_t at = f.names.add(name, std::strlen(name));
            f.files.push_back({at, 0, EntryState::kConvert});
        } else if (left_out && !entered) {
            f.items.push_back({f.names.add(name, std::strlen(name)), 0, Frame::kSkip, skip_reason(fd, *e)});
        }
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

// One output of an input, as the plan names it: which of the run's
// outputs (output_variants), its file name, and whether that name lacks
// the picture's size (kUnsized).
struct OutputName {
    uint32_t variant = 0;
    std::string file;
    bool unsized = false;
};

// The outputs of one input (named `name`, read from input_path), each in
// its format (`format` where the output's settings leave it automatic,
// kFormatNone: by the name's extension). An output of the same name, size
// and format as an earlier output of the input is the same picture: left
// out, its file name appended to `same`. A template whose names hold the
// size has the header read; when it gives none, every output is unsized
// and `unsized` says why.
void outputs_of(const std::string& name, const std::string& input_path, const Naming& naming, FormatCode format,
                std::vector<OutputName>& out, Result& unsized, std::vector<std::string>* same) {
    out.clear();
    std::vector<Size> sizes;
    const bool sized = naming.sized && output_sizes(input_path, naming.variants, sizes, unsized);
    for (size_t k = 0; k < naming.variants.size(); ++k) {
        const Options& v = naming.variants[k];
        // The content's format, where it decides, as automatic output writes it.
        const FormatCode f = v.format != kFormatNone ? v.format
                             : format != kFormatNone ? automatic_output(format, v.frames)
                                                     : kFormatNone;
        OutputName o;
        o.variant = static_cast<uint32_t>(k);
        o.unsized = naming.sized && !sized;
        o.file = !naming.sized ? output_name(name, f, naming.name_template, 0, 0, v.frames)
                 : sized      ? output_name(name, f, naming.name_template, sizes[k].width, sizes[k].height, v.frames)
                              : unsized_name(name, f, naming.name_template, v.frames);
        bool repeated = false;
        for (size_t j = 0; sized && j < out.size() && !repeated; ++j) {
            const OutputName& e = out[j];
            repeated = e.file == o.file && sizes[e.variant].width == sizes[k].width &&
                       sizes[e.variant].height == sizes[k].height && naming.variants[e.variant].format == v.format;
        }
        if (repeated) {
            if (same) same->push_back(o.file);
            continue;
        }
        out.push_back(std::move(o));
    }
}

// The candidate names of a folder, in name order (the inputs a tree run
// finds there).
std::vector<std::string> candidates_of(const std::string& folder) {
    std::vector<std::string> names;
    const DirHandle dir(opendir(folder.c_str()));
    if (!dir) return names;
    while (const dirent* e = readdir(dir.get()))
        if (is_candidate_name(e->d_name)) names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    });
    return names;
}

// Hashes with the index of what they were taken of, sorted: equal hashes
// are neighbours, checked against the names themselves.
using HashIndex = std::vector<std::pair<uint64_t, uint64_t>>;

class TreePlanner final : public Planner {
public:
    TreePlanner(const PlanRequest& request, const Options& options, bool recursive)
        : request_(request), naming_(options), recursive_(recursive), keys_(request.output_dir) {}

    bool start(std::string& error, std::string* reason) {
        const std::string& in_dir = request_.input_dir;
        if (recursive_ && !prepare_output_dir(request_.output_dir, error, reason)) return false;
        out_known_ = stat(request_.output_dir.c_str(), &out_st_) == 0;
        char* real = realpath(in_dir.c_str(), nullptr);
        if (real) {
            in_real_ = real;
            std::free(real);
        }
        auto root = std::make_unique<Frame>();
        root->in = in_dir;
        root->out = request_.output_dir;
        if (list_into(*root, request_.skipped, recursive_, skip()) != 0) {
            error = "run: cannot open directory " + in_dir;
            return false;
        }
        settle(*root);
        stack_.push_back(std::move(root));
        return true;
    }

    bool next(PlanEntry& e) override {
        while (!stopped_ && !stack_.empty()) {
            Frame& f = *stack_.back();
            if (f.next == f.items.size()) {
                stack_.pop_back();
                continue;
            }
            const Frame::Item item = f.items[f.next++];
            switch (item.kind) {
                case Frame::kSkip:
                    if (request_.skipped) skipped_.push_back({f.prefix() + f.names.at(item.name), item.reason});
                    continue;
                case Frame::kProbe: {
                    // A folder that cannot be listed is an entry at its own
                    // name, before the paths below it would sort.
                    const DirHandle probe(opendir(join_path(f.in, f.names.at(item.name)).c_str()));
                    if (probe) continue;
                    f.folder_errors[item.index] = errno != 0 ? errno : EIO;
                    e = unreadable(f, item.name, f.folder_errors[item.index]);
                    return hand_out(e);
                }
                case Frame::kEnter: {
                    if (f.folder_errors[item.index] != 0) continue;
                    auto child = std::make_unique<Frame>();
                    child->rel = f.prefix() + f.names.at(item.name);
                    child->in = join_path(f.in, f.names.at(item.name));
                    child->out = join_path(f.out, f.names.at(item.name));
                    const int failure = list_into(*child, request_.skipped, true, skip());
                    settle(*child);
                    // What a listing cut short by an error did give is planned too.
                    const bool failed = failure != 0;
                    if (failed) e = unreadable(*child, failure);
                    stack_.push_back(std::move(child));
                    if (failed) return hand_out(e);
                    continue;
                }
                case Frame::kEntry:
                    e = entry_of(f, f.files[item.index]);
                    return hand_out(e);
            }
        }
        return false;
    }

private:
    const struct stat* skip() const { return out_known_ ? &out_st_ : nullptr; }

    PlanEntry unreadable(const Frame& parent, uint32_t name, int failure) {
        Frame f;
        f.rel = parent.prefix() + parent.names.at(name);
        f.in = join_path(parent.in, parent.names.at(name));
        f.out = join_path(parent.out, parent.names.at(name));
        return unreadable(f, failure);
    }

    PlanEntry unreadable(const Frame& f, int failure) {
        PlanEntry e = make_entry(f.rel, f.in, f.out);
        if (e.state == EntryState::kConvert) {
            e.state = EntryState::kUnreadable;
            e.message = "run: cannot open directory " + f.in;
            e.reason = errno_text(failure);
        }
        return e;
    }

    // The folder's entries in name order with the clash rule applied, and
    // everything in it in plan order.
    void settle(Frame& f) {
        expand(f);
        std::stable_sort(f.files.begin(), f.files.end(), [&f](const Frame::File& a, const Frame::File& b) {
            return std::strcmp(f.names.at(a.name), f.names.at(b.name)) < 0;
        });
        for (size_t i = 0; i < f.files.size(); ++i)
            f.items.push_back({f.files[i].name, static_cast<uint32_t>(i), Frame::kEntry, SkipReason::kHidden});
        // Equal keys: the entry (an input's outputs in their order), then
        // the probe of a folder of the same name, then its contents.
        std::stable_sort(f.items.begin(), f.items.end(), [&f](const Frame::Item& a, const Frame::Item& b) {
            const int c = compare_keys(f.names.at(a.name), a.kind == Frame::kEnter, f.names.at(b.name),
                                       b.kind == Frame::kEnter);
            return c != 0 ? c < 0 : a.kind < b.kind;
        });
        f.folder_errors.assign(f.folders.size(), 0);
        if (request_.facts) f.dir = Fd(open(f.in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        mark_clashes(f);
        if (recursive_) find_replaced(f);
    }

    // Each listed input as its outputs, one file each, named; the same
    // outputs of an input left out (told when the names left out are).
    void expand(Frame& f) {
        std::vector<Frame::File> listed;
        listed.swap(f.files);
        std::vector<OutputName> outputs;
        std::vector<std::string> same;
        for (const Frame::File& input : listed) {
            const std::string name = f.names.str(input.name);
            Result unsized;
            same.clear();
            outputs_of(name, join_path(f.in, name), naming_, kFormatNone, outputs, unsized,
                       request_.skipped ? &same : nullptr);
            for (OutputName& o : outputs) {
                Frame::File file = input;
                file.output = f.outputs.add(o.file);
                file.variant = o.variant;
                if (o.unsized) {
                    file.state = EntryState::kUnsized;
                    file.unsized = static_cast<int32_t>(f.unsized.size());
                    f.unsized.push_back({unsized.message, unsized.reason});
                }
                f.files.push_back(file);
            }
            for (const std::string& file : same)
                f.items.push_back({f.names.add(name + " (" + file + ")"), 0, Frame::kSkip, SkipReason::kSameOutput});
        }
    }

    // The clash rule, in name order: an output that is some entry's input
    // belongs to that entry (it may convert onto itself; no other entry may
    // replace it); any other output goes to the first entry that names it.
    // Inputs and outputs share a folder only when converting in place.
    void mark_clashes(Frame& f) {
        f.in_id = Keys::folder_id(f.in);
        f.out_id = Keys::folder_id(f.out);
        const bool same = f.in_id == f.out_id;
        const bool fold = keys_.folds(f.out_id);
        std::vector<std::string> in_keys, out_keys;  // folded names, only where the folder folds
        const auto key = [fold](const Names& names, uint32_t at, std::vector<std::string>& folded, size_t i) {
            return fold ? std::string_view(folded[i]) : std::string_view(names.at(at));
        };
        const size_t n = f.files.size();
        std::vector<bool> fits(n);
        for (size_t i = 0; i < n; ++i) {
            Frame::File& file = f.files[i];
            const std::string name = f.names.str(file.name);
            fits[i] = joined_size(f.in, name.size()) < kPathBufferSize &&
                      joined_size(f.out, std::strlen(f.outputs.at(file.output))) < kPathBufferSize;
            if (!fits[i]) file.state = EntryState::kTooLong;
            if (fold) {
                in_keys.push_back(fold_case(name));
                out_keys.push_back(fold_case(f.outputs.str(file.output)));
            }
        }
        HashIndex inputs;
        if (same) {
            for (size_t i = 0; i < n; ++i)
                if (fits[i]) inputs.push_back({fnv1a_view(key(f.names, f.files[i].name, in_keys, i)), i});
            std::sort(inputs.begin(), inputs.end());
        }
        HashIndex outputs;
        for (size_t i = 0; i < n; ++i) {
            // An unsized name is no name any output gets.
            if (!fits[i] || f.files[i].state == EntryState::kUnsized) continue;
            Frame::File& file = f.files[i];
            const std::string_view out = key(f.outputs, file.output, out_keys, i);
            if (same) {
                const uint64_t h = fnv1a_view(out);
                for (auto it = std::lower_bound(inputs.begin(), inputs.end(), std::make_pair(h, uint64_t{0}));
                     it != inputs.end() && it->first == h; ++it) {
                    if (key(f.names, f.files[it->second].name, in_keys, it->second) == out) {
                        file.input_of = static_cast<int64_t>(it->second);
                        break;
                    }
                }
                if (out == key(f.names, file.name, in_keys, i)) continue;  // onto itself
                if (file.input_of >= 0) {
                    file.state = EntryState::kTaken;
                    continue;
                }
            }
            outputs.push_back({fnv1a_view(out), i});
        }
        std::sort(outputs.begin(), outputs.end());
        for (size_t a = 0; a < outputs.size();) {
            size_t b = a + 1;
            while (b < outputs.size() && outputs[b].first == outputs[a].first) ++b;
            for (size_t k = a + 1; k < b; ++k) {
                const size_t i = outputs[k].second;
                for (size_t w = a; w < k; ++w) {
                    const size_t j = outputs[w].second;
                    if (f.files[j].state == EntryState::kConvert &&
                        key(f.outputs, f.files[j].output, out_keys, j) == key(f.outputs, f.files[i].output, out_keys, i)) {
                        f.files[i].state = EntryState::kTaken;
                        break;
                    }
                }
            }
            a = b;
        }
    }

    static uint64_t fnv1a_view(std::string_view s) { return fnv1a(s.data(), s.size()); }

    // Across the folders of a tree: an output folder that exists and is
    // another folder of the tree (a tree run into a folder that holds
    // in_dir) has inputs of the run, whose names are no output's.
    void find_replaced(Frame& f) {
        if (in_real_.empty() || f.out_id.empty() || f.out_id[0] != '\0' || f.out_id == f.in_id) return;
        char* real = realpath(f.out.c_str(), nullptr);
        if (!real) return;
        const std::string out_real = real;
        std::free(real);
        std::string below;
        if (out_real != in_real_) {
            const std::string root = in_real_ == "/" ? in_real_ : in_real_ + "/";
            if (out_real.compare(0, root.size(), root) != 0) return;
            below = out_real.substr(root.size());
        }
        // Only folders the run plans: no hidden name on the way, not the output folder.
        std::string walked = request_.input_dir;
        for (size_t at = 0; at < below.size();) {
            const size_t slash = below.find('/', at);
            const std::string part = below.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            if (part.empty() || part[0] == '.') return;
            walked = join_path(walked, part);
            struct stat st;
            if (lstat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
            if (out_known_ && st.st_dev == out_st_.st_dev && st.st_ino == out_st_.st_ino) return;
            at = slash == std::string::npos ? below.size() : slash + 1;
        }
        f.replaced_dir = walked;
        for (const std::string& name : candidates_of(walked))
            f.replaced.emplace(keys_.name_key(f.out_id, name), name);
        if (f.replaced.empty()) return;
        for (Frame::File& file : f.files) {
            if (file.state != EntryState::kConvert) continue;
            if (f.replaced.count(keys_.name_key(f.out_id, f.outputs.str(file.output))) != 0)
                file.state = EntryState::kTaken;
        }
    }

    PlanEntry entry_of(const Frame& f, const Frame::File& file) {
        const char* name = f.names.at(file.name);
        PlanEntry e = make_entry(f.prefix() + name, join_path(f.in, name), join_path(f.out, f.outputs.at(file.output)));
        e.output = file.variant;
        e.outputs = naming_.variants.size();
        if (e.state == EntryState::kTooLong) return e;
        e.state = file.state;
        if (file.state == EntryState::kTaken) e.message = taken_message(e.output_path);
        if (file.unsized >= 0) {
            e.message = f.unsized[static_cast<size_t>(file.unsized)].first;
            e.reason = f.unsized[static_cast<size_t>(file.unsized)].second;
        }
        if (!request_.in_place) {
            std::string input;
            if (file.input_of >= 0) {
                input = join_path(f.in, f.names.at(f.files[static_cast<size_t>(file.input_of)].name));
            } else if (!f.replaced.empty()) {
                const auto it = f.replaced.find(keys_.name_key(f.out_id, f.outputs.str(file.output)));
                if (it != f.replaced.end()) input = join_path(f.replaced_dir, it->second);
            }
            if (!input.empty()) stop(replaces_message(request_.output_dir, input));
        }
        if (request_.facts && e.state == EntryState::kConvert) {
            struct stat st;
            if (fstatat(f.dir.get(), name, &st, 0) == 0) {
                e.facts_known = true;
                e.size = static_cast<uint64_t>(st.st_size);
                e.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            }
        }
        return e;
    }

    void stop(std::string message) {
        stopped_ = true;
        replaces_ = true;
        error_ = std::move(message);
    }

    // Every entry passes here: a run into its own folder is refused once it
    // has any.
    bool hand_out(const PlanEntry&) {
        if (!checked_) {
            checked_ = true;
            struct stat in_st;
            if (!request_.in_place && out_known_ && stat(request_.input_dir.c_str(), &in_st) == 0 &&
                in_st.st_dev == out_st_.st_dev && in_st.st_ino == out_st_.st_ino)
                stop("run: output dir " + request_.output_dir + " is the input dir " + request_.input_dir);
        }
        return !stopped_;
    }

    const PlanRequest request_;
    const Naming naming_;
    const bool recursive_;
    Keys keys_;
    struct stat out_st_ = {};
    bool out_known_ = false;
    std::string in_real_;
    std::vector<std::unique_ptr<Frame>> stack_;
    bool checked_ = false;
    bool stopped_ = false;
};

// A list of inputs, each named by its last component, into one folder.
class InputsPlanner final : public Planner {
public:
    InputsPlanner(const PlanRequest& request, const Options& options)
        : list_(*request.inputs), request_(request), naming_(options), keys_(request.output_dir),
          out_id_(Keys::folder_id(request.output_dir)) {}

    // The index of the whole list: the hash of every output's key (with
    // whether its entry wins it) and of every input's.
    bool start(std::string& error) {
        std::string input;
        uint64_t place = 0;
        list_.rewind();
        while (list_.next(input, place)) {
            Basics b;
            basics(input, b, nullptr);
            if (!b.indexed) continue;
            inputs_.push_back({hash_of(b.in_key), place});
            for (const Basics::Out& o : b.outputs)
                if (o.fits && !o.unsized) outputs_.push_back({hash_of(o.key), place, o.variant, false});
        }
        if (!list_.error().empty()) {
            error = list_.error();
            return false;
        }
        std::sort(inputs_.begin(), inputs_.end());
        std::sort(outputs_.begin(), outputs_.end());
        // The winner of each output: the first in name order (the list's
        // order between equal names, an input's outputs in their order).
        for (size_t a = 0; a < outputs_.size();) {
            size_t b = a + 1;
            while (b < outputs_.size() && outputs_[b].hash == outputs_[a].hash) ++b;
            if (b == a + 1) {
                outputs_[a].wins = true;
            } else {
                struct Member {
                    std::string name, key;
                    size_t at;
                };
                std::vector<Member> run;
                for (size_t k = a; k < b; ++k) {
                    Basics m;
                    if (!list_.at(outputs_[k].place, input)) continue;
                    basics(input, m, nullptr);
                    for (const Basics::Out& o : m.outputs)
                        if (o.variant == outputs_[k].variant) run.push_back({m.name, o.key, k});
                }
                for (size_t x = 0; x < run.size(); ++x) {
                    bool first = true;
                    for (size_t y = 0; y < run.size() && first; ++y) {
                        if (y == x || run[y].key != run[x].key) continue;
                        const int c = std::strcmp(run[y].name.c_str(), run[x].name.c_str());
                        first = !(c < 0 || (c == 0 && outputs_[run[y].at] < outputs_[run[x].at]));
                    }
                    if (first) outputs_[run[x].at].wins = true;
                }
            }
            a = b;
        }
        list_.rewind();
        return true;
    }

    bool next(PlanEntry& e) override {
        if (pending_.empty() && !read_next()) return false;
        e = std::move(pending_.front());
        pending_.pop_front();
        return true;
    }

private:
    struct Basics {
        std::string name, in_key;
        bool indexed = false;  // its input and an output fit: its input is in the index
        struct Out {
            uint32_t variant;
            std::string file, key;
            bool fits, unsized;
        };
        std::vector<Out> outputs;
        Result unsized;  // why its names lack the size
    };

    struct OutputKey {
        uint64_t hash, place;
        uint32_t variant;
        bool wins;
        bool operator<(const OutputKey& o) const {
            return hash != o.hash ? hash < o.hash : place != o.place ? place < o.place : variant < o.variant;
        }
    };

    // An input's name, outputs and keys; same receives the file names of
    // the outputs that are another's of the same input.
    void basics(const std::string& input, Basics& b, std::vector<std::string>* same) {
        b.name = last_component(input);
        // An output of automatic format, of a name without an extension,
        // takes the content's.
        FormatCode format = kFormatNone;
        if (fmt_from_ext(b.name.c_str()) == kFormatNone &&
            std::any_of(naming_.variants.begin(), naming_.variants.end(),
                        [](const Options& v) { return v.format == kFormatNone; }))
            format = sniff_file_format(input.c_str());
        std::vector<OutputName> outputs;
        outputs_of(b.name, input, naming_, format, outputs, b.unsized, same);
        const bool input_fits = input.size() < kPathBufferSize;
        for (OutputName& o : outputs) {
            Basics::Out out{o.variant, std::move(o.file), std::string(), false, o.unsized};
            out.fits = input_fits && joined_size(request_.output_dir, out.file.size()) < kPathBufferSize;
            if (out.fits) {
                out.key = out_id_ + keys_.name_key(out_id_, out.file);
                b.indexed = true;
            }
            b.outputs.push_back(std::move(out));
        }
        if (b.indexed) b.in_key = keys_.of(input);
    }

    // The entries of the list's next input, into pending_.
    bool read_next() {
        std::string input;
        uint64_t place = 0;
        if (!list_.next(input, place)) {
            error_ = list_.error();
            return false;
        }
        Basics b;
        std::vector<std::string> same;
        basics(input, b, request_.skipped ? &same : nullptr);
        bool stated = false, known = false;
        struct stat st;
        for (const Basics::Out& o : b.outputs) {
            PlanEntry e = make_entry(b.name, input, join_path(request_.output_dir, o.file));
            e.output = o.variant;
            e.outputs = naming_.variants.size();
            if (!o.fits) {
                pending_.push_back(std::move(e));
                continue;
            }
            if (o.unsized) {
                e.state = EntryState::kUnsized;
                e.message = b.unsized.message;
                e.reason = b.unsized.reason;
                pending_.push_back(std::move(e));
                continue;
            }
            if (taken(o, b, place)) {
                e.state = EntryState::kTaken;
                e.message = taken_message(e.output_path);
            } else if (request_.facts) {
                if (!stated) {
                    stated = true;
                    known = stat(input.c_str(), &st) == 0;
                }
                if (known) {
                    e.facts_known = true;
                    e.size = static_cast<uint64_t>(st.st_size);
                    e.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
                }
            }
            pending_.push_back(std::move(e));
        }
        for (const std::string& file : same) skipped_.push_back({b.name + " (" + file + ")", SkipReason::kSameOutput});
        return !pending_.empty() || read_next();
    }

    // Whether an output belongs to another entry: it is another input of
    // the list, or an earlier entry in name order has it.
    bool taken(const Basics::Out& o, const Basics& b, uint64_t place) {
        if (o.key == b.in_key) return false;  // onto itself
        const uint64_t h = hash_of(o.key);
        std::string other;
        for (auto it = std::lower_bound(inputs_.begin(), inputs_.end(), std::make_pair(h, uint64_t{0}));
             it != inputs_.end() && it->first == h; ++it) {
            if (list_.at(it->second, other) && keys_.of(other) == o.key) return true;
        }
        const auto it = std::lower_bound(outputs_.begin(), outputs_.end(), OutputKey{h, place, o.variant, false});
        return it == outputs_.end() || it->hash != h || it->place != place || it->variant != o.variant || !it->wins;
    }

    NameList& list_;
    const PlanRequest request_;
    const Naming naming_;
    Keys keys_;
    const std::string out_id_;
    std::vector<OutputKey> outputs_;
    HashIndex inputs_;  // (hash, place)
    std::deque<PlanEntry> pending_;
};

class VectorNames final : public NameList {
public:
    explicit VectorNames(const std::vector<std::string>& names) : names_(names) {}
    bool next(std::string& name, uint64_t& place) override {
        if (next_ >= names_.size()) return false;
        place = next_;
        name = names_[next_++];
        return true;
    }
    bool at(uint64_t place, std::string& name) override {
        if (place >= names_.size()) return false;
        name = names_[place];
        return true;
    }
    void rewind() override { next_ = 0; }
    const std::string& error() const override { return error_; }
    bool empty_name() const override { return false; }

private:
    const std::vector<std::string>& names_;
    size_t next_ = 0;
    std::string error_;
};

// A list of NUL-ended names in a file, read in large pieces; names are
// read again by their offset.
class Files0Names final : public NameList {
public:
    Files0Names(std::string label, Fd fd) : label_(std::move(label)), fd_(std::move(fd)) {}

    bool next(std::string& name, uint64_t& place) override {
        if (!error_.empty()) return false;
        name.clear();
        place = offset_;
        for (;;) {
            if (at_ == got_) {
                const ssize_t n = pread(fd_.get(), buffer_, sizeof buffer_, static_cast<off_t>(read_));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return unreadable();
                if (n == 0) {
                    offset_ += name.size();
                    if (name.empty()) return false;
                    ++count_;
                    return true;  // the last name may lack its NUL
                }
                read_ += static_cast<uint64_t>(n);
                got_ = static_cast<size_t>(n);
                at_ = 0;
            }
            const char* p = buffer_ + at_;
            const auto* nul = static_cast<const char*>(std::memchr(p, '\0', got_ - at_));
            const size_t take = nul ? static_cast<size_t>(nul - p) : got_ - at_;
            name.append(p, take);
            at_ += take;
            if (!nul) continue;
            ++at_;
            offset_ += name.size() + 1;
            if (name.empty()) {
                error_ = label_ + ":" + std::to_string(count_ + 1) + ": invalid zero-length file name";
                empty_ = true;
                return false;
            }
            ++count_;
            return true;
        }
    }

    bool at(uint64_t place, std::string& name) override {
        name.clear();
        char piece[4096];
        for (uint64_t offset = place;;) {
            const ssize_t n = pread(fd_.get(), piece, sizeof piece, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return !name.empty();
            const auto* nul = static_cast<const char*>(std::memchr(piece, '\0', static_cast<size_t>(n)));
            name.append(piece, nul ? static_cast<size_t>(nul - piece) : static_cast<size_t>(n));
            if (nul) return true;
            offset += static_cast<uint64_t>(n);
        }
    }

    void rewind() override {
        if (!error_.empty()) return;
        offset_ = read_ = 0;
        at_ = got_ = 0;
        count_ = 0;
    }
    const std::string& error() const override { return error_; }
    bool empty_name() const override { return empty_; }

private:
    bool unreadable() {
        error_ = "cannot read --files0-from " + label_ + ": " + errno_text(errno);
        return false;
    }

    std::string label_;
    Fd fd_;
    char buffer_[65536];
    size_t at_ = 0, got_ = 0;
    uint64_t read_ = 0;    // bytes of the file in buffer_ and before it
    uint64_t offset_ = 0;  // where the next name starts
    size_t count_ = 0;
    std::string error_;
    bool empty_ = false;
};

// A copy of what fd gives, in a file of dir that has no name: a pipe read
// again by place.
int spill(int fd, const std::string& dir) {
    int copy = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (copy < 0) {
        std::string name = join_path(dir.empty() ? "." : dir, ".ravik-list-XXXXXX");
        copy = mkostemp(&name[0], O_CLOEXEC);
        if (copy < 0) return -1;
        unlink(name.c_str());
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && !write_all(copy, buf, static_cast<size_t>(n)))) {
            const int saved = errno;
            close(copy);
            errno = saved;
            return -1;
        }
        if (n == 0) return copy;
    }
}

}  // namespace

std::unique_ptr<NameList> names_of(const std::vector<std::string>& names) {
    return std::make_unique<VectorNames>(names);
}

std::unique_ptr<NameList> files0_list(const std::string& list, const std::string& spill_dir, std::string& error) {
    const bool from_stdin = list == "-";
    Fd fd(from_stdin ? spill(STDIN_FILENO, spill_dir) : open(list.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        error = "cannot read --files0-from " + list + ": " + errno_text(errno);
        return nullptr;
    }
    return std::make_unique<Files0Names>(list, std::move(fd));
}

std::unique_ptr<Planner> start_plan(const PlanRequest& request, const Options& options, std::string& error,
                                    std::string* reason) {
    if (request.kind == PlanRequest::Kind::kInputs) {
        auto planner = std::make_unique<InputsPlanner>(request, options);
        if (!planner->start(error)) return nullptr;
        return planner;
    }
    auto planner = std::make_unique<TreePlanner>(request, options, request.kind == PlanRequest::Kind::kTree);
    if (!planner->start(error, reason)) return nullptr;
    return planner;
}

std::string skipped_name(const PlanEntry& e) {
    return e.outputs > 1 ? e.name + " (" + name_of(e.output_path) + ")" : e.name;
}

bool is_up_to_date(const PlanEntry& e) {
    if (e.state != EntryState::kConvert) return false;
    struct stat in, out;
    if (stat(e.input_path.c_str(), &in) != 0 || stat(e.output_path.c_str(), &out) != 0) return false;
    return out.st_mtim.tv_sec > in.st_mtim.tv_sec ||
           (out.st_mtim.tv_sec == in.st_mtim.tv_sec && out.st_mtim.tv_nsec >= in.st_mtim.tv_nsec);
}

namespace {

// A whole plan, collected from its stream; a folder or a tree also
// checked for outputs that would replace inputs when replaces is given.
bool collect(PlanRequest request, const std::string& in_dir, const Options& options, std::vector<PlanEntry>& out,
             std::string& error, std::vector<Skipped>* skipped, std::string* replaces) {
    request.input_dir = in_dir;
    request.in_place = replaces == nullptr;
    request.skipped = skipped != nullptr;
    const std::unique_ptr<Planner> planner = start_plan(request, options, error);
    if (!planner) return false;
    out.clear();
    PlanEntry e;
    while (planner->next(e)) out.push_back(std::move(e));
    if (skipped) {
        std::vector<Skipped> left = planner->take_skipped();
        skipped->insert(skipped->end(), left.begin(), left.end());
    }
    if (replaces && planner->replaces()) *replaces = planner->error();
    return true;
}

PlanRequest request_of(PlanRequest::Kind kind, const std::string& out_dir) {
    PlanRequest request;
    request.kind = kind;
    request.output_dir = out_dir;
    return request;
}

}  // namespace

bool plan_folder(const std::string& in_dir, const std::string& out_dir, const Options& options,
                 std::vector<PlanEntry>& out, std::string& error, std::vector<Skipped>* skipped,
                 std::string* replaces) {
    return collect(request_of(PlanRequest::Kind::kFolder, out_dir), in_dir, options, out, error, skipped, replaces);
}

bool plan_tree(const std::string& in_dir, const std::string& out_dir, const Options& options,
               std::vector<PlanEntry>& out, std::string& error, std::vector<Skipped>* skipped,
               std::string* replaces) {
    return collect(request_of(PlanRequest::Kind::kTree, out_dir), in_dir, options, out, error, skipped, replaces);
}

std::vector<PlanEntry> plan_inputs(const std::vector<std::string>& inputs, const std::string& out_dir,
                                   const Options& options, std::vector<Skipped>* skipped) {
    const std::unique_ptr<NameList> names = names_of(inputs);
    PlanRequest request = request_of(PlanRequest::Kind::kInputs, out_dir);
    request.inputs = names.get();
    std::vector<PlanEntry> entries;
    std::string error;
    collect(request, std::string(), options, entries, error, skipped, nullptr);
    sort_by_name(entries);
    return entries;
}

size_t drop_up_to_date(std::vector<PlanEntry>& entries, std::vector<Skipped>* skipped) {
    const auto up_to_date = [skipped](const PlanEntry& e) {
        const bool newer = is_up_to_date(e);
        if (newer && skipped) skipped->push_back({skipped_name(e), SkipReason::kUpToDate});
        return newer;
    };
    const size_t before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(), up_to_date), entries.end());
    return before - entries.size();
}

int shard_of(const std::string& name, int n) {
    if (n <= 1) return 1;
    const uint64_t h = hash_of(name);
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
