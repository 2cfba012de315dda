#pragma once

// The page's way into the shell: every message of the page's script API, checked against
// the grants and routed to the program's commands or to the shell's own operations.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_config.hpp"
#include "app/grants.hpp"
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

// Immutable once made; handle() runs on the GTK thread.
struct PageBridge {
  const AppConfig* config = nullptr;
  const GrantTable* grants = nullptr;
  CommandHandler commands;
  const CommandEnv* env = nullptr;
  BridgeWindow* window = nullptr;
  std::string shell_version;

  // Handles one message text (see PAGE_BRIDGE_HANDLER). `own_content` tells whether it
  // came from the application's own page; nothing is granted to any other. `answer` is
  // called exactly once, at once or (clip_read, clip_write) later from a runtime thread.
  // A clip_write from the page's script is parsed and dispatched on a runtime thread.
  void handle(std::string_view text, bool own_content, const CommandReply& answer) const;
};

// Whether `uri` is an address of the application's own content (its scheme, then "://").
bool is_app_uri(std::string_view uri);
inline bool is_app_uri(const char* uri) { return uri && is_app_uri(std::string_view(uri)); }

// The reply text the page's script reads: {"ok":…,"value":…}.
std::string reply_envelope(const CommandResult& r);

}  // namespace tovalin
