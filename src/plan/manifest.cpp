// Manifests: a streamed plan written into partition files, the partitions
// read back, and the result logs beside them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include "formats/formats.h"
#include "plan/plan.h"
#include "text.h"

namespace ravik {

namespace {

// Writes a planner's stream of entries as partition files with one JSON object a line, and reads
// them and the result logs beside them back. write_manifest gives the entries to PartWriter, which
// gathers records and appends them in pieces, and puts the header in place last. Reading goes
// through read_lines and the small JSON Reader into a flat Record, from which typed lookups build
// the header, the entries and the logged results. ResultLog appends results one line at a time;
// entries_to_do and sum_logs match them to their entries by id.
constexpr const char kHeaderName[] = "plan.json";

// A written format's word, as the format option names it ("jpeg", "webp"):
// its title in lower case. Empty for none.
// A written format's word, as the faces name it: its title in lower case
// ("jpeg", "webp"), or its extension where the title is more than a word
// ("jxl").
std::string format_word_of(FormatCode code) {
    const char* extension = code > kFormatNone ? output_extension(code) : nullptr;
    if (!extension) return std::string();
    std::string word = format_title(code);
    // A space in the title is the sign that it is more than one word.
    if (word.find(' ') != std::string::npos) return extension;
    // Lowered by hand for A to Z, so the words written to a file do not depend on the locale.
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return word;
}

// Searches by way of format_word_of, so the two directions cannot drift apart. It relies on the
// codes from kFormatJpeg to kFormatJxl following one another. Empty and unknown words, \"auto\"
// among them, give kFormatNone.
FormatCode format_of_word(const std::string& word) {
    for (int code = kFormatJpeg; code <= kFormatJxl; ++code)
        if (!word.empty() && format_word_of(static_cast<FormatCode>(code)) == word) return static_cast<FormatCode>(code);
    return kFormatNone;
}

// read_manifest accepts this number alone, so raising it makes manifests already written
// unreadable.
constexpr int kManifestVersion = 1;

// A JSON string of bytes: UTF-8 as it is, every other byte as \udcXX.
void put_string(std::string& out, const std::string& s) { out += json_string(s); }

// A size of 1 means that out holds just the opening brace, so the first key gets no comma. The key
// is written without escaping and must therefore be plain text.
void put_key(std::string& out, const char* key) {
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":";
}

void put_field(std::string& out, const char* key, const std::string& value) {
    put_key(out, key);
    put_string(out, value);
}

// The overloads make an int or int64_t argument ambiguous where it is not long long itself, hence
// the casts at the calls.
void put_field(std::string& out, const char* key, long long value) {
    put_key(out, key);
    out += std::to_string(value);
}

// A string literal would land here, since a pointer converts to bool ahead of std::string; callers
// wrap their literals in std::string for that reason.
void put_field(std::string& out, const char* key, bool value) {
    put_key(out, key);
    out += value ? "true" : "false";
}

// A JSON value of a record's top level: strings, whole numbers, true,
// false and null are kept; anything else (a nested object, a fraction) is
// read over.
struct Value {
    enum class Type { kNull, kString, kNumber, kBool, kOther } type = Type::kNull;
    std::string text;
    long long number = 0;
    bool flag = false;
};
using Record = std::map<std::string, Value>;

// A strict parser for one object. It keeps a reference, so the text must outlive it. The parsing
// steps move at_ past what they took, and after a false the position may be anywhere, so a Reader
// is used for one object and then dropped.
class Reader {
public:
    explicit Reader(const std::string& text) : s_(text) {}

