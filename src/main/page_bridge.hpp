#pragma once

// The page's way into the shell: every message of the page's script API, checked against
// the grants and routed to the program's commands or to the shell's own operations.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_config.hpp"
#include "app/grants.hpp"
#include "common/json_text.hpp"
#include "main/commands.hpp"

namespace tovalin {

using CommandHandler = std::function<bool(std::string_view name, std::string_view args_json,
                                          const CommandEnv& env, CommandReply reply)>;

// What the bridge needs of the window toolkit. Called on the GTK thread.
class BridgeWindow {
 public:
  virtual ~BridgeWindow() = default;
  // The answer to a "window:" query of the window "main", or nullopt when not offered.
  virtual std::optional<CommandResult> window_query(std::string_view op) = 0;
  // Delivers an event to the page's listeners.
  virtual void dispatch_event(std::string_view event, const std::string& payload_json) = 0;
};

// Not changed once made, but for the state of its strand; handle() and receive() run on the
// GTK thread.
struct PageBridge {
  // Runs a function on the GTK thread, later and in order of calls.
  using WindowPoster = std::function<void(std::function<void()>)>;

  const AppConfig* config = nullptr;
  const GrantTable* grants = nullptr;
  CommandHandler commands;
  const CommandEnv* env = nullptr;
  BridgeWindow* window = nullptr;
  std::string shell_version;
  // Set together with env->runtime: messages are then parsed there, not on the GTK thread.
  WindowPoster to_window;

  // Handles one message text (see PAGE_BRIDGE_HANDLER). `own_content` tells whether it
  // came from the application's own page; nothing is granted to any other. `answer` is
  // called exactly once, at once or later from a runtime thread or the GTK thread. With
  // `to_window` set, the message is parsed on a runtime thread; clip_read and clip_write
  // are dispatched there, everything else on the GTK thread, in order of arrival.
  void handle(std::string text, bool own_content, const CommandReply& answer) const;
  // A text as the toolkit made it, released by the toolkit's own function (g_free): it goes
  // to the runtime without a copy.
  using ToolkitText = std::unique_ptr<char, void (*)(void*)>;
  // The handler's envelope (see SHELL_BRIDGE_SCRIPT), or null for none: read and released
  // on a runtime thread; a piece is kept and answered at once, a message is joined to its
  // pieces and handled as above. Needs `to_window` and env->runtime.
  void receive(ToolkitText envelope, const CommandReply& answer) const;
  // The longest message joined from pieces; a longer one is refused. The largest the page
  // sends, a 5 MiB text of control characters quoted twice, is about 35 MiB.
  static constexpr std::size_t MAX_JOINED = std::size_t{64} << 20;

 private:
  void dispatch_parsed(std::optional<JNode> parsed, bool own, const CommandReply& answer) const;
  void route(const std::optional<JNode>& msg, bool own, const CommandReply& answer) const;
  // Keeps the order of messages through the runtime; made at the first message.
  mutable std::optional<boost::asio::strand<boost::asio::any_io_executor>> order;
  // The pieces of the message on its way, used only on `order`.
  struct Pieces {
    std::string text;
    std::uint64_t count = 0;
    bool spoiled = false;
    void clear() { *this = {}; }
  };
  mutable Pieces pieces;
};

// Whether `uri` is an address of the application's own content (its scheme, then "://").
bool is_app_uri(std::string_view uri);
inline bool is_app_uri(const char* uri) { return uri && is_app_uri(std::string_view(uri)); }

// The reply text the page's script reads: {"ok":…,"value":…}.
std::string reply_envelope(const CommandResult& r);

}  // namespace tovalin
