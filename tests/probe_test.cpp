// The probe: each field of ravik --probe against what independent tools
// read from the same file (exiftool, identify, heif-info, webpinfo,
// tiffinfo, with metadata written by exiftool and pages joined by tiffcp),
// the lines of files that cannot be probed, the cost it reports against
// the route a conversion plans, and that no pixel is decoded for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_shim.h"
#include "pipeline/pipeline.h"
#include "settings/settings.h"
#include "testutil.h"

namespace {

using testutil::CliResult;
using testutil::Picture;
using testutil::TempDir;

using Fields = std::map<std::string, std::string>;

// A flat JSON object's fields, each value as written (strings without
// their quotes, their escapes undone for '"' and '\\').
Fields json_fields(const std::string& line) {
    Fields out;
    size_t i = line.find('{');
    if (i == std::string::npos) return out;
    ++i;
    const auto string_at = [&](size_t& k) {
        std::string s;
        for (++k; k < line.size() && line[k] != '"'; ++k) {
            if (line[k] == '\\' && k + 1 < line.size()) ++k;
            s += line[k];
        }
        ++k;
        return s;
    };
    while (i < line.size() && line[i] == '"') {
        const std::string key = string_at(i);
        ++i;  // ':'
        if (line[i] == '"') {
            out[key] = string_at(i);
        } else {
            const size_t end = line.find_first_of(",}", i);
            out[key] = line.substr(i, end - i);
            i = end;
        }
        if (line[i] == ',') ++i;
    }
    return out;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool has_group(const std::map<std::string, std::string>& tags, const std::string& prefix) {
    return std::any_of(tags.begin(), tags.end(), [&](const auto& t) { return t.first.rfind(prefix, 0) == 0; });
}

std::string first_number(const std::string& text) { return text.substr(0, text.find(' ')); }

// What the tools read from a file, as the probe's fields.
Fields from_tools(const std::string& path) {
    const auto tags = testutil::exiftool(path);
    const auto tag = [&](const std::string& key, const std::string& otherwise = "") {
        const auto it = tags.find(key);
        return it == tags.end() ? otherwise : it->second;
    };
    Fields f;
    const std::string type = tag("File:FileType");
    static const std::map<std::string, std::string> kTitles = {
        {"JPEG", "JPEG"}, {"PNG", "PNG"},  {"WEBP", "WebP"}, {"Extended WEBP", "WebP"}, {"HEIC", "HEIC/HEIF"},
        {"AVIF", "AVIF"}, {"TIFF", "TIFF"}, {"GIF", "GIF"},   {"BMP", "BMP"}};
    f["format"] = kTitles.count(type) ? kTitles.at(type) : "?" + type;
    for (const char* group : {"File", "PNG", "RIFF", "IFD0", "GIF"}) {
        const std::string g = group;
        if (f.count("stored_width") || !tags.count(g + ":ImageWidth")) continue;
        f["stored_width"] = tag(g + ":ImageWidth");
        f["stored_height"] = tag(g + ":ImageHeight");
    }
    const bool heif = type == "HEIC" || type == "AVIF";
    // HEIF's rotation is anticlockwise; the EXIF numbers of those turns.
    static const std::map<std::string, std::string> kRotations = {{"0", "1"}, {"90", "8"}, {"180", "3"}, {"270", "6"}};
    f["orientation"] = heif ? kRotations.at(tag("QuickTime:Rotation", "0")) : tag("IFD0:Orientation", "1");
    const bool turned = std::atoi(f["orientation"].c_str()) >= 5;
    f["width"] = turned ? f["stored_height"] : f["stored_width"];
    f["height"] = turned ? f["stored_width"] : f["stored_height"];
    if (type == "JPEG")
        f["depth"] = tag("File:BitsPerSample");
    else if (type == "PNG")
        f["depth"] = tag("PNG:BitDepth");
    else if (type == "TIFF")
        f["depth"] = first_number(tag("IFD0:BitsPerSample"));
    else if (type == "HEIC")
        f["depth"] = tag("QuickTime:BitDepthLuma");
    else if (type == "AVIF")
        f["depth"] = testutil::command_output("heif-info -d '" + path + "'").find("high_bitdepth: 1") == std::string::npos
                         ? "8"
                         : "10";
    else
        f["depth"] = "8";
    if (type == "PNG") {
        const std::string colour = tag("PNG:ColorType");
        f["alpha"] = colour == "4" || colour == "6" || tags.count("PNG:Transparency") ? "true" : "false";
    } else if (type.find("WEBP") != std::string::npos) {
        const std::string info = testutil::command_output("webpinfo '" + path + "' 2>&1");
        f["alpha"] = info.find("Alpha: 1") != std::string::npos || info.find("Animation: 1") != std::string::npos
                         ? "true"
                         : "false";
    } else if (heif) {
        const std::string info = testutil::command_output("heif-info '" + path + "' 2>&1");
        f["alpha"] = info.find("alpha channel: yes") != std::string::npos ? "true" : "false";
    } else if (type == "TIFF") {
        f["alpha"] = tags.count("IFD0:ExtraSamples") ? "true" : "false";
    } else {
        // A GIF's screen may show through; a BMP of 32 bits a pixel may
        // carry alpha.
        f["alpha"] = type == "GIF" || tag("File:BitDepth") == "32" ? "true" : "false";
    }
    if (type == "TIFF") {
        const std::string info = testutil::command_output("tiffinfo '" + path + "' 2>/dev/null");
        size_t pages = 0;
        for (size_t at = info.find("=== TIFF directory"); at != std::string::npos;
             at = info.find("=== TIFF directory", at + 1))
            ++pages;
        f["frames"] = std::to_string(pages);
    } else {
        f["frames"] = std::to_string(split_lines(testutil::command_output("identify '" + path + "' 2>/dev/null")).size());
    }
    f["profile"] = tags.count("ICC_Profile:ProfileDescription") ? tag("ICC_Profile:ProfileDescription") : "null";
    f["exif"] = (type == "TIFF" ? false : has_group(tags, "IFD0:")) || has_group(tags, "ExifIFD:") ||
                        has_group(tags, "GPS:")
                    ? "true"
                    : "false";
    f["xmp"] = has_group(tags, "XMP-") ? "true" : "false";
    f["gps"] = has_group(tags, "GPS:") ? "true" : "false";
    return f;
}

// Every field but the cost, for a picture of every format read: plain,
// turned, deeper, with a profile, with transparency, animated, with EXIF,
// XMP and GPS written by exiftool, a TIFF of two pages.
TEST(Probe, FieldsAgreeWithIndependentTools) {
    TempDir dir;
    const auto fixture = [](const std::string& name) { return testutil::fixture(name); };
    std::vector<std::string> files = {
        fixture("metadata/orient-6.jpg"),  fixture("metadata/adobe.jpg"),    fixture("metadata/cmyk.jpg"),
        fixture("metadata/orient-8.png"),  fixture("metadata/adobe.png"),    fixture("rgba16.png"),
        fixture("gray8.png"),              fixture("metadata/orient-5.webp"), fixture("metadata/adobe.webp"),
        fixture("alpha.webp"),             fixture("lossless.webp"),         fixture("formats/anim.webp"),
        fixture("formats/plain.heic"),     fixture("formats/exif-rotated.heic"), fixture("formats/deep.heic"),
        fixture("formats/adobe.heic"),     fixture("formats/alpha.avif"),    fixture("formats/p3.avif"),
        fixture("formats/grid.avif"),      fixture("formats/orient.tif"),    fixture("formats/deep.tif"),
        fixture("formats/alpha.tif"),      fixture("formats/adobe.tif"),     fixture("formats/anim.gif"),
        fixture("formats/transparent.gif")};
    testutil::save_bmp(dir.file("plain.bmp"), testutil::photo(20, 10, true));
    files.push_back(dir.file("plain.bmp"));
    // Metadata added by an independent writer.
    const std::string tagged =
        "-XMP-dc:Title=probe -GPSLatitude=47.5 -GPSLatitudeRef=N -GPSLongitude=8.5 -GPSLongitudeRef=E";
    for (const char* name : {"metadata/orient-1.jpg", "metadata/orient-1.png", "metadata/orient-1.webp",
                             "formats/deep.tif", "formats/exif-rotated.heic"}) {
        const std::string source = fixture(name);
        const std::string copy = dir.file("tagged-" + source.substr(source.rfind('/') + 1));
        testutil::write_file(copy, testutil::read_file(source));
        ASSERT_EQ(std::system(("exiftool -q -overwrite_original " + tagged + " '" + copy + "'").c_str()), 0) << name;
        files.push_back(copy);
    }
    const std::string pages = dir.file("pages.tif");
    ASSERT_EQ(std::system(("tiffcp '" + fixture("formats/lzw.tif") + "' '" + fixture("formats/alpha.tif") + "' '" +
                           pages + "'")
                              .c_str()),
              0);
    files.push_back(pages);

    std::vector<std::string> args = {"--probe"};
    args.insert(args.end(), files.begin(), files.end());
    const CliResult r = testutil::run_cli(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i] + "\n" + lines[i]);
        const Fields got = json_fields(lines[i]);
        EXPECT_EQ(got.at("file"), files[i]);
        for (const auto& [key, want] : from_tools(files[i])) EXPECT_EQ(got.at(key), want) << key;
        EXPECT_GT(std::strtoull(got.at("peak_bytes").c_str(), nullptr, 10), 0u);
        EXPECT_EQ(got.at("refusal"), "null");
    }
}

