#include "server.hpp"

#include <openssl/crypto.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <cstdio>
#include <deque>
#include <map>
#include <vector>

#include "protocol.hpp"
#include "registry.hpp"

#ifdef TOVALIN_HAVE_ASSETS
#include "app/assets.hpp"
#endif

namespace tovalin::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t HTTP_HEADER_LIMIT = 8 * 1024;
constexpr std::size_t HTTP_BODY_LIMIT = 4 * 1024;
constexpr auto HTTP_READ_TIMEOUT = 30s;
constexpr auto TLS_HANDSHAKE_TIMEOUT = 15s;
constexpr auto WS_HANDSHAKE_TIMEOUT = 15s;
constexpr auto ACCEPT_RETRY = 100ms;
// Forwarded messages wait while this much is queued for the receiving socket.
constexpr std::size_t SEND_QUEUE_BYTES = 1 << 20;
// The relay's own messages never wait; a socket with this many unsent is dropped.
constexpr std::size_t SEND_QUEUE_MESSAGES = 256;
// Messages go out and come in in pieces of this size, so progress can be seen.
constexpr std::size_t WRITE_CHUNK = 256 * 1024;
constexpr std::size_t READ_CHUNK = 256 * 1024;
constexpr std::string_view SERVER_NAME = "tovalin-relay";

constexpr std::string_view TEXT_NOT_CONNECTED = "компьютер не в сети";
constexpr std::string_view TEXT_NO_PASSCODE = "на этом компьютере ещё не задан пасскод";
constexpr std::string_view TEXT_WRONG_PASSCODE = "неверный пасскод";
constexpr std::string_view TEXT_DENIED = "в подключении отказано";
constexpr std::string_view TEXT_NO_ANSWER = "компьютер не ответил на запрос";
constexpr std::string_view TEXT_TOO_MANY = "слишком много попыток, попробуйте позже";
constexpr std::string_view TEXT_REPLACED = "запрос заменён новым подключением";
constexpr std::string_view TEXT_BAD_REQUEST = "неверный запрос";
constexpr std::string_view TEXT_TOO_BIG = "сообщение слишком большое";
constexpr std::string_view TEXT_AUTH_TIMEOUT = "не получен запрос на подключение";
constexpr std::string_view TEXT_REGISTER_LIMIT = "слишком много регистраций с этого адреса";
constexpr std::string_view TEXT_REGISTER_FULL = "на сервере нет свободных номеров";
constexpr std::string_view TEXT_REGISTER_FAILED = "не удалось сохранить регистрацию";

// The downloads the page links to; the file names are fixed, never taken from the request.
struct Download {
  std::string_view path;
  std::string_view file;
  std::string_view mime;
  std::string_view system;
};
constexpr std::array<Download, 2> DOWNLOADS{{
    {"/mac", "tovalin.dmg", "application/x-apple-diskimage", "macOS"},
    {"/windows", "tovalin-setup.exe", "application/vnd.microsoft.portable-executable", "Windows"},
}};

// The page files by request path.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> PAGES{{
    {"/", "index.html"},
    {"/index.html", "index.html"},
    {"/style.css", "style.css"},
    {"/common.js", "common.js"},
    {"/viewer.js", "viewer.js"},
    {"/input.js", "input.js"},
    {"/sharing.js", "sharing.js"},
    {"/host.js", "host.js"},
    {"/app.js", "app.js"},
}};

struct Client {
  std::string ip;         // shown to the host and in the log
  std::string limit_key;  // what the rate limits count under
};

