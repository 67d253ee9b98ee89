// Streamed plans and manifests: the plan written as partitions against a
// reference of the rules, folders that change while they are planned, the
// index of a list of inputs, memory that does not grow with the tree, and
// ravik plan, run and report against a plain run (parts, a killed run,
// the per-file deadline).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "alloc_shim.h"
#include "plan/plan.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using ravik::EntryState;
using ravik::PlanEntry;
using testutil::TempDir;

void touch(const std::string& path, const std::string& bytes = "x") { testutil::write_file(path, bytes); }

// The rules of a tree run written out plainly, for a folder that does not
// fold case: every candidate (not hidden, a picture's extension) of every
// folder reached without a hidden name or a link to a folder, named by its
// path, in byte order of the paths; in each folder the first name in
// byte order keeps an output name, the others fail.
std::vector<PlanEntry> reference_tree(const std::string& in, const std::string& out) {
    std::vector<PlanEntry> all;
    std::vector<std::string> folders{""};
    while (!folders.empty()) {
        const std::string rel = folders.back();
        folders.pop_back();
        std::vector<std::string> names;
        for (const auto& d : fs::directory_iterator(rel.empty() ? in : in + "/" + rel)) {
            const std::string name = d.path().filename().string();
            if (name[0] == '.') continue;
            if (d.is_directory() && !d.is_symlink()) folders.push_back(rel.empty() ? name : rel + "/" + name);
            if (ravik::is_candidate_name(name.c_str())) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        std::set<std::string> taken;
        for (const std::string& name : names) {
            PlanEntry e;
            e.name = rel.empty() ? name : rel + "/" + name;
            e.input_path = in + "/" + e.name;
            const std::string folder = rel.empty() ? out : out + "/" + rel;
            const std::string o = ravik::output_name(name, ravik::kFormatNone);
            e.output_path = folder + "/" + o;
            e.state = taken.insert(o).second ? EntryState::kConvert : EntryState::kTaken;
            all.push_back(e);
        }
    }
    std::sort(all.begin(), all.end(), [](const PlanEntry& a, const PlanEntry& b) { return a.name < b.name; });
    return all;
}

std::string described(const PlanEntry& e) {
    return e.name + " | " + e.input_path + " | " + e.output_path + " | " + std::to_string(static_cast<int>(e.state));
}

std::vector<std::string> described(const std::vector<PlanEntry>& entries) {
    std::vector<std::string> out;
    for (const PlanEntry& e : entries) out.push_back(described(e));
    return out;
}

// Every partition of a manifest, in order.
std::vector<PlanEntry> read_all(const std::string& dir) {
    ravik::Manifest m;
    std::string error;
    EXPECT_TRUE(ravik::read_manifest(dir, m, error)) << error;
    std::vector<PlanEntry> all;
    for (int k = 1; k <= m.partitions; ++k) {
        std::vector<PlanEntry> part;
        EXPECT_TRUE(ravik::read_partition(ravik::partition_path(dir, k), part, error)) << error;
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A tree that puts the order to the test: folders whose names are
// prefixes of their siblings' ("a" beside "a.png", "a-1.png", "a.d"), a
// folder named like a picture, clashes, hidden names, links, and a name
// that is not UTF-8.
void make_tricky_tree(const std::string& in) {
    for (const char* d : {"", "/a", "/a/b", "/a.d", "/a-x", "/.hidden", "/x.png", "/z"}) fs::create_directories(in + d);
    for (const char* f : {"/a.png", "/a-1.png", "/a0.png", "/a/p.jpg", "/a/p.jpeg", "/a/P.jpg", "/a/b/q.png",
                          "/a.d/r.gif", "/a-x/s.tif", "/a-x/s.tiff", "/.hidden/h.png", "/.h.png", "/x.png/inner.png",
                          "/z/notes.txt", "/z/caf\xe9.png", "/z/\xc3\xa9t\xc3\xa9.png"})
        touch(in + f);
    fs::create_symlink(in + "/a/p.jpg", in + "/z/link.jpg");
    fs::create_directory_symlink(in + "/a", in + "/z/folder-link");
}

// A streamed plan, written as partitions either way, is the plan the
// rules make: the same entries, states and order as the whole plan, and a
// path's bytes carried through JSON.
TEST(StreamedPlan, PartitionsHoldTheWholePlanInOrder) {
    TempDir t;
    const std::string in = t.file("in"), out = t.file("out");
    make_tricky_tree(in);
    const std::vector<PlanEntry> reference = reference_tree(in, out);
    std::vector<PlanEntry> whole;
    std::string error;
    ASSERT_TRUE(ravik::plan_tree(in, out, ravik::Options(), whole, error));
    EXPECT_EQ(described(whole), described(reference));
    EXPECT_EQ(whole.size(), 15u);

    for (const char* cut : {"--partition-size=5", "--partitions=4"}) {
        SCOPED_TRACE(cut);
        const std::string dir = t.file(std::string("m") + cut);
        const auto r = testutil::run_cli({"plan", "-R", cut, in, out, "--manifest", dir});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "ravik: skipped 2: 1 link to a folder (not followed), 1 not a picture\n");
        std::vector<PlanEntry> got = read_all(dir);
        ASSERT_EQ(got.size(), reference.size());
        // Ids are the places in the plan; cut by size, the partitions are in that order too.
        std::vector<int64_t> ids;
        for (const PlanEntry& e : got) ids.push_back(e.id);
        std::sort(got.begin(), got.end(), [](const PlanEntry& a, const PlanEntry& b) { return a.id < b.id; });
        EXPECT_EQ(described(got), described(reference));
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, static_cast<int64_t>(i));
        if (std::strcmp(cut, "--partition-size=5") == 0) {
            EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        }
        for (const PlanEntry& e : got)
            EXPECT_EQ(e.facts_known, e.state == EntryState::kConvert) << e.name;
    }
    // Not UTF-8: the byte as \udcXX; UTF-8 as it is.
    const std::string text = testutil::read_file(t.file("m--partition-size=5/part-000003.jsonl"));
    EXPECT_NE(text.find("\"name\":\"z/caf\\udce9.png\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"name\":\"z/\xc3\xa9t\xc3\xa9.png\""), std::string::npos) << text;
}

// A folder is listed when the walk reaches it: a picture added to one
// already listed is not planned, one added to a folder still ahead is.
TEST(StreamedPlan, FoldersAreListedAsTheWalkReachesThem) {
    TempDir t;
    const std::string in = t.file("in");
    for (const char* d : {"/a", "/z"}) fs::create_directories(in + d);
    touch(in + "/a/1.png");
    touch(in + "/z/1.png");
    ravik::PlanRequest request;
    request.kind = ravik::PlanRequest::Kind::kTree;
    request.input_dir = in;
    request.output_dir = t.file("out");
    std::string error;
    const auto planner = ravik::start_plan(request, ravik::Options(), error);
    ASSERT_TRUE(planner) << error;
    PlanEntry e;
    ASSERT_TRUE(planner->next(e));
    EXPECT_EQ(e.name, "a/1.png");
    touch(in + "/a/2.png");
    touch(in + "/z/0.png");
    std::vector<std::string> rest;
    while (planner->next(e)) rest.push_back(e.name);
    EXPECT_EQ(rest, (std::vector<std::string>{"z/0.png", "z/1.png"}));
    EXPECT_EQ(planner->error(), "");
}

// A list of inputs keeps its order, and each clash is won as the whole
// plan wins it: by the first name in byte order, the list's order between
// equal names, an input's own name before another's output.
TEST(StreamedPlan, ListOfInputsKeepsTheWholePlansWinners) {
    TempDir t;
    const std::string out = t.file("out");
    fs::create_directories(out);
    std::vector<std::string> inputs;
    for (const char* f : {"d1/b.png", "d2/a.jpeg", "d1/a.jpg", "d3/b.png", "d3/c.png", "d2/B.png"}) {
        fs::create_directories(fs::path(t.file(f)).parent_path());
        touch(t.file(f));
        inputs.push_back(t.file(f));
    }
    touch(out + "/c.png");  // an input that is also the output of d3/c.png
    inputs.push_back(out + "/c.png");
    std::string list;
    for (const std::string& i : inputs) list += i + '\0';
    touch(t.file("list"), list);

    const std::vector<PlanEntry> whole = ravik::plan_inputs(inputs, out, ravik::Options());
    std::map<std::string, std::string> wanted;
    for (const PlanEntry& e : whole) wanted[e.input_path] = described(e);

    std::string error;
    const auto names = ravik::files0_list(t.file("list"), t.path(), error);
    ASSERT_TRUE(names) << error;
    ravik::PlanRequest request;
    request.kind = ravik::PlanRequest::Kind::kInputs;
    request.inputs = names.get();
    request.output_dir = out;
    const auto planner = ravik::start_plan(request, ravik::Options(), error);
    ASSERT_TRUE(planner) << error;
    std::vector<std::string> order;
    PlanEntry e;
    while (planner->next(e)) {
        order.push_back(e.input_path);
        EXPECT_EQ(described(e), wanted[e.input_path]);
    }
    EXPECT_EQ(order, inputs);
    size_t taken = 0;
    for (const PlanEntry& w : whole) taken += w.state == EntryState::kTaken;
    EXPECT_EQ(taken, 3u);  // d3/b.png, d2/a.jpeg and d3/c.png lose
    // An empty name stops the list with its place, before any entry.
    touch(t.file("bad-list"), inputs[0] + '\0' + '\0');
    const auto bad = ravik::files0_list(t.file("bad-list"), t.path(), error);
    ASSERT_TRUE(bad);
    request.inputs = bad.get();
    EXPECT_FALSE(ravik::start_plan(request, ravik::Options(), error));
    EXPECT_EQ(error, t.file("bad-list") + ":2: invalid zero-length file name");
}

// What writing a manifest holds does not grow with the tree: four times
// the folders (and entries) take about the same peak.
TEST(StreamedPlan, MemoryDoesNotGrowWithTheTree) {
    TempDir t;
    const auto peak_of = [&](int folders) {
        const std::string in = t.file("in" + std::to_string(folders));
        for (int d = 0; d < folders; ++d) {
            const std::string folder = in + "/f" + std::to_string(d);
            fs::create_directories(folder);
            for (int f = 0; f < 100; ++f) touch(folder + "/picture-" + std::to_string(f) + ".jpg", "");
        }
        ravik::PlanRequest request;
        request.kind = ravik::PlanRequest::Kind::kTree;
        request.input_dir = in;
        request.output_dir = t.file("out" + std::to_string(folders));
        request.facts = true;
        ravik::Manifest m;
        m.dir = t.file("m" + std::to_string(folders));
        ravik::Partitioning parts;
        parts.size = 1000;
        std::string error;
        alloc_shim_arm(0);
        const auto planner = ravik::start_plan(request, ravik::Options(), error);
        const bool written = planner && ravik::write_manifest(*planner, m, parts, error);
        const alloc_shim_stats stats = alloc_shim_disarm();
        EXPECT_TRUE(written) << error;
        EXPECT_EQ(m.entries, static_cast<uint64_t>(folders) * 100);
        return stats.peak_bytes;
    };
    const size_t small = peak_of(40), large = peak_of(160);
    EXPECT_LT(large, small + small / 4 + 16384) << small << " then " << large;
}

std::map<std::string, std::string> files_below(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = testutil::read_file(e.path().string());
    return files;
}

// Lines of a run's stderr, without the progress line a terminal would get.
std::multiset<std::string> said(const std::string& err) { return testutil::lines(err); }

void make_batch(const std::string& in) {
    fs::create_directories(in + "/sub");
    for (int i = 0; i < 7; ++i)
        testutil::save_png(in + "/p" + std::to_string(i) + ".png", testutil::gradient(40 + i, 30, i % 2 == 0));
    testutil::save_jpeg(in + "/sub/photo.jpg", testutil::photo(64, 48, true));
    testutil::save_png(in + "/sub/photo.jpeg", testutil::gradient(8, 8, true));  // loses photo.jpg's name
    touch(in + "/sub/bad.png", "damaged");
    touch(in + "/notes.txt");
}

// ravik run over every part of a manifest writes the files of one plain
// run, and ravik report ends with its lines and statistics: one output per
// picture, and several (an entry each, the same output of a small picture
// made once, a damaged one failing every output, said once).
TEST(ManifestRun, PartsTogetherAreOneRun) {
    struct Row {
        std::vector<std::string> naming;   // the plan's and the plain run's
        std::vector<std::string> options;  // the conversion's, given to each part
    };
    const Row rows[] = {{{}, {"-r", "32"}}, {{"--sizes", "16,32", "--formats", "png,webp"}, {}}};
    for (const Row& row : rows) {
        const std::vector<std::string>& naming = row.naming;
        SCOPED_TRACE(naming.empty() ? "one output" : "sizes and formats");
        TempDir t;
        const std::string in = t.file("in");
        make_batch(in);
        const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
            args.insert(args.begin() + 1, more.begin(), more.end());
            return args;
        };
        const auto plain =
            testutil::run_cli(with(with({"-R", "-j", "2", "--stats", in, t.file("plain")}, row.options), naming));
        EXPECT_EQ(plain.exit_code, 1);

        const std::string m = t.file("m");
        const auto planned =
            testutil::run_cli(with({"plan", "-R", "--partition-size", "3", in, t.file("parts"), "--manifest", m}, naming));
        ASSERT_EQ(planned.exit_code, 0) << planned.err;
        std::string failures;
        for (int k = 1; k <= 4; ++k) {
            const auto r = testutil::run_cli(
                with({"run", "-j", "2", "--manifest", m, "--part", std::to_string(k) + "/4"}, row.options));
            failures += r.err;
        }
        EXPECT_EQ(files_below(t.file("parts")), files_below(t.file("plain")));
        const auto report = testutil::run_cli({"report", "--stats", "--manifest", m});
        EXPECT_EQ(report.exit_code, plain.exit_code);
        EXPECT_EQ(report.out, plain.out);
        // The messages name the run's own output folder.
        const auto as_plain = [](std::string text) {
            for (size_t at; (at = text.find("/parts/")) != std::string::npos;) text.replace(at, 7, "/plain/");
            return text;
        };
        EXPECT_EQ(said(as_plain(report.err)), said(plain.err));
        failures = as_plain(failures);
        // Each failure was said by the part that met it.
        for (const std::string& line : said(plain.err)) {
            if (line.find("skipped") == std::string::npos && line.find(" files failed") == std::string::npos) {
                EXPECT_NE(failures.find(line), std::string::npos) << line;
            }
        }
        // A run may not name outputs otherwise than its plan.
        const auto renamed = testutil::run_cli({"run", "-f", "webp", "--manifest", m});
        EXPECT_EQ(renamed.exit_code, 2);
        EXPECT_EQ(renamed.err.substr(0, 47), "ravik: --format is the plan's: the manifest nam");
    }
}

