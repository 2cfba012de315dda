// The real agent under a private X server, with trayer as the notification area.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/xvfb.hpp"
#include "x11/shell_process.hpp"

namespace tovalin::testing {
namespace {

namespace fs = std::filesystem;

// The page's accent colour (tabs, primary buttons): on screen only once the page runs in
// desktop mode, that is, found the shell's script API.
constexpr unsigned ACCENT[] = {0x2f, 0x5b, 0xea};
// The application's icon is a screen on a field of that colour: a tray icon showing more
// than this many of its pixels shows the program's picture.
constexpr long TRAY_ACCENT_PIXELS = 40;

// A web server on 127.0.0.1 that records the first line of every request and answers
// each with a page that, wherever it runs, reports back whether it found the shell's
// object and every event it hears.
class RecordingServer {
 public:
  RecordingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  static constexpr const char* PAGE =
      "<!doctype html><p>elsewhere</p><script>"
      "const say = (what) => fetch('/report?' + encodeURIComponent(what));"
      "say('shell=' + typeof window.tovalinShell);"
      "try { tovalinShell.event.listen('host:state', (e) => say('event ' + "
      "JSON.stringify(e.payload))); } catch (e) {}"
      "</script>";

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // One bounded read of the request head, for at most two seconds.
      for (int i = 0; i < 20 && head.find("\r\n\r\n") == std::string::npos && head.size() < 16384;
           ++i) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 100) <= 0) continue;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      std::string body = PAGE;
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, reply.data(), reply.size());
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class ShellX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb("1280x800x24");
    if (!xvfb_->ok()) return;
    xvfb_->export_display();
    // At the bottom edge, so that the window (placed at 0,0 without a window manager)
    // does not cover the tray in the screenshot.
    tray_ = new Child({"trayer", "--edge", "bottom", "--height", "32"}, {},
                      fs::path(TOVALIN_X11_ARTIFACTS) / "trayer.log");
  }
  static void TearDownTestSuite() {
    delete tray_;
    delete xvfb_;
    tray_ = nullptr;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_ || !xvfb_->ok()) GTEST_SKIP() << "Xvfb is not installed";
    x_ = std::make_unique<XQuery>(xvfb_->display());
    ASSERT_TRUE(x_->ok());
  }

  std::unique_ptr<Child> start(std::vector<std::string> args = {},
                               std::vector<std::string> env = {}) {
    args.insert(args.begin(), TOVALIN_EXE);
    std::vector<std::string> all{
        "DISPLAY=" + xvfb_->display(), "HOME=" + (home_.root / "home").string(),
        "XDG_CONFIG_HOME=" + (home_.root / "config").string(),
        "XDG_DATA_HOME=" + (home_.root / "data").string(),
        "XDG_RUNTIME_DIR=" + (home_.root / "runtime").string(),
        // No session bus: the tray falls back to the XEmbed icon
        // and nothing is auto-launched.
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "NO_AT_BRIDGE=1", "TOVALIN_SERVER"};
    all.insert(all.end(), env.begin(), env.end());
    return std::make_unique<Child>(args, all, home_.root / "tovalin.log");
  }
  std::string log() { return read_file(home_.root / "tovalin.log"); }

  // Opens the tray menu with a click of `button` on the icon and picks the item `downs`
  // places down.
  void choose_tray_item(Window icon, int downs, int button) {
    auto [x, y] = x_->root_position(icon);
    run_capture({"xdotool", "mousemove", std::to_string(x + 8), std::to_string(y + 8), "click",
                 std::to_string(button)});
    // The menu takes the keyboard once it is up; wait for its popup window.
    ASSERT_TRUE(eventually([&] {
      for (Window w : x_->all_windows()) {
        XWindowAttributes a;
        if (XGetWindowAttributes(x_->dpy(), w, &a) && a.override_redirect &&
            a.map_state == IsViewable && a.width > 40 && a.height > 20) {
          return true;
        }
      }
      return false;
    }));
    for (int i = 0; i < downs; ++i) run_capture({"xdotool", "key", "Down"});
    run_capture({"xdotool", "key", "Return"});
  }

  static Xvfb* xvfb_;
  static Child* tray_;
  TempHome home_;
  std::unique_ptr<XQuery> x_;
};

Xvfb* ShellX11::xvfb_ = nullptr;
Child* ShellX11::tray_ = nullptr;