std::string display_ip(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

void log_to_stderr(std::string_view line) {
  std::string out;
  out.reserve(line.size() + SERVER_NAME.size() + 3);
  out.append(SERVER_NAME).append(": ").append(line).append("\n");
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Top of every detached coroutine: nothing escapes it.
void swallow(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log_to_stderr(std::string("internal error: ") + ex.what());
  } catch (...) {
    log_to_stderr("internal error");
  }
}

// One WebSocket, host or viewer, with its bounded send queue. The queue is drained by the
// writer coroutine; everything runs on the relay's single event-loop thread.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  enum class Role { Host, Viewer };
  // Viewers go AwaitAuth → Checking → Waiting → Admitted; a host is Host; Done means the
  // peer is no longer part of any pairing (refused, replaced or gone).
  enum class State { AwaitAuth, Checking, Waiting, Admitted, Host, Done };

  Peer(asio::any_io_executor ex, Role role, Client client, Duration stall)
      : role(role),
        client(std::move(client)),
        timer(ex),
        consent(ex),
        wake_(ex, asio::steady_timer::time_point::max()),
        stall_(stall) {}
  virtual ~Peer() = default;

  const Role role;
  const Client client;
  State state = State::AwaitAuth;
  std::uint32_t host_id = 0;
  asio::steady_timer timer;    // viewer: the time limit for "auth", then the check's delay
  asio::steady_timer consent;  // viewer: the time limit for the host's answer

  bool gone() const { return gone_; }
  bool closing() const { return closing_ || gone_; }

  // A message of the relay's own; never waits. A peer that lets too many pile up is dropped.
  void send_text(std::string text) {
    if (closing()) return;
    if (queue_.size() >= SEND_QUEUE_MESSAGES) {
      abort();
      return;
    }
    enqueue(true, std::move(text));
  }

  // A message passed on from the other side. Waits while the queue is full; a peer whose
  // queue made no progress for the stall time is dropped. False when it was not queued.
  asio::awaitable<bool> forward(bool text, std::string data) {
    auto self = shared_from_this();
    while (!closing() && queued_bytes_ >= SEND_QUEUE_BYTES) {
      const TimePoint deadline = last_progress_ + stall_;
      if (Clock::now() >= deadline) {
        abort();
        co_return false;
      }
      asio::steady_timer wait(wake_.get_executor(), deadline);
      room_waiters_.push_back(&wait);
      co_await wait.async_wait(use_tuple);
      std::erase(room_waiters_, &wait);
    }
    if (closing()) co_return false;
    enqueue(text, std::move(data));
    co_return true;
  }

  // Sends what is queued, then the closing handshake.
  void close_after_queue(websocket::close_code code = websocket::close_code::normal) {
    if (closing()) return;
    closing_ = true;
    close_code_ = code;
    wake_.cancel();
    notify_room();
  }

  // Ends the connection at once, dropping what is queued.
  void abort() {
    if (gone_) return;
    gone_ = true;
    wake_.cancel();
    timer.cancel();
    consent.cancel();
    notify_room();
    close_socket();
  }

 protected:
  struct Item {
    bool text;
    std::string data;
  };

  virtual void close_socket() = 0;

  void enqueue(bool text, std::string data) {
    if (queue_.empty()) last_progress_ = Clock::now();
    queued_bytes_ += data.size();
    queue_.push_back(Item{text, std::move(data)});
    wake_.cancel();
  }

  void notify_room() {
    for (auto* w : room_waiters_) w->cancel();
  }

  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  bool closing_ = false;
  bool gone_ = false;
  websocket::close_code close_code_ = websocket::close_code::normal;
  asio::steady_timer wake_;
  std::vector<asio::steady_timer*> room_waiters_;
  TimePoint last_progress_ = Clock::now();
  Duration stall_;
};

template <class Stream>
class WsPeer final : public Peer {
 public:
  WsPeer(websocket::stream<Stream> ws, Role role, Client client, Duration stall)
      : Peer(ws.get_executor(), role, std::move(client), stall), ws(std::move(ws)) {
    piece.reserve(READ_CHUNK);
  }

  websocket::stream<Stream> ws;
  beast::flat_buffer piece;  // one piece of an incoming message, READ_CHUNK at most

  // Drains the queue until the peer closes or goes.
  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    while (!gone_) {
      if (queue_.empty()) {
        if (closing_) {
          co_await ws.async_close(close_code_, use_tuple);
          break;
        }
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
        continue;
      }
      Item& item = queue_.front();  // deque references survive push_back
      ws.text(item.text);
      std::size_t off = 0;
      do {
        const std::size_t n = std::min(WRITE_CHUNK, item.data.size() - off);
        const bool fin = off + n == item.data.size();
        auto [ec, written] =
            co_await ws.async_write_some(fin, asio::buffer(item.data.data() + off, n), use_tuple);
        if (ec) {
          abort();
          co_return;
        }
        off += n;
        last_progress_ = Clock::now();
      } while (off < item.data.size());
      queued_bytes_ -= item.data.size();
      queue_.pop_front();
      notify_room();
    }
  }

 protected:
  void close_socket() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

