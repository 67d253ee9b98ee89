// The XMP packet an output carries: parsed as XML with its namespaces
// resolved (expat), in any encoding XMP allows, and written again as UTF-8
// without what no longer belongs to the picture: the thumbnail, the place
// (unless asked for) and the turn, which becomes 1.
//
// A place is told by the words of a property's own name, in any namespace,
// as an element (with all it holds) or as an attribute: GPS*, latitude,
// longitude, altitude, location, city, state, province, country, address,
// and the abbreviations drones write (Lat, Lon, a final Alt). RDF's own
// names are never matched. A packet that does not parse, declares a
// document type, or would come out empty is dropped rather than copied.
#include <expat.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "formats/formats.h"
#include "text.h"

namespace ravik {

namespace {

// Between the namespace, the local name and the prefix of a name: a
// character no XML document holds, so it cannot be in a namespace name.
constexpr char kSeparator = '\x01';

const char kRdfNs[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
const char kMetaNs[] = "adobe:ns:meta/";
const char kXmlNs[] = "http://www.w3.org/XML/1998/namespace";
const char kTiffNs[] = "http://ns.adobe.com/tiff/1.0/";
const char kDcNs[] = "http://purl.org/dc/elements/1.1/";

struct Name {
    std::string ns;      // empty: none
    std::string local;
    std::string prefix;  // empty: none
};

Name split(const char* name) {
    Name n;
    const char* first = std::strchr(name, kSeparator);
    if (!first) {
        n.local = name;
        return n;
    }
    n.ns.assign(name, first);
    const char* second = std::strchr(first + 1, kSeparator);
    if (!second) {
        n.local = first + 1;
        return n;
    }
    n.local.assign(first + 1, second);
    n.prefix = second + 1;
    return n;
}

std::string qualified(const Name& n) { return n.prefix.empty() ? n.local : n.prefix + ":" + n.local; }

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The words of a name, lower-cased: "GPSLatitude" is gps, latitude;
// "LocationCreated" location, created; "sub-location" sub, location.
std::vector<std::string> words(const std::string& name) {
    std::vector<std::string> out;
    std::string word;
    auto end_word = [&] {
        if (!word.empty()) out.push_back(word);
        word.clear();
    };
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!lower(c) && !upper(c) && !digit(c)) {
            end_word();
            continue;
        }
        if (upper(c) && !word.empty()) {
            const char prev = name[i - 1];
            const bool next_lower = i + 1 < name.size() && lower(name[i + 1]);
            // aB starts a word; so does the last capital of ABc.
            if (lower(prev) || digit(prev) || (upper(prev) && next_lower)) end_word();
        }
        word += upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    }
    end_word();
    return out;
}

bool place_name(const std::string& local) {
    static const char* const kWords[] = {
        "gps",      "geo",       "geolocation", "geotag",  "coordinates", "latitude", "longitude",
        "longtitude",  // as some drones spell it
        "altitude", "lat",       "lon",         "lng",     "location",    "locations", "sublocation",
        "city",     "country",   "ctry",        "province", "address",    "adr",      "street",
        "postal",
    };
    const std::vector<std::string> w = words(local);
    for (const std::string& word : w)
        for (const char* k : kWords)
            if (word == k) return true;
    // A final "Alt" is an altitude (LRFTargetAlt); a first one is not (AltText).
    if (w.size() > 1 && w.back() == "alt") return true;
    std::string all;
    for (const std::string& word : w) all += word;
    return all == "state" || all == "worldregion";
}

enum class Action { kKeep, kRemove, kUpright };

void put_utf8(uint32_t c, std::string& out);

// Text as XML character data: escaped, well-formed UTF-8, and every
// character XML cannot hold (controls, bytes that are no UTF-8) U+FFFD.
std::string xml_text(const std::string& text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const int32_t code = next_code_point(p, text.size(), i);
        uint32_t c = code < 0 ? 0xFFFDu : static_cast<uint32_t>(code);
        if (!(c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF))) c = 0xFFFD;
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#xD;"; break;
            default: put_utf8(c, out);
        }
    }
    return out;
}

