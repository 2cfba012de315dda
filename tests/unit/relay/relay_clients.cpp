/*
 * Starts the relay for tests, either in this process on its own thread or as a child process, and
 * talks to it over loopback TCP. LocalRelay stores every log line under a mutex so tests can poll
 * for expected lines; ChildRelay reads its port from the first stderr line, then keeps draining
 * that pipe while it waits for the exit. The HTTP and raw clients use blocking sockets with kernel
 * send and receive timeouts. WsClient drives its own io_context only inside its calls, through
 * run_until, so a read that timed out stays pending and is finished by the next call. connect_host
 * chains registration, the host WebSocket and a set-passcode message, and counts it done only when
 * a new log line confirms the passcode.
 */
#include "unit/relay/relay_clients.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <fstream>
#include <random>
#include <regex>

#include "common/json_text.hpp"

// Passed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace tovalin::relay::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto START_LINE_LIMIT = 10s;
constexpr auto TERMINATE_LIMIT = 10s;
constexpr auto HTTP_LIMIT = 10s;
// Much longer than the others because a send waits until the whole message is written, and tests
// send messages of many MiB.
constexpr auto SEND_LIMIT = 60s;
constexpr const char* LOOPBACK = "127.0.0.1";

// Sets both SO_RCVTIMEO and SO_SNDTIMEO, so blocking reads and writes fail instead of hanging; for
// example, 1500 ms gives tv_sec 1 and tv_usec 500000.
void set_receive_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking socket to the relay whose reads and writes give up after HTTP_LIMIT.
bool connect_http(tcp::socket& socket, std::uint16_t port) {
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address(LOOPBACK), port), ec);
  if (ec) return false;
  set_receive_timeout(socket.native_handle(), HTTP_LIMIT);
  return true;
}

}  // namespace

// The process ID plus a random number keeps parallel test processes, and several instances in one
// process, from sharing a folder; create_directories throws on failure.
TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("tovalin-relay-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; anything left behind is ignored.
  std::filesystem::remove_all(path_, ec);
}

LocalRelay::LocalRelay(const std::filesystem::path& state,
                       const std::function<void(RelayOptions&)>& tune) {
  RelayOptions options;
  // Port 0 lets the system pick a free port, which is read back below.
  options.listen = std::string(LOOPBACK) + ":0";
  options.state_dir = state;
  // The relay's thread calls this while tests read the log, hence the lock shared with log().
  options.log = [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  };
  // Runs after the defaults, so it may replace listen, state_dir or log.
  if (tune) tune(options);
  std::string error;
  // create reports failure through `error`; the constructor turns that into an exception.
  relay_ = Relay::create(std::move(options), &error);
  if (!relay_) throw std::runtime_error("relay did not start: " + error);
  port_ = relay_->port();
  // run blocks on this thread until stop() is called in the destructor.
  thread_ = std::thread([this] { relay_->run(); });
}

LocalRelay::~LocalRelay() {
  // stop must come before join, or join would wait forever.
  relay_->stop();
  thread_.join();
}

// Returns a copy, so callers can iterate without holding the lock.
std::vector<std::string> LocalRelay::log() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LocalRelay::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Searches the newline-joined text, so a `text` containing a newline can match across lines;
    // polls every 5 ms.
    if (log_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string LocalRelay::log_text() const {
  std::string all;
  for (const auto& l : log()) all += l + "\n";
  return all;
}

ChildRelay::ChildRelay(const std::string& exe, const std::vector<std::string>& args) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; dup2 gives its stderr a copy without that
  // flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<std::string> all{exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // posix_spawn takes mutable char*; the strings in `all` must outlive the call.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn returns an error number instead of setting pid_; -1 marks "no child" for terminate
  // and wait_exit.
  if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  stderr_fd_ = pipe_fds[0];
  if (pid_ < 0) return;

  const auto deadline = std::chrono::steady_clock::now() + START_LINE_LIMIT;
  std::string buffered;
  const std::regex start(R"(listening on 127\.0\.0\.1:([0-9]+))");
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{stderr_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(stderr_fd_, chunk, sizeof chunk);
    // The child closed stderr or the read failed; start_line_ stays empty.
    if (n <= 0) break;
    buffered.append(chunk, static_cast<std::size_t>(n));
    const auto nl = buffered.find('\n');
    if (nl == std::string::npos) continue;
    start_line_ = buffered.substr(0, nl);
    std::smatch m;
    if (std::regex_search(start_line_, m, start))
      port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    break;
  }
  // The rest of its log is not needed; keep the pipe from filling up.
  ::fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
}

