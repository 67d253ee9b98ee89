// A zlib stream compressed in bands by libdeflate (deflate_bands.h).
#include "formats/deflate_bands.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace ravik {

namespace {

// A deflate stream's bits, least significant first, read past its end as
// zeros (the caller checks the position against the size). Up to 56 bits
// are kept in hand, filled a word at a time.
class Bits {
public:
    Bits(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // n: at most 32.
    uint32_t peek(int n) {
        if (have_ < n) refill();
        return static_cast<uint32_t>(held_ & ((uint64_t{1} << n) - 1));
    }
    uint32_t get(int n) {
        const uint32_t v = peek(n);
        drop(n);
        return v;
    }
    void skip(uint64_t n) {
        if (n <= static_cast<uint64_t>(have_)) {
            drop(static_cast<int>(n));
            return;
        }
        // Beyond the bits in hand (a stored block): start again there.
        const uint64_t to = pos_ + n;
        held_ = 0;
        have_ = 0;
        if ((to >> 3) > size_) {  // past the end, as past_end() tells
            pos_ = to;
            next_ = size_;
            return;
        }
        pos_ = to & ~uint64_t{7};
        next_ = static_cast<size_t>(pos_ >> 3);
        drop_after_refill(static_cast<int>(to & 7));
    }
    void to_byte() { skip((8 - (pos_ & 7)) & 7); }
    // To bit `to`, at or after the position.
    void skip_to(uint64_t to) { skip(to - pos_); }
    uint64_t pos() const { return pos_; }
    const uint8_t* data() const { return data_; }
    bool past_end() const { return pos_ > uint64_t{size_} * 8; }

private:
    void drop(int n) {
        held_ >>= n;
        have_ -= n;
        pos_ += static_cast<uint64_t>(n);
    }
    void drop_after_refill(int n) {
        if (n == 0) return;
        refill();
        drop(n);
    }
    void refill() {
        if (next_ + 8 <= size_) {
            uint64_t v;
            std::memcpy(&v, data_ + next_, 8);
            held_ |= v << have_;
            next_ += static_cast<size_t>((63 - have_) >> 3);
            have_ |= 56;
            return;
        }
        while (have_ <= 56) {
            const uint64_t byte = next_ < size_ ? data_[next_] : 0;
            held_ |= byte << have_;
            ++next_;
            have_ += 8;
        }
    }

    const uint8_t* data_;
    size_t size_;
    size_t next_ = 0;  // the next byte to take in
    uint64_t held_ = 0;
    int have_ = 0;       // bits in held_
    uint64_t pos_ = 0;   // bits read
};

// A canonical Huffman code: its codes of up to kFastBits bits read through
// a table of their prefixes (bit-reversed, as the stream holds them:
// symbol << 4 | length, 0 where a longer code or none starts), the longer
// ones a bit at a time by their lengths' counts.
class Code {
public:
    static constexpr int kMaxBits = 15;
    static constexpr int kFastBits = 10;

    // False for lengths that oversubscribe the code space.
    bool build(const uint8_t* lengths, int n) {
        for (int& c : count_) c = 0;
        for (int i = 0; i < n; ++i) ++count_[lengths[i]];
        count_[0] = 0;
        int left = 1;
        for (int len = 1; len <= kMaxBits; ++len) {
            left = (left << 1) - count_[len];
            if (left < 0) return false;
        }
        int offset[kMaxBits + 1] = {};
        for (int len = 1; len < kMaxBits; ++len) offset[len + 1] = offset[len] + count_[len];
        unsigned next[kMaxBits + 1] = {};
        unsigned code = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            code = (code + static_cast<unsigned>(count_[len - 1])) << 1;
            next[len] = code;
        }
        std::memset(fast_, 0, sizeof fast_);
        std::memset(length_, 0, sizeof length_);
        for (int sym = 0; sym < n; ++sym) {
            const int len = lengths[sym];
            if (len == 0) continue;
            symbols_[offset[len]++] = static_cast<uint16_t>(sym);
            const unsigned c = next[len]++;
            unsigned reversed = 0;
            for (int b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
            reversed_[sym] = static_cast<uint16_t>(reversed);
            length_[sym] = static_cast<uint8_t>(len);
            if (len > kFastBits) continue;
            const uint16_t entry = static_cast<uint16_t>(sym << 4 | len);
            for (unsigned k = reversed; k < (1u << kFastBits); k += 1u << len) fast_[k] = entry;
        }
        return true;
    }

