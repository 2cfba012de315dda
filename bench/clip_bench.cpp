// What an image costs the agent's clipboard, under a private Xvfb: time and peak memory
// for a received PNG message (one, and four at once), and the read of an image the agent
// wrote itself. Each case runs in a child process of its own so that its peak is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/clipboard_sync.hpp"
#include "support/xvfb.hpp"

namespace tovalin {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double rss_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

// Runs `body` in a child; it prints its own line.
template <class F>
void in_child(F body) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    std::fflush(stdout);
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
}

RgbaImage plain(std::uint32_t w, std::uint32_t h) {
  RgbaImage image{Bytes(std::size_t{w} * h * 4), w, h};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = 30;
    image.rgba[i + 1] = 120;
    image.rgba[i + 2] = 200;
    image.rgba[i + 3] = 255;
  }
  return image;
}

// A screenshot-like picture: flat areas with some noise, so that decoding costs what a
// real one does.
RgbaImage busy(std::uint32_t w, std::uint32_t h) {
  RgbaImage image = plain(w, h);
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    if ((i / 4) % 7 == 0) image.rgba[i] = static_cast<std::uint8_t>(rng());
  }
  return image;
}

std::shared_ptr<Clipboard> clipboard() {
  std::string error;
  std::shared_ptr<Clipboard> c = Clipboard::Create(error);
  if (!c) std::printf("no clipboard: %s\n", error.c_str());
  return c;
}

void received_messages(const Bytes& message, int at_once) {
  in_child([&] {
    auto clip = clipboard();
    if (!clip) return;
    auto guard = std::make_shared<ClipGuard>();
    const double before = rss_mib();
    const auto t = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < at_once; ++i) {
      threads.emplace_back([&] { remote_clip_task(*clip, guard, message); });
    }
    for (auto& th : threads) th.join();
    std::printf("  %d at once: %8.0f ms in all, peak +%6.0f MiB over %4.0f MiB before\n", at_once,
                ms_since(t), peak_mib() - before, before);
  });
}

void own_image_read(std::uint32_t w, std::uint32_t h) {
  in_child([&] {
    auto clip = clipboard();
    if (!clip) return;
    const Bytes png = *encode_png(busy(w, h));
    ClipGuard guard;
    apply_clip(*clip, guard, T_CLIP_PNG, png);
    const int reads = 10;
    auto t = Clock::now();
    for (int i = 0; i < reads; ++i) poll_clip(*clip, guard);
    const double poll_ms = ms_since(t) / reads;
    t = Clock::now();
    decode_png_any(png);
    std::printf("  %ux%u: poll of the agent's own image %6.1f ms (decoding it: %6.1f ms)\n", w, h,
                poll_ms, ms_since(t));
  });
}

}  // namespace
}  // namespace tovalin

int main() {
  using namespace tovalin;
  testing::Xvfb xvfb("640x480x24");
  if (!xvfb.ok()) {
    std::printf("Xvfb is not installed or did not start\n");
    return 1;
  }
  xvfb.export_display();

  Bytes message{T_CLIP_PNG};
  {
    const Bytes png = *encode_png(plain(8192, 8000));
    message.insert(message.end(), png.begin(), png.end());
  }
  std::printf("received PNG of a plain 8192x8000 image, %.2f MB, written to the clipboard:\n",
              static_cast<double>(message.size() - 1) / 1e6);
  for (int run = 0; run < 3; ++run) received_messages(message, 1);
  received_messages(message, 4);
  std::printf("reading back what the agent wrote:\n");
  own_image_read(1920, 1080);
  own_image_read(3840, 2160);
  return 0;
}
