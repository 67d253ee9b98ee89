// Directory runs: candidates, naming, the output directory, counting across
// runs, paths that do not fit, and a large folder.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plan/plan.h"
#include "ravik.h"
#include "testutil.h"

namespace {

using testutil::Picture;
using testutil::TempDir;

// Names are listed whatever their kind, so hidden files and subdirectories show up too and an
// exact comparison catches stray output. A directory that cannot be opened gives the same empty
// set as an empty one, so this alone does not prove that a directory exists.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
}

// Follows symbolic links. A path that cannot be read counts as 0 bytes, so an output missing from
// a sum shows up later as a mismatch in the statistics, not as an error here.
uint64_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Builds the exact JSON text expected from ravik_stats, so key order and the absence of spaces are
// part of what is checked. The fixed text takes 67 characters and the four numbers at most 62,
// well inside the 192 byte buffer.
std::string stats_text(int processed, int failed, uint64_t in_bytes, uint64_t out_bytes) {
    char buf[192];
    std::snprintf(buf, sizeof buf,
                  "{\"processed\":%d,\"failed\":%d,\"total_input_bytes\":%llu,\"total_output_bytes\":%llu}",
                  processed, failed, static_cast<unsigned long long>(in_bytes),
                  static_cast<unsigned long long>(out_bytes));
    // The casts above are needed because uint64_t may be unsigned long, which does not match %llu.
    return buf;
}

// The format a file's first bytes announce, as a word.
std::string content_format(const std::string& path) {
    const std::string b = testutil::read_file(path);
    // A comparison from position 0 is harmless on a short or empty file: it is simply unequal.
    // Only the WebP test starts at position 8, where compare would throw on a shorter string, so
    // it checks the size first.
    if (b.compare(0, 2, "\xFF\xD8") == 0) return "jpeg";
    if (b.compare(0, 4, "\x89PNG") == 0) return "png";
    if (b.compare(0, 2, "BM") == 0) return "bmp";
    if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) return "webp";
    return "none";
}

// Seeds from 0 to 255 give distinct flat colours, so an output made from the wrong input is
// noticed: seed 10 is (10, 245, 60), seed 30 is (30, 225, 60).
Picture colour(int seed) {
    return testutil::solid(4, 3, static_cast<uint8_t>(seed), static_cast<uint8_t>(255 - seed), 60);
}

// Writes p in the given format and returns the picture the file holds. A
// JPEG is the committed progressive.jpg, a picture of src24.png.
Picture write_picture(const std::string& path, const std::string& format, const Picture& p) {
    // For "jpeg" the argument p is ignored, which is why callers may pass an empty picture. The
    // returned picture is src24.png, so later comparisons do not depend on decoding the JPEG here.
    // A format word not handled below writes nothing and still returns p.
    if (format == "jpeg") {
        testutil::write_file(path, testutil::read_file(testutil::fixture("progressive.jpg")));
        return testutil::load(testutil::fixture("src24.png"));
    }
    if (format == "png") testutil::save_png(path, p);
    if (format == "bmp") testutil::save_bmp(path, p);
    if (format == "webp") testutil::save_webp(path, p);
    return p;
}

// Whether a decoded output shows the expected picture, allowing for lossy
// encoders.
void expect_shows(const std::string& path, const Picture& expected) {
    // ASSERT leaves only this helper, not the calling test. It is needed before the comparison,
    // which makes sense only for pictures of equal size; a mean difference of up to 4.0 is then
    // accepted.
    const Picture got = testutil::load(path);
    ASSERT_EQ(got.width, expected.width) << path;
    ASSERT_EQ(got.height, expected.height) << path;
    EXPECT_LE(testutil::mean_abs_diff(got, expected, true), 4.0) << path;
}

// Bytes no decoder accepts; the conversion fails with this message.
const char kDamaged[] = "not a picture at all";
std::string damaged_message(const std::string& path) { return "process_file: unsupported image format: " + path; }

