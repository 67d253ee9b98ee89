// Input and output: the heap every buffer of ours comes from, file
// descriptors, reading inputs, the sink an encoder writes to, the atomic
// output file and the registry of temporaries that a signal handler
// removes.
#ifndef RAVIK_SRC_IO_IO_H
#define RAVIK_SRC_IO_IO_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <sys/types.h>

#include "image.h"

struct stat;

namespace ravik {

struct Result;

// Heap used for every buffer we allocate ourselves (memory.cpp).
void* mem_alloc(size_t size) noexcept;
void* mem_realloc(void* p, size_t size) noexcept;
void mem_free(void* p) noexcept;
// For decoded pictures: the same heap, asking for huge pages where the
// buffer is large enough to profit.
void* mem_alloc_picture(size_t size) noexcept;
// The same heap, zeroed.
void* mem_alloc_zeroed(size_t size) noexcept;

// File descriptors (fd.cpp): an owning holder, and whole reads and writes
// that ride out interrupted system calls.

// A file descriptor closed when it goes out of scope (or is reset).
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    void reset();

private:
    int fd_;
};

// Exactly `size` bytes; false at the end of the stream or on an error.
bool read_all(int fd, void* data, size_t size);

// All `size` bytes; false on an error.
bool write_all(int fd, const void* data, size_t size);
// All `size` bytes at `offset` of the file, its own offset unmoved.
bool pwrite_all(int fd, const void* data, size_t size, uint64_t offset);

// Reading inputs (read.cpp).

// Inputs of this size or more do not fit the decoders' int length.
constexpr uint64_t kMaxInputBytes = uint64_t{1} << 31;

struct InputBytes {
    PixelBuffer data;
    size_t size = 0;
};

// Reads a whole regular file (never waiting on a FIFO or device): the read
// stage of a conversion, filling result's message and reason when it fails.
bool read_input(const std::string& path, InputBytes& out, Result& result);

// An input the caller reads for us: a Python file object, an object
// store's stream. Called from the converting thread.
class ByteReader {
public:
    // Whether read_at() and size() work (the object can seek); otherwise
    // the input is read once, in order, with read().
    virtual bool seekable() noexcept = 0;
    // The size in bytes; false when it cannot be told.
    virtual bool size(uint64_t& out) noexcept = 0;
    // Up to n bytes at offset; 0 at the end, -1 on an error.
    virtual ptrdiff_t read_at(uint64_t offset, void* out, size_t n) noexcept = 0;
    // Up to n bytes from where the last read ended; 0 at the end, -1 on an error.
    virtual ptrdiff_t read(void* out, size_t n) noexcept = 0;

protected:
    ~ByteReader() = default;
};

// Where the caller takes an output's bytes as they are encoded. Nothing is
// written once a conversion has failed.
class ByteWriter {
public:
    // False when the bytes cannot be taken: the conversion then fails.
    virtual bool write(const void* data, size_t size) noexcept = 0;

protected:
    ~ByteWriter() = default;
};

// An input read in pieces (stream.cpp): a regular file, opened and checked
// as read_input does, or bytes in memory. Its first bytes, the head, are
// held for identification and the header checks; decoders then read on in
// chunks, in order with read() or at an offset with read_at(), so that the
// whole file is never held. The file is read with pread and never mapped:
// a file cut short by another process while it is read gives a short read
// (ended_early()), never a signal.
class InputStream {
public:
    // Bytes read into the head when a file is opened.
    static constexpr size_t kFirstHead = size_t{64} << 10;

    InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Opens path; false, with result's message and reason set as read_input
    // sets them, when it is no regular file, is empty, is 2 GiB or more, or
    // its head cannot be read.
    bool open_file(const std::string& path, Result& result);
    // Bytes the caller keeps alive while the stream is used.
    void open_memory(const uint8_t* data, size_t size);
    // A reader the caller keeps alive while the stream is used, named name
    // in messages: one that can seek is read where the decoders read, by
    // read_at; any other is copied as it is read into a temporary file
    // without a name in spill_dir (bounded by the 2 GiB input limit), which
    // is then read as a file is. False, with result's message and reason
    // set as open_file sets them, when it is empty, too large or fails.
    bool open_reader(ByteReader& reader, const std::string& name, const std::string& spill_dir, Result& result);

