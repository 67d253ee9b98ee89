/*
 * Turns option words into enum values and back through one table per option, so both directions
 * share the same spellings. Input is lowered before the comparison, which means table words must
 * be lower case to be found.
 */
#include "option_names.h"

#include <cctype>

namespace ravik {

namespace {

std::string lower(const std::string& s) {
    std::string out = s;
    // The cast matters where char is signed: std::tolower is undefined for negative values other
    // than EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

template <typename T>
struct Word {
    const char* name;
    T value;
};

// Matches whole words only: "Lanczos3" is found, "lanczos" is not. Without a match out keeps its
// value.
template <typename T, size_t N>
bool find_word(const Word<T> (&words)[N], const std::string& name, T& out) {
    const std::string key = lower(name);
    for (const Word<T>& w : words) {
        if (key == w.name) {
            out = w.value;
            return true;
        }
    }
    return false;
}

// The first word of each value is the one printed.
template <typename T, size_t N>
const char* word_of(const Word<T> (&words)[N], T value) {
    for (const Word<T>& w : words)
        if (w.value == value) return w.name;
    // A value without a row prints as an empty string, not a null pointer.
    return "";
}

const Word<Fit> kFits[] = {{"inside", Fit::kInside}, {"cover", Fit::kCover}, {"fill", Fit::kFill}};

const Word<Filter> kFilters[] = {{"mitchell", Filter::kMitchell},
                                 {"catmull-rom", Filter::kCatmullRom},
                                 {"lanczos3", Filter::kLanczos3},
                                 {"bilinear", Filter::kBilinear},
                                 {"box", Filter::kBox}};

}  // namespace

bool parse_fit(const std::string& name, Fit& out) { return find_word(kFits, name, out); }
const char* fit_name(Fit fit) { return word_of(kFits, fit); }
bool parse_filter(const std::string& name, Filter& out) { return find_word(kFilters, name, out); }
const char* filter_name(Filter filter) { return word_of(kFilters, filter); }

}  // namespace ravik