    // The next symbol, -1 where no code of this one starts.
    int decode(Bits& bits) const {
        const uint32_t v = bits.peek(kMaxBits);
        const uint16_t e = fast_[v & ((1u << kFastBits) - 1)];
        if (e & 15) {
            bits.skip(e & 15);
            return e >> 4;
        }
        // Codes of each length are consecutive numbers, shorter ones first.
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            code |= static_cast<int>((v >> (len - 1)) & 1);
            const int count = count_[len];
            if (code - first < count) {
                bits.skip(static_cast<uint64_t>(len));
                return symbols_[index + code - first];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

    // The code of a symbol as the stream holds it, and its length; 0 for
    // a symbol without one.
    uint32_t code(int sym) const { return reversed_[sym]; }
    int length(int sym) const { return length_[sym]; }

private:
    uint16_t fast_[1u << kFastBits];
    int count_[kMaxBits + 1];
    uint16_t symbols_[288];  // by length, then by symbol
    uint16_t reversed_[288];
    uint8_t length_[288];
};

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The codes of a block: the fixed ones, or those its header describes.
struct Codes {
    Code literals, distances, lengths;

    void fixed() {
        uint8_t l[288 + 30];
        std::memset(l, 8, 144);
        std::memset(l + 144, 9, 112);
        std::memset(l + 256, 7, 24);
        std::memset(l + 280, 8, 8);
        std::memset(l + 288, 5, 30);
        literals.build(l, 288);
        distances.build(l + 288, 30);
    }

    bool dynamic(Bits& bits) {
        static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        const int literal_count = static_cast<int>(bits.get(5)) + 257;
        const int distance_count = static_cast<int>(bits.get(5)) + 1;
        const int length_count = static_cast<int>(bits.get(4)) + 4;
        if (literal_count > 286 || distance_count > 30) return false;
        uint8_t cl[19] = {};
        for (int i = 0; i < length_count; ++i) cl[kOrder[i]] = static_cast<uint8_t>(bits.get(3));
        if (!lengths.build(cl, 19)) return false;
        uint8_t l[286 + 30];
        const int total = literal_count + distance_count;
        for (int i = 0; i < total;) {
            const int sym = lengths.decode(bits);
            if (sym < 0 || bits.past_end()) return false;
            if (sym < 16) {
                l[i++] = static_cast<uint8_t>(sym);
                continue;
            }
            uint8_t value = 0;
            int repeat;
            if (sym == 16) {
                if (i == 0) return false;
                value = l[i - 1];
                repeat = 3 + static_cast<int>(bits.get(2));
            } else if (sym == 17) {
                repeat = 3 + static_cast<int>(bits.get(3));
            } else {
                repeat = 11 + static_cast<int>(bits.get(7));
            }
            if (i + repeat > total) return false;
            std::memset(l + i, value, static_cast<size_t>(repeat));
            i += repeat;
        }
        return l[256] != 0 && literals.build(l, literal_count) &&
               distances.build(l + literal_count, distance_count);
    }
};

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};

// Bits written least significant first, as deflate packs them, into a
// buffer of a fixed size; what does not fit is noticed, not written.
class BitWriter {
public:
    BitWriter(uint8_t* out, size_t room) : out_(out), room_(room) {}

    // n: at most 32.
    void put(uint32_t v, int n) {
        held_ |= static_cast<uint64_t>(v) << have_;
        have_ += n;
        while (have_ >= 8) {
            if (bytes_ < room_)
                out_[bytes_] = static_cast<uint8_t>(held_);
            else
                full_ = true;
            ++bytes_;
            held_ >>= 8;
            have_ -= 8;
        }
    }
    // Zeros up to the next byte.
    void align() { put(0, (8 - have_) & 7); }
    // Bits [from, to) of a stream.
    void copy(Bits& bits, uint64_t from, uint64_t to) {
        bits.skip_to(from);
        for (uint64_t n = to - from; n > 0;) {
            const int k = static_cast<int>(std::min<uint64_t>(n, 32));
            put(bits.get(k), k);
            n -= static_cast<uint64_t>(k);
        }
    }
    void stored(bool final, const uint8_t* data, size_t size) {
        put(final ? 1 : 0, 3);
        align();
        put(static_cast<uint32_t>(size), 16);
        put(static_cast<uint32_t>(size) ^ 0xFFFFu, 16);
        // On a byte now: the bytes as they are.
        if (size > room_ - std::min(room_, bytes_)) full_ = true;
        if (!full_ && size > 0) std::memcpy(out_ + bytes_, data, size);
        bytes_ += size;
    }
    // Sets bit `at` (written already, or still held) to 0.
    void clear(uint64_t at) {
        const uint64_t byte = at >> 3;
        if (byte < bytes_) {
            if (byte < room_) out_[byte] &= static_cast<uint8_t>(~(1u << (at & 7)));
        } else {
            held_ &= ~(uint64_t{1} << (at - uint64_t{bytes_} * 8));
        }
    }
    uint64_t pos() const { return uint64_t{bytes_} * 8 + static_cast<uint64_t>(have_); }
    bool full() const { return full_; }
    size_t bytes() const { return bytes_; }

private:
    uint8_t* out_;
    size_t room_;
    size_t bytes_ = 0;
    uint64_t held_ = 0;
    int have_ = 0;
    bool full_ = false;
};

// The walk of rebase_deflate: each block's symbols stepped over, counting
// the bytes they give, until the one that gives byte `skip`; from there
// on the stream is copied.
class Rebase {
public:
    Rebase(const uint8_t* data, size_t size, uint64_t skip, const uint8_t* decoded, size_t decoded_size, uint8_t* out,
           size_t room)
        : bits_(data, size), copy_(data, size), skip_(skip), decoded_(decoded), decoded_size_(decoded_size),
          out_(out, room) {}

