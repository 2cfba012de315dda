#include "net/relay_link.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/json_text.hpp"

namespace tovalin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A whole T_FILE (type byte, name length, the longest name, MAX_FILE of data) must fit.
constexpr std::size_t MAX_INCOMING_MESSAGE = 3 + 65'535 + MAX_FILE;

constexpr const char* ALLOW_TEXT = R"({"t":"allow"})";
constexpr const char* DENY_TEXT = R"({"t":"deny"})";
constexpr const char* UNREACHABLE_PREFIX = "сервер недоступен: ";
constexpr const char* REJECTED_PREFIX = "регистрация отклонена: ";
constexpr const char* NO_CONNECTION_PREFIX = "нет соединения: ";
constexpr const char* UNKNOWN_DEVICE_TEXT =
    "устройство не найдено на сервере, регистрируюсь заново";
constexpr const char* CLOSED_TEXT = "соединение закрыто";
constexpr const char* DEFAULT_ERROR_TEXT = "ошибка";
constexpr const char* UNKNOWN_ADDRESS = "?";
constexpr const char* DOWNLOADS_SUBFOLDER = "tovalin";

// ---------------------------------------------------------------------------------------
// Wake-ups

// A stored wake-up for the relay task. notify() may run on any thread; while nobody
// waits one notification is kept and further ones add nothing. Waiters re-check their
// sources after every wake-up, so a stale one costs only a look. Waits run on the
// strand given at construction, where notifications land too.
class WakeUp : public std::enable_shared_from_this<WakeUp> {
 public:
  explicit WakeUp(const asio::any_io_executor& strand) : strand_(strand), timer_(strand) {}

  void notify() {
    asio::post(strand_, [self = shared_from_this()] {
      self->pending_ = true;
      self->timer_.cancel();
    });
  }

  asio::awaitable<void> wait() { co_await wait_until(asio::steady_timer::time_point::max()); }

  // Returns at the first notification or at `deadline`, whichever comes first.
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (!pending_) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(use_tuple);
    }
    pending_ = false;
  }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  bool pending_ = false;
};

// The waker handed to channels and the signal. It holds the WakeUp weakly, so a source
// that outlives the task never keeps the task's I/O objects alive.
std::function<void()> waker_for(const std::shared_ptr<WakeUp>& wake) {
  return [weak = std::weak_ptr<WakeUp>(wake)] {
    if (auto w = weak.lock()) w->notify();
  };
}

// Points the settings-changed signal at a WakeUp for the life of the scope.
class SignalWaker {
 public:
  SignalWaker(Signal& s, const std::shared_ptr<WakeUp>& wake) : s_(s) {
    s_.set_waker(waker_for(wake));
  }
  ~SignalWaker() { s_.set_waker(nullptr); }
  SignalWaker(const SignalWaker&) = delete;
  SignalWaker& operator=(const SignalWaker&) = delete;

 private:
  Signal& s_;
};

// As SignalWaker, for the allow/deny channel, whose receiving end is used under its lock.
class DecisionWaker {
 public:
  DecisionWaker(Host& h, const std::shared_ptr<WakeUp>& wake) : h_(h) {
    std::lock_guard lk(h_.decide_rx_mu);
    h_.decide_rx.set_waker(waker_for(wake));
  }
  ~DecisionWaker() {
    std::lock_guard lk(h_.decide_rx_mu);
    h_.decide_rx.set_waker(nullptr);
  }
  DecisionWaker(const DecisionWaker&) = delete;
  DecisionWaker& operator=(const DecisionWaker&) = delete;

 private:
  Host& h_;
};

