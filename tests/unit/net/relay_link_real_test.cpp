// The relay link against the real relay program on 127.0.0.1, with a viewer of our own
// on the relay's viewer socket.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <cstdio>

#include "common/json_text.hpp"
#include "unit/net/link_fixture.hpp"

// Declared here so that posix_spawn can pass the test process's own environment on to the relay
// child.
extern char** environ;

namespace tovalin {
namespace {

using namespace std::chrono_literals;
using namespace test;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The relay as a child process on a free port, its standard error drained by a thread.
class RealRelay {
 public:
  // Listening on port 0 lets the system pick a free port, which the relay then reports on its
  // standard error. If the pipe or the spawn fails, pid_ stays -1 and port_ stays 0, and every
  // test checks for that with ASSERT_NE before going on.
  explicit RealRelay(const std::filesystem::path& state) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    // The child closes its copy of the read end, so the parent's copy is the only reader left.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string state_arg = state.string();
    const char* argv[] = {TOVALIN_RELAY_BINARY, "--listen", "127.0.0.1:0", "--state",
                          state_arg.c_str(),    nullptr};
    const int rc = posix_spawn(&pid_, TOVALIN_RELAY_BINARY, &actions, nullptr,
                               const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end. Once the child exits, no writer remains, fgets in drain()
    // reaches end of file and the reader thread can end.
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    err_ = fdopen(fds[0], "r");
    // The reader thread must run before the wait below, because it is the only code that sets
    // port_ or done_.
    reader_ = std::thread([this] { drain(); });
    std::unique_lock lk(mu_);
    // The predicate covers a notify that comes before the wait starts. If WAIT runs out first,
    // port_ stays 0.
    cv_.wait_for(lk, WAIT, [&] { return port_ != 0 || done_; });
  }

  // The order matters here. stop() ends the child, which closes its stderr, so the reader's fgets
  // returns and join() cannot hang. err_ is closed only after the join because the reader is still
  // using it until then.
  ~RealRelay() {
    stop();
    if (reader_.joinable()) reader_.join();
    if (err_) fclose(err_);
  }