    size_t run(bool last) {
        std::unique_ptr<Codes> codes(new (std::nothrow) Codes);
        if (!codes) return 0;
        for (bool final = false; !final;) {
            const uint64_t header = bits_.pos();
            final = bits_.get(1) != 0;
            const uint32_t type = bits_.get(2);
            if (type == 0) {
                if (!stored(final)) return 0;
            } else if (type == 1 || type == 2) {
                if (type == 1)
                    codes->fixed();
                else if (!codes->dynamic(bits_))
                    return 0;
                if (bits_.past_end() || !symbols(*codes, header, final)) return 0;
            } else {
                return 0;
            }
            if (bits_.past_end()) return 0;
        }
        if (!started_) {
            // Nothing after skip: a block without bytes stands for the stream.
            if (decoded_at_ != skip_) return 0;
            final_at_ = out_.pos();
            out_.stored(true, nullptr, 0);
        }
        if (!last) {
            out_.clear(final_at_);
            out_.stored(false, nullptr, 0);
        }
        out_.align();
        return out_.full() ? 0 : out_.bytes();
    }

private:
    bool stored(bool final) {
        bits_.to_byte();
        const uint32_t length = bits_.get(16), inverse = bits_.get(16);
        if ((length ^ 0xFFFFu) != inverse) return false;
        const uint64_t at = bits_.pos() >> 3;
        bits_.skip(uint64_t{length} * 8);
        if (bits_.past_end()) return false;
        const uint64_t end = decoded_at_ + length;
        if (started_ || end > skip_) {
            // Its bytes from skip on, in a stored block of their own.
            const uint64_t from = started_ ? 0 : skip_ - decoded_at_;
            if (final) final_at_ = out_.pos();
            out_.stored(final, bits_.data() + at + from, static_cast<size_t>(length - from));
            started_ = true;
        }
        decoded_at_ = end;
        return true;
    }

    // The symbols of a Huffman block whose header starts at bit `header`.
    bool symbols(const Codes& c, uint64_t header, bool final) {
        const uint64_t first = bits_.pos();
        uint64_t from = header;  // the block's bits copied from here (once started)
        if (started_ && final) final_at_ = out_.pos();
        for (;;) {
            const uint64_t at = bits_.pos();
            if (!started_ && decoded_at_ >= skip_) {
                // The first symbol after skip: the block's header, then
                // its symbols from this one on.
                if (final) final_at_ = out_.pos();
                out_.copy(copy_, header, first);
                from = at;
                started_ = true;
            }
            const int sym = c.literals.decode(bits_);
            if (sym < 0 || sym > 285 || bits_.past_end()) return false;
            if (sym == 256) break;
            uint64_t length = 1;
            int d = 0;
            uint32_t d_extra = 0;
            if (sym > 256) {
                length = kLengthBase[sym - 257] + bits_.get(kLengthExtra[sym - 257]);
                d = c.distances.decode(bits_);
                if (d < 0 || d > 29) return false;
                d_extra = bits_.get(kDistanceExtra[d]);
            }
            if (!started_ && decoded_at_ + length > skip_) {
                // A match across skip: the block begun again with the rest
                // of it, the symbols after it copied.
                const uint64_t end = decoded_at_ + length;
                if (end > decoded_size_) return false;
                if (!rest_of_match(c, header, first, final, static_cast<unsigned>(end - skip_), d, d_extra))
                    return false;
                from = bits_.pos();
                started_ = true;
            }
            decoded_at_ += length;
        }
        if (started_) out_.copy(copy_, from, bits_.pos());
        return true;
    }