    // The size at open.
    uint64_t size() const { return size_; }
    // A file's modification time at open, from the descriptor that is read
    // (a file renamed over the path meanwhile does not change it); whether
    // there is one (not for bytes in memory).
    const timespec& modified() const { return modified_; }
    bool has_modified() const { return !memory_ && !reader_ && !spilled_ && fd_.get() >= 0; }
    // The first head_size() bytes (all of a memory input).
    const uint8_t* head() const { return memory_ ? memory_ : head_.get(); }
    size_t head_size() const { return head_size_; }
    // Makes the head at least min(want, size()) bytes long; false when the
    // file cannot be read that far (ended_early() tells a short file).
    bool grow_head(size_t want);

    // Up to n bytes from the read position on, which then moves past them;
    // 0 at the end of the input, -1 on an error (errno tells which).
    ptrdiff_t read(void* out, size_t n);
    // The read position, and moving it (seek beyond size() reads nothing).
    uint64_t position() const { return position_; }
    void seek(uint64_t offset) { position_ = offset; }
    // Exactly n bytes at offset; false at the end or on an error.
    bool read_at(uint64_t offset, void* out, size_t n);
    // True once a read found the input shorter than its size at open.
    bool ended_early() const { return ended_early_; }

    // The whole input as one buffer, for the decoders that take it whole:
    // a memory input's own bytes (out is then left empty), a file's read
    // into out. False, with result's message and reason set as read_input
    // sets them, when the file cannot be read whole.
    bool read_whole(InputBytes& out, const uint8_t*& data, size_t& size, Result& result);

private:
    // Bytes at offset from the file or the reader, as pread gives them.
    ssize_t fetch(uint64_t offset, void* out, size_t n);

    std::string path_;
    Fd fd_;
    const uint8_t* memory_ = nullptr;
    ByteReader* reader_ = nullptr;  // one that seeks
    bool spilled_ = false;
    PixelBuffer head_;
    size_t head_size_ = 0;
    size_t head_capacity_ = 0;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    timespec modified_ = {};
    bool ended_early_ = false;
};

// Opens path for reading only when it is a regular file, filling st. The
// open does not wait: a FIFO opens at once (and is then refused), and a
// device, directory or socket is refused before a byte is read. On failure
// errno tells why (EINVAL: not a regular file).
int open_regular(const char* path, struct stat& st);

// Size of a regular file in bytes; leaves size unchanged when the path
// cannot be opened or names anything else. Never blocks on a FIFO.
void file_size(const char* path, uint64_t& size);

// The system's text for an errno value ("No such file or directory");
// empty for 0.
std::string errno_text(int error);

// Where an encoder's bytes go. write() never fails loudly: a sink that
// cannot take the bytes remembers it, and finish() says whether all of them
// arrived.
class Sink {
public:
    virtual void write(const void* data, size_t size) noexcept = 0;
    virtual bool finish() noexcept = 0;
    // Whether write_at can place bytes anywhere in the output (a file or a
    // buffer; not a device, a FIFO or a sink passing its bytes on). Asking
    // may open the output.
    virtual bool seekable() noexcept { return false; }
    // Writes size bytes at offset from the output's first byte, after the
    // bytes write() has handed over, which stay in place: for a format
    // stored bottom-up whose rows come top-down. The gap before offset is
    // filled by later calls. Only on a seekable() sink; write() is not
    // called after it.
    virtual void write_at(uint64_t offset, const void* data, size_t size) noexcept {
        (void)offset, (void)data, (void)size;
    }

protected:
    ~Sink() = default;
};