// A run killed mid-part loses only the entry in flight: run again, it
// converts that entry alone (removing what the killed run left of it),
// reads over a torn last line, and leaves the others' files as they were.
TEST(ManifestRun, ARunKilledMidPartLosesOnlyWhatWasInFlight) {
    TempDir t;
    const std::string in = t.file("in"), out = t.file("out"), m = t.file("m");
    fs::create_directories(in);
    for (int i = 0; i < 4; ++i) testutil::save_png(in + "/a" + std::to_string(i) + ".png", testutil::gradient(20, 20, true));
    // Last in name order, and slow: about a second to decode and shrink.
    testutil::save_png(in + "/zz.png", testutil::solid(6000, 6000, 90, 20, 200));
    ASSERT_EQ(testutil::run_cli({"plan", in, out, "--manifest", m}).exit_code, 0);
    const std::string log = ravik::log_path(m, 1);
    const int pid = testutil::start_cli({"run", "-j", "1", "--sandbox", "off", "-r", "16", "--manifest", m},
                                        STDERR_FILENO, STDERR_FILENO);
    const auto records = [&] { return testutil::lines(fs::exists(log) ? testutil::read_file(log) : "").size(); };
    ASSERT_TRUE(testutil::wait_until([&] { return records() == 4; }));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (fs::exists(out + "/zz.png")) GTEST_SKIP() << "the slow picture finished before the kill";
    const auto first = files_below(out);
    EXPECT_EQ(first.size(), 4u);
    std::map<std::string, ino_t> inodes;
    for (const auto& f : first) {
        struct stat st;
        ASSERT_EQ(stat((out + "/" + f.first).c_str(), &st), 0);
        inodes[f.first] = st.st_ino;
    }
    testutil::write_file(log, testutil::read_file(log) + "{\"id\":4,\"ok\":tr");
    touch(out + "/.zz.png.ravik-4242-Abc123", "partial");
    const auto again = testutil::run_cli({"run", "-j", "1", "-r", "16", "--manifest", m});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.err, "ravik: skipped 4: 4 done already (logged)\n");
    const auto all = files_below(out);
    EXPECT_EQ(all.size(), 5u);
    EXPECT_EQ(testutil::load(out + "/zz.png").width, 16);
    for (const auto& f : inodes) {
        struct stat st;
        ASSERT_EQ(stat((out + "/" + f.first).c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, f.second) << f.first << " was converted again";
    }
    const auto report = testutil::run_cli({"report", "--manifest", m});
    EXPECT_EQ(report.exit_code, 0) << report.err;
}

