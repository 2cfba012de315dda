#pragma once

// The real agent as a child process under a private X server, and the X queries the
// shell tests make about its windows.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tovalin::testing {

// Polls `pred` every 50 ms until it holds or `limit` passes. Bounds a wait; never a
// statement about how fast anything is.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// A fresh folder tree for HOME and the XDG folders of one run; removed afterwards.
struct TempHome {
  std::filesystem::path root;
  TempHome() {
    char tmpl[] = "/tmp/tovalin-x11-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* d : {"home", "config", "data", "runtime"}) {
      std::filesystem::create_directories(root / d);
    }
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path config_file() const {
    return root / "config" / "app.murbeck.tovalin" / "config.json";
  }
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its own environment changes; stopped by PID when dropped.
class Child {
 public:
  // `env`: "NAME=value" to set, "NAME" alone to unset. Output goes to `log`.
  Child(std::vector<std::string> argv, const std::vector<std::string>& env,
        const std::filesystem::path& log) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      for (const auto& e : env) {
        auto eq = e.find('=');
        if (eq == std::string::npos) {
          unsetenv(e.c_str());
        } else {
          setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
      }
      FILE* f = std::fopen(log.c_str(), "w");
      if (f) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || exited_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = st;
      return false;
    }
    return true;
  }
  // The exit code once the process ended by itself within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!eventually([&] { return !running(); }, limit) || !exited_) return std::nullopt;
    if (!WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
  }
  // SIGTERM to the child's process group (the agent and its web processes), then SIGKILL
  // if it does not end.
  void stop() {
    if (pid_ <= 0) return;
    if (running()) {
      kill(-pid_, SIGTERM);
      if (!eventually([&] { return !running(); }, std::chrono::seconds(10))) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
      }
    }
    kill(-pid_, SIGKILL);  // web processes left in the group
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// One Xlib connection for the test's queries.
class XQuery {
 public:
  // Windows come and go while the test walks the tree: their errors are ignored instead of
  // ending the test process (Xlib's default).
  explicit XQuery(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XQuery() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  Display* dpy() const { return dpy_; }

  std::vector<Window> all_windows() {
    std::vector<Window> out;
    collect(DefaultRootWindow(dpy_), out);
    return out;
  }
  std::string name(Window w) {
    char* n = nullptr;
    std::string s;
    if (XFetchName(dpy_, w, &n) && n) s = n;
    if (n) XFree(n);
    return s;
  }
  std::pair<std::string, std::string> wm_class(Window w) {
    XClassHint h{};
    std::pair<std::string, std::string> out;
    if (XGetClassHint(dpy_, w, &h)) {
      if (h.res_name) out.first = h.res_name;
      if (h.res_class) out.second = h.res_class;
      XFree(h.res_name);
      XFree(h.res_class);
    }
    return out;
  }
  std::optional<long> net_wm_pid(Window w) {
    Atom a = XInternAtom(dpy_, "_NET_WM_PID", False), type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::optional<long> pid;
    if (XGetWindowProperty(dpy_, w, a, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) == Success &&
        data && n == 1) {
      pid = *reinterpret_cast<long*>(data);
    }
    if (data) XFree(data);
    return pid;
  }
  // The window "main" of process `pid`: a top-level window (not a popup) named "tovalin"
  // of class "Tovalin", bigger than the toolkit's 10 x 10 leader window.
  std::optional<Window> main_window(pid_t pid) {
    Window root, par, *kids = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &par, &kids, &n)) return found;
    for (unsigned i = 0; i < n && !found; ++i) {
      Window w = kids[i];
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy_, w, &a) && !a.override_redirect && a.width > 100 &&
          net_wm_pid(w) == pid && name(w) == "tovalin" && wm_class(w).second == "Tovalin") {
        found = w;
      }
    }
    if (kids) XFree(kids);
    return found;
  }
  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }
  std::pair<int, int> size(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return {a.width, a.height};
  }
  std::optional<std::pair<int, int>> min_size(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy_, w, &hints, &supplied) || !(hints.flags & PMinSize)) {
      return std::nullopt;
    }
    return std::make_pair(hints.min_width, hints.min_height);
  }
  // The tray icon of process `pid` (class "tovalin-<pid>"), when some ancestor of it is a
  // window of the tray host `host_class`.
  std::optional<Window> embedded_tray_icon(pid_t pid, const std::string& host_class) {
    std::string cls = "tovalin-" + std::to_string(pid);
    for (Window w : all_windows()) {
      if (wm_class(w).first != cls) continue;
      for (Window p = parent(w); p && p != DefaultRootWindow(dpy_); p = parent(p)) {
        if (wm_class(p).second == host_class) return w;
      }
    }
    return std::nullopt;
  }
  std::pair<int, int> root_position(Window w) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    return {x, y};
  }
  // Asks the window to close, as a window manager does for its close button.
  void send_delete(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XFlush(dpy_);
  }
  // Counts the pixels of the window that have exactly this colour.
  long count_colour(Window w, unsigned r, unsigned g, unsigned b) {
    auto [width, height] = size(w);
    XImage* img = XGetImage(dpy_, w, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!img) return -1;
    long n = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        if (((p >> 16) & 0xff) == r && ((p >> 8) & 0xff) == g && (p & 0xff) == b) ++n;
      }
    }
    XDestroyImage(img);
    return n;
  }

 private:
  Window parent(Window w) {
    Window root, par, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, w, &root, &par, &kids, &n)) return 0;
    if (kids) XFree(kids);
    return par;
  }
  void collect(Window w, std::vector<Window>& out) {
    Window root, par, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, w, &root, &par, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      out.push_back(kids[i]);
      collect(kids[i], out);
    }
    if (kids) XFree(kids);
  }

  Display* dpy_;
};

}  // namespace tovalin::testing
