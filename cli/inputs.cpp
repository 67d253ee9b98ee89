// The --shard operand.
#include "inputs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ravik::cli {

namespace {

bool parse_positive(const std::string& s, int& out) {
    // strtol would skip leading spaces and take a sign, so the first character must be a digit.
    // This also rejects the empty halves of "/8" and "2/".
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 1 || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

bool parse_shard(const char* text, Shard& out) {
    const char* slash = std::strchr(text, '/');
    if (!slash) return false;
    Shard s;
    if (!parse_positive(std::string(text, slash), s.index) || !parse_positive(slash + 1, s.count)) return false;
    if (s.index > s.count) return false;
    // Written only once both numbers and their order are accepted, so a failed parse leaves the
    // caller's shard as it was.
    out = s;
    return true;
}

}  // namespace ravik::cli