uint32_t big_endian(uint32_t v) { return htonl(v); }

std::string png_chunk(const char* type, const std::string& body) {
    std::string c;
    const uint32_t length = big_endian(static_cast<uint32_t>(body.size()));
    c.append(reinterpret_cast<const char*>(&length), 4);
    c.append(type, 4);
    c += body;
    const uint32_t crc = big_endian(static_cast<uint32_t>(
        crc32(crc32(0, reinterpret_cast<const Bytef*>(type), 4), reinterpret_cast<const Bytef*>(body.data()),
              static_cast<uInt>(body.size()))));
    c.append(reinterpret_cast<const char*>(&crc), 4);
    return c;
}

// A one-colour 16-bit RGB PNG of a few megabytes that takes about a second
// to decode, compressed a row at a time (the picture itself is never held).
void save_slow_png(const std::string& path, int side) {
    const std::string row = '\0' + std::string(static_cast<size_t>(side) * 6, '\x40');
    z_stream z = {};
    ASSERT_EQ(deflateInit(&z, 1), Z_OK);
    std::string idat;
    std::vector<unsigned char> out(1 << 16);
    for (int y = 0; y <= side; ++y) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
        z.avail_in = y < side ? static_cast<uInt>(row.size()) : 0;
        const int flush = y < side ? Z_NO_FLUSH : Z_FINISH;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            idat.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::string ihdr(13, '\0');
    const uint32_t size = big_endian(static_cast<uint32_t>(side));
    memcpy(&ihdr[0], &size, 4);
    memcpy(&ihdr[4], &size, 4);
    ihdr[8] = 16;  // bits
    ihdr[9] = 2;  // RGB
    testutil::write_file(path, std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
                                   png_chunk("IDAT", idat) + png_chunk("IEND", ""));
}

// A picture over the deadline fails alone, whether its worker is killed
// or it is converted in this process, and leaves nothing behind. The slow
// picture takes about a second, the quick one a few milliseconds (tens
// under a sanitizer on a busy machine): the deadline is far from both.
TEST(Deadline, ASlowPictureFailsAloneInWorkersAndHere) {
    TempDir t;
    const std::string in = t.file("in");
    fs::create_directories(in);
    testutil::save_png(in + "/quick.png", testutil::gradient(20, 20, true));
    save_slow_png(in + "/slow.png", 16000);
    for (const std::vector<std::string>& how :
         {std::vector<std::string>{"-j", "2"}, std::vector<std::string>{"-j", "1", "--sandbox", "off"}}) {
        SCOPED_TRACE(how[1]);
        const std::string out = t.file("out" + how[1]);
        std::vector<std::string> args = how;
        for (const char* a : {"--timeout", "0.25", "-r", "16"}) args.push_back(a);
        args.push_back(in);
        args.push_back(out);
        const auto r = testutil::run_cli(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "ravik: process_file: stopped converting " + in +
                             "/slow.png: took longer than 0.25 s\nravik: run: 1 of 2 files failed\n");
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"quick.png"});
    }
}

}  // namespace