TEST_F(ShellX11, OpensTheWindowWithTrayIconAndAWorkingPage) {
  auto app = start();
  std::optional<Window> win;
  ASSERT_TRUE(eventually([&] { return (win = x_->main_window(app->pid())) && x_->viewable(*win); }))
      << log();
  EXPECT_EQ(x_->name(*win), "tovalin");
  EXPECT_EQ(x_->size(*win), std::make_pair(960, 640));
  EXPECT_EQ(x_->min_size(*win), std::make_pair(420, 380));
  EXPECT_TRUE(eventually([&] { return x_->embedded_tray_icon(app->pid(), "trayer").has_value(); }))
      << log();
  ASSERT_TRUE(eventually([&] {
    return x_->count_colour(*win, ACCENT[0], ACCENT[1], ACCENT[2]) > 100;
  })) << "the page never showed its desktop mode\n"
      << log();

  // Through the page: tab buttons (2), passcode field, show, save, then the access switch.
  run_capture({"xdotool", "windowfocus", "--sync", std::to_string(*win)});
  run_capture({"xdotool", "key", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
  EXPECT_TRUE(eventually([&] {
    return read_file(home_.config_file()).find("\"enabled\": true") != std::string::npos;
  })) << read_file(home_.config_file());

  fs::path shot = fs::path(TOVALIN_X11_ARTIFACTS) / "shell-window-and-tray.png";
  int status = -1;
  run_capture({"import", "-display", xvfb_->display(), "-window", "root", shot.string()}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(app->running()) << log();
}

TEST_F(ShellX11, CloseHidesTheWindowAndTheTrayShowsItOrQuits) {
  auto app = start();
  std::optional<Window> win;
  std::optional<Window> icon;
  ASSERT_TRUE(eventually([&] { return (win = x_->main_window(app->pid())) && x_->viewable(*win); }))
      << log();
  ASSERT_TRUE(eventually(
      [&] { return (icon = x_->embedded_tray_icon(app->pid(), "trayer")).has_value(); }));

  x_->send_delete(*win);
  EXPECT_TRUE(eventually([&] { return !x_->viewable(*win); }));
  EXPECT_TRUE(app->running());
  EXPECT_EQ(x_->main_window(app->pid()), win) << "the window was destroyed";

  choose_tray_item(*icon, 1, 1);  // "Открыть tovalin", left button
  EXPECT_TRUE(eventually([&] { return x_->viewable(*win); }));
  EXPECT_TRUE(app->running());

  choose_tray_item(*icon, 2, 3);  // "Выйти", right button: the same menu
  EXPECT_EQ(app->wait_exit(), 0) << log();
}

TEST_F(ShellX11, HidesOnlyForTheExactHiddenArgument) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"--hidden"}, true},  {{"first", "--hidden", "--hidden"}, true},
      {{"--Hidden"}, false}, {{"--hidden=1"}, false},
      {{"-hidden"}, false},  {{"--hidden "}, false},
  };
  for (const auto& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    auto app = start(c.args);
    std::optional<Window> win;
    // The window exists before the setup runs; the tray icon is made just before the hiding.
    ASSERT_TRUE(eventually([&] { return (win = x_->main_window(app->pid())).has_value(); }))
        << label << log();
    ASSERT_TRUE(eventually([&] {
      return x_->embedded_tray_icon(app->pid(), "trayer").has_value();
    })) << label
        << log();
    if (c.hidden) {
      EXPECT_TRUE(eventually([&] { return !x_->viewable(*win); })) << label;
    } else {
      // The page draws long after the setup ended: a window still showing it was not hidden.
      EXPECT_TRUE(eventually([&] {
        return x_->viewable(*win) && x_->count_colour(*win, ACCENT[0], ACCENT[1], ACCENT[2]) > 100;
      })) << label;
    }
    EXPECT_TRUE(app->running()) << label;
  }
}

TEST_F(ShellX11, ASecondCopyRunsBesideTheFirstWithItsOwnTrayIcon) {
  auto first = start();
  auto second = start();
  for (Child* app : {first.get(), second.get()}) {
    EXPECT_TRUE(eventually([&] {
      return x_->embedded_tray_icon(app->pid(), "trayer").has_value();
    })) << log();
    EXPECT_TRUE(eventually([&] {
      auto w = x_->main_window(app->pid());
      return w && x_->viewable(*w);
    }));
  }
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(second->running());
}

TEST_F(ShellX11, WithoutADisplayItEndsWith101AndSaysWhy) {
  auto app = start({}, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(app->wait_exit(), 101);
  EXPECT_EQ(log().rfind("tovalin failed to start: ", 0), 0u) << log();
}

// Every file the run left under the test's folders whose name marks it as a tray image.
std::vector<fs::path> tray_images(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename().string().rfind("tovalin-tray-", 0) == 0) found.push_back(it->path());
  }
  return found;
}

