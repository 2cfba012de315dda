#pragma once

// One WebSocket of the relay, host or viewer, with its bounded send queue. Everything here
// runs on the relay's single event-loop thread.

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connection_count.hpp"
#include "limits.hpp"
#include "registry.hpp"

namespace tovalin::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Forwarded messages wait while this many bytes are queued for the receiving socket.
inline constexpr std::size_t SEND_QUEUE_BYTES = 1 << 20;
// Within that, what waits for a receiver (the relay's queue and the kernel's unsent and
// unacknowledged bytes together) is held to about this long of what it has been taking, but
// never below MIN_FORWARD_BYTES: a slow receiver's backlog then stays at the sender.
inline constexpr auto FORWARD_BACKLOG = std::chrono::milliseconds(500);
inline constexpr std::size_t MIN_FORWARD_BYTES = 64 * 1024;
// How long the receiver is watched for each figure of its rate.
inline constexpr auto RATE_WINDOW = std::chrono::milliseconds(250);
// Acknowledgements wake nothing: a sender held for room looks again this often.
inline constexpr auto ROOM_RECHECK = std::chrono::milliseconds(20);
// The relay's own messages never wait: they may go this far past the forwarding bound, and a
// peer that lets them pile up further is closed with an "error".
inline constexpr std::size_t OWN_MESSAGE_ROOM = 64 * 1024;
// The kernel keeps at most about this much of a socket's data unsent: what waits, waits in
// the queue above, where progress is seen, and a ping is never far behind the data on a slow
// link (the peer's pong is its sign of life).
inline constexpr int UNSENT_KERNEL_BYTES = 128 * 1024;
// Messages go out and come in in pieces of this size, so progress can be seen.
inline constexpr std::size_t WRITE_CHUNK = 256 * 1024;
inline constexpr std::size_t READ_CHUNK = 256 * 1024;
// How often a peer left unread while its partner drains is pinged.
inline constexpr auto HELD_PING = std::chrono::seconds(5);
// Until a viewer is admitted or a host accepted, reads go through a buffer this small.
inline constexpr std::size_t SMALL_READ_CHUNK = 4 * 1024;

struct Client {
  std::string ip;         // shown to the host and in the log
  std::string limit_key;  // what the rate limits count under
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  enum class Role { Host, Viewer };
  // Viewers go AwaitAuth → Checking → Waiting → Admitted; a host is Host; Done means the
  // peer is no longer part of any pairing (refused, replaced or gone).
  enum class State { AwaitAuth, Checking, Waiting, Admitted, Host, Done };

  Peer(asio::any_io_executor ex, Role role, Client client, Duration stall,
       ConnectionCount::Ticket unauthenticated)
      : role(role),
        client(std::move(client)),
        timer(ex),
        consent(ex),
        unauthenticated_(std::move(unauthenticated)),
        wake_(ex, asio::steady_timer::time_point::max()),
        grace_(ex),
        stall_(stall) {}
  virtual ~Peer() = default;

  const Role role;
  const Client client;
  State state = State::AwaitAuth;
  std::uint32_t host_id = 0;
  asio::steady_timer timer;    // viewer: the time limit for "auth", then the check's delay
  asio::steady_timer consent;  // viewer: the time limit for the host's answer
  // Viewer: the passcode's digest until it is checked, and whether it waits in its ID's
  // queue for that.
  std::optional<Digest> pending_pass;
  bool queued = false;

  bool gone() const { return gone_; }
  bool closing() const { return closing_ || gone_; }

  // An admitted viewer or accepted host: it no longer counts as unauthenticated and reads
  // through the roomy buffer.
  void authenticated() {
    unauthenticated_.release();
    roomy_ = true;
  }
  // Until then: whether the relay is answering a request of the peer's ("auth").
  void serving(bool on) { unauthenticated_.serving(on); }
  std::size_t read_chunk() const { return roomy_ ? READ_CHUNK : SMALL_READ_CHUNK; }

