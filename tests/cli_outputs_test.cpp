// The CLI's several outputs per picture (--sizes, --formats): names with the
// outputs' sizes, folder and template OUTPUTs, an entry per output for
// --update, clashes and failures, and what is refused before any work.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::TempDir;

const char* const kTryHelp = "Try 'ravik --help' for more information.\n";

std::string make_dir(const TempDir& t, const std::string& name) {
    const std::string dir = t.file(name);
    std::filesystem::create_directories(dir);
    return dir;
}

uint64_t size_of(const std::string& path) { return testutil::read_file(path).size(); }

// Every size in every format of every picture, from one decode each: the
// files, their sizes as an independent decoder sees them, the bytes of a
// conversion of its own, and the statistics counting outputs (each input's
// bytes once), in worker processes and in this one alike, through a tree
// (-R). A picture smaller than both sizes makes its output once.
TEST(CliOutputs, FolderRunWritesEverySizeInEveryFormat) {
    TempDir t;
    const std::string in = make_dir(t, "in");
    testutil::save_jpeg(in + "/a.jpg", testutil::photo(1200, 800, true), 90);
    make_dir(t, "in/sub");
    testutil::save_png(in + "/sub/b.png", testutil::photo(300, 200, false));
    const std::set<std::string> names = {"a-400.jpg", "a-400.webp", "a-800.jpg", "a-800.webp", "sub/b-300.jpg",
                                         "sub/b-300.webp"};
    std::string stats;
    for (const char* sandbox : {"--sandbox=on", "--sandbox=off"}) {
        SCOPED_TRACE(sandbox);
        const std::string out = t.file(std::string("out") + sandbox);
        const auto r = testutil::run_cli(
            {sandbox, "-j", "2", "-R", "--stats", "--sizes", "400,800", "--formats", "jpeg,webp", in, out});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "ravik: skipped 2: 2 outputs the same as other sizes\n");
        EXPECT_EQ(testutil::names_in(out),
                  (std::set<std::string>{"a-400.jpg", "a-400.webp", "a-800.jpg", "a-800.webp", "sub"}));
        EXPECT_EQ(testutil::names_in(out + "/sub"), (std::set<std::string>{"b-300.jpg", "b-300.webp"}));
        uint64_t written = 0;
        for (const std::string& name : names) written += size_of(out + "/" + name);
        EXPECT_EQ(r.out, "{\"processed\":6,\"failed\":0,\"total_input_bytes\":" +
                             std::to_string(size_of(in + "/a.jpg") + size_of(in + "/sub/b.png")) +
                             ",\"total_output_bytes\":" + std::to_string(written) + "}\n");
        if (!stats.empty()) {
            EXPECT_EQ(r.out, stats);
        }
        stats = r.out;
        const testutil::Picture p = testutil::load(out + "/a-400.webp");
        EXPECT_EQ(p.width, 400);
        EXPECT_EQ(p.height, 267);
        EXPECT_EQ(testutil::load(out + "/sub/b-300.jpg").height, 200);
    }
    const auto single = testutil::run_cli({"-r", "800", in + "/a.jpg", t.file("single.webp")});
    ASSERT_EQ(single.exit_code, 0) << single.err;
    EXPECT_TRUE(testutil::read_file(t.file("single.webp")) == testutil::read_file(t.file("out--sandbox=on/a-800.webp")));
    EXPECT_TRUE(testutil::read_file(t.file("out--sandbox=on/a-400.jpg")) ==
                testutil::read_file(t.file("out--sandbox=off/a-400.jpg")));
}

