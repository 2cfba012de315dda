/*
 * Runs a test relay on a loopback port, with one io_context thread doing all the network work.
 * That thread accepts plain or TLS connections, answers plain HTTP requests from scripted
 * settings, and upgrades WebSocket requests into Conn objects. Settings and counters live in Impl
 * behind one mutex and condition variable, so the test thread can change them and wait on them
 * while the server thread reads them per request or per connection. Each message the host sends
 * goes from a connection's read loop into a channel that next() drains. Sends from the test are
 * spawned onto the server thread against the newest connection. make_test_certificates builds a
 * throwaway CA and server certificate with the openssl tool.
 */
#include "unit/net/scripted_relay.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace tovalin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// Every await below yields its error code as the first tuple element instead of throwing, so each
// failure is handled by returning.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// 64 MiB is both the largest message accepted from the host and the read size used when no read
// rate is set.
constexpr std::size_t BIG_MESSAGE = 64 * 1024 * 1024;
// A slow reader's piece and its receive buffer, small so the sender's writes wait for it.
constexpr std::size_t SLOW_PIECE = 16 * 1024;
constexpr int SLOW_RECEIVE_BUFFER = 16 * 1024;
}  // namespace

// One accepted WebSocket, whatever its transport.
struct Conn {
  // Lets Impl hold the newest connection as one pointer whether it runs over TCP or TLS.
  virtual ~Conn() = default;
  virtual asio::awaitable<void> write(bool text, std::string data) = 0;
  virtual asio::awaitable<void> close() = 0;
  virtual void drop() = 0;
  virtual asio::awaitable<void> write_raw(std::string bytes) = 0;
};

