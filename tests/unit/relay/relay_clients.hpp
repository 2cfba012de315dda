#pragma once

// Real clients and relays for the relay's tests: a relay on its own thread or as a child
// process, blocking HTTP and WebSocket clients on 127.0.0.1, every read bounded in time.

#include <sys/types.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server.hpp"

namespace tovalin::relay::test {

using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The relay running in this process on its own thread, with its log kept for inspection.
class LocalRelay {
 public:
  // Listens on 127.0.0.1:0 with `state` as its folder; `tune` adjusts the options.
  explicit LocalRelay(const std::filesystem::path& state,
                      const std::function<void(RelayOptions&)>& tune = {});
  ~LocalRelay();
  std::uint16_t port() const { return port_; }
  std::vector<std::string> log() const;
  // The whole log as one text, for "contains" checks.
  std::string log_text() const;
  // Waits until a log line contains `text`; false after `limit`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 10s) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<Relay> relay_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// The tovalin-relay program as a child process; its port is read from its start line.
class ChildRelay {
 public:
  ChildRelay(const std::string& exe, const std::vector<std::string>& args);
  ~ChildRelay();
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  // The start line, or empty when the program did not print one within the time limit.
  const std::string& start_line() const { return start_line_; }
  // SIGTERM and the exit status (-1 when it had to be killed).
  int terminate();
  // The exit status once the program ends by itself (-1 when it is still running after
  // `limit`, or was killed by a signal).
  int wait_exit(std::chrono::milliseconds limit = 10s);

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string start_line_;
};

// The peak resident memory of a process in KiB (-1 when unknown).
long vm_hwm_kib(pid_t pid);

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};
HttpReply http_request(std::uint16_t port, boost::beast::http::verb verb,
                       const std::string& target);
// Sends `bytes` as they are and gives everything received until the relay closes (or 10 s
// pass); `closed` tells which.
struct RawReply {
  std::string data;
  bool closed = false;
};
RawReply raw_exchange(std::uint16_t port, const std::string& bytes);

// A WebSocket opened by hand on a plain socket, for frames no client library would send and
// for reading the relay's frames as they are.
class RawWs {
 public:
  RawWs(std::uint16_t port, const std::string& target);
  bool open() const { return open_; }
  // Bytes written as they are; with `one_by_one`, each in a write of its own, a little
  // apart, so that the relay reads them separately.
  void send(const std::string& bytes, bool one_by_one = false);
  struct Frame {
    int opcode = -1;  // -1 when the socket ended or nothing came within the limit
    std::string payload;
  };
  Frame read_frame(std::chrono::milliseconds limit = 10s);
  // True when the relay ends the socket within `limit`, whatever it sends before.
  bool ends(std::chrono::milliseconds limit = 10s);

 private:
  bool read_exact(char* to, std::size_t n);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_{ioc_};
  std::string pending_;  // read past the handshake's reply
  bool open_ = false;
};

// A client frame: masked, final, with `payload` as it is.
std::string masked_frame(int opcode, const std::string& payload);
// The payload of a Close frame with `code`.
std::string close_payload(unsigned code);

// One received WebSocket message; `closed` when the socket ended instead, `timed_out` when
// nothing came within the limit (the read then stays pending for the next call).
struct Msg {
  bool closed = false;
  bool timed_out = false;
  bool text = false;
  std::string data;
};

// A WebSocket client on its own event loop, driven only while one of its calls runs.
class WsClient {
 public:
  // Opens the socket; `status` is 101 on success, else the HTTP status of the refusal
  // (0 when no reply came). A `receive_buffer` in bytes makes the socket's own buffer small;
  // `source` is the local address to connect from (another loopback address stands for
  // another client).
  WsClient(std::uint16_t port, const std::string& target, int receive_buffer = 0,
           const std::string& source = "");
  int status() const { return status_; }
  bool open() const { return status_ == 101; }

  // Each send waits until the message is written (at most 60 s).
  void send_text(const std::string& text);
  void send_binary(const std::string& data);
  // Bytes written as they are under the WebSocket, for frames the client would not make.
  void send_raw(const std::string& bytes);
  // The next data message, or closed / timed out.
  Msg read(std::chrono::milliseconds limit = 10s);
  // True when the socket ends within `limit` without another data message.
  bool expect_closed(std::chrono::milliseconds limit = 10s);
  // Sends a ping; true when the pong comes within `limit`.
  bool ping(std::chrono::milliseconds limit = 10s);
  void close();

 private:
  void send(bool text, const std::string& data);
  void start_read();
  // Runs the loop until `done` or the limit; true when done.
  bool run_until(const bool& done, std::chrono::milliseconds limit);

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  int status_ = 0;
  bool reading_ = false;
  bool read_done_ = false;
  boost::beast::flat_buffer read_buffer_;
  Msg result_;
};

// A registered computer: its ID and secret.
struct Registration {
  std::uint32_t id = 0;
  std::string secret;
};
std::optional<Registration> register_computer(std::uint16_t port);

std::string host_target(const Registration& r);
std::string auth_text(std::uint32_t id, const std::string& pass);
std::string setpass_text(const std::string& pass);

// A host connected and holding a passcode (once the relay logged it), for tests about viewers.
struct ConnectedHost {
  Registration reg;
  std::unique_ptr<WsClient> ws;
};
ConnectedHost connect_host(const LocalRelay& relay, const std::string& pass);

// Keeps attempts with a wrong passcode on a computer until destroyed, from `sources` in turn:
// each one waits for its answer at most `patience`, then gives up, and the next one comes.
class Attacker {
 public:
  Attacker(std::uint16_t port, std::uint32_t id, std::string source, Duration patience)
      : Attacker(port, id, std::vector<std::string>{std::move(source)}, patience) {}
  Attacker(std::uint16_t port, std::uint32_t id, std::vector<std::string> sources,
           Duration patience);
  ~Attacker();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The "t" and "msg" of a relay's text message ("" when missing).
std::string kind_of(const Msg& m);
std::string error_text(const Msg& m);

}  // namespace tovalin::relay::test