// Creates directories below base, one mkdirat at a time (the whole path may
// be too long for the path-based calls), until the path is exactly
// total bytes long. Returns that path.
std::string make_dir_of_length(const std::string& base, size_t total) {
    // The base must be at least two bytes shorter than total, since the smallest addition is "/"
    // and one character. A base already that long is returned unchanged.
    std::string path = base;
    // The descriptor stands for the directory reached so far. Each mkdirat and openat names one
    // component relative to it, so the length of the whole path never matters to the system calls.
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    while (path.size() < total) {
        const size_t left = total - path.size();  // "/" + component + the rest
        // A step counts the slash, so 201 means a component of 200 characters, below the usual
        // limit of 255 for one name.
        size_t step = std::min<size_t>(201, left);
        // A remainder of one byte would hold only a slash. With 202 bytes left, a step of 201
        // would leave 1, so it becomes 200 and the last round adds the remaining 2 as a slash and
        // one letter.
        if (left - step == 1) step -= 1;  // leave room for at least "/x"
        const std::string component(step - 1, static_cast<char>('a' + path.size() % 26));
        EXPECT_EQ(mkdirat(fd, component.c_str(), 0755), 0) << component;
        // The child is opened before its parent is closed, because the parent descriptor is what
        // the relative name is resolved against.
        const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        path += "/" + component;
    }
    close(fd);
    return path;
}

// Candidates are chosen by name alone: notes.txt and README hold real PNG data and are still
// passed over, as are the hidden file and the one inside sub. That leaves a.png, b.JPG and the
// directory img.png, hence "1 of 3".
TEST(Run, ConvertsOnlyImageNamedEntriesDirectlyInside) {
    TempDir t;
    const std::string in = t.file("in"), out = t.file("out");
    mkdir(in.c_str(), 0755);
    mkdir((in + "/sub").c_str(), 0755);
    mkdir((in + "/img.png").c_str(), 0755);  // named like an image, but a directory
    testutil::save_png(in + "/a.png", colour(10));
    const Picture b = write_picture(in + "/b.JPG", "jpeg", {});
    testutil::save_png(in + "/notes.txt", colour(30));
    testutil::save_png(in + "/.hidden.png", colour(40));
    testutil::save_png(in + "/README", colour(50));
    testutil::save_png(in + "/sub/c.png", colour(60));

    ravik_init();
    // The run returns 1 although one entry failed, because others were converted; the failure is
    // told by the message and the counters.
    EXPECT_EQ(ravik_run(in.c_str(), out.c_str()), 1);
    EXPECT_STREQ(ravik_last_error(), "run: 1 of 3 files failed");
    EXPECT_EQ(entries(out), (std::set<std::string>{"a.png", "b.jpg"}));
    EXPECT_EQ(testutil::max_abs_diff(testutil::load(out + "/a.png"), colour(10)), 0);
    EXPECT_EQ(content_format(out + "/b.jpg"), "jpeg");
    expect_shows(out + "/b.jpg", b);
    // Only converted files enter the byte totals. The failed img.png adds nothing, not even the
    // size of its directory entry.
    const uint64_t in_bytes = size_of(in + "/a.png") + size_of(in + "/b.JPG");
    const uint64_t out_bytes = size_of(out + "/a.png") + size_of(out + "/b.jpg");
    EXPECT_EQ(ravik_stats(), stats_text(2, 1, in_bytes, out_bytes));

    // The directory named img.png is a candidate whose conversion cannot read it.
    const std::string only_dir = t.file("only_dir");
    mkdir(only_dir.c_str(), 0755);
    mkdir((only_dir + "/img.png").c_str(), 0755);
    // With a single candidate that fails, the run returns 0 and leaves that file's own message
    // instead of a summary. The expected counts start again from zero after ravik_init.
    ravik_init();
    EXPECT_EQ(ravik_run(only_dir.c_str(), out.c_str()), 0);
    EXPECT_EQ(ravik_last_error(), "process_file: cannot read " + only_dir + "/img.png");
    EXPECT_EQ(ravik_stats(), stats_text(0, 1, 0, 0));
}