    // The first `rest` bytes from skip on, the end of a match of distance
    // code d: in the block's own codes as a match of the same distance
    // after its header where it has a code for that length, else as
    // literals where it has theirs; else stored in a block ahead of it.
    bool rest_of_match(const Codes& c, uint64_t header, uint64_t first, bool final, unsigned rest, int d,
                       uint32_t d_extra) {
        int length_sym = 28;
        while (length_sym > 0 && kLengthBase[length_sym] > rest) --length_sym;
        const bool as_match = rest >= 3 && c.literals.length(257 + length_sym) > 0;
        bool as_literals = !as_match;
        for (unsigned i = 0; as_literals && i < rest; ++i) as_literals = c.literals.length(decoded_[skip_ + i]) > 0;
        if (!as_match && !as_literals) {
            uint8_t bytes[258];  // taken first: out may be where the bytes are
            std::memcpy(bytes, decoded_ + skip_, rest);
            out_.stored(false, bytes, rest);
        }
        if (final) final_at_ = out_.pos();
        out_.copy(copy_, header, first);
        if (as_match) {
            const int s = 257 + length_sym;
            out_.put(c.literals.code(s), c.literals.length(s));
            out_.put(rest - kLengthBase[length_sym], kLengthExtra[length_sym]);
            out_.put(c.distances.code(d), c.distances.length(d));
            out_.put(d_extra, kDistanceExtra[d]);
        } else if (as_literals) {
            for (unsigned i = 0; i < rest; ++i) {
                const int s = decoded_[skip_ + i];
                out_.put(c.literals.code(s), c.literals.length(s));
            }
        }
        return true;
    }

    Bits bits_, copy_;
    const uint64_t skip_;
    const uint8_t* decoded_;
    const size_t decoded_size_;
    BitWriter out_;
    uint64_t decoded_at_ = 0;  // bytes the stream gives before the next symbol
    bool started_ = false;
    uint64_t final_at_ = 0;  // the output's BFINAL bit of its final block
};

struct DeflateFree {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, DeflateFree>;

struct FreeBlock {
    void operator()(uint8_t* p) const noexcept { mem_free(p); }
};
using Block = std::unique_ptr<uint8_t[], FreeBlock>;

}  // namespace

size_t rebase_deflate(const uint8_t* data, size_t size, uint64_t skip, const uint8_t* decoded, size_t decoded_size,
                      bool last, uint8_t* out, size_t room) {
    return Rebase(data, size, skip, decoded, decoded_size, out, room).run(last);
}

struct DeflateBands::State {
    struct Band {
        // in: the prefix (the end of the band before), then the band's own
        // bytes; out: the stream. Both of `room` bytes: the stream is made
        // again from out into in, which is then free, and they swap.
        Block in, out;
        size_t prefix = 0, in_size = 0, out_size = 0, room = 0;
        uint32_t adler = 1;
        bool last = false;
        bool ok = false;
        bool done = false;
    };

    int level = 6;
    Put put = nullptr;
    void* user = nullptr;
    std::vector<Band> bands;  // a ring: band number k in bands[k % size]
    std::vector<Compressor> compressors;  // one a thread; [0] for the calling thread's own
    uint64_t filling = 0;     // the band being filled
    uint64_t next_out = 0;    // the next band to hand over
    uint64_t next_job = 0;    // the next band a thread takes
    uint32_t adler = 1;
    bool failed = false;
    Block tail;  // the end of the band last queued
    size_t tail_size = 0;

    std::mutex m;
    std::condition_variable work, finished;
    bool stop = false;
    std::vector<std::thread> threads;

    ~State() {
        {
            const std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        work.notify_all();
        for (std::thread& t : threads) t.join();
    }

    Band& band(uint64_t k) { return bands[k % bands.size()]; }

    // Compresses a band with its prefix in front, for the matches that
    // reach back into the band before, and makes the stream of its own
    // bytes; all but the last end in an empty stored block after a last
    // block no longer final.
    static void compress(Band& b, libdeflate_compressor* z) {
        uint8_t* own = b.in.get() + b.prefix;
        b.adler = libdeflate_adler32(1, own, b.in_size);
        const size_t made = libdeflate_deflate_compress(z, b.in.get(), b.prefix + b.in_size, b.out.get(), b.room);
        b.ok = made != 0;
        if (!b.ok || (b.last && b.prefix == 0)) {
            b.out_size = made;
            return;
        }
        b.out_size = rebase_deflate(b.out.get(), made, b.prefix, b.in.get(), b.prefix + b.in_size, b.last, b.in.get(),
                                    b.room);
        b.ok = b.out_size != 0;
        std::swap(b.in, b.out);
    }

    void run_thread(libdeflate_compressor* z) {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            work.wait(lock, [&] { return stop || next_job < filling; });
            if (next_job >= filling) return;  // stopping, nothing left
            Band& b = band(next_job++);
            lock.unlock();
            compress(b, z);
            lock.lock();
            b.done = true;
            finished.notify_all();
        }
    }

