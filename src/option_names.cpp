#include "option_names.h"

#include <cctype>
#include <cstring>

namespace ravik {

namespace {

std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

template <typename T>
struct Word {
    const char* name;
    T value;
};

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
    return "";
}

const Word<Fit> kFits[] = {{"inside", Fit::kInside}, {"cover", Fit::kCover}, {"fill", Fit::kFill}};

const Word<Gravity> kGravities[] = {
    {"centre", Gravity::kCentre},         {"north", Gravity::kNorth},          {"north-east", Gravity::kNorthEast},
    {"east", Gravity::kEast},             {"south-east", Gravity::kSouthEast}, {"south", Gravity::kSouth},
    {"south-west", Gravity::kSouthWest},  {"west", Gravity::kWest},            {"north-west", Gravity::kNorthWest},
    {"center", Gravity::kCentre},         {"northeast", Gravity::kNorthEast},  {"southeast", Gravity::kSouthEast},
    {"southwest", Gravity::kSouthWest},   {"northwest", Gravity::kNorthWest},  {"n", Gravity::kNorth},
    {"ne", Gravity::kNorthEast},          {"e", Gravity::kEast},               {"se", Gravity::kSouthEast},
    {"s", Gravity::kSouth},               {"sw", Gravity::kSouthWest},         {"w", Gravity::kWest},
    {"nw", Gravity::kNorthWest}};

const Word<Filter> kFilters[] = {{"mitchell", Filter::kMitchell},
                                 {"catmull-rom", Filter::kCatmullRom},
                                 {"lanczos3", Filter::kLanczos3},
                                 {"bilinear", Filter::kBilinear},
                                 {"box", Filter::kBox}};

const Word<Rgb> kColours[] = {
    {"black", {0, 0, 0}},        {"white", {255, 255, 255}}, {"grey", {128, 128, 128}}, {"gray", {128, 128, 128}},
    {"silver", {192, 192, 192}}, {"red", {255, 0, 0}},       {"maroon", {128, 0, 0}},   {"green", {0, 128, 0}},
    {"lime", {0, 255, 0}},       {"blue", {0, 0, 255}},      {"navy", {0, 0, 128}},     {"yellow", {255, 255, 0}},
    {"olive", {128, 128, 0}},    {"cyan", {0, 255, 255}},    {"aqua", {0, 255, 255}},   {"teal", {0, 128, 128}},
    {"magenta", {255, 0, 255}},  {"fuchsia", {255, 0, 255}}, {"purple", {128, 0, 128}}, {"orange", {255, 165, 0}}};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool parse_fit(const std::string& name, Fit& out) { return find_word(kFits, name, out); }
const char* fit_name(Fit fit) { return word_of(kFits, fit); }
bool parse_gravity(const std::string& name, Gravity& out) { return find_word(kGravities, name, out); }
const char* gravity_name(Gravity gravity) { return word_of(kGravities, gravity); }
bool parse_filter(const std::string& name, Filter& out) { return find_word(kFilters, name, out); }
const char* filter_name(Filter filter) { return word_of(kFilters, filter); }

bool parse_colour(const std::string& text, Rgb& out) {
    if (text.empty() || text[0] != '#') return find_word(kColours, text, out);
    const size_t n = text.size() - 1;
    if (n != 3 && n != 6) return false;
    int v[6];
    for (size_t i = 0; i < n; ++i)
        if ((v[i] = hex_digit(text[1 + i])) < 0) return false;
    if (n == 3) {
        out = Rgb{static_cast<uint8_t>(v[0] * 17), static_cast<uint8_t>(v[1] * 17), static_cast<uint8_t>(v[2] * 17)};
    } else {
        out = Rgb{static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
                  static_cast<uint8_t>(v[4] * 16 + v[5])};
    }
    return true;
}

}  // namespace ravik
