#pragma once

// A relay stand-in for exact exchanges: serves POST /api/register and the host
// WebSocket on 127.0.0.1 (plain or TLS) on its own thread, answers as scripted, and
// hands the test every message the host sends. Every method is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.hpp"

namespace tovalin::test {

struct RelayMessage {
  bool text = false;
  std::string data;
};

struct TlsFiles {
  std::string cert_file;  // PEM chain of the server
  std::string key_file;
};

class ScriptedRelay {
 public:
  explicit ScriptedRelay(std::optional<TlsFiles> tls = std::nullopt);
  ~ScriptedRelay();
  ScriptedRelay(const ScriptedRelay&) = delete;
  ScriptedRelay& operator=(const ScriptedRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for TLS), without a trailing "/".
  std::string base_url() const;

  // The answer to POST .../api/register (any path ending so, absolute or not).
  void set_register_reply(int status, std::string body);
  // 0 accepts upgrades; any other value refuses them with that status.
  void set_upgrade_status(int status);
  // WebSockets accepted from now on are never read: pings go unanswered, a Close from
  // the host goes unnoticed and TCP stays open, as with a relay whose machine is gone.
  void set_silent(bool silent);
  // Answers sent before the 101 of upgrades accepted from now on, as raw bytes.
  void set_interim(std::string heads);
  // WebSockets accepted from now on are read at most `bytes_per_second`, through a small
  // receive buffer, as over a slow uplink. Set before the host connects.
  void set_read_rate(std::size_t bytes_per_second);
  // Payload bytes read so far from the host on all connections.
  std::size_t received_bytes();

  // "METHOD target" of every HTTP request, in arrival order.
  std::vector<std::string> requests();
  // Waits until at least `n` requests arrived.
  bool wait_requests(std::size_t n, std::chrono::milliseconds timeout);

  // Waits until the n-th WebSocket (from 1) has been accepted.
  bool wait_connections(int n, std::chrono::milliseconds timeout);
  // Waits until every accepted WebSocket has ended.
  bool wait_all_closed(std::chrono::milliseconds timeout);
  int connections();

  // The next message the host sent on any connection.
  std::optional<RelayMessage> next(std::chrono::milliseconds timeout);

  // On the newest connection; each returns once written (false when there is none).
  bool send_text(std::string text);
  bool send_binary(std::string data);
  // A WebSocket Close frame.
  bool close();
  // The TCP connection goes away with no Close frame.
  bool drop();
  // Bytes straight onto the newest connection, beneath the WebSocket framing.
  bool send_raw(std::string bytes);
  // Pings received from the host, on all connections.
  int pings();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// Makes a CA and a server certificate for `san` (an openssl subjectAltName value)
// under `dir` with the openssl tool. Gives the server's files and sets `ca_file` to
// the CA's certificate.
std::optional<TlsFiles> make_test_certificates(const std::string& dir, std::string& ca_file,
                                               const std::string& san = "IP:127.0.0.1");

}  // namespace tovalin::test
