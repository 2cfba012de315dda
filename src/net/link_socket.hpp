#pragma once

// The host WebSocket, plain or TLS, and what its opening and its message loop share.

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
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
  std::optional<Incoming> slot;
  // The loop's signal that the slot was emptied; closed to stop the reader.
  asio::experimental::channel<void(error_code)> taken;
  asio::experimental::channel<void(error_code)> reader_done;
  std::shared_ptr<WakeUp> wake;
  bool close_received = false;  // the relay's Close frame arrived
  bool reader_ended = false;

  // Liveness: the last moment a byte of a message or a control frame from the relay was
  // received, or a piece of a message to it was written. The host's own pings do not count.
  Clock::time_point moved = Clock::now();
  bool sending = false;  // a message is being written
  std::uint64_t message_mark = 0;  // the socket's byte count at the end of the last piece written
  bool pinging = false;  // a ping of the host's is being written
  LinkCut cut = LinkCut::none;
  bool watch_stop = false;
  std::shared_ptr<WakeUp> watch_wake;
  asio::experimental::channel<void(error_code)> watch_done;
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
