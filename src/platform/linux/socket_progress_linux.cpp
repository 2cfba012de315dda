/*
 * Reads TCP_INFO for the bytes the peer has acknowledged and SIOCOUTQ for the bytes still queued.
 * If either call fails the result is nullopt, and a negative queue count becomes zero.
 */
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/socket_progress.hpp"

namespace tovalin {

std::optional<SendProgress> tcp_send_progress(int fd) {
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
  return SendProgress{info.tcpi_bytes_acked, static_cast<std::uint64_t>(queued < 0 ? 0 : queued)};
}

}  // namespace tovalin
