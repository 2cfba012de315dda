#pragma once

// What the system knows of a connected TCP socket's sending: how much the peer has
// acknowledged and how much still waits in the socket. Writes finish when the socket's
// buffer takes them, which on a slow uplink can be seconds before they reach the peer,
// so the link judges its liveness by these figures too.

#include <cstdint>
#include <optional>

namespace tovalin {

struct SendProgress {
  std::uint64_t acked = 0;   // bytes the peer has acknowledged since the connection began
  std::uint64_t queued = 0;  // bytes written but not yet acknowledged
};

// Any thread; nullopt when the socket is closed or the system cannot tell.
std::optional<SendProgress> tcp_send_progress(int fd);

}  // namespace tovalin
