// Relay forwarding cost for 64 KiB messages from host to viewer: throughput and latency
// through the relay, against one direct loopback WebSocket as the reference; the relay's
// memory per idle unauthenticated socket, per admitted pair and per pair at worst; how fast a
// restarted relay lets its hosts back in, and a pair's latency during a registration burst.
// Prints only.
// Options: --ports=A-B (the direct reference, the relay and the relay of the memory figures
// listen on A, A+1, A+2; default: free ports), --out=DIR (where the relays keep their state
// folders; default: the system's temporary folder).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_options.hpp"
#include "registry.hpp"
#include "server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The size of every forwarded message; 4,000 of them make 262.144 MB for the throughput figure.
constexpr std::size_t MESSAGE_BYTES = 64 * 1024;
constexpr int THROUGHPUT_MESSAGES = 4000;
constexpr int LATENCY_MESSAGES = 3000;
constexpr int WARMUP_MESSAGES = 200;
// The time given the relay to take a host's passcode before a viewer asks with it; admitted_pair
// retries instead of waiting.
constexpr auto SETPASS_SETTLE = 200ms;
// Completions come back as tuples holding the error instead of as thrown exceptions, and the
// callers here do not look at them, so a failed read or write does not end a loop.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
const std::string PASS = "bench-pass";
// Filled by main before any listener or state folder is made; read by listen_on and
// make_state_dir.
tovalin::bench::BenchOptions bench_options;

// The ports of the range in the order the listeners are made.
enum Listener : std::uint32_t { DIRECT_PORT, RELAY_PORT, MEMORY_RELAY_PORT, LISTENERS };

std::string listen_on(Listener which) {
  return "127.0.0.1:" + std::to_string(*bench_options.port(which));
}

// A fresh state folder under --out (or the system's temporary folder); empty on failure.
std::string make_state_dir() {
  const std::filesystem::path base = bench_options.out.empty()
                                         ? std::filesystem::temp_directory_path()
                                         : std::filesystem::path(bench_options.out);
  std::error_code ec;
  // An error creating the base is left to show up as mkdtemp failing.
  std::filesystem::create_directories(base, ec);
  std::string dir_template = (base / "tovalin-relay-bench-XXXXXX").string();
  // mkdtemp replaces the six X's in the string's own buffer, so dir_template then holds the path
  // of the folder it made.
  if (!::mkdtemp(dir_template.data())) return {};
  return dir_template;
}

struct Figures {
  double mb_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// Writes n binary messages one after another, each waiting for the previous write to finish.
asio::awaitable<void> send_n(Ws& ws, int n, const std::string& m) {
  ws.binary(true);
  for (int i = 0; i < n; ++i) co_await ws.async_write(asio::buffer(m), use_tuple);
}

asio::awaitable<void> receive_n(Ws& ws, int n) {
  beast::flat_buffer b;
  for (int i = 0; i < n; ++i) {
    // Cleared before every read so the buffer never holds more than one message.
    b.clear();
    co_await ws.async_read(b, use_tuple);
  }
}

asio::awaitable<Figures> measure(Ws& sender, Ws& receiver) {
  const std::string m(MESSAGE_BYTES, 'v');
  Figures f;
  // The && operator runs sending and receiving at once and waits for both, so the sender is not
  // held back by a socket the receiver has not drained.
  co_await (send_n(sender, WARMUP_MESSAGES, m) && receive_n(receiver, WARMUP_MESSAGES));

  const auto t0 = std::chrono::steady_clock::now();
  co_await (send_n(sender, THROUGHPUT_MESSAGES, m) && receive_n(receiver, THROUGHPUT_MESSAGES));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // At 0.5 s for the 4,000 messages this is 262.144 / 0.5 = 524.3 MB/s.
  f.mb_per_s = THROUGHPUT_MESSAGES * double(MESSAGE_BYTES) / 1e6 / s;

  // One message in flight at a time: the time from handing it over to having it whole.
  std::vector<double> us;
  beast::flat_buffer b;
  for (int i = 0; i < LATENCY_MESSAGES; ++i) {
    const auto start = std::chrono::steady_clock::now();
    co_await sender.async_write(asio::buffer(m), use_tuple);
    b.clear();
    co_await receiver.async_read(b, use_tuple);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(us.begin(), us.end());
  // With 3,000 samples sorted, the median is element 1,500 and p99 element 2,970.
  f.p50_us = us[us.size() / 2];
  f.p99_us = us[us.size() * 99 / 100];
  co_return f;
}

asio::awaitable<void> connect(Ws& ws, std::uint16_t port, const std::string& target) {
  co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  // Nagle's algorithm is off on both ends, so no segment waits to be batched and latency is the
  // transfer's own.
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  // 0 lifts Beast's limit on the size of an incoming message.
  ws.read_message_max(0);
  co_await ws.async_handshake("127.0.0.1", target, asio::use_awaitable);
}

asio::awaitable<Figures> direct() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(
      ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), *bench_options.port(DIRECT_PORT)));
  Ws client(ex);
  Ws server(ex);
  auto accept_side = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    beast::get_lowest_layer(server).socket() = std::move(socket);
    server.read_message_max(0);
    co_await server.async_accept(asio::use_awaitable);
  };
  // Accept and connect run at once, as each waits on the other.
  co_await (accept_side() && connect(client, acceptor.local_endpoint().port(), "/"));
  co_return co_await measure(client, server);
}