// JPEG XL, which ImageMagick 6 does not read: each field against jxlinfo
// (the header's size, orientation, depth and alpha; the frames shown, a
// still's layers one) and exiftool (the Exif and xml boxes; exiftool
// leaves Brotli-compressed ones, which the metadata tests check).
TEST(Probe, JpegXlAgreesWithJxlinfoAndExiftool) {
    for (const char* name : {"plain", "alpha", "deep", "rotated", "anim", "layers", "exif-xmp"}) {
        const std::string path = testutil::fixture(std::string("formats/") + name + ".jxl");
        SCOPED_TRACE(path);
        const CliResult r = testutil::run_cli({"--probe", path});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Fields got = json_fields(r.out);
        const std::string info = testutil::command_output("jxlinfo '" + path + "'");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            info, m, std::regex("JPEG XL (image|animation), ([0-9]+)x([0-9]+), .*, ([0-9]+)-bit ([A-Za-z+]+)\n")))
            << info;
        std::smatch turn;
        const std::string orientation =
            std::regex_search(info, turn, std::regex("Orientation: ([1-8])")) ? turn[1].str() : "1";
        const bool turned = orientation >= "5";
        size_t frames = 0;
        for (size_t at = info.find("\nframe:"); at != std::string::npos; at = info.find("\nframe:", at + 1)) ++frames;
        const auto tags = testutil::exiftool(path);
        EXPECT_EQ(got.at("format"), "JPEG XL");
        EXPECT_EQ(got.at("stored_width"), m[2].str());
        EXPECT_EQ(got.at("stored_height"), m[3].str());
        EXPECT_EQ(got.at("width"), turned ? m[3].str() : m[2].str());
        EXPECT_EQ(got.at("orientation"), orientation);
        EXPECT_EQ(got.at("depth"), m[4].str());
        EXPECT_EQ(got.at("alpha"), m[5].str().find('A') != std::string::npos ? "true" : "false");
        EXPECT_EQ(got.at("frames"), std::to_string(std::max<size_t>(frames, 1)));
        EXPECT_EQ(got.at("exif"), has_group(tags, "IFD0:") || has_group(tags, "ExifIFD:") ? "true" : "false");
        EXPECT_EQ(got.at("xmp"), has_group(tags, "XMP-") ? "true" : "false");
        EXPECT_EQ(got.at("gps"), has_group(tags, "GPS:") ? "true" : "false");
        EXPECT_EQ(got.at("refusal"), "null");
    }
}

