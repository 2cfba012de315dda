#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "agent/clipboard_sync.hpp"
#include "net/clipboard_watcher.hpp"
#include "support/test_png.hpp"
#include "support/xvfb.hpp"

// Last: Xlib defines macros (None, Bool) that clash with the headers above.
#include <X11/Xatom.h>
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

// A GTK 3 program that copied an image with set_image and serves it until stopped.
class GtkImageOwner {
 public:
  GtkImageOwner(std::uint32_t width, std::uint32_t height) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      const std::string w = std::to_string(width), h = std::to_string(height);
      execl("/usr/bin/python3", "python3", TOVALIN_GTK_CLIP_OWNER, "image", w.c_str(), h.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    ready_ = line == "ready";
  }
  ~GtkImageOwner() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// An owner written for the test on its own connection: it answers requests for one
// target after `answer_delay`, with `total` bytes made up as it goes, in incremental
// pieces of `piece` bytes each `piece_delay` apart when `total` exceeds `piece`.
class ScriptedOwner {
 public:
  struct Script {
    std::string target = "UTF8_STRING";
    std::size_t total = 0;
    std::size_t piece = 256 * 1024;
    std::chrono::milliseconds answer_delay{0};
    std::chrono::milliseconds piece_delay{0};
  };

  explicit ScriptedOwner(Script script) : script_(std::move(script)) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    target_ = XInternAtom(dpy_, script_.target.c_str(), False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
    owned_ = XGetSelectionOwner(dpy_, clipboard_) == win_;
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool owned() const { return owned_; }
  // Copies the same content again, as a program does when the user copies again.
  void copy_again() {
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    XSync(dpy_, False);
  }
  // Requests for its data (not for its targets) so far.
  int conversions() const { return conversions_; }
  std::size_t bytes_sent() const { return sent_; }
  int pieces_sent() const { return pieces_; }

 private:
  void run() {
    while (!stop_) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
        if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete &&
            ev.xproperty.window == requestor_ && ev.xproperty.atom == property_) {
          next_piece_at_ = std::chrono::steady_clock::now() + script_.piece_delay;
          waiting_delete_ = false;
        }
      }
      if (transferring_ && !waiting_delete_ && std::chrono::steady_clock::now() >= next_piece_at_) {
        send_piece();
      }
      pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&fd, 1, 10);
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = req.property;
    if (req.target == targets_) {
      const Atom list[] = {targets_, target_};
      XChangeProperty(dpy_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), 2);
    } else if (req.target == target_ && !transferring_) {
      ++conversions_;
      std::this_thread::sleep_for(script_.answer_delay);
      if (script_.total <= script_.piece) {
        const Bytes data = make(script_.total, 0);  // the same bytes at each request
        XChangeProperty(dpy_, req.requestor, req.property, target_, 8, PropModeReplace, data.data(),
                        static_cast<int>(data.size()));
        sent_ += data.size();
      } else {
        XSelectInput(dpy_, req.requestor, PropertyChangeMask);
        const long size = static_cast<long>(script_.total);
        XChangeProperty(dpy_, req.requestor, req.property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        requestor_ = req.requestor;
        property_ = req.property;
        transferring_ = true;
        waiting_delete_ = true;
      }
    } else {
      reply.property = None;
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  void send_piece() {
    const std::size_t n = std::min(script_.piece, script_.total - sent_);
    const Bytes data = make(n, sent_);
    XChangeProperty(dpy_, requestor_, property_, target_, 8, PropModeReplace, data.data(),
                    static_cast<int>(n));
    sent_ += n;
    ++pieces_;
    if (n == 0) transferring_ = false;
    waiting_delete_ = true;
    XFlush(dpy_);
  }

  Bytes make(std::size_t n, std::size_t from) const {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + (from + i) % 26);
    return b;
  }

  Script script_;
  Display* dpy_ = nullptr;
  Window win_ = 0, requestor_ = 0;
  Atom clipboard_ = 0, targets_ = 0, target_ = 0, incr_ = 0, property_ = 0;
  bool owned_ = false, transferring_ = false, waiting_delete_ = false;
  std::chrono::steady_clock::time_point next_piece_at_{};
  std::atomic<std::size_t> sent_{0};
  std::atomic<int> pieces_{0};
  std::atomic<int> conversions_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
  auto read = eventually([&] { return clipboard_->get_text(MAX_TEXT); });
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
    auto g = clipboard_->get_png(MAX_PNG);
    if (g && *g == *png) g.reset();  // xclip has not taken over yet
    return g;
  });
  ASSERT_TRUE(got);
  auto decoded = decode_png(*got);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 300u);
  EXPECT_EQ(decoded->rgba, other.rgba);
  EXPECT_FALSE(clipboard_->get_text(MAX_TEXT)) << "an image is not text";
}

