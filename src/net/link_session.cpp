/*
 * Runs one host session over an open relay WebSocket. serve sets the stream's limits and Close
 * handling, spawns the reader and the watch, then hands over to MessageLoop::run. Each turn, run
 * starts at a random one of four sources: incoming messages, the outgoing media queue, the
 * allow/deny answer and settings changes. It handles the first source that is ready, and sleeps on
 * the link's WakeUp when none is. Text messages drive the hello/join/admit flow and the passcode,
 * while binary ones go to the media session's input, clipboard or file saving. When a turn ends
 * the session, run drops its parts, closes the socket and waits for the reader and the watch
 * before returning the result.
 */
#include <algorithm>
#include <boost/asio/post.hpp>
#include <iostream>
#include <mutex>
#include <random>

#include "common/json_text.hpp"
#include "net/link_flow.hpp"

namespace tovalin::link {

namespace {

// The allow and deny replies go out as text frames after a join, whether answered automatically or
// by the user.
constexpr const char* ALLOW_TEXT = R"({"t":"allow"})";
constexpr const char* DENY_TEXT = R"({"t":"deny"})";
constexpr const char* CLOSED_TEXT = "соединение закрыто";
constexpr const char* DEFAULT_ERROR_TEXT = "ошибка";
constexpr const char* UNKNOWN_ADDRESS = "?";
constexpr const char* DOWNLOADS_SUBFOLDER = "tovalin";

// The passcode goes through json_append_quoted instead of being pasted into the text raw.
std::string setpass_text(const std::string& passcode) {
  std::string s = R"({"pass":)";
  json_append_quoted(s, passcode);
  s += R"(,"t":"setpass"})";
  return s;
}

// How a turn of the loop ended the session; nullopt lets the loop go on.
struct End {
  // Holds nullopt when the session ended because of settings, otherwise the error text; cut_result
  // and on_settings produce the nullopt case.
  LinkResult result;
};
using Turn = std::optional<End>;

template <class Ws>
class MessageLoop {
 public:
  // The lambda captures this, so run clears on_binary before the loop can go away.
  MessageLoop(std::shared_ptr<Host> host, const RelayDeps& deps, std::shared_ptr<Link<Ws>> link,
              std::string server)
      : host_(std::move(host)),
        deps_(deps),
        link_(std::move(link)),
        session_server_(std::move(server)),
        rng_(std::random_device{}()) {
    // The media side fills this bounded channel, and its waker wakes the loop whenever an item is
    // queued.
    auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
    out_tx_.emplace(std::move(tx));
    out_rx_.emplace(std::move(rx));
    out_rx_->set_waker(waker_for(link_->wake));
    link_->on_binary = [this](Bytes m) { on_binary(std::move(m)); };
  }