TEST_F(ShellX11, EndsCleanlyWhenTheDisplayGoesAway) {
  Xvfb own("800x600x24");
  ASSERT_TRUE(own.ok());
  auto app = start({}, {"DISPLAY=" + own.display()});
  {
    XQuery x(own.display());  // closed before the server goes, or Xlib would end the test
    ASSERT_TRUE(eventually([&] { return x.main_window(app->pid()).has_value(); })) << log();
  }
  own.stop();
  // A plain exit, not an abort from destructors racing the relay and media threads.
  EXPECT_EQ(app->wait_exit(), 1) << log();
  EXPECT_EQ(tray_images(home_.root), std::vector<fs::path>{});
}

// Drags `uri` from another program onto the window at (x, y) of the screen and waits until
// the drag is over; false when the window never took part in it.
bool drag_onto(const std::string& display, const std::string& uri, int x, int y,
               const std::filesystem::path& log) {
  constexpr int SOURCE_X = 1040, SOURCE_Y = 680;
  Child source({TOVALIN_DRAG_SOURCE, uri, std::to_string(SOURCE_X), std::to_string(SOURCE_Y)},
               {"DISPLAY=" + display, "NO_AT_BRIDGE=1"}, log);
  auto seen = [&](const char* what) { return read_file(log).find(what) != std::string::npos; };
  if (!eventually([&] { return seen("ready"); })) return false;
  auto xdo = [](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run_capture(args);
  };
  auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  // A drag that did not start (the source had not yet seen the pointer) is tried again.
  for (int attempt = 0; attempt < 3 && !seen("end"); ++attempt) {
    xdo({"mousemove", std::to_string(SOURCE_X + 70), std::to_string(SOURCE_Y + 40)});
    pause(200);
    xdo({"mousemove", std::to_string(SOURCE_X + 80), std::to_string(SOURCE_Y + 40)});
    pause(200);
    xdo({"mousedown", "1"});
    pause(100);
    // Past the drag threshold in small steps, then over to the target and a while on it,
    // as a hand does.
    for (int i = 1; i <= 20; ++i) {
      int px = SOURCE_X + 80 + (x - SOURCE_X - 80) * i / 20;
      int py = SOURCE_Y + 40 + (y - SOURCE_Y - 40) * i / 20;
      xdo({"mousemove", std::to_string(px), std::to_string(py)});
      pause(30);
    }
    for (int i = 0; i < 5; ++i) {
      xdo({"mousemove", std::to_string(x + i), std::to_string(y)});
      pause(60);
    }
    xdo({"mouseup", "1"});
    eventually([&] { return seen("end"); }, std::chrono::seconds(5));
  }
  return seen("end") && seen("data");
}