// One INPUT: into a folder (created) or named by an OUTPUT template;
// several INPUTs into a folder.
TEST(CliOutputs, OneInputIntoAFolderOrATemplate) {
    TempDir t;
    testutil::save_jpeg(t.file("photo.jpg"), testutil::photo(600, 900, true), 90);
    auto r = testutil::run_cli({"--sizes", "300,0x450", t.file("photo.jpg"), t.file("thumbs/hero-%wx%h.%e")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testutil::names_in(t.file("thumbs")), (std::set<std::string>{"hero-200x300.jpg", "hero-300x450.jpg"}));
    EXPECT_EQ(testutil::load(t.file("thumbs/hero-200x300.jpg")).width, 200);

    r = testutil::run_cli({"--formats", "webp,png", t.file("photo.jpg"), t.file("both")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testutil::names_in(t.file("both")), (std::set<std::string>{"photo.png", "photo.webp"}));
    EXPECT_EQ(testutil::load(t.file("both/photo.png")).width, 600);

    testutil::save_png(t.file("wide.png"), testutil::photo(300, 200, false));
    r = testutil::run_cli({"--sizes", "100,200", t.file("photo.jpg"), t.file("wide.png"), t.file("many")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(testutil::names_in(t.file("many")),
              (std::set<std::string>{"photo-67.jpg", "photo-133.jpg", "wide-100.png", "wide-200.png"}));
    EXPECT_EQ(testutil::load(t.file("many/wide-200.png")).height, 133);
}

// --update and the clash rule take each output on its own: an output that
// is up to date is left, a missing one of the same picture written; an
// output whose name another picture's output has fails alone.
TEST(CliOutputs, UpdateAndClashesPerOutputName) {
    TempDir t;
    const std::string in = make_dir(t, "in"), out = t.file("out");
    testutil::save_jpeg(in + "/a.jpg", testutil::photo(800, 600, true), 90);
    testutil::save_png(in + "/b.png", testutil::photo(400, 300, true));
    const std::vector<std::string> args = {"--sizes", "200,400", "-o", "x-%wx%h.%e", "-f", "webp"};
    std::vector<std::string> run = args;
    run.insert(run.end(), {in, out});
    auto r = testutil::run_cli(run);
    EXPECT_EQ(r.exit_code, 1);
    // b's outputs, 200x150 and 400x300, have a's names.
    EXPECT_EQ(r.err, "ravik: run: output name already taken " + out + "/x-200x150.webp\n"
                     "ravik: run: output name already taken " + out + "/x-400x300.webp\n"
                     "ravik: run: 2 of 4 files failed\n");
    EXPECT_EQ(testutil::names_in(out), (std::set<std::string>{"x-200x150.webp", "x-400x300.webp"}));
    EXPECT_EQ(testutil::load(out + "/x-400x300.webp").width, 400);

    std::filesystem::remove(in + "/b.png");
    std::filesystem::remove(out + "/x-200x150.webp");
    run = args;
    run.insert(run.end(), {"--update", "--verbose", "--stats", in, out});
    r = testutil::run_cli(run);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "ravik: skipped a.jpg (x-400x300.webp): up to date (--update)\n"
                     "ravik: skipped 1: 1 up to date (--update)\n");
    EXPECT_EQ(r.out.rfind("{\"processed\":1,\"failed\":0,", 0), 0u) << r.out;
    EXPECT_EQ(testutil::load(out + "/x-200x150.webp").width, 200);
}

// An output that fails alone (too wide for WebP) is reported with its own
// message, the others written; a damaged picture fails each of its
// outputs, said once; the summary counts outputs.
TEST(CliOutputs, FailuresAreEachOutputsOwn) {
    TempDir t;
    const std::string in = make_dir(t, "in"), out = t.file("out");
    testutil::save_png(in + "/long.png", testutil::photo(17000, 8, true));
    testutil::save_jpeg(in + "/cut.jpg", testutil::photo(1600, 1200, true), 90);
    const std::string whole = testutil::read_file(in + "/cut.jpg");
    testutil::write_file(in + "/cut.jpg", whole.substr(0, whole.size() / 2));
    const auto r = testutil::run_cli({"--sizes", "0,1000", "--formats", "webp,png", "--stats", in, out});
    EXPECT_EQ(r.exit_code, 1);
    // The two inputs are converted at once, so their failures may come in
    // either order; the summary is last.
    std::multiset<std::string> lines;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) lines.insert(line);
    EXPECT_EQ(lines, (std::multiset<std::string>{
                         "ravik: process_file: cannot decode " + in + "/cut.jpg: truncated",
                         "ravik: process_file: cannot write " + out +
                             "/long-17000.webp: WebP pictures are at most 16383 pixels wide",
                         "ravik: run: 5 of 8 files failed"}))
        << r.err;
    EXPECT_EQ(r.err.rfind("ravik: run: 5 of 8 files failed\n"), r.err.size() - 32) << r.err;
    EXPECT_EQ(testutil::names_in(out), (std::set<std::string>{"long-1000.png", "long-1000.webp", "long-17000.png"}));
    EXPECT_EQ(testutil::load(out + "/long-17000.png").width, 17000);
    EXPECT_EQ(r.out.rfind("{\"processed\":3,\"failed\":5,\"total_input_bytes\":" +
                              std::to_string(size_of(in + "/long.png")) + ",",
                          0),
              0u)
        << r.out;
}

// What cannot work is refused before anything is read or written, with
// the option's own message.
TEST(CliOutputs, RefusedBeforeAnyWork) {
    TempDir t;
    testutil::save_jpeg(t.file("in.jpg"), testutil::photo(64, 48, true), 90);
    const std::string in = t.file("in.jpg"), out = t.file("out/");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--sizes", "400,400", in, out}, "invalid --sizes '400,400' (400 is given twice)"},
        {{"--sizes", "400,,800", in, out},
         "invalid --sizes '400,,800' (expected sizes as --resize takes them, comma-separated, e.g. 400,800,1600 or "
         "800x0,1600x0)"},
        {{"--formats", "webp,tiff", in, out},
         "invalid --formats 'webp,tiff' (expected formats, comma-separated, e.g. webp,avif, each auto, jpeg (or jpg), "
         "png, webp, bmp, avif, gif or jxl)"},
        {{"--sizes", "400,800", "-o", "%s.%e", in, out}, "invalid --name '%s.%e' (several sizes need %w or %h in it)"},
        {{"--formats", "webp,jpeg", "-o", "%s-%w.jpg", in, out},
         "invalid --name '%s-%w.jpg' (several formats need %e in it)"},
        {{"--sizes", "400", "-r", "300", in, out}, "invalid --sizes '400' (cannot be given with --resize)"},
        {{"--sizes", "400,800", "-r", "50%", in, out}, "invalid --sizes '400,800' (cannot be given with --resize)"},
        // Several outputs come from one decoded picture, never from frames.
        {{"--sizes", "400,800", "--frames", "all", in, out},
         "invalid --sizes '400,800' (several cannot be given with --frames all)"},
        {{"--formats", "webp,gif", "--frames", "all", in, out},
         "invalid --formats 'webp,gif' (several cannot be given with --frames all)"},
        {{"--sizes", "400^,800", in, out},
         "invalid --sizes '400^,800' (expected sizes as --resize takes them, comma-separated, e.g. 400,800,1600 or "
         "800x0,1600x0)"},
        {{"--formats", "webp", "-f", "png", in, out}, "invalid --formats 'webp' (cannot be given with --format)"},
        // An encoder control that a format of the list cannot take.
        {{"--formats", "jpeg,webp", "--effort", "8", in, out}, "invalid --effort '8' (WebP takes an effort of 0 to 6)"},
        {{"--sizes", "400,800", in, t.file("out.jpg")},
         "several outputs (--sizes, --formats) go into a folder or are named by an OUTPUT template: end '" +
             t.file("out.jpg") + "' in '/', or name them like out/%s-%w.%e"},
        {{"--sizes", "400,800", in, "-"}, "several outputs go into a folder, not to standard output ('-')"},
        {{"--sizes", "400,800", in, t.file("out/x.%e")},
         "invalid OUTPUT template '" + t.file("out/x.%e") + "' (several sizes need %w or %h in it)"},
        {{"--sizes", "400,800", "-o", "%s-%w.%e", in, t.file("out/x-%w.%e")},
         "--name and an OUTPUT template cannot be given together"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = testutil::run_cli(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, "ravik: " + c.message + "\n" + kTryHelp);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(testutil::exists(t.file("out")));
}

}  // namespace