asio::awaitable<std::string> read_text(Ws& ws) {
  beast::flat_buffer b;
  co_await ws.async_read(b, asio::use_awaitable);
  co_return beast::buffers_to_string(b.data());
}

// The host connects with the issued id and secret, reads its first message, sets the passcode, and
// after SETPASS_SETTLE the viewer authenticates; the host's next message is the join, its allow
// admits the viewer, and the viewer must then read ready before host-to-viewer figures are taken.
asio::awaitable<Figures> through_relay(std::uint16_t port, tovalin::relay::Issued reg) {
  auto ex = co_await asio::this_coro::executor;
  Ws host(ex);
  Ws viewer(ex);
  co_await connect(host, port, "/ws/host?id=" + std::to_string(reg.id) + "&secret=" + reg.secret);
  co_await read_text(host);
  host.text(true);
  co_await host.async_write(asio::buffer(R"({"pass":")" + PASS + R"(","t":"setpass"})"),
                            asio::use_awaitable);
  asio::steady_timer settle(ex, SETPASS_SETTLE);
  co_await settle.async_wait(asio::use_awaitable);
  co_await connect(viewer, port, "/ws/view");
  viewer.text(true);
  co_await viewer.async_write(
      asio::buffer(R"({"t":"auth","id":)" + std::to_string(reg.id) + R"(,"pass":")" + PASS + "\"}"),
      asio::use_awaitable);
  co_await read_text(host);  // join
  co_await host.async_write(asio::buffer(std::string(R"({"t":"allow"})")), asio::use_awaitable);
  const std::string ready = co_await read_text(viewer);
  // Thrown out of the coroutine, it reaches main's completion handler, which reports it and marks
  // the run failed.
  if (ready != R"({"t":"ready"})") throw std::runtime_error("viewer not admitted: " + ready);
  co_return co_await measure(host, viewer);
}

constexpr int IDLE_SOCKETS = 1000;
constexpr int PAIRS = 200;
constexpr auto MEMORY_SETTLE = 500ms;
using SyncWs = websocket::stream<tcp::socket>;

// stol skips the spaces after "VmRSS:" and stops at " kB"; the result is -1 when no such line is
// read, as once the process is gone.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A relay in a child process, so that its memory is its own; its port comes through a pipe.
struct ChildRelay {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string dir;