// The credits as a description of their own, declaring its namespaces.
std::string credit_description(const Credits& c) {
    std::string out = std::string("<rdf:Description rdf:about=\"\" xmlns:rdf=\"") + kRdfNs + "\" xmlns:dc=\"" + kDcNs +
                      "\">";
    if (!c.artist.empty()) out += "<dc:creator><rdf:Seq><rdf:li>" + xml_text(c.artist) + "</rdf:li></rdf:Seq></dc:creator>";
    if (!c.copyright.empty())
        out += "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">" + xml_text(c.copyright) +
               "</rdf:li></rdf:Alt></dc:rights>";
    return out + "</rdf:Description>";
}

// A packet holding the credits alone.
std::string credit_packet(const Credits& c) {
    return std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>") +
           "<x:xmpmeta xmlns:x=\"" + kMetaNs + "\"><rdf:RDF xmlns:rdf=\"" + kRdfNs + "\">" + credit_description(c) +
           "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

class Scrubber {
public:
    Scrubber(XML_Parser parser, bool keep_gps, const Credits& credits)
        : parser_(parser), keep_gps_(keep_gps), credits_(credits) {}

    // What becomes of a property (element or attribute) of this name.
    Action action(const Name& n) const {
        if (n.ns == kRdfNs || n.ns == kMetaNs || n.ns == kXmlNs) return Action::kKeep;
        if (n.ns == kDcNs && ((n.local == "creator" && !credits_.artist.empty()) ||
                              (n.local == "rights" && !credits_.copyright.empty())))
            return Action::kRemove;
        if (n.local == "Thumbnails") return Action::kRemove;
        if (n.ns == kTiffNs && n.local == "Orientation") return Action::kUpright;
        if (!keep_gps_ && place_name(n.local)) return Action::kRemove;
        return Action::kKeep;
    }

    void start(const char* name, const char** attributes) {
        if (skip_ > 0) {
            ++skip_;
            return;
        }
        const Name n = split(name);
        const Action a = action(n);
        if (a == Action::kRemove) {
            declarations_.clear();
            skip_ = 1;
            close_skipped_ = false;
            return;
        }
        open_content();
        const std::string q = qualified(n);
        out_ += '<';
        out_ += q;
        for (const auto& d : declarations_) {
            out_ += d.first.empty() ? " xmlns=\"" : " xmlns:" + d.first + "=\"";
            attribute_text(d.second.c_str());
            out_ += '"';
        }
        declarations_.clear();
        for (const char** at = attributes; at[0]; at += 2) {
            const Name an = split(at[0]);
            const Action aa = action(an);
            if (aa == Action::kRemove) continue;
            out_ += ' ';
            out_ += qualified(an);
            out_ += "=\"";
            attribute_text(aa == Action::kUpright ? "1" : at[1]);
            out_ += '"';
        }
        root_written_ = true;
        if (a == Action::kUpright) {
            // Its content, whatever it was, becomes the one value.
            out_ += ">1";
            skip_ = 1;
            close_skipped_ = true;
            skipped_name_ = q;
            return;
        }
        open_.push_back(q);
        rdf_root_.push_back(n.ns == kRdfNs && n.local == "RDF");
        tag_open_ = true;
    }

    void end() {
        if (skip_ > 0) {
            if (--skip_ == 0 && close_skipped_) out_ += "</" + skipped_name_ + ">";
            return;
        }
        if (open_.empty()) return;
        // The credits close the packet's descriptions.
        if (rdf_root_.back() && !credits_.empty() && !credited_) {
            open_content();
            out_ += credit_description(credits_);
            credited_ = true;
        }
        if (tag_open_) {
            out_ += "/>";
            tag_open_ = false;
        } else {
            out_ += "</" + open_.back() + ">";
        }
        open_.pop_back();
        rdf_root_.pop_back();
    }

    void text(const char* s, int n) {
        if (skip_ > 0 || n <= 0) return;
        open_content();
        for (int i = 0; i < n; ++i) {
            switch (s[i]) {
                case '&': out_ += "&amp;"; break;
                case '<': out_ += "&lt;"; break;
                case '>': out_ += "&gt;"; break;
                case '\r': out_ += "&#xD;"; break;
                default: out_ += s[i];
            }
        }
    }

    void instruction(const char* target, const char* data) {
        if (skip_ > 0) return;
        open_content();
        out_ += "<?";
        out_ += target;
        if (data && *data) {
            out_ += ' ';
            out_ += data;
        }
        out_ += "?>";
    }

    void declaration(const char* prefix, const char* uri) {
        if (skip_ > 0) return;
        declarations_.emplace_back(prefix ? prefix : "", uri ? uri : "");
    }

    // Stops the parse: the packet is dropped.
    void refuse() {
        if (!stopped_) XML_StopParser(parser_, XML_FALSE);
        stopped_ = true;
    }
    bool stopped() const { return stopped_; }
    void out_of_memory() {
        no_memory_ = true;
        refuse();
    }
    // Stops the parse when the packet has grown past what is kept.
    void check_size() {
        if (out_.size() > kMaxXmpBytes) refuse();
    }

    bool no_memory() const { return no_memory_; }
    bool root_written() const { return root_written_; }
    bool credited() const { return credited_; }
    std::string& out() { return out_; }

private:
    // The start tag before content gets its '>'.
    void open_content() {
        if (tag_open_) out_ += '>';
        tag_open_ = false;
    }
    void attribute_text(const char* s) {
        for (; *s; ++s) {
            switch (*s) {
                case '&': out_ += "&amp;"; break;
                case '<': out_ += "&lt;"; break;
                case '"': out_ += "&quot;"; break;
                case '\t': out_ += "&#x9;"; break;
                case '\n': out_ += "&#xA;"; break;
                case '\r': out_ += "&#xD;"; break;
                default: out_ += *s;
            }
        }
    }

    XML_Parser parser_;
    const bool keep_gps_;
    const Credits& credits_;
    bool credited_ = false;
    std::string out_;
    std::vector<std::string> open_;  // the elements written and not yet closed
    std::vector<bool> rdf_root_;     // for each, whether it is rdf:RDF
    std::vector<std::pair<std::string, std::string>> declarations_;  // for the next start tag
    int skip_ = 0;                   // depth inside an element whose content is not written
    bool close_skipped_ = false;     // that element's end tag is written
    std::string skipped_name_;
    bool tag_open_ = false;          // the last start tag still lacks its '>'
    bool root_written_ = false;
    bool no_memory_ = false;
    bool stopped_ = false;
};

// Each handler runs inside expat's C frames, so nothing is thrown out of
// it; after the parse is stopped they do nothing.
template <typename F>
void guarded(void* data, F&& f) {
    auto* s = static_cast<Scrubber*>(data);
    if (s->stopped()) return;
    try {
        f(*s);
        s->check_size();
    } catch (const std::bad_alloc&) {
        s->out_of_memory();
    }
}

void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    guarded(data, [&](Scrubber& s) { s.start(name, attributes); });
}
void on_end(void* data, const XML_Char*) {
    guarded(data, [&](Scrubber& s) { s.end(); });
}
void on_text(void* data, const XML_Char* text, int length) {
    guarded(data, [&](Scrubber& s) { s.text(text, length); });
}
void on_instruction(void* data, const XML_Char* target, const XML_Char* body) {
    guarded(data, [&](Scrubber& s) { s.instruction(target, body); });
}
void on_namespace(void* data, const XML_Char* prefix, const XML_Char* uri) {
    guarded(data, [&](Scrubber& s) { s.declaration(prefix, uri); });
}
// XMP has no document type; one is where entity expansion would live.
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Scrubber*>(data)->refuse();
}
void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
               const XML_Char*, const XML_Char*) {
    static_cast<Scrubber*>(data)->refuse();
}

