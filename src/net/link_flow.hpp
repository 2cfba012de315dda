#pragma once

// How bytes move on an open host link: the reader, the paced writer, the host's pings and
// the watch over the link's liveness. Everything here runs on the session's strand.
//
// The relay answers a ping only once it has read everything sent before it, so a pong
// whose payload is the count of message bytes written when the ping went out confirms
// those bytes end to end, whatever a socket or a buffering hop in between has taken.
// Writing keeps the unconfirmed bytes under a window sized by how fast pongs come back,
// so that a slow uplink holds a fraction of a second of data, not minutes of it.

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/link_socket.hpp"

namespace tovalin::link {

// A whole T_FILE (type byte, name length, the longest name, MAX_FILE of data) must fit.
inline constexpr std::size_t MAX_INCOMING_MESSAGE = 3 + 65'535 + MAX_FILE;
// What one read of a message piece may add; the text limit is checked after each.
inline constexpr std::size_t READ_PIECE = 64 * 1024;
// What one write hands to the socket; the window is looked at before each.
inline constexpr std::size_t WRITE_PIECE = 16 * 1024;
// Text messages the reader keeps for a busy loop before it waits for it.
inline constexpr std::size_t TEXT_BACKLOG = 32;
// The window of unconfirmed bytes: where it starts and its bounds. It shrinks while pongs
// take longer than SLOW_PONG and grows while a fuller window still comes back sooner.
inline constexpr std::uint64_t FIRST_WINDOW = 64 * 1024;
inline constexpr std::uint64_t MIN_WINDOW = 16 * 1024;
inline constexpr std::uint64_t MAX_WINDOW = 8 * 1024 * 1024;
inline constexpr auto SLOW_PONG = std::chrono::milliseconds(300);
// How often the settings are looked at while a send keeps the loop from them.
inline constexpr auto SETTINGS_LOOK = std::chrono::milliseconds(250);

// Reads the next whole message piece by piece; a text message longer than
// MAX_TEXT_MESSAGE fails as one past the stream's own limit does.
template <class Ws>
asio::awaitable<error_code> read_message(Link<Ws>& link, beast::flat_buffer& buf) {
  auto& ws = link.ws;
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(buf, READ_PIECE, use_tuple);
    if (ec) co_return ec;
    link.received = Clock::now();
    if (ws.got_text() && buf.size() > MAX_TEXT_MESSAGE) co_return websocket::error::message_too_big;
    if (ws.is_message_done()) co_return error_code{};
  }
}

// Reads for the whole session, so that the viewer's input is never held behind a send:
// binary messages are handed on at once, text messages wait in the inbox for the loop
// (the reader waits while TEXT_BACKLOG of them do). A read failure ends the reading.
template <class Ws>
asio::awaitable<void> read_messages(std::shared_ptr<Link<Ws>> link) {
  try {
    for (;;) {
      beast::flat_buffer buf;
      const error_code ec = co_await read_message(*link, buf);
      if (ec) {
        link->inbox.push_back(Incoming{ec, false, {}});
        link->wake->notify();
        break;
      }
      auto data = buf.cdata();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      Bytes bytes(p, p + data.size());
      if (!link->ws.got_text()) {
        if (link->on_binary) link->on_binary(std::move(bytes));
        continue;
      }
      link->inbox.push_back(Incoming{{}, true, std::move(bytes)});
      link->wake->notify();
      bool stopped = false;
      while (link->inbox.size() >= TEXT_BACKLOG && !stopped) {
        auto [taken_ec] = co_await link->taken.async_receive(use_tuple);
        stopped = static_cast<bool>(taken_ec);
      }
      if (stopped) break;
    }
  } catch (const std::exception&) {
    link->inbox.push_back(Incoming{asio::error::no_memory, false, {}});
  }
  link->reader_ended = true;
  link->wake->notify();
  link->reader_done.try_send(error_code{});
}

template <class Ws>
asio::awaitable<void> write_ping(std::shared_ptr<Link<Ws>> link, std::uint64_t mark) {
  websocket::ping_data payload;
  for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(static_cast<char>(mark >> shift));
  co_await link->ws.async_ping(payload, use_tuple);
  link->pinging = false;
  link->watch_wake->notify();
}

