#pragma once

// The X server, the agent's clipboard and the other programs that own the clipboard in
// the clipboard tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/clipboard_sync.hpp"
#include "support/line_process.hpp"
#include "support/xvfb_suite.hpp"

// Last: Xlib defines macros (None, Bool) that clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tovalin::clip_test {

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

// A GTK 3 program that copied a W x H image with set_image and serves it until stopped;
// with `stop` it stops itself right after it copied, until resumed.
class GtkImageOwner : public testing::LineProcess {
 public:
  GtkImageOwner(std::uint32_t width, std::uint32_t height, bool stop = false)
      : LineProcess(argv(width, height, stop)), ready_(read_line(30s) == "ready") {}
  bool ready() const { return ready_; }

 private:
  static std::vector<std::string> argv(std::uint32_t width, std::uint32_t height, bool stop) {
    std::vector<std::string> a = {"/usr/bin/python3", TOVALIN_GTK_CLIP_OWNER, "image",
                                  std::to_string(width), std::to_string(height)};
    if (stop) a.push_back("stop");
    return a;
  }
  bool ready_;
};

// A Tcl/Tk program (wish) that copies what it is told to, as Tk does: it claims the
// clipboard with its first copy and keeps it for the later ones.
class TkOwner : public testing::LineProcess {
 public:
  TkOwner() : LineProcess({"/usr/bin/wish", TOVALIN_TK_CLIP_OWNER}), ready_(read_line(30s) == "ready") {}
  bool ready() const { return ready_; }
  // Copies `text`; true once it says it did.
  bool copy(const std::string& text) { return say("copy " + text) && read_line(30s) == "copied"; }
  // Copies `text` and stops itself until resumed.
  bool copy_and_stop(const std::string& text) {
    return say("copy-stop " + text) && read_line(30s) == "copied";
  }

 private:
  bool ready_;
};

class ScriptedOwner {
 public:
  struct Script {
    std::string target = "UTF8_STRING";
    std::size_t total = 0;
    std::size_t piece = 256 * 1024;
    std::chrono::milliseconds answer_delay{0};
    std::chrono::milliseconds piece_delay{0};
    Bytes data = {};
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
        // The same bytes at each request.
        const Bytes data = script_.data.empty() ? make(script_.total, 0) : script_.data;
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

class ClipboardX11 : public testing::XvfbSuite<ClipboardX11> {
 public:
  static constexpr const char* kGeometry = "640x480x24";

 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (IsSkipped()) return;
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

  std::shared_ptr<Clipboard> clipboard_;
  std::string dir_;
};

}  // namespace tovalin::clip_test