TEST(Run, NamesOutputsByInputExtensionOrSelector) {
    struct Input {
        const char* name;
        const char* content;
        const char* stem;
        const char* auto_ext;  // extension and format written in automatic mode
        const char* auto_format;
    };
    // The stems all differ, so forcing one extension on every file still gives seven separate
    // outputs. In x.y.Png only the last extension is replaced, giving x.y.jpg under selector 1.
    const Input inputs[] = {
        {"a.png", "png", "a", "png", "png"},
        {"b.JPG", "jpeg", "b", "jpg", "jpeg"},
        {"photo.JPEG", "jpeg", "photo", "jpg", "jpeg"},
        {"c.bmp", "bmp", "c", "bmp", "bmp"},
        {"d.WebP", "webp", "d", "webp", "webp"},
        {"x.y.Png", "png", "x.y", "png", "png"},
        {"mislabelled.jpg", "png", "mislabelled", "jpg", "jpeg"},  // PNG inside: still written as JPEG
    };
    struct Selector {
        int selector;
        const char* ext;
        const char* format;
    };
    // Selector -1 is automatic mode; its null fields make the loop below fall back to each input's
    // own auto_ext and auto_format.
    const Selector selectors[] = {{-1, nullptr, nullptr}, {0, "png", "png"}, {1, "jpg", "jpeg"}, {2, "webp", "webp"}};

    TempDir t;
    const std::string in = t.file("in");
    mkdir(in.c_str(), 0755);
    int seed = 0;
    std::vector<Picture> written;
    // The seeds run 30, 60 and so on up to 210, staying within a byte. The vector is parallel to
    // inputs, and index k below relies on that order.
    for (const Input& i : inputs) written.push_back(write_picture(in + "/" + i.name, i.content, colour(seed += 30)));

    for (const Selector& s : selectors) {
        SCOPED_TRACE(s.selector);
        // Each selector gets its own directory, since the comparison of entries at the end of the
        // round is exact and leftovers from an earlier round would break it.
        const std::string out = t.file("out" + std::to_string(s.selector));
        ravik_init();
        ravik_set_format(s.selector);
        EXPECT_EQ(ravik_run(in.c_str(), out.c_str()), 1);
        EXPECT_STREQ(ravik_last_error(), "");
        std::set<std::string> expected;
        for (size_t k = 0; k < std::size(inputs); ++k) {
            const Input& i = inputs[k];
            const std::string name = std::string(i.stem) + "." + (s.ext ? s.ext : i.auto_ext);
            expected.insert(name);
            // The content is checked apart from the name, so a file with the right extension but
            // bytes of another format fails.
            EXPECT_EQ(content_format(out + "/" + name), s.format ? s.format : i.auto_format) << name;
            expect_shows(out + "/" + name, written[k]);
        }
        EXPECT_EQ(entries(out), expected);
    }
}

