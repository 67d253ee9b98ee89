// The watermark font. Each glyph is written as its hexadecimal rows, top row
// first; within a number the most significant of the box's `width` low bits
// is the leftmost column and a set bit is ink. The rows are expanded to one
// byte per font pixel at compile time, so a row that does not fit its box or
// a wrong number of rows stops the build.
#include "watermark/font.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace ravik {
namespace {

template <int32_t W, int32_t H>
struct Bitmap : std::array<uint8_t, static_cast<size_t>(W) * H> {};

// Not a constant expression: reaching it while expanding a glyph turns the
// slip into a compile error.
void glyph_rows_do_not_match_box() {}

constexpr int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// Expands "030 038 ..." (one hexadecimal number per row) to W x H bytes.
template <int32_t W, int32_t H, size_t N>
constexpr Bitmap<W, H> bitmap(const char (&rows)[N]) {
    Bitmap<W, H> out{};
    int32_t y = 0;
    size_t i = 0;
    const size_t end = N - 1;  // the terminating NUL
    while (i < end) {
        if (rows[i] == ' ') {
            ++i;
            continue;
        }
        uint32_t row = 0;
        for (; i < end && rows[i] != ' '; ++i) {
            const int d = hex_digit(rows[i]);
            if (d < 0) glyph_rows_do_not_match_box();
            row = row * 16 + static_cast<uint32_t>(d);
            if (row >> W) glyph_rows_do_not_match_box();
        }
        if (y >= H) glyph_rows_do_not_match_box();
        for (int32_t x = 0; x < W; ++x) out[static_cast<size_t>(y) * W + x] = (row >> (W - 1 - x)) & 1u;
        ++y;
    }
    if (y != H) glyph_rows_do_not_match_box();
    return out;
}

// Heights above the baseline, in font pixels.
constexpr int32_t kCapHeightRows = 9;  // capitals and digits
constexpr int32_t kXHeightRows = 7;    // a c e m n o ...
constexpr int32_t kAscenderRows = 11;  // b d f h k l

// Where a glyph stands on the line.
enum class Place {
    kCapHeight,       // on the baseline up to the cap height (tails, as of J and Q, below)
    kAboveCap,        // one row above the cap height (brackets, slashes, $ (c) (R))
    kAscender,        // on the baseline up to the ascender line
    kXHeight,         // on the baseline up to the x-height (tails of g p q y below)
    kDotted,          // i and j: the stem on the x-height, the dot above it
    kOnBaseline,      // . and , : the dot on the baseline
    kBelowBaseline,   // _ : just under the baseline
    kCentred,         // - + * = ~ and dashes: centred on the x-height
};

constexpr int32_t ascent_of(Place place, int32_t height) {
    switch (place) {
        case Place::kCapHeight: return kCapHeightRows;
        case Place::kAboveCap: return kCapHeightRows + 1;
        case Place::kAscender: return kAscenderRows;
        case Place::kXHeight: return kXHeightRows;
        case Place::kDotted: return kXHeightRows + 3;
        case Place::kOnBaseline: return 2;
        case Place::kBelowBaseline: return 0;
        case Place::kCentred: break;
    }
    // The x-height's middle row is row kXHeightRows / 2 + 1 from the baseline;
    // an even height puts the extra row above it.
    return kXHeightRows / 2 + 1 + height / 2;
}

template <int32_t W, int32_t H>
constexpr Glyph glyph(int32_t code, const Bitmap<W, H>& b, Place place) {
    return Glyph{code, W, H, b.data(), ascent_of(place, H)};
}

constexpr auto f_0 = bitmap<3, 9>("2 2 2 2 2 2 0 2 2");  // 33 !
constexpr auto f_1 = bitmap<4, 4>("9 9 9 9");  // 34 double quote
constexpr auto f_2 = bitmap<9, 10>("036 024 024 0FF 02C 068 1FE 048 058 0D0");  // 35 #
constexpr auto f_3 = bitmap<8, 11>("08 3C 6A 48 68 3C 0E 0B 4E 3C 08");  // 36 $
constexpr auto f_4 = bitmap<12, 9>("708 488 490 4A0 72E 05B 093 09B 10E");  // 37 %
constexpr auto f_5 = bitmap<10, 9>("070 0C8 080 0C0 1A2 112 10C 18C 0FA");  // 38 &
constexpr auto f_6 = bitmap<2, 4>("2 2 2 2");  // 39 apostrophe
constexpr auto f_7 = bitmap<3, 12>("1 2 2 6 6 4 4 6 6 2 2 1");  // 40 (
constexpr auto f_8 = bitmap<3, 12>("4 2 2 3 3 1 1 3 3 2 2 4");  // 41 )
constexpr auto f_9 = bitmap<7, 6>("08 2A 1C 1C 2A 08");  // 42 *
constexpr auto f_10 = bitmap<9, 9>("010 010 010 010 1FF 010 010 010 010");  // 43 +
constexpr auto f_11 = bitmap<2, 4>("3 3 1 2");  // 44 comma
constexpr auto f_12 = bitmap<5, 1>("0E");  // 45 -
constexpr auto f_13 = bitmap<2, 2>("3 3");  // 46 .
constexpr auto f_14 = bitmap<5, 11>("02 02 06 04 04 04 0C 08 08 18 10");  // 47 slash
constexpr auto f_15 = bitmap<8, 9>("3C 66 62 42 42 42 62 66 3C");  // 48 0
constexpr auto f_16 = bitmap<7, 9>("78 08 08 08 08 08 08 08 3E");  // 49 1
constexpr auto f_17 = bitmap<7, 9>("1E 23 03 03 06 0C 18 30 3F");  // 50 2
constexpr auto f_18 = bitmap<8, 9>("3C 46 02 06 1C 06 02 46 3C");  // 51 3
constexpr auto f_19 = bitmap<8, 9>("0C 1C 14 24 64 44 7F 04 04");  // 52 4
constexpr auto f_20 = bitmap<7, 9>("7E 60 60 7C 06 02 02 46 3C");  // 53 5
constexpr auto f_21 = bitmap<8, 9>("1C 32 60 7C 66 62 62 66 3C");  // 54 6
constexpr auto f_22 = bitmap<7, 9>("7E 06 04 0C 0C 08 18 10 30");  // 55 7
constexpr auto f_23 = bitmap<8, 9>("3C 66 62 66 3C 66 42 66 3C");  // 56 8
constexpr auto f_24 = bitmap<8, 9>("3C 66 42 42 66 3E 02 46 3C");  // 57 9
constexpr auto f_25 = bitmap<2, 7>("3 3 0 0 0 3 3");  // 58 :
constexpr auto f_26 = bitmap<2, 9>("3 3 0 0 0 3 3 1 2");  // 59 ;
constexpr auto f_27 = bitmap<9, 7>("003 01E 0F0 1C0 0F0 01E 003");  // 60 <
constexpr auto f_28 = bitmap<8, 3>("7E 00 7E");  // 61 =
constexpr auto f_29 = bitmap<9, 7>("180 0F0 01E 007 01E 0F0 180");  // 62 >
constexpr auto f_30 = bitmap<6, 9>("0E 13 03 02 04 0C 00 0C 0C");  // 63 ?
constexpr auto f_31 = bitmap<13, 11>("01F0 030C 0406 08F2 0912 0912 0916 08FC 0400 0318 01F0");  // 64 @
constexpr auto f_32 = bitmap<9, 9>("030 038 028 04C 044 0FC 082 082 183");  // 65 A
constexpr auto f_33 = bitmap<7, 9>("7E 63 63 62 7E 63 63 63 7E");  // 66 B
constexpr auto f_34 = bitmap<9, 9>("03E 062 0C0 080 080 080 0C0 062 03E");  // 67 C
constexpr auto f_35 = bitmap<9, 9>("1F8 18C 186 182 182 182 186 18C 1F8");  // 68 D
constexpr auto f_36 = bitmap<7, 9>("7E 60 60 60 7E 60 60 60 7E");  // 69 E
constexpr auto f_37 = bitmap<6, 9>("3F 30 30 30 3E 30 30 30 30");  // 70 F
constexpr auto f_38 = bitmap<9, 9>("03E 061 0C0 080 087 081 0C1 063 03E");  // 71 G
constexpr auto f_39 = bitmap<8, 9>("C3 C3 C3 C3 FF C3 C3 C3 C3");  // 72 H
constexpr auto f_40 = bitmap<2, 9>("3 3 3 3 3 3 3 3 3");  // 73 I
constexpr auto f_41 = bitmap<4, 12>("3 3 3 3 3 3 3 3 3 3 2 E");  // 74 J
constexpr auto f_42 = bitmap<8, 9>("C6 CC D8 F0 E0 F0 D8 CC C6");  // 75 K
constexpr auto f_43 = bitmap<7, 9>("60 60 60 60 60 60 60 60 7E");  // 76 L
constexpr auto f_44 = bitmap<9, 9>("183 1C7 1C7 1ED 1A9 1B9 199 181 181");  // 77 M
constexpr auto f_45 = bitmap<8, 9>("C3 E3 E3 D3 DB CB CF C7 C7");  // 78 N
constexpr auto f_46 = bitmap<10, 9>("078 0C6 182 102 103 102 182 0C6 078");  // 79 O
constexpr auto f_47 = bitmap<7, 9>("7C 66 62 62 66 7C 60 60 60");  // 80 P
constexpr auto f_48 = bitmap<10, 11>("078 0C6 182 102 103 102 182 0C6 078 00C 004");  // 81 Q
constexpr auto f_49 = bitmap<8, 9>("F8 CC C4 CC F8 CC C6 C6 C3");  // 82 R
constexpr auto f_50 = bitmap<8, 9>("3C 62 40 60 3C 06 03 46 3C");  // 83 S
constexpr auto f_51 = bitmap<9, 9>("0FF 018 018 018 018 018 018 018 018");  // 84 T
constexpr auto f_52 = bitmap<8, 9>("C2 C2 C2 C2 C2 C2 C2 46 3C");  // 85 U
constexpr auto f_53 = bitmap<9, 9>("183 082 0C6 0C4 044 06C 028 038 030");  // 86 V
constexpr auto f_54 = bitmap<13, 9>("18C2 08E2 08A6 0CA6 05A4 0534 071C 071C 0318");  // 87 W
constexpr auto f_55 = bitmap<9, 9>("0C6 044 06C 038 038 038 06C 0C6 082");  // 88 X
constexpr auto f_56 = bitmap<8, 9>("C3 66 24 3C 18 18 18 18 18");  // 89 Y
constexpr auto f_57 = bitmap<9, 9>("0FE 006 00C 018 030 020 060 0C0 1FE");  // 90 Z
constexpr auto f_58 = bitmap<3, 12>("7 4 4 4 4 4 4 4 4 4 4 7");  // 91 [
constexpr auto f_59 = bitmap<5, 11>("10 18 08 08 0C 04 04 04 06 02 02");  // 92 backslash
constexpr auto f_60 = bitmap<3, 12>("7 1 1 1 1 1 1 1 1 1 1 7");  // 93 ]
constexpr auto f_61 = bitmap<7, 4>("08 14 22 41");  // 94 ^
constexpr auto f_62 = bitmap<8, 1>("7F");  // 95 _
constexpr auto f_63 = bitmap<3, 3>("4 2 1");  // 96 grave accent
constexpr auto f_64 = bitmap<7, 7>("3E 02 03 1F 23 23 3F");  // 97 a
constexpr auto f_65 = bitmap<7, 11>("40 40 40 40 7C 66 63 43 63 66 7C");  // 98 b
constexpr auto f_66 = bitmap<7, 7>("1E 32 20 20 20 32 1E");  // 99 c
constexpr auto f_67 = bitmap<8, 11>("02 02 02 02 3E 66 42 42 42 66 3E");  // 100 d
constexpr auto f_68 = bitmap<8, 7>("3C 66 42 7E 40 62 3C");  // 101 e
constexpr auto f_69 = bitmap<5, 11>("07 04 0C 0C 1F 0C 0C 0C 0C 0C 0C");  // 102 f
constexpr auto f_70 = bitmap<8, 10>("3E 66 42 42 42 66 3E 02 06 3C");  // 103 g
constexpr auto f_71 = bitmap<7, 11>("40 40 40 40 7C 66 62 42 42 42 42");  // 104 h
constexpr auto f_72 = bitmap<2, 10>("2 0 0 2 2 2 2 2 2 2");  // 105 i
constexpr auto f_73 = bitmap<4, 13>("2 0 0 2 2 2 2 2 2 2 2 2 6");  // 106 j
constexpr auto f_74 = bitmap<7, 11>("40 40 40 40 46 4C 78 70 58 4C 46");  // 107 k
constexpr auto f_75 = bitmap<2, 11>("2 2 2 2 2 2 2 2 2 2 2");  // 108 l
constexpr auto f_76 = bitmap<11, 7>("7DE 672 623 423 423 423 423");  // 109 m
constexpr auto f_77 = bitmap<7, 7>("7C 66 62 42 42 42 42");  // 110 n
constexpr auto f_78 = bitmap<8, 7>("3C 66 42 42 42 66 3C");  // 111 o
constexpr auto f_79 = bitmap<7, 10>("7C 66 63 43 63 66 7C 40 40 40");  // 112 p
constexpr auto f_80 = bitmap<8, 10>("3E 66 42 42 42 66 3E 02 02 02");  // 113 q
constexpr auto f_81 = bitmap<5, 7>("1E 18 18 10 10 10 10");  // 114 r
constexpr auto f_82 = bitmap<7, 7>("3C 22 20 1C 02 22 3C");  // 115 s
constexpr auto f_83 = bitmap<5, 9>("08 08 1F 08 08 08 08 0C 07");  // 116 t
constexpr auto f_84 = bitmap<7, 7>("42 42 42 42 42 66 3E");  // 117 u
constexpr auto f_85 = bitmap<8, 7>("C2 46 64 24 2C 38 18");  // 118 v
constexpr auto f_86 = bitmap<11, 7>("262 276 256 354 1DC 19C 188");  // 119 w
constexpr auto f_87 = bitmap<8, 7>("46 24 38 18 38 64 46");  // 120 x
constexpr auto f_88 = bitmap<8, 10>("C2 46 64 24 3C 18 18 10 30 60");  // 121 y
constexpr auto f_89 = bitmap<7, 7>("3E 06 04 08 10 20 7E");  // 122 z
constexpr auto f_90 = bitmap<6, 12>("07 04 0C 0C 0C 18 0C 0C 0C 04 04 07");  // 123 {
constexpr auto f_91 = bitmap<2, 13>("1 1 1 1 1 1 1 1 1 1 1 1 1");  // 124 vertical bar
constexpr auto f_92 = bitmap<6, 12>("18 0C 0C 0C 04 07 04 0C 0C 0C 0C 18");  // 125 }
constexpr auto f_93 = bitmap<7, 3>("30 49 06");  // 126 ~
constexpr auto f_94 = bitmap<8, 9>("1E 31 30 30 FC 30 30 60 FF");  // 163 pound sign
constexpr auto f_95 = bitmap<11, 11>("0F8 306 272 4C9 581 581 581 4C9 272 306 0F8");  // 169 copyright sign
constexpr auto f_96 = bitmap<11, 11>("0F8 306 2F2 4C9 4C9 4F1 4D1 4C9 2CE 306 0F8");  // 174 registered sign
constexpr auto f_97 = bitmap<4, 4>("6 9 9 6");  // 176 degree sign
constexpr auto f_98 = bitmap<2, 2>("3 3");  // 183 middle dot
constexpr auto f_99 = bitmap<8, 1>("7E");  // 8211 en dash
constexpr auto f_100 = bitmap<13, 1>("0FFE");  // 8212 em dash
constexpr auto f_101 = bitmap<9, 9>("01E 031 060 1FC 040 1F8 060 031 01E");  // 8364 euro sign
constexpr auto f_102 = bitmap<13, 5>("1F63 0477 046B 0463 0463");  // 8482 trade mark sign

// The vertical place of every glyph.
constexpr Glyph s_font[] = {
    glyph(33, f_0, Place::kCapHeight),  // !
    glyph(34, f_1, Place::kCapHeight),  // double quote
    glyph(35, f_2, Place::kAboveCap),  // #
    glyph(36, f_3, Place::kAboveCap),  // $
    glyph(37, f_4, Place::kCapHeight),  // %
    glyph(38, f_5, Place::kCapHeight),  // &
    glyph(39, f_6, Place::kCapHeight),  // apostrophe
    glyph(40, f_7, Place::kAboveCap),  // (
    glyph(41, f_8, Place::kAboveCap),  // )
    glyph(42, f_9, Place::kCentred),  // *
    glyph(43, f_10, Place::kCentred),  // +
    glyph(44, f_11, Place::kOnBaseline),  // comma
    glyph(45, f_12, Place::kCentred),  // -
    glyph(46, f_13, Place::kOnBaseline),  // .
    glyph(47, f_14, Place::kAboveCap),  // slash
    glyph(48, f_15, Place::kCapHeight),  // 0
    glyph(49, f_16, Place::kCapHeight),  // 1
    glyph(50, f_17, Place::kCapHeight),  // 2
    glyph(51, f_18, Place::kCapHeight),  // 3
    glyph(52, f_19, Place::kCapHeight),  // 4
    glyph(53, f_20, Place::kCapHeight),  // 5
    glyph(54, f_21, Place::kCapHeight),  // 6
    glyph(55, f_22, Place::kCapHeight),  // 7
    glyph(56, f_23, Place::kCapHeight),  // 8
    glyph(57, f_24, Place::kCapHeight),  // 9
    glyph(58, f_25, Place::kXHeight),  // :
    glyph(59, f_26, Place::kXHeight),  // ;
    glyph(60, f_27, Place::kXHeight),  // <
    glyph(61, f_28, Place::kCentred),  // =
    glyph(62, f_29, Place::kXHeight),  // >
    glyph(63, f_30, Place::kCapHeight),  // ?
    glyph(64, f_31, Place::kCapHeight),  // @
    glyph(65, f_32, Place::kCapHeight),  // A
    glyph(66, f_33, Place::kCapHeight),  // B
    glyph(67, f_34, Place::kCapHeight),  // C
    glyph(68, f_35, Place::kCapHeight),  // D
    glyph(69, f_36, Place::kCapHeight),  // E
    glyph(70, f_37, Place::kCapHeight),  // F
    glyph(71, f_38, Place::kCapHeight),  // G
    glyph(72, f_39, Place::kCapHeight),  // H
    glyph(73, f_40, Place::kCapHeight),  // I
    glyph(74, f_41, Place::kCapHeight),  // J
    glyph(75, f_42, Place::kCapHeight),  // K
    glyph(76, f_43, Place::kCapHeight),  // L
    glyph(77, f_44, Place::kCapHeight),  // M
    glyph(78, f_45, Place::kCapHeight),  // N
    glyph(79, f_46, Place::kCapHeight),  // O
    glyph(80, f_47, Place::kCapHeight),  // P
    glyph(81, f_48, Place::kCapHeight),  // Q
    glyph(82, f_49, Place::kCapHeight),  // R
    glyph(83, f_50, Place::kCapHeight),  // S
    glyph(84, f_51, Place::kCapHeight),  // T
    glyph(85, f_52, Place::kCapHeight),  // U
    glyph(86, f_53, Place::kCapHeight),  // V
    glyph(87, f_54, Place::kCapHeight),  // W
    glyph(88, f_55, Place::kCapHeight),  // X
    glyph(89, f_56, Place::kCapHeight),  // Y
    glyph(90, f_57, Place::kCapHeight),  // Z
    glyph(91, f_58, Place::kAboveCap),  // [
    glyph(92, f_59, Place::kAboveCap),  // backslash
    glyph(93, f_60, Place::kAboveCap),  // ]
    glyph(94, f_61, Place::kCapHeight),  // ^
    glyph(95, f_62, Place::kBelowBaseline),  // _
    glyph(96, f_63, Place::kCapHeight),  // grave accent
    glyph(97, f_64, Place::kXHeight),  // a
    glyph(98, f_65, Place::kAscender),  // b
    glyph(99, f_66, Place::kXHeight),  // c
    glyph(100, f_67, Place::kAscender),  // d
    glyph(101, f_68, Place::kXHeight),  // e
    glyph(102, f_69, Place::kAscender),  // f
    glyph(103, f_70, Place::kXHeight),  // g
    glyph(104, f_71, Place::kAscender),  // h
    glyph(105, f_72, Place::kDotted),  // i
    glyph(106, f_73, Place::kDotted),  // j
    glyph(107, f_74, Place::kAscender),  // k
    glyph(108, f_75, Place::kAscender),  // l
    glyph(109, f_76, Place::kXHeight),  // m
    glyph(110, f_77, Place::kXHeight),  // n
    glyph(111, f_78, Place::kXHeight),  // o
    glyph(112, f_79, Place::kXHeight),  // p
    glyph(113, f_80, Place::kXHeight),  // q
    glyph(114, f_81, Place::kXHeight),  // r
    glyph(115, f_82, Place::kXHeight),  // s
    glyph(116, f_83, Place::kCapHeight),  // t
    glyph(117, f_84, Place::kXHeight),  // u
    glyph(118, f_85, Place::kXHeight),  // v
    glyph(119, f_86, Place::kXHeight),  // w
    glyph(120, f_87, Place::kXHeight),  // x
    glyph(121, f_88, Place::kXHeight),  // y
    glyph(122, f_89, Place::kXHeight),  // z
    glyph(123, f_90, Place::kAboveCap),  // {
    glyph(124, f_91, Place::kAscender),  // vertical bar
    glyph(125, f_92, Place::kAboveCap),  // }
    glyph(126, f_93, Place::kCentred),  // ~
    glyph(163, f_94, Place::kCapHeight),  // pound sign
    glyph(169, f_95, Place::kAboveCap),  // copyright sign
    glyph(174, f_96, Place::kAboveCap),  // registered sign
    glyph(176, f_97, Place::kCapHeight),  // degree sign
    glyph(183, f_98, Place::kCentred),  // middle dot
    glyph(8211, f_99, Place::kCentred),  // en dash
    glyph(8212, f_100, Place::kCentred),  // em dash
    glyph(8364, f_101, Place::kCapHeight),  // euro sign
    glyph(8482, f_102, Place::kCapHeight),  // trade mark sign
};

static_assert(sizeof(s_font) / sizeof(s_font[0]) == kGlyphCount, "one record per character");

constexpr bool codes_ascending() {
    for (int i = 1; i < kGlyphCount; ++i)
        if (s_font[i - 1].code >= s_font[i].code) return false;
    return true;
}
static_assert(codes_ascending(), "glyphs in ascending order of code");

constexpr const Glyph* lookup(int32_t c) {
    for (const Glyph& g : s_font)
        if (g.code == c) return &g;
    return nullptr;
}

constexpr int32_t highest_top() {
    int32_t a = 0;
    for (const Glyph& g : s_font) a = g.ascent > a ? g.ascent : a;
    return a;
}

constexpr int32_t deepest_bottom() {
    int32_t d = 0;
    for (const Glyph& g : s_font) d = g.height - g.ascent > d ? g.height - g.ascent : d;
    return d;
}

constexpr const Glyph* kFallback = lookup('?');
constexpr int32_t kLineAscent = highest_top();
constexpr int32_t kLineDescent = deepest_bottom();
static_assert(kLineAscent == kAscenderRows && kLineDescent == 3, "the line is 11 rows up and 3 down");

constexpr int32_t kNoBreakSpace = 0xA0;

}  // namespace

const Glyph* font_glyphs() { return s_font; }

const Glyph* find_glyph(int32_t c) { return lookup(c); }

const Glyph* glyph_for(int32_t c) {
    if (c == ' ' || c == kNoBreakSpace) return nullptr;
    const Glyph* g = lookup(c);
    return g ? g : kFallback;
}

int32_t line_ascent() { return kLineAscent; }
int32_t line_descent() { return kLineDescent; }

std::vector<std::string> missing_characters(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::vector<std::string> missing;
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        const int32_t c = next_code_point(bytes, text.size(), pos);
        if (c == '?' || glyph_for(c) != kFallback) continue;
        std::string character = text.substr(start, pos - start);
        if (std::find(missing.begin(), missing.end(), character) == missing.end()) missing.push_back(character);
    }
    return missing;
}

}  // namespace ravik
