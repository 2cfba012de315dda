#pragma once

// The commands that the page calls, independent of the window toolkit.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/media_session.hpp"
#include "common/bytes.hpp"
#include "main/managed_state.hpp"

namespace tovalin {

class Autostart;
class FileReveal;

// How a command ends: resolve (ok) or reject with the JSON value `json`.
struct CommandResult {
  bool ok = false;
  std::string json;
};
using CommandReply = std::function<void(CommandResult)>;

inline constexpr std::string_view UNKNOWN_FILE_TEXT = "неизвестный файл";

// The clipboard work of clip_read and clip_write; both run on the blocking pool and may
// throw, which counts as a failed task. Each clip_write, from its argument reading to its
// write, runs on `writes` (one at a time, in the order the commands came); without it
// (nothing to write to) on the runtime.
struct ClipTasks {
  std::function<std::optional<std::pair<std::uint8_t, Bytes>>(std::shared_ptr<ClipGuard>)> read;
  std::function<void(std::shared_ptr<ClipGuard>, std::uint8_t kind, Bytes data)> write;
  boost::asio::any_io_executor writes;
};

// What the commands reach. The Host (as "h") and the ClipGuard (as "g") come from `state`;
// `autostart` and `reveal` may be null (autostart then reads as off, a reveal fails).
struct CommandEnv {
  ManagedState* state = nullptr;
  Autostart* autostart = nullptr;
  FileReveal* reveal = nullptr;
  ClipTasks clip;
  boost::asio::any_io_executor runtime;   // replies and clip_read's base64 work
  boost::asio::any_io_executor blocking;  // clip_read's clipboard work
  // The files another program dropped on the window (false) or left on the clipboard
  // (true), as the JSON object the reply carries (NativeFiles::take_drop); may reply from
  // another thread. Null when the shell takes no such files.
  std::function<void(bool from_clipboard, CommandReply reply)> native_files;
};

// Runs the command `name` (matched byte for byte) with the JSON text of its argument
// object. Called on the event-loop thread (clip_write also from a runtime thread). Five
// commands reply before returning; reveal_file replies later on the event-loop thread, once
// the file manager has answered; clip_read and clip_write return at once and reply later
// from a runtime thread; native_files replies when the shell has the files. false when
// `name` is none of these; `reply` is then never called.
bool dispatch_command(std::string_view name, std::string_view args_json, const CommandEnv& env,
                      CommandReply reply);

// The rejection text for a name that dispatch_command does not handle.
std::string unknown_command_message(std::string_view name);

}  // namespace tovalin
