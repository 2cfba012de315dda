#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "agent/clipboard_sync.hpp"
#include "net/clipboard_watcher.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines macros (None, Bool) that clash with the headers above.
#include <X11/Xlib.h>

namespace tovalin {
namespace {

using namespace std::chrono_literals;

// xclip holding the clipboard in the foreground, fed from a file; stopped by PID.
class XclipOwner {
 public:
  XclipOwner(const std::string& file, const std::string& type) {
    pid_ = fork();
    if (pid_ == 0) {
      int in = open(file.c_str(), O_RDONLY);
      dup2(in, 0);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("xclip", "xclip", "-selection", "clipboard", "-t", type.c_str(), "-i", "-quiet",
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~XclipOwner() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

class ClipboardX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::Xvfb("640x480x24");
    if (xvfb_->ok()) xvfb_->export_display();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_->ok()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    std::string error;
    clipboard_ = Clipboard::Create(error);
    ASSERT_TRUE(clipboard_) << error;
    char tmpl[] = "/tmp/tovalin-clip-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    clipboard_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string write_file(const std::string& name, std::string_view bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    return path;
  }

  std::string xclip_out(const std::string& type) {
    return testing::run_capture({"xclip", "-selection", "clipboard", "-t", type, "-o"});
  }

  // Reads go through a short owner timeout, as a poll would: try until it comes.
  template <class F>
  auto eventually(F read) -> decltype(read()) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    decltype(read()) got;
    while (std::chrono::steady_clock::now() < end) {
      got = read();
      if (got) return got;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }

  static testing::Xvfb* xvfb_;
  std::shared_ptr<Clipboard> clipboard_;
  std::string dir_;
};

testing::Xvfb* ClipboardX11::xvfb_ = nullptr;

std::string big_text(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(ClipboardX11, LargestTextGoesToXclipAndNotOneByteMore) {
  const std::string text = big_text(MAX_TEXT);
  ClipGuard guard;
  apply_clip(*clipboard_, guard, T_CLIP_TEXT, to_bytes(text));
  EXPECT_EQ(xclip_out("UTF8_STRING"), text);
  EXPECT_EQ(guard.last, clip_hash(to_bytes(text)));

  apply_clip(*clipboard_, guard, T_CLIP_TEXT, to_bytes(text + "x"));
  EXPECT_EQ(xclip_out("UTF8_STRING").size(), MAX_TEXT);

  apply_clip(*clipboard_, guard, T_CLIP_TEXT, to_bytes("héllo"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "héllo");
  EXPECT_EQ(xclip_out("STRING"), "h\xe9llo");
}

TEST_F(ClipboardX11, LargestTextComesFromXclipAndNotOneByteMore) {
  const std::string text = big_text(MAX_TEXT);
  {
    XclipOwner owner(write_file("exact.txt", text), "UTF8_STRING");
    ClipGuard guard;
    auto got = eventually([&] { return poll_clip(*clipboard_, guard); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, T_CLIP_TEXT);
    EXPECT_EQ(as_text(got->second), text);
  }
  XclipOwner owner(write_file("over.txt", text + "z"), "UTF8_STRING");
  auto read = eventually([&] { return clipboard_->get_text(); });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), MAX_TEXT + 1);
  ClipGuard guard;
  EXPECT_FALSE(poll_clip(*clipboard_, guard));
  EXPECT_EQ(guard.last, clip_hash(to_bytes(*read))) << "refused, but recorded";
}

TEST_F(ClipboardX11, ImagesTravelAsPngBothWays) {
  RgbaImage image{Bytes(300 * 200 * 4), 300, 200};
  std::mt19937 rng(3);
  for (auto& b : image.rgba) b = static_cast<std::uint8_t>(rng());
  std::optional<Bytes> png = encode_png(image);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 64u * 1024) << "large enough to be served in pieces";

  ClipGuard guard;
  apply_clip(*clipboard_, guard, T_CLIP_PNG, *png);
  const std::string out = xclip_out("image/png");
  auto back = decode_png(to_bytes(out));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba, image.rgba);
  EXPECT_NE(testing::run_capture({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"})
                .find("image/png"),
            std::string::npos);

  const std::string bmp = xclip_out("image/bmp");
  ASSERT_EQ(bmp.size(), 14u + 56u + image.rgba.size());
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  // Bottom-up BGRA: the last row comes first.
  const std::size_t last_row = 199u * 300u * 4u;
  EXPECT_EQ(static_cast<std::uint8_t>(bmp[70]), image.rgba[last_row + 2]);
  EXPECT_EQ(static_cast<std::uint8_t>(bmp[73]), image.rgba[last_row + 3]);

  RgbaImage other{Bytes(300 * 200 * 4, 0x5a), 300, 200};
  XclipOwner owner(write_file("in.png", as_text(*encode_png(other))), "image/png");
  auto got = eventually([&] {
    auto g = clipboard_->get_image();
    if (g && g->rgba == image.rgba) g.reset();  // xclip has not taken over yet
    return g;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 300u);
  EXPECT_EQ(got->rgba, other.rgba);
  EXPECT_FALSE(clipboard_->get_text()) << "an image is not text";
}

TEST_F(ClipboardX11, GivesUpOnAnOwnerThatNeverAnswers) {
  Display* stuck = XOpenDisplay(nullptr);
  ASSERT_TRUE(stuck);
  const Window w = XCreateSimpleWindow(stuck, DefaultRootWindow(stuck), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(stuck, XInternAtom(stuck, "CLIPBOARD", False), w, CurrentTime);
  XSync(stuck, False);
  // It owns the clipboard but never reads its requests.
  EXPECT_FALSE(clipboard_->get_text());
  EXPECT_FALSE(clipboard_->get_image());
  ClipGuard guard;
  EXPECT_FALSE(poll_clip(*clipboard_, guard));
  EXPECT_EQ(guard.last, 0u);

  EXPECT_TRUE(clipboard_->set_text("taken back"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "taken back");
  XCloseDisplay(stuck);
}

TEST_F(ClipboardX11, WatcherSendsHostChangesButNotWhatTheViewerWrote) {
  auto guard = std::make_shared<ClipGuard>();
  auto stop = make_flag(false);
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  std::thread watcher(watch_clipboard, clipboard_, guard, stop, std::move(tx));

  remote_clip_task(*clipboard_, guard, Bytes{T_CLIP_TEXT, 'v', 'i', 'e', 'w'});
  EXPECT_EQ(xclip_out("UTF8_STRING"), "view");
  EXPECT_FALSE(rx.receive_for(3 * CLIP_POLL_INTERVAL)) << "sent back what the viewer wrote";

  {
    XclipOwner owner(write_file("host.txt", "host"), "UTF8_STRING");
    auto msg = rx.receive_for(10s);
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, (Bytes{T_CLIP_TEXT, 'h', 'o', 's', 't'}));
  }
  stop->store(true);
  watcher.join();
}

}  // namespace
}  // namespace tovalin
