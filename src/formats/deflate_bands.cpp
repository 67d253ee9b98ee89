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
    uint64_t pos() const { return pos_; }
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
        for (int sym = 0; sym < n; ++sym) {
            const int len = lengths[sym];
            if (len == 0) continue;
            symbols_[offset[len]++] = static_cast<uint16_t>(sym);
            const unsigned c = next[len]++;
            if (len > kFastBits) continue;
            unsigned reversed = 0;
            for (int b = 0; b < len; ++b) reversed |= ((c >> b) & 1u) << (len - 1 - b);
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

private:
    uint16_t fast_[1u << kFastBits];
    int count_[kMaxBits + 1];
    uint16_t symbols_[288];  // by length, then by symbol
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

// Skips a Huffman block's symbols up to its end-of-block code.
bool skip_symbols(Bits& bits, const Codes& c) {
    for (;;) {
        const int sym = c.literals.decode(bits);
        if (sym < 0 || sym > 285 || bits.past_end()) return false;
        if (sym < 256) continue;
        if (sym == 256) return true;
        bits.skip(kLengthExtra[sym - 257]);
        const int d = c.distances.decode(bits);
        if (d < 0 || d > 29) return false;
        bits.skip(kDistanceExtra[d]);
    }
}

struct DeflateFree {
    void operator()(libdeflate_compressor* c) const noexcept { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, DeflateFree>;

struct FreeBlock {
    void operator()(uint8_t* p) const noexcept { mem_free(p); }
};
using Block = std::unique_ptr<uint8_t[], FreeBlock>;

}  // namespace

bool deflate_last_block(const uint8_t* data, size_t size, uint64_t& last_header, uint64_t& end) {
    std::unique_ptr<Codes> codes(new (std::nothrow) Codes);
    if (!codes) return false;
    Bits bits(data, size);
    bool final = false;
    while (!final) {
        last_header = bits.pos();
        final = bits.get(1) != 0;
        const uint32_t type = bits.get(2);
        if (type == 0) {
            bits.to_byte();
            const uint32_t length = bits.get(16), inverse = bits.get(16);
            if ((length ^ 0xFFFFu) != inverse) return false;
            bits.skip(uint64_t{length} * 8);
        } else if (type == 1) {
            codes->fixed();
            if (!skip_symbols(bits, *codes)) return false;
        } else if (type == 2) {
            if (!codes->dynamic(bits) || !skip_symbols(bits, *codes)) return false;
        } else {
            return false;
        }
        if (bits.past_end()) return false;
    }
    end = bits.pos();
    return true;
}

struct DeflateBands::State {
    struct Band {
        Block in, out;
        size_t in_size = 0, out_size = 0, room = 0;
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

    // Compresses a band; all but the last end in an empty stored block
    // after a last block no longer final.
    static void compress(Band& b, libdeflate_compressor* z) {
        b.adler = libdeflate_adler32(1, b.in.get(), b.in_size);
        b.out_size = libdeflate_deflate_compress(z, b.in.get(), b.in_size, b.out.get(), b.room - 8);
        b.ok = b.out_size != 0;
        if (!b.ok || b.last) return;
        uint64_t header = 0, end = 0;
        b.ok = deflate_last_block(b.out.get(), b.out_size, header, end);
        if (!b.ok) return;
        uint8_t* o = b.out.get();
        o[header >> 3] &= static_cast<uint8_t>(~(1u << (header & 7)));
        if (end & 7) o[end >> 3] &= static_cast<uint8_t>((1u << (end & 7)) - 1);
        // BFINAL 0 and BTYPE 00 in the three bits from end, zeros to the byte.
        const size_t stored = static_cast<size_t>((end + 3 + 7) >> 3);
        for (size_t i = static_cast<size_t>((end + 7) >> 3); i < stored; ++i) o[i] = 0;
        static const uint8_t kEmpty[4] = {0x00, 0x00, 0xFF, 0xFF};  // LEN 0, NLEN
        std::memcpy(o + stored, kEmpty, 4);
        b.out_size = stored + 4;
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

    // Queues the band being filled and makes the next one ready.
    bool submit(bool last) {
        Band& b = band(filling);
        b.last = last;
        b.done = false;
        {
            const std::lock_guard<std::mutex> lock(m);
            ++filling;
        }
        work.notify_one();
        if (last) return true;
        while (filling - next_out >= bands.size()) {
            if (!hand_over()) return false;
        }
        band(filling).in_size = 0;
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
    const size_t room = libdeflate_deflate_compress_bound(s.compressors[0].get(), kBandBytes) + 8;
    for (State::Band& b : s.bands) {
        b.in.reset(static_cast<uint8_t*>(mem_alloc(kBandBytes)));
        b.out.reset(static_cast<uint8_t*>(mem_alloc(room)));
        b.room = room;
        if (!b.in || !b.out) return false;
    }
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
        std::memcpy(b.in.get() + b.in_size, data, piece);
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