TEST_F(ClipboardX11, ReadsOwnersThatMakeTheirDataOnlyWhenAsked) {
  for (auto [w, h] : {std::pair{1920u, 1080u}, std::pair{3840u, 2160u}}) {
    GtkImageOwner owner(w, h);
    ASSERT_TRUE(owner.ready()) << "the GTK owner did not start";
    ClipGuard guard;
    auto got = poll_clip(*clipboard_, guard);
    ASSERT_TRUE(got) << w << "x" << h;
    ASSERT_EQ(got->first, T_CLIP_PNG);
    auto image = decode_png(got->second);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, w);
    EXPECT_EQ(image->height, h);
    const std::uint8_t* first = image->rgba.data();
    const std::uint8_t* last = image->rgba.data() + image->rgba.size() - 4;
    EXPECT_EQ(Bytes(first, first + 4), (Bytes{200, 100, 50, 255})) << w << "x" << h;
    EXPECT_EQ(Bytes(last, last + 4), (Bytes{10, 20, 30, 255})) << w << "x" << h;
  }
  ScriptedOwner slow({.total = 4, .answer_delay = 300ms});
  ASSERT_TRUE(slow.owned());
  EXPECT_EQ(clipboard_->get_text(MAX_TEXT), "abcd");
}

TEST_F(ClipboardX11, ReadsNoMoreThanCouldBeSent) {
  {
    ScriptedOwner text({.total = 200u << 20});
    ASSERT_TRUE(text.owned());
    auto got = clipboard_->get_text(MAX_TEXT);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), MAX_TEXT + 1);
    EXPECT_EQ(got->substr(0, 3), "abc");
    EXPECT_LT(text.bytes_sent(), MAX_TEXT + (2u << 20)) << "the rest was never asked for";
  }
  ScriptedOwner png({.target = "image/png", .total = 200u << 20});
  ASSERT_TRUE(png.owned());
  EXPECT_FALSE(clipboard_->get_png(MAX_PNG));
  EXPECT_LT(png.bytes_sent(), MAX_PNG + (2u << 20));
}

TEST_F(ClipboardX11, AReadOfATrickleEndsAndLetsWritesThrough) {
  const ScriptedOwner::Script trickle{.total = 200 * 1024, .piece = 1024, .piece_delay = 800ms};
  {
    ScriptedOwner owner(trickle);
    ASSERT_TRUE(owner.owned());
    EXPECT_FALSE(clipboard_->get_text(MAX_TEXT));
    EXPECT_LT(owner.pieces_sent(), 100) << "the read waited for most of the pieces";
  }
  ScriptedOwner owner(trickle);
  ASSERT_TRUE(owner.owned());
  std::optional<std::string> read;
  std::thread reader([&] { read = clipboard_->get_text(MAX_TEXT); });
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (owner.pieces_sent() < 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(owner.pieces_sent(), 1) << "the read never started";
  EXPECT_TRUE(clipboard_->set_text("mine"));
  EXPECT_LT(owner.pieces_sent(), 5) << "the write waited for the read to end";
  reader.join();
  EXPECT_FALSE(read);
  EXPECT_EQ(xclip_out("UTF8_STRING"), "mine");
}

TEST_F(ClipboardX11, TurnsAnyPngItReadsIntoRgba) {
  using testing::make_png;
  const std::vector<png_color> pal = {{10, 20, 30}, {40, 50, 60}};
  struct Case {
    const char* name;
    Bytes png;
    Bytes rgba;
  };
  const Case cases[] = {
      {"grey",
       make_png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {9, 200}),
       {9, 9, 9, 255, 200, 200, 200, 255}},
      {"grey 2-bit",
       make_png(2, 1, PNG_COLOR_TYPE_GRAY, 2, {0b11010000}),
       {255, 255, 255, 255, 85, 85, 85, 255}},
      {"grey with alpha", make_png(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {9, 7}), {9, 9, 9, 7}},
      {"palette",
       make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 4, {0x10}, pal),
       {40, 50, 60, 255, 10, 20, 30, 255}},
      {"palette with tRNS",
       make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, pal, {7}),
       {10, 20, 30, 7, 40, 50, 60, 255}},
      {"16-bit RGB",
       make_png(1, 1, PNG_COLOR_TYPE_RGB, 16, {1, 2, 0x80, 0, 0xFF, 0xFF}),
       {1, 0x80, 0xFF, 255}},
      {"16-bit grey with alpha",
       make_png(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0x40, 0, 0x20, 0}),
       {0x40, 0x40, 0x40, 0x20}},
  };
  for (const Case& c : cases) {
    XclipOwner owner(write_file(std::string(c.name) + ".png", as_text(c.png)), "image/png");
    auto got = eventually([&]() -> std::optional<ClipPicture> {
      std::optional<Clip> clip = read_clip(*clipboard_);
      auto* picture = clip ? std::get_if<ClipPicture>(&*clip) : nullptr;
      if (!picture || picture->png != c.png) return std::nullopt;  // xclip not there yet
      return std::move(*picture);
    });
    ASSERT_TRUE(got) << c.name;
    ASSERT_TRUE(got->image) << c.name;
    EXPECT_EQ(got->image->rgba, c.rgba) << c.name;
    EXPECT_EQ(got->hash, clip_hash(c.rgba)) << c.name;
  }
}