template <class Stream>
struct WsConn : Conn {
  // The callback adds each ping from the host to the relay-wide counter, across all connections.
  WsConn(Stream s, std::atomic<int>& pings) : ws(std::move(s)) {
    ws.read_message_max(BIG_MESSAGE);
    ws.control_callback([&pings](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
  }
  asio::awaitable<void> write(bool text, std::string data) override {
    // Sets the opcode for this write only, so text and binary sends can alternate on one
    // connection.
    ws.text(text);
    co_await ws.async_write(asio::buffer(data), use_tuple);
  }
  asio::awaitable<void> close() override {
    co_await ws.async_close(websocket::close_code::normal, use_tuple);
  }
  // Closes the lowest TCP socket directly, so the host sees the connection vanish with no Close
  // frame; errors are ignored.
  void drop() override {
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  asio::awaitable<void> write_raw(std::string bytes) override {
    // next_layer is the layer under the WebSocket, so on TLS these bytes are still encrypted; only
    // the framing is bypassed.
    co_await asio::async_write(ws.next_layer(), asio::buffer(bytes), use_tuple);
  }
  websocket::stream<Stream> ws;
};

struct ScriptedRelay::Impl {
  // Concurrency hint 1: one thread runs every coroutine, so connection objects are only touched
  // there; mu serves the test thread.
  asio::io_context ioc{1};
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // mu guards the scripted settings, requests, current, accepted and ended; cv is notified
  // whenever requests, accepted or ended change.
  std::mutex mu;
  std::condition_variable cv;
  int register_status = 200;
  std::string register_body = R"({"id":1,"secret":"s"})";
  int upgrade_status = 0;
  bool silent = false;
  std::string interim;
  std::size_t read_rate = 0;
  // Atomics, because the read loops add to them on the server thread while the test reads them
  // without mu.
  std::atomic<std::size_t> received{0};
  std::atomic<int> pings{0};
  std::vector<std::string> requests;
  // The newest accepted WebSocket, replaced on each accept; holding it keeps that connection
  // alive.
  std::shared_ptr<Conn> current;
  int accepted = 0;
  int ended = 0;

  // Carries each complete message from the server thread to next() on the test thread.
  Sender<RelayMessage> msg_tx;
  Receiver<RelayMessage> msg_rx;

  Impl() {
    auto [tx, rx] = make_channel<RelayMessage>();
    msg_tx = std::move(tx);
    msg_rx = std::move(rx);
  }

  // Notifies so that wait_requests sees the new count.
  void record(std::string line) {
    std::lock_guard lk(mu);
    requests.push_back(std::move(line));
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Any accept error ends the loop, and no further connections are taken.
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      if (tls) {
        // Each connection runs in its own detached coroutine so the loop can go back to accepting.
        asio::co_spawn(ioc, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(ioc, serve(beast::tcp_stream(std::move(socket))), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    // After the handshake, the same HTTP and WebSocket handling as plain TCP runs over the TLS
    // stream.
    co_await serve(std::move(stream));
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buf, req, use_tuple);
      if (ec) co_return;
      // Every request is recorded, upgrades included, before it is answered or refused.
      record(std::string(req.method_string()) + " " + std::string(req.target()));
      if (websocket::is_upgrade(req)) {
        // Copied under the lock so the mutex is not held across the writes below.
        int refuse;
        std::string heads;
        {
          std::lock_guard lk(mu);
          refuse = upgrade_status;
          heads = interim;
        }
        // The interim bytes go out before either the refusal or the 101 of the accept.
        if (!heads.empty()) {
          auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(heads), use_tuple);
          if (hec) co_return;
        }
        // A refusal closes the connection: keep_alive is false and the coroutine returns.
        if (refuse != 0) {
          http::response<http::string_body> res;
          res.version(req.version());
          res.result(static_cast<unsigned>(refuse));
          res.keep_alive(false);
          res.body() = "refused";
          res.prepare_payload();
          co_await http::async_write(stream, res, use_tuple);
          co_return;
        }
        co_await run_websocket(std::move(stream), std::move(req));
        co_return;
      }
      http::response<http::string_body> res;
      res.version(req.version());
      // ends_with also matches an absolute-form target such as one starting with the scheme and
      // host; only POST counts, and everything else is a 404.
      if (req.method() == http::verb::post && req.target().ends_with("/api/register")) {
        std::lock_guard lk(mu);
        res.result(static_cast<unsigned>(register_status));
        res.body() = register_body;
        res.set(http::field::content_type, "application/json");
      } else {
        res.result(http::status::not_found);
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      // With keep-alive, the loop reads the next request on the same connection and buffer.
      if (wec || !req.keep_alive()) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<void> run_websocket(Stream stream, http::request<http::string_body> req) {
    auto conn = std::make_shared<WsConn<Stream>>(std::move(stream), pings);
    // Read once per connection, so set_read_rate only affects WebSockets accepted afterwards.
    std::size_t rate = 0;
    {
      std::lock_guard lk(mu);
      rate = read_rate;
    }
    auto [ec] = co_await conn->ws.async_accept(req, use_tuple);
    if (ec) co_return;
    {
      std::lock_guard lk(mu);
      current = conn;
      ++accepted;
      cv.notify_all();
      // Such a connection never reaches the code below, so it is never counted in ended.
      if (silent) co_return;  // `current` keeps the connection open
    }
    // Paced by the bytes read since the pace began, so a loaded machine's delays do not
    // slow the reader below its rate; a pause of its sender starts a new pace.
    asio::steady_timer pause(ioc);
    auto paced_from = std::chrono::steady_clock::now();
    std::size_t paced = 0;
    for (;;) {
      beast::flat_buffer b;
      error_code rec;
      do {
        // When paced, each read takes at most 16 KiB, so the pause below follows closely behind
        // the bytes.
        auto [e, n] = co_await conn->ws.async_read_some(b, rate ? SLOW_PIECE : BIG_MESSAGE, use_tuple);
        rec = e;
        // Counts payload bytes as they arrive, including parts of messages not yet complete.
        received += n;
        if (rate && n) {
          const auto now = std::chrono::steady_clock::now();
          paced += n;
          // Example: at 16384 bytes per second, once 32768 bytes are read the due time is 2 s
          // after paced_from; a read finishing at 1.5 s waits 0.5 s.
          const auto due = paced_from + std::chrono::microseconds(paced * 1'000'000 / rate);
          if (due > now) {
            pause.expires_at(due);
            co_await pause.async_wait(use_tuple);
          } else if (now - due > std::chrono::seconds(1)) {
            paced_from = now;
            paced = 0;
          }
        }
      } while (!rec && !conn->ws.is_message_done());
      if (rec) break;
      msg_tx.try_send(RelayMessage{conn->ws.got_text(), beast::buffers_to_string(b.data())});
    }
    // Reached on any read error, such as a Close, a drop or the host going away.
    std::lock_guard lk(mu);
    ++ended;
    cv.notify_all();
  }

  // Runs `op` on the newest connection on the server's thread and waits for it.
  template <class Op>
  bool on_current(Op op) {
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lk(mu);
      c = current;
    }
    if (!c) return false;
    std::promise<void> done;
    // The completion handler runs whether op finishes or throws; an exception is discarded.
    asio::co_spawn(ioc, op(c), [&](std::exception_ptr) { done.set_value(); });
    // Returns false if op has not finished within 60 seconds.
    return done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
};

// The certificate chain and key are loaded at construction, so a bad file fails here rather than
// at the first handshake.
ScriptedRelay::ScriptedRelay(std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    tls_ = true;
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert_file);
    impl_->tls->use_private_key_file(tls->key_file, asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back into port_.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // The accept loop is spawned before the thread starts, so run() has pending work and does not
  // return at once.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// The thread must end before impl_ is destroyed, since its coroutines use Impl's members.
ScriptedRelay::~ScriptedRelay() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string ScriptedRelay::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ScriptedRelay::set_register_reply(int status, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->register_status = status;
  impl_->register_body = std::move(body);
}

void ScriptedRelay::set_upgrade_status(int status) {
  std::lock_guard lk(impl_->mu);
  impl_->upgrade_status = status;
}

void ScriptedRelay::set_silent(bool silent) {
  std::lock_guard lk(impl_->mu);
  impl_->silent = silent;
}

void ScriptedRelay::set_interim(std::string heads) {
  std::lock_guard lk(impl_->mu);
  impl_->interim = std::move(heads);
}

void ScriptedRelay::set_read_rate(std::size_t bytes_per_second) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->read_rate = bytes_per_second;
  }
  // Accepted sockets take their buffer size from the listening one.
  error_code ec;
  // Set on the listening socket because accepted sockets inherit it; a failure is ignored.
  impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(SLOW_RECEIVE_BUFFER), ec);
}

std::size_t ScriptedRelay::received_bytes() { return impl_->received.load(); }

std::vector<std::string> ScriptedRelay::requests() {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

bool ScriptedRelay::wait_requests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  // record() notifies cv, and the predicate is checked under mu on every wake.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

bool ScriptedRelay::wait_connections(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->accepted >= n; });
}

bool ScriptedRelay::wait_all_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  // This is true at once when nothing was accepted; silent connections are never counted as ended,
  // so it waits out the timeout while any exist.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->ended == impl_->accepted; });
}

int ScriptedRelay::connections() {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

std::optional<RelayMessage> ScriptedRelay::next(std::chrono::milliseconds timeout) {
  return impl_->msg_rx.receive_for(timeout);
}

bool ScriptedRelay::send_text(std::string text) {
  return impl_->on_current(
      [text](std::shared_ptr<Conn> c) -> asio::awaitable<void> { co_await c->write(true, text); });
}

bool ScriptedRelay::send_binary(std::string data) {
  return impl_->on_current(
      [data](std::shared_ptr<Conn> c) -> asio::awaitable<void> { co_await c->write(false, data); });
}

bool ScriptedRelay::close() {
  return impl_->on_current(
      [](std::shared_ptr<Conn> c) -> asio::awaitable<void> { co_await c->close(); });
}

bool ScriptedRelay::drop() {
  return impl_->on_current([](std::shared_ptr<Conn> c) -> asio::awaitable<void> {
    c->drop();
    co_return;
  });
}

bool ScriptedRelay::send_raw(std::string bytes) {
  return impl_->on_current(
      [bytes](std::shared_ptr<Conn> c) -> asio::awaitable<void> { co_await c->write_raw(bytes); });
}

int ScriptedRelay::pings() { return impl_->pings.load(); }

std::optional<TlsFiles> make_test_certificates(const std::string& dir, std::string& ca_file,
                                               const std::string& san) {
  // The commands are written to a script in dir, and their output goes to openssl.log there.
  const std::string script = dir + "/make-certificates.sh";
  {
    std::ofstream out(script);
    // Creates a self-signed CA valid for two days, then a server key and request. The server
    // certificate is signed by that CA with the given subjectAltName.
    out << "set -e\ncd '" << dir << "'\n"
        << "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
           "-subj '/CN=test CA' -addext basicConstraints=critical,CA:TRUE "
           "-addext keyUsage=critical,keyCertSign,cRLSign\n"
        << "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
           "-subj '/CN=127.0.0.1'\n"
        << "printf 'subjectAltName=" << san << "\\nbasicConstraints=CA:FALSE\\n' > ext.cnf\n"
        << "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
           "-out server.pem -days 2 -extfile ext.cnf\n";
  }
  const std::string cmd = "sh '" + script + "' > '" + dir + "/openssl.log' 2>&1";
  // set -e stops at the first failing command; any nonzero status gives nullopt and leaves ca_file
  // unchanged.
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  ca_file = dir + "/ca.pem";
  return TlsFiles{dir + "/server.pem", dir + "/server.key"};
}

}  // namespace tovalin::test
