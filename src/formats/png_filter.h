// The arithmetic of PNG's row filters, shared by the decoder, which undoes
// them, and the writer, which chooses them: SSE2 lanes (every x86-64 CPU
// has them) and the scalar forms for the bytes at the ends of rows.
#ifndef RAVIK_SRC_FORMATS_PNG_FILTER_H
#define RAVIK_SRC_FORMATS_PNG_FILTER_H

#include <emmintrin.h>

#include <cstdlib>

namespace ravik {
namespace png_filter {

// The Paeth predictor of a (left), b (above) and c (above left): the one
// nearest to a + b - c, ties going to a, then b.
inline int paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

inline __m128i abs_words(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// paeth() in 16-bit lanes holding 0..255. The distances are those of
// b - c and a - c and their sum, so that only two of them wait for a
// (the decoder's a is the pixel it has just made).
inline __m128i paeth_words(__m128i a, __m128i b, __m128i c) {
    const __m128i e = _mm_sub_epi16(b, c), d = _mm_sub_epi16(a, c);
    const __m128i da = abs_words(e), db = abs_words(d), dc = abs_words(_mm_add_epi16(d, e));
    const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(da, db), _mm_cmpgt_epi16(da, dc));
    return select(not_a, select(_mm_cmpgt_epi16(db, dc), c, b), a);
}

// (a + b) >> 1 of unsigned bytes: the rounded-up average less the carry.
inline __m128i average_bytes(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

}  // namespace png_filter
}  // namespace ravik

#endif