  // A message of the relay's own; never waits. When even the extra room is used up, what is
  // queued and not yet being written is dropped and the peer is closed with `error_text`.
  void send_text(std::string text, const std::string& error_text) {
    if (closing()) return;
    if (queued_bytes_ + text.size() > SEND_QUEUE_BYTES + OWN_MESSAGE_ROOM) {
      drop_unsent();
      enqueue(true, error_text);
      close_after_queue(websocket::close_code::policy_error);
      return;
    }
    enqueue(true, std::move(text));
  }

  // Waits while the queue holds the forwarding bound. False when the peer closes, or when its
  // queue made no progress for the stall time: the peer is then stalled() and must be failed.
  // `sender`, whose reading waits meanwhile, is held (Peer::hold) for as long.
  asio::awaitable<bool> wait_for_room(Peer& sender) {
    auto self = shared_from_this();
    bool held = false;
    TimePoint next_ping{};
    bool ok = true;
    for (;;) {
      if (closing() || backlog() < forward_bound()) break;
      const TimePoint now = Clock::now();
      if (!held) {
        held = true;
        sender.hold(true);
        next_ping = now + HELD_PING;
      } else if (now >= next_ping) {
        sender.keep_alive();
        next_ping = now + HELD_PING;
      }
      const TimePoint deadline = last_progress_ + stall_;
      if (now >= deadline) {
        stalled_ = true;
        ok = false;
        break;
      }
      asio::steady_timer wait(wake_.get_executor(),
                              std::min({deadline, next_ping, now + ROOM_RECHECK}));
      room_waiters_.push_back(&wait);
      co_await wait.async_wait(use_tuple);
      std::erase(room_waiters_, &wait);
    }
    if (held) sender.hold(false);
    co_return ok && !closing();
  }

  // While the relay itself leaves a peer unread (its partner drains), that silence is not the
  // peer's: the stream's idle time-out, which counts only what is read, is off, and the peer
  // gets a ping every HELD_PING so that it sees the relay alive.
  virtual void hold(bool on) = 0;
  virtual void keep_alive() = 0;
  bool stalled() const { return stalled_; }

  // What waits for the receiver: the relay's unsent bytes and the kernel's. The kernel's queue
  // shrinking counts as progress, and while the receiver is backlogged its rate is measured.
  std::size_t backlog() {
    const std::size_t kernel = kernel_queued();
    const TimePoint now = Clock::now();
    if (kernel < last_kernel_) last_progress_ = now;
    last_kernel_ = kernel;
    const std::uint64_t taken = written_ > kernel ? written_ - kernel : 0;
    if (now - rate_since_ >= RATE_WINDOW) {
      const double secs = std::chrono::duration<double>(now - rate_since_).count();
      const double seen = static_cast<double>(taken - std::min(taken, rate_taken_)) / secs;
      // Only a backlogged receiver shows its full rate; an idle one may only raise it.
      if (rate_busy_) {
        rate_ = rate_ > 0 ? (rate_ + seen) / 2 : seen;
      } else if (rate_ > 0) {
        rate_ = std::max(rate_, seen);
      }
      rate_since_ = now;
      rate_taken_ = taken;
      rate_busy_ = true;
    }
    const std::size_t unsent = queued_bytes_ - written_off_;
    if (kernel == 0 && unsent == 0) rate_busy_ = false;
    return unsent + kernel;
  }

  // The backlog at which forwarding to this peer waits: about FORWARD_BACKLOG of its measured
  // rate; until that is known, SEND_QUEUE_BYTES.
  std::size_t forward_bound() const {
    if (rate_ <= 0) return SEND_QUEUE_BYTES;
    const double b = rate_ * std::chrono::duration<double>(FORWARD_BACKLOG).count();
    return static_cast<std::size_t>(
        std::clamp(b, double(MIN_FORWARD_BYTES), double(SEND_QUEUE_BYTES)));
  }

  // A message passed on from the other side, whose sender waited for room before reading it.
  void pass_on(bool text, std::string data) {
    if (!closing()) enqueue(text, std::move(data));
  }