TEST_F(ShellX11, ADroppedLinkOpensNothingAndThePageStaysWithItsEvents) {
  RecordingServer server;
  fs::path file_page = home_.root / "elsewhere.html";
  std::ofstream(file_page) << "<!doctype html><script>fetch('" << server.origin()
                           << "/report?file')</script>";
  auto app = start();
  std::optional<Window> win;
  ASSERT_TRUE(eventually([&] { return (win = x_->main_window(app->pid())) && x_->viewable(*win); }))
      << log();
  ASSERT_TRUE(eventually([&] {
    return x_->count_colour(*win, ACCENT[0], ACCENT[1], ACCENT[2]) > 100;
  })) << log();

  // A page on the web and a page on the disk, dropped on the empty margin beside the host
  // panel, where no element takes a drop (there is no share panel).
  for (const std::string& uri :
       {server.origin() + "/elsewhere.html", "file://" + file_page.string()}) {
    SCOPED_TRACE(uri);
    ASSERT_TRUE(drag_onto(xvfb_->display(), uri, 850, 590, home_.root / "drag.log"))
        << "the drag never reached the window\n"
        << read_file(home_.root / "drag.log");
    // A navigation would have asked for the page at once; give it a generous moment.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(server.requests(), std::vector<std::string>{}) << log();
    EXPECT_GT(x_->count_colour(*win, ACCENT[0], ACCENT[1], ACCENT[2]), 100) << "the panel is gone";
  }

  // The page is still the agent's own and hears its events: the access switch, through the
  // page, is saved and shown.
  run_capture({"xdotool", "windowfocus", "--sync", std::to_string(*win)});
  run_capture({"xdotool", "key", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"});
  EXPECT_TRUE(eventually([&] {
    return read_file(home_.config_file()).find("\"enabled\": true") != std::string::npos;
  })) << read_file(home_.config_file());
  EXPECT_EQ(server.requests(), std::vector<std::string>{});
  EXPECT_TRUE(app->running()) << log();
}

TEST_F(ShellX11, TheTrayIconShowsTheProgramsPictureWhereverItsImageCanGoAndLeavesNoFile) {
  // A path under a plain file cannot be made a folder, not even by root.
  std::ofstream(home_.root / "plain-file") << "x";
  const std::string blocked = (home_.root / "plain-file" / "folder").string();
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool block_home_icons;
    const char* image_under;  // where the image lies while the agent runs, or nullptr
  } cases[] = {
      {"data folder", {}, false, "data/icons/hicolor/"},
      {"data folder unwritable", {"XDG_DATA_HOME=" + blocked}, false, "home/.icons/hicolor/"},
      {"no icon folder writable", {"XDG_DATA_HOME=" + blocked}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.block_home_icons) {
      fs::remove_all(home_.root / "home" / ".icons");
      std::ofstream(home_.root / "home" / ".icons") << "x";
    }
    auto app = start({}, c.env);
    std::optional<Window> icon;
    ASSERT_TRUE(eventually([&] {
      return (icon = x_->embedded_tray_icon(app->pid(), "trayer")).has_value();
    })) << log();
    // The program's own picture, not the theme's stand-in for a missing icon.
    EXPECT_TRUE(eventually([&] {
      return x_->count_colour(*icon, ACCENT[0], ACCENT[1], ACCENT[2]) > TRAY_ACCENT_PIXELS;
    })) << x_->count_colour(*icon, ACCENT[0], ACCENT[1], ACCENT[2]);
    ASSERT_TRUE(app->running()) << log();
    auto images = tray_images(home_.root);
    if (c.image_under) {
      ASSERT_EQ(images.size(), 1u);
      EXPECT_EQ(images[0].string().rfind((home_.root / c.image_under).string(), 0), 0u)
          << images[0];
    } else {
      EXPECT_EQ(images, std::vector<fs::path>{});
    }
    app->stop();  // SIGTERM
    EXPECT_EQ(tray_images(home_.root), std::vector<fs::path>{});
  }
}

TEST_F(ShellX11, AStartRemovesTheTrayPicturesOfAgentsNoLongerRunning) {
  const fs::path apps = home_.root / "data/icons/hicolor/32x32/apps";
  auto image_of = [&](pid_t pid) { return apps / ("tovalin-tray-" + std::to_string(pid) + ".png"); };
  auto with_icon = [&] {
    auto app = start();
    EXPECT_TRUE(eventually([&] { return fs::exists(image_of(app->pid())); })) << log();
    return app;
  };
  auto running = with_icon();
  auto killed = with_icon();
  kill(killed->pid(), SIGKILL);
  EXPECT_EQ(killed->wait_exit(), -1);
  ASSERT_TRUE(fs::exists(image_of(killed->pid())));
  // A live process that is no agent (this test) has no picture either; other files stay.
  std::ofstream(image_of(getpid())) << "x";
  std::ofstream(apps / "tovalin-tray-x.png") << "x";
  std::ofstream(apps / "other.png") << "x";

  auto next = with_icon();
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(apps)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  std::vector<fs::path> expected{image_of(running->pid()).filename(),
                                 image_of(next->pid()).filename(), "other.png",
                                 "tovalin-tray-x.png"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

#ifdef TOVALIN_RELAY_EXE
TEST_F(ShellX11, ComesOnlineAtARelayAndKeepsTheIdItWasGiven) {
  fs::create_directories(home_.root / "relay-state");
  Child relay({TOVALIN_RELAY_EXE, "--listen", "127.0.0.1:0", "--state",
               (home_.root / "relay-state").string()},
              {}, home_.root / "relay.log");
  std::string address;
  ASSERT_TRUE(eventually([&] {
    std::string text = read_file(home_.root / "relay.log");
    auto at = text.find("listening on ");
    if (at == std::string::npos) return false;
    auto end = text.find('\n', at);
    if (end == std::string::npos) return false;
    address = text.substr(at + 13, end - at - 13);
    return true;
  })) << read_file(home_.root / "relay.log");

  fs::create_directories(home_.config_file().parent_path());
  std::ofstream(home_.config_file()) << "{\"enabled\": true}";
  auto app = start({}, {"TOVALIN_SERVER=http://" + address});
  EXPECT_TRUE(eventually([&] {
    std::string text = read_file(home_.config_file());
    auto at = text.find("\"id\": ");
    return at != std::string::npos && std::isdigit(static_cast<unsigned char>(text[at + 6]));
  })) << read_file(home_.config_file())
      << log();
  std::string settings = read_file(home_.config_file());
  EXPECT_NE(settings.find("\"enabled\": true"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"server\": \"http://" + address + "\""), std::string::npos) << settings;
  EXPECT_TRUE(app->running()) << log();
}
#endif

}  // namespace
}  // namespace tovalin::testing
