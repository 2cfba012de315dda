#pragma once

// The relay's inside, shared by its parts: accepting (server.cpp), HTTP serving (http.cpp),
// WebSocket sessions (sessions.cpp) and admission and pairing (admission.cpp).

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "limits.hpp"
#include "peer.hpp"
#include "registry.hpp"
#include "server.hpp"

namespace tovalin::relay {

namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;

inline constexpr std::string_view SERVER_NAME = "tovalin-relay";

inline constexpr std::string_view TEXT_NOT_CONNECTED = "компьютер не в сети";
inline constexpr std::string_view TEXT_NO_PASSCODE = "на этом компьютере ещё не задан пасскод";
inline constexpr std::string_view TEXT_WRONG_PASSCODE = "неверный пасскод";
inline constexpr std::string_view TEXT_DENIED = "в подключении отказано";
inline constexpr std::string_view TEXT_NO_ANSWER = "компьютер не ответил на запрос";
inline constexpr std::string_view TEXT_TOO_MANY = "слишком много попыток, попробуйте позже";
inline constexpr std::string_view TEXT_REPLACED = "запрос заменён новым подключением";
inline constexpr std::string_view TEXT_BAD_REQUEST = "неверный запрос";
inline constexpr std::string_view TEXT_TOO_BIG = "сообщение слишком большое";
inline constexpr std::string_view TEXT_AUTH_TIMEOUT = "не получен запрос на подключение";
inline constexpr std::string_view TEXT_TOO_SLOW = "соединение слишком медленное";

void log_to_stderr(std::string_view line);
// Top of every detached coroutine: nothing escapes it.
void swallow(std::exception_ptr e);

// A JSON reply with the relay's usual headers, never cached.
http::response<http::string_body> json_response(const Request& req, http::status status,
                                                std::string body);
// A short HTML page holding `message`, with the relay's usual headers.
http::response<http::string_body> html_response(const Request& req, http::status status,
                                                std::string_view message);

enum class ReadResult { Message, TooBig, Unexpected, Closed };

struct HostSlot {
  std::shared_ptr<Peer> socket;  // the current connection, or none while offline
  std::optional<Digest> pass;    // SHA-256 of the last "setpass"
  std::shared_ptr<Peer> waiting;
  std::shared_ptr<Peer> admitted;
};

// The attempts on one computer ID that wait for its next check, in the order they came, each
// with the place its address holds in the line.
struct CheckQueue {
  explicit CheckQueue(asio::io_context& ioc) : timer(ioc) {}
  struct Waiting {
    std::weak_ptr<Peer> peer;
    TimePoint place;
  };
  std::vector<Waiting> waiting;
  asio::steady_timer timer;
  bool armed = false;
};

struct Relay::Impl {
  Impl(RelayOptions o, Registry r, StateLock lock);

  asio::io_context ioc{1};
  RelayOptions options;
  StateLock state_lock;
  Registry registry;
  GuessGuard guard;
  RegisterLimiter register_limit;
  ConnectionCount unauthenticated;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> pages;  // key: mime, body
  std::map<std::uint32_t, HostSlot> hosts;
  std::map<std::uint32_t, std::unique_ptr<CheckQueue>> check_queues;

  // Saving: changes are numbered; one save runs at a time and takes every change made
  // before it started.
  struct SaveWaiter {
    std::uint64_t change;
    asio::steady_timer* wake;
    bool done = false;
    bool ok = false;
    std::string error;
  };
  std::uint64_t change_count = 0;
  std::uint64_t saved_count = 0;
  bool saving = false;
  bool save_retry_armed = false;
  std::string last_save_error;
  std::vector<SaveWaiter*> save_waiters;
  asio::steady_timer save_retry{ioc};
  // The saver thread; last, so that it is joined before the rest goes.
  asio::thread_pool saver{1};

