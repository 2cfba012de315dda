// What an image costs the agent's clipboard, under a private Xvfb: time and peak memory
// for a received PNG message (one, and four at once), the read of an image the agent
// wrote itself, and the CPU that a GTK program holding a copied 4K image spends while
// the watcher polls and while nobody does. Each case runs in a child process of its own
// so that its peak is its own.

#include <signal.h>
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
#include "agent/clipboard_watcher.hpp"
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

// CPU seconds (user + system) that process `pid` has used.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 1; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A GTK program that copied a w x h image (it makes its PNG whenever asked).
pid_t gtk_image_owner(std::uint32_t w, std::uint32_t h) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    const std::string ws = std::to_string(w), hs = std::to_string(h);
    execl("/usr/bin/python3", "python3", TOVALIN_GTK_CLIP_OWNER, "image", ws.c_str(), hs.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
  }
  close(out[0]);
  return pid;
}

void owner_cpu(std::uint32_t w, std::uint32_t h, bool watched, std::chrono::seconds span) {
  in_child([&] {
    auto clip = clipboard();
    if (!clip) return;
    const pid_t owner = gtk_image_owner(w, h);
    if (owner < 0) return;
    auto stop = make_flag(false);
    auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
    std::thread watcher;
    const double before = cpu_seconds(owner);
    if (watched) {
      watcher = std::thread(watch_clipboard, clip, std::make_shared<ClipGuard>(), stop,
                            std::move(tx));
    }
    std::this_thread::sleep_for(span);
    const double used = cpu_seconds(owner) - before;
    stop->store(true);
    if (watcher.joinable()) watcher.join();
    kill(owner, SIGTERM);
    waitpid(owner, nullptr, 0);
    std::printf("  %ux%u image, %s: the owner used %.2f s of CPU in %lld s\n", w, h,
                watched ? "watcher polling" : "nobody polling", used,
                static_cast<long long>(span.count()));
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
  std::printf("a GTK program holding a copied image:\n");
  owner_cpu(3840, 2160, false, std::chrono::seconds(20));
  owner_cpu(3840, 2160, true, std::chrono::seconds(20));
  return 0;
}
