/*
 * Checks the BGRA-to-I420 conversion in every variant: plain, SSE2 and the dispatching entry
 * always, and AVX2 when the CPU has it. The plain loop is the reference. Known 2 x 2 blocks fix
 * its values, and the vector variants must match it bit for bit over varied sizes and patterns.
 * Over every 24-bit colour, luma is also checked against the formula.
 */
#include "agent/colour.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tovalin {
namespace {

struct I420 {
  // The chroma planes hold one sample per 2 x 2 block, w h / 4, so w and h must be even.
  I420(std::size_t w, std::size_t h) : y(w * h), u(w * h / 4), v(w * h / 4) {}
  I420Planes planes() { return {y.data(), u.data(), v.data()}; }
  std::vector<std::uint8_t> y, u, v;
};

using Convert = void (*)(const std::uint8_t*, std::size_t, std::size_t, I420Planes);

struct Variant {
  const char* name;
  Convert fn;
};

std::vector<Variant> variants() {
  std::vector<Variant> v = {
      {"plain", bgra_to_i420_plain}, {"sse2", bgra_to_i420_sse2}, {"dispatch", bgra_to_i420}};
  if (cpu_has_avx2()) v.push_back({"avx2", bgra_to_i420_avx2});
  return v;
}

struct Rgb {
  std::uint8_t r, g, b;
};

// One 2 x 2 block, pixels in the order top-left, top-right, bottom-left, bottom-right.
struct BlockCase {
  const char* what;
  Rgb px[4];
  std::uint8_t y[4];
  std::uint8_t u, v;
};

TEST(ColourConversion, GivesTheFormulaValuesForKnownBlocks) {
  // Y = ((66 r + 129 g + 25 b) >> 8) + 16. For red: 66 x 255 = 16830, >> 8 gives 65, + 16 gives
  // 81. For white: 220 x 255 >> 8 = 219, + 16 = 235. Chroma comes from the rounded mean of each
  // block.
  const BlockCase cases[] = {
      {"white",
       {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}},
       {235, 235, 235, 235},
       128,
       128},
      {"black", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {16, 16, 16, 16}, 128, 128},
      {"red", {{255, 0, 0}, {255, 0, 0}, {255, 0, 0}, {255, 0, 0}}, {81, 81, 81, 81}, 90, 239},
      {"green", {{0, 255, 0}, {0, 255, 0}, {0, 255, 0}, {0, 255, 0}}, {144, 144, 144, 144}, 54, 34},
      // V: (-18 * 255) >> 8 = floor(-17.9) = -18.
      {"blue", {{0, 0, 255}, {0, 0, 255}, {0, 0, 255}, {0, 0, 255}}, {40, 40, 40, 40}, 239, 110},
      // Means round half up ((255 + 2) >> 2 = 64); U = floor(-2432 / 256) + 128 = 118.
      {"one red pixel", {{255, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {81, 16, 16, 16}, 118, 156},
  };
  for (const Variant& variant : variants()) {
    for (const BlockCase& c : cases) {
      // 40 x 2 pixels of the same block pattern, so every vector width and the tail see it.
      const std::size_t w = 40, h = 2;
      std::vector<std::uint8_t> bgra(w * h * 4);
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t row = 0; row < h; ++row) {
          // Even columns take the block's left pixel and odd columns its right one. The top row
          // comes from px[0..1] and the bottom row from px[2..3].
          const Rgb& p = c.px[row * 2 + x % 2];
          std::uint8_t* d = &bgra[(row * w + x) * 4];
          // Alpha gets an arbitrary value that must not affect the output.
          d[0] = p.b, d[1] = p.g, d[2] = p.r, d[3] = 0x5A;
        }
      }
      I420 out(w, h);
      variant.fn(bgra.data(), w, h, out.planes());
      for (std::size_t x = 0; x < w; ++x) {
        SCOPED_TRACE(std::string(variant.name) + " " + c.what + " column " + std::to_string(x));
        // Y row 0 holds the top pixels and row 1, at offset w, the bottom ones. The single chroma
        // row has one entry per pair of columns.
        EXPECT_EQ(out.y[x], c.y[x % 2]);
        EXPECT_EQ(out.y[w + x], c.y[2 + x % 2]);
        if (x % 2 == 0) {
          EXPECT_EQ(out.u[x / 2], c.u);
          EXPECT_EQ(out.v[x / 2], c.v);
        }
      }
    }
  }
}