  // `prepare` fills the state folder before the relay starts.
  explicit ChildRelay(const std::function<void(const std::string&)>& prepare = {}) {
    // An empty folder path leaves pid -1 and port 0, which every caller checks as a failed start.
    dir = make_state_dir();
    if (dir.empty()) return;
    // Runs before the fork, so the relay finds the folder already filled when it opens it.
    if (prepare) prepare(dir);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      tovalin::relay::RelayOptions options;
      // Every child relay listens on the same address, so with --ports one must be gone before the
      // next is made; memory_figures scopes its first relay for that.
      options.listen = listen_on(MEMORY_RELAY_PORT);
      options.state_dir = dir;
      options.log = [](std::string_view) {};
      // Raised to a million each, far above the sockets and registrations these figures make.
      options.register_max = 1'000'000;
      options.unauthenticated_per_address = 1'000'000;
      options.unauthenticated_total = 1'000'000;
      std::string error;
      auto relay = tovalin::relay::Relay::create(std::move(options), &error);
      const std::uint16_t p = relay ? relay->port() : 0;
      // The port is written even when create failed, as 0, so the parent's read never waits on a
      // child that gave up.
      if (::write(fds[1], &p, sizeof p) != sizeof p || !relay) ::_exit(1);
      ::close(fds[1]);
      relay->run();
      ::_exit(0);
    }
    ::close(fds[1]);
    // A short read leaves port 0, the caller's sign of a failed start.
    if (::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(fds[0]);
  }
  ~ChildRelay() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // Sleeps MEMORY_SETTLE first so the relay has handled the latest connections before its resident
  // size is read.
  long settled_rss() const {
    std::this_thread::sleep_for(MEMORY_SETTLE);
    return rss_kib(pid);
  }
};

// Blocking connect and handshake; any failure throws, ending the figure that called it.
std::unique_ptr<SyncWs> open_sync(asio::io_context& ioc, std::uint16_t port,
                                  const std::string& target) {
  auto ws = std::make_unique<SyncWs>(ioc);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws->read_message_max(0);
  ws->handshake("127.0.0.1", target);
  return ws;
}

std::string read_sync(SyncWs& ws) {
  beast::flat_buffer b;
  ws.read(b);
  return beast::buffers_to_string(b.data());
}

void write_text(SyncWs& ws, const std::string& text) {
  ws.text(true);
  ws.write(asio::buffer(text));
}

// A registration from the given source address (one of 127.0.0.0/8).
std::string register_sync(asio::io_context& ioc, std::uint16_t port,
                          const std::string& source = "127.0.0.1") {
  tcp::socket s(ioc);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A body-less HTTP/1.1 POST; keep_alive(false) asks the relay to close after its reply.
  beast::http::request<beast::http::empty_body> req{beast::http::verb::post, "/api/register", 11};
  req.set(beast::http::field::host, "127.0.0.1");
  req.keep_alive(false);
  beast::http::write(s, req);
  beast::flat_buffer b;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(s, b, res);
  return res.body();
}

// A freshly registered host and a viewer it has admitted.
std::pair<std::unique_ptr<SyncWs>, std::unique_ptr<SyncWs>> admitted_pair(asio::io_context& ioc,
                                                                          std::uint16_t port) {
    const std::string reply = register_sync(ioc, port);
    // Parsed by search, not as JSON: "id": is 5 characters and "secret":" is 10, so a reply
    // {"id":42,"secret":"ab"} gives id 42 and secret ab.
    const auto id_at = reply.find("\"id\":") + 5;
    const auto secret_at = reply.find("\"secret\":\"") + 10;
    const std::string id = reply.substr(id_at, reply.find(',', id_at) - id_at);
    const std::string secret = reply.substr(secret_at, reply.find('"', secret_at) - secret_at);
    auto host = open_sync(ioc, port, "/ws/host?id=" + id + "&secret=" + secret);
    read_sync(*host);  // hello
    write_text(*host, R"({"pass":")" + PASS + R"(","t":"setpass"})");
    std::unique_ptr<SyncWs> viewer;
    // The passcode may not be in place yet when the viewer's "auth" is read.
    for (int attempt = 0; attempt < 50 && !viewer; ++attempt) {
      auto v = open_sync(ioc, port, "/ws/view");
      write_text(*v, R"({"t":"auth","id":)" + id + R"(,"pass":")" + PASS + "\"}");
      // Blocks until the host receives something; only a message containing join counts as the
      // viewer announced.
      if (read_sync(*host).find("join") == std::string::npos) continue;
      viewer = std::move(v);
    }
    if (!viewer) throw std::runtime_error("viewer not announced");
    write_text(*host, R"({"t":"allow"})");
    read_sync(*viewer);  // ready
  return {std::move(host), std::move(viewer)};
}

