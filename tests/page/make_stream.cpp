// Writes the T_VIDEO messages that the real encoder thread makes for a known picture, as
// [4-byte big-endian length][message] records, for the page's video tests.
//
// usage: page_make_stream <out> <width> <height> <frames>
//
// Frame k: four vertical bars (red, green, blue, light grey) and a black 32 x 32 square whose
// left edge is at 16 + 8k, top at 16.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "agent/encoder_thread.hpp"
#include "agent/frame_slot.hpp"
#include "common/channel.hpp"

using namespace tovalin;

namespace {

constexpr std::uint8_t BARS[4][3] = {{220, 40, 40}, {40, 200, 60}, {40, 70, 220}, {240, 240, 240}};

std::shared_ptr<const CapturedFrame> picture(std::size_t w, std::size_t h, std::uint64_t k) {
  auto f = std::make_shared<CapturedFrame>();
  f->width = w;
  f->height = h;
  f->seq = k + 1;
  f->data.resize(w * h * 4);
  const std::size_t sx = 16 + 8 * k;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const auto* c = BARS[x * 4 / w];
      const bool square = x >= sx && x < sx + 32 && y >= 16 && y < 48;
      std::uint8_t* p = &f->data[(y * w + x) * 4];
      p[0] = square ? 0 : c[2];
      p[1] = square ? 0 : c[1];
      p[2] = square ? 0 : c[0];
      p[3] = 255;
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <out> <width> <height> <frames>\n", argv[0]);
    return 2;
  }
  const std::size_t w = std::strtoul(argv[2], nullptr, 10);
  const std::size_t h = std::strtoul(argv[3], nullptr, 10);
  const std::uint64_t frames = std::strtoull(argv[4], nullptr, 10);
  std::ofstream out(argv[1], std::ios::binary);
  if (!out) return 1;

  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  auto stop = make_flag(false);
  auto keyframe = make_flag(true);
  FrameSlot slot;
  std::thread enc(encoder_thread, stop, keyframe, slot, tx,
                  EncoderOptions{std::chrono::milliseconds(2)});
  tx.reset();

  int status = 0;
  for (std::uint64_t k = 0; k < frames; ++k) {
    slot.publish(picture(w, h, k));
    auto m = rx.receive_for(std::chrono::seconds(10));
    if (!m) {
      std::fprintf(stderr, "no message for frame %llu\n", static_cast<unsigned long long>(k));
      status = 1;
      break;
    }
    const std::uint32_t n = m->size();
    const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.write(len, 4);
    out.write(reinterpret_cast<const char*>(m->data()), m->size());
  }
  stop->store(true);
  enc.join();
  return out ? status : 1;
}