// The turn of a HEIF picture rotated and then mirrored (irot, imir) is the
// one that makes the stored picture into what heif-convert shows.
TEST(Probe, HeifTurnsComposeAsTheDecoderShowsThem) {
    const std::string rotated = testutil::fixture("formats/rotated.heic");
    const Fields got = json_fields(testutil::run_cli({"--probe", rotated}).out);
    ASSERT_EQ(got.at("orientation"), "5");
    // The stored picture is plain.heic's (the same coded picture, without the boxes).
    const Picture stored = testutil::load(testutil::fixture("formats/plain.heic.png"));
    const Picture shown = testutil::load(testutil::fixture("formats/rotated.heic.png"));
    ASSERT_EQ(shown.width, stored.height);
    ASSERT_EQ(shown.height, stored.width);
    EXPECT_EQ(got.at("width"), std::to_string(shown.width));
    EXPECT_EQ(got.at("stored_width"), std::to_string(stored.width));
    // Orientation 5, the transpose: shown (x, y) is stored (y, x).
    bool same = true;
    for (int y = 0; y < shown.height && same; ++y)
        for (int x = 0; x < shown.width && same; ++x) same = std::equal(shown.at(x, y), shown.at(x, y) + 4, stored.at(y, x));
    EXPECT_TRUE(same);
}

