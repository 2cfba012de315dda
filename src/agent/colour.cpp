#include "agent/colour.hpp"

#include <immintrin.h>

namespace tovalin {

namespace {

constexpr int Y_R = 66, Y_G = 129, Y_B = 25, Y_OFFSET = 16;
constexpr int U_B = 112, U_G = 74, U_R = 38;
constexpr int V_R = 112, V_G = 94, V_B = 18;
constexpr int CHROMA_OFFSET = 128;

inline std::uint8_t luma(const std::uint8_t* px) {
  return static_cast<std::uint8_t>(((Y_R * px[2] + Y_G * px[1] + Y_B * px[0]) >> 8) + Y_OFFSET);
}

// Columns [x_begin, width) of one row pair; x_begin even. Every variant ends with this.
void row_pair_plain(const std::uint8_t* r0, const std::uint8_t* r1, std::size_t x_begin,
                    std::size_t width, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                    std::uint8_t* v) {
  for (std::size_t x = x_begin; x < width; x += 2) {
    const std::uint8_t* a = r0 + x * 4;
    const std::uint8_t* b = r1 + x * 4;
    y0[x] = luma(a);
    y0[x + 1] = luma(a + 4);
    y1[x] = luma(b);
    y1[x + 1] = luma(b + 4);
    const int bm = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
    const int gm = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
    const int rm = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
    // >> on a negative int is an arithmetic shift (floor) since C++20.
    u[x / 2] = static_cast<std::uint8_t>(((U_B * bm - U_G * gm - U_R * rm) >> 8) + CHROMA_OFFSET);
    v[x / 2] = static_cast<std::uint8_t>(((V_R * rm - V_G * gm - V_B * bm) >> 8) + CHROMA_OFFSET);
  }
}

template <class RowPair>
void convert(const std::uint8_t* bgra, std::size_t width, std::size_t height, I420Planes out,
             RowPair row_pair) {
  const std::size_t stride = width * 4;
  const std::size_t half = width / 2;
  for (std::size_t y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* r0 = bgra + y * stride;
    row_pair(r0, r0 + stride, 0, width, out.y + y * width, out.y + (y + 1) * width,
             out.u + (y / 2) * half, out.v + (y / 2) * half);
  }
}

// --- SSE2: 16 pixels of a row pair per step ---

struct Channels128 {
  __m128i b, g, r;  // eight 16-bit values each
};

inline Channels128 split8(__m128i p0, __m128i p1) {
  const __m128i m = _mm_set1_epi32(0xFF);
  Channels128 c;
  c.b = _mm_packs_epi32(_mm_and_si128(p0, m), _mm_and_si128(p1, m));
  c.g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), m),
                        _mm_and_si128(_mm_srli_epi32(p1, 8), m));
  c.r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), m),
                        _mm_and_si128(_mm_srli_epi32(p1, 16), m));
  return c;
}

// Sums never exceed 220 * 255, so unsigned 16-bit lanes hold them.
inline __m128i luma8(const Channels128& c) {
  __m128i s = _mm_mullo_epi16(c.r, _mm_set1_epi16(Y_R));
  s = _mm_add_epi16(s, _mm_mullo_epi16(c.g, _mm_set1_epi16(Y_G)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(c.b, _mm_set1_epi16(Y_B)));
  return _mm_add_epi16(_mm_srli_epi16(s, 8), _mm_set1_epi16(Y_OFFSET));
}

// Eight 16-bit column sums of two rows -> four 32-bit block means.
inline __m128i block_mean4(__m128i col_sums) {
  const __m128i lo = _mm_and_si128(col_sums, _mm_set1_epi32(0xFFFF));
  const __m128i hi = _mm_srli_epi32(col_sums, 16);
  return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(lo, hi), _mm_set1_epi32(2)), 2);
}