// Sends a ping carrying the bytes written so far, unless one still waits for its pong.
template <class Ws>
void ping(const std::shared_ptr<Link<Ws>>& link) {
  if (link->ping_out || link->pinging || link->cut != LinkCut::none) return;
  link->ping_out = PingOut{link->written, link->in_flight(), Clock::now()};
  link->pinging = true;
  asio::co_spawn(link->ws.get_executor(), write_ping(link, link->written),
                 [](std::exception_ptr) {});
}

// A control frame from the relay: every one shows the relay alive; a pong of the host's
// ping confirms the bytes written before that ping and resizes the window.
template <class Ws>
void on_control(const std::shared_ptr<Link<Ws>>& link, websocket::frame_type kind,
                beast::string_view payload) {
  const auto now = Clock::now();
  link->received = now;
  if (kind != websocket::frame_type::pong || payload.size() != 8 || !link->ping_out) return;
  std::uint64_t mark = 0;
  for (const char c : payload) mark = (mark << 8) | static_cast<std::uint8_t>(c);
  const PingOut out = *link->ping_out;
  if (mark != out.mark) return;
  link->ping_out.reset();
  link->confirmed = std::max(link->confirmed, std::min(mark, link->written));
  if (now - out.sent > SLOW_PONG) {
    link->window = std::max(MIN_WINDOW, link->window * 3 / 4);
  } else if (out.in_flight * 2 >= link->window) {
    link->window = std::min(MAX_WINDOW, link->window * 3 / 2);
  }
  link->wake->notify();
  if (link->in_flight() > 0) ping(link);
}

// Writes one whole message piece by piece; before each piece, waits while the window is
// full. A cut of the link ends the wait, and the send fails.
template <class Ws>
asio::awaitable<std::optional<Failure>> send(std::shared_ptr<Link<Ws>> link, bool text,
                                             asio::const_buffer data) {
  auto& ws = link->ws;
  if (text) {
    ws.text(true);
  } else {
    ws.binary(true);
  }
  link->sending = true;
  link->watch_wake->notify();
  error_code ec;
  do {
    while (link->in_flight() >= link->window && link->cut == LinkCut::none) {
      co_await link->wake->wait_until(Clock::now() + SETTINGS_LOOK);
    }
    if (link->cut != LinkCut::none) {
      ec = asio::error::operation_aborted;
      break;
    }
    const std::size_t n = std::min(data.size(), WRITE_PIECE);
    const bool last = n == data.size();
    auto [wec, written] = co_await ws.async_write_some(last, asio::buffer(data.data(), n), use_tuple);
    ec = wec;
    if (ec) break;
    link->written += n;
    ping(link);
    data += n;
  } while (data.size() > 0);
  link->sending = false;
  if (ec) co_return Failure{ec.message()};
  co_return std::nullopt;
}

// Watches an open link until told to stop: closes the socket when nothing has come from
// the relay for the idle time, pings once nothing has come for a quarter of it, and while
// a send keeps the loop busy, closes it within SETTINGS_LOOK of a change that ends the
// session (taking that change's wake-up, as the loop would).
template <class Ws>
asio::awaitable<void> watch_link(std::shared_ptr<Link<Ws>> link, std::shared_ptr<Host> host,
                                 std::string server, std::chrono::milliseconds idle) {
  const auto quiet = idle / 4;
  const auto cut = [&](LinkCut why) {
    link->cut = why;
    error_code ignored;
    beast::get_lowest_layer(link->ws).socket().close(ignored);
    link->wake->notify();
  };
  while (!link->watch_stop) {
    const auto now = Clock::now();
    if (link->sending) {
      const Config c = host->config_copy();
      if (!c.enabled || c.server != server) {
        host->changed.try_take();
        cut(LinkCut::settings);
        break;
      }
    }
    if (now - link->received >= idle) {
      cut(LinkCut::idle);
      break;
    }
    auto next = link->received + idle;
    if (now - link->received >= quiet) {
      ping(link);
      next = std::min(next, now + quiet);
    } else {
      next = std::min(next, link->received + quiet);
    }
    if (link->sending) next = std::min(next, now + SETTINGS_LOOK);
    co_await link->watch_wake->wait_until(next);
  }
  link->watch_done.try_send(error_code{});
}

}  // namespace tovalin::link