// A file that cannot be probed has a line with its error and reason, in
// its place among the others, and makes the status 1; standard input is
// probed as '-'; a name that is not UTF-8 comes back byte for byte as
// Python's surrogate escapes read it.
TEST(Probe, FailuresHaveTheirOwnLines) {
    TempDir dir;
    const std::string good = testutil::fixture("metadata/orient-6.jpg");
    testutil::write_file(dir.file("notes.txt"), "not a picture");
    testutil::write_file(dir.file("cut.png"), testutil::read_file(testutil::fixture("gray8.png")).substr(0, 20));
    const std::string odd = dir.file("caf\xE9.jpg");
    testutil::write_file(odd, testutil::read_file(good));
    const CliResult r = testutil::run_cli({"--probe", dir.file("missing.jpg"), good, dir.file("notes.txt"),
                                           dir.file("cut.png"), odd});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "{\"file\":\"" + dir.file("missing.jpg") + "\",\"error\":\"process_file: cannot read " +
                            dir.file("missing.jpg") + "\",\"reason\":\"No such file or directory\"}");
    EXPECT_EQ(json_fields(lines[1]).at("format"), "JPEG");
    EXPECT_EQ(lines[2], "{\"file\":\"" + dir.file("notes.txt") + "\",\"error\":\"process_file: unsupported image " +
                            "format: " + dir.file("notes.txt") + "\",\"reason\":\"not a picture ravik reads (JPEG, " +
                            "PNG, BMP, WebP, AVIF, HEIC/HEIF, GIF, TIFF and JPEG XL)\"}");
    EXPECT_EQ(json_fields(lines[3]).at("error"), "process_file: cannot decode " + dir.file("cut.png"));
    EXPECT_EQ(lines[4].substr(0, lines[4].find(',')), "{\"file\":\"" + dir.file("caf") + "\\udce9.jpg\"");
    EXPECT_EQ(json_fields(lines[4]).at("width"), "32");

    const std::string piped = testutil::command_output("'" RAVIK_CLI_PATH "' --probe - < '" + good + "'");
    const Fields from_stdin = json_fields(piped);
    EXPECT_EQ(from_stdin.at("file"), "-");
    EXPECT_EQ(from_stdin.at("width"), "32");
    EXPECT_EQ(testutil::run_cli({"--probe"}).exit_code, 2);
}

// The cost is the peak the route of that conversion plans, under the
// options given with --probe; a picture over the limits is described and
// its refusal given.
TEST(Probe, ThePeakIsTheConversionsOwn) {
    TempDir dir;
    const std::string in = dir.file("in.png");
    testutil::save_png(in, testutil::photo(600, 400, false));
    struct Case {
        std::vector<std::string> options;
        void (*set)(ravik::Options&);
    } cases[] = {
        {{}, [](ravik::Options&) {}},
        {{"-r", "100", "-f", "webp"},
         [](ravik::Options& o) {
             o.max_width = o.max_height = 100;
             o.format = ravik::kFormatWebp;
         }},
        {{"-f", "jpeg", "--progressive"},
         [](ravik::Options& o) {
             o.format = ravik::kFormatJpeg;
             o.encoder.progressive = true;
         }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--probe"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(in);
        const Fields got = json_fields(testutil::run_cli(args).out);
        ravik::Options options = ravik::face_defaults();
        c.set(options);
        ravik::Route route;
        ravik::ConvertControl control;
        control.route = &route;
        std::vector<uint8_t> out;
        ASSERT_TRUE(ravik::convert_with(control, options, ravik::Source::file(in), ravik::Destination::buffer(&out)).ok);
        EXPECT_EQ(got.at("peak_bytes"), std::to_string(route.peak)) << c.options.size();
    }
    const Fields limited = json_fields(testutil::run_cli({"--probe", "--max-pixels", "1000", in}).out);
    EXPECT_EQ(limited.at("refusal"), "600x400 is over the 1000-pixel limit");
    EXPECT_EQ(limited.at("width"), "600");
}

// The probe of a 24 MP JPEG and PNG holds a small part of the picture, and
// one of a header claiming 60000 x 60000 pixels over a few bytes is
// described as it is.
TEST(Probe, NoPixelIsDecoded) {
    TempDir dir;
    const Picture big = testutil::photo(6000, 4000, true);
    testutil::save_jpeg(dir.file("big.jpg"), big, 80);
    testutil::save_png(dir.file("big.png"), big);
    for (const char* name : {"big.jpg", "big.png"}) {
        ravik::ProbeReport report;
        ravik::Result r;
        alloc_shim_arm(0);
        const bool ok = ravik::probe_source(ravik::face_defaults(), ravik::Source::file(dir.file(name)), report, r);
        const alloc_shim_stats st = alloc_shim_disarm();
        ASSERT_TRUE(ok) << ravik::describe(r);
        EXPECT_EQ(report.width, 6000u);
        EXPECT_LT(st.peak_bytes, size_t{2} << 20) << name;
    }
    std::string claim = testutil::read_file(dir.file("big.jpg")).substr(0, 2000);
    const size_t frame = claim.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    claim[frame + 5] = claim[frame + 7] = static_cast<char>(60000 >> 8);
    claim[frame + 6] = claim[frame + 8] = static_cast<char>(60000 & 255);
    testutil::write_file(dir.file("claim.jpg"), claim);
    const Fields got = json_fields(testutil::run_cli({"--probe", dir.file("claim.jpg")}).out);
    EXPECT_EQ(got.at("width"), "60000");
    EXPECT_EQ(got.at("refusal"), "60000x60000 is over the 16384x16384-pixel limit");
}

}  // namespace
