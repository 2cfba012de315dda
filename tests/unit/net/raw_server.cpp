/*
 * Runs a loopback TCP server whose accept thread polls the listening socket every 20 ms, so it
 * notices stopping_, and gives each accepted socket its own thread that runs the test's script
 * through a RawConnection. The accepted and finished counts are kept under mu_ and announced on
 * cv_, which wait_accepted and wait_finished block on. The destructor sets stopping_ and joins the
 * acceptor first, so fds_ and threads_ stop growing. It then shuts every socket down so blocked
 * recv and send calls return, joins the script threads, and only then closes the descriptors.
 */
#include "unit/net/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tovalin::test {

std::string RawConnection::read_head() {
  char buf[4096];
  for (;;) {
    // Bytes after the blank line stay in pending_, so the next call starts from data already read
    // instead of losing it.
    if (auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      return head;
    }
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A closed peer (0), a failed recv (negative) or a stopping server all give "", and any
    // partial head is dropped; a recv that is blocked only returns once the destructor's shutdown
    // wakes it.
    if (n <= 0 || stopping()) return "";
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool RawConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping()) return false;
    // MSG_NOSIGNAL makes a send to a peer that has hung up fail with an error rather than raise
    // SIGPIPE in the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    // send may take fewer bytes than it was offered, so the loop resends whatever is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::drain() {
  char buf[4096];
  while (!stopping() && ::recv(fd_, buf, sizeof buf, 0) > 0) {
  }
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname below reads back which one it
  // chose.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // shutdown rather than close: it wakes the threads blocked on these sockets, and the
    // descriptor numbers cannot be reused before those threads are joined.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string RawServer::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

bool RawServer::wait_accepted(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return accepted_ >= n; });
}

bool RawServer::wait_finished(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return finished_ >= n; });
}

void RawServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long the destructor waits for this loop to see stopping_.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    ++accepted_;
    cv_.notify_all();
    threads_.emplace_back([this, fd] {
      RawConnection c(fd, stopping_);
      script_(c);
      // A script that returned hangs up, unless the server is going away anyway.
      ::shutdown(fd, SHUT_RDWR);
      std::lock_guard lk2(mu_);
      ++finished_;
      cv_.notify_all();
    });
  }
}

namespace raw {

void stall(RawConnection& c) { c.drain(); }

void hang_up(RawConnection& c) { c.read_head(); }

void send_then_stall(RawConnection& c, const std::string& head, const std::string& chunk,
                     std::size_t total) {
  // An empty head means the peer left before asking, so nothing is sent.
  if (c.read_head().empty() || !c.write(head)) return;
  // Each chunk goes out whole, so up to one chunk more than total may be sent; a total of 0 sends
  // no chunks.
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    if (!c.write(chunk)) return;
  }
  c.drain();
}

}  // namespace raw

}  // namespace tovalin::test
