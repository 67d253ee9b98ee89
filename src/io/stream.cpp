// Inputs read in pieces: the head for identification, then chunks as the
// decoder asks for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/io.h"
#include "result.h"

namespace ravik {

// Serves one input through a single interface, whether it comes from a path, a reader or the
// caller's memory. One of the open calls must come first: it fixes size_, the bound for later
// reads, and makes the head available. Reads at an offset take what they can from the head and the
// rest from the descriptor or reader, while sequential reads add a cursor, position_. Reading the
// whole input grows the head to full size and gives that buffer away.
bool InputStream::open_file(const std::string& path, Result& result) {
    const std::string cannot_read = "process_file: cannot read " + path;
    path_ = path;
    struct stat st;
    fd_ = Fd(open_regular(path.c_str(), st));
    if (fd_.get() < 0) {
        fail(result, cannot_read, errno == EINVAL ? "not a regular file" : errno_text(errno));
        return false;
    }
    if (st.st_size <= 0) {
        fail(result, cannot_read, "empty file");
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) >= kMaxInputBytes) {
        fail(result, "process_file: input too large (2 GiB or more) " + path);
        return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    modified_ = st.st_mtim;
    errno = 0;
    if (!grow_head(kFirstHead)) {
        fail(result, cannot_read, errno != 0 ? errno_text(errno) : "the file ended early");
        return false;
    }
    return true;
}

namespace {

// A file without a name in dir, for an input that cannot seek; -1 with
// errno set when none can be made.
int unnamed_file(const std::string& dir) {
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors are taken to mean that O_TMPFILE is not supported here, so a named file
    // is tried; any other error goes back to the caller.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = dir + "/.ravik-input-XXXXXX";
    const int made = mkostemp(&name[0], O_CLOEXEC);
    // Unlinked while still open, so the data lasts only as long as the descriptor and no name is
    // left behind.
    if (made >= 0) unlink(name.c_str());
    return made;
}

}  // namespace

bool InputStream::open_reader(ByteReader& reader, const std::string& name, const std::string& spill_dir,
                              Result& result) {
    const std::string cannot_read = "process_file: cannot read " + name;
    path_ = name;
    uint64_t size = 0;
    if (reader.seekable()) {
        if (!reader.size(size)) {
            fail(result, cannot_read, "its size cannot be told");
            return false;
        }
        // Only the pointer is kept, so the reader must outlive the stream's reads.
        reader_ = &reader;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        const std::string dir = !spill_dir.empty() ? spill_dir : tmp && *tmp ? tmp : "/tmp";
        fd_ = Fd(unnamed_file(dir));
        if (fd_.get() < 0) {
            fail(result, cannot_read, errno_text(errno));
            return false;
        }
        spilled_ = true;
        uint8_t piece[65536];
        for (;;) {
            const ptrdiff_t got = reader.read(piece, sizeof piece);
            if (got < 0) {
                fail(result, cannot_read, errno_text(EIO));
                return false;
            }
            if (got == 0) break;
            size += static_cast<uint64_t>(got);
            // Stops before this piece is written; the size check after the loop then refuses the
            // input, so an endless reader cannot fill the disk.
            if (size >= kMaxInputBytes) break;
            if (!write_all(fd_.get(), piece, static_cast<size_t>(got))) {
                fail(result, cannot_read, errno_text(errno));
                return false;
            }
        }
    }
    if (size == 0) {
        fail(result, cannot_read, "empty input");
        return false;
    }
    if (size >= kMaxInputBytes) {
        fail(result, "process_file: input too large (2 GiB or more) " + name);
        return false;
    }
    size_ = size;
    // Cleared so that a zero errno after a failed grow_head means the input ended early rather
    // than that a call failed.
    errno = 0;
    if (!grow_head(kFirstHead)) {
        fail(result, cannot_read, errno != 0 ? errno_text(errno) : "the input ended early");
        return false;
    }
    return true;
}

// Nothing is copied, so the caller's bytes must stay valid while the stream is used. The whole
// input counts as head, and grow_head has nothing to do.
void InputStream::open_memory(const uint8_t* data, size_t size) {
    memory_ = data;
    size_ = size;
    head_size_ = size;
}

bool InputStream::grow_head(size_t want) {
    // Asking for more than the input holds gives all of it: a want of 4096 on a 100-byte input
    // becomes 100.
    want = static_cast<size_t>(std::min<uint64_t>(want, size_));
    if (memory_ || want <= head_size_) return true;
    if (want > head_capacity_) {
        PixelBuffer bigger(static_cast<uint8_t*>(mem_alloc(want)));
        if (!bigger) {
            errno = ENOMEM;
            return false;
        }
        if (head_size_) std::memcpy(bigger.get(), head_.get(), head_size_);
        head_ = std::move(bigger);
        head_capacity_ = want;
    }
    // Reading starts exactly at head_size_, so read_at goes to the source and not to the buffer
    // being filled. head_size_ moves only after success, so a failed read leaves the earlier head
    // usable.
    if (!read_at(head_size_, head_.get() + head_size_, want - head_size_)) return false;
    head_size_ = want;
    return true;
}

ssize_t InputStream::fetch(uint64_t offset, void* out, size_t n) {
    // pread leaves the descriptor's own offset alone, so a spilled file needs no rewind after it
    // was written.
    if (!reader_) return pread(fd_.get(), out, n, static_cast<off_t>(offset));
    const ptrdiff_t got = reader_->read_at(offset, out, n);
    // Gives a reader's failure a definite errno; a stale EINTR would make the callers' loops retry
    // forever.
    if (got < 0) errno = EIO;
    return got;
}

// All or nothing: true only when n bytes were copied. A request past the end still fills what
// exists first: with 100 bytes in memory, 20 at offset 90 copies 10, then returns false.
bool InputStream::read_at(uint64_t offset, void* out, size_t n) {
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        if (offset >= size_) return false;
        if (memory_) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
            std::memcpy(p, memory_ + offset, k);
            p += k, n -= k, offset += k;
            continue;
        }
        // A range may straddle the head's end: with a head of 4096, 200 bytes at 4000 take 96 from
        // here and 104 from fetch.
        if (offset < head_size_) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, head_size_ - offset));
            std::memcpy(p, head_.get() + offset, k);
            p += k, n -= k, offset += k;
            continue;
        }
        const ssize_t got = fetch(offset, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) {
            ended_early_ = true;  // the file is shorter than it was at open
            errno = 0;
            return false;
        }
        p += got, n -= static_cast<size_t>(got), offset += static_cast<uint64_t>(got);
    }
    return true;
}