    // Hands over band next_out once it is compressed.
    bool hand_over() {
        Band& b = band(next_out);
        if (threads.empty()) {
            compress(b, compressors[0].get());
        } else {
            std::unique_lock<std::mutex> lock(m);
            finished.wait(lock, [&] { return b.done; });
        }
        ++next_out;
        if (!b.ok) return false;
        adler = static_cast<uint32_t>(adler32_combine(adler, b.adler, static_cast<z_off_t>(b.in_size)));
        put(user, b.out.get(), b.out_size);
        return true;
    }

    // Queues the band being filled and makes the next one ready, its
    // prefix the end of this one.
    bool submit(bool last) {
        Band& b = band(filling);
        b.last = last;
        b.done = false;
        // Taken before the band is compressed (its input is then made into
        // its output) and before its place in the ring is filled again.
        tail_size = std::min(kPrefixBytes, b.prefix + b.in_size);
        if (!last) std::memcpy(tail.get(), b.in.get() + b.prefix + b.in_size - tail_size, tail_size);
        {
            const std::lock_guard<std::mutex> lock(m);
            ++filling;
        }
        work.notify_one();
        if (last) return true;
        while (filling - next_out >= bands.size()) {
            if (!hand_over()) return false;
        }
        Band& next = band(filling);
        std::memcpy(next.in.get(), tail.get(), tail_size);
        next.prefix = tail_size;
        next.in_size = 0;
        return true;
    }
};

DeflateBands::DeflateBands() = default;

DeflateBands::~DeflateBands() = default;

bool DeflateBands::start(int level, int threads, Put put, void* user) {
    s_.reset(new (std::nothrow) State);
    if (!s_) return false;
    State& s = *s_;
    s.level = level;
    s.put = put;
    s.user = user;
    const int workers = threads <= 1 ? 0 : std::min(threads, kMaxThreads);
    try {
        s.bands.resize(static_cast<size_t>(workers) + 1);
        for (int i = 0; i < std::max(workers, 1); ++i) {
            s.compressors.emplace_back(libdeflate_alloc_compressor(level));
            if (!s.compressors.back()) return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t room = libdeflate_deflate_compress_bound(s.compressors[0].get(), kPrefixBytes + kBandBytes);
    for (State::Band& b : s.bands) {
        b.in.reset(static_cast<uint8_t*>(mem_alloc(room)));
        b.out.reset(static_cast<uint8_t*>(mem_alloc(room)));
        b.room = room;
        if (!b.in || !b.out) return false;
    }
    s.tail.reset(static_cast<uint8_t*>(mem_alloc(kPrefixBytes)));
    if (!s.tail) return false;
    for (int i = 0; i < workers; ++i) {
        try {
            s.threads.emplace_back([&s, i] { s.run_thread(s.compressors[static_cast<size_t>(i)].get()); });
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for; none: the calling thread compresses
        }
    }
    // The zlib header libdeflate writes for the level.
    const unsigned hint = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = 0x7800 | hint << 6;
    header += 31 - header % 31;
    const uint8_t head[2] = {static_cast<uint8_t>(header >> 8), static_cast<uint8_t>(header)};
    put(user, head, 2);
    return true;
}

bool DeflateBands::add(const uint8_t* data, size_t size) {
    State& s = *s_;
    while (size > 0 && !s.failed) {
        State::Band& b = s.band(s.filling);
        const size_t piece = std::min(size, kBandBytes - b.in_size);
        std::memcpy(b.in.get() + b.prefix + b.in_size, data, piece);
        b.in_size += piece;
        data += piece;
        size -= piece;
        if (b.in_size == kBandBytes && !s.submit(false)) s.failed = true;
    }
    return !s.failed;
}

bool DeflateBands::finish() {
    State& s = *s_;
    if (s.failed || !s.submit(true)) return false;
    while (s.next_out < s.filling) {
        if (!s.hand_over()) return false;
    }
    const uint8_t tail[4] = {static_cast<uint8_t>(s.adler >> 24), static_cast<uint8_t>(s.adler >> 16),
                             static_cast<uint8_t>(s.adler >> 8), static_cast<uint8_t>(s.adler)};
    s.put(s.user, tail, 4);
    return true;
}

}  // namespace ravik
