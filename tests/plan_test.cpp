// The planner: paths of a plan, the threaded runner, and the clash rule on
// a folder that folds case (a FAT image mounted with fusefat, where this
// machine allows it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pipeline/pipeline.h"
#include "plan/plan.h"
#include "ravik.h"
#include "testutil.h"

namespace {

using ravik::EntryState;
using ravik::PlanEntry;
using ravik::Result;
using testutil::TempDir;

std::vector<std::string> outputs_of(const std::vector<PlanEntry>& entries) {
    std::vector<std::string> out;
    for (const PlanEntry& e : entries) out.push_back(e.output_path);
    return out;
}

// What a folder run leaves out comes back with its reason, in name order,
// and the summary counts each reason in words.
TEST(PlanFolder, ReportsWhatItSkipsAndWhy) {
    TempDir t;
    for (const char* folder : {"in", "in/sub", "in/sub2", "in/.git", "elsewhere"}) mkdir(t.file(folder).c_str(), 0755);
    testutil::save_png(t.file("in/a.png"), testutil::solid(2, 2, 1, 1, 1));
    for (const char* name : {"in/notes.txt", "in/noext", "in/.a.png"}) testutil::write_file(t.file(name), "x");
    ASSERT_EQ(symlink(t.file("elsewhere").c_str(), t.file("in/link").c_str()), 0);
    ASSERT_EQ(symlink(t.file("in/notes.txt").c_str(), t.file("in/textlink").c_str()), 0);
    std::vector<PlanEntry> entries;
    std::vector<ravik::Skipped> skipped;
    std::string error;
    ASSERT_TRUE(ravik::plan_folder(t.file("in"), t.file("out"), ravik::Options(), entries, error, &skipped));
    ASSERT_EQ(entries.size(), 1u);
    std::vector<std::string> lines;
    for (const ravik::Skipped& s : skipped) lines.push_back(ravik::skipped_line(s));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "skipped .a.png: hidden", "skipped .git: hidden",
                         "skipped link: a link to a folder (not followed)", "skipped noext: not a picture",
                         "skipped notes.txt: not a picture", "skipped sub: a folder (use -R)",
                         "skipped sub2: a folder (use -R)", "skipped textlink: not a picture"}));
    EXPECT_EQ(ravik::skipped_summary(skipped, true),
              "skipped 8: 2 folders (use -R), 1 link to a folder (not followed), 3 not pictures, 2 hidden");
    EXPECT_EQ(ravik::skipped_summary(skipped), "skipped 6: 2 folders (use -R), 1 link to a folder (not followed), 3 not pictures");
    EXPECT_EQ(ravik::skipped_summary({{".git", ravik::SkipReason::kHidden}}), "");
    // What the faces print: each name and the count, or the count alone.
    std::vector<std::string> verbose = lines;
    verbose.push_back(ravik::skipped_summary(skipped, true));
    EXPECT_EQ(ravik::skipped_lines(skipped, true), verbose);
    EXPECT_EQ(ravik::skipped_lines(skipped, false), std::vector<std::string>{ravik::skipped_summary(skipped)});
    EXPECT_TRUE(ravik::skipped_lines({{".git", ravik::SkipReason::kHidden}}, false).empty());
    // An entry whose output is no older than its input is skipped as up to date.
    entries.front().output_path = t.file("in/a.png");
    EXPECT_EQ(ravik::drop_up_to_date(entries, &skipped), 1u);
    EXPECT_EQ(ravik::skipped_line(skipped.back()), "skipped a.png: up to date (--update)");
}

// The last line of a stopped run, written without allocating (a signal
// handler writes it): whole, and cut to a short buffer.
TEST(RunTexts, InterruptedSummaryFitsItsBuffer) {
    char text[64];
    ravik::interrupted_summary(text, sizeof text, 7, 2147483647);
    EXPECT_STREQ(text, "interrupted after 7 of 2147483647 files");
    char cut[12];
    std::memset(cut, 'z', sizeof cut);
    ravik::interrupted_summary(cut, sizeof cut, 0, 8);
    EXPECT_STREQ(cut, "interrupted");
}

TEST(PlanFolder, JoinsPathsWithoutDoublingTheSlash) {
    TempDir t;
    mkdir(t.file("in").c_str(), 0755);
    testutil::save_png(t.file("in/b.png"), testutil::solid(2, 2, 1, 1, 1));
    testutil::save_png(t.file("in/a.PNG"), testutil::solid(2, 2, 1, 1, 1));
    for (const char* suffix : {"", "/"}) {
        std::vector<PlanEntry> entries;
        std::string error;
        ASSERT_TRUE(ravik::plan_folder(t.file("in") + suffix, t.file("out") + suffix, ravik::Options(), entries, error));
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].input_path, t.file("in/a.PNG"));
        EXPECT_EQ(outputs_of(entries), (std::vector<std::string>{t.file("out/a.png"), t.file("out/b.png")}));
    }
    EXPECT_EQ(ravik::join_path("/", "x"), "/x");
    EXPECT_EQ(ravik::join_path("", "x"), "/x");
}