// KiB of the relay per idle unauthenticated socket, and per admitted pair that has passed one
// small message each way.
std::pair<double, double> memory_figures() {
  asio::io_context ioc;
  double per_socket = 0;
  {
    // In a block of its own, so this relay is killed and its port freed before the second one
    // starts.
    ChildRelay relay;
    if (!relay.port) throw std::runtime_error("relay child did not start");
    const long before = relay.settled_rss();
    std::vector<std::unique_ptr<SyncWs>> idle;
    for (int i = 0; i < IDLE_SOCKETS; ++i) idle.push_back(open_sync(ioc, relay.port, "/ws/view"));
    // The growth over the sockets opened: from 10,000 to 30,000 KiB over 1,000 sockets gives 20
    // KiB each.
    per_socket = double(relay.settled_rss() - before) / IDLE_SOCKETS;
  }
  ChildRelay relay;
  if (!relay.port) throw std::runtime_error("relay child did not start");
  const long before = relay.settled_rss();
  std::vector<std::unique_ptr<SyncWs>> sockets;
  for (int i = 0; i < PAIRS; ++i) {
    auto [host, viewer] = admitted_pair(ioc, relay.port);
    // One small binary message each way, each read by the other side, so every pair has used the
    // forwarding path before memory is read.
    viewer->binary(true);
    host->binary(true);
    viewer->write(asio::buffer(std::string("\x03input")));
    host->write(asio::buffer(std::string("\x01video")));
    read_sync(*host);
    read_sync(*viewer);
    sockets.push_back(std::move(host));
    sockets.push_back(std::move(viewer));
  }
  // The pairs' sockets are still open in sockets when the second reading is taken.
  return {per_socket, double(relay.settled_rss() - before) / PAIRS};
}


// Peak memory of the relay per pair whose both sides send two of the largest messages and
// read nothing, until the relay drops them as too slow.
constexpr int STUCK_PAIRS = 4;
// 30 MiB (30 << 20 bytes); each of the eight sockets tries to send two.
constexpr std::size_t LARGEST = 30u << 20;
constexpr auto STUCK_SETTLE = 4s;

double stuck_pair_mib() {
  asio::io_context ioc;
  ChildRelay relay;
  if (!relay.port) throw std::runtime_error("relay child did not start");
  std::vector<std::unique_ptr<SyncWs>> sockets;
  for (int i = 0; i < STUCK_PAIRS; ++i) {
    auto [host, viewer] = admitted_pair(ioc, relay.port);
    sockets.push_back(std::move(host));
    sockets.push_back(std::move(viewer));
  }
  // Taken after the pairs are admitted, so the figure is the growth caused by the large messages
  // alone.
  const long before = relay.settled_rss();
  const std::string large(LARGEST, '\x05');
  std::vector<std::thread> senders;
  for (auto& ws : sockets) {
    // A thread per socket, as a blocking write can stall once buffers fill and nobody reads; the
    // error-code form of write returns instead of throwing when the socket is dropped or shut
    // down.
    senders.emplace_back([&large, w = ws.get()] {
      beast::error_code ec;
      w->binary(true);
      w->write(asio::buffer(large), ec);
      if (!ec) w->write(asio::buffer(large), ec);
    });
  }
  std::this_thread::sleep_for(STUCK_SETTLE);
  // VmHWM is the process's peak resident size in KiB, so growth that has already been freed again
  // still counts.
  std::ifstream status("/proc/" + std::to_string(relay.pid) + "/status");
  long peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
  }
  // Shutting each socket down ends any write still blocked, so the sender threads can be joined.
  for (auto& ws : sockets) ::shutdown(ws->next_layer().native_handle(), SHUT_RDWR);
  for (auto& t : senders) t.join();
  // KiB to MiB, spread over the four pairs: a rise of 245,760 KiB gives 240 / 4 = 60 MiB per pair.
  return double(peak - before) / 1024 / STUCK_PAIRS;
}

// Seconds until every one of the hosts, last seen days ago, has its "hello" after a restart.
constexpr int RECONNECTING = 900;
constexpr int DAYS_UNSEEN = 5;

// Counts a host once it has read its first message, then keeps its connection with a read that
// only ends when the relay goes; that read's error is not looked at.
asio::awaitable<void> reconnect(std::uint16_t port, std::string target, int& done) {
  auto ex = co_await asio::this_coro::executor;
  Ws ws(ex);
  co_await connect(ws, port, target);
  co_await read_text(ws);
  ++done;
  beast::flat_buffer b;
  co_await ws.async_read(b, use_tuple);  // held open until the relay goes
}