// Output file (sink.cpp). Nothing is opened before the first byte, so an
// encoder that fails before producing anything creates nothing. The bytes
// go to a new hidden temporary in the target's directory,
// ".NAME.ravik-PID-XXXXXX", and only commit() moves it over the target
// path, replacing whatever entry is there (a symbolic or hard link
// included) and never writing through it; a sink destroyed without a
// commit removes its temporary, so the previous file stays byte for byte.
// The temporary is its owner's alone (0600) while it is written; complete,
// it gets the mode (and, where the process may, the owner) of the regular
// file it replaces, else the mode of any new file (0666 less the umask).
// Only a character device or FIFO at the path itself is written into.
// Small writes are gathered and reach the file in large pieces, at the
// latest in finish(); every short write and a failed close are noticed.
class FileSink final : public Sink {
public:
    // Room for the temporary's name (within NAME_MAX), NUL included.
    static constexpr size_t kTempNameSize = 256;

    explicit FileSink(const char* path) : path_(path) {}
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink();

    void write(const void* data, size_t size) noexcept override;
    // Closes the temporary; true when it was opened and every byte reached
    // it. When a file is there to be replaced, the data is synced first.
    bool finish() noexcept override;
    // True for a temporary (opened here when it is not yet), false for a
    // device or FIFO written into.
    bool seekable() noexcept override;
    void write_at(uint64_t offset, const void* data, size_t size) noexcept override;
    // Finishes (when the encoder has not) and renames the temporary over
    // the target; called once the encoder has succeeded.
    bool commit() noexcept;
    // Gives the finished file this modification time (or the next one its
    // file system can keep), as cp -p and rsync -t do; call before the
    // first write. A device or FIFO written into keeps its own.
    void keep_modified(const timespec& modified) noexcept;

private:
    void flush() noexcept;
    void settle(const struct stat* replaced) noexcept;
    void put(const void* data, size_t size) noexcept;
    bool open() noexcept;
    enum class Target { kReplace, kWriteInto, kRefuse };
    Target examine_target() const noexcept;
    bool open_temp() noexcept;
    bool open_special() noexcept;
    void discard() noexcept;

    const char* path_;
    const char* name_ = nullptr;  // path_'s last component
    int dir_fd_ = -1;             // the folder the output goes into
    int fd_ = -1;
    bool opened_ = false;
    bool failed_ = false;
    bool finished_ = false;
    bool direct_ = false;  // writing into a device or FIFO, not a temporary
    bool keep_modified_ = false;
    timespec modified_ = {};
    size_t buffered_ = 0;
    int pending_ = -1;                // the temporary's entry for signal handlers (pending_arm)
    char temp_[kTempNameSize] = {};  // relative to dir_fd_
    unsigned char buffer_[32768];
};

// Whether an output at path is written into as it comes, as FileSink
// writes a character device or FIFO there, rather than replaced: such an
// output cannot seek.
bool output_written_into(const char* path) noexcept;

// Reads the process's umask now and gives new outputs of this process the
// mode it leaves from then on, for a process about to lose access to
// /proc, where it is read otherwise (a confined worker). The umask must
// not change after.
void pin_umask() noexcept;

// Removes the temporaries this process is writing, on any thread.
// Async-signal-safe: for a signal handler that then ends the process.
void remove_pending_output() noexcept;

// Removes the temporaries that process pid left for output_path: for a
// parent whose worker was killed while converting that entry.
void remove_temporaries_of(const char* output_path, long pid);

// Removes the temporaries that any process left for these output paths
// (writers killed mid-file, which no one writes any more): each folder is
// listed once. Returns how many were removed.
size_t remove_leftover_temporaries(const std::vector<std::string>& output_paths);

// The temporaries being written right now, by every thread of the process,
// for a signal handler that removes them before the process ends
// (pending.cpp).

// Records a temporary being written, by its name (copied) in the folder of
// dir_fd; returns the handle to release it with, or -1 when every slot is
// taken (the temporary is then not removed by a signal, only by its sink).
int pending_arm(int dir_fd, const char* name) noexcept;

// Forgets the temporary of a handle from pending_arm (-1 is ignored).
void pending_release(int handle) noexcept;

// Unlinks every recorded temporary. Async-signal-safe.
void pending_remove_all() noexcept;

}  // namespace ravik

#endif