TEST(Run, PreparesTheOutputDirectory) {
    struct Case {
        const char* label;
        const char* input;   // below the temporary directory
        const char* output;  // below the temporary directory
        int result;
        const char* message;  // %s: the input or output path, as the message names it
        bool names_output;
        bool output_is_dir_after;
    };
    // The output directory is prepared before the input is opened, which is why the missing input
    // and the folder without images still leave one behind. A taken name and a parent that is a
    // file give different messages.
    const Case cases[] = {
        {"nested missing parents", "in", "x/y/z", 1, "", false, true},
        {"trailing slash", "in", "made/", 1, "", false, true},
        {"symbolic link to a directory", "in", "link", 1, "", false, true},
        {"regular file", "in", "file", 0, "run: output dir %s is not a directory", true, false},
        {"dangling symbolic link", "in", "dangling", 0, "run: output dir %s is not a directory", true, false},
        {"backslash in the name", "in", "x\\y", 1, "", false, true},
        {"below a regular file", "in", "file/sub", 0, "run: cannot create output dir %s", true, false},
        {"missing input directory", "missing", "left/behind", 0, "run: cannot open directory %s", false, true},
        {"no images", "noimg", "out", 0, "run: no images found in %s", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Everything is rebuilt for each case, so a directory made by one case cannot help the
        // next one pass.
        TempDir t;
        mkdir(t.file("in").c_str(), 0755);
        testutil::save_png(t.file("in/a.png"), colour(1));
        mkdir(t.file("noimg").c_str(), 0755);
        testutil::write_file(t.file("noimg/readme.md"), "# nothing to see\n");
        testutil::write_file(t.file("file"), "plain");
        mkdir(t.file("target").c_str(), 0755);
        ASSERT_EQ(symlink(t.file("target").c_str(), t.file("link").c_str()), 0);
        ASSERT_EQ(symlink(t.file("nowhere").c_str(), t.file("dangling").c_str()), 0);

        const std::string in = t.file(c.input), out = t.file(c.output);
        ravik_init();
        testutil::write_file(t.file("stale"), "");
        ravik_process_file(t.file("stale").c_str(), out.c_str());  // leaves a message to be emptied
        EXPECT_EQ(ravik_run(in.c_str(), out.c_str()), c.result);
        char message[1024];
        // The case's message serves as the format string, with the path exactly as passed to the
        // run. Messages without %s simply leave the argument unused.
        std::snprintf(message, sizeof message, c.message, (c.names_output ? out : in).c_str());
        EXPECT_STREQ(ravik_last_error(), message);
        struct stat st;
        // stat follows links, so the link to a directory counts as a directory while the dangling
        // one does not.
        EXPECT_EQ(stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode), c.output_is_dir_after);
        if (c.result == 1) {
            EXPECT_EQ(testutil::max_abs_diff(testutil::load(out + "/a.png"), colour(1)), 0);
        }
        EXPECT_FALSE(stat(t.file("nowhere").c_str(), &st) == 0);  // a link's target is never made
        if (std::strchr(c.output, '\\')) {
            EXPECT_FALSE(stat(t.file("x").c_str(), &st) == 0);  // the backslash separates nothing
        }
    }
}

// The non-null argument is a real directory, so only the null can cause the refusal. A refused
// call touches no counter: it is not reported as a failed file.
TEST(Run, RefusesNullArguments) {
    TempDir t;
    const char* dir = t.path().c_str();
    const char* pairs[][2] = {{nullptr, dir}, {dir, nullptr}, {nullptr, nullptr}};
    for (const auto& p : pairs) {
        ravik_init();
        EXPECT_EQ(ravik_run(p[0], p[1]), 0);
        EXPECT_STREQ(ravik_last_error(), "run: NULL input_dir/output_dir");
        EXPECT_STREQ(ravik_stats(), stats_text(0, 0, 0, 0).c_str());
    }
}