    bool object(Record& out) {
        space();
        if (!take('{')) return false;
        space();
        if (take('}')) return end();
        for (;;) {
            space();
            std::string key;
            if (!string(key)) return false;
            space();
            if (!take(':')) return false;
            Value v;
            if (!value(v, 0)) return false;
            // Where a key comes twice, the later value wins.
            out[key] = std::move(v);
            space();
            if (take('}')) return end();
            if (!take(',')) return false;
        }
    }

private:
    // Nothing but white space may follow the object, so two objects on one line are refused.
    bool end() {
        space();
        return at_ == s_.size();
    }
    void space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r' || s_[at_] == '\n')) ++at_;
    }
    bool take(char c) {
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool word(const char* w) {
        const size_t n = std::strlen(w);
        // compare() stops at the end of the text, so a word cut off there does not match and at_
        // stays where it is.
        if (s_.compare(at_, n, w) != 0) return false;
        at_ += n;
        return true;
    }
    bool hex4(unsigned& v) {
        // The length is checked once for the four digits, before at_ moves.
        if (at_ + 4 > s_.size()) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[at_++];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                         : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        return true;
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') return true;
            // JSON does not allow raw control characters in a string. Without the cast, bytes from
            // 0x80 up would be negative where char is signed, and would be refused as well.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) return false;
            const char e = s_[at_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned v;
                    if (!hex4(v)) return false;
                    if (v >= 0xDC80 && v <= 0xDCFF) {
                        out += static_cast<char>(v - 0xDC00);  // a byte that is not UTF-8
                    } else if (v >= 0xD800 && v <= 0xDBFF) {
                        unsigned lo;
                        if (!word("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                        append_utf8(out, 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
                    } else if (v >= 0xDC00 && v <= 0xDFFF) {
                        return false;
                    } else {
                        append_utf8(out, v);
                    }
                    break;
                }
                default: return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    bool value(Value& v, int depth) {
        space();
        // The depth limit bounds the recursion, so deeply nested input ends in a refusal and not
        // in a full stack. A top-level value has depth 0, and one at depth 33 is refused.
        if (at_ >= s_.size() || depth > 32) return false;
        const char c = s_[at_];
        if (c == '"') {
            v.type = Value::Type::kString;
            return string(v.text);
        }
        if (word("true") || word("false")) {
            v.type = Value::Type::kBool;
            // Both words end in e, so the letter before it decides: u in true, s in false.
            v.flag = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';
            return true;
        }
        // A new Value already has the type kNull. Letters straight after the word are caught by
        // the caller, which wants a comma or a closing bracket next.
        if (word("null")) return true;
        if (c == '{' || c == '[') {
            // The members are parsed for their syntax and dropped. The type kOther makes field()
            // treat the key as absent.
            v.type = Value::Type::kOther;
            const char close = c == '{' ? '}' : ']';
            ++at_;
            space();
            if (take(close)) return true;
            for (;;) {
                Value inner;
                if (c == '{') {
                    space();
                    std::string key;
                    if (!string(key)) return false;
                    space();
                    if (!take(':')) return false;
                }
                if (!value(inner, depth + 1)) return false;
                space();
                if (take(close)) return true;
                if (!take(',')) return false;
            }
        }
        // strchr also finds the terminating zero of its list, so a zero byte in the text has to be
        // ruled out separately in these loops.
        const size_t start = at_;
        take('-');
        while (at_ < s_.size() && std::strchr("0123456789", s_[at_]) && s_[at_] != '\0') ++at_;
        // At least one digit is needed: a lone minus sign, or a character that starts no value,
        // leaves this false.
        const bool whole = at_ > start && s_[at_ - 1] != '-';
        bool other = false;
        // The digits are used up by now, so what sets other is a point, an exponent or a sign. The
        // rest is taken loosely, as 1.5 or 2e3 is read over and not kept.
        while (at_ < s_.size() && std::strchr(".eE+-0123456789", s_[at_]) && s_[at_] != '\0') {
            ++at_;
            other = true;
        }
        if (!whole) return false;
        if (other) {
            v.type = Value::Type::kOther;
            return true;
        }
        // strtoll sets errno on overflow but does not clear it otherwise, so an old ERANGE would
        // refuse a good number.
        errno = 0;
        v.number = std::strtoll(s_.c_str() + start, nullptr, 10);
        // A number too large for long long fails the whole object, as it would otherwise be kept
        // as the nearest limit.
        if (errno == ERANGE) return false;
        v.type = Value::Type::kNumber;
        return true;
    }

    const std::string& s_;
    size_t at_ = 0;
};

// A value of the wrong type counts as missing. The pointer leads into the record and holds as long
// as the record does.
const Value* field(const Record& r, const char* key, Value::Type type) {
    const auto it = r.find(key);
    return it != r.end() && it->second.type == type ? &it->second : nullptr;
}

std::string text_of(const Record& r, const char* key) {
    const Value* v = field(r, key, Value::Type::kString);
    return v ? v->text : std::string();
}

long long number_of(const Record& r, const char* key, long long otherwise = 0) {
    const Value* v = field(r, key, Value::Type::kNumber);
    return v ? v->number : otherwise;
}

struct StateWord {
    EntryState state;
    const char* word;
};
// Used in both directions, by entry_record and parse_entry_record. The words are part of the file
// format, so changing one makes records already written with it unreadable.
constexpr StateWord kStateWords[] = {{EntryState::kConvert, "convert"},
                                     {EntryState::kTaken, "taken"},
                                     {EntryState::kTooLong, "too-long"},
                                     {EntryState::kUnreadable, "unreadable"},
                                     {EntryState::kUnsized, "unsized"}};

// The lines of a file, each without its end; with whole_lines, a last
// line without one (torn) is left out. False when it cannot be read.
bool read_lines(const std::string& path, bool whole_lines, const std::function<void(const std::string&)>& line,
                bool& missing) {
    missing = false;
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Tells a file that does not exist from one that cannot be read; read_log takes the first
        // for an empty log.
        missing = errno == ENOENT;
        return false;
    }
    // Holds the start of a line that goes on in the next read. A buffer of \"ab\", a newline and
    // \"cd\" hands over \"ab\" and keeps \"cd\" here.
    std::string pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        // A signal may interrupt the read before a byte has arrived; that is no failure, so it is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        size_t from = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (buf[i] != '\n') continue;
            pending.append(buf + from, i - from);
            line(pending);
            pending.clear();
            from = i + 1;
        }
        pending.append(buf + from, static_cast<size_t>(n) - from);
    }
    if (!pending.empty() && !whole_lines) line(pending);
    return true;
}

// Six digits with leading zeros keep the names in numeric order when sorted: 12 gives part-000012.
// Larger numbers just become longer.
std::string part_name(int k, const char* suffix) {
    char name[40];
    std::snprintf(name, sizeof name, "part-%06d%s", k, suffix);
    return name;
}

// The partition files being written, each gathered in memory and written
// in large pieces; with a count, one file per partition open only while
// its piece is written.
class PartWriter {
public:
    // Two ways to divide: with a count, an entry's name chooses its partition; without one,
    // partitions are filled in order up to a size. A size of 0 is taken as 1, one input to a
    // partition.
    PartWriter(std::string dir, const Partitioning& p) : dir_(std::move(dir)), p_(p) {
        if (p_.count > 0) pieces_.resize(static_cast<size_t>(p_.count));
        if (p_.size == 0) p_.size = 1;
    }