double reconnect_seconds() {
  std::vector<std::string> targets;
  // The prepare step seeds the registry with 900 hosts whose last day is five days back and saves
  // it before the relay starts.
  ChildRelay relay([&](const std::string& dir) {
    std::string error;
    auto registry = tovalin::relay::Registry::open(dir, &error);
    if (!registry) return;
    for (int i = 0; i < RECONNECTING; ++i) {
      auto r = registry->register_new(tovalin::relay::current_day() - DAYS_UNSEEN);
      targets.push_back("/ws/host?id=" + std::to_string(r.issued->id) +
                        "&secret=" + r.issued->secret);
    }
    registry->save(&error);
  });
  if (!relay.port || targets.size() != RECONNECTING) throw std::runtime_error("no relay");
  asio::io_context ioc;
  int done = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // All 900 connect at once on one io_context run by this thread, so done is only touched here.
  for (const auto& t : targets) asio::co_spawn(ioc, reconnect(relay.port, t, done), asio::detached);
  while (done < RECONNECTING && std::chrono::steady_clock::now() - t0 < 60s) ioc.run_one_for(1s);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // After 60 s with hosts still waiting the figure throws, which main reports as failed memory
  // figures.
  if (done < RECONNECTING) throw std::runtime_error("hosts still without hello");
  return s;
}

// One-way latency of small messages through an admitted pair while 80 addresses register
// ten computers each.
constexpr int BURST_ADDRESSES = 80;
constexpr int BURST_EACH = 10;
constexpr auto PROBE_INTERVAL = 2ms;