  template <class... Parts>
  void log(const Parts&... parts) {
    std::string line;
    (line.append(parts), ...);
    options.log(line);
  }
  Day today() const { return options.today(); }

  // ---- accepting (server.cpp) ----
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_socket(tcp::socket socket, ConnectionCount::Ticket ticket);

  // ---- HTTP (http.cpp) ----
  template <class Stream>
  asio::awaitable<void> serve_http(Stream stream, Client client, ConnectionCount::Ticket ticket);
  // Every request but a registration.
  http::response<http::string_body> respond(const Request& req);

  // ---- registrations (state.cpp) ----
  asio::awaitable<http::response<http::string_body>> register_host(const Request& req,
                                                                   const Client& client);
  // Frees the registrations unseen for too long, and with them all that was kept for their
  // IDs; connected hosts count as seen.
  void expire_registrations();
  // The host of `id` is connected today.
  void host_seen(std::uint32_t id);
  void mark_connected_seen();
  asio::awaitable<void> sweep_loop();
  // Notes a change of the registry and starts its save unless one is running, in which
  // case the next save takes this change too. Gives the change's number.
  std::uint64_t registry_changed();
  // Waits until change `change` is on disk; false, with `error` set, when its save failed or
  // did not end in time.
  asio::awaitable<bool> saved(std::uint64_t change, std::string* error);
  void start_save();
  void save_done(std::uint64_t change, bool ok, std::string error);
  // After the event loop: connected hosts are seen today and the last changes written.
  void wind_up();

  // ---- WebSocket sessions (sessions.cpp) ----
  template <class Stream>
  asio::awaitable<void> upgrade(Stream stream, Request req, Client client,
                                ConnectionCount::Ticket ticket);
  template <class Stream>
  asio::awaitable<ReadResult> read_message(WsPeer<Stream>& peer, std::string& data, bool& text,
                                           bool& discarded);
  template <class Stream>
  asio::awaitable<void> run_peer(std::shared_ptr<WsPeer<Stream>> peer);
  bool binary_wanted(const Peer& peer);
  asio::awaitable<void> broken_watch();
  // The peer that `peer`'s binary messages go to, if any.
  std::shared_ptr<Peer> partner_of(const Peer& peer);

  // ---- admission and pairing (admission.cpp) ----
  // A message of the relay's own to `peer`, which is closed with an "error" if it cannot
  // take it.
  void say(Peer& peer, std::string text);
  void end_viewers(HostSlot& slot);
  void host_connected(const std::shared_ptr<Peer>& peer, std::uint32_t id);
  void viewer_connected(const std::shared_ptr<Peer>& viewer);
  // The peer has gone, or (`slow`) is being dropped for a queue that made no progress.
  void peer_closed(const std::shared_ptr<Peer>& peer, bool slow = false);
  // Ends a peer whose queue stalled: it gets an "error", its partner hears of it at once.
  void drop_slow(const std::shared_ptr<Peer>& peer);
  void refuse(const std::shared_ptr<Peer>& viewer, std::string_view text, std::string_view why);
  void admit(HostSlot& slot);
  void announce(HostSlot& slot);
  void host_message(const std::shared_ptr<Peer>& host, bool text, std::string data);
  void viewer_message(const std::shared_ptr<Peer>& viewer, bool text, std::string data);
  std::optional<std::pair<std::string_view, std::string_view>> cannot_check(const Peer& viewer,
                                                                            std::uint32_t id);
  void start_check(const std::shared_ptr<Peer>& viewer, std::uint32_t id, std::string pass);
  void arm_queue(std::uint32_t id, TimePoint due);
  void run_queue(std::uint32_t id);
  // The attempt is no longer waiting; `gave_up` when its viewer left first.
  void leave_queue(Peer& viewer, bool gave_up = false);
  void check(const std::shared_ptr<Peer>& viewer);
  void consent_expired(const std::shared_ptr<Peer>& viewer);
};

}  // namespace tovalin::relay
