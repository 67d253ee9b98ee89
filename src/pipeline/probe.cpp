// The probe: what a file is, from its header and its metadata, and what
// converting it would cost, without decoding a pixel.
#include <string>
#include <vector>

#include "colour/colour.h"
#include "io/io.h"
#include "pipeline/pipeline.h"
#include "text.h"

namespace ravik {

namespace {

// Orientations 5 to 8 swap the sides, so a 4000x3000 picture with orientation 6 is shown as
// 3000x4000; any other value, even one out of range such as 0 or 9, leaves them as they are.
bool quarter_turn(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace

// False means the source could not be opened or read, and `out` is then still the empty report. A
// conversion that would be refused is no failure: the call returns true and the reason goes into
// `out.refusal`.
bool probe_source(const Options& options, const Source& source, ProbeReport& out, Result& result) {
    out = ProbeReport();
    InputStream in;
    const FormatRecord* format = open_source(source, in, result);
    if (!format) return false;
    const std::string cannot_decode = "process_file: cannot decode " + source.name();
    HeaderFacts facts;
    if (!format->read_header(in, facts) || facts.width == 0 || facts.height == 0) {
        fail(result, cannot_decode, in.ended_early() ? "truncated" : "the header cannot be read");
        return false;
    }
    ProbedMetadata probed;
    // The format's probe is optional; without one, `probed` keeps its defaults and the report
    // takes its frames and metadata from those.
    if (format->probe && !format->probe(in, probed)) {
        fail(result, cannot_decode, in.ended_early() ? "truncated" : "the metadata cannot be read");
        return false;
    }
    out.format = format->code;
    const int decoder_turn = facts.decoder_orientation;
    // The facts give the sides after the decoder's own turn, so the stored sides undo it: facts of
    // 3000x4000 with a decoder turn of 6 give a stored 4000x3000.
    const bool stored_turned = quarter_turn(decoder_turn);
    out.stored_width = stored_turned ? facts.height : facts.width;
    out.stored_height = stored_turned ? facts.width : facts.height;
    const bool shown_turned = quarter_turn(facts.orientation);
    out.width = shown_turned ? facts.height : facts.width;
    out.height = shown_turned ? facts.width : facts.height;
    // A turn the decoder makes itself wins over the one left to apply; the value is reported as
    // read, while plan_route takes one outside 1 to 8 as 1.
    out.orientation = decoder_turn != 1 ? decoder_turn : facts.orientation;
    out.alpha = !facts.opaque;
    out.depth = facts.depth;
    out.frames = probed.frames;
    const PictureMetadata& meta = probed.meta;
    out.has_profile = !meta.icc.empty();
    if (out.has_profile) out.profile = profile_description(meta.icc);
    out.exif = !meta.exif.empty();
    out.xmp = !meta.xmp.empty();
    out.gps = exif_has_gps(meta.exif.data(), meta.exif.size());

    // As a conversion into bytes would choose its output, by the options,
    // else the source's name, else its content.
    std::vector<uint8_t> unused;
    // A failure to choose an output lands here and not in `result`, so the probe still succeeds;
    // for an output without a format record, plan_route counts the costliest encoder.
    Result unknown;
    const FormatCode output = choose_output_format(options, source, format->code, Destination::buffer(&unused), unknown);
    const Route route = plan_route(*format, facts, in.size(), output, options);
    out.peak = route.peak;
    // The route's own refusal comes before the encoder's.
    out.refusal = !route.refusal.empty() ? route.refusal : route.encoder_refusal;
    return true;
}

// A picture without a profile gives null, one whose profile has an empty description gives "".
std::string probe_json(const std::string& name, const ProbeReport& r) {
    const auto number = [](uint64_t v) { return std::to_string(v); };
    const auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
    const char* title = format_title(r.format);
    return "{\"file\":" + json_string(name) + ",\"format\":" + json_string(title ? title : "") +
           ",\"width\":" + number(r.width) + ",\"height\":" + number(r.height) +
           ",\"stored_width\":" + number(r.stored_width) + ",\"stored_height\":" + number(r.stored_height) +
           ",\"orientation\":" + std::to_string(r.orientation) + ",\"alpha\":" + flag(r.alpha) +
           ",\"depth\":" + std::to_string(r.depth) + ",\"frames\":" + number(r.frames) +
           ",\"profile\":" + (r.has_profile ? json_string(r.profile) : std::string("null")) +
           ",\"exif\":" + flag(r.exif) + ",\"xmp\":" + flag(r.xmp) + ",\"gps\":" + flag(r.gps) +
           ",\"peak_bytes\":" + number(r.peak) +
           ",\"refusal\":" + (r.refusal.empty() ? std::string("null") : json_string(r.refusal)) + "}";
}

// The "error" key, absent from probe_json's object, tells the two apart.
std::string probe_failure_json(const std::string& name, const Result& result) {
    return "{\"file\":" + json_string(name) + ",\"error\":" + json_string(result.message) +
           ",\"reason\":" + json_string(result.reason) + "}";
}

}  // namespace ravik