struct ParserFree {
    void operator()(XML_Parser p) const noexcept { XML_ParserFree(p); }
};

void put_utf8(uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The packet as UTF-8, from the encoding its first bytes show (a byte
// order mark, or the '<' it starts with): UTF-8, UTF-16 or UTF-32 in either
// byte order. NUL characters at its end (some writers end the packet as a
// C string) are left out. False when the code units do not decode.
bool to_utf8(const uint8_t* p, size_t n, std::string& out) {
    int unit = 1;
    bool big = false;
    size_t at = 0;
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        at = 3;
    } else if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF) {
        unit = 4, big = true, at = 4;
    } else if (n >= 4 && p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0) {
        unit = 4, at = 4;
    } else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        unit = 2, big = true, at = 2;
    } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        unit = 2, at = 2;
    } else if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == '<') {
        unit = 4, big = true;
    } else if (n >= 4 && p[0] == '<' && p[1] == 0 && p[2] == 0 && p[3] == 0) {
        unit = 4;
    } else if (n >= 2 && p[0] == 0 && p[1] == '<') {
        unit = 2, big = true;
    } else if (n >= 2 && p[0] == '<' && p[1] == 0) {
        unit = 2;
    }
    out.clear();
    if (unit == 1) {
        while (n > at && p[n - 1] == 0) --n;
        out.assign(reinterpret_cast<const char*>(p + at), n - at);
        return true;
    }
    if ((n - at) % unit != 0) return false;
    const size_t units = (n - at) / unit;
    auto get = [&](size_t i) -> uint32_t {
        const uint8_t* q = p + at + i * unit;
        if (unit == 2) return big ? uint32_t{q[0]} << 8 | q[1] : uint32_t{q[1]} << 8 | q[0];
        return big ? uint32_t{q[0]} << 24 | uint32_t{q[1]} << 16 | uint32_t{q[2]} << 8 | q[3]
                   : uint32_t{q[3]} << 24 | uint32_t{q[2]} << 16 | uint32_t{q[1]} << 8 | q[0];
    };
    size_t count = units;
    while (count > 0 && get(count - 1) == 0) --count;
    out.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = get(i);
        if (unit == 2 && c >= 0xD800 && c <= 0xDBFF) {
            const uint32_t low = i + 1 < count ? get(i + 1) : 0;
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            return false;
        }
        put_utf8(c, out);
    }
    return true;
}

}  // namespace