    bool add(const PlanEntry& e, std::string& error) {
        int k;
        if (p_.count > 0) {
            // The number must lie between 1 and the count, as piece_of subtracts one to index
            // pieces_.
            k = shard_of(e.name, p_.count);
        } else {
            // An input's outputs stay together, to be converted from one decode.
            const bool same_input = current_ > 0 && e.output > 0 && e.input_path == last_input_;
            // With a size of 100, a partition that holds 100 entries still takes the second output
            // of its last input and grows to 101. The next new input starts another. current_ is 0
            // before the first entry, which opens partition 1.
            if ((in_current_ >= p_.size && !same_input) || current_ == 0) {
                // The partitions share single_ in this mode, so the old one must be written out
                // before the number moves on.
                if (current_ > 0 && !flush(current_, error)) return false;
                ++current_;
                in_current_ = 0;
            }
            ++in_current_;
            k = current_;
            last_input_ = e.input_path;
        }
        std::string& piece = piece_of(k);
        const size_t before = piece.size();
        piece += entry_record(e);
        piece += '\n';
        // held_ follows the bytes waiting in the pieces; flush takes them off again.
        held_ += piece.size() - before;
        if (piece.size() >= kPiece && !flush(k, error)) return false;
        // Many partitions: all their pieces together stay small.
        for (int j = 1; held_ > kHeld && j <= p_.count; ++j)
            if (!flush(j, error)) return false;
        return true;
    }

    // Writes what is held; the number of partitions.
    bool finish(int& partitions, std::string& error) {
        // A plan without entries still has one partition, and the flush below creates its empty
        // file.
        partitions = p_.count > 0 ? p_.count : std::max(current_, 1);
        if (p_.count == 0) return flush(partitions, error);
        // Partitions that got no entries are flushed too, which creates their files;
        // read_partition would fail on a missing one.
        for (int k = 1; k <= partitions; ++k)
            if (!flush(k, error)) return false;
        return true;
    }

    // The partition files written so far, to remove after a failure.
    void remove_all() {
        // A number whose file was not created yet is harmless here, as the result of unlink is not
        // looked at.
        const int last = p_.count > 0 ? p_.count : current_;
        for (int k = 1; k <= last; ++k) unlink(partition_path(dir_, k).c_str());
        fd_.reset();
    }

private:
    static constexpr size_t kPiece = size_t{1} << 16;
    // The limit across the pieces of a counted plan, 16 MiB. With 1000 partitions, pieces just
    // under 64 KiB would otherwise add up to about 62 MiB.
    static constexpr size_t kHeld = size_t{16} << 20;

    std::string& piece_of(int k) { return p_.count > 0 ? pieces_[static_cast<size_t>(k - 1)] : single_; }