// Waits until `changed` fires or `deadline` (if any) passes. A stored firing is taken at once.
asio::awaitable<void> wait_changed(Host& host,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto wake = std::make_shared<WakeUp>(co_await asio::this_coro::executor);
  SignalWaker scope(host.changed, wake);
  while (!host.changed.try_take()) {
    if (!deadline) {
      co_await wake->wait();
    } else if (std::chrono::steady_clock::now() >= *deadline) {
      co_return;
    } else {
      co_await wake->wait_until(*deadline);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Registration

struct Failure {
  std::string text;
};

// A proxy variable: set and non-empty; the upper-case name wins.
std::optional<std::string> env_var(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The proxy for `url` from the environment, or "" for a direct connection. Set on the
// handle explicitly because libcurl's own reading of these variables differs (it never
// reads HTTP_PROXY in upper case and does not know the CGI rule).
std::string proxy_for(std::string_view url) {
  std::optional<std::string> proxy;
  if (starts_with_nocase(url, "https:")) {
    proxy = env_var("HTTPS_PROXY", "https_proxy");
  } else if (starts_with_nocase(url, "http:")) {
    // Under CGI, HTTP_PROXY may come from a request's "Proxy:" header.
    if (!std::getenv("REQUEST_METHOD")) proxy = env_var("HTTP_PROXY", "http_proxy");
  }
  if (!proxy) proxy = env_var("ALL_PROXY", "all_proxy");
  return proxy.value_or("");
}

// The standard reason phrases. Beast's own table also names server-specific codes
// (444, 499, 599), which must read as unknown here.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string status_line(long status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// POSTs an empty body to `url` and gives the whole reply body, or the failure text.
// Blocking; runs on the blocking pool.
std::variant<std::string, Failure> post_register(const std::string& url) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Failure{UNREACHABLE_PREFIX + std::string("cannot create an HTTP client")};
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;
  const std::string proxy = proxy_for(url);
  const std::string no_proxy = env_var("NO_PROXY", "no_proxy").value_or("");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string description = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  // A failure while the body was coming in still has a status to report.
  bool body_failed =
      rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_BAD_CONTENT_ENCODING;
  if (rc != CURLE_OK && !(body_failed && status != 0)) {
    return Failure{UNREACHABLE_PREFIX + description};
  }
  if (status < 200 || status > 299) return Failure{REJECTED_PREFIX + status_line(status)};
  if (rc != CURLE_OK) return Failure{"error reading response body: " + description};
  return body;
}

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own
// executor with the result. The runtime is kept busy meanwhile.
template <class R>
asio::awaitable<R> on_pool(asio::thread_pool::executor_type pool, const std::function<R()>& work) {
  auto initiate = [pool](auto handler, std::function<R()> w) {
    auto home = asio::get_associated_executor(handler);
    asio::post(pool, [h = std::move(handler), w = std::move(w),
                      busy = asio::make_work_guard(home)]() mutable {
      R result = w();
      auto ex = busy.get_executor();
      asio::dispatch(
          ex, [h = std::move(h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      std::move(initiate), asio::use_awaitable, work);
}

}  // namespace

std::string ws_url(std::string_view base, std::string_view path) {
  std::string url(base);
  if (auto at = url.find("https://"); at != std::string::npos) url.replace(at, 8, "wss://");
  if (auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
  url.append(path);
  return url;
}

asio::awaitable<LinkResult> register_host(std::shared_ptr<Host> host,
                                          asio::thread_pool::executor_type blocking) {
  const std::string url = host->config_copy().server + "/api/register";
  // Named, not a temporary: g++ 12 destroys some temporaries of a co_await expression twice.
  const std::function<std::variant<std::string, Failure>()> work = [url] {
    return post_register(url);
  };
  std::variant<std::string, Failure> reply = co_await on_pool(blocking, work);
  if (auto* f = std::get_if<Failure>(&reply)) co_return f->text;

  JsonError err;
  auto doc = parse_json(std::get<std::string>(reply), &err);
  if (!doc) {
    co_return "error decoding response body: " + err.what + " at line " + std::to_string(err.line) +
        " column " + std::to_string(err.column);
  }
  std::optional<std::uint32_t> id;
  std::optional<std::string> secret;
  if (doc->kind == JNode::Kind::Object) {
    if (const JNode* v = doc->find("id"); v && v->kind == JNode::Kind::Uint) {
      id = static_cast<std::uint32_t>(v->u);  // the low 32 bits
    }
    if (const JNode* v = doc->find("secret"); v && v->kind == JNode::Kind::String) secret = v->s;
  }
  host->with_config([&](Config& c) {
    c.id = id;
    c.secret = secret;
  });
  host->save();
  co_return std::nullopt;
}

namespace {

// ---------------------------------------------------------------------------------------
// The host WebSocket

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
constexpr bool is_tls = std::is_same_v<Ws, TlsWs>;

struct WsTarget {
  bool tls = false;
  std::string host;  // for the resolver and certificate checks, without brackets
  std::string port;
  std::string host_header;  // host and port as written in the URL
  std::string target;       // path and query
};

// Splits a WebSocket URL. The failure text never repeats the URL, which holds the secret.
std::variant<WsTarget, Failure> parse_ws_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Failure{"invalid WebSocket URL: " + parsed.error().message()};
  const auto& u = *parsed;
  WsTarget t;
  if (u.scheme_id() == boost::urls::scheme::wss) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::ws) {
    return Failure{"unsupported URL scheme \"" + std::string(u.scheme()) + "\""};
  }
  if (!u.has_authority() || u.encoded_host().empty()) return Failure{"URL has no host"};
  t.host = u.host_address();
  t.port = u.has_port() ? std::string(u.port()) : std::string(t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = std::string(u.encoded_target());
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  return t;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One message from the relay as the reader left it for the loop.
struct Incoming {
  error_code ec;  // set once; the reader has stopped then
  bool text = false;
  Bytes data;
};

// The open WebSocket and what the loop and its reader share. Used only on the session's strand.
template <class Ws>
struct Link {
  template <class... Args>
  Link(const asio::any_io_executor& ex, std::shared_ptr<WakeUp> w, Args&&... args)
      : ws(ex, std::forward<Args>(args)...), taken(ex, 1), reader_done(ex, 1), wake(std::move(w)) {}

  std::shared_ptr<ssl::context> tls;  // declared first: outlives the stream
  Ws ws;
  std::optional<Incoming> slot;
  // The loop's signal that the slot was emptied; closed to stop the reader.
  asio::experimental::channel<void(error_code)> taken;
  asio::experimental::channel<void(error_code)> reader_done;
  std::shared_ptr<WakeUp> wake;
};

// Reads one message at a time into the slot and waits until the loop took it, so
// nothing is read that the loop has not asked for, save the one message in the slot.
template <class Ws>
asio::awaitable<void> read_messages(std::shared_ptr<Link<Ws>> link) {
  try {
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await link->ws.async_read(buf, use_tuple);
      Incoming in;
      in.ec = ec;
      if (!ec) {
        in.text = link->ws.got_text();
        auto data = buf.cdata();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        in.data.assign(p, p + data.size());
      }
      link->slot = std::move(in);
      link->wake->notify();
      if (ec) break;
      auto [taken_ec] = co_await link->taken.async_receive(use_tuple);
      if (taken_ec) break;
    }
  } catch (const std::exception&) {
    link->slot = Incoming{asio::error::no_memory, false, {}};
    link->wake->notify();
  }
  link->reader_done.try_send(error_code{});
}

template <class Ws>
asio::awaitable<std::optional<Failure>> send(Ws& ws, bool text, asio::const_buffer data) {
  if (text) {
    ws.text(true);
  } else {
    ws.binary(true);
  }
  auto [ec, n] = co_await ws.async_write(data, use_tuple);
  if (ec) co_return Failure{ec.message()};
  co_return std::nullopt;
}

std::string setpass_text(const std::string& passcode) {
  std::string s = R"({"pass":)";
  json_append_quoted(s, passcode);
  s += R"(,"t":"setpass"})";
  return s;
}

// How a turn of the loop ended the session; nullopt lets the loop go on.
struct End {
  LinkResult result;
};
using Turn = std::optional<End>;

template <class Ws>
class MessageLoop {
 public:
  MessageLoop(std::shared_ptr<Host> host, const RelayDeps& deps, std::shared_ptr<Link<Ws>> link,
              std::string server)
      : host_(std::move(host)),
        deps_(deps),
        link_(std::move(link)),
        session_server_(std::move(server)),
        rng_(std::random_device{}()) {
    auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
    out_tx_.emplace(std::move(tx));
    out_rx_.emplace(std::move(rx));
    out_rx_->set_waker(waker_for(link_->wake));
  }

  // Runs until the session ends, then drops the session's parts in order.
  asio::awaitable<LinkResult> run() {
    LinkResult result;
    {
      SignalWaker settings(host_->changed, link_->wake);
      DecisionWaker decisions(*host_, link_->wake);
      std::uniform_int_distribution<int> pick(0, SOURCE_COUNT - 1);
      for (;;) {
        Turn turn;
        bool handled = false;
        const int first = pick(rng_);
        for (int k = 0; k < SOURCE_COUNT && !handled; ++k) {
          switch ((first + k) % SOURCE_COUNT) {
            case 0:
              if (link_->slot) {
                handled = true;
                Incoming in = std::move(*link_->slot);
                link_->slot.reset();
                if (!in.ec) link_->taken.try_send(error_code{});
                turn = co_await on_incoming(std::move(in));
              }
              break;
            case 1:
              if (auto item = out_rx_->try_receive()) {
                handled = true;
                turn = co_await send_or_end(false, std::move(*item));
              }
              break;
            case 2:
              if (awaiting_decision_) {
                std::optional<bool> answer;
                {
                  std::lock_guard lk(host_->decide_rx_mu);
                  answer = host_->decide_rx.try_receive();
                }
                if (answer) {
                  handled = true;
                  turn = co_await on_decision(*answer);
                }
              }
              break;
            case 3:
              if (host_->changed.try_take()) {
                handled = true;
                turn = co_await on_settings();
              }
              break;
          }
        }
        if (turn) {
          result = std::move(turn->result);
          break;
        }
        if (!handled) co_await link_->wake->wait();
      }
    }
    session_server_.clear();
    sent_passcode_.clear();
    media_.reset();
    out_rx_.reset();
    out_tx_.reset();
    error_code ignored;
    beast::get_lowest_layer(link_->ws).socket().close(ignored);
    link_->taken.close();
    co_await link_->reader_done.async_receive(use_tuple);
    co_return result;
  }

 private:
  // Incoming message, outgoing queue, decision, settings.
  static constexpr int SOURCE_COUNT = 4;

  asio::awaitable<Turn> send_or_end(bool text, std::string s) {
    if (auto f = co_await send(link_->ws, text, asio::buffer(s))) co_return End{f->text};
    co_return std::nullopt;
  }
  asio::awaitable<Turn> send_or_end(bool text, Bytes b) {
    if (auto f = co_await send(link_->ws, text, asio::buffer(b))) co_return End{f->text};
    co_return std::nullopt;
  }

  asio::awaitable<Turn> on_incoming(Incoming in) {
    if (in.ec) {
      if (in.ec == websocket::error::closed || in.ec == asio::error::eof ||
          in.ec == ssl::error::stream_truncated) {
        co_return End{CLOSED_TEXT};
      }
      co_return End{in.ec.message()};
    }
    if (!in.text) {
      on_binary(std::move(in.data));
      co_return std::nullopt;
    }
    auto doc = parse_json(as_text(in.data));
    if (!doc || doc->kind != JNode::Kind::Object) co_return std::nullopt;
    const JNode* t = doc->find("t");
    if (!t || t->kind != JNode::Kind::String) co_return std::nullopt;
    auto member_text = [&](const char* key, const char* fallback) {
      const JNode* v = doc->find(key);
      return v && v->kind == JNode::Kind::String ? v->s : std::string(fallback);
    };

    if (t->s == "hello") {
      const std::string passcode = host_->config_copy().passcode;
      if (passcode.empty()) {
        host_->update(change::no_passcode());
        co_return std::nullopt;
      }
      co_return co_await send_passcode(passcode);
    }
    if (t->s == "join") {
      std::string ip = member_text("ip", UNKNOWN_ADDRESS);
      if (host_->config_copy().auto_approve) co_return co_await admit();
      // Answers still queued belong to earlier requests.
      for (;;) {
        std::lock_guard lk(host_->decide_rx_mu);
        if (!host_->decide_rx.try_receive()) break;
      }
      awaiting_decision_ = true;
      host_->update(change::join_pending(std::move(ip)));
      if (host_->app) host_->app->show_main_window();
      co_return std::nullopt;
    }
    if (t->s == "left") {
      media_.reset();
      awaiting_decision_ = false;
      host_->update(change::viewer_left());
      co_return std::nullopt;
    }
    if (t->s == "keyframe") {
      if (media_ && media_->keyframe) media_->keyframe->store(true);
      co_return std::nullopt;
    }
    if (t->s == "error") {
      host_->update(change::set_error(member_text("msg", DEFAULT_ERROR_TEXT)));
    }
    co_return std::nullopt;
  }

  void on_binary(Bytes message) {
    if (!media_ || message.empty()) return;
    switch (message[0]) {
      case T_INPUT:
        media_->input.try_send(std::move(message));  // the input thread may have gone
        break;
      case T_CLIP_TEXT:
      case T_CLIP_PNG:
        if (deps_.remote_clip) {
          asio::post(deps_.blocking, [fn = deps_.remote_clip, clip = media_->clip,
                                      m = std::move(message)]() mutable {
            run_guarded([&] { fn(std::move(clip), std::move(m)); });
          });
        }
        break;
      case T_FILE:
        if (deps_.save_file) {
          std::filesystem::path folder = DOWNLOADS_SUBFOLDER;
          if (host_->app) {
            if (auto downloads = host_->app->downloads_dir())
              folder = *downloads / DOWNLOADS_SUBFOLDER;
          }
          asio::post(deps_.blocking, [fn = deps_.save_file, m = std::move(message),
                                      folder = std::move(folder), host = host_]() mutable {
            run_guarded([&] { fn(std::move(m), std::move(folder), std::move(host)); });
          });
        }
        break;
      default:
        break;
    }
  }

  // A pool task reports its own failures; an exception must not end the pool thread.
  template <class F>
  static void run_guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      std::cerr << "relay: task failed: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "relay: task failed\n";
    }
  }

  asio::awaitable<Turn> send_passcode(const std::string& passcode) {
    if (auto end = co_await send_or_end(true, setpass_text(passcode))) co_return end;
    sent_passcode_ = passcode;
    co_return std::nullopt;
  }

  // Starts the new media session before the old one is dropped.
  asio::awaitable<Turn> admit() {
    MediaResult started = start();
    if (auto* session = std::get_if<MediaSession>(&started)) {
      media_ = std::move(*session);
      if (auto end = co_await send_or_end(true, std::string(ALLOW_TEXT))) co_return end;
      host_->update(change::viewer_on());
      co_return std::nullopt;
    }
    const std::string& text = std::get<std::string>(started);
    std::cerr << ("media: " + text + "\n");
    if (auto end = co_await send_or_end(true, std::string(DENY_TEXT))) co_return end;
    host_->update(change::set_error(text));
    co_return std::nullopt;
  }

  MediaResult start() {
    if (!deps_.start_media) return std::string("no media session available");
    try {
      return deps_.start_media(*out_tx_);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }

  asio::awaitable<Turn> on_decision(bool allow) {
    awaiting_decision_ = false;
    host_->update(change::decided());
    if (allow) co_return co_await admit();
    co_return co_await send_or_end(true, std::string(DENY_TEXT));
  }

  asio::awaitable<Turn> on_settings() {
    const Config c = host_->config_copy();
    if (!c.enabled || c.server != session_server_) co_return End{std::nullopt};
    if (!c.passcode.empty() && c.passcode != sent_passcode_)
      co_return co_await send_passcode(c.passcode);
    co_return std::nullopt;
  }

  std::shared_ptr<Host> host_;
  const RelayDeps& deps_;
  std::shared_ptr<Link<Ws>> link_;
  std::optional<Sender<Bytes>> out_tx_;
  std::optional<Receiver<Bytes>> out_rx_;
  std::optional<MediaSession> media_;
  bool awaiting_decision_ = false;
  std::string sent_passcode_;
  std::string session_server_;
  std::mt19937 rng_;
};

// Opens the WebSocket at `t` and, once it is open, runs the message loop on it.
template <class Ws>
asio::awaitable<LinkResult> connect_and_serve(std::shared_ptr<Host> host, const RelayDeps& deps,
                                              WsTarget t, std::string server) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<WakeUp>(ex);
  std::shared_ptr<Link<Ws>> link;
  if constexpr (is_tls<Ws>) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // The system's trust store; OpenSSL also honours SSL_CERT_FILE and SSL_CERT_DIR here.
    ctx->set_default_verify_paths(ec);
    if (ec) co_return NO_CONNECTION_PREFIX + ec.message();
    ctx->set_verify_mode(ssl::verify_peer);
    link = std::make_shared<Link<Ws>>(ex, wake, *ctx);
    link->tls = ctx;
    auto& tls = link->ws.next_layer();
    tls.set_verify_callback(ssl::host_name_verification(t.host));
    if (!is_ip_literal(t.host) && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
      co_return NO_CONNECTION_PREFIX + std::string("cannot set the TLS server name");
    }
  } else {
    link = std::make_shared<Link<Ws>>(ex, wake);
  }

  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
  if (rec) co_return NO_CONNECTION_PREFIX + rec.message();
  auto [cec, ep] = co_await beast::get_lowest_layer(link->ws).async_connect(endpoints, use_tuple);
  if (cec) co_return NO_CONNECTION_PREFIX + cec.message();
  if constexpr (is_tls<Ws>) {
    auto [hec] =
        co_await link->ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return NO_CONNECTION_PREFIX + hec.message();
  }
  link->ws.read_message_max(MAX_INCOMING_MESSAGE);
  websocket::response_type res;
  auto [wec] = co_await link->ws.async_handshake(res, t.host_header, t.target, use_tuple);
  if (wec) {
    if (res.result() == beast::http::status::unauthorized) {
      host->with_config([](Config& c) {
        c.id.reset();
        c.secret.reset();
      });
      host->save();
      co_return UNKNOWN_DEVICE_TEXT;
    }
    std::string description = wec.message();
    if (res.result_int() != 0) description += ": HTTP status " + status_line(res.result_int());
    co_return NO_CONNECTION_PREFIX + description;
  }

  host->update(change::online());
  asio::co_spawn(ex, read_messages(link), [](std::exception_ptr) {});
  MessageLoop<Ws> loop(host, deps, link, std::move(server));
  co_return co_await loop.run();
}

}  // namespace

asio::awaitable<LinkResult> relay_session(std::shared_ptr<Host> host, const RelayDeps& deps) {
  // Only the id decides: a stored id without a secret is used as it is.
  if (!host->config_copy().id) {
    if (auto failure = co_await register_host(host, deps.blocking)) co_return failure;
  }
  const Config c = host->config_copy();
  const std::string path =
      "/ws/host?id=" + std::to_string(c.id.value_or(0)) + "&secret=" + c.secret.value_or("");
  auto target = parse_ws_url(ws_url(c.server, path));
  if (auto* f = std::get_if<Failure>(&target)) co_return NO_CONNECTION_PREFIX + f->text;
  WsTarget t = std::get<WsTarget>(std::move(target));
  if (t.tls) co_return co_await connect_and_serve<TlsWs>(host, deps, std::move(t), c.server);
  co_return co_await connect_and_serve<PlainWs>(host, deps, std::move(t), c.server);
}

asio::awaitable<void> run_relay(std::shared_ptr<Host> host, RelayDeps deps) {
  for (;;) {
    if (!host->config_copy().enabled) {
      host->update(change::offline());
      co_await wait_changed(*host, std::nullopt);
      continue;
    }
    LinkResult result;
    try {
      result = co_await relay_session(host, deps);
    } catch (const std::exception& e) {
      result = e.what();
    }
    if (result) host->update(change::set_error(*result));
    host->update(change::offline());
    co_await wait_changed(*host, std::chrono::steady_clock::now() + RECONNECT_DELAY);
  }
}

void spawn_run_relay(asio::any_io_executor ex, std::shared_ptr<Host> host, RelayDeps deps) {
  asio::co_spawn(asio::make_strand(ex), run_relay(std::move(host), std::move(deps)),
                 [](std::exception_ptr e) {
                   if (e) std::cerr << "relay: the relay link stopped\n";
                 });
}

}  // namespace tovalin
