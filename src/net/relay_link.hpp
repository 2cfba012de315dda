#pragma once

// The agent's link to the relay: registration, the host WebSocket, its message loop
// and the reconnect loop around them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/media_session.hpp"
#include "common/bytes.hpp"
#include "net/host.hpp"

namespace tovalin {

// Fixed pause between the end of one session and the start of the next; it never grows.
inline constexpr std::chrono::seconds RECONNECT_DELAY{3};

// Name resolution, TCP connect and TLS handshake of a registration or an opening.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{10};
// The whole registration request, or the whole opening up to the accepted upgrade.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{20};
// Silence from the relay on an open link before it counts as dead; a ping goes out
// after half of it.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{20};
// How long the relay gets to close TCP after its Close frame was answered.
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{2};

// The link's time limits; tests shorten them.
struct LinkTimeouts {
  std::chrono::milliseconds connect = CONNECT_TIMEOUT;
  std::chrono::milliseconds request = REQUEST_TIMEOUT;
  std::chrono::milliseconds idle = IDLE_TIMEOUT;
  std::chrono::milliseconds closing = CLOSE_TIMEOUT;
};

// The longest registration reply and the longest text message from the relay. Text is
// parsed into a tree many times its size, so it gets far less room than binary.
inline constexpr std::size_t MAX_REGISTER_REPLY = 64 * 1024;
inline constexpr std::size_t MAX_TEXT_MESSAGE = 64 * 1024;

// How a session or a registration ended: nullopt for success, else the text for the user.
using LinkResult = std::optional<std::string>;

// What the session needs from the media and control agent.
struct RelayDeps {
  // Admits a viewer. Runs inline on the relay task, which waits for it.
  StartMedia start_media;
  // Writes a viewer's clipboard message (type byte first) with the session's guard. Called
  // on the relay task for each message as it arrives; it only queues the write, and the
  // writes take effect in the order of these calls.
  std::function<void(std::shared_ptr<ClipGuard>, Bytes message)> remote_clip;
  // Saves a viewer's file message into `folder`, then lists it in the Host or reports
  // the failure there. Run on the blocking pool and not awaited.
  std::function<void(Bytes message, std::filesystem::path folder, std::shared_ptr<Host>)> save_file;
  // The blocking pool; registration also runs there. Must outlive the relay task.
  boost::asio::thread_pool::executor_type blocking;
  LinkTimeouts timeouts;
};

// The base URL with its first "https://" replaced by "wss://", then its first "http://"
// by "ws://", then `path` appended. Nothing is percent-encoded.
std::string ws_url(std::string_view base, std::string_view path);

// Registers with the relay at the configured server (POST "/api/register" on the
// blocking pool) and stores and saves the reply's id and secret, absent ones included,
// unless `server` changed meanwhile. Access switched off or another server cuts the
// request short; either gives success with nothing stored. Nothing is emitted.
boost::asio::awaitable<LinkResult> register_host(std::shared_ptr<Host> host,
                                                 boost::asio::thread_pool::executor_type blocking,
                                                 LinkTimeouts timeouts = {});

// One connection to the relay: registers when no id is stored, opens the host
// WebSocket, marks the host online and runs the message loop until the session ends.
// A settings change that makes the registration or the opening pointless ends the
// session with success and leaves the change's wake-up stored for run_relay.
// Must run on a strand (or a single-threaded executor); one call at a time per Host.
boost::asio::awaitable<LinkResult> relay_session(std::shared_ptr<Host> host, const RelayDeps& deps);

// Keeps the link up while remote access is on, for ever: records each session's end
// in the view and waits RECONNECT_DELAY (or less on a settings change) before the next.
// Must run on a strand; never returns.
boost::asio::awaitable<void> run_relay(std::shared_ptr<Host> host, RelayDeps deps);

// Starts run_relay once on its own strand of `ex` (the runtime's io_context); it never ends.
void spawn_run_relay(boost::asio::any_io_executor ex, std::shared_ptr<Host> host, RelayDeps deps);

}  // namespace tovalin
