// The WebSocket side: the upgrade of host and viewer sockets, and their read loops.

#include <openssl/crypto.h>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "close_guard.hpp"
#include "protocol.hpp"
#include "relay_impl.hpp"

namespace tovalin::relay {

using namespace std::chrono_literals;

namespace {

constexpr auto WS_HANDSHAKE_TIMEOUT = 15s;
// Once open, the closing handshake, also the one after a protocol error, gets this long:
// until it ends the peer still counts as connected.
constexpr auto WS_CLOSE_TIMEOUT = 2s;
// How often paired peers are looked at for a broken protocol.
constexpr auto BROKEN_WATCH = 1s;

template <class Stream>
asio::awaitable<void> refuse_upgrade(Stream& stream, const Request& req, http::status status,
                                     std::string_view text) {
  auto res = html_response(req, status, text);
  res.keep_alive(false);
  co_await http::async_write(stream, res, use_tuple);
}

}  // namespace

template <class Stream>
asio::awaitable<void> Relay::Impl::upgrade(Stream stream, Request req, Client client,
                                           ConnectionCount::Ticket ticket) {
  const Target target = split_target(req.target());
  std::optional<HostQuery> query;
  Peer::Role role = Peer::Role::Viewer;
  if (target.path == "/ws/host") {
    role = Peer::Role::Host;
    query = parse_host_query(target.query);
    if (query) expire_registrations();
    if (!query || !registry.verify(query->id, query->secret)) {
      log("host connection refused from ", client.ip,
          query ? ": unknown computer " + std::to_string(query->id) + " or wrong secret"
                : std::string(": malformed credentials"));
      co_await refuse_upgrade(stream, req, http::status::unauthorized, "Устройство не найдено");
      co_return;
    }
    if (!query->secret.empty()) OPENSSL_cleanse(query->secret.data(), query->secret.size());
  } else if (target.path != "/ws/view") {
    co_await refuse_upgrade(stream, req, http::status::not_found, "Не найдено");
    co_return;
  }

  // The request was read from `stream` itself: only WebSocket bytes go through the guard.
  websocket::stream<CloseGuardStream<Stream>> ws(std::move(stream));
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
  timeouts.handshake_timeout = WS_CLOSE_TIMEOUT;
  ws.set_option(timeouts);

  auto peer = std::make_shared<WsPeer<CloseGuardStream<Stream>>>(
      std::move(ws), role, std::move(client), options.stall_timeout, std::move(ticket));
  asio::co_spawn(ioc, peer->writer(), swallow);
  if (role == Peer::Role::Host) {
    host_seen(query->id);
    peer->authenticated();
    host_connected(peer, query->id);
  } else {
    peer->serving(false);  // until its "auth"
    viewer_connected(peer);
  }
  co_await run_peer(peer);
}

template asio::awaitable<void> Relay::Impl::upgrade(PlainStream, Request, Client,
                                                    ConnectionCount::Ticket);
template asio::awaitable<void> Relay::Impl::upgrade(TlsStream, Request, Client,
                                                    ConnectionCount::Ticket);

// Reads one message into `data`. A binary message the peer may not send now is refused at
// its first piece (viewer) or read and thrown away without being kept (host). Pieces land in
// the peer's read buffer first, so each system call can take a large piece once the peer is
// trusted, and are then copied into a string of the message's own size.
template <class Stream>
asio::awaitable<ReadResult> Relay::Impl::read_message(WsPeer<Stream>& peer, std::string& data,
                                                      bool& text, bool& discarded) {
  data.clear();
  discarded = false;
  std::size_t total = 0;
  bool first = true;
  for (;;) {
    peer.piece.clear();
    auto [ec, n] = co_await peer.ws.async_read_some(peer.piece, peer.read_chunk(), use_tuple);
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

std::shared_ptr<Peer> Relay::Impl::partner_of(const Peer& peer) {
  auto it = hosts.find(peer.host_id);
  if (it == hosts.end()) return nullptr;
  if (peer.role == Peer::Role::Host) {
    return peer.state == Peer::State::Host ? it->second.admitted : nullptr;
  }
  return peer.state == Peer::State::Admitted ? it->second.socket : nullptr;
}

bool Relay::Impl::binary_wanted(const Peer& peer) {
  auto it = hosts.find(peer.host_id);
  if (it == hosts.end()) return false;
  if (peer.role == Peer::Role::Host) return peer.state == Peer::State::Host && it->second.admitted;
  return peer.state == Peer::State::Admitted;
}

// A peer that breaks the protocol is answered with a close by the WebSocket layer, whose read
// then waits for the closing handshake without saying so; its partner must not wait with it.
asio::awaitable<void> Relay::Impl::broken_watch() {
  asio::steady_timer timer(ioc);
  for (;;) {
    timer.expires_after(BROKEN_WATCH);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    std::vector<std::shared_ptr<Peer>> broken;
    for (const auto& [id, slot] : hosts) {
      for (const auto* p : {&slot.socket, &slot.admitted}) {
        if (*p && (*p)->broken()) broken.push_back(*p);
      }
    }
    for (const auto& p : broken) {
      peer_closed(p);
      p->abort();
    }
  }
}

template <class Stream>
asio::awaitable<void> Relay::Impl::run_peer(std::shared_ptr<WsPeer<Stream>> peer) {
  std::string data;
  bool text = false;
  bool discarded = false;
  while (!peer->closing()) {
    // The next message is read only once the partner can take it, so at most one message
    // per direction waits beyond the partner's queue bound.
    if (auto partner = partner_of(*peer)) {
      if (!co_await partner->wait_for_room(*peer) && partner->stalled()) drop_slow(partner);
      if (peer->closing()) break;
    }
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
      host_message(peer, text, std::move(data));
    } else {
      viewer_message(peer, text, std::move(data));
    }
    data = std::string();
  }
  peer_closed(peer);
  // A closing peer is still read, and what it sends thrown away, until the closing
  // handshake ends the stream.
  while (!peer->gone()) {
    peer->piece.clear();
    auto [ec, n] = co_await peer->ws.async_read_some(peer->piece, peer->read_chunk(), use_tuple);
    if (ec) break;
  }
  peer->abort();
}

}  // namespace tovalin::relay
