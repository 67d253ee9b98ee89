// Inputs read in pieces: the head, reads in order and at offsets, the
// whole file, a file that another process cuts short while it is read, and
// the modification time of the file that was opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "io/io.h"
#include "options.h"
#include "testutil.h"

namespace {

using ravik::InputStream;

// Position i holds (i * 131 + i / 977) mod 256: bytes 0, 1 and 2 are 0, 131 and 6. The i / 977
// term keeps the pattern from repeating every 256 bytes, so byte 1024 is 1 where byte 0 is 0, and
// a read from the wrong offset shows up as a mismatch.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

// Everything from the read position on, in pieces of `chunk` bytes.
std::string read_rest(InputStream& in, size_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
        const ptrdiff_t n = in.read(buf.data(), buf.size());
        // A failed expectation does not leave the function, so the test below also stops on a
        // negative count; otherwise an error would loop forever or be appended as a huge length.
        EXPECT_GE(n, 0);
        if (n <= 0) return out;
        out.append(buf.data(), static_cast<size_t>(n));
    }
}

TEST(InputStream, FilesAndMemoryReadTheSameBytesEveryWay) {
    testutil::TempDir t;
    // The last two sizes end exactly at the first head and well past it, with 17 odd bytes so that
    // the end falls on no round boundary.
    for (size_t size : {size_t{1}, size_t{1000}, InputStream::kFirstHead, InputStream::kFirstHead * 3 + 17}) {
        SCOPED_TRACE(size);
        const std::string bytes = pattern(size);
        testutil::write_file(t.file("f"), bytes);
        InputStream file, memory;
        ravik::Result r;
        ASSERT_TRUE(file.open_file(t.file("f"), r)) << r.message;
        memory.open_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        for (InputStream* in : {&file, &memory}) {
            EXPECT_EQ(in->size(), size);
            // A lower bound only: a stream may show more than the first head at once.
            ASSERT_GE(in->head_size(), std::min(size, InputStream::kFirstHead));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(in->head()), in->head_size()),
                      bytes.substr(0, in->head_size()));
            EXPECT_EQ(read_rest(*in, 4093), bytes);
            EXPECT_FALSE(in->ended_early());
            // At an offset, across the end of the head, and past the end.
            const size_t at = size / 2, n = std::min<size_t>(size - at, 70000);
            // n is never 0, even for the smallest input: size 1 gives at 0 and n 1, size 1000
            // gives 500 and 500.
            std::string piece(n, '\0');
            ASSERT_TRUE(in->read_at(at, &piece[0], n));
            EXPECT_EQ(piece, bytes.substr(at, n));
            char c;
            EXPECT_FALSE(in->read_at(size, &c, 1));
            // The sequential read above left the position at the end, so it has to be moved back
            // before reading again.
            in->seek(at);
            EXPECT_EQ(read_rest(*in, 65536), bytes.substr(at));
            // Asking for twice the size succeeds and stops at the size. It comes last because a
            // head holding the whole file would leave no head end for the reads above to cross.
            ASSERT_TRUE(in->grow_head(size * 2));
            EXPECT_EQ(in->head_size(), size);
        }
        ravik::InputBytes owned;
        const uint8_t* data = nullptr;
        size_t got = 0;
        ASSERT_TRUE(file.read_whole(owned, data, got, r));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), got), bytes);
        ASSERT_TRUE(memory.read_whole(owned, data, got, r));
        // Compares addresses, not contents: a memory input hands back the caller's own buffer, so
        // that buffer must outlive the use of data.
        EXPECT_EQ(data, reinterpret_cast<const uint8_t*>(bytes.data()));
    }
}

// A file truncated after it was opened gives short reads, never a signal,
// and a whole read of it fails as a file that ended early.
TEST(InputStream, AFileCutShortWhileReadEndsEarly) {
    testutil::TempDir t;
    const std::string bytes = pattern(InputStream::kFirstHead * 4);
    testutil::write_file(t.file("f"), bytes);
    // Both streams are opened before the cut, so each expects four heads of data; the second is
    // still unread when read_whole is tried on it.
    InputStream in, whole;
    ravik::Result r;
    ASSERT_TRUE(in.open_file(t.file("f"), r));
    ASSERT_TRUE(whole.open_file(t.file("f"), r));
    ASSERT_EQ(truncate(t.file("f").c_str(), InputStream::kFirstHead * 2), 0);
    EXPECT_EQ(read_rest(in, 10000), bytes.substr(0, InputStream::kFirstHead * 2));
    EXPECT_TRUE(in.ended_early());
    char c;
    // Three heads in is within the size at opening but past the cut at two.
    EXPECT_FALSE(in.read_at(InputStream::kFirstHead * 3, &c, 1));
    ravik::InputBytes owned;
    const uint8_t* data = nullptr;
    size_t got = 0;
    EXPECT_FALSE(whole.read_whole(owned, data, got, r));
    EXPECT_EQ(r.message, "process_file: cannot read " + t.file("f"));
    EXPECT_EQ(r.reason, "the file ended early");
}

// The modification time is the opened file's own: a new version renamed
// over the path after the open (as sync tools and uploads replace files)
// changes neither it nor the bytes read.
TEST(InputStream, ModifiedIsTheOpenedFilesTime) {
    testutil::TempDir t;
    const std::string path = t.file("a"), next = t.file("a.new"), bytes = pattern(200000);
    testutil::write_file(path, bytes);
    testutil::write_file(next, pattern(1000));
    const timespec first[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
    const timespec second[2] = {{0, UTIME_OMIT}, {1700000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), first, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, next.c_str(), second, 0), 0);
    InputStream in;
    ravik::Result r;
    ASSERT_TRUE(in.open_file(path, r));
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
    ravik::InputBytes whole;
    const uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(in.read_whole(whole, data, size, r));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), size), bytes);
    EXPECT_TRUE(in.has_modified());
    EXPECT_EQ(in.modified().tv_sec, 1600000000);
    EXPECT_EQ(in.modified().tv_nsec, 123456789);

    InputStream memory;
    memory.open_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_FALSE(memory.has_modified());
}

TEST(InputStream, OpeningRefusesWhatReadingWholeRefuses) {
    testutil::TempDir t;
    testutil::write_file(t.file("empty"), "");
    // /dev/null yields no bytes either, yet must be refused for its kind and not as an empty file.
    struct Case {
        std::string path, message, reason;
    } cases[] = {
        {t.file("none"), "process_file: cannot read " + t.file("none"), "No such file or directory"},
        {t.path(), "process_file: cannot read " + t.path(), "Is a directory"},
        {t.file("empty"), "process_file: cannot read " + t.file("empty"), "empty file"},
        {"/dev/null", "process_file: cannot read /dev/null", "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh stream and result for each case, so no text from the previous refusal can
        // satisfy the checks.
        InputStream in;
        ravik::Result r;
        EXPECT_FALSE(in.open_file(c.path, r));
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.reason, c.reason);
    }
}

}  // namespace