ptrdiff_t InputStream::read(void* out, size_t n) {
    if (position_ >= size_ || n == 0) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - position_));
    if (!memory_ && position_ >= head_size_) {
        // One system call, whatever it gives: the caller asks again.
        for (;;) {
            const ssize_t got = fetch(position_, out, n);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return -1;
            if (got == 0) ended_early_ = true;
            position_ += static_cast<uint64_t>(got);
            return got;
        }
    }
    // Cut at the head's end, so this call needs no system call and may return fewer bytes than
    // asked; the next one continues from the source.
    if (!memory_) n = std::min<size_t>(n, static_cast<size_t>(head_size_ - position_));
    if (!read_at(position_, out, n)) return ended_early_ ? 0 : -1;
    position_ += n;
    return static_cast<ptrdiff_t>(n);
}

// For memory input, data points at the caller's bytes and out is left untouched; otherwise out
// owns the buffer that data points into.
bool InputStream::read_whole(InputBytes& out, const uint8_t*& data, size_t& size, Result& result) {
    if (memory_) {
        data = memory_;
        size = static_cast<size_t>(size_);
        return true;
    }
    const std::string cannot_read = "process_file: cannot read " + path_;
    errno = 0;
    if (!grow_head(static_cast<size_t>(size_))) {
        fail(result, cannot_read,
             errno == ENOMEM ? errno_text(ENOMEM) : errno != 0 ? errno_text(errno) : "the file ended early");
        return false;
    }
    out.data = std::move(head_);
    out.size = head_size_;
    // The head's buffer now belongs to out, so its sizes must drop to zero, or later reads would
    // copy from a null head_.
    head_capacity_ = head_size_ = 0;
    data = out.data.get();
    size = out.size;
    return true;
}

}  // namespace ravik