// Owns the clipboard on its own connection and never answers; counts what it was asked.
class SilentOwner {
 public:
  SilentOwner() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    copy_again();
  }
  ~SilentOwner() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  void copy_again() {
    XSetSelectionOwner(dpy_, XInternAtom(dpy_, "CLIPBOARD", False), win_, CurrentTime);
    XSync(dpy_, False);
  }
  // Requests that reached it so far (it reads them, answering none).
  int requests() {
    XSync(dpy_, False);
    XEvent ev;
    while (XCheckTypedWindowEvent(dpy_, win_, SelectionRequest, &ev)) ++requests_;
    return requests_;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  int requests_ = 0;
};

TEST_F(ClipboardX11, AnOwnerThatNeverAnswersIsAskedOnceUntilItCopiesAgain) {
  SilentOwner stuck;
  ASSERT_TRUE(stuck.ok());
  EXPECT_FALSE(clipboard_->get_text(MAX_TEXT));
  EXPECT_FALSE(clipboard_->get_png(MAX_PNG));
  const int before = stuck.requests();

  ClipGuard guard;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(poll_clip(*clipboard_, guard));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(guard.last, 0u);
  EXPECT_EQ(stuck.requests() - before, 1) << "one look at its targets, then no more";
  std::printf("a poll of an owner that never answers: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(poll_clip(*clipboard_, guard));
  EXPECT_EQ(stuck.requests() - before, 1) << "asked again while nothing changed";
  stuck.copy_again();
  EXPECT_FALSE(poll_clip(*clipboard_, guard));
  EXPECT_EQ(stuck.requests() - before, 2) << "not asked after it copied again";

  EXPECT_TRUE(clipboard_->set_text("taken back"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "taken back");
}

TEST_F(ClipboardX11, AnUnchangedClipboardIsReadOnceWhileTheWatcherRuns) {
  ScriptedOwner owner({.target = "UTF8_STRING", .total = 1000});
  ASSERT_TRUE(owner.owned());
  auto guard = std::make_shared<ClipGuard>();
  auto stop = make_flag(false);
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  std::thread watcher(watch_clipboard, clipboard_, guard, stop, std::move(tx));

  std::this_thread::sleep_for(10s);
  EXPECT_EQ(owner.conversions(), 1) << "unchanged content asked for again";
  owner.copy_again();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (owner.conversions() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(owner.conversions(), 2) << "the same content copied again was not read";
  EXPECT_FALSE(rx.receive_for(3 * CLIP_POLL_INTERVAL)) << "the same content was sent again";
  stop->store(true);
  watcher.join();
}

TEST_F(ClipboardX11, ReadsTextOfferedInEveryTextForm) {
  struct Case {
    const char* target;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"text/plain;charset=utf-8", "привет ✓", "привет ✓"},
      {"text/plain", "plain ✓", "plain ✓"},
      {"COMPOUND_TEXT", "Gr\xfc\xdf\x65 \x1b-L\xdf\xe0\xd8\xd2\xd5\xe2", "Grüße привет"},
      {"TEXT", "text ✓", "text ✓"},
      {"STRING", "caf\xe9", "café"},
  };
  for (const auto& c : cases) {
    XclipOwner owner(write_file("t.txt", c.bytes), c.target);
    auto got = eventually([&]() -> std::optional<std::string> {
      std::optional<Clip> clip = read_clip(*clipboard_);
      auto* text = clip ? std::get_if<ClipText>(&*clip) : nullptr;
      if (!text || text->text != c.text) return std::nullopt;
      return text->text;
    });
    EXPECT_EQ(got, c.text) << c.target;
  }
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