  // Returns 0 until a "listening on " line has been read, and forever if the relay never printed
  // one.
  std::uint16_t port() {
    std::lock_guard lk(mu_);
    return port_;
  }
  // Whether the relay wrote a line holding `text` to its standard error.
  bool logged(const std::string& text) {
    // The lock is needed because the reader thread appends to lines_ at the same time as this
    // search runs.
    std::lock_guard lk(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string base_url() { return "http://127.0.0.1:" + std::to_string(port()); }

  // SIGTERM, then waits for the process to end.
  void stop() {
    // pid_ <= 0 covers a failed spawn and also a second call. The second call happens when the
    // destructor runs after a test has already called stop().
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // The process is polled every 10 ms for up to 10 s. After that SIGKILL and a blocking waitpid
    // make sure the child is reaped in either case.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
  }

 private:
  void drain() {
    char line[4096];
    const std::string marker = "listening on ";
    while (fgets(line, sizeof line, err_)) {
      std::string text(line);
      {
        std::lock_guard lk(mu_);
        lines_.push_back(text);
      }
      auto at = text.find(marker);
      if (at == std::string::npos) continue;
      auto colon = text.rfind(':');
      std::lock_guard lk(mu_);
      port_ = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
      cv_.notify_all();
    }
    // At end of file, done_ lets the constructor stop waiting when the relay exits without ever
    // reporting a port.
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  // Holds -1 whenever there is no child left to signal or reap.
  pid_t pid_ = -1;
  FILE* err_ = nullptr;
  std::thread reader_;
  // Guards port_, done_ and lines_, which the reader thread and the test thread both use.
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint16_t port_ = 0;
  bool done_ = false;
  std::vector<std::string> lines_;
};

struct ViewerMessage {
  // True for a WebSocket text frame and false for a binary one.
  bool text = false;
  std::string data;
};

// A viewer on "/ws/view": plain blocking calls, each read bounded by the socket's timeout.
class Viewer {
 public:
  // `receive_buffer` other than 0 keeps the socket's buffer that small, as on a slow
  // downlink where little is in flight.
  explicit Viewer(std::uint16_t port, int receive_buffer = 0) : ws_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::error_code ec;
    // Errors are collected in ec rather than thrown. Any failure before the handshake leaves ok_
    // false.
    ws_.next_layer().open(tcp::v4(), ec);
    if (receive_buffer) {
      // The receive buffer size is set before connect, so the small buffer is in place from the
      // start of the connection.
      ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    }
    ws_.next_layer().connect(ep, ec);
    if (ec) return;
    timeval tv{15, 0};
    // A 15-second receive timeout is set on the native socket after the connect and before the
    // handshake.
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws/view", ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  void text(const std::string& s) {
    // The frame kind applies to this write and to the writes after it. A write error is dropped
    // and shows up only in what the test reads next.
    ws_.text(true);
    beast::error_code ec;
    ws_.write(asio::buffer(s), ec);
  }
  void binary(const std::string& s) {
    ws_.binary(true);
    beast::error_code ec;
    ws_.write(asio::buffer(s), ec);
  }
  // The next message, or nullopt on a failure or time-out.
  std::optional<ViewerMessage> next() {
    beast::flat_buffer b;
    beast::error_code ec;
    // A fresh buffer is used for each call, so each result holds exactly one whole message.
    // got_text() reports the kind of the message just read.
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    return ViewerMessage{ws_.got_text(), beast::buffers_to_string(b.data())};
  }
  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  // Reads at most `rate` bytes a second for `duration`; gives the bytes read.
  std::size_t read_slowly(std::size_t rate, std::chrono::milliseconds duration) {
    std::vector<char> piece(16 * 1024);
    std::size_t total = 0;
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
      beast::error_code ec;
      // read_some returns whatever bytes have arrived, up to 16 KiB, without regard to message
      // boundaries.
      const std::size_t n = ws_.read_some(asio::buffer(piece), ec);
      if (ec) break;
      total += n;
      // The pause is sized to the bytes just read, which keeps the average at `rate`. For example,
      // 16384 bytes at 1,000,000 bytes a second gives a sleep of 16384 µs. `rate` must not be 0.
      // The deadline is checked only between reads.
      std::this_thread::sleep_for(std::chrono::microseconds(n * 1'000'000 / rate));
    }
    return total;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  bool ok_ = false;
};

class RealRelayLink : public LinkFixture {
 protected:
  // The id comes from the host's view and is 0 while the host has none. The passcode goes through
  // json_quote.
  std::string auth(const std::string& pass) {
    return R"({"t":"auth","id":)" + std::to_string(view().id.value_or(0)) + R"(,"pass":)" +
           json_quote(pass) + "}";
  }
};

TEST_F(RealRelayLink, RegistersConnectsAndCarriesAViewerSession) {
  RealRelay relay(dir_ / "relay-state");
  ASSERT_NE(relay.port(), 0) << "the relay did not start";
  // The arguments are the relay's URL, no stored id or secret, passcode "123456" and automatic
  // approval on. The host therefore registers first.
  make_host(relay.base_url(), std::nullopt, std::nullopt, "123456", true);
  start();
  ASSERT_TRUE(eventually([&] { return view().online; }));
  const Config c = stored();
  ASSERT_TRUE(c.id);
  ASSERT_TRUE(c.secret);
  EXPECT_EQ(view().id, c.id);
  // The stored secret must not appear as a quoted JSON string in the config file's text.
  EXPECT_EQ(file_text(config_path()).find("\"" + *c.secret + "\""), std::string::npos);

  // The relay has the passcode only if the host answered its hello with setpass.
  std::unique_ptr<Viewer> viewer;
  std::optional<ViewerMessage> m;
  // An auth is accepted only after the host's setpass has reached the relay. Until then the reply
  // is not "ready", so a fresh viewer is tried up to 50 times, 100 ms apart.
  for (int attempt = 0; attempt < 50; ++attempt) {
    viewer = std::make_unique<Viewer>(relay.port());
    ASSERT_TRUE(viewer->ok());
    viewer->text(auth("123456"));
    m = viewer->next();
    if (m && m->data.find("\"ready\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(m);
  ASSERT_NE(m->data.find("\"ready\""), std::string::npos) << m->data;
  ASSERT_TRUE(eventually([&] { return view().viewer; }));
  ASSERT_EQ(media_.count(), 1u);
  Started& s = media_.at(0);

  // Bytes queued by the media session reach the viewer unchanged, as a single binary message.
  ASSERT_TRUE(s.outgoing.try_send(to_bytes("\x01video")));
  m = viewer->next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->text);
  EXPECT_EQ(m->data, "\x01video");

  // The first byte is 0x02 followed by JSON. The host hands the message to the session's input
  // channel byte for byte.
  const std::string input = std::string("\x02", 1) + R"({"k":"m","x":3,"y":4})";
  viewer->binary(input);
  auto in = s.input.receive_for(WAIT);
  ASSERT_TRUE(in);
  EXPECT_EQ(str(*in), input);

  // Closing the viewer stops the media session, but the host's own link stays online.
  viewer->close();
  EXPECT_TRUE(eventually([&] { return !view().viewer; }));
  EXPECT_TRUE(s.stop->load());
  EXPECT_TRUE(view().online);
}

TEST_F(RealRelayLink, ADeniedViewerIsRefused) {
  RealRelay relay(dir_ / "relay-state");
  ASSERT_NE(relay.port(), 0) << "the relay did not start";
  // With automatic approval off, the join waits for a decision from the user.
  make_host(relay.base_url(), std::nullopt, std::nullopt, "123456", false);
  start();
  ASSERT_TRUE(eventually([&] { return view().online; }));

  std::optional<std::string> pending;
  std::unique_ptr<Viewer> viewer;
  // Each attempt uses a new viewer and waits up to 500 ms for the pending state, because the first
  // auths can come before the relay knows the passcode.
  for (int attempt = 0; attempt < 50 && !pending; ++attempt) {
    viewer = std::make_unique<Viewer>(relay.port());
    ASSERT_TRUE(viewer->ok());
    viewer->text(auth("123456"));
    if (eventually([&] { return view().pending.has_value(); }, 500ms)) pending = view().pending;
  }
  // The pending address is the one the relay reports for the viewer. Here that is the loopback
  // address.
  ASSERT_EQ(pending, "127.0.0.1");
  EXPECT_GE(app_->show_calls.load(), 1);
  // A denial makes the relay send the viewer an error, and no media session is ever started.
  host_->decide_tx.try_send(false);
  auto m = viewer->next();
  ASSERT_TRUE(m);
  EXPECT_NE(m->data.find("\"error\""), std::string::npos) << m->data;
  EXPECT_TRUE(eventually([&] { return !view().pending; }));
  EXPECT_EQ(media_.count(), 0u);
}

TEST_F(RealRelayLink, AnUnknownDeviceRegistersAgain) {
  RealRelay relay(dir_ / "relay-state");
  ASSERT_NE(relay.port(), 0) << "the relay did not start";
  // Id 4242 and secret "not-known" are unknown to the relay's new state. The link shows
  // UNKNOWN_DEVICE, clears both values, then registers again and comes online with new ones.
  make_host(relay.base_url(), 4242, "not-known");
  start();
  ASSERT_TRUE(eventually([&] { return view().error == UNKNOWN_DEVICE; }));
  EXPECT_EQ(stored().id, std::nullopt);
  EXPECT_EQ(stored().secret, std::nullopt);
  ASSERT_TRUE(eventually([&] { return view().online; }));
  EXPECT_TRUE(stored().id);
  EXPECT_TRUE(stored().secret);
}

// Authenticates new viewers until one is admitted; nullptr when none is within `patience`.
std::unique_ptr<Viewer> admitted_viewer(RealRelay& relay, const std::string& auth,
                                        std::chrono::milliseconds patience, int receive_buffer = 0) {
  // The deadline is checked only between attempts. A single attempt can still block for as long as
  // one read allows.
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    // A viewer that is not admitted is dropped at the end of the loop body, and its destructor
    // closes the socket.
    auto viewer = std::make_unique<Viewer>(relay.port(), receive_buffer);
    if (viewer->ok()) {
      viewer->text(auth);
      auto m = viewer->next();
      if (m && m->data.find("\"ready\"") != std::string::npos) return viewer;
    }
    std::this_thread::sleep_for(100ms);
  }
  return nullptr;
}

TEST_F(RealRelayLink, AViewerThatStopsReadingCostsTheHostNotItsLink) {
  RealRelay relay(dir_ / "relay-state");
  ASSERT_NE(relay.port(), 0) << "the relay did not start";
  make_host(relay.base_url(), std::nullopt, std::nullopt, "123456", true);
  start();
  ASSERT_TRUE(eventually([&] { return view().online; }));
  // The 16 KiB receive buffer keeps little data in flight, so the relay's queue toward this viewer
  // fills quickly once it stops reading.
  auto slow = admitted_viewer(relay, auth("123456"), WAIT, 16 * 1024);
  ASSERT_TRUE(slow) << "no viewer was admitted";
  ASSERT_TRUE(eventually([&] { return media_.count() == 1; }));

  // The host's media keeps the queue full of large messages, as a busy screen does.
  std::atomic<bool> done{false};
  std::thread media([&] {
    OutgoingSender out = media_.at(0).outgoing;
    // Each frame is 1 MiB, with every byte set to T_VIDEO. When try_send fails, the thread backs
    // off for 10 ms and tries again.
    const Bytes frame(1u << 20, T_VIDEO);
    while (!done) {
      if (!out.try_send(frame)) std::this_thread::sleep_for(10ms);
    }
  });
  // Reading at 1 MB/s for 3 s first proves that frames really flow to this viewer.
  EXPECT_GT(slow->read_slowly(1'000'000, 3s), 0u);
  // From here on it reads nothing and keeps its connection open.
  app_->clear_emitted();
  // Up to 60 s is allowed. While the first viewer still holds its stalled connection, the host
  // must stay able to admit another viewer.
  auto next = admitted_viewer(relay, auth("123456"), 60s);
  done = true;
  media.join();
  EXPECT_TRUE(next) << "the next viewer was not admitted";
  EXPECT_TRUE(view().online);
  EXPECT_EQ(view().error, std::nullopt);
  // Every host:state emitted during the stall must report online.
  for (const auto& e : app_->emitted()) {
    if (e.event != "host:state") continue;
    EXPECT_NE(e.payload_json.find("\"online\":true"), std::string::npos) << e.payload_json;
  }
  // The log must not show the host's relay connection being replaced, which would mean the link
  // reconnected during the stall.
  EXPECT_FALSE(relay.logged("replaced by a new connection"));
}

TEST_F(RealRelayLink, TheRelayGoingAwayEndsTheSession) {
  // A unique_ptr lets the test stop the relay partway through. The later destructor then finds
  // pid_ at -1 and returns at once from stop().
  auto relay = std::make_unique<RealRelay>(dir_ / "relay-state");
  ASSERT_NE(relay->port(), 0) << "the relay did not start";
  make_host(relay->base_url(), std::nullopt, std::nullopt, "123456");
  start();
  ASSERT_TRUE(eventually([&] { return view().online; }));
  relay->stop();
  ASSERT_TRUE(eventually([&] { return !view().online; }));
  // A relay that stops resets its sockets: the session ends with the socket's own words.
  ASSERT_TRUE(view().error);
  EXPECT_FALSE(view().error->empty());
}

}  // namespace
}  // namespace tovalin