ChildRelay::~ChildRelay() {
  if (pid_ > 0) terminate();
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

int ChildRelay::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  // wait_exit sets pid_ to -1 once it reaps the child, which is why pid_ is checked again here.
  const int status = wait_exit(TERMINATE_LIMIT);
  if (pid_ <= 0) return status;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

int ChildRelay::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    char sink[4096];
    // Drains stderr on every round (the descriptor is non-blocking, so read returns -1 when it is
    // empty), so a child that logs a lot never blocks on a full pipe.
    while (::read(stderr_fd_, sink, sizeof sink) > 0) {
    }
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child ended by a signal gives -1, the same as a timeout, but with pid_ cleared.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

long vm_hwm_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmHWM:   12345 kB", stol skips the spaces and stops at the next one, giving 12345;
    // Linux only.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

HttpReply http_request(std::uint16_t port, http::verb verb, const std::string& target) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  // Any failure to connect, write or read gives a default reply with status 0.
  if (!connect_http(socket, port)) return {};
  beast::error_code ec;
  http::request<http::empty_body> req{verb, target, 11};
  req.set(http::field::host, LOOPBACK);
  req.keep_alive(false);
  http::write(socket, req, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Allows bodies up to 64 MiB; a larger one fails the read and gives status 0.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD reply announces a length without sending a body; without skip, the parser would wait
  // for that body until the timeout.
  if (verb == http::verb::head) parser.skip(true);
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  const auto& res = parser.get();
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
          res.body()};
}

RawReply raw_exchange(std::uint16_t port, const std::string& bytes) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  if (!connect_http(socket, port)) return {};
  beast::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
  RawReply reply;
  char chunk[4096];
  for (;;) {
    // On error read_some returns 0, so the append is harmless; the loop ends on EOF, reset or the
    // HTTP_LIMIT timeout.
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    reply.data.append(chunk, n);
    if (ec) break;
  }
  // A timeout leaves `closed` false, which tells "the relay kept the socket open" apart from "it
  // closed it".
  reply.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  return reply;
}

RawWs::RawWs(std::uint16_t port, const std::string& target) {
  if (!connect_http(socket_, port)) return;
  // Disables Nagle, so that one-byte writes leave one by one.
  socket_.set_option(tcp::no_delay(true));
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  beast::error_code ec;
  asio::write(socket_, asio::buffer(request), ec);
  char chunk[1024];
  // Reads until the end of the reply headers; anything after it may already be frame data, so it
  // stays in pending_.
  while (!ec && pending_.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    pending_.append(chunk, n);
  }
  const auto end = pending_.find("\r\n\r\n");
  if (end == std::string::npos) return;
  open_ = pending_.starts_with("HTTP/1.1 101 ");
  pending_.erase(0, end + 4);
}

void RawWs::send(const std::string& bytes, bool one_by_one) {
  beast::error_code ec;
  if (!one_by_one) {
    asio::write(socket_, asio::buffer(bytes), ec);
    return;
  }
  for (char c : bytes) {
    // Write errors are ignored; the 20 ms gap makes each byte arrive in its own read on the
    // relay's side.
    asio::write(socket_, asio::buffer(&c, 1), ec);
    std::this_thread::sleep_for(20ms);
  }
}

bool RawWs::read_exact(char* to, std::size_t n) {
  // Consumes bytes left over from the handshake before blocking on the socket for the rest; false
  // on timeout or close.
  const std::size_t from_pending = std::min(n, pending_.size());
  std::copy_n(pending_.data(), from_pending, to);
  pending_.erase(0, from_pending);
  beast::error_code ec;
  asio::read(socket_, asio::buffer(to + from_pending, n - from_pending), ec);
  return !ec;
}

// The limit is applied as a socket timeout for every read of this frame. The header is read as an
// unmasked server frame, ignoring the FIN and mask bits: a length of 126 reads 2 more bytes and
// 127 reads 8, big-endian, so 0x7E 0x01 0x00 gives 256.
RawWs::Frame RawWs::read_frame(std::chrono::milliseconds limit) {
  set_receive_timeout(socket_.native_handle(), limit);
  unsigned char head[2];
  if (!read_exact(reinterpret_cast<char*>(head), 2)) return {};
  std::uint64_t length = head[1] & 0x7f;
  const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (extra > 0) {
    unsigned char bytes[8];
    if (!read_exact(reinterpret_cast<char*>(bytes), extra)) return {};
    length = 0;
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | bytes[i];
  }
  Frame f;
  f.payload.resize(length);
  if (!read_exact(f.payload.data(), length)) return {};
  f.opcode = head[0] & 0x0f;
  return f;
}