// The shard of a name is the documented hash's: 64-bit FNV-1a (checked
// against its published values), its upper half mod N, plus 1; take_shard
// keeps exactly the entries of its shard, in the list's order.
TEST(Shards, FollowTheDocumentedHashOfTheName) {
    const struct {
        const char* name;
        uint64_t fnv1a;
    } kKnown[] = {{"", 0xcbf29ce484222325ull}, {"a", 0xaf63dc4c8601ec8cull}, {"foobar", 0x85944171f73967e8ull}};
    for (const auto& k : kKnown)
        for (const int n : {1, 2, 3, 7, 16})
            EXPECT_EQ(ravik::shard_of(k.name, n), 1 + static_cast<int>((k.fnv1a >> 32) % static_cast<uint64_t>(n)))
                << k.name << " of " << n;
    std::vector<PlanEntry> entries;
    for (const char* name : {"a", "b", "c", "d", "e", "f", "sub/a", "sub/b"}) {
        PlanEntry e;
        e.name = name;
        entries.push_back(e);
    }
    size_t total = 0;
    for (int k = 1; k <= 3; ++k) {
        std::vector<std::string> want, got;
        for (const PlanEntry& e : entries)
            if (ravik::shard_of(e.name, 3) == k) want.push_back(e.name);
        for (const PlanEntry& e : ravik::take_shard(entries, k, 3)) got.push_back(e.name);
        EXPECT_EQ(got, want);
        total += got.size();
    }
    EXPECT_EQ(total, entries.size());
}

// Threads convert every entry once, report each entry once and one at a
// time, and write what one thread writes.
TEST(RunPlan, ThreadsWriteWhatOneThreadWrites) {
    TempDir t;
    mkdir(t.file("in").c_str(), 0755);
    for (int i = 0; i < 12; ++i)
        testutil::save_png(t.file("in/p" + std::to_string(i) + ".png"), testutil::photo(60 + 17 * i, 50 + 5 * i, i % 2));
    testutil::write_file(t.file("in/broken.png"), "not a picture");
    testutil::save_png(t.file("in/p3.jpg"), testutil::solid(3, 3, 1, 2, 3));  // p3.jpg's output is p3.png's: taken
    ravik::Options o;
    o.max_width = o.max_height = 40;
    o.format = ravik::kFormatPng;
    std::map<int, std::map<std::string, std::string>> written;
    for (int jobs : {1, 4}) {
        SCOPED_TRACE("jobs " + std::to_string(jobs));
        const std::string out = t.file("out" + std::to_string(jobs));
        std::string error;
        ASSERT_TRUE(ravik::prepare_output_dir(out, error));
        std::vector<PlanEntry> entries;
        ASSERT_TRUE(ravik::plan_folder(t.file("in"), out, o, entries, error));
        std::vector<int> calls(entries.size(), 0);
        std::atomic<int> inside{0};
        bool overlapped = false;
        const std::vector<Result> results = ravik::run_plan(entries, o, jobs, [&](size_t i, const Result& r) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            calls.at(i) += 1;
            EXPECT_EQ(r.ok, entries[i].state == EntryState::kConvert && entries[i].name != "broken.png");
            inside.fetch_sub(1);
        });
        EXPECT_FALSE(overlapped);
        EXPECT_EQ(calls, std::vector<int>(entries.size(), 1));
        ASSERT_EQ(results.size(), entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].state == EntryState::kTaken) {
                EXPECT_EQ(results[i].message, "run: output name already taken " + out + "/p3.png");
            } else if (results[i].ok) {
                EXPECT_LE(std::max(results[i].width, results[i].height), 40);
                written[jobs][entries[i].name] = testutil::read_file(entries[i].output_path);
            }
        }
    }
    EXPECT_EQ(written[1].size(), 12u);
    EXPECT_TRUE(written[1] == written[4]);
}