  // Runs until the session ends, then drops the session's parts in order.
  asio::awaitable<LinkResult> run() {
    LinkResult result;
    {
      SignalWaker settings(host_->changed, link_->wake);
      DecisionWaker decisions(*host_, link_->wake);
      // Starting at a random source each turn keeps a source that is always ready, such as a full
      // outgoing queue, from starving the others.
      std::uniform_int_distribution<int> pick(0, SOURCE_COUNT - 1);
      for (;;) {
        Turn turn;
        bool handled = false;
        // A cut means the watch has already closed the socket, so the loop stops before touching
        // it again.
        if (link_->cut != LinkCut::none) {
          result = cut_result();
          break;
        }
        // Recomputed every turn. For example, written 100 and confirmed 30 give 70 in flight, and
        // with a window of 64 the sender side is marked busy.
        out_rx_->set_busy(link_->in_flight() >= link_->window);
        const int first = pick(rng_);
        for (int k = 0; k < SOURCE_COUNT && !handled; ++k) {
          switch ((first + k) % SOURCE_COUNT) {
            case 0:
              // A Close that has arrived wins over messages still in the inbox, which are then not
              // handled.
              if (link_->close_received) {
                handled = true;
                turn = End{CLOSED_TEXT};
              } else if (!link_->inbox.empty()) {
                handled = true;
                Incoming in = std::move(link_->inbox.front());
                link_->inbox.pop_front();
                // Tells the reader that the loop took a message from the inbox.
                link_->taken.try_send(error_code{});
                turn = co_await on_incoming(std::move(in));
              }
              break;
            case 1:
              // Items stay queued while the window is full, so the encoder sees the link busy.
              if (link_->in_flight() >= link_->window) break;
              if (auto item = out_rx_->try_receive()) {
                handled = true;
                // Marked busy until the next turn recomputes it, since this send may fill the
                // window.
                out_rx_->set_busy(true);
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
          // A cut that happened during the turn's await decides the result in place of the turn's
          // own.
          result = link_->cut != LinkCut::none ? cut_result() : std::move(turn->result);
          break;
        }
        // Sleeps only when no source had work; otherwise the next turn starts at once.
        if (!handled) co_await link_->wake->wait();
      }
    }
    // The reader is detached from this loop first, then the media session is dropped before the
    // channel it sends on.
    link_->on_binary = nullptr;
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
    // Closing the socket ends pending reads and writes, so the reader and the watch can finish.
    beast::get_lowest_layer(link_->ws).socket().close(ignored);
    link_->taken.close();
    link_->watch_stop = true;
    link_->watch_wake->notify();
    // Both completions are awaited so that neither helper runs on after serve returns.
    co_await link_->reader_done.async_receive(use_tuple);
    co_await link_->watch_done.async_receive(use_tuple);
    co_return result;
  }

 private:
  // Incoming message, outgoing queue, decision, settings.
  static constexpr int SOURCE_COUNT = 4;

  // A watch that closed the socket decides how the session ended.
  LinkResult cut_result() const {
    // A settings cut ends without error text; any other cut is reported as a time-out.
    if (link_->cut == LinkCut::settings) return std::nullopt;
    return error_code(beast::error::timeout).message();
  }

  // Each overload turns a failed send into End with the failure text, and a successful one into
  // nullopt.
  asio::awaitable<Turn> send_or_end(bool text, std::string s) {
    if (auto f = co_await send(link_, text, asio::buffer(s))) co_return End{f->text};
    co_return std::nullopt;
  }
  asio::awaitable<Turn> send_or_end(bool text, Bytes b) {
    if (auto f = co_await send(link_, text, asio::buffer(b))) co_return End{f->text};
    co_return std::nullopt;
  }

  asio::awaitable<Turn> on_incoming(Incoming in) {
    if (in.ec) {
      // These three errors are reported with the plain closed text instead of their own messages.
      if (in.ec == websocket::error::closed || in.ec == asio::error::eof ||
          in.ec == ssl::error::stream_truncated) {
        co_return End{CLOSED_TEXT};
      }
      co_return End{in.ec.message()};
    }
    // A binary frame found in the inbox takes the same path as those the reader hands over
    // directly.
    if (!in.text) {
      on_binary(std::move(in.data));
      co_return std::nullopt;
    }
    auto doc = parse_json(as_text(in.data));
    // Malformed or untyped text is ignored and does not end the session.
    if (!doc || doc->kind != JNode::Kind::Object) co_return std::nullopt;
    const JNode* t = doc->find("t");
    if (!t || t->kind != JNode::Kind::String) co_return std::nullopt;
    auto member_text = [&](const char* key, const char* fallback) {
      const JNode* v = doc->find(key);
      return v && v->kind == JNode::Kind::String ? v->s : std::string(fallback);
    };

    if (t->s == "hello") {
      const std::string passcode = host_->config_copy().passcode;
      // With no passcode set, the host is only marked as lacking one and nothing is sent.
      if (passcode.empty()) {
        host_->update(change::no_passcode());
        co_return std::nullopt;
      }
      co_return co_await send_passcode(passcode);
    }
    if (t->s == "join") {
      std::string ip = member_text("ip", UNKNOWN_ADDRESS);
      // Auto approval admits the viewer at once, with no pending state and no window shown.
      if (host_->config_copy().auto_approve) co_return co_await admit();
      // Answers still queued belong to earlier requests.
      for (;;) {
        // The lock is taken anew on each pass, so it is never held across the update below.
        std::lock_guard lk(host_->decide_rx_mu);
        if (!host_->decide_rx.try_receive()) break;
      }
      // Enables the decision source in run's loop.
      awaiting_decision_ = true;
      host_->update(change::join_pending(std::move(ip)));
      if (host_->app) host_->app->show_main_window();
      co_return std::nullopt;
    }
    if (t->s == "left") {
      // Dropping the media session ends it for the viewer who left, and a pending question is
      // abandoned.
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
    // Binary frames are ignored without a media session; the first byte picks the kind.
    if (!media_ || message.empty()) return;
    switch (message[0]) {
      case T_INPUT:
        // try_send never blocks the reader, and a failed send is dropped.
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
          // Files go to a tovalin folder inside the downloads directory when the app reports one,
          // otherwise to a relative tovalin folder.
          std::filesystem::path folder = DOWNLOADS_SUBFOLDER;
          if (host_->app) {
            if (auto downloads = host_->app->downloads_dir())
              folder = *downloads / DOWNLOADS_SUBFOLDER;
          }
          // Saving runs on the blocking pool with its own copies of the message, folder and host,
          // so disk writes never hold the strand.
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
    // Recorded only after a successful send, so on_settings sends again when the configured
    // passcode differs.
    sent_passcode_ = passcode;
    co_return std::nullopt;
  }

  // Starts the new media session before the old one is dropped.
  asio::awaitable<Turn> admit() {
    // On failure media_ keeps whatever session it held; on success the old one is replaced only
    // once the new one exists.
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
      // The media session gets the outgoing sender; a thrown exception becomes the error text, so
      // admit denies.
      return deps_.start_media(*out_tx_);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }

  asio::awaitable<Turn> on_decision(bool allow) {
    // The pending state is cleared before answering, so a later answer is not taken as this one.
    awaiting_decision_ = false;
    host_->update(change::decided());
    if (allow) co_return co_await admit();
    co_return co_await send_or_end(true, std::string(DENY_TEXT));
  }

  asio::awaitable<Turn> on_settings() {
    const Config c = host_->config_copy();
    // Switching access off or changing the server ends the session with no error text.
    if (!c.enabled || c.server != session_server_) co_return End{std::nullopt};
    // Clearing the passcode sends nothing; only a new, non-empty one is sent.
    if (!c.passcode.empty() && c.passcode != sent_passcode_)
      co_return co_await send_passcode(c.passcode);
    co_return std::nullopt;
  }

  std::shared_ptr<Host> host_;
  // Held by reference, so the RelayDeps must outlive the loop.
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
  // Caps the size of one incoming message.
  link->ws.read_message_max(MAX_INCOMING_MESSAGE);
  // Liveness is the link's own watch: the stream's idle time-out counts received bytes
  // only, and its ping cannot go out behind a long write.
  websocket::stream_base::timeout limits{};
  // In Beast the handshake time-out also bounds the closing handshake, so the closing time-out is
  // used here.
  limits.handshake_timeout = deps.timeouts.closing;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  link->ws.set_option(limits);
  // The stream itself waits for TCP to close after a Close; the session ends at the frame.
  link->ws.control_callback([l = std::weak_ptr(link)](websocket::frame_type kind,
                                                      beast::string_view payload) {
    auto link = l.lock();
    if (!link) return;
    on_control(link, kind, payload);
    // Only the first Close sets the flag and wakes the loop.
    if (kind != websocket::frame_type::close || link->close_received) return;
    link->close_received = true;
    link->wake->notify();
  });

  host->update(change::online());
  const auto ex = co_await asio::this_coro::executor;
  link->received = Clock::now();
  // Flow control starts from FIRST_WINDOW for each session.
  link->window = FIRST_WINDOW;
  // Reader and watch are detached; run learns of their end through reader_done and watch_done, and
  // exceptions are dropped here.
  asio::co_spawn(ex, read_messages(link), [](std::exception_ptr) {});
  asio::co_spawn(ex, watch_link(link, host, server, deps.timeouts.idle), [](std::exception_ptr) {});
  MessageLoop<Ws> loop(host, deps, link, std::move(server));
  co_return co_await loop.run();
}

// Explicit instantiations for both stream types, matching the header's extern templates.
template asio::awaitable<LinkResult> serve<PlainWs>(std::shared_ptr<Host>, const RelayDeps&,
                                                    std::shared_ptr<Link<PlainWs>>, std::string);
template asio::awaitable<LinkResult> serve<TlsWs>(std::shared_ptr<Host>, const RelayDeps&,
                                                  std::shared_ptr<Link<TlsWs>>, std::string);

}  // namespace tovalin::link