bool RawWs::ends(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reads and discards in 100 ms slices; data and timeouts both keep the loop going, and only EOF
  // or reset counts as the end.
  while (std::chrono::steady_clock::now() < deadline) {
    char sink[1024];
    set_receive_timeout(socket_.native_handle(), 100ms);
    beast::error_code ec;
    socket_.read_some(asio::buffer(sink), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
  }
  return false;
}

std::string masked_frame(int opcode, const std::string& payload) {
  std::string f;
  // The FIN bit is set along with the opcode.
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  for (unsigned char m : mask) f += static_cast<char>(m);
  // Each payload byte is XORed with key byte i % 4, as the protocol requires of client frames.
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]);
  }
  return f;
}

std::string close_payload(unsigned code) {
  // Big-endian: code 1000 gives the bytes 0x03 0xE8.
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

WsClient::WsClient(std::uint16_t port, const std::string& target, int receive_buffer,
                   const std::string& source)
    : ws_(ioc_) {
  beast::error_code ec;
  // The socket is opened here only when an option or a bind must come before connect; otherwise
  // connect opens it. Errors from these steps are overwritten by the result of connect.
  if (receive_buffer > 0 || !source.empty()) ws_.next_layer().open(tcp::v4(), ec);
  if (receive_buffer > 0) {
    ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
  }
  if (!source.empty()) ws_.next_layer().bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address(LOOPBACK), port), ec);
  if (ec) return;
  // Zero removes Beast's limit on message size, so large forwarded messages are read whole.
  ws_.read_message_max(0);
  websocket::response_type res;
  bool done = false;
  ws_.async_handshake(res, LOOPBACK, target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(done, HTTP_LIMIT)) return;
  status_ = static_cast<int>(res.result_int());
  // A failed handshake despite a 101 status still counts as not open.
  if (ec && status_ == 101) status_ = 0;
}

bool WsClient::run_until(const bool& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // restart clears the stopped state left by an earlier run; unfinished operations stay queued
  // from call to call.
  ioc_.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ioc_.run_one_until(deadline);
    // run_one_until leaves the context stopped when it runs out of work.
    if (ioc_.stopped()) ioc_.restart();
  }
  return done;
}

void WsClient::send(bool text, const std::string& data) {
  bool done = false;
  // Each message takes its kind from the stream's text flag, set just before the write.
  ws_.text(text);
  ws_.async_write(asio::buffer(data), [&](beast::error_code, std::size_t) { done = true; });
  // A write that does not finish in time ends the connection.
  if (!run_until(done, SEND_LIMIT)) close();
}

void WsClient::send_text(const std::string& text) { send(true, text); }

void WsClient::send_raw(const std::string& bytes) {
  beast::error_code ec;
  // Goes around the stream and its framing, straight onto the TCP socket.
  asio::write(ws_.next_layer(), asio::buffer(bytes), ec);
}
void WsClient::send_binary(const std::string& data) { send(false, data); }

void WsClient::start_read() {
  // Beast allows one read at a time, so a read still pending from a timed-out call is reused
  // instead of started again.
  if (reading_) return;
  reading_ = true;
  read_done_ = false;
  read_buffer_.clear();
  ws_.async_read(read_buffer_, [this](beast::error_code ec, std::size_t) {
    result_ = ec ? Msg{true, false, false, {}}
                 : Msg{false, false, ws_.got_text(), beast::buffers_to_string(read_buffer_.data())};
    read_done_ = true;
  });
}

Msg WsClient::read(std::chrono::milliseconds limit) {
  start_read();
  // On timeout reading_ stays true, so the next call waits for this same read.
  if (!run_until(read_done_, limit)) return Msg{false, true, false, {}};
  reading_ = false;
  return std::move(result_);
}

// A data message arriving within the limit makes this false.
bool WsClient::expect_closed(std::chrono::milliseconds limit) { return read(limit).closed; }

bool WsClient::ping(std::chrono::milliseconds limit) {
  bool pong = false;
  ws_.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pong = true;
  });
  bool sent = false;
  // Waits for the pong first, then for the write's completion, so no handler that refers to these
  // locals runs later. A data message that arrives meanwhile completes the pending read and is
  // returned by the next read().
  ws_.async_ping({}, [&](beast::error_code) { sent = true; });
  // Control frames are taken in only while a read is pending.
  start_read();
  run_until(pong, limit);
  run_until(sent, limit);
  // Removing the callback keeps later reads from touching the dead `pong`.
  ws_.control_callback();
  return pong;
}

