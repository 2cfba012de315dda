#pragma once

// Files sent by the viewer, saved under cleaned and unique names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace tovalin {

// A file a viewer sent, as saved by the received-file task.
struct ReceivedFile {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
};

inline constexpr std::size_t MAX_NAME_CHARS = 120;
// Linux names hold at most 255 bytes; this leaves room for a " (k)" suffix, so a long
// name in a script of 3-byte characters is shortened rather than refused.
inline constexpr std::size_t MAX_NAME_BYTES = 240;
// Used when cleaning leaves nothing of the name.
inline constexpr std::string_view DEFAULT_FILE_NAME = "file";

// The parts of a T_FILE message; both views point into the message.
struct FileMessage {
  std::string_view name;  // valid UTF-8, as the viewer sent it
  std::span<const std::uint8_t> contents;
};

// nullopt when the message is shorter than its name length or the name is not UTF-8.
// The type byte is not looked at.
std::optional<FileMessage> parse_file_message(std::span<const std::uint8_t> message);

// The name as it will be saved (last path component, unsafe characters replaced,
// trimmed, cut, reserved device names escaped, "file" when empty). `name` is UTF-8.
std::string clean_file_name(std::string_view name);

// Saves the contents in `folder` (created when missing) under a name no other file
// has; never replaces a file. The file gets its name only when written whole (a hidden
// partial file before that, removed by the next save when the process died). nullopt
// when nothing was saved.
std::optional<ReceivedFile> save_received_file(const std::filesystem::path& folder,
                                               std::span<const std::uint8_t> message);

}  // namespace tovalin