namespace {

bool scrub(const std::vector<uint8_t>& xmp, bool keep_gps, const Credits& credits, std::vector<uint8_t>& out) {
    out.clear();
    if (xmp.empty() || xmp.size() > kMaxXmpBytes) return true;
    {
        std::string text;
        if (!to_utf8(xmp.data(), xmp.size(), text) || text.empty() || text.size() > size_t{INT32_MAX}) return true;
        // UTF-8 whatever the packet declares: it was decoded above.
        std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS("UTF-8", kSeparator));
        if (!parser) return false;
        XML_Parser p = parser.get();
        Scrubber s(p, keep_gps, credits);
        XML_SetUserData(p, &s);
        XML_SetReturnNSTriplet(p, 1);
        XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetElementHandler(p, on_start, on_end);
        XML_SetCharacterDataHandler(p, on_text);
        XML_SetProcessingInstructionHandler(p, on_instruction);
        XML_SetStartNamespaceDeclHandler(p, on_namespace);
        XML_SetStartDoctypeDeclHandler(p, on_doctype);
        XML_SetEntityDeclHandler(p, on_entity);
        const XML_Status status = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE);
        if (s.no_memory() || (status != XML_STATUS_OK && XML_GetErrorCode(p) == XML_ERROR_NO_MEMORY)) return false;
        if (status != XML_STATUS_OK || !s.root_written() || s.out().size() > kMaxXmpBytes) return true;
        if (!credits.empty() && !s.credited()) return true;  // no rdf:RDF to hold them
        out.assign(s.out().begin(), s.out().end());
    }
    return true;
}

}  // namespace

bool scrub_xmp(const std::vector<uint8_t>& xmp, bool keep_gps, std::vector<uint8_t>& out,
               const Credits& credits) noexcept {
    try {
        if (!scrub(xmp, keep_gps, credits, out)) return false;
        if (out.empty() && !credits.empty()) {
            const std::string packet = credit_packet(credits);
            out.assign(packet.begin(), packet.end());
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace ravik
