#pragma once

// The scripts the shell places into every page of its window, before the page's own.

#include <string_view>

namespace tovalin {

// Name of the script message handler through which the scripts below reach the shell.
// Every message is a JSON text: {"kind":"invoke","cmd":…,"args":"<JSON text>"} for the
// program's commands, {"kind":"op","op":"group:operation","args":{…}} for the shell's
// own operations. The reply is a JSON text {"ok":true|false,"value":…}.
inline constexpr std::string_view PAGE_BRIDGE_HANDLER = "tovalin";

// Defines window.tovalinShell: core.invoke(cmd, args) → Promise, event.listen(name,
// handler) → Promise of an unlisten function (handler gets {event, id, payload}),
// event.unlisten, event.emit, app.*, window.* queries. The shell delivers events by
// calling tovalinShell.__dispatch(name, payload).
extern const std::string_view SHELL_API_SCRIPT;

// Adds tovalinShell.autostart.{enable, disable, isEnabled}; the grants refuse all three.
extern const std::string_view AUTOSTART_API_SCRIPT;

}  // namespace tovalin