    bool flush(int k, std::string& error) {
        std::string& piece = piece_of(k);
        // fd_k_ is the partition that fd_ is open for, and 0, which no partition has, stands for
        // none. Without a count the file stays open from one piece to the next.
        if (fd_k_ != k) {
            fd_.reset();
            // Opened to append, because a counted partition is opened again for a later piece and
            // must keep the earlier ones. write_manifest starts from an empty folder, so no older
            // records are in the way.
            fd_ = Fd(open(partition_path(dir_, k).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
            fd_k_ = k;
            if (fd_.get() < 0) {
                error = "plan: cannot write " + partition_path(dir_, k) + ": " + errno_text(errno);
                // Forgotten again, so that a later flush does not take the failed descriptor for
                // an open file.
                fd_k_ = 0;
                return false;
            }
        }
        if (!piece.empty() && !write_all(fd_.get(), piece.data(), piece.size())) {
            error = "plan: cannot write " + partition_path(dir_, k) + ": " + errno_text(errno);
            return false;
        }
        // The minimum keeps the unsigned total from wrapping below zero.
        held_ -= std::min(held_, piece.size());
        piece.clear();
        if (p_.count > 0) {
            fd_.reset();
            fd_k_ = 0;
        }
        return true;
    }

    const std::string dir_;
    Partitioning p_;
    std::vector<std::string> pieces_;  // with a count
    std::string single_;
    int current_ = 0;
    uint64_t in_current_ = 0;
    std::string last_input_;
    size_t held_ = 0;
    Fd fd_;
    int fd_k_ = 0;
};

// True for a folder that does not exist as well, with exists left false. False with exists false
// means that it could not be opened, and errno then tells why.
bool empty_folder(const std::string& dir, bool& exists) {
    exists = false;
    DIR* d = opendir(dir.c_str());
    if (!d) return errno == ENOENT;
    exists = true;
    bool empty = true;
    while (const dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    closedir(d);
    return empty;
}

// The sizes of a run as a header holds them: "400x0,800x600".
std::string sizes_text(const std::vector<ResizeBox>& sizes) {
    std::string out;
    for (const ResizeBox& b : sizes)
        out += (out.empty() ? "" : ",") + std::to_string(b.width) + "x" + std::to_string(b.height);
    return out;
}

// Reads back what sizes_text writes. An empty text is a valid, empty list.
bool sizes_of(const std::string& text, std::vector<ResizeBox>& sizes) {
    sizes.clear();
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string one = text.substr(at, end - at);
        char* rest = nullptr;
        ResizeBox b;
        b.width = static_cast<int32_t>(std::strtol(one.c_str(), &rest, 10));
        // For \"400x0\" strtol stops at the x, and the height is read from the character after it.
        if (*rest != 'x') return false;
        const char* h = rest + 1;
        b.height = static_cast<int32_t>(std::strtol(h, &rest, 10));
        // rest == h means that no digits follow the x, so \"400x\" is refused, as are negative
        // sides and text after the height.
        if (*rest != '\0' || rest == h || b.width < 0 || b.height < 0) return false;
        sizes.push_back(b);
        at = end + 1;
    }
    return true;
}

// The formats of a run: "webp,avif", "auto" for the input's.
std::string formats_text(const std::vector<FormatCode>& formats) {
    std::string out;
    for (FormatCode f : formats) {
        const std::string word = format_word_of(f);
        out += (out.empty() ? "" : ",") + (word.empty() ? std::string("auto") : word);
    }
    return out;
}

// \"auto\" is no format's word and comes back as kFormatNone, the code formats_text writes as
// \"auto\", so the list survives the round trip.
std::vector<FormatCode> formats_of(const std::string& text) {
    std::vector<FormatCode> formats;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        formats.push_back(format_of_word(text.substr(at, end - at)));
        at = end + 1;
    }
    return formats;
}

std::string header_of(const Manifest& m) {
    std::string out = "{";
    put_field(out, "ravik_manifest", static_cast<long long>(kManifestVersion));
    put_field(out, "kind", m.kind);
    put_field(out, "input", m.input);
    put_field(out, "output", m.output);
    const std::string format = format_word_of(m.format);
    put_field(out, "format", format.empty() ? std::string("auto") : format);
    put_field(out, "name", m.name_template);
    put_field(out, "sizes", sizes_text(m.sizes));
    put_field(out, "formats", formats_text(m.formats));
    put_field(out, "update", m.update);
    put_field(out, "in_place", m.in_place);
    put_field(out, "entries", static_cast<long long>(m.entries));
    put_field(out, "partitions", static_cast<long long>(m.partitions));
    // skipped_of looks for this key, colon and bracket as exact text, so they must stay together
    // without spaces.
    put_key(out, "skipped");
    out += "[";
    for (size_t i = 0; i < m.skipped.size(); ++i) {
        if (i) out += ",";
        put_string(out, m.skipped[i]);
    }
    out += "]}\n";
    return out;
}

// The "skipped" list of a header: read on its own, as the reader keeps no arrays.
std::vector<std::string> skipped_of(const std::string& text) {
    std::vector<std::string> lines;
    // A string value cannot hold this text, since its quotes would be escaped there. The 11 added
    // below is the length of the searched text, up to and including the bracket.
    const size_t key = text.find("\"skipped\":[");
    if (key == std::string::npos) return lines;
    size_t at = key + 11;
    while (at < text.size() && text[at] == '"') {
        // A backslash takes the character after it along, so an escaped quote does not end the
        // string.
        size_t end = at + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        // Wrapped in an object because the Reader reads nothing else at the top; it then undoes
        // the escapes as in other strings. The length end + 1 - at takes in both quotes.
        const std::string one = "{\"s\":" + text.substr(at, end + 1 - at) + "}";
        Record r;
        if (Reader(one).object(r)) lines.push_back(text_of(r, "s"));
        at = end + 1;
        if (at < text.size() && text[at] == ',') ++at;
    }
    return lines;
}

}  // namespace

std::string partition_path(const std::string& dir, int k) { return join_path(dir, part_name(k, ".jsonl")); }

// Shares its number with partition_path, which is how a partition and its log find each other.
std::string log_path(const std::string& dir, int k) { return join_path(dir, part_name(k, ".log")); }

// Share k of n, as neighbouring ranges without gap or overlap. For 10 partitions and n = 3 they
// are 1 to 3, 4 to 6 and 7 to 10. With more shares than partitions some are empty, with first
// above last: 2 partitions and n = 3 give share 1 the range 1 to 0.
void part_range(int partitions, int k, int n, int& first, int& last) {
    // A share that makes no sense gets the whole run.
    if (n < 1 || k < 1 || k > n) {
        first = 1;
        last = partitions;
        return;
    }
    // Multiplied as long long, since the product may not fit an int.
    first = static_cast<int>(static_cast<long long>(k - 1) * partitions / n) + 1;
    last = static_cast<int>(static_cast<long long>(k) * partitions / n);
}

std::string entry_record(const PlanEntry& e) {
    std::string out = "{";
    put_field(out, "id", static_cast<long long>(e.id));
    put_field(out, "name", e.name);
    put_field(out, "input", e.input_path);
    put_field(out, "output", e.output_path);
    // Left out for a single output; parse_entry_record then falls back to variant 0 of 1.
    if (e.outputs > 1) {
        // Which of the run's outputs it is (output_variants).
        put_field(out, "variant", static_cast<long long>(e.output));
        put_field(out, "variants", static_cast<long long>(e.outputs));
    }
    // The state is left out for entries to convert, so reading relies on a new PlanEntry starting
    // in that state.
    if (e.state == EntryState::kConvert) {
        if (e.facts_known) {
            put_field(out, "size", static_cast<long long>(e.size));
            put_field(out, "mtime_ns", static_cast<long long>(e.mtime_ns));
        }
    } else {
        for (const StateWord& w : kStateWords)
            if (w.state == e.state) put_field(out, "state", std::string(w.word));
        put_field(out, "message", e.message);
        put_field(out, "reason", e.reason);
    }
    out += "}";
    return out;
}

bool parse_entry_record(const std::string& line, PlanEntry& e, std::string& why) {
    Record r;
    if (!Reader(line).object(r)) {
        why = "not a JSON object";
        return false;
    }
    // Cleared first, so that nothing of an entry read before into the same object remains.
    e = PlanEntry();
    const Value* input = field(r, "input", Value::Type::kString);
    const Value* output = field(r, "output", Value::Type::kString);
    if (!input || !output) {
        why = "no \"input\" or \"output\"";
        return false;
    }
    e.input_path = input->text;
    e.output_path = output->text;
    // A record may do without a name and is then called by its input path.
    e.name = field(r, "name", Value::Type::kString) ? text_of(r, "name") : e.input_path;
    // -1 marks a missing id, which read_partition replaces with one made from the line's place.
    e.id = number_of(r, "id", -1);
    // Negative numbers are raised to 0 here and to 1 below before they become unsigned, where they
    // would turn into huge counts.
    e.output = static_cast<size_t>(std::max(0LL, number_of(r, "variant", 0)));
    e.outputs = static_cast<size_t>(std::max(1LL, number_of(r, "variants", 1)));
    if (e.output >= e.outputs) {
        why = "\"variant\" is not below \"variants\"";
        return false;
    }
    const std::string state = text_of(r, "state");
    if (!state.empty()) {
        bool known = false;
        for (const StateWord& w : kStateWords)
            if (state == w.word) {
                e.state = w.state;
                known = true;
            }
        if (!known) {
            why = "unknown state \"" + state + "\"";
            return false;
        }
        e.message = text_of(r, "message");
        e.reason = text_of(r, "reason");
    }
    // Empty paths are accepted for the other states, as those entries are not converted.
    if (e.state == EntryState::kConvert && (e.input_path.empty() || e.output_path.empty())) {
        why = "an empty path";
        return false;
    }
    // Size and time count as known together or not at all; one without the other is passed over.
    if (field(r, "size", Value::Type::kNumber) && field(r, "mtime_ns", Value::Type::kNumber)) {
        e.facts_known = true;
        e.size = static_cast<uint64_t>(std::max(0LL, number_of(r, "size")));
        e.mtime_ns = number_of(r, "mtime_ns");
    }
    return true;
}

std::string log_record(int64_t id, const Result& r) {
    std::string out = "{";
    put_field(out, "id", static_cast<long long>(id));
    put_field(out, "ok", r.ok);
    put_field(out, "message", r.message);
    put_field(out, "reason", r.reason);
    put_field(out, "input_bytes", static_cast<long long>(r.input_bytes));
    // A failed result is logged with zeros and a null format, whatever its fields hold.
    put_field(out, "bytes", static_cast<long long>(r.ok ? r.output_bytes : 0));
    put_field(out, "width", static_cast<long long>(r.ok ? r.width : 0));
    put_field(out, "height", static_cast<long long>(r.ok ? r.height : 0));
    const std::string format = r.ok ? format_word_of(r.format) : std::string();
    put_key(out, "format");
    if (!format.empty()) put_string(out, format);
    else out += "null";
    // One whole number of nanoseconds: 2 seconds and 5 nanoseconds become 2000000005, which
    // parse_log_record splits again by division and remainder. Null stands for an unknown time.
    put_key(out, "mtime_ns");
    if (r.input_modified_known)
        out += std::to_string(static_cast<long long>(r.input_modified.tv_sec) * 1000000000 + r.input_modified.tv_nsec);
    else
        out += "null";
    out += "}";
    return out;
}

bool parse_log_record(const std::string& line, LoggedResult& out) {
    // A record needs its id and ok to be of use; other fields fall back to empty text, 0 or
    // unknown.
    Record r;
    if (!Reader(line).object(r) || !field(r, "id", Value::Type::kNumber) || !field(r, "ok", Value::Type::kBool))
        return false;
    out = LoggedResult();
    out.id = number_of(r, "id");
    Result& res = out.result;
    res.ok = field(r, "ok", Value::Type::kBool)->flag;
    res.message = text_of(r, "message");
    res.reason = text_of(r, "reason");
    res.input_bytes = static_cast<uint64_t>(std::max(0LL, number_of(r, "input_bytes")));
    res.output_bytes = static_cast<uint64_t>(std::max(0LL, number_of(r, "bytes")));
    res.width = static_cast<int32_t>(number_of(r, "width"));
    res.height = static_cast<int32_t>(number_of(r, "height"));
    res.format = format_of_word(text_of(r, "format"));
    if (const Value* m = field(r, "mtime_ns", Value::Type::kNumber)) {
        res.input_modified_known = true;
        res.input_modified.tv_sec = static_cast<time_t>(m->number / 1000000000);
        res.input_modified.tv_nsec = static_cast<long>(m->number % 1000000000);
    }
    return true;
}

bool write_manifest(Planner& planner, Manifest& m, const Partitioning& partitioning, std::string& error,
                    const std::function<void(const Skipped&)>& skipped) {
    bool existed = false;
    // Refusing a folder with anything in it keeps old partitions from being appended to, and lets
    // give_up remove files without touching someone else's.
    if (!empty_folder(m.dir, existed)) {
        error = existed ? "plan: manifest dir " + m.dir + " is not empty"
                        : "plan: cannot read manifest dir " + m.dir + ": " + errno_text(errno);
        return false;
    }
    if (!existed && ensure_dir(m.dir.c_str()) != 0) {
        error = "plan: cannot create manifest dir " + m.dir + ": " + errno_text(errno);
        return false;
    }
    PartWriter parts(m.dir, partitioning);
    // Undoes what was written. The files go first because rmdir removes empty folders only, and a
    // folder that was there before stays.
    const auto give_up = [&] {
        parts.remove_all();
        unlink(join_path(m.dir, kHeaderName).c_str());
        if (!existed) rmdir(m.dir.c_str());
        return false;
    };
    SkipCounts counts;
    // Run after each entry, so the planner's skipped files are reported as they come up and do not
    // pile up until the end.
    const auto drain = [&] {
        for (const Skipped& s : planner.take_skipped()) {
            counts.add(s.reason);
            if (skipped) skipped(s);
        }
    };
    PlanEntry e;
    int64_t id = 0;
    while (planner.next(e)) {
        drain();
        // Up-to-date entries are dropped before they get an id, so the ids run from 0 without gaps
        // and the last value of id is the number of entries.
        if (m.update && is_up_to_date(e)) {
            const Skipped s{skipped_name(e), SkipReason::kUpToDate};
            counts.add(s.reason);
            if (skipped) skipped(s);
            continue;
        }
        e.id = id++;
        if (!parts.add(e, error)) return give_up();
    }
    // Files skipped after the last entry are still waiting, as next() returned false before the
    // loop could take them.
    drain();
    // next() returns false both at the end and on an error, so the error text decides which it
    // was.
    if (!planner.error().empty()) {
        error = planner.error();
        return give_up();
    }
    m.entries = static_cast<uint64_t>(id);
    if (!parts.finish(m.partitions, error)) return give_up();
    m.skip_counts = counts;
    const std::string summary = skipped_summary(counts);
    m.skipped.clear();
    if (!summary.empty()) m.skipped.push_back(summary);
    // The header last, whole: a manifest with one is complete.
    const std::string header = header_of(m);
    // The temporary file lies in the same folder, as rename cannot move a file to another file
    // system. Readers see either no header or a whole one.
    const std::string path = join_path(m.dir, kHeaderName), temp = join_path(m.dir, ".plan.json.tmp");
    const Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0 || !write_all(fd.get(), header.data(), header.size()) || rename(temp.c_str(), path.c_str()) != 0) {
        error = "plan: cannot write " + path + ": " + errno_text(errno);
        unlink(temp.c_str());
        return give_up();
    }
    return true;
}

bool read_manifest(const std::string& dir, Manifest& m, std::string& error) {
    const std::string path = join_path(dir, kHeaderName);
    std::string text;
    bool missing = false;
    // The lines are joined without their line ends, so a header spread over several lines reads
    // the same: JSON allows a break between tokens but not inside a string.
    const bool read = read_lines(path, false, [&](const std::string& line) { text += line; }, missing);
    Record r;
    // A missing version reads as 0 and is refused like a wrong one.
    if (!read || !Reader(text).object(r) || number_of(r, "ravik_manifest") != kManifestVersion) {
        error = "manifest: cannot read " + path + ": " +
                (read ? std::string("not a ravik manifest") : errno_text(missing ? ENOENT : errno));
        return false;
    }
    m = Manifest();
    m.dir = dir;
    m.kind = text_of(r, "kind");
    m.input = text_of(r, "input");
    m.output = text_of(r, "output");
    m.name_template = text_of(r, "name");
    m.format = format_of_word(text_of(r, "format"));
    m.formats = formats_of(text_of(r, "formats"));
    if (!sizes_of(text_of(r, "sizes"), m.sizes)) {
        error = "manifest: cannot read " + path + ": not a ravik manifest";
        return false;
    }
    const Value* update = field(r, "update", Value::Type::kBool);
    const Value* in_place = field(r, "in_place", Value::Type::kBool);
    // A missing flag counts as false.
    m.update = update && update->flag;
    m.in_place = in_place && in_place->flag;
    m.entries = static_cast<uint64_t>(std::max(0LL, number_of(r, "entries")));
    m.partitions = static_cast<int>(std::max(0LL, number_of(r, "partitions")));
    m.skipped = skipped_of(text);
    return true;
}

// error must come in empty: it decides both whether further lines are parsed and what is returned.
bool read_partition(const std::string& path, std::vector<PlanEntry>& out, std::string& error) {
    out.clear();
    size_t line_number = 0;
    std::string why;
    bool missing = false;
    const bool read = read_lines(path, false, [&](const std::string& line) {
        ++line_number;
        // The callback cannot stop read_lines, so after the first error the remaining lines are
        // passed over. Blank lines are skipped but counted, which keeps the line number in a
        // message right.
        if (!error.empty() || line.find_first_not_of(" \t\r") == std::string::npos) return;
        PlanEntry e;
        if (!parse_entry_record(line, e, why)) {
            error = "manifest: cannot read " + path + ":" + std::to_string(line_number) + ": " + why;
            return;
        }
        // Counted from 0, so an entry without an id on the third line gets 2.
        if (e.id < 0) e.id = static_cast<int64_t>(line_number - 1);
        out.push_back(std::move(e));
    }, missing);
    if (!read) error = "manifest: cannot read " + path + ": " + errno_text(missing ? ENOENT : errno);
    return error.empty();
}

bool read_log(const std::string& path, std::vector<LoggedResult>& out) {
    out.clear();
    std::unordered_map<int64_t, size_t> at;
    bool missing = false;
    const bool read = read_lines(path, true, [&](const std::string& line) {
        LoggedResult r;
        // A line that is no result is passed over, so one damaged record does not cost the rest of
        // the log.
        if (!parse_log_record(line, r)) return;
        const auto it = at.find(r.id);
        if (it != at.end()) {
            // A repeated id replaces the earlier result in its place: ids 3, 5, 3 leave two
            // results, the first of them being the later 3.
            out[it->second] = std::move(r);
        } else {
            at.emplace(r.id, out.size());
            out.push_back(std::move(r));
        }
    }, missing);
    // No log yet is the same as an empty one, not a failure.
    return read || missing;
}

bool ResultLog::open(const std::string& path, std::string& error) {
    // Opened for reading too, as the last byte is read back below.
    fd_ = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (fd_.get() < 0) {
        error = "manifest: cannot write " + path + ": " + errno_text(errno);
        return false;
    }
    // A torn last line gets its end: the next record starts a line of its own.
    struct stat st;
    // Starts as a line end, so an empty file gets none added.
    char last = '\n';
    if (fstat(fd_.get(), &st) == 0 && st.st_size > 0 && pread(fd_.get(), &last, 1, st.st_size - 1) == 1 &&
        last != '\n' && !write_all(fd_.get(), "\n", 1)) {
        error = "manifest: cannot write " + path + ": " + errno_text(errno);
        fd_.reset();
        return false;
    }
    return true;
}

bool ResultLog::append(int64_t id, const Result& result) { return append_line(log_record(id, result)); }

bool ResultLog::append_line(const std::string& record) {
    // Record and line end go out in one call, so an interruption leaves at most a torn last line,
    // which read_log drops and open() closes off.
    const std::string line = record + "\n";
    return write_all(fd_.get(), line.data(), line.size());
}

std::vector<PlanEntry> entries_to_do(std::vector<PlanEntry> entries, const std::vector<LoggedResult>& log,
                                     std::vector<Skipped>* skipped) {
    // Points into log, which outlives the map. A success without a known input time is not enough
    // to skip its entry, as a later change could not be noticed.
    std::unordered_map<int64_t, const Result*> done;
    for (const LoggedResult& r : log)
        if (r.result.ok && r.result.input_modified_known) done.emplace(r.id, &r.result);
    if (done.empty()) return entries;
    std::vector<PlanEntry> todo;
    for (PlanEntry& e : entries) {
        const auto it = done.find(e.id);
        struct stat st;
        // Done means that the input still has the time it was converted with, to the nanosecond. A
        // changed input, or one whose time cannot be read, goes back on the list.
        if (it != done.end() && e.state == EntryState::kConvert && stat(e.input_path.c_str(), &st) == 0 &&
            st.st_mtim.tv_sec == it->second->input_modified.tv_sec &&
            st.st_mtim.tv_nsec == it->second->input_modified.tv_nsec) {
            if (skipped) skipped->push_back({e.name, SkipReason::kDone});
            continue;
        }
        todo.push_back(std::move(e));
    }
    return todo;
}

bool sum_logs(const Manifest& m, ReportTotals& totals, std::string& error,
              const std::function<void(const PlanEntry&, const Result&)>& failed) {
    totals = ReportTotals();
    for (int k = 1; k <= m.partitions; ++k) {
        std::vector<PlanEntry> entries;
        if (!read_partition(partition_path(m.dir, k), entries, error)) return false;
        std::vector<LoggedResult> log;
        if (!read_log(log_path(m.dir, k), log)) {
            // A missing log does not come here, as read_log accepts it; its entries are counted as
            // missing below.
            error = "manifest: cannot read " + log_path(m.dir, k) + ": " + errno_text(errno);
            return false;
        }
        std::unordered_map<int64_t, const Result*> by_id;
        // Results whose id is in no entry of the partition are simply not looked up.
        for (const LoggedResult& r : log) by_id[r.id] = &r.result;
        for (const PlanEntry& e : entries) {
            const auto it = by_id.find(e.id);
            if (it == by_id.end()) {
                totals.missing += 1;
                continue;
            }
            const Result& r = *it->second;
            totals.tally.count(r.ok);
            if (r.ok) {
                // Bytes are summed for successes alone, so the two totals compare the same files.
                totals.input_bytes += r.input_bytes;
                totals.output_bytes += r.output_bytes;
            } else if (failed) {
                failed(e, r);
            }
        }
    }
    return true;
}

std::string missing_summary(uint64_t missing, uint64_t entries) {
    return "run: " + std::to_string(missing) + " of " + std::to_string(entries) + " files have no result yet";
}

}  // namespace ravik
