#pragma once

// The relay server: registration, the host and viewer WebSockets, pairing and forwarding, and
// the page files. One event-loop thread owns all of its state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "limits.hpp"

namespace tovalin::relay {

struct RelayOptions {
  std::string listen = "127.0.0.1:8080";
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> downloads;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;

  // How long a viewer that passed the passcode check waits for the host's answer.
  Duration consent_timeout = std::chrono::seconds(60);
  // How long a fresh viewer socket may take to send its "auth".
  Duration auth_timeout = std::chrono::seconds(30);
  // A peer whose queued messages make no progress for this long is dropped as too slow.
  Duration stall_timeout = std::chrono::seconds(15);
  // A WebSocket that carries nothing (not even a pong to the relay's ping) for this long ends.
  Duration idle_timeout = std::chrono::seconds(60);
  // An HTTP request must arrive, and a response make progress, within this time.
  Duration http_timeout = std::chrono::seconds(30);
  // Requests served on one HTTP connection; the last reply closes it.
  int http_requests_per_connection = 16;
  // Connections not yet authenticated (every one until its host is accepted or its viewer
  // admitted), per address and in all; beyond them a connection is refused at once.
  std::size_t unauthenticated_per_address = 64;
  std::size_t unauthenticated_total = 2048;
  GuessPolicy guess;
  int register_max = 10;
  Duration register_window = std::chrono::hours(1);
  std::uint32_t first_id = 100;
  std::uint32_t last_id = 999;
  // A registration whose host has not connected for more than this many days is freed.
  int expire_days = 90;
  // Today as whole days since 1970-01-01 UTC; the system clock when unset.
  std::function<std::int64_t()> today;
  // Test-only: runs on the saver thread before each write of the state file.
  std::function<void()> before_save;

  // Receives one line per event, without a line feed; stderr when unset.
  std::function<void(std::string_view)> log;
};

class Relay {
 public:
  // Reads the registrations and binds the listening socket; nullptr with `error` set when
  // either fails.
  static std::unique_ptr<Relay> create(RelayOptions options, std::string* error);
  ~Relay();

  // The bound address, e.g. "127.0.0.1:41234".
  std::string local_address() const;
  std::uint16_t port() const;

  // Serves on the calling thread until stop().
  void run();
  // Callable from any thread; run() returns soon after.
  void stop();

 private:
  struct Impl;
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovalin::relay