// Several outputs per picture: an entry per output, named by its size as
// written (read from the header), each picture's entries after each other
// and in one shard, an output the same as another of its picture left out,
// a picture whose header gives no size failing each output; run together,
// one result per entry.
TEST(PlanOutputs, AnEntryPerOutputNamedByItsSizeAndShardedWithItsPicture) {
    TempDir t;
    mkdir(t.file("in").c_str(), 0755);
    testutil::save_png(t.file("in/a.png"), testutil::photo(300, 200, true));
    testutil::save_png(t.file("in/b.png"), testutil::photo(100, 80, false));
    testutil::write_file(t.file("in/c.png"), "not a picture");
    ravik::Options o;
    o.sizes = {{150, 150}, {0, 0}};
    o.formats = {ravik::kFormatPng, ravik::kFormatWebp};
    const std::string out = t.file("out");
    std::vector<PlanEntry> entries;
    std::vector<ravik::Skipped> skipped;
    std::string error;
    ASSERT_TRUE(ravik::plan_folder(t.file("in"), out, o, entries, error, &skipped));
    EXPECT_EQ(outputs_of(entries), (std::vector<std::string>{out + "/a-150.png", out + "/a-150.webp", out + "/a-300.png",
                                                             out + "/a-300.webp", out + "/b-100.png", out + "/b-100.webp",
                                                             out + "/c-%w.png", out + "/c-%w.webp", out + "/c-%w.png",
                                                             out + "/c-%w.webp"}));
    std::vector<size_t> numbers;
    for (const PlanEntry& e : entries) numbers.push_back(e.output);
    EXPECT_EQ(numbers, (std::vector<size_t>{0, 1, 2, 3, 0, 1, 0, 1, 2, 3}));
    EXPECT_EQ(entries[9].state, EntryState::kUnsized);
    EXPECT_EQ(entries[9].message, "process_file: unsupported image format: " + t.file("in/c.png"));
    EXPECT_EQ(ravik::skipped_summary(skipped), "skipped 2: 2 outputs the same as other sizes");
    EXPECT_EQ(ravik::skipped_line(skipped[0]), "skipped b.png (b-100.png): the same output as another size");
    for (int n = 2; n <= 5; ++n)
        for (int k = 1; k <= n; ++k)
            for (const PlanEntry& e : ravik::take_shard(entries, k, n))
                EXPECT_EQ(ravik::shard_of(e.name, n), k);

    ASSERT_TRUE(ravik::prepare_output_dir(out, error));
    const std::vector<Result> results = ravik::run_plan(entries, o, 3);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].output_path);
        EXPECT_EQ(results[i].ok, i < 6) << ravik::describe(results[i]);
        if (i >= 6) continue;
        const testutil::Picture p = testutil::load(entries[i].output_path);
        EXPECT_EQ(std::to_string(p.width), entries[i].output_path.substr(out.size() + 3, 3));
    }
}

// A FAT file system in an image file, mounted with fusefat for the length
// of a test.
class FatFolder : public testutil::MountedImage {
public:
    explicit FatFolder(const TempDir& t)
        : MountedImage(t, "test -w /dev/fuse && truncate -s 16M %i && mkfs.fat %i", "fusefat -o rw+ %i %m",
                       "fusermount -u %m", [](const std::string& mount_point) {
                           struct statfs fs;
                           return statfs(mount_point.c_str(), &fs) == 0 && fs.f_type == 0x65735546;  // FUSE
                       }) {}
};

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// On a folder that folds case, a.png is the file A.PNG: a folder run into
// its own folder must not convert a.jpg onto the input A.PNG, and two
// inputs whose names differ in case only must not write one file twice.
TEST(CaseFolding, NoInputAndNoEarlierOutputIsReplaced) {
    TempDir t;
    const FatFolder fat(t);
    if (!fat.mounted()) GTEST_SKIP() << "no FAT image can be mounted here (fusefat, /dev/fuse)";
    const testutil::Picture red = testutil::solid(8, 6, 250, 0, 0), blue = testutil::solid(6, 8, 0, 0, 250);

    // Into its own folder: "A.PNG" sorts before "a.jpg" and keeps its name.
    const std::string pics = fat.file("pics");
    ASSERT_EQ(mkdir(pics.c_str(), 0755), 0);
    testutil::save_png(pics + "/A.PNG", red);
    testutil::save_jpeg(pics + "/a.jpg", blue);
    ravik_init();
    ravik_set_format(0);
    EXPECT_EQ(ravik_run(pics.c_str(), pics.c_str()), 1);
    EXPECT_EQ(std::string(ravik_last_error()), "run: 1 of 2 files failed");
    EXPECT_EQ(testutil::max_abs_diff(testutil::load(pics + "/A.PNG"), red), 0);
    EXPECT_EQ(names_in(pics).size(), 2u);  // A.PNG (or A.png) and a.jpg; no probe left

    // From a case-sensitive folder: Photo.jpg sorts first and wins.
    mkdir(t.file("cs").c_str(), 0755);
    testutil::save_png(t.file("cs/Photo.png"), red);
    testutil::save_png(t.file("cs/photo.png"), blue);
    const std::string out = fat.file("out");
    std::string error;
    ASSERT_TRUE(ravik::prepare_output_dir(out, error));
    std::vector<PlanEntry> entries;
    ASSERT_TRUE(ravik::plan_folder(t.file("cs"), out, ravik::Options(), entries, error));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].state, EntryState::kConvert);
    EXPECT_EQ(entries[1].state, EntryState::kTaken);
    EXPECT_EQ(entries[1].message, "run: output name already taken " + out + "/photo.png");
    ravik::run_plan(entries, ravik::Options(), 2);
    EXPECT_EQ(testutil::max_abs_diff(testutil::load(out + "/Photo.png"), red), 0);

    // The same plan into a case-sensitive folder converts both.
    ASSERT_TRUE(ravik::plan_folder(t.file("cs"), t.file("cs-out"), ravik::Options(), entries, error));
    EXPECT_EQ(entries[1].state, EntryState::kConvert);
}

}  // namespace