enum class ReadResult { Message, TooBig, Unexpected, Closed };

struct HostSlot {
  std::shared_ptr<Peer> socket;  // the current connection, or none while offline
  std::optional<Digest> pass;    // SHA-256 of the last "setpass"
  std::shared_ptr<Peer> waiting;
  std::shared_ptr<Peer> admitted;
};

std::optional<tcp::endpoint> parse_listen(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::nullopt;
  }
  beast::error_code aec;
  auto address = asio::ip::make_address(std::string(host), aec);
  if (aec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;

}  // namespace

struct Relay::Impl {
  Impl(RelayOptions o, Registry r)
      : options(std::move(o)),
        registry(std::move(r)),
        guard(options.guess),
        register_limit(options.register_max, options.register_window),
        acceptor(ioc) {
    if (!options.log) options.log = log_to_stderr;
  }

  asio::io_context ioc{1};
  RelayOptions options;
  Registry registry;
  GuessGuard guard;
  RegisterLimiter register_limit;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> pages;  // key: mime, body
  std::map<std::uint32_t, HostSlot> hosts;

  template <class... Parts>
  void log(const Parts&... parts) {
    std::string line;
    (line.append(parts), ...);
    options.log(line);
  }

  // ---- accepting and HTTP ----

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        asio::steady_timer pause(ioc, ACCEPT_RETRY);
        co_await pause.async_wait(use_tuple);
        continue;
      }
      asio::co_spawn(ioc, serve_socket(std::move(socket)), swallow);
    }
  }

  asio::awaitable<void> serve_socket(tcp::socket socket) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    Client client{display_ip(remote.address()), address_key(remote.address())};
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
      beast::get_lowest_layer(stream).expires_after(TLS_HANDSHAKE_TIMEOUT);
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
      if (hec) co_return;
      co_await serve_http(std::move(stream), std::move(client));
    } else {
      co_await serve_http(beast::tcp_stream(std::move(socket)), std::move(client));
    }
  }

  template <class Stream>
  asio::awaitable<void> serve_http(Stream stream, Client client) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(HTTP_HEADER_LIMIT);
      parser.body_limit(HTTP_BODY_LIMIT);
      beast::get_lowest_layer(stream).expires_after(HTTP_READ_TIMEOUT);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (ec) co_return;
      if (websocket::is_upgrade(parser.get())) {
        co_await upgrade(std::move(stream), parser.release(), std::move(client));
        co_return;
      }
      const auto& req = parser.get();
      const bool keep_alive = req.keep_alive();
      beast::error_code wec;
      if (auto file = serve_download(req)) {
        std::tie(wec, std::ignore) = co_await http::async_write(stream, *file, use_tuple);
      } else {
        StringResponse res = respond(req, client);
        res.keep_alive(keep_alive);
        std::tie(wec, std::ignore) = co_await http::async_write(stream, res, use_tuple);
      }
      if (wec || !keep_alive) break;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  static StringResponse text_response(const http::request<http::string_body>& req,
                                      http::status status, std::string_view mime,
                                      std::string body) {
    StringResponse res{status, req.version()};
    res.set(http::field::server, SERVER_NAME);
    res.set(http::field::content_type, mime);
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    res.prepare_payload();
    if (req.method() == http::verb::head) {
      // Same headers as GET, no body.
      const auto length = res.body().size();
      res.body().clear();
      res.content_length(length);
    }
    return res;
  }

  static StringResponse json_response(const http::request<http::string_body>& req,
                                      http::status status, std::string body) {
    auto res = text_response(req, status, "application/json", std::move(body));
    res.set(http::field::cache_control, "no-store");
    return res;
  }

  static StringResponse html_response(const http::request<http::string_body>& req,
                                      http::status status, std::string_view message) {
    std::string body =
        "<!doctype html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>tovalin</title>"
        "</head><body><p>";
    body.append(message).append("</p></body></html>\n");
    return text_response(req, status, "text/html; charset=utf-8", std::move(body));
  }

  static bool is_read(const http::request<http::string_body>& req) {
    return req.method() == http::verb::get || req.method() == http::verb::head;
  }

  StringResponse method_not_allowed(const http::request<http::string_body>& req,
                                    std::string_view allow) {
    auto res = html_response(req, http::status::method_not_allowed, "Метод не поддерживается");
    res.set(http::field::allow, allow);
    return res;
  }

  StringResponse respond(const http::request<http::string_body>& req, const Client& client) {
    const std::string_view path = split_target(req.target()).path;
    if (path == "/api/register") {
      if (req.method() != http::verb::post) return method_not_allowed(req, "POST");
      return register_host(req, client);
    }
    for (const auto& [page_path, key] : PAGES) {
      if (path != page_path) continue;
      if (!is_read(req)) return method_not_allowed(req, "GET, HEAD");
      auto it = pages.find(key);
      if (it == pages.end()) break;
      auto res = text_response(req, http::status::ok, it->second.first, it->second.second);
      res.set(http::field::cache_control, "no-cache");
      return res;
    }
    for (const auto& d : DOWNLOADS) {
      if (path != d.path) continue;
      if (!is_read(req)) return method_not_allowed(req, "GET, HEAD");
      // Only reached when serve_download found no file.
      return html_response(req, http::status::not_found,
                           "На этом сервере нет сборки tovalin для " + std::string(d.system) + ".");
    }
    return html_response(req, http::status::not_found, "Не найдено");
  }

  // The download for /mac or /windows when its file is present; nothing otherwise.
  std::optional<FileResponse> serve_download(const http::request<http::string_body>& req) {
    if (!options.downloads || !is_read(req)) return std::nullopt;
    const std::string_view path = split_target(req.target()).path;
    for (const auto& d : DOWNLOADS) {
      if (path != d.path) continue;
      const std::filesystem::path file = *options.downloads / d.file;
      std::error_code fec;
      if (!std::filesystem::is_regular_file(file, fec)) return std::nullopt;
      http::file_body::value_type body;
      beast::error_code ec;
      body.open(file.c_str(), beast::file_mode::scan, ec);
      if (ec) return std::nullopt;
      const auto size = body.size();
      FileResponse res{http::status::ok, req.version()};
      res.set(http::field::server, SERVER_NAME);
      res.set(http::field::content_type, d.mime);
      res.set("X-Content-Type-Options", "nosniff");
      res.set(http::field::content_disposition,
              "attachment; filename=\"" + std::string(d.file) + "\"");
      res.keep_alive(req.keep_alive());
      if (req.method() != http::verb::head) res.body() = std::move(body);
      res.content_length(size);
      return res;
    }
    return std::nullopt;
  }

  StringResponse register_host(const http::request<http::string_body>& req, const Client& client) {
    if (!register_limit.try_take(client.limit_key, Clock::now())) {
      log("registration refused for ", client.ip, ": too many from this address");
      return json_response(req, http::status::too_many_requests,
                           msg_http_error(TEXT_REGISTER_LIMIT));
    }
    auto result = registry.register_new();
    if (!result.issued) {
      if (result.error == RegisterError::Full) {
        log("registration refused for ", client.ip, ": every computer ID is taken");
        return json_response(req, http::status::service_unavailable,
                             msg_http_error(TEXT_REGISTER_FULL));
      }
      log("registration failed for ", client.ip, ": ",
          result.error == RegisterError::Random ? "no random bytes" : result.detail);
      return json_response(req, http::status::internal_server_error,
                           msg_http_error(TEXT_REGISTER_FAILED));
    }
    log("registered computer ", std::to_string(result.issued->id), " for ", client.ip);
    auto res = json_response(req, http::status::ok,
                             msg_registered(result.issued->id, result.issued->secret));
    OPENSSL_cleanse(result.issued->secret.data(), result.issued->secret.size());
    return res;
  }

  // ---- WebSocket upgrade ----

  template <class Stream>
  asio::awaitable<void> upgrade(Stream stream, http::request<http::string_body> req,
                                Client client) {
    const Target target = split_target(req.target());
    std::optional<HostQuery> query;
    Peer::Role role = Peer::Role::Viewer;
    if (target.path == "/ws/host") {
      role = Peer::Role::Host;
      query = parse_host_query(target.query);
      if (!query || !registry.verify(query->id, query->secret)) {
        log("host connection refused from ", client.ip,
            query ? ": unknown computer " + std::to_string(query->id) + " or wrong secret"
                  : std::string(": malformed credentials"));
        auto res = html_response(req, http::status::unauthorized, "Устройство не найдено");
        res.keep_alive(false);
        // NOLINTNEXTLINE(bugprone-use-after-move): the check misreads the coroutine frame
        co_await http::async_write(stream, res, use_tuple);
        co_return;
      }
      if (!query->secret.empty()) OPENSSL_cleanse(query->secret.data(), query->secret.size());
    } else if (target.path != "/ws/view") {
      auto res = html_response(req, http::status::not_found, "Не найдено");
      res.keep_alive(false);
      co_await http::async_write(stream, res, use_tuple);
      co_return;
    }

    websocket::stream<Stream> ws(std::move(stream));
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = WS_HANDSHAKE_TIMEOUT;
    timeouts.idle_timeout = options.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, SERVER_NAME); }));
    // Size limits are enforced while reading (read_message); this is only a backstop.
    ws.read_message_max(max_binary_message() + READ_CHUNK);
    ws.auto_fragment(false);
    auto [ec] = co_await ws.async_accept(req, use_tuple);
    if (ec) co_return;

    auto peer = std::make_shared<WsPeer<Stream>>(std::move(ws), role, std::move(client),
                                                 options.stall_timeout);
    asio::co_spawn(ioc, peer->writer(), swallow);
    if (role == Peer::Role::Host) {
      host_connected(peer, query->id);
    } else {
      viewer_connected(peer);
    }
    co_await run_peer(peer);
  }

  // Reads one message into `data`. A binary message the peer may not send now is refused at
  // its first piece (viewer) or read and thrown away without being kept (host). Pieces land
  // in the peer's roomy read buffer first, so each system call can take a large piece, and
  // are then copied into a string of the message's own size.
  template <class Stream>
  asio::awaitable<ReadResult> read_message(WsPeer<Stream>& peer, std::string& data, bool& text,
                                           bool& discarded) {
    data.clear();
    discarded = false;
    std::size_t total = 0;
    bool first = true;
    for (;;) {
      peer.piece.clear();
      auto [ec, n] = co_await peer.ws.async_read_some(peer.piece, READ_CHUNK, use_tuple);
      if (ec) co_return ReadResult::Closed;
      total += n;
      text = peer.ws.got_text();
      if (first && !text && !binary_wanted(peer)) {
        if (peer.role == Peer::Role::Viewer) co_return ReadResult::Unexpected;
        discarded = true;
      }
      first = false;
      if (total > (text ? MAX_TEXT_MESSAGE : max_binary_message())) co_return ReadResult::TooBig;
      if (!discarded) {
        const auto piece = peer.piece.cdata();
        data.append(static_cast<const char*>(piece.data()), piece.size());
      }
      if (peer.ws.is_message_done()) co_return ReadResult::Message;
    }
  }

  bool binary_wanted(const Peer& peer) {
    auto it = hosts.find(peer.host_id);
    if (it == hosts.end()) return false;
    if (peer.role == Peer::Role::Host)
      return peer.state == Peer::State::Host && it->second.admitted;
    return peer.state == Peer::State::Admitted;
  }

  template <class Stream>
  asio::awaitable<void> run_peer(std::shared_ptr<WsPeer<Stream>> peer) {
    std::string data;
    bool text = false;
    bool discarded = false;
    while (!peer->closing()) {
      const ReadResult r = co_await read_message(*peer, data, text, discarded);
      if (r == ReadResult::Closed) break;
      if (r == ReadResult::TooBig || r == ReadResult::Unexpected) {
        const bool too_big = r == ReadResult::TooBig;
        if (peer->role == Peer::Role::Viewer && peer->state != Peer::State::Done) {
          peer_closed(peer);
          refuse(peer, too_big ? TEXT_TOO_BIG : TEXT_BAD_REQUEST,
                 too_big ? "message too large" : "binary message before admission");
        }
        peer->close_after_queue(too_big ? websocket::close_code::too_big
                                        : websocket::close_code::policy_error);
        break;
      }
      if (discarded) continue;
      if (peer->role == Peer::Role::Host) {
        co_await host_message(peer, text, std::move(data));
      } else {
        co_await viewer_message(peer, text, std::move(data));
      }
      data = std::string();
    }
    peer_closed(peer);
    // A closing peer is still read, and what it sends thrown away, until the closing
    // handshake ends the stream.
    while (!peer->gone()) {
      peer->piece.clear();
      auto [ec, n] = co_await peer->ws.async_read_some(peer->piece, READ_CHUNK, use_tuple);
      if (ec) break;
    }
    peer->abort();
  }

  // ---- pairing ----

  void end_viewers(HostSlot& slot) {
    for (auto* v : {&slot.waiting, &slot.admitted}) {
      if (!*v) continue;
      auto viewer = std::move(*v);
      v->reset();
      viewer->state = Peer::State::Done;
      viewer->consent.cancel();
      viewer->send_text(msg_bye());
      viewer->close_after_queue();
    }
  }

  void host_connected(const std::shared_ptr<Peer>& peer, std::uint32_t id) {
    HostSlot& slot = hosts[id];
    const std::string name = std::to_string(id);
    if (slot.socket) {
      log("host ", name, " replaced by a new connection from ", peer->client.ip);
      auto old = std::move(slot.socket);
      slot.socket.reset();
      end_viewers(slot);
      old->state = Peer::State::Done;
      old->close_after_queue();
    }
    slot.socket = peer;
    peer->state = Peer::State::Host;
    peer->host_id = id;
    peer->send_text(msg_hello());
    log("host ", name, " online from ", peer->client.ip);
  }

  void viewer_connected(const std::shared_ptr<Peer>& viewer) {
    viewer->timer.expires_after(options.auth_timeout);
    viewer->timer.async_wait([this, weak = std::weak_ptr<Peer>(viewer)](beast::error_code ec) {
      auto v = weak.lock();
      if (ec || !v || v->state != Peer::State::AwaitAuth) return;
      refuse(v, TEXT_AUTH_TIMEOUT, "no auth in time");
    });
  }

  // Drops the peer from its pairing; called once its socket has ended or is being closed.
  void peer_closed(const std::shared_ptr<Peer>& peer) {
    peer->consent.cancel();
    peer->timer.cancel();
    auto it = hosts.find(peer->host_id);
    if (it == hosts.end()) {
      peer->state = Peer::State::Done;
      return;
    }
    HostSlot& slot = it->second;
    const std::string name = std::to_string(peer->host_id);
    if (peer->role == Peer::Role::Host) {
      if (slot.socket == peer) {
        slot.socket.reset();
        end_viewers(slot);
        log("host ", name, " offline");
      }
    } else if (slot.waiting == peer) {
      slot.waiting.reset();
      // "left" makes the host drop its media session, so it is not sent while another
      // viewer is admitted.
      if (slot.socket && !slot.admitted) slot.socket->send_text(msg_left());
      log("viewer ", peer->client.ip, " gave up waiting for host ", name);
    } else if (slot.admitted == peer) {
      slot.admitted.reset();
      if (slot.socket) slot.socket->send_text(msg_left());
      log("viewer ", peer->client.ip, " left host ", name);
    }
    peer->state = Peer::State::Done;
  }

  void refuse(const std::shared_ptr<Peer>& viewer, std::string_view text, std::string_view why) {
    viewer->state = Peer::State::Done;
    viewer->consent.cancel();
    viewer->send_text(msg_error(text));
    viewer->close_after_queue();
    std::string line = "viewer " + viewer->client.ip + " refused";
    if (viewer->host_id) line += " for host " + std::to_string(viewer->host_id);
    log(line, ": ", why);
  }

  void admit(HostSlot& slot) {
    auto viewer = std::move(slot.waiting);
    slot.waiting.reset();
    viewer->consent.cancel();
    if (auto old = std::move(slot.admitted)) {
      old->state = Peer::State::Done;
      old->send_text(msg_bye());
      old->close_after_queue();
      log("viewer ", old->client.ip, " replaced on host ", std::to_string(viewer->host_id));
    }
    slot.admitted = viewer;
    viewer->state = Peer::State::Admitted;
    viewer->send_text(msg_ready());
    log("viewer ", viewer->client.ip, " admitted to host ", std::to_string(viewer->host_id));
  }

  asio::awaitable<void> host_message(std::shared_ptr<Peer> host, bool text, std::string data) {
    if (host->state != Peer::State::Host) co_return;
    HostSlot& slot = hosts[host->host_id];
    if (!text) {
      if (auto viewer = slot.admitted) co_await viewer->forward(false, std::move(data));
      co_return;
    }
    HostMessage m = parse_host_message(data);
    switch (m.kind) {
      case HostMessage::Kind::SetPass:
        slot.pass = sha256(m.pass);
        OPENSSL_cleanse(m.pass.data(), m.pass.size());
        OPENSSL_cleanse(data.data(), data.size());
        log("host ", std::to_string(host->host_id), " set its passcode");
        break;
      case HostMessage::Kind::Allow:
        if (slot.waiting) admit(slot);
        break;
      case HostMessage::Kind::Deny:
        if (auto viewer = std::move(slot.waiting)) {
          slot.waiting.reset();
          refuse(viewer, TEXT_DENIED, "denied by the host");
        }
        break;
      case HostMessage::Kind::Other:
        break;
    }
  }

  asio::awaitable<void> viewer_message(std::shared_ptr<Peer> viewer, bool text, std::string data) {
    if (viewer->state == Peer::State::AwaitAuth) {
      ViewerMessage m = parse_viewer_message(data);
      OPENSSL_cleanse(data.data(), data.size());
      if (!text || m.kind != ViewerMessage::Kind::Auth) {
        refuse(viewer, TEXT_BAD_REQUEST, "malformed auth");
        co_return;
      }
      co_await check_auth(viewer, m.id, std::move(m.pass));
      co_return;
    }
    if (viewer->state != Peer::State::Admitted) co_return;
    auto it = hosts.find(viewer->host_id);
    if (it == hosts.end() || !it->second.socket) co_return;
    auto host = it->second.socket;
    if (!text) {
      co_await host->forward(false, std::move(data));
    } else if (parse_viewer_message(data).kind == ViewerMessage::Kind::KeyFrame) {
      co_await host->forward(true, msg_keyframe());
    }
  }

  // Why an attempt on `id` cannot be checked now, or nothing when it can.
  std::optional<std::pair<std::string_view, std::string_view>> cannot_check(const Peer& viewer,
                                                                            std::uint32_t id) {
    if (guard.address_blocked(viewer.client.limit_key, Clock::now())) {
      return std::pair{TEXT_TOO_MANY, std::string_view("too many failed attempts")};
    }
    auto it = hosts.find(id);
    if (it == hosts.end() || !it->second.socket) {
      return std::pair{TEXT_NOT_CONNECTED, std::string_view("computer not connected")};
    }
    if (!it->second.pass) return std::pair{TEXT_NO_PASSCODE, std::string_view("no passcode yet")};
    return std::nullopt;
  }

  asio::awaitable<void> check_auth(std::shared_ptr<Peer> viewer, std::uint32_t id,
                                   std::string pass) {
    viewer->state = Peer::State::Checking;
    viewer->host_id = id;
    viewer->timer.cancel();
    if (auto why = cannot_check(*viewer, id)) {
      refuse(viewer, why->first, why->second);
      co_return;
    }
    const TimePoint slot_time = guard.reserve_check(id, Clock::now());
    if (slot_time > Clock::now()) {
      viewer->timer.expires_at(slot_time);
      co_await viewer->timer.async_wait(use_tuple);
      if (viewer->closing()) co_return;
      if (auto why = cannot_check(*viewer, id)) {
        refuse(viewer, why->first, why->second);
        co_return;
      }
    }
    HostSlot& slot = hosts[id];
    const bool right = digest_equal(*slot.pass, sha256(pass));
    OPENSSL_cleanse(pass.data(), pass.size());
    if (!right) {
      guard.failed(viewer->client.limit_key, id, Clock::now());
      refuse(viewer, TEXT_WRONG_PASSCODE, "wrong passcode");
      co_return;
    }
    guard.succeeded(id);
    if (auto old = std::move(slot.waiting)) {
      slot.waiting.reset();
      refuse(old, TEXT_REPLACED, "a newer request replaced it");
    }
    slot.waiting = viewer;
    viewer->state = Peer::State::Waiting;
    slot.socket->send_text(msg_join(viewer->client.ip));
    viewer->consent.expires_after(options.consent_timeout);
    viewer->consent.async_wait([this, weak = std::weak_ptr<Peer>(viewer)](beast::error_code ec) {
      auto v = weak.lock();
      if (!ec && v) consent_expired(v);
    });
    log("viewer ", viewer->client.ip, " waits for host ", std::to_string(id));
  }

  void consent_expired(const std::shared_ptr<Peer>& viewer) {
    if (viewer->state != Peer::State::Waiting) return;
    auto it = hosts.find(viewer->host_id);
    if (it == hosts.end() || it->second.waiting != viewer) return;
    HostSlot& slot = it->second;
    slot.waiting.reset();
    refuse(viewer, TEXT_NO_ANSWER, "the host did not answer");
    if (slot.socket && !slot.admitted) slot.socket->send_text(msg_left());
  }
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() {
  if (!impl_) return;
  impl_->ioc.stop();
  // Pairings first, then the event loop with the coroutines that still hold peers.
  impl_->hosts.clear();
}

