#include "net/link_open.hpp"

#include <netdb.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "net/link_socket.hpp"

namespace tovalin::link {

namespace {

using tcp = asio::ip::tcp;

constexpr const char* UNKNOWN_DEVICE_TEXT =
    "устройство не найдено на сервере, регистрируюсь заново";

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

std::optional<asio::ip::address> ip_literal(const std::string& host) {
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return address;
}

using Endpoints = std::vector<tcp::endpoint>;

// getaddrinfo's failures in the resolver's own words.
error_code lookup_error(int rc) {
  switch (rc) {
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_FAIL:
      return asio::error::no_recovery;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_SERVICE:
      return asio::error::service_not_found;
    case EAI_SYSTEM:
      return error_code(errno, boost::system::system_category());
    default:
      return asio::error::host_not_found;
  }
}

// Blocking; may take as long as the system's resolver likes.
std::pair<error_code, Endpoints> look_up(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return {lookup_error(rc), {}};
  Endpoints endpoints;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    endpoints.push_back(ep);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return {asio::error::host_not_found, {}};
  return {error_code{}, std::move(endpoints)};
}

// Finds the endpoints of a host. An IP literal needs no lookup; a name is looked up on a
// thread of its own, so a lookup that hangs holds up no other attempt, and the opening
// stops waiting for it when cut short. A lookup that ends after that is thrown away.
class Resolve {
 public:
  using Answer = asio::experimental::channel<void(error_code, Endpoints)>;

  explicit Resolve(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
  ~Resolve() { abandon(); }
  Resolve(const Resolve&) = delete;
  Resolve& operator=(const Resolve&) = delete;

  void start(const std::string& host, const std::string& port) {
    if (auto address = ip_literal(host)) {
      const auto number = static_cast<unsigned short>(std::strtoul(port.c_str(), nullptr, 10));
      state_->answer.try_send(error_code{}, Endpoints{tcp::endpoint(*address, number)});
      return;
    }
    std::thread([state = state_, host, port] {
      auto [ec, endpoints] = look_up(host, port);
      std::lock_guard lk(state->mu);
      if (state->abandoned) return;
      asio::post(state->answer.get_executor(), [state, ec = ec, endpoints = std::move(endpoints)] {
        state->answer.try_send(ec, std::move(endpoints));
      });
    }).detach();
  }
  Answer& answer() { return state_->answer; }
  // On the session's strand.
  void cancel() {
    abandon();
    state_->answer.cancel();
  }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : answer(ex, 1) {}
    std::mutex mu;
    bool abandoned = false;  // nobody waits for the answer any more
    Answer answer;
  };
  void abandon() {
    std::lock_guard lk(state_->mu);
    state_->abandoned = true;
  }
  std::shared_ptr<State> state_;
};

// Resolves, connects and shakes hands (TLS, then the upgrade) within the guard's
// deadlines; gives the first failure. The connect deadline is the guard's at the start.
template <class Ws>
asio::awaitable<error_code> open_link(Link<Ws>& link, const WsTarget& t, StepGuard& guard,
                                      Resolve& resolve, Clock::time_point upgrade_deadline,
                                      websocket::response_type& res) {
  // A cut closes the socket, but a step that had just succeeded must not go on.
  const auto cut = [&guard] { return guard.cut() != StepGuard::Cut::none; };
  resolve.start(t.host, t.port);
  auto [rec, endpoints] = co_await resolve.answer().async_receive(use_tuple);
  if (rec) co_return rec;
  if (cut()) co_return asio::error::operation_aborted;
  auto [cec, ep] = co_await beast::get_lowest_layer(link.ws).async_connect(endpoints, use_tuple);
  if (cec) co_return cec;
  if (cut()) co_return asio::error::operation_aborted;
  // A video frame goes out in several writes (the client masks it piecewise); without this,
  // the last piece waits for the relay's delayed acknowledgement of the first, ~40 ms.
  error_code nec;
  beast::get_lowest_layer(link.ws).socket().set_option(asio::ip::tcp::no_delay(true), nec);
  if constexpr (is_tls<Ws>) {
    auto [hec] = co_await link.ws.next_layer().next_layer().async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return hec;
    if (cut()) co_return asio::error::operation_aborted;
  }
  guard.set_deadline(upgrade_deadline);
  auto [wec] = co_await link.ws.async_handshake(res, t.host_header, t.target, use_tuple);
  if (!wec && cut()) co_return asio::error::operation_aborted;
  co_return wec;
}

// Opens the WebSocket at `t` and, once it is open, runs the message loop on it.
template <class Ws>
asio::awaitable<LinkResult> open_target(std::shared_ptr<Host> host, const RelayDeps& deps,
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
    auto& tls = link->ws.next_layer().next_layer();
    tls.set_verify_callback(ssl::host_name_verification(t.host));
    if (!ip_literal(t.host) && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
      co_return NO_CONNECTION_PREFIX + std::string("cannot set the TLS server name");
    }
  } else {
    link = std::make_shared<Link<Ws>>(ex, wake);
  }

  const auto begun = Clock::now();
  auto guard = StepGuard::start(ex, host, server, begun + deps.timeouts.connect);
  Resolve resolve(ex);
  guard->on_cut([link, &resolve] {
    resolve.cancel();
    error_code ignored;
    beast::get_lowest_layer(link->ws).socket().close(ignored);
  });
  websocket::response_type res;
  const error_code ec =
      co_await open_link(*link, t, *guard, resolve, begun + deps.timeouts.request, res);
  co_await guard->finish();

  switch (guard->cut()) {
    case StepGuard::Cut::settings:
      co_return std::nullopt;
    case StepGuard::Cut::time:
      co_return NO_CONNECTION_PREFIX + error_code(beast::error::timeout).message();
    case StepGuard::Cut::none:
      break;
  }
  // Only a declined upgrade has a status of the relay's; before that `res` holds none.
  if (ec == websocket::error::upgrade_declined) {
    if (res.result() == beast::http::status::unauthorized) {
      host->with_config([](Config& c) {
        c.id.reset();
        c.secret.reset();
      });
      host->save();
      co_return UNKNOWN_DEVICE_TEXT;
    }
    co_return NO_CONNECTION_PREFIX + ec.message() + ": HTTP status " +
        status_line(res.result_int());
  }
  if (ec) co_return NO_CONNECTION_PREFIX + ec.message();
  co_return co_await serve<Ws>(host, deps, std::move(link), std::move(server));
}

}  // namespace

asio::awaitable<LinkResult> open_and_serve(std::shared_ptr<Host> host, const RelayDeps& deps,
                                           Config c) {
  const std::string path =
      "/ws/host?id=" + std::to_string(c.id.value_or(0)) + "&secret=" + c.secret.value_or("");
  auto target = parse_ws_url(ws_url(c.server, path));
  if (auto* f = std::get_if<Failure>(&target)) co_return NO_CONNECTION_PREFIX + f->text;
  WsTarget t = std::get<WsTarget>(std::move(target));
  if (t.tls) co_return co_await open_target<TlsWs>(host, deps, std::move(t), c.server);
  co_return co_await open_target<PlainWs>(host, deps, std::move(t), c.server);
}

}  // namespace tovalin::link