void WsClient::close() {
  beast::error_code ec;
  // Closes the TCP socket without a Close frame, so the relay sees an abrupt end.
  ws_.next_layer().close(ec);
}

std::optional<Registration> register_computer(std::uint16_t port) {
  const HttpReply reply = http_request(port, http::verb::post, "/api/register");
  // Requires status 200 and a JSON body with an unsigned "id" and a string "secret"; anything else
  // gives nullopt.
  if (reply.status != 200) return std::nullopt;
  auto json = parse_json(reply.body);
  if (!json) return std::nullopt;
  const JNode* id = json->find("id");
  const JNode* secret = json->find("secret");
  if (!id || id->kind != JNode::Kind::Uint || !secret || secret->kind != JNode::Kind::String) {
    return std::nullopt;
  }
  return Registration{static_cast<std::uint32_t>(id->u), secret->s};
}

std::string host_target(const Registration& r) {
  return "/ws/host?id=" + std::to_string(r.id) + "&secret=" + r.secret;
}

std::string auth_text(std::uint32_t id, const std::string& pass) {
  // The ID is written as a bare number, and the passcode is quoted and escaped by json_quote.
  return "{\"t\":\"auth\",\"id\":" + std::to_string(id) + ",\"pass\":" + json_quote(pass) + "}";
}

std::string setpass_text(const std::string& pass) {
  return "{\"pass\":" + json_quote(pass) + ",\"t\":\"setpass\"}";
}

ConnectedHost connect_host(const LocalRelay& relay, const std::string& pass) {
  const std::uint16_t port = relay.port();
  ConnectedHost h;
  auto reg = register_computer(port);
  // On any failure the returned host has a null ws, which callers test.
  if (!reg) return h;
  h.reg = *reg;
  h.ws = std::make_unique<WsClient>(port, host_target(h.reg));
  if (!h.ws->open() || kind_of(h.ws->read()) != "hello") {
    h.ws.reset();
    return h;
  }
  // Only lines logged after this point count, so a line left over from an earlier host with the
  // same text cannot satisfy the wait.
  const std::size_t before = relay.log().size();
  h.ws->send_text(setpass_text(pass));
  const std::string line = "host " + std::to_string(h.reg.id) + " set its passcode";
  const auto deadline = std::chrono::steady_clock::now() + HTTP_LIMIT;
  while (std::chrono::steady_clock::now() < deadline) {
    auto lines = relay.log();
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i] == line) return h;
    }
    std::this_thread::sleep_for(5ms);
  }
  h.ws.reset();
  return h;
}

Attacker::Attacker(std::uint16_t port, std::uint32_t id, std::vector<std::string> sources,
                   Duration patience)
    : thread_([=, this] {
        // Each round opens a viewer socket from the next source in turn and sends a wrong
        // passcode. It then reads in 100 ms slices, so stop_ is noticed quickly, until an answer,
        // a close or `patience` runs out. After an answer it pauses 50 ms; after giving up it
        // starts the next round at once. The socket closes when `v` goes out of scope.
        for (std::size_t n = 0; !stop_; ++n) {
          WsClient v(port, "/ws/view", 0, sources[n % sources.size()]);
          v.send_text(auth_text(id, "wrong"));
          const auto give_up = std::chrono::steady_clock::now() + patience;
          Msg m;
          m.timed_out = true;
          while (m.timed_out && !stop_ && std::chrono::steady_clock::now() < give_up) {
            m = v.read(100ms);
          }
          if (!m.timed_out) std::this_thread::sleep_for(50ms);
        }
      }) {}

Attacker::~Attacker() {
  // The loop notices stop_ within one 100 ms read, so join returns soon after.
  stop_ = true;
  thread_.join();
}

namespace {

std::string member(const Msg& m, std::string_view key) {
  // Closed, binary, non-JSON, or without a string member: all give "".
  if (m.closed || !m.text) return {};
  auto json = parse_json(m.data);
  if (!json) return {};
  const JNode* v = json->find(key);
  return v && v->kind == JNode::Kind::String ? v->s : std::string();
}

}  // namespace

std::string kind_of(const Msg& m) { return member(m, "t"); }
std::string error_text(const Msg& m) { return member(m, "msg"); }

}  // namespace tovalin::relay::test