std::unique_ptr<Relay> Relay::create(RelayOptions options, std::string* error) {
  const auto endpoint = parse_listen(options.listen);
  if (!endpoint) {
    *error = "invalid listen address " + options.listen;
    return nullptr;
  }
  auto registry = Registry::open(options.state_dir, error, options.first_id, options.last_id);
  if (!registry) return nullptr;
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*registry));

  if (impl->options.tls_cert || impl->options.tls_key) {
    if (!impl->options.tls_cert || !impl->options.tls_key) {
      *error = "--tls-cert and --tls-key go together";
      return nullptr;
    }
    impl->tls.emplace(ssl::context::tls_server);
    beast::error_code ec;
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                           ec);
    impl->tls->use_certificate_chain_file(impl->options.tls_cert->string(), ec);
    if (ec) {
      *error = "cannot load certificate " + impl->options.tls_cert->string() + ": " + ec.message();
      return nullptr;
    }
    impl->tls->use_private_key_file(impl->options.tls_key->string(), ssl::context::pem, ec);
    if (ec) {
      *error = "cannot load key " + impl->options.tls_key->string() + ": " + ec.message();
      return nullptr;
    }
  }

#ifdef TOVALIN_HAVE_ASSETS
  for (const EmbeddedAsset* asset : embedded_assets().iter()) {
    auto body = embedded_assets().get(asset->key);
    if (!body) continue;
    // Keys are file names, with or without a leading "/".
    std::string_view name = asset->key;
    if (name.starts_with('/')) name.remove_prefix(1);
    impl->pages.emplace(std::string(name),
                        std::pair{std::string(asset->mime), std::string(as_text(*body))});
  }
#endif

  beast::error_code ec;
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + impl->options.listen + ": " + ec.message();
    return nullptr;
  }
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

std::string Relay::local_address() const {
  beast::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::uint16_t Relay::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Relay::run() {
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), swallow);
  impl_->ioc.run();
}

void Relay::stop() { impl_->ioc.stop(); }

}  // namespace tovalin::relay
