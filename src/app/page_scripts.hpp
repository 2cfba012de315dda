#pragma once

// The scripts the shell places into every page of its window, before the page's own.

#include <string_view>

namespace tovalin {

// Name of the script message handler through which the scripts below reach the shell.
// Every message is a JSON text: {"kind":"invoke","cmd":…,"args":"<JSON text>"} for the
// program's commands, {"kind":"op","op":"group:operation","args":{…}} for the shell's
// own operations. The reply is a JSON text {"ok":true|false,"value":…}.
inline constexpr std::string_view PAGE_BRIDGE_HANDLER = "tovalin";

// The script world of the handler and of SHELL_BRIDGE_SCRIPT: the page's own scripts run
// in the default world and never see either.
inline constexpr std::string_view SHELL_BRIDGE_WORLD = "tovalin-bridge";

// The scheme of the application's own content (tovalin://localhost/index.html), and the
// pattern of the pages that get the scripts below.
inline constexpr std::string_view APP_SCHEME = "tovalin";
inline constexpr std::string_view APP_PAGES_PATTERN = "tovalin://*/*";

// What the window's page may do, as the relay's policy for the same page, except that its
// viewer opens the WebSocket of whichever relay the settings name. The scripts above are
// the shell's own and are not held to it.
inline constexpr std::string_view APP_PAGE_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self' ws: wss:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Defines window.tovalinShell (non-writable, frozen): core.invoke(cmd, args) → Promise,
// event.listen(name, handler) → Promise of an unlisten function (handler gets {event, id,
// payload}), event.unlisten, event.emit, app.*, window.* queries. Reaches the shell only
// through SHELL_BRIDGE_SCRIPT, by the DOM events "tovalin:request" and "tovalin:reply";
// events arrive as "tovalin:event".
extern const std::string_view SHELL_API_SCRIPT;

// Adds tovalinShell.autostart.{enable, disable, isEnabled} (the grants refuse all three)
// and freezes the object.
extern const std::string_view AUTOSTART_API_SCRIPT;

// Runs in SHELL_BRIDGE_WORLD: posts each request to the handler as {"frame": the page's
// address, "parts": N, "message": the request text}, a long text as N pieces first, each
// {"frame", "part": 0…N-1, "piece": text} (answered at once), then the rest as the message;
// and defines __tovalinEvent(name, payload), which the shell calls in that world to
// deliver an event.
extern const std::string_view SHELL_BRIDGE_SCRIPT;

// Runs in SHELL_BRIDGE_WORLD when the window's drag_drop is on: no drop navigates.
extern const std::string_view DROP_GUARD_SCRIPT;

}  // namespace tovalin
