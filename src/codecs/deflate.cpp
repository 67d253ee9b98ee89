// stb_image_write compresses PNG data with a small deflate whose match search
// compares byte by byte and grows every hash chain and its output one
// element at a time; on photographs it runs at about 10 MB/s. This is the
// same search, decision for decision, so the stream is identical:
//   - the same 3-byte hash into 16384 chains, each holding the positions
//     where a search started, oldest first; a chain that reaches 2 * quality
//     entries drops its older half just before the next position is added;
//   - the longest match of at least 3 bytes within 32767 bytes back, the
//     newest candidate winning ties; a match is dropped for a literal when
//     the next position has a strictly longer one;
//   - the fixed Huffman codes, a stored stream when that is larger, Adler-32.
// What differs is only how: chains are fixed arrays of 32-bit offsets walked
// newest first, which stops at the window's edge instead of testing every
// stale entry (and a strictly longer match then replaces the best, which
// picks the same candidate as ties going to the newest); a candidate is
// rejected on one byte before its match is measured, eight bytes at a time;
// tables give the length and distance codes; the chain to be read next is
// prefetched; and bits go to a buffer sized for the worst case.
#include "deflate.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "codecs.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "match_length reads words little-endian");

namespace ravik {
namespace {

constexpr int kHashSize = 16384;
constexpr int kMaxMatch = 258;
constexpr int kMinQuality = 5;
constexpr int kMaxQuality = 30000;  // chain counts are 16-bit

uint32_t hash3(const uint8_t* p) {
    uint32_t hash = p[0] + (p[1] << 8) + (p[2] << 16);
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash & (kHashSize - 1);
}

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Common prefix of a and b, at most limit bytes (limit <= kMaxMatch).
int match_length(const uint8_t* a, const uint8_t* b, int limit) {
    int i = 0;
    while (i + 8 <= limit) {
        if (const uint64_t diff = load64(a + i) ^ load64(b + i)) return i + (__builtin_ctzll(diff) >> 3);
        i += 8;
    }
    while (i < limit && a[i] == b[i]) ++i;
    return i;
}

unsigned reverse_bits(unsigned code, int bits) {
    unsigned r = 0;
    while (bits--) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Deflate bits, least significant first.
class BitWriter {
public:
    explicit BitWriter(uint8_t* out) : out_(out) {}
    void put(uint32_t bits, int count) {
        acc_ |= static_cast<uint64_t>(bits) << used_;
        used_ += count;
        if (used_ >= 32) {
            const uint32_t word = static_cast<uint32_t>(acc_);
            std::memcpy(out_, &word, 4);
            out_ += 4;
            acc_ >>= 32;
            used_ -= 32;
        }
    }
    // Pads with zero bits to a byte boundary and returns the end.
    uint8_t* finish() {
        while (used_ > 0) {
            *out_++ = static_cast<uint8_t>(acc_);
            acc_ >>= 8;
            used_ -= 8;
        }
        used_ = 0;
        return out_;
    }

private:
    uint8_t* out_;
    uint64_t acc_ = 0;
    int used_ = 0;
};

// Fixed Huffman codes, already bit-reversed, for the literal/length alphabet.
struct FixedCodes {
    uint16_t code[286];
    uint8_t bits[286];
    FixedCodes() {
        for (int n = 0; n < 286; ++n) {
            int c, b;
            if (n <= 143) c = 0x30 + n, b = 8;
            else if (n <= 255) c = 0x190 + n - 144, b = 9;
            else if (n <= 279) c = n - 256, b = 7;
            else c = 0xC0 + n - 280, b = 8;
            code[n] = static_cast<uint16_t>(reverse_bits(c, b));
            bits[n] = static_cast<uint8_t>(b);
        }
    }
};

constexpr uint16_t kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,  27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 259};
constexpr uint8_t kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,  193,
                                  257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32768};
constexpr uint8_t kDistExtra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Length and distance codes by table: the position of the value in
// kLengthBase and kDistBase, as found by a linear search.
struct MatchCodes {
    uint8_t length_code[kMaxMatch + 1];
    uint8_t dist_code[512];  // distances 1..256, then (distance - 1) >> 7
    MatchCodes() {
        for (int len = 3; len <= kMaxMatch; ++len) {
            int j = 0;
            while (len > kLengthBase[j + 1] - 1) ++j;
            length_code[len] = static_cast<uint8_t>(j);
        }
        const auto search = [](int d) {
            int j = 0;
            while (d > kDistBase[j + 1] - 1) ++j;
            return static_cast<uint8_t>(j);
        };
        for (int d = 1; d <= 256; ++d) dist_code[d - 1] = search(d);
        // Above 256 every code spans whole multiples of 128 distances.
        for (int k = 2; k < 256; ++k) dist_code[256 + k] = search(k * 128 + 1);
    }
    int distance(int d) const { return d <= 256 ? dist_code[d - 1] : dist_code[256 + ((d - 1) >> 7)]; }
};

void put_match(BitWriter& bw, const FixedCodes& fixed, const MatchCodes& codes, int length, int distance) {
    int j = codes.length_code[length];
    bw.put(fixed.code[257 + j], fixed.bits[257 + j]);
    if (kLengthExtra[j]) bw.put(static_cast<uint32_t>(length - kLengthBase[j]), kLengthExtra[j]);
    j = codes.distance(distance);
    bw.put(reverse_bits(static_cast<unsigned>(j), 5), 5);
    if (kDistExtra[j]) bw.put(static_cast<uint32_t>(distance - kDistBase[j]), kDistExtra[j]);
}

uint32_t adler32(const uint8_t* data, size_t len) {
    uint32_t s1 = 1, s2 = 0;
    while (len > 0) {
        const size_t block = len < 5552 ? len : 5552;
        for (size_t i = 0; i < block; ++i) {
            s1 += data[i];
            s2 += s1;
        }
        s1 %= 65521;
        s2 %= 65521;
        data += block;
        len -= block;
    }
    return (s2 << 16) | s1;
}

struct Freer {
    void operator()(void* p) const noexcept { mem_free(p); }
};

}  // namespace

