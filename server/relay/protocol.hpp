#pragma once

// The relay's wire texts: what hosts and viewers send, what the relay answers, and the
// host socket's query string. Pure functions, no I/O; everything here takes untrusted input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovalin::relay {

// Longest text message either side may send; longer ones close the socket.
inline constexpr std::size_t MAX_TEXT_MESSAGE = 64 * 1024;
// Longest binary message: a file message with the longest name and the largest file.
inline constexpr std::size_t FILE_HEADER_BYTES = 3;
inline constexpr std::size_t MAX_FILE_NAME = 65'535;
std::size_t max_binary_message();

// A request target split at the first "?"; query is empty when there is none.
struct Target {
  std::string_view path;
  std::string_view query;
};
Target split_target(std::string_view target);

// The credentials of "/ws/host?id=N&secret=S". Exactly the two keys, each once, id in plain
// decimal that fits 32 bits; values may be percent-encoded. Anything else gives nullopt.
struct HostQuery {
  std::uint32_t id = 0;
  std::string secret;
};
std::optional<HostQuery> parse_host_query(std::string_view query);

// A host's text message. Unknown, malformed or non-object messages are Other; a "setpass"
// without a non-empty string "pass" is Other too, so an emptied passcode keeps the last one.
struct HostMessage {
  enum class Kind { SetPass, Allow, Deny, Other };
  Kind kind = Kind::Other;
  std::string pass;
};
HostMessage parse_host_message(std::string_view text);

// A viewer's text message. BadAuth is an "auth" whose "id" is not a non-negative integer
// within 32 bits or whose "pass" is not a string.
struct ViewerMessage {
  enum class Kind { Auth, BadAuth, KeyFrame, Other };
  Kind kind = Kind::Other;
  std::uint32_t id = 0;
  std::string pass;
};
ViewerMessage parse_viewer_message(std::string_view text);

// Messages the relay sends: compact JSON objects.
std::string msg_hello();
std::string msg_join(std::string_view ip);
std::string msg_left();
std::string msg_keyframe();
std::string msg_ready();
std::string msg_bye();
std::string msg_error(std::string_view text);
// The registration reply and the body of a refused registration.
std::string msg_registered(std::uint32_t id, std::string_view secret);
std::string msg_http_error(std::string_view text);

}  // namespace tovalin::relay