  // Ends the peer with `error_text` as its last message: what is queued and not yet being
  // written is dropped. A peer that does not take even that within `grace` is cut off.
  void fail(std::string error_text, Duration grace) {
    if (closing()) return;
    drop_unsent();
    enqueue(true, std::move(error_text));
    close_after_queue(websocket::close_code::policy_error);
    grace_.expires_after(grace);
    grace_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto p = weak.lock(); p && !ec) p->abort();
    });
  }

  // Sends what is queued, then the closing handshake.
  void close_after_queue(websocket::close_code code = websocket::close_code::normal) {
    if (closing()) return;
    closing_ = true;
    close_code_ = code;
    wake_.cancel();
    notify_room();
  }

  // True once the WebSocket has failed (the peer broke the protocol) while its read still
  // waits for the closing handshake.
  virtual bool broken() const = 0;

  // Ends the connection at once, dropping what is queued.
  void abort() {
    if (gone_) return;
    gone_ = true;
    wake_.cancel();
    grace_.cancel();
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
  // Bytes the kernel holds for the socket, unsent or unacknowledged (0 when unknown).
  virtual std::size_t kernel_queued() const = 0;

  void enqueue(bool text, std::string data) {
    if (queue_.empty()) last_progress_ = Clock::now();
    queued_bytes_ += data.size();
    queue_.push_back(Item{text, std::move(data)});
    wake_.cancel();
  }

  // Keeps only the message being written, if any.
  void drop_unsent() {
    const std::size_t keep = writing_ ? 1 : 0;
    while (queue_.size() > keep) {
      queued_bytes_ -= queue_.back().data.size();
      queue_.pop_back();
    }
  }

  void notify_room() {
    for (auto* w : room_waiters_) w->cancel();
  }

  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool gone_ = false;
  bool roomy_ = false;
  websocket::close_code close_code_ = websocket::close_code::normal;
  ConnectionCount::Ticket unauthenticated_;
  asio::steady_timer wake_;
  asio::steady_timer grace_;
  bool stalled_ = false;
  std::vector<asio::steady_timer*> room_waiters_;
  TimePoint last_progress_ = Clock::now();
  Duration stall_;
  // Bytes handed to the socket in all, and of the message being written.
  std::uint64_t written_ = 0;
  std::size_t written_off_ = 0;
  std::size_t last_kernel_ = 0;
  // The receiver's rate (bytes/s, 0 while unknown) and the window it is being measured over.
  double rate_ = 0;
  TimePoint rate_since_ = Clock::now();
  std::uint64_t rate_taken_ = 0;
  bool rate_busy_ = false;
};

template <class Stream>
class WsPeer final : public Peer {
 public:
  WsPeer(websocket::stream<Stream> ws, Role role, Client client, Duration stall,
         ConnectionCount::Ticket unauthenticated)
      : Peer(ws.get_executor(), role, std::move(client), stall, std::move(unauthenticated)),
        ws(std::move(ws)) {}

  websocket::stream<Stream> ws;
  beast::flat_buffer piece;
  Duration held_idle_{};
  bool pinging_ = false;

  bool broken() const override { return !closing() && !ws.is_open(); }  // one piece of an incoming message, read_chunk() at most

  void hold(bool on) override {
    websocket::stream_base::timeout t{};
    ws.get_option(t);
    if (on) {
      held_idle_ = t.idle_timeout;
      t.idle_timeout = websocket::stream_base::none();
    } else {
      t.idle_timeout = held_idle_;
    }
    ws.set_option(t);
  }

  void keep_alive() override {
    if (closing() || pinging_) return;
    pinging_ = true;
    asio::co_spawn(
        ws.get_executor(),
        [](std::shared_ptr<WsPeer> self) -> asio::awaitable<void> {
          co_await self->ws.async_ping({}, use_tuple);
          self->pinging_ = false;
        }(std::static_pointer_cast<WsPeer>(shared_from_this())),
        [](std::exception_ptr) {});
  }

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
      writing_ = true;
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
        written_ += n;
        written_off_ = off;
        last_progress_ = Clock::now();
      } while (off < item.data.size());
      writing_ = false;
      written_off_ = 0;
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

  std::size_t kernel_queued() const override {
    int n = 0;
    auto& s = beast::get_lowest_layer(const_cast<websocket::stream<Stream>&>(ws)).socket();
    if (!s.is_open() || ::ioctl(s.native_handle(), TIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
  }
};

}  // namespace tovalin::relay