// 16-bit chroma of eight blocks; every product and sum stays within +-28560.
inline __m128i chroma8(__m128i first, __m128i second, __m128i third, int k1, int k2, int k3) {
  __m128i s = _mm_mullo_epi16(first, _mm_set1_epi16(static_cast<short>(k1)));
  s = _mm_sub_epi16(s, _mm_mullo_epi16(second, _mm_set1_epi16(static_cast<short>(k2))));
  s = _mm_sub_epi16(s, _mm_mullo_epi16(third, _mm_set1_epi16(static_cast<short>(k3))));
  return _mm_add_epi16(_mm_srai_epi16(s, 8), _mm_set1_epi16(CHROMA_OFFSET));
}

void row_pair_sse2(const std::uint8_t* r0, const std::uint8_t* r1, std::size_t x_begin,
                   std::size_t width, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                   std::uint8_t* v) {
  std::size_t x = x_begin;
  for (; x + 16 <= width; x += 16) {
    const auto* a = reinterpret_cast<const __m128i*>(r0 + x * 4);
    const auto* b = reinterpret_cast<const __m128i*>(r1 + x * 4);
    const Channels128 a_lo = split8(_mm_loadu_si128(a), _mm_loadu_si128(a + 1));
    const Channels128 a_hi = split8(_mm_loadu_si128(a + 2), _mm_loadu_si128(a + 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x),
                     _mm_packus_epi16(luma8(a_lo), luma8(a_hi)));
    const Channels128 b_lo = split8(_mm_loadu_si128(b), _mm_loadu_si128(b + 1));
    const Channels128 b_hi = split8(_mm_loadu_si128(b + 2), _mm_loadu_si128(b + 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x),
                     _mm_packus_epi16(luma8(b_lo), luma8(b_hi)));

    const __m128i bm = _mm_packs_epi32(block_mean4(_mm_add_epi16(a_lo.b, b_lo.b)),
                                       block_mean4(_mm_add_epi16(a_hi.b, b_hi.b)));
    const __m128i gm = _mm_packs_epi32(block_mean4(_mm_add_epi16(a_lo.g, b_lo.g)),
                                       block_mean4(_mm_add_epi16(a_hi.g, b_hi.g)));
    const __m128i rm = _mm_packs_epi32(block_mean4(_mm_add_epi16(a_lo.r, b_lo.r)),
                                       block_mean4(_mm_add_epi16(a_hi.r, b_hi.r)));
    const __m128i uu = chroma8(bm, gm, rm, U_B, U_G, U_R);
    const __m128i vv = chroma8(rm, gm, bm, V_R, V_G, V_B);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), _mm_packus_epi16(uu, uu));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_packus_epi16(vv, vv));
  }
  row_pair_plain(r0, r1, x, width, y0, y1, u, v);
}

// --- AVX2: 32 pixels of a row pair per step ---
// Luma: each pixel shuffled to (B, G, R, G) and multiplied-and-added with (25, 80, 66, 49):
// 129 G split so that neither 16-bit pair sum saturates (at most 29325); the two pair sums
// then add with wrap-around into unsigned 16 bits (at most 56100).
// Chroma: the bytes of two horizontal neighbours are paired and added by one multiply-add
// with ones, rows are added, and the channels are gathered into one vector each.

#define TOVALIN_AVX2 __attribute__((target("avx2"), always_inline)) inline

TOVALIN_AVX2 __m256i repeat_lanes(__m128i x) { return _mm256_broadcastsi128_si256(x); }

struct Avx2Constants {
  __m256i luma_shuffle, luma_weights, chroma_shuffle, ones, ones16, two, y_offset, c_offset;
  __m256i pair_bg, pair_r0, u_bg, u_r0, v_bg, v_r0, dword_order;
};

