// The CLI's directory mode, through its exit code, stdout and stderr, and
// the times its outputs get.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ravik.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

const char* const kTryHelp = "Try 'ravik --help' for more information.\n";

// Each test lays out input files in a temporary directory of its own, runs the command on that
// folder and checks the exit code, both streams and what was left on disk. The helpers supply what
// the tests share: a folder listing that ignores order, small solid pictures told apart by a seed,
// and the error line for unreadable content. Messages are compared as whole strings, so a change
// of wording, order or newline in the CLI fails here. One test also repeats the run through the
// library and expects the same bytes and counters.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    // Not recursive, and subfolders are listed too. A missing dir throws, so comparing with an
    // empty set also proves that the folder exists.
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Seeds must stay within 0 to 255 or the casts wrap. Neighbouring seeds differ by one step in two
// channels: 9 gives (9, 128, 246) and 10 gives (10, 128, 245).
testutil::Picture picture(int seed) {
    return testutil::solid(5, 4, static_cast<uint8_t>(seed), 128, static_cast<uint8_t>(255 - seed));
}

std::string make_dir(const TempDir& t, const std::string& name) {
    const std::string dir = t.file(name);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string unsupported(const std::string& path) {
    return "ravik: process_file: unsupported image format: " + path +
           ": not a picture ravik reads (JPEG, PNG, BMP, WebP, AVIF, HEIC/HEIF, GIF, TIFF and JPEG XL)";
}

// Good and damaged pictures: the CLI gives each failure its own line, ends
// with the summary, and makes the same files and counters as ravik_run.
TEST(CliDirectory, MixedFolderMatchesTheLibraryRun) {
    TempDir t;
    const std::string in = make_dir(t, "in");
    testutil::save_png(in + "/a.png", picture(1));
    testutil::write_file(in + "/b.JPG", testutil::read_file(testutil::fixture("progressive.jpg")));
    testutil::write_file(in + "/bad.png", "damaged");
    testutil::write_file(in + "/notes.txt", "not a candidate");
    const std::string out = t.file("out/nested");

    // The C interface writes JPEG's standard Huffman tables.
    const auto r = testutil::run_cli({"--stats", "-q", "80", "--huffman", "standard", in, out});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ravik: skipped 1: 1 not a picture\n" + unsupported(in + "/bad.png") +
                         "\nravik: run: 1 of 3 files failed\n");
    EXPECT_EQ(entries(out), (std::set<std::string>{"a.png", "b.jpg"}));

    const std::string lib_out = t.file("lib_out");
    ravik_init();
    ravik_set_quality(80);
    EXPECT_EQ(ravik_run(in.c_str(), lib_out.c_str()), 1);
    EXPECT_STREQ(ravik_last_error(), "run: 1 of 3 files failed");
    EXPECT_EQ(r.out, std::string(ravik_stats()) + "\n");
    for (const char* name : {"a.png", "b.jpg"})
        EXPECT_EQ(testutil::read_file(out + "/" + name), testutil::read_file(lib_out + "/" + name)) << name;
}