// Sizes chosen to run full AVX2 and SSE2 steps, their tails and the plain remainder.
TEST(ColourConversion, VectorVariantsAreBitExactWithThePlainLoop) {
  struct Size {
    std::size_t w, h;
  };
  const Size sizes[] = {{2, 2},  {14, 2},  {16, 4}, {30, 6},   {32, 2},
                        {34, 8}, {62, 10}, {96, 4}, {1278, 6}, {1920, 8}};
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> extreme(0, 1);
  for (const Size& s : sizes) {
    for (int pattern = 0; pattern < 3; ++pattern) {
      std::vector<std::uint8_t> bgra(s.w * s.h * 4);
      for (std::size_t i = 0; i < bgra.size(); ++i) {
        switch (pattern) {
          // Three patterns: random bytes; channels only at 0 or 255, to reach the ends of each
          // range; and whole pixels alternating black and white, so each block mixes both
          // extremes.
          case 0:
            bgra[i] = static_cast<std::uint8_t>(byte(rng));
            break;
          case 1:
            bgra[i] = extreme(rng) ? 255 : 0;
            break;  // every channel at 0 or 255
          default:
            bgra[i] = (i / 4) % 2 ? 255 : 0;
            break;  // whole pixels alternating
        }
      }
      I420 want(s.w, s.h);
      // The plain loop computes the expected planes once, and each variant is compared against
      // them.
      bgra_to_i420_plain(bgra.data(), s.w, s.h, want.planes());
      for (const Variant& variant : variants()) {
        SCOPED_TRACE(std::string(variant.name) + " " + std::to_string(s.w) + "x" +
                     std::to_string(s.h) + " pattern " + std::to_string(pattern));
        I420 got(s.w, s.h);
        variant.fn(bgra.data(), s.w, s.h, got.planes());
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.u, want.u);
        EXPECT_EQ(got.v, want.v);
      }
    }
  }
}

// Each pixel is a different colour: all 2^24 of them, as 4096 x 4096, against the formula for
// luma and against the plain loop for chroma.
TEST(ColourConversion, LumaMatchesTheFormulaForEveryColour) {
  const std::size_t w = 4096, h = 4096;
  std::vector<std::uint8_t> bgra(w * h * 4);
  // Pixel c has blue in bits 0-7, green in 8-15 and red in 16-23, so the 4096 x 4096 picture holds
  // each colour exactly once.
  for (std::uint32_t c = 0; c < w * h; ++c) {
    bgra[c * 4 + 0] = static_cast<std::uint8_t>(c);
    bgra[c * 4 + 1] = static_cast<std::uint8_t>(c >> 8);
    bgra[c * 4 + 2] = static_cast<std::uint8_t>(c >> 16);
    bgra[c * 4 + 3] = 0;
  }
  I420 want(w, h);
  bgra_to_i420_plain(bgra.data(), w, h, want.planes());
  I420 got(w, h);
  // Only the dispatching entry is checked here, whichever variant it picks on this CPU.
  bgra_to_i420(bgra.data(), w, h, got.planes());
  int wrong = 0;
  for (std::uint32_t c = 0; c < w * h; ++c) {
    const int b = c & 0xFF, g = (c >> 8) & 0xFF, r = (c >> 16) & 0xFF;
    const int y = ((66 * r + 129 * g + 25 * b) >> 8) + 16;
    if (got.y[c] != y) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(got.u, want.u);
  EXPECT_EQ(got.v, want.v);
}

}  // namespace
}  // namespace tovalin