TEST(EnsureDir, CreatesParentsAndAcceptsTakenNames) {
    TempDir t;
    testutil::write_file(t.file("file"), "x");
    // Grows by 100 bytes a round, each component being 99 characters and valid by itself, so only
    // the total length can be the reason for refusal.
    std::string too_long = t.path();  // valid components, too many bytes in all
    while (too_long.size() < ravik::kPathBufferSize) too_long += "/" + std::string(99, 'n');
    struct Case {
        std::string path;
        int result;
        const char* made;  // a directory that must exist afterwards, or nullptr
    };
    // Order matters: "a/b" tests an existing directory only because "a/b/c" was made first. A
    // final name taken by a regular file still returns 0, so a caller that needs a directory must
    // check for one itself; a file in place of a parent gives -1.
    const Case cases[] = {
        {t.file("a/b/c"), 0, "a/b/c"},
        {t.file("d/e/"), 0, "d/e"},
        {t.path() + "/p\\q\\r", 0, "p\\q\\r"},  // "\" is a character of the name
        {t.file("a/b"), 0, "a/b"},            // already there
        {t.file("file"), 0, nullptr},         // taken by a regular file
        {t.file("file/sub"), -1, nullptr},
        {"", -1, nullptr},
        {too_long, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        EXPECT_EQ(ravik::ensure_dir(c.path.c_str()), c.result);
        if (c.made) {
            struct stat st;
            EXPECT_TRUE(stat(t.file(c.made).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        }
    }
    // The exact listing also shows that the overlong path was refused before any of its leading
    // components was created.
    EXPECT_EQ(entries(t.path()), (std::set<std::string>{"a", "d", "p\\q\\r", "file"}));
}

// Result, message and statistics through sequences of runs and direct
// conversions: each run reports on itself, the counters accumulate.
TEST(Run, ReportsEachRunWhileCountersAccumulate) {
    // Here processed and failed are totals since the start of the sequence, while result and
    // message concern this step alone.
    struct Step {
        char kind;  // 'r' run over `good` good and `bad` damaged files; 'f' one direct conversion
        int good;
        int bad;
        int result;
        const char* message;  // "@bad": the damaged file's message; "@none": no images in the run's folder
        int processed;
        int failed;
    };
    struct Sequence {
        const char* label;
        std::vector<Step> steps;
    };
    // In the third sequence a successful direct conversion raises processed to 1, but a failing
    // one leaves failed at 0: failures are counted by runs only. The last run therefore ends at 2
    // and 2, from one direct success, one run success and two run failures.
    const Sequence sequences[] = {
        {"failures in a later run only",
         {{'r', 2, 1, 1, "run: 1 of 3 files failed", 2, 1}, {'r', 0, 1, 0, "@bad", 2, 2}}},
        {"a clean run after a failed one", {{'r', 0, 1, 0, "@bad", 0, 1}, {'r', 1, 0, 1, "", 1, 1}}},
        {"direct conversions, then runs",
         {{'f', 1, 0, 1, "", 1, 0},
          {'f', 0, 1, 0, "@bad", 1, 0},
          {'r', 0, 0, 0, "@none", 1, 0},
          {'r', 0, 1, 0, "@bad", 1, 1},
          {'r', 1, 1, 1, "run: 1 of 2 files failed", 2, 2}}},
    };
    for (const Sequence& seq : sequences) {
        SCOPED_TRACE(seq.label);
        TempDir t;
        ravik_init();
        // The byte totals live outside the step loop because the counters they are compared with
        // are not reset between steps.
        uint64_t in_bytes = 0, out_bytes = 0;
        int n = 0;
        for (const Step& s : seq.steps) {
            const std::string in = t.file("in" + std::to_string(++n)), out = t.file("out" + std::to_string(n));
            mkdir(in.c_str(), 0755);
            mkdir(out.c_str(), 0755);
            std::vector<std::string> good;
            for (int i = 0; i < s.good; ++i) {
                good.push_back("good" + std::to_string(i) + ".png");
                testutil::save_png(in + "/" + good.back(), colour(i));
            }
            const std::string bad = in + "/bad.png";
            if (s.bad) testutil::write_file(bad, kDamaged);
            // The folder is not left empty, so "no images found" is reached with an entry present
            // that is no candidate.
            if (s.kind == 'r' && s.good + s.bad == 0) testutil::write_file(in + "/readme.md", "");

            int result;
            if (s.kind == 'r')
                result = ravik_run(in.c_str(), out.c_str());
            else if (s.good)
                result = ravik_process_file((in + "/" + good[0]).c_str(), (out + "/" + good[0]).c_str());
            else
                result = ravik_process_file(bad.c_str(), (out + "/bad.png").c_str());

            EXPECT_EQ(result, s.result) << "step " << n;
            const std::string m = s.message;
            // The markers stand for messages that contain the temporary path, which is known only
            // while the test runs.
            EXPECT_EQ(ravik_last_error(), m == "@bad"    ? damaged_message(bad)
                                          : m == "@none" ? "run: no images found in " + in
                                                         : m)
                << "step " << n;
            // Only good files are summed. The damaged file has a size of its own, yet it must not
            // appear in the input total.
            for (const std::string& g : good) {
                in_bytes += size_of(in + "/" + g);
                out_bytes += size_of(out + "/" + g);
                EXPECT_EQ(testutil::max_abs_diff(testutil::load(out + "/" + g), testutil::load(in + "/" + g)), 0);
            }
            EXPECT_EQ(ravik_stats(), stats_text(s.processed, s.failed, in_bytes, out_bytes)) << "step " << n;
        }
    }
}

// An entry whose input path is longer than a path buffer holds. Cut to fit,
// the path would name in/abc.txt, a picture that is not a candidate.
TEST(RunPathTooLong, InputPathFailsTheEntryAndReadsNothing) {
    TempDir t;
    mkdir(t.file("in").c_str(), 0755);
    const std::string long_name = "abc.txt" + std::string(240, '_') + ".png";
    // From the buffer size come off one byte for the terminating null, one for the slash and seven
    // for "abc.txt". The first kPathBufferSize - 1 bytes of the full path then end exactly after
    // "abc.txt", which the next assertion confirms.
    const std::string in = make_dir_of_length(t.file("in"), ravik::kPathBufferSize - 1 - 1 - 7);
    ASSERT_EQ((in + "/" + long_name).substr(0, ravik::kPathBufferSize - 1), in + "/abc.txt");
    // The decoy is a valid picture, so a run that used the cut path would succeed and be noticed.
    // Its own path just fits the buffer.
    testutil::save_png(in + "/abc.txt", colour(5));
    const std::string png = testutil::read_file(in + "/abc.txt");
    {
        // The full path is too long to open directly, so the file is created relative to its
        // directory; the name alone has 251 characters and is valid.
        const int dir = open(in.c_str(), O_RDONLY | O_DIRECTORY);
        const int fd = openat(dir, long_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, png.data(), png.size()), static_cast<ssize_t>(png.size()));
        close(fd);
        close(dir);
    }
    const std::string out = t.file("out");
    ravik_init();
    // The only candidate fails, so the result is 0. It is counted as failed without adding input
    // bytes, and the empty output directory shows that the decoy was not converted.
    EXPECT_EQ(ravik_run(in.c_str(), out.c_str()), 0);
    EXPECT_EQ(ravik_last_error(), "run: path too long for " + long_name);
    EXPECT_STREQ(ravik_stats(), stats_text(0, 1, 0, 0).c_str());
    EXPECT_EQ(entries(out), std::set<std::string>{});
}

// An entry whose output path is too long: nothing is written, in particular
// not at the place the cut path would name.
TEST(RunPathTooLong, OutputPathFailsTheEntryAndWritesNothing) {
    TempDir t;
    const std::string in = t.file("in");
    mkdir(in.c_str(), 0755);
    const std::string long_name = std::string(240, 'p') + ".png";
    testutil::save_png(in + "/" + long_name, colour(7));
    testutil::save_png(in + "/ok.png", colour(8));
    // At 4000 bytes the directory still leaves room for "/ok.png", 4007 in all, while the 244
    // character name brings the path to 4245. One entry succeeds and the other fails in the same
    // run.
    const std::string out = make_dir_of_length(t.path(), 4000);
    // The place a silently shortened path would name: same directory, with the long name cut off
    // partway.
    const std::string cut = (out + "/" + long_name).substr(0, ravik::kPathBufferSize - 1);

    ravik_init();
    EXPECT_EQ(ravik_run(in.c_str(), out.c_str()), 1);
    EXPECT_STREQ(ravik_last_error(), "run: 1 of 2 files failed");
    EXPECT_FALSE(testutil::exists(cut));
    EXPECT_EQ(entries(out), std::set<std::string>{"ok.png"});
    EXPECT_STREQ(ravik_stats(),
                 stats_text(1, 1, size_of(in + "/ok.png"), size_of(out + "/ok.png")).c_str());

    // Alone in its folder the entry leaves its own message.
    const std::string alone = t.file("alone");
    mkdir(alone.c_str(), 0755);
    testutil::save_png(alone + "/" + long_name, colour(7));
    ravik_init();
    EXPECT_EQ(ravik_run(alone.c_str(), out.c_str()), 0);
    EXPECT_EQ(ravik_last_error(), "run: path too long for " + long_name);
    EXPECT_FALSE(testutil::exists(cut));
}

// An output directory path beyond the buffer, real on disk: the run fails and
// no directory is created at the cut path.
TEST(RunPathTooLong, OutputDirectoryFailsTheRunAndCreatesNothing) {
    TempDir t;
    const std::string in = t.file("in");
    mkdir(in.c_str(), 0755);
    testutil::save_png(in + "/a.png", colour(9));
    const std::string out = make_dir_of_length(t.path(), 4300);
    const std::string cut = out.substr(0, ravik::kPathBufferSize - 1);
    const std::string cut_parent = cut.substr(0, cut.rfind('/'));
    // Were the next character a slash, the cut path would name a directory that make_dir_of_length
    // really created, and the check that it does not exist would fail for the wrong reason.
    ASSERT_NE(out[cut.size()], '/');  // the cut ends inside a component
    // Taken before the run, because the parent already holds the real component whose name begins
    // with the cut one.
    const std::set<std::string> before = entries(cut_parent);

    ravik_init();
    EXPECT_EQ(ravik_run(in.c_str(), out.c_str()), 0);
    // The path alone has 4300 bytes, so the message cannot hold it whole; its first 511 characters
    // are expected.
    EXPECT_EQ(ravik_last_error(), ("run: cannot create output dir " + out).substr(0, 511));
    EXPECT_FALSE(testutil::exists(cut));
    EXPECT_EQ(entries(cut_parent), before);
    // The run stops before it looks at a.png, so nothing is counted as processed or failed.
    EXPECT_STREQ(ravik_stats(), stats_text(0, 0, 0, 0).c_str());
}

// A folder of 1,000 tiny pictures with damaged ones of several kinds spread
// through it: every good one is converted, the damaged ones counted exactly.
TEST(Run, LargeFolderConvertsEveryGoodPictureAndCountsTheDamaged) {
    TempDir t;
    const std::string in = t.file("in"), out = t.file("out");
    mkdir(in.c_str(), 0755);
    const std::string png_head = "\x89PNG\r\n\x1a\n";
    // The keys are picture numbers, and the names all end in .png, so each of the six stays a
    // candidate: an empty file, plain text, broken data behind PNG, JPEG and BMP openings, and a
    // directory. The entry for 400 captures png_head by reference, so that string must outlive the
    // map.
    const std::map<int, std::function<void(const std::string&)>> damaged = {
        {0, [](const std::string& p) { testutil::write_file(p, ""); }},
        {137, [](const std::string& p) { testutil::write_file(p, kDamaged); }},
        {400, [&](const std::string& p) { testutil::write_file(p, png_head + "truncated"); }},
        {401, [](const std::string& p) { testutil::write_file(p, "\xFF\xD8\xFF\xE0 broken"); }},
        {777, [](const std::string& p) { mkdir(p.c_str(), 0755); }},
        {999, [](const std::string& p) { testutil::write_file(p, "BM short"); }},
    };
    auto name = [](int i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "pic%04d.png", i);
        return std::string(buf);
    };
    // The number is split over two channels, giving each of the 1000 pictures its own colour: 300
    // becomes (44, 1, 99). An output swapped with another one therefore fails the comparison.
    auto pixel = [](int i) { return testutil::solid(2, 2, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 99); };
    for (int i = 0; i < 1000; ++i) {
        const auto d = damaged.find(i);
        if (d != damaged.end())
            d->second(in + "/" + name(i));
        else
            testutil::save_png(in + "/" + name(i), pixel(i));
    }

    ravik_init();
    EXPECT_EQ(ravik_run(in.c_str(), out.c_str()), 1);
    EXPECT_STREQ(ravik_last_error(), "run: 6 of 1000 files failed");
    std::set<std::string> expected;
    uint64_t in_bytes = 0, out_bytes = 0;
    for (int i = 0; i < 1000; ++i) {
        // Damaged numbers are left out of the expected names and of both byte totals, so a stray
        // output for one of them fails the exact listing below.
        if (damaged.count(i)) continue;
        expected.insert(name(i));
        in_bytes += size_of(in + "/" + name(i));
        out_bytes += size_of(out + "/" + name(i));
        const Picture got = testutil::load(out + "/" + name(i));
        ASSERT_EQ(got.width, 2) << name(i);
        EXPECT_EQ(testutil::max_abs_diff(got, pixel(i)), 0) << name(i);
    }
    EXPECT_EQ(entries(out), expected);
    // 994 is the 1000 files less the six damaged ones.
    EXPECT_EQ(ravik_stats(), stats_text(994, 6, in_bytes, out_bytes));
}

}  // namespace