TEST(CliDirectory, CleanFolderExitsZeroWithTheSelectedFormat) {
    TempDir t;
    const std::string in = make_dir(t, "in");
    testutil::save_png(in + "/a.png", picture(3));
    testutil::save_bmp(in + "/photo.JPEG", picture(4));  // content decides the decoder
    // Hidden files are passed over silently: the empty stderr below shows that not even a
    // "skipped" line mentions them.
    testutil::save_png(in + "/.hidden.png", picture(5));

    const auto r = testutil::run_cli({"-f", "webp", in, t.file("out")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(t.file("out")), (std::set<std::string>{"a.webp", "photo.webp"}));
    const testutil::Picture got = testutil::load(t.file("out/photo.webp"));
    ASSERT_EQ(got.width, 5);
    EXPECT_LE(testutil::max_abs_diff(got, picture(4)), 12);
}

// Nothing converted: one line per failed file and no summary, as ravik_run
// leaves only the last conversion's message.
TEST(CliDirectory, AllFailedPrintsEachFailureAndNoSummary) {
    TempDir t;
    const std::string in = make_dir(t, "in");
    testutil::write_file(in + "/x.png", "damaged");
    testutil::write_file(in + "/y.webp", "damaged too");
    const auto r = testutil::run_cli({"--stats", in, t.file("out")});
    EXPECT_EQ(r.exit_code, 1);
    // Compared as a multiset because the two failures may come in either order; a summary line
    // would still break the match.
    EXPECT_EQ(testutil::lines(r.err), (std::multiset<std::string>{unsupported(in + "/x.png"), unsupported(in + "/y.webp")}));
    EXPECT_EQ(r.out, "{\"processed\":0,\"failed\":2,\"total_input_bytes\":0,\"total_output_bytes\":0}\n");
    EXPECT_EQ(entries(t.file("out")), std::set<std::string>{});
}

TEST(CliDirectory, EntryWithTooLongPathIsReportedAndCounted) {
    TempDir t;
    const std::string in = make_dir(t, "in");
    const std::string long_name = std::string(240, 'p') + ".png";
    testutil::save_png(in + "/" + long_name, picture(6));
    testutil::save_png(in + "/ok.png", picture(7));
    std::string out = t.path();
    while (out.size() < 3850) out += "/" + std::string(150, 'o');  // ends below 4001 bytes
    std::filesystem::create_directories(out);
    // The long name has 244 bytes. A base of exactly 3850 would give 3850 + 1 + 244 = 4095, one
    // short of the limit, so the precondition is asserted.
    ASSERT_GE(out.size() + 1 + long_name.size(), 4096u);

    const auto r = testutil::run_cli({"--stats", in, out});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ravik: run: path too long for " + long_name + "\nravik: run: 1 of 2 files failed\n");
    EXPECT_EQ(entries(out), std::set<std::string>{"ok.png"});
    // The byte totals depend on the encoder, so only the counters are matched.
    EXPECT_NE(r.out.find("\"processed\":1,\"failed\":1,"), std::string::npos) << r.out;
}

TEST(CliDirectory, RunLevelFailures) {
    TempDir t;
    const std::string noimg = make_dir(t, "noimg");
    testutil::write_file(noimg + "/readme.md", "text");
    const std::string in = make_dir(t, "in");
    testutil::save_png(in + "/a.png", picture(8));
    testutil::write_file(t.file("file"), "plain");
    std::filesystem::create_symlink(t.file("nowhere"), t.file("dangling"));
    const std::string zero = "{\"processed\":0,\"failed\":0,\"total_input_bytes\":0,\"total_output_bytes\":0}\n";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
        std::string out;
    };
    const Case cases[] = {
        {{"--stats", noimg, t.file("o1")}, 1,
         "ravik: run: no images found in " + noimg + "\nravik: skipped 1: 1 not a picture\n", zero},
        {{"--stats", in, t.file("file")}, 1, "ravik: run: output dir " + t.file("file") + " is not a directory\n", zero},
        {{in, t.file("dangling")}, 1, "ravik: run: output dir " + t.file("dangling") + " is not a directory\n", ""},
        {{in, t.file("file/sub")}, 1,
         "ravik: run: cannot create output dir " + t.file("file/sub") + ": Not a directory\n", ""},
        {{in}, 2, "ravik: missing INPUT or OUTPUT\nTry 'ravik --help' for more information.\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto r = testutil::run_cli(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(testutil::read_file(t.file("file")), "plain");
    EXPECT_FALSE(testutil::exists(t.file("nowhere")));
}

timespec modified(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtim : timespec{-1, 0};
}

void set_modified(const std::string& path, time_t sec, long nsec) {
    const timespec times[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// An output gets the modification time of the input as it was read, so an
// input replaced while it was read is converted again by the next
// --update: the replacement is newer than the version converted, though it
// was made before the output was written. (Here the replacement comes just
// after the run, dated to a time within it.)
TEST(CliDirectory, UpdateConvertsAgainAnInputReplacedWhileItWasRead) {
    TempDir t;
    const std::string in = make_dir(t, "in"), out = t.file("out");
    testutil::save_png(in + "/a.png", picture(20));
    testutil::save_png(in + "/b.png", picture(30));
    const time_t before = time(nullptr) - 60;
    set_modified(in + "/a.png", before, 123456789);
    set_modified(in + "/b.png", before, 5);
    auto r = testutil::run_cli({in, out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* name : {"a.png", "b.png"}) {
        const timespec want = modified(in + "/" + name), got = modified(out + "/" + name);
        EXPECT_EQ(got.tv_sec, want.tv_sec) << name;
        EXPECT_EQ(got.tv_nsec, want.tv_nsec) << name;
    }
    testutil::save_png(t.file("a.new"), picture(200));
    set_modified(t.file("a.new"), before + 30, 0);
    ASSERT_EQ(std::rename(t.file("a.new").c_str(), (in + "/a.png").c_str()), 0);
    r = testutil::run_cli({"--update", in, out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "ravik: skipped 1: 1 up to date (--update)\n");
    EXPECT_EQ(testutil::max_abs_diff(testutil::load(out + "/a.png"), picture(200)), 0);
    r = testutil::run_cli({"--update", in, out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "ravik: skipped 2: 2 up to date (--update)\n");
}

// An ext4 file system whose 128-byte inodes keep times in whole seconds,
// in an image file loop-mounted for the length of a test (root only).
class WholeSecondsFolder : public testutil::MountedImage {
public:
    explicit WholeSecondsFolder(const TempDir& t)
        : MountedImage(t, "test \"$(id -u)\" = 0 && truncate -s 8M %i && mkfs.ext4 -q -F -I 128 %i",
                       "mount -o loop %i %m", "umount %m") {}
};

// Where the output's file system cannot hold the input's time, the output
// gets the next time it can hold, never an earlier one: --update then finds
// it up to date instead of converting it on every run.
TEST(CliDirectory, OutputOnAFileSystemOfWholeSecondsIsUpToDate) {
    TempDir t;
    const WholeSecondsFolder coarse(t);
    if (!coarse.mounted()) GTEST_SKIP() << "no ext4 image can be loop-mounted here (needs root)";
    const std::string in = make_dir(t, "in"), out = coarse.file("out");
    testutil::save_png(in + "/a.png", picture(40));
    testutil::save_png(in + "/b.png", picture(50));
    set_modified(in + "/a.png", 1600000000, 999999999);
    set_modified(in + "/b.png", 1600000000, 0);  // a whole second is kept as it is
    auto r = testutil::run_cli({in, out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(modified(out + "/a.png").tv_sec, 1600000001);
    EXPECT_EQ(modified(out + "/b.png").tv_sec, 1600000000);
    r = testutil::run_cli({"--update", in, out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "ravik: skipped 2: 2 up to date (--update)\n");
}

// A folder of the tree that cannot be listed (a root-owned 0700 lost+found
// on every ext4 disk) fails as an entry of its own, with the system's
// reason, and the rest of the tree is converted, as find and cp -r go on.
// An output folder is made only where a picture is written: none for the
// unreadable folder, none for folders without pictures. Run as root, the
// CLI runs as nobody (for root every folder can be listed); run as another
// user, the folder is that user's with no permissions at all.
TEST(CliDirectory, TreeRunGoesOnPastAFolderItCannotList) {
    TempDir t;
    chmod(t.path().c_str(), 0777);
    const std::string in = t.file("in"), out = t.file("out");
    for (const char* folder : {"in/sub/deep", "in/lost+found", "in/text"}) std::filesystem::create_directories(t.file(folder));
    testutil::save_png(in + "/a.png", picture(1));
    testutil::save_png(in + "/sub/b.png", picture(2));
    testutil::save_png(in + "/lost+found/c.png", picture(3));
    testutil::write_file(in + "/text/notes.txt", "text");
    testutil::write_file(in + "/sub/deep/notes.txt", "text");
    if (geteuid() == 0) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(in))
            ASSERT_EQ(lchown(e.path().c_str(), testutil::kNobody, testutil::kNobody), 0);
        ASSERT_EQ(chown(in.c_str(), testutil::kNobody, testutil::kNobody), 0);
        ASSERT_EQ(chown((in + "/lost+found").c_str(), 0, 0), 0);
        ASSERT_EQ(chmod((in + "/lost+found").c_str(), 0700), 0);
    } else {
        ASSERT_EQ(chmod((in + "/lost+found").c_str(), 0), 0);
    }
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::filesystem::remove_all(out);
        const auto r = testutil::run_cli_unprivileged({"-j", jobs, "-R", in, out});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(testutil::lines(r.err),
                  (std::multiset<std::string>{"ravik: skipped 2: 2 not pictures",
                                              "ravik: run: cannot open directory " + in + "/lost+found: Permission denied",
                                              "ravik: run: 1 of 3 files failed"}))
            << r.err;
        EXPECT_EQ(testutil::max_abs_diff(testutil::load(out + "/a.png"), picture(1)), 0);
        EXPECT_EQ(testutil::max_abs_diff(testutil::load(out + "/sub/b.png"), picture(2)), 0);
        std::set<std::string> made;
        for (const auto& e : std::filesystem::recursive_directory_iterator(out))
            made.insert(std::filesystem::relative(e.path(), out).string());
        EXPECT_EQ(made, (std::set<std::string>{"a.png", "sub", "sub/b.png"}));
    }
    chmod((in + "/lost+found").c_str(), 0700);  // for the clean-up
}

// Every file below dir with its bytes, by its path relative to dir.
std::map<std::string, std::string> tree_of(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[std::filesystem::relative(e.path(), dir).string()] = testutil::read_file(e.path().string());
    return files;
}

// A folder run into its own folder would replace the originals: it is
// refused, the folders compared by device and inode however they are
// named, and so is a tree run whose outputs would replace inputs, unless
// --in-place is given; a refused run reads and writes nothing. Even in
// place no entry replaces another entry's input. A tree run into a folder
// inside its input (which it does not enter) is no such run.
TEST(CliDirectory, RunOntoItsOwnPicturesNeedsInPlace) {
    TempDir t;
    const std::string photos = make_dir(t, "Photos");
    std::filesystem::create_directories(photos + "/2024/2024");
    const testutil::Picture big = testutil::gradient(16, 10, true);
    for (const char* name : {"/p.png", "/2024/q.png", "/2024/2024/q.png"}) testutil::save_png(photos + name, big);
    std::filesystem::create_directory_symlink(photos, t.file("link"));
    const auto before = tree_of(photos);
    const std::string hint = ": use --in-place to convert into the input folder\n" + std::string(kTryHelp);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } kRefused[] = {
        {{"-r", "4", photos, photos}, "ravik: run: output dir " + photos + " is the input dir " + photos + hint},
        {{"-R", "-r", "4", photos, photos + "/."}, "ravik: run: output dir " + photos + "/. is the input dir " + photos + hint},
        {{"-o", "tn_%s.%e", t.file("link"), photos},
         "ravik: run: output dir " + photos + " is the input dir " + t.file("link") + hint},
        {{"-R", "-r", "4", photos + "/2024", photos},
         "ravik: run: output dir " + photos + " would replace input " + photos + "/2024/q.png" + hint},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.err);
        const auto r = testutil::run_cli(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(tree_of(photos) == before);
    }
    auto r = testutil::run_cli({"--in-place", "-r", "4", photos + "/2024/q.png", t.file("q.png")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "ravik: --in-place needs a folder run (INPUT_DIR OUTPUT_DIR)\n" + std::string(kTryHelp));

    r = testutil::run_cli({"-R", "-r", "4", photos, photos + "/small"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(testutil::read_file(photos + "/" + name), bytes) << name;
        EXPECT_EQ(testutil::load(photos + "/small/" + name).width, 4) << name;
    }
    std::filesystem::remove_all(photos + "/small");
    // Allowed to write into the tree, no entry replaces another one's input.
    r = testutil::run_cli({"--in-place", "-j", "1", "-R", "-r", "4", photos + "/2024", photos});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ravik: run: output name already taken " + photos + "/2024/q.png\nravik: run: 1 of 2 files failed\n");
    EXPECT_EQ(testutil::read_file(photos + "/2024/q.png"), before.at("2024/q.png"));
    EXPECT_EQ(testutil::load(photos + "/q.png").width, 4);
    r = testutil::run_cli({"--in-place", "-R", "-r", "4", photos, photos});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const auto& [name, bytes] : before) EXPECT_EQ(testutil::load(photos + "/" + name).width, 4) << name;
}

// The output folder is the folder named, backslashes and a final slash
// included, and messages name its files as they are written.
TEST(CliDirectory, OutputFolderIsTakenAsNamed) {
    TempDir t;
    const std::string in = make_dir(t, "in");
    testutil::save_png(in + "/Storm.png", picture(9));
    // Both inputs map to one output name, so one must fail. Storm.jpg sorts before Storm.png and
    // takes the name.
    testutil::save_png(in + "/Storm.jpg", picture(10));
    const auto into_backslash = testutil::run_cli({"-f", "png", in, t.file("x\\y")});
    EXPECT_EQ(into_backslash.exit_code, 1);
    // Shows that the backslash made one folder, not x with y inside. This listing has to come
    // before the second run, which adds outC2.
    EXPECT_EQ(entries(t.path()), (std::set<std::string>{"in", "x\\y"}));
    EXPECT_EQ(entries(t.file("x\\y")), std::set<std::string>{"Storm.png"});

    const auto r = testutil::run_cli({"-f", "webp", in, t.file("outC2") + "/"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ravik: run: output name already taken " + t.file("outC2/Storm.webp") +
                         "\nravik: run: 1 of 2 files failed\n");
    // Zero difference proves that the JPEG won: the PNG's picture(9) is one step away in two
    // channels.
    EXPECT_EQ(testutil::max_abs_diff(testutil::load(t.file("outC2/Storm.webp")), picture(10)), 0);
}

}  // namespace