unsigned char* zlib_compress(unsigned char* data, int data_len, int* out_len, int quality,
                             void* (*alloc_out)(size_t), void (*free_out)(void*)) {
    static const FixedCodes fixed;
    static const MatchCodes match_codes;
    if (quality < kMinQuality) quality = kMinQuality;
    if (quality > kMaxQuality) return nullptr;
    const int chain_max = 2 * quality;
    const size_t n = data_len > 0 ? static_cast<size_t>(data_len) : 0;

    // Worst case: 9 bits per literal; a stored stream needs 5 bytes per
    // 32767; plus the header, the final code, padding and the checksum.
    // Pages past the end of what is written are never touched.
    const size_t coded = 2 + (3 + 9 * n + 7 + 7) / 8 + 8;
    const size_t stored = 2 + n + (n + 32766) / 32767 * 5;
    const size_t capacity = (coded > stored ? coded : stored) + 4 + 8;
    uint8_t* const out = static_cast<uint8_t*>(alloc_out(capacity));
    if (!out) return nullptr;
    // Chains: chain_max offsets per hash value (one cache line at the usual
    // quality 8), aligned, then the count of each.
    const size_t chain_entries = static_cast<size_t>(kHashSize) * chain_max;
    std::unique_ptr<unsigned char, Freer> scratch(static_cast<unsigned char*>(
        mem_alloc(64 + sizeof(int32_t) * chain_entries + sizeof(uint16_t) * kHashSize)));
    if (!scratch) {
        free_out(out);
        return nullptr;
    }
    const uintptr_t raw = reinterpret_cast<uintptr_t>(scratch.get());
    int32_t* const chains = reinterpret_cast<int32_t*>((raw + 63) & ~uintptr_t{63});
    uint16_t* const counts = reinterpret_cast<uint16_t*>(chains + chain_entries);
    std::memset(counts, 0, sizeof(uint16_t) * kHashSize);

    uint8_t* o = out;
    *o++ = 0x78;  // deflate, 32K window
    *o++ = 0x5e;  // FLEVEL 1
    BitWriter bw(o);
    bw.put(1, 1);  // BFINAL
    bw.put(1, 2);  // fixed Huffman

    const uint8_t* const base = data;
    int i = 0;
    while (i < data_len - 3) {
        const uint8_t* cur = base + i;
        const uint32_t h = hash3(cur);
        int32_t* chain = chains + static_cast<size_t>(h) * chain_max;
        int count = counts[h];
        const int limit = data_len - i < kMaxMatch ? data_len - i : kMaxMatch;
        // The newest of the longest matches of at least 3 bytes. Chains hold
        // positions in increasing order, so the walk from the newest end stops
        // at the first one outside the window.
        int best = 2;
        int best_pos = -1;
        for (int j = count - 1; j >= 0 && best < limit; --j) {
            const int32_t pos = chain[j];
            if (pos <= i - 32768) break;
            // Only a longer match counts: it must agree on byte `best`.
            if (base[pos + best] != cur[best]) continue;
            const int d = match_length(base + pos, cur, limit);
            if (d > best) {
                best = d;
                best_pos = pos;
            }
        }
        if (count == chain_max) {
            std::memmove(chain, chain + quality, sizeof(int32_t) * quality);
            count = quality;
        }
        chain[count++] = i;
        counts[h] = static_cast<uint16_t>(count);
        // The chain the next step will read: one on for a literal (and for
        // the lazy check), past the match for a match.
        const int step = best_pos >= 0 ? best : 1;
        if (i + step + 2 < data_len) __builtin_prefetch(chains + static_cast<size_t>(hash3(cur + step)) * chain_max);

        if (best_pos >= 0) {
            // Lazy matching: a strictly longer match one byte on wins.
            const uint8_t* next = cur + 1;
            const uint32_t h1 = hash3(next);
            const int32_t* chain1 = chains + static_cast<size_t>(h1) * chain_max;
            const int count1 = counts[h1];
            const int limit1 = data_len - i - 1 < kMaxMatch ? data_len - i - 1 : kMaxMatch;
            for (int j = count1 - 1; j >= 0 && best < limit1; --j) {
                const int32_t pos = chain1[j];
                if (pos <= i - 32767) break;
                if (base[pos + best] != next[best]) continue;
                if (match_length(base + pos, next, limit1) > best) {
                    best_pos = -1;
                    break;
                }
            }
        }

        if (best_pos >= 0) {
            put_match(bw, fixed, match_codes, best, i - best_pos);
            i += best;
        } else {
            bw.put(fixed.code[*cur], fixed.bits[*cur]);
            ++i;
        }
    }
    for (; i < data_len; ++i) bw.put(fixed.code[base[i]], fixed.bits[base[i]]);
    bw.put(fixed.code[256], fixed.bits[256]);
    o = bw.finish();

    // Stored blocks instead when compressing made the data larger.
    if (static_cast<size_t>(o - out) > n + 2 + (n + 32766) / 32767 * 5) {
        o = out + 2;
        for (size_t j = 0; j < n;) {
            const size_t left = n - j;
            const unsigned len = static_cast<unsigned>(left > 32767 ? 32767 : left);
            *o++ = left == len ? 1 : 0;
            *o++ = static_cast<uint8_t>(len);
            *o++ = static_cast<uint8_t>(len >> 8);
            *o++ = static_cast<uint8_t>(~len);
            *o++ = static_cast<uint8_t>(~len >> 8);
            std::memcpy(o, base + j, len);
            o += len;
            j += len;
        }
    }
    const uint32_t adler = adler32(base, n);
    *o++ = static_cast<uint8_t>(adler >> 24);
    *o++ = static_cast<uint8_t>(adler >> 16);
    *o++ = static_cast<uint8_t>(adler >> 8);
    *o++ = static_cast<uint8_t>(adler);
    *out_len = static_cast<int>(o - out);
    return out;
}

namespace {

// Slicing-by-8 tables for the reflected polynomial 0xEDB88320.
struct CrcTables {
    uint32_t t[8][256];
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

}  // namespace

unsigned int crc32(unsigned char* buffer, int len) {
    static const CrcTables tables;
    const auto& t = tables.t;
    uint32_t crc = ~0u;
    const uint8_t* p = buffer;
    size_t n = len > 0 ? static_cast<size_t>(len) : 0;
    for (; n >= 8; n -= 8, p += 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= crc;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; n > 0; --n) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return ~crc;
}

}  // namespace ravik
