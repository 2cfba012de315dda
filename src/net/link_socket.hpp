#pragma once

// The host WebSocket, plain or TLS, and what its opening and its message loop share.

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/bytes.hpp"
#include "net/link_wake.hpp"
#include "net/skip_interim.hpp"

namespace tovalin::link {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

using PlainWs = websocket::stream<SkipInterim<beast::tcp_stream>>;
using TlsWs = websocket::stream<SkipInterim<beast::ssl_stream<beast::tcp_stream>>>;

template <class Ws>
constexpr bool is_tls = std::is_same_v<Ws, TlsWs>;

// One message from the relay as the reader left it for the loop.
struct Incoming {
  error_code ec;  // set once; the reader has stopped then
  bool text = false;
  Bytes data;
};

// Why the link's watch closed the socket.
enum class LinkCut { none, idle, settings };

// The host's ping that waits for its pong: the relay answers it only after it has read
// everything written before it, so the pong tells what the relay has taken.
struct PingOut {
  std::uint64_t mark = 0;      // message bytes written when it went out (its payload)
  std::uint64_t in_flight = 0;  // of those, not yet confirmed then
  Clock::time_point sent;
};

// The WebSocket and what the loop, its reader and its watch share. Used only on the
// session's strand.
template <class Ws>
struct Link {
  template <class... Args>
  Link(const asio::any_io_executor& ex, std::shared_ptr<WakeUp> w, Args&&... args)
      : ws(ex, std::forward<Args>(args)...),
        taken(ex, 1),
        reader_done(ex, 1),
        wake(std::move(w)),
        watch_wake(std::make_shared<WakeUp>(ex)),
        watch_done(ex, 1) {}

  std::shared_ptr<ssl::context> tls;  // declared first: outlives the stream
  Ws ws;
  // Text messages (and the read failure that ends the reader) waiting for the loop.
  std::deque<Incoming> inbox;
  // The loop's signal that it took from the inbox; closed to stop the reader.
  asio::experimental::channel<void(error_code)> taken;
  asio::experimental::channel<void(error_code)> reader_done;
  std::shared_ptr<WakeUp> wake;
  // Binary messages go here as they are read, also while the loop is busy with a send.
  std::function<void(Bytes)> on_binary;
  bool close_received = false;  // the relay's Close frame arrived
  bool reader_ended = false;

  // Liveness: the last moment a byte or a control frame from the relay arrived.
  Clock::time_point received = Clock::now();
  // Bytes in flight: message bytes written, and of those, the ones the relay's pongs
  // confirm it has read. Writing waits while the difference reaches the window.
  std::uint64_t written = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t window = 0;
  std::optional<PingOut> ping_out;
  bool pinging = false;  // a ping of the host's is being written
  bool sending = false;  // a message is being written
  LinkCut cut = LinkCut::none;
  bool watch_stop = false;
  std::shared_ptr<WakeUp> watch_wake;
  asio::experimental::channel<void(error_code)> watch_done;

  std::uint64_t in_flight() const { return written - confirmed; }
};

// Runs the message loop on an open link until the session ends.
template <class Ws>
asio::awaitable<LinkResult> serve(std::shared_ptr<Host> host, const RelayDeps& deps,
                                  std::shared_ptr<Link<Ws>> link, std::string server);

extern template asio::awaitable<LinkResult> serve<PlainWs>(std::shared_ptr<Host>, const RelayDeps&,
                                                           std::shared_ptr<Link<PlainWs>>,
                                                           std::string);
extern template asio::awaitable<LinkResult> serve<TlsWs>(std::shared_ptr<Host>, const RelayDeps&,
                                                         std::shared_ptr<Link<TlsWs>>, std::string);

}  // namespace tovalin::link