TOVALIN_AVX2 Avx2Constants avx2_constants() {
  Avx2Constants k;
  k.luma_shuffle = repeat_lanes(_mm_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13));
  k.luma_weights = _mm256_set1_epi32(static_cast<int>(0x31425019u));  // bytes 25, 80, 66, 49
  k.chroma_shuffle =
      repeat_lanes(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, -1, -1, -1, -1));
  k.ones = _mm256_set1_epi8(1);
  k.ones16 = _mm256_set1_epi16(1);
  k.two = _mm256_set1_epi16(2);
  k.y_offset = _mm256_set1_epi8(Y_OFFSET);
  k.c_offset = _mm256_set1_epi8(static_cast<char>(CHROMA_OFFSET));
  // Means of B and G packed side by side become (B, G) byte pairs; R becomes (R, 0).
  k.pair_bg = repeat_lanes(_mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
  k.pair_r0 = repeat_lanes(_mm_setr_epi8(0, -1, 1, -1, 2, -1, 3, -1, 4, -1, 5, -1, 6, -1, 7, -1));
  k.u_bg = _mm256_set1_epi16(static_cast<short>((-U_G << 8) | U_B));
  k.u_r0 = _mm256_set1_epi16(static_cast<short>(-U_R & 0xFF));
  k.v_bg = _mm256_set1_epi16(static_cast<short>((-V_G << 8) | (-V_B & 0xFF)));
  k.v_r0 = _mm256_set1_epi16(static_cast<short>(V_R));
  k.dword_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  return k;
}

// 16 luma values (16-bit, without the offset) of pixels p0 (8 pixels) and p1 (the next 8),
// lane-interleaved: pixels 0-3, 8-11, 4-7, 12-15.
TOVALIN_AVX2 __m256i luma16(const Avx2Constants& k, __m256i p0, __m256i p1) {
  const __m256i m0 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(p0, k.luma_shuffle), k.luma_weights);
  const __m256i m1 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(p1, k.luma_shuffle), k.luma_weights);
  // Pair sums in 32 bits, then an unsigned pack: multiply-adds run beside the shuffles.
  const __m256i sum =
      _mm256_packus_epi32(_mm256_madd_epi16(m0, k.ones16), _mm256_madd_epi16(m1, k.ones16));
  return _mm256_srli_epi16(sum, 8);
}

// 32 luma bytes of 32 pixels, in pixel order.
TOVALIN_AVX2 void store_luma32(const Avx2Constants& k, const __m256i* row, std::uint8_t* out) {
  const __m256i lo = luma16(k, _mm256_loadu_si256(row), _mm256_loadu_si256(row + 1));
  const __m256i hi = luma16(k, _mm256_loadu_si256(row + 2), _mm256_loadu_si256(row + 3));
  const __m256i packed = _mm256_add_epi8(_mm256_packus_epi16(lo, hi), k.y_offset);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permutevar8x32_epi32(packed, k.dword_order));
}

// Per lane (two blocks a, b): 16-bit sums Ba Bb Ga Gb Ra Rb 0 0 of the blocks' four pixels.
TOVALIN_AVX2 __m256i block_sums(const Avx2Constants& k, __m256i top, __m256i bottom) {
  const __m256i t = _mm256_maddubs_epi16(_mm256_shuffle_epi8(top, k.chroma_shuffle), k.ones);
  const __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, k.chroma_shuffle), k.ones);
  return _mm256_add_epi16(t, b);
}

TOVALIN_AVX2 __m256i mean(const Avx2Constants& k, __m256i sum) {
  return _mm256_srli_epi16(_mm256_add_epi16(sum, k.two), 2);
}

// U or V of 16 blocks before the offset, from (B, G) and (R, 0) byte pairs of the means:
// every product and sum stays within +-28560, so nothing saturates.
TOVALIN_AVX2 __m256i chroma16(__m256i bg, __m256i r0, __m256i w_bg, __m256i w_r0) {
  const __m256i s =
      _mm256_add_epi16(_mm256_maddubs_epi16(bg, w_bg), _mm256_maddubs_epi16(r0, w_r0));
  return _mm256_srai_epi16(s, 8);
}