// The pair is admitted as in through_relay but with blocking calls, waiting SETPASS_SETTLE before
// the viewer authenticates.
std::pair<double, double> burst_latency_ms(std::uint16_t port, tovalin::relay::Issued reg) {
  asio::io_context ioc;
  auto host = open_sync(ioc, port, "/ws/host?id=" + std::to_string(reg.id) + "&secret=" + reg.secret);
  read_sync(*host);
  write_text(*host, R"({"pass":")" + PASS + R"(","t":"setpass"})");
  std::this_thread::sleep_for(SETPASS_SETTLE);
  auto viewer = open_sync(ioc, port, "/ws/view");
  write_text(*viewer, R"({"t":"auth","id":)" + std::to_string(reg.id) + R"(,"pass":")" + PASS + "\"}");
  read_sync(*host);
  write_text(*host, R"({"t":"allow"})");
  read_sync(*viewer);

  std::atomic<bool> bursting{true};
  std::thread burst([&] {
    std::vector<std::thread> workers;
    // Eight workers share the addresses, worker w taking w, w + 8 and so on, so each handles 10
    // addresses of BURST_EACH registrations.
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w] {
        asio::io_context wioc;
        for (int a = w; a < BURST_ADDRESSES; a += 8) {
          const std::string source = "127.0." + std::to_string(1 + a / 200) + "." +
                                     std::to_string(10 + a % 200);
          for (int i = 0; i < BURST_EACH; ++i) register_sync(wioc, port, source);
        }
      });
    }
    for (auto& t : workers) t.join();
    bursting = false;
  });
  std::vector<double> ms;
  host->binary(true);
  beast::flat_buffer b;
  // One probe in flight at a time, 2 ms apart, until every registration has finished; each sample
  // is the send-to-receive time in milliseconds.
  while (bursting) {
    const auto sent = std::chrono::steady_clock::now();
    host->write(asio::buffer(std::string("\x01probe")));
    b.clear();
    viewer->read(b);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                     .count());
    std::this_thread::sleep_for(PROBE_INTERVAL);
  }
  burst.join();
  std::sort(ms.begin(), ms.end());
  // Median and p99 by index into the sorted samples: 500 samples give elements 250 and 495.
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = tovalin::bench::parse_bench_options(argc, argv, "ports,out");
  if (!parsed) return 2;
  bench_options = *parsed;
  // Checks that the range covers all three listeners: --ports=9000-9001 makes port(2) nullopt and
  // ends the run; without --ports port() gives 0 and passes.
  if (!bench_options.port(LISTENERS - 1)) {
    std::fprintf(stderr, "--ports: the range needs %u ports\n", static_cast<unsigned>(LISTENERS));
    return 2;
  }
  // Room for the memory figures' sockets.
  rlimit files{};
  // The soft limit on open files is raised to the hard one, for the thousand idle sockets and the
  // pairs the memory figures open.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // The main relay's state folder, seeded with one registered host before the relay opens it; reg
  // is that host's id and secret for through_relay and burst_latency_ms.
  const std::string dir = make_state_dir();
  if (dir.empty()) return 1;
  std::string error;
  tovalin::relay::Issued reg;
  {
    auto registry = tovalin::relay::Registry::open(dir, &error);
    if (!registry) return 1;
    reg = *registry->register_new().issued;
    if (!registry->save(&error)) return 1;
  }
  tovalin::relay::RelayOptions options;
  options.listen = listen_on(RELAY_PORT);
  options.state_dir = dir;
  options.log = [](std::string_view) {};
  // Set to BURST_EACH, the count each address registers in burst_latency_ms.
  options.register_max = BURST_EACH;
  auto relay = tovalin::relay::Relay::create(std::move(options), &error);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", error.c_str());
    return 1;
  }
  // The relay runs on its own thread while this one drives clients against it.
  std::thread relay_thread([&] { relay->run(); });

  asio::io_context ioc;
  Figures d, r;
  bool failed = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // The direct reference and the relay figures run one after the other on one io_context,
        // never at once.
        d = co_await direct();
        r = co_await through_relay(relay->port(), reg);
      },
      [&](std::exception_ptr e) {
        if (!e) return;
        failed = true;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "bench failed: %s\n", ex.what());
        }
      });
  ioc.run();
  std::pair<double, double> burst{};
  try {
    burst = burst_latency_ms(relay->port(), reg);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "burst latency failed: %s\n", e.what());
    failed = true;
  }
  // Stopped and joined before its folder is removed, and before any failure exit.
  relay->stop();
  relay_thread.join();
  std::filesystem::remove_all(dir);
  if (failed) return 1;

  std::printf("relay forwarding, %zu KiB messages host to viewer, %u cores\n", MESSAGE_BYTES / 1024,
              std::thread::hardware_concurrency());
  std::printf("  throughput  direct %8.0f MB/s   relay %8.0f MB/s   relay/direct %.2f\n",
              d.mb_per_s, r.mb_per_s, r.mb_per_s / d.mb_per_s);
  std::printf("  latency p50 direct %8.1f us     relay %8.1f us     added %.1f us\n", d.p50_us,
              r.p50_us, r.p50_us - d.p50_us);
  std::printf("  latency p99 direct %8.1f us     relay %8.1f us     added %.1f us\n", d.p99_us,
              r.p99_us, r.p99_us - d.p99_us);
  // Flushed before the memory figures, which take far longer and fork child relays.
  std::fflush(stdout);

  try {
    const auto [per_socket, per_pair] = memory_figures();
    std::printf("relay memory (resident, child process)\n");
    std::printf("  per idle unauthenticated socket %8.1f KiB   (%d sockets)\n", per_socket,
                IDLE_SOCKETS);
    std::printf("  per admitted pair               %8.1f KiB   (%d pairs)\n", per_pair, PAIRS);
    // stuck_pair_mib, like reconnect_seconds below, runs while its line's arguments are evaluated,
    // starting and killing a child relay of its own; a throw from either ends the run with status
    // 1.
    std::printf("  worst case per pair             %8.1f MiB   (%d pairs, each side sending two\n"
                "                                  %zu MiB messages to a side that reads nothing)\n",
                stuck_pair_mib(), STUCK_PAIRS, LARGEST >> 20);
    std::printf("registrations\n");
    std::printf("  %d hosts last seen %d days ago, all reconnecting at once: all have hello in "
                "%.2f s\n", RECONNECTING, DAYS_UNSEEN, reconnect_seconds());
    std::printf("  pair one-way latency during %d registrations from %d addresses: p50 %.2f ms   "
                "p99 %.2f ms\n", BURST_ADDRESSES * BURST_EACH, BURST_ADDRESSES, burst.first,
                burst.second);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memory figures failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
