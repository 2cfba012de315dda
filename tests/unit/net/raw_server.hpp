#pragma once

// A TCP server on 127.0.0.1 for peers that misbehave below HTTP: it stalls, never
// answers, hangs up mid-request or sends without end. Each accepted connection runs the
// test's script on its own thread with plain blocking calls; destroying the server
// unblocks and ends every script.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovalin::test {

class RawConnection {
 public:
  RawConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // The request head up to and including its blank line; "" once the peer has gone.
  std::string read_head();
  // Writes all of `bytes`; false once the peer has gone or the server stops.
  bool write(std::string_view bytes);
  // Reads and drops everything until the peer closes or the server stops.
  void drain();
  bool stopping() const { return stopping_.load(); }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::string pending_;
};

class RawServer {
 public:
  using Script = std::function<void(RawConnection&)>;

  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>".
  std::string url(const std::string& scheme = "http") const;

  // Waits until `n` connections have been accepted, or until `n` scripts have returned
  // (a draining script returns when the other side closes).
  bool wait_accepted(int n, std::chrono::milliseconds timeout);
  bool wait_finished(int n, std::chrono::milliseconds timeout);

 private:
  void accept_loop();

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  int accepted_ = 0;
  int finished_ = 0;
};

// Scripts for the usual misbehaviours.
namespace raw {
// Reads the request and never answers.
void stall(RawConnection& c);
// Reads the request head and hangs up without a word.
void hang_up(RawConnection& c);
// Answers with `head` (status line and headers, ending in a blank line), then sends
// chunks of `chunk` until `total` bytes went out, then stalls.
void send_then_stall(RawConnection& c, const std::string& head, const std::string& chunk,
                     std::size_t total);
}  // namespace raw

}  // namespace tovalin::test