__attribute__((target("avx2"))) void row_pair_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                                   std::size_t x_begin, std::size_t width,
                                                   std::uint8_t* y0, std::uint8_t* y1,
                                                   std::uint8_t* u, std::uint8_t* v) {
  const Avx2Constants k = avx2_constants();
  std::size_t x = x_begin;
  for (; x + 32 <= width; x += 32) {
    const auto* a = reinterpret_cast<const __m256i*>(r0 + x * 4);
    const auto* b = reinterpret_cast<const __m256i*>(r1 + x * 4);
    store_luma32(k, a, y0 + x);
    store_luma32(k, b, y1 + x);

    // Blocks 0-3, 4-7, 8-11, 12-15 of the 32 columns.
    const __m256i s0 = block_sums(k, _mm256_loadu_si256(a), _mm256_loadu_si256(b));
    const __m256i s1 = block_sums(k, _mm256_loadu_si256(a + 1), _mm256_loadu_si256(b + 1));
    const __m256i s2 = block_sums(k, _mm256_loadu_si256(a + 2), _mm256_loadu_si256(b + 2));
    const __m256i s3 = block_sums(k, _mm256_loadu_si256(a + 3), _mm256_loadu_si256(b + 3));
    const __m256i bg01 = _mm256_unpacklo_epi32(s0, s1);
    const __m256i r01 = _mm256_unpackhi_epi32(s0, s1);
    const __m256i bg23 = _mm256_unpacklo_epi32(s2, s3);
    const __m256i r23 = _mm256_unpackhi_epi32(s2, s3);
    // Blocks per lane: 0,1,4,5,8,9,12,13 | 2,3,6,7,10,11,14,15, the same in all three.
    const __m256i bm = mean(k, _mm256_unpacklo_epi64(bg01, bg23));
    const __m256i gm = mean(k, _mm256_unpackhi_epi64(bg01, bg23));
    const __m256i rm = mean(k, _mm256_unpacklo_epi64(r01, r23));
    const __m256i bg = _mm256_shuffle_epi8(_mm256_packus_epi16(bm, gm), k.pair_bg);
    const __m256i r0 = _mm256_shuffle_epi8(_mm256_packus_epi16(rm, rm), k.pair_r0);
    const __m256i uu = chroma16(bg, r0, k.u_bg, k.u_r0);
    const __m256i vv = chroma16(bg, r0, k.v_bg, k.v_r0);
    // Values -112..111: a signed pack, then + 128 as a flip of the top bit.
    const __m256i uv = _mm256_xor_si256(_mm256_packs_epi16(uu, vv), k.c_offset);
    const __m128i lane0 = _mm256_castsi256_si128(uv);
    const __m128i lane1 = _mm256_extracti128_si256(uv, 1);
    // Pairs of blocks alternate between the lanes: interleaving 16-bit units restores order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm_unpacklo_epi16(lane0, lane1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm_unpackhi_epi16(lane0, lane1));
  }
  row_pair_sse2(r0, r1, x, width, y0, y1, u, v);
}

#undef TOVALIN_AVX2

}  // namespace

void bgra_to_i420_plain(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                        I420Planes out) {
  convert(bgra, width, height, out, row_pair_plain);
}

void bgra_to_i420_sse2(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                       I420Planes out) {
  convert(bgra, width, height, out, row_pair_sse2);
}

void bgra_to_i420_avx2(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                       I420Planes out) {
  convert(bgra, width, height, out, row_pair_avx2);
}

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

void bgra_to_i420(const std::uint8_t* bgra, std::size_t width, std::size_t height, I420Planes out) {
  if (cpu_has_avx2()) {
    bgra_to_i420_avx2(bgra, width, height, out);
  } else {
    bgra_to_i420_sse2(bgra, width, height, out);
  }
}

}  // namespace tovalin
