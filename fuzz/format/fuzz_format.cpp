// Identification by content, the formats' header facts and the extension
// rules on arbitrary bytes. Besides looking for crashes, it checks
// properties that must hold for every input: the content code agrees with
// the signature bytes, header facts come only from a format's bytes, the
// extension rule ignores case, and every output extension names its own
// format again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/formats.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void check_content(const uint8_t* data, size_t size) {
    using namespace ravik;
    const FormatCode code = detect_format(data, size);
    switch (code) {
        case kFormatNone: break;
        case kFormatJpeg: require(size >= 2 && data[0] == 0xFF && data[1] == 0xD8); break;
        case kFormatPng: require(size >= 8 && std::memcmp(data, "\x89PNG", 4) == 0); break;
        case kFormatBmp: require(size >= 2 && data[0] == 'B' && data[1] == 'M'); break;
        case kFormatWebp:
            require(size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0);
            break;
        case kFormatGif:
            require(size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0));
            break;
        case kFormatTiff: require(size >= 4 && (data[0] == 'I' || data[0] == 'M') && data[1] == data[0]); break;
        case kFormatAvif:
        case kFormatHeif: require(size >= 16 && std::memcmp(data + 4, "ftyp", 4) == 0); break;
        case kFormatJxl:  // a bare codestream or the container's signature box
            require((size >= 2 && data[0] == 0xFF && data[1] == 0x0A) ||
                    (size >= 12 && std::memcmp(data, "\0\0\0\x0cJXL \r\n\x87\n", 12) == 0));
            break;
        default: require(false);
    }
    // The first bytes alone decide: anything may follow a signature.
    if (size >= kSignatureBytes) require(detect_format(data, kSignatureBytes) == code);
    // Every record's header reader on bytes of its format, as a conversion
    // reads it before deciding anything.
    HeaderFacts facts;
    const bool known = read_header_facts(data, size, facts);
    require(!known || code != kFormatNone);
    require(facts.orientation >= 1 && facts.orientation <= 8);
}

void check_name(const uint8_t* data, size_t size) {
    using namespace ravik;
    std::string name(reinterpret_cast<const char*>(data), size);
    name = name.c_str();  // a path ends at its first NUL
    const FormatCode code = fmt_from_ext(name.c_str());
    require(code >= kFormatNone && code <= kFormatJxl);

    std::string flipped = name;
    for (char& c : flipped) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    require(fmt_from_ext(flipped.c_str()) == code);

    // A name's own extension replaced by the normalised one names the same format.
    if (code != kFormatNone) {
        const std::string stem = name.substr(0, name.rfind('.'));
        require(fmt_from_ext((stem + "." + format_extension(code)).c_str()) == code);
        // What a picture named so is written as is a format ravik writes.
        require(has_writer(automatic_output(code)) && output_extension(automatic_output(code)) != nullptr);
    }
}

void check_selector(const uint8_t* data, size_t size) {
    using namespace ravik;
    if (size < 4) return;
    int32_t selector;
    std::memcpy(&selector, data, sizeof selector);
    const FormatCode code = format_from_selector(selector);
    if (selector >= 0 && selector <= 3) {
        require(code != kFormatNone && code != kFormatBmp);
        const std::string name = std::string("x.") + output_extension(code);
        require(fmt_from_ext(name.c_str()) == code);
    } else {
        require(code == kFormatNone);
    }
    require(output_extension(kFormatNone) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_content(data, size);
    check_name(data, size);
    check_selector(data, size);
    return 0;
}
