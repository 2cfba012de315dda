// Colour conversion and H.264 encoding per frame. Prints figures; asserts nothing.

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "agent/colour.hpp"
#include "agent/h264_encoder.hpp"
#include "bench_report.hpp"
#include "common/bytes.hpp"

namespace tovalin {
namespace {

// Full HD frame size for the conversion and copy benchmarks; the encode benchmark takes its size
// from its arguments instead.
constexpr std::size_t W = 1920, H = 1080;

// Fills a w×h buffer of four bytes per pixel with pseudo-random bytes from a Mersenne Twister, so
// a given seed gives the same frame on every run; random content gives no flat areas to exploit.
Bytes noise(std::size_t w, std::size_t h, unsigned seed) {
  Bytes px(w * h * 4);
  std::mt19937 rng(seed);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

// Something like a desktop: flat panels, a gradient, and rows of small glyph-like marks.
Bytes desktop(std::size_t w, std::size_t h) {
  Bytes px(w * h * 4);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Pixels are four bytes each in row order, so pixel (x, y) starts at byte (y*w + x)*4.
      std::uint8_t* p = &px[(y * w + x) * 4];
      // The bounds are strict, so at 1920x1080 the panel covers x from 241 to 1679 and y from 109
      // to 971.
      const bool panel = x > w / 8 && x < w * 7 / 8 && y > h / 10 && y < h * 9 / 10;
      // Glyph rows take 3 of every 5 bands of four lines (12 lines on, 8 off), and within them the
      // diagonal pattern marks about one pixel in three.
      const bool glyph = panel && (y / 4) % 5 < 3 && ((x * 7 + y * 3) / 5) % 3 == 0;
      // Outside the panel the first byte runs from 80 at the top to 179 at the bottom and the
      // second from 60 to 119 across, a smooth gradient; the fourth byte is always 255.
      p[0] = glyph ? 20 : panel ? 245 : static_cast<std::uint8_t>(80 + y * 100 / h);
      p[1] = glyph ? 20 : panel ? 245 : static_cast<std::uint8_t>(60 + x * 60 / w);
      p[2] = glyph ? 20 : panel ? 240 : 40;
      p[3] = 255;
    }
  }
  return px;
}

// One I420 picture in a single buffer: a Y plane of w*h bytes, then U at offset w*h and V at
// w*h*5/4, each a quarter of Y. At 1920x1080 that is 3,110,400 bytes.
struct I420Buf {
  I420Buf(std::size_t w, std::size_t h) : data(w * h * 3 / 2) {
    planes = {data.data(), data.data() + w * h, data.data() + w * h * 5 / 4};
  }
  Bytes data;
  I420Planes planes;
};

// Templated on the conversion function so each variant runs the identical loop on the same noise
// frame; DoNotOptimize keeps the written output from being discarded.
template <void (*Fn)(const std::uint8_t*, std::size_t, std::size_t, I420Planes)>
void BM_Convert(benchmark::State& state) {
  const Bytes src = noise(W, H, 1);
  I420Buf out(W, H);
  for (auto _ : state) {
    Fn(src.data(), W, H, out.planes);
    benchmark::DoNotOptimize(out.data.data());
  }
}
BENCHMARK(BM_Convert<bgra_to_i420_plain>)->Name("convert/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert<bgra_to_i420_sse2>)->Name("convert/sse2")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert<bgra_to_i420>)->Name("convert/vector")->Unit(benchmark::kMillisecond);

// Copies the same 8,294,400-byte frame as a memory-bandwidth floor that main compares the vector
// conversion against.
void BM_Memcpy(benchmark::State& state) {
  const Bytes src = noise(W, H, 1);
  Bytes dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_Memcpy)->Name("convert/memcpy")->Unit(benchmark::kMillisecond);

void BM_Libyuv(benchmark::State& state) {
  const Bytes src = noise(W, H, 1);
  I420Buf out(W, H);
  for (auto _ : state) {
    // Strides are bytes per row: four per pixel in the source, w for Y and w/2 for the half-width
    // chroma planes.
    libyuv::ARGBToI420(src.data(), W * 4, out.planes.y, W, out.planes.u, W / 2, out.planes.v, W / 2,
                       W, H);
    benchmark::DoNotOptimize(out.data.data());
  }
}
BENCHMARK(BM_Libyuv)->Name("convert/libyuv")->Unit(benchmark::kMillisecond);

// These values are the third benchmark argument and match the legend that main prints.
enum Scene { Unchanged = 0, SmallRegion = 1, FullChange = 2 };

// One encode per iteration (conversion done beforehand), after a first IDR frame; counts the
// bytes of each encoded frame.
void BM_Encode(benchmark::State& state) {
  const std::size_t w = static_cast<std::size_t>(state.range(0));
  const std::size_t h = static_cast<std::size_t>(state.range(1));
  const auto scene = static_cast<Scene>(state.range(2));
  auto made = H264Encoder::create(w, h);
  // std::get throws std::bad_variant_access if create returned its other alternative.
  auto& enc = *std::get<std::unique_ptr<H264Encoder>>(made);
  const Bytes base = desktop(w, h);
  // Eight pictures are prepared and converted up front, all outside the timed loop, and then
  // cycled.
  const std::size_t frames = 8;
  std::vector<I420Buf> pictures;
  for (std::size_t i = 0; i < frames; ++i) {
    Bytes px = scene == FullChange ? noise(w, h, static_cast<unsigned>(i)) : base;
    if (scene == SmallRegion) {
      // A 320 x 48 line of changing marks, like text being typed.
      for (std::size_t y = 200; y < 248; ++y) {
        for (std::size_t x = 300; x < 620; ++x) {
          std::uint8_t* p = &px[(y * w + x) * 4];
          // The marks shift by 13 pixels per frame index, so consecutive frames differ only inside
          // this 320 x 48 box.
          const bool on = ((x + i * 13) / 6 + y / 8) % 3 == 0;
          p[0] = p[1] = p[2] = on ? 0 : 255;
        }
      }
    }
    pictures.emplace_back(w, h);
    bgra_to_i420(px.data(), w, h, pictures.back().planes);
  }
  // Copies picture i mod 8 into the encoder's own buffer; w*h*3/2 bytes is exactly one I420
  // picture.
  auto load = [&](std::size_t i) {
    std::memcpy(enc.picture(), pictures[i % frames].data.data(), w * h * 3 / 2);
  };
  load(0);
  enc.encode();  // the first IDR and fresh memory stay out of the figures
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The copy is kept out of the timing. Unchanged reloads picture 0 every time, while the others
    // start at picture 1 because of the pre-increment.
    load(scene == Unchanged ? 0 : ++i);
    state.ResumeTiming();
    enc.encode();
    Bytes au;
    enc.append_access_unit(au);
    bytes += au.size();
  }
  // The average output size, e.g. 400,000 bytes over 100 iterations gives 4,000 bytes/frame.
  state.counters["bytes/frame"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Encode)
    ->Name("encode")
    ->ArgNames({"w", "h", "scene"})
    ->Args({1920, 1080, Unchanged})
    ->Args({1920, 1080, SmallRegion})
    ->Args({1920, 1080, FullChange})
    ->Args({1280, 720, Unchanged})
    ->Args({1280, 720, SmallRegion})
    ->Args({1280, 720, FullChange})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace
}  // namespace tovalin

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tovalin::bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ms = reporter.ms;
  std::printf("\nscenes: 0 unchanged, 1 small changing region, 2 full-screen change\n");
  std::printf("cores: %u, AVX2: %s\n", std::thread::hardware_concurrency(),
              tovalin::cpu_has_avx2() ? "yes" : "no");
  // Ratios are printed only when every benchmark they need has run, since a command-line filter
  // can leave some out.
  if (ms.count("convert/vector") && ms.count("convert/libyuv") && ms.count("convert/plain")) {
    // A ratio of times: e.g. 2.0 ms against 1.6 ms prints 1.25, which is within the 1.5 target.
    std::printf("vector / libyuv time: %.2f (target at most 1.5)\n",
                ms["convert/vector"] / ms["convert/libyuv"]);
    std::printf("plain / vector time: %.2f (target at least 4)\n",
                ms["convert/plain"] / ms["convert/vector"]);
    if (ms.count("convert/memcpy")) {
      std::printf("vector / memcpy time: %.2f\n", ms["convert/vector"] / ms["convert/memcpy"]);
    }
  }
  benchmark::Shutdown();
  return 0;
}
