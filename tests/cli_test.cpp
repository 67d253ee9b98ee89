// The command-line tool converting one file: exit code, stdout and stderr.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <set>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "ravik.h"
#include "testutil.h"

using testutil::CliResult;
using testutil::Picture;
using testutil::TempDir;

namespace {

// UsageErrors compares stderr as a whole string, so this line has to match the tool's output
// exactly, newline included.
const char* const kTryHelp = "Try 'ravik --help' for more information.\n";

// The format is judged from the bytes of the file and not from its name, which is how a case such
// as "-f webp" with the output b.png can be told from a real PNG.
ravik::FormatCode written_format(const std::string& path) {
    const std::string bytes = testutil::read_file(path);
    return ravik::detect_format(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and its
// own in.png, and files left by one test cannot satisfy the checks of another.
class Cli : public ::testing::Test {
protected:
    // Runs once the members are constructed, so the folder and the picture are ready when the
    // input is saved.
    void SetUp() override {
        in = dir.file("in.png");
        testutil::save_png(in, picture);
    }
    TempDir dir;
    // The sizes expected in the tests follow from this 40x30 picture, a 4:3 shape; changing it
    // means working out the resize results and the pixel limit message again.
    const Picture picture = testutil::gradient(40, 30, false);
    std::string in;
};

TEST_F(Cli, ConvertsWithStats) {
    const std::string out = dir.file("out.jpg");
    // A zero side is left free and follows the picture's shape: 20 wide gives a height of 30 * 20
    // / 40 = 15.
    const CliResult r = testutil::run_cli({"--stats", "-r", "20x0", in, out});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // The byte counts are the sizes of the files on disk, and the whole of stdout is compared, so
    // an additional field or another line would fail here.
    EXPECT_EQ(r.out, "{\"processed\":1,\"failed\":0,\"total_input_bytes\":" +
                         std::to_string(testutil::read_file(in).size()) + ",\"total_output_bytes\":" +
                         std::to_string(testutil::read_file(out).size()) + "}\n");
    // No format was asked for, so the .jpg ending of the output decided it.
    EXPECT_EQ(written_format(out), ravik::kFormatJpeg);
    const Picture p = testutil::load(out);
    EXPECT_EQ(p.width, 20);
    EXPECT_EQ(p.height, 15);
}

// Each option reaches the library: the written file shows it.
TEST_F(Cli, OptionsReachTheLibrary) {
    // Without -f, or with "auto", the ending of the output decides the format; any other -f wins
    // over the ending, and "d" has no ending to fall back on. A resize is a box to fit into: 0x10
    // gives 40 * 10 / 30 = 13.3, so 13 wide, and 0x0 limits neither side.
    const struct {
        std::vector<std::string> options;
        const char* output;
        ravik::FormatCode written;
        int width, height;
    } cases[] = {
        {{}, "a.webp", ravik::kFormatWebp, 40, 30},
        {{"-f", "webp"}, "b.png", ravik::kFormatWebp, 40, 30},
        {{"--format=png"}, "c.jpg", ravik::kFormatPng, 40, 30},
        {{"--format", "jpeg"}, "d", ravik::kFormatJpeg, 40, 30},
        {{"-f", "auto"}, "e.bmp", ravik::kFormatBmp, 40, 30},
        {{"--resize", "0x10"}, "f.png", ravik::kFormatPng, 13, 10},
        {{"-r", "800x600"}, "g.png", ravik::kFormatPng, 40, 30},  // never enlarged
        {{"-r", "0x0"}, "h.png", ravik::kFormatPng, 40, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = c.options;
        const std::string out = dir.file(c.output);
        // The paths go after the options, and into a copy because the table is const.
        args.insert(args.end(), {in, out});
        const CliResult r = testutil::run_cli(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(written_format(out), c.written);
        const Picture p = testutil::load(out);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
    }

    // Quality 0 is a valid choice; JPEG writes it at quality 1 (with the
    // standard Huffman tables, as the C interface does).
    const std::string out = dir.file("q0.jpg"), ref = dir.file("ref.jpg");
    // The expected file is made by the library in this process. Its settings persist from call to
    // call, so they are reset before quality 1 is set; otherwise an earlier test's choices could
    // leak into the reference.
    EXPECT_EQ(testutil::run_cli({"-q", "0", "--huffman", "standard", in, out}).exit_code, 0);
    ravik_reset();
    ravik_set_quality(1);
    ASSERT_EQ(ravik_process_file(in.c_str(), ref.c_str()), 1) << ravik_last_error();
    // Compared inside EXPECT_TRUE, so a mismatch does not print two binary files.
    EXPECT_TRUE(testutil::read_file(out) == testutil::read_file(ref));
}

// The tool run as the user nobody (setpriv), stdout unused.
CliResult run_as_nobody(const std::vector<std::string>& args, const std::string& err_file) {
    // The command goes through a shell, with each argument in single quotes; an argument must
    // therefore not contain a single quote itself.
    std::string command = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " RAVIK_CLI_PATH;
    for (const std::string& a : args) command += " '" + a + "'";
    // The shell opens the redirections before setpriv changes the user, so nobody needs no right
    // to write the error file. A status that is not a normal exit, including a failure of system()
    // itself, becomes -1, which no case expects.
    const int status = std::system((command + " 2>'" + err_file + "' </dev/null >/dev/null").c_str());
    CliResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = testutil::read_file(err_file);
    return r;
}

// Every failure line says why after the message, alone and through -j
// (where the reason travels from the worker with its message). The C
// interface's error text stays the message alone.
TEST_F(Cli, FailureLinesGiveTheReason) {
    const std::string png = testutil::read_file(in);
    std::string huge = png;
    // In a PNG the width and height are two big-endian 32-bit numbers at offset 16, after the
    // 8-byte signature and the 8 bytes of the IHDR chunk's length and type. The explicit length 8
    // is needed because the literal starts with a zero byte. The pixel data stays that of the
    // small picture, so the size has to be refused from the header.
    huge.replace(16, 8, std::string("\x00\x00\x4e\x20\x00\x00\x3a\x98", 8));  // 20000 x 15000 in the header
    testutil::write_file(dir.file("huge.png"), huge);
    testutil::write_file(dir.file("empty.png"), "");
    // Half of the file keeps its start, so the format is still recognised and the failure is one
    // of decoding, unlike words.png.
    testutil::write_file(dir.file("cut.png"), png.substr(0, png.size() / 2));
    const std::string jpeg = testutil::read_file(testutil::fixture("progressive.jpg"));
    testutil::write_file(dir.file("cut.jpg"), jpeg.substr(0, jpeg.size() / 2));
    testutil::write_file(dir.file("words.png"), "just some words");
    // Nothing opens this pipe for writing, so a plain blocking open for reading would hang; the
    // case expects it to be refused by its type instead.
    ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
    // 16384 is just within the decoder's limit for a side and one more than WebP can hold, so
    // reading succeeds and only the writing fails.
    testutil::save_png(dir.file("wide.png"), testutil::solid(16384, 1, 9, 9, 9));
    // Used as if it were a folder in "file/o.png", which makes the system report "Not a
    // directory".
    testutil::write_file(dir.file("file"), "a file, not a folder");
    const std::string ppm = testutil::fixture("unsupported.ppm");
    // Root reads and writes whatever the modes say: the permission cases
    // then run as nobody, where setpriv can make it so.
    const bool as_nobody = geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
    // False only for root without setpriv. The permission cases then get an empty reason, and the
    // loop skips them.
    const bool no_permissions = geteuid() != 0 || as_nobody;
    if (as_nobody) {
        // The user nobody must be able to enter the folder and read in.png; otherwise the
        // "ro/o.png" case would fail on its input and never reach the output it is about.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    }
    testutil::write_file(dir.file("locked.png"), png);
    // The mode is taken away after the bytes are written, so this also works for an ordinary user.
    ASSERT_EQ(chmod(dir.file("locked.png").c_str(), 0), 0);
    // Mode 0555 lets the folder be entered and listed, but no file can be created in it.
    ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0555), 0);

    // The output "o.png" is a placeholder for cases that fail before anything is written; the loop
    // turns it into a path below out/. The locked.png case also has an output that cannot be
    // written, and so checks that the input is the one reported.
    const struct {
        std::string input, output;
        std::vector<std::string> options;
        std::string message, reason;
        bool input_fault;  // also checked in a run with -j
    } cases[] = {
        {dir.file("none.png"), "o.png", {}, "cannot read " + dir.file("none.png"), "No such file or directory", true},
        {dir.file("empty.png"), "o.png", {}, "cannot read " + dir.file("empty.png"), "empty file", true},
        {dir.file("fifo.png"), "o.png", {}, "cannot read " + dir.file("fifo.png"), "not a regular file", true},
        {dir.file("huge.png"), "o.png", {}, "cannot decode " + dir.file("huge.png"),
         "20000x15000 is over the 16384x16384-pixel limit", true},
        {in, "o.png", {"--max-pixels", "1000"}, "cannot decode " + in, "40x30 is over the 1000-pixel limit", false},
        {in, "o.png", {"--max-memory", "1K"}, "cannot decode " + in, "needs 2.3 MB, over the 1024 bytes memory limit",
         false},
        {dir.file("cut.png"), "o.png", {}, "cannot decode " + dir.file("cut.png"), "truncated", true},
        {dir.file("cut.jpg"), "o.png", {}, "cannot decode " + dir.file("cut.jpg"), "truncated", true},
        {ppm, "o.png", {}, "unsupported image format: " + ppm,
         "a PNM picture (ravik reads JPEG, PNG, BMP, WebP, AVIF, HEIC/HEIF, GIF, TIFF and JPEG XL)", true},
        {dir.file("words.png"), "o.png", {}, "unsupported image format: " + dir.file("words.png"),
         "not a picture ravik reads (JPEG, PNG, BMP, WebP, AVIF, HEIC/HEIF, GIF, TIFF and JPEG XL)", true},
        {dir.file("wide.png"), dir.file("o.webp"), {}, "cannot write " + dir.file("o.webp"),
         "WebP pictures are at most 16383 pixels wide", false},
        {in, "/dev/full", {"-f", "png"}, "cannot write /dev/full", "No space left on device", false},
        {in, dir.file("no/such/o.png"), {}, "cannot write " + dir.file("no/such/o.png"), "No such file or directory",
         false},
        {in, dir.file("file/o.png"), {}, "cannot write " + dir.file("file/o.png"), "Not a directory", false},
        {dir.file("locked.png"), dir.file("ro/o.png"), {}, "cannot read " + dir.file("locked.png"),
         no_permissions ? "Permission denied" : "", false},
        {in, dir.file("ro/o.png"), {}, "cannot write " + dir.file("ro/o.png"),
         no_permissions ? "Permission denied" : "", false},
    };
    // Grows into one command line: the options, then each input marked input_fault, and last the
    // output folder.
    std::vector<std::string> several = {"-j", "4"};
    std::set<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.reason.empty()) continue;  // a permission case, run as root
        std::vector<std::string> args = c.options;
        const std::string output = c.output == "o.png" ? dir.file("out/o.png") : c.output;
        args.insert(args.end(), {c.input, output});
        const bool permission = c.reason == "Permission denied";
        // Only root has to change user; an ordinary user is already refused by the file modes and
        // runs the tool directly.
        const CliResult r = permission && as_nobody ? run_as_nobody(args, dir.file("err")) : testutil::run_cli(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ravik: process_file: " + c.message + ": " + c.reason + "\n");
        // The C interface's text is the message alone.
        ravik_init();
        // Cases with options are left out because those options were given to the tool and not to
        // the library in this process. Permission cases are left out because this process may be
        // root, for whom they would succeed.
        if (c.options.empty() && !permission) {
            EXPECT_EQ(ravik_process_file(c.input.c_str(), output.c_str()), 0);
            EXPECT_EQ(std::string(ravik_last_error()), "process_file: " + c.message);
        }
        // Options hold for a whole run, so a case that needs its own cannot join the shared one;
        // these cases fail because of the input alone.
        if (c.input_fault) {
            several.push_back(c.input);
            expected.insert("ravik: process_file: " + c.message + ": " + c.reason);
        }
    }
    several.push_back(dir.file("many"));
    const CliResult r = testutil::run_cli(several);
    EXPECT_EQ(r.exit_code, 1);
    // Workers finish in no fixed order, so the lines are compared without regard to order, while a
    // multiset still notices a message printed twice. Eight cases are marked input_fault, so the
    // summary taken out first reads "8 of 8 files failed".
    std::multiset<std::string> got = testutil::lines(r.err);
    got.erase("ravik: run: " + std::to_string(expected.size()) + " of " + std::to_string(expected.size()) +
              " files failed");
    EXPECT_EQ(got, std::multiset<std::string>(expected.begin(), expected.end())) << r.err;
}

TEST_F(Cli, FailedConversionExits1WithTheLibraryMessage) {
    const std::string missing = dir.file("missing.png"), unsupported = testutil::fixture("unsupported.ppm");
    const std::string out = dir.file("out.png");
    const struct {
        std::string input;
        std::string message;
    } cases[] = {
        {missing, "process_file: cannot read " + missing + ": No such file or directory"},
        {unsupported, "process_file: unsupported image format: " + unsupported +
                          ": a PNM picture (ravik reads JPEG, PNG, BMP, WebP, AVIF, HEIC/HEIF, GIF, TIFF and JPEG XL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const CliResult r = testutil::run_cli({c.input, out});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ravik: " + c.message + "\n");
    }
    // Both cases share this output path, so one check after the loop shows that neither left a
    // file behind.
    EXPECT_FALSE(testutil::exists(out));

    // The statistics line is printed even when the only conversion fails. With a single file, all
    // counters are expected to stay 0, "failed" included, so the failure shows in the exit code
    // and on stderr.
    const CliResult r = testutil::run_cli({"--stats", in, dir.file("no/dir/out.png")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ravik: process_file: cannot write " + dir.file("no/dir/out.png") + ": No such file or directory\n");
    EXPECT_EQ(r.out, "{\"processed\":0,\"failed\":0,\"total_input_bytes\":0,\"total_output_bytes\":0}\n");
}

// Bad usage exits 2 with one clear line and a pointer to --help, and
// converts nothing.
TEST_F(Cli, UsageErrors) {
    const std::string out = dir.file("out.png");
    // Values with a leading dash, such as "-5" or "-1x500", are taken as the option's argument and
    // refused as values, not as unknown options. In the cluster "-zq" only the unknown letter is
    // named. An empty value is an error and does not mean the default. TIFF can be read but is not
    // an output format, and the watermark of 256 bytes is one over the limit.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "missing INPUT or OUTPUT"},
        {{in}, "missing INPUT or OUTPUT"},
        {{"-r", "-1x500", in, out}, "invalid --resize '-1x500' (expected N or WxH, e.g. 800, 800x600, 800x0 or 0x300)"},
        {{"-r", "800x", in, out}, "invalid --resize '800x' (expected N or WxH, e.g. 800, 800x600, 800x0 or 0x300)"},
        {{"-r", "x600", in, out}, "invalid --resize 'x600' (expected N or WxH, e.g. 800, 800x600, 800x0 or 0x300)"},
        {{"--resize=8x6x4", in, out}, "invalid --resize '8x6x4' (expected N or WxH, e.g. 800, 800x600, 800x0 or 0x300)"},
        {{"-f", "tiff", in, out}, "invalid --format 'tiff' (expected auto, jpeg (or jpg), png, webp, bmp, avif, gif or jxl)"},
        {{"-f", "", in, out}, "invalid --format '' (expected auto, jpeg (or jpg), png, webp, bmp, avif, gif or jxl)"},
        {{"-q", "101", in, out}, "invalid --quality '101' (expected an integer from 0 to 100)"},
        {{"-q", "-5", in, out}, "invalid --quality '-5' (expected an integer from 0 to 100)"},
        {{"--quality", "high", in, out}, "invalid --quality 'high' (expected an integer from 0 to 100)"},
        {{"-q", "9.5", in, out}, "invalid --quality '9.5' (expected an integer from 0 to 100)"},
        {{"--png-level", "10", in, out}, "invalid --png-level '10' (expected an integer from 0 to 9)"},
        {{"--png-level=-1", in, out}, "invalid --png-level '-1' (expected an integer from 0 to 9)"},
        {{"--bogus", in, out}, "unknown option '--bogus'"},
        {{"-z", in, out}, "unknown option '-z'"},
        {{"-zq", "5", in, out}, "unknown option '-z'"},
        {{"--stats", "-zq", "5", in, out}, "unknown option '-z'"},
        {{in, out, "-r"}, "option '-r' needs an argument"},
        {{in, out, "--quality"}, "option '--quality' needs an argument"},
        {{"-r", "-5", in, out}, "invalid --resize '-5' (expected N or WxH, e.g. 800, 800x600, 800x0 or 0x300)"},
        {{"-q", "+5", in, out}, "invalid --quality '+5' (expected an integer from 0 to 100)"},
        {{"--watermark", std::string(256, 'w'), in, out},
         "invalid --watermark '" + std::string(256, 'w') + "' (the text must be at most 255 bytes)"},
        {{"--sandbox=no", in, out}, "invalid --sandbox 'no' (expected on or off)"},
        {{"--sandbox", "", in, out}, "invalid --sandbox '' (expected on or off)"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The brackets keep empty arguments visible in a failure message.
        for (const std::string& a : c.args) shown += "[" + a + "]";
        SCOPED_TRACE(shown);
        const CliResult r = testutil::run_cli(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ravik: " + c.message + "\n" + kTryHelp);
        // The cases share one folder, so a file written by one of them would make the later ones
        // fail here too; the first failure is the one to look at.
        EXPECT_FALSE(testutil::exists(out));
    }
}

TEST_F(Cli, HelpAndVersion) {
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        const CliResult r = testutil::run_cli({flag});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can only match at the very start, so this tests for a prefix; the
        // rest of the help text may change freely as long as it names the options below.
        EXPECT_EQ(r.out.rfind("Usage: ravik [options] INPUT OUTPUT\n", 0), 0u) << r.out;
        for (const char* option : {"--resize", "--format", "--quality", "--stats", "--sandbox", "--help", "--version"})
            EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    // The codec versions as pkg-config gave them to the build, the headers
    // of the very libraries the CLI runs with on this machine.
    const CliResult r = testutil::run_cli({"--version"});
    // giflib's header gives its version as three numbers, which are joined here at run time; the
    // other codec versions are string literals that the compiler joins with the text around them.
    const std::string gif_version = std::to_string(GIFLIB_MAJOR) + "." + std::to_string(GIFLIB_MINOR) + "." +
                                    std::to_string(GIFLIB_RELEASE);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // The whole output is compared, so adding a library to --version, or changing the order or the
    // notes in parentheses, needs the same change here.
    EXPECT_EQ(r.out, "ravik " + std::to_string(RAVIK_VERSION_MAJOR) + "." + std::to_string(RAVIK_VERSION_MINOR) +
                         "." + std::to_string(RAVIK_VERSION_PATCH) +
                         "\nlibjpeg-turbo " RAVIK_PKG_JPEG_VERSION " (headers at build time)\nlibpng " RAVIK_PKG_PNG_VERSION
                         "\nlibwebp " RAVIK_PKG_WEBP_VERSION "\nzimg " RAVIK_PKG_ZIMG_VERSION
                         "\nlcms2 " RAVIK_PKG_LCMS2_VERSION "\nlibdeflate " RAVIK_PKG_DEFLATE_VERSION
                         " (headers at build time)\nzlib " RAVIK_PKG_ZLIB_VERSION "\nlibheif " RAVIK_PKG_HEIF_VERSION
                         "\nlibde265 " RAVIK_PKG_DE265_VERSION
                         "\naom " RAVIK_PKG_AOM_VERSION "\ngiflib " + gif_version +
                         " (headers at build time)\nlibtiff " RAVIK_PKG_TIFF_VERSION
                         "\nlibimagequant " RAVIK_PKG_IMAGEQUANT_VERSION " (headers at build time)\nlibjxl " RAVIK_PKG_JXL_VERSION "\n");
}

}  // namespace
