#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <iostream>
#include <mutex>
#include <random>

#include "common/json_text.hpp"
#include "net/link_socket.hpp"
#include "platform/socket_progress.hpp"

namespace tovalin::link {

namespace {

// A whole T_FILE (type byte, name length, the longest name, MAX_FILE of data) must fit.
constexpr std::size_t MAX_INCOMING_MESSAGE = 3 + 65'535 + MAX_FILE;
// What one read of a message piece may add; the text limit is checked after each.
constexpr std::size_t READ_PIECE = 64 * 1024;
// What one write hands to the socket. Each piece written counts as the link moving, so
// a long send on a slow uplink keeps the link alive.
constexpr std::size_t WRITE_PIECE = 64 * 1024;
// How often the settings and the socket's progress are looked at while a send keeps the
// loop from them or the socket still holds bytes for the relay.
constexpr auto SETTINGS_LOOK = std::chrono::milliseconds(250);

constexpr const char* ALLOW_TEXT = R"({"t":"allow"})";
constexpr const char* DENY_TEXT = R"({"t":"deny"})";
constexpr const char* CLOSED_TEXT = "соединение закрыто";
constexpr const char* DEFAULT_ERROR_TEXT = "ошибка";
constexpr const char* UNKNOWN_ADDRESS = "?";
constexpr const char* DOWNLOADS_SUBFOLDER = "tovalin";

// Reads the next whole message piece by piece; a text message longer than
// MAX_TEXT_MESSAGE fails as one past the stream's own limit does.
template <class Ws>
asio::awaitable<error_code> read_message(Link<Ws>& link, beast::flat_buffer& buf) {
  auto& ws = link.ws;
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(buf, READ_PIECE, use_tuple);
    if (ec) co_return ec;
    link.moved = Clock::now();
    if (ws.got_text() && buf.size() > MAX_TEXT_MESSAGE) co_return websocket::error::message_too_big;
    if (ws.is_message_done()) co_return error_code{};
  }
}

// Reads one message at a time into the slot and waits until the loop took it, so
// nothing is read that the loop has not asked for, save the one message in the slot.
template <class Ws>
asio::awaitable<void> read_messages(std::shared_ptr<Link<Ws>> link) {
  try {
    for (;;) {
      beast::flat_buffer buf;
      const error_code ec = co_await read_message(*link, buf);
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
  }
  link->reader_ended = true;
  link->wake->notify();
  link->reader_done.try_send(error_code{});
}

// Writes one whole message piece by piece, each piece counting as progress.
template <class Ws>
asio::awaitable<std::optional<Failure>> send(Link<Ws>& link, bool text, asio::const_buffer data) {
  auto& ws = link.ws;
  if (text) {
    ws.text(true);
  } else {
    ws.binary(true);
  }
  link.sending = true;
  link.watch_wake->notify();
  error_code ec;
  do {
    const std::size_t n = std::min(data.size(), WRITE_PIECE);
    const bool last = n == data.size();
    auto [wec, written] = co_await ws.async_write_some(last, asio::buffer(data.data(), n), use_tuple);
    ec = wec;
    if (ec) break;
    link.moved = Clock::now();
    // Where this piece ends in the socket's stream, for the watch to tell the relay's
    // acknowledgements of messages from those of pings.
    if (const auto p = tcp_send_progress(beast::get_lowest_layer(ws).socket().native_handle())) {
      link.message_mark = p->acked + p->queued;
    }
    data += n;
  } while (data.size() > 0);
  link.sending = false;
  if (ec) co_return Failure{ec.message()};
  co_return std::nullopt;
}

// Pings the relay once per quiet stretch; the pong counts as the link moving.
template <class Ws>
asio::awaitable<void> ping(std::shared_ptr<Link<Ws>> link) {
  link->pinging = true;
  co_await link->ws.async_ping({}, use_tuple);
  link->pinging = false;
  link->watch_wake->notify();
}

// Watches an open link until told to stop: closes the socket when nothing has moved
// either way for the idle time, pings after half of it, and while a send keeps the
// loop busy, closes it within SETTINGS_LOOK of a change that ends the session (taking
// that change's wake-up, as the loop would). Runs on the session's strand.
template <class Ws>
asio::awaitable<void> watch_link(std::shared_ptr<Link<Ws>> link, std::shared_ptr<Host> host,
                                 std::string server, std::chrono::milliseconds idle) {
  std::optional<Clock::time_point> pinged_for;  // the `moved` of the stretch last pinged
  const auto cut = [&](LinkCut why) {
    link->cut = why;
    error_code ignored;
    beast::get_lowest_layer(link->ws).socket().close(ignored);
    link->wake->notify();
  };
  const int fd = beast::get_lowest_layer(link->ws).socket().native_handle();
  std::uint64_t acked = 0;
  while (!link->watch_stop) {
    const auto now = Clock::now();
    // Message bytes the relay acknowledges are the link moving, though no write has
    // finished. Acknowledged pings are not: a relay that reads nothing still acknowledges
    // what fits in its buffer.
    bool queued = false;
    if (const auto p = tcp_send_progress(fd)) {
      if (p->acked > acked && acked < link->message_mark) link->moved = now;
      acked = p->acked;
      queued = acked < link->message_mark;
    }
    if (link->sending) {
      const Config c = host->config_copy();
      if (!c.enabled || c.server != server) {
        host->changed.try_take();
        cut(LinkCut::settings);
        break;
      }
    }
    if (now - link->moved >= idle) {
      cut(LinkCut::idle);
      break;
    }
    auto next = link->moved + idle;
    // A ping behind queued bytes would not come back in time; their acknowledgements tell.
    if (!link->sending && !queued && pinged_for != link->moved) {
      if (now - link->moved < idle / 2) {
        next = link->moved + idle / 2;
      } else if (!link->pinging) {
        pinged_for = link->moved;
        asio::co_spawn(co_await asio::this_coro::executor, ping(link), [](std::exception_ptr) {});
      }
    }
    if (link->sending || queued) next = std::min(next, now + SETTINGS_LOOK);
    co_await link->watch_wake->wait_until(next);
  }
  link->watch_done.try_send(error_code{});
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
        if (link_->cut != LinkCut::none) {
          result = cut_result();
          break;
        }
        const int first = pick(rng_);
        for (int k = 0; k < SOURCE_COUNT && !handled; ++k) {
          switch ((first + k) % SOURCE_COUNT) {
            case 0:
              if (link_->close_received) {
                handled = true;
                turn = End{CLOSED_TEXT};
              } else if (link_->slot) {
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
          result = link_->cut != LinkCut::none ? cut_result() : std::move(turn->result);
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
    if (link_->close_received) {
      // The stream answers the Close and waits for the relay to close TCP: not for long.
      const auto until = Clock::now() + deps_.timeouts.closing;
      while (!link_->reader_ended && Clock::now() < until) co_await link_->wake->wait_until(until);
    }
    error_code ignored;
    beast::get_lowest_layer(link_->ws).socket().close(ignored);
    link_->taken.close();
    link_->watch_stop = true;
    link_->watch_wake->notify();
    co_await link_->reader_done.async_receive(use_tuple);
    co_await link_->watch_done.async_receive(use_tuple);
    co_return result;
  }

 private:
  // Incoming message, outgoing queue, decision, settings.
  static constexpr int SOURCE_COUNT = 4;

  // A watch that closed the socket decides how the session ended.
  LinkResult cut_result() const {
    if (link_->cut == LinkCut::settings) return std::nullopt;
    return error_code(beast::error::timeout).message();
  }

  asio::awaitable<Turn> send_or_end(bool text, std::string s) {
    if (auto f = co_await send(*link_, text, asio::buffer(s))) co_return End{f->text};
    co_return std::nullopt;
  }
  asio::awaitable<Turn> send_or_end(bool text, Bytes b) {
    if (auto f = co_await send(*link_, text, asio::buffer(b))) co_return End{f->text};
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
        // Handed over here, in arrival order: the writes take effect in the order sent.
        if (deps_.remote_clip) {
          run_guarded([&] { deps_.remote_clip(media_->clip, std::move(message)); });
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

  // A task reports its own failures; an exception must not end the thread it runs on.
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

}  // namespace

template <class Ws>
asio::awaitable<LinkResult> serve(std::shared_ptr<Host> host, const RelayDeps& deps,
                                  std::shared_ptr<Link<Ws>> link, std::string server) {
  link->ws.read_message_max(MAX_INCOMING_MESSAGE);
  // Liveness is the link's own watch: the stream's idle time-out counts received bytes
  // only, and its ping cannot go out behind a long write.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = deps.timeouts.closing;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  link->ws.set_option(limits);
  // The stream itself waits for TCP to close after a Close; the session ends at the frame.
  link->ws.control_callback([l = link.get()](websocket::frame_type kind, beast::string_view) {
    l->moved = Clock::now();
    if (kind != websocket::frame_type::close || l->close_received) return;
    l->close_received = true;
    l->wake->notify();
  });

  host->update(change::online());
  const auto ex = co_await asio::this_coro::executor;
  link->moved = Clock::now();
  asio::co_spawn(ex, read_messages(link), [](std::exception_ptr) {});
  asio::co_spawn(ex, watch_link(link, host, server, deps.timeouts.idle), [](std::exception_ptr) {});
  MessageLoop<Ws> loop(host, deps, link, std::move(server));
  co_return co_await loop.run();
}

template asio::awaitable<LinkResult> serve<PlainWs>(std::shared_ptr<Host>, const RelayDeps&,
                                                    std::shared_ptr<Link<PlainWs>>, std::string);
template asio::awaitable<LinkResult> serve<TlsWs>(std::shared_ptr<Host>, const RelayDeps&,
                                                  std::shared_ptr<Link<TlsWs>>, std::string);

}  // namespace tovalin::link
