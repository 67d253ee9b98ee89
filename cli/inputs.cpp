// Candidates from FILE operands; sorting, clashes and shards.
#include "inputs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "format.h"
#include "pipes.h"

namespace ravik::cli {

namespace {

// The last component of a path, trailing slashes aside ("a/b.png/" -> "b.png").
std::string last_component(const char* path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The output name of a candidate whose own extension names no format.
std::string name_by_content(const std::string& name, const char* input_path) {
    const char* ext = output_extension(automatic_output(sniff_format(input_path)));
    if (!ext) return name;
    const size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    std::string out = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    out += '.';
    out += ext;
    return out;
}

bool parse_positive(const std::string& s, int& out) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 1 || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

Candidate operand_candidate(const char* operand, const char* output_dir, int selector) {
    Candidate c;
    c.name = last_component(operand);
    const bool named_format = fmt_from_ext(c.name.c_str()) != kFormatNone;
    const std::string out_name =
        named_format || selector >= 0 ? output_name(c.name.c_str(), selector) : name_by_content(c.name, operand);
    std::string in(operand);
    std::string out = std::string(output_dir) + "/" + out_name;
    if (in.size() < kPathBufferSize && out.size() < kPathBufferSize) {
        c.input_path = std::move(in);
        c.output_path = std::move(out);
        c.fits = true;
    }
    return c;
}

bool parse_shard(const char* text, Shard& out) {
    const char* slash = std::strchr(text, '/');
    if (!slash) return false;
    Shard s;
    if (!parse_positive(std::string(text, slash), s.index) || !parse_positive(slash + 1, s.count)) return false;
    if (s.index > s.count) return false;
    out = s;
    return true;
}

std::vector<Candidate> plan_run(std::vector<Candidate> candidates, const Shard& shard) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    mark_clashes(candidates);
    if (shard.count == 1) return candidates;
    std::vector<Candidate> mine;
    for (size_t i = static_cast<size_t>(shard.index - 1); i < candidates.size(); i += static_cast<size_t>(shard.count))
        mine.push_back(std::move(candidates[i]));
    return mine;
}

}  // namespace ravik::cli
