// Relay forwarding cost for 64 KiB messages from host to viewer: throughput and latency
// through the relay, against one direct loopback WebSocket as the reference; and the relay's
// memory per idle unauthenticated socket and per admitted pair. Prints only.
// Options: --ports=A-B (the direct reference, the relay and the relay of the memory figures
// listen on A, A+1, A+2; default: free ports), --out=DIR (where the relays keep their state
// folders; default: the system's temporary folder).

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

constexpr std::size_t MESSAGE_BYTES = 64 * 1024;
constexpr int THROUGHPUT_MESSAGES = 4000;
constexpr int LATENCY_MESSAGES = 3000;
constexpr int WARMUP_MESSAGES = 200;
constexpr auto SETPASS_SETTLE = 200ms;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
const std::string PASS = "bench-pass";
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
  std::filesystem::create_directories(base, ec);
  std::string dir_template = (base / "tovalin-relay-bench-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) return {};
  return dir_template;
}

struct Figures {
  double mb_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};

asio::awaitable<void> send_n(Ws& ws, int n, const std::string& m) {
  ws.binary(true);
  for (int i = 0; i < n; ++i) co_await ws.async_write(asio::buffer(m), use_tuple);
}

asio::awaitable<void> receive_n(Ws& ws, int n) {
  beast::flat_buffer b;
  for (int i = 0; i < n; ++i) {
    b.clear();
    co_await ws.async_read(b, use_tuple);
  }
}

asio::awaitable<Figures> measure(Ws& sender, Ws& receiver) {
  const std::string m(MESSAGE_BYTES, 'v');
  Figures f;
  co_await (send_n(sender, WARMUP_MESSAGES, m) && receive_n(receiver, WARMUP_MESSAGES));

  const auto t0 = std::chrono::steady_clock::now();
  co_await (send_n(sender, THROUGHPUT_MESSAGES, m) && receive_n(receiver, THROUGHPUT_MESSAGES));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
  f.p50_us = us[us.size() / 2];
  f.p99_us = us[us.size() * 99 / 100];
  co_return f;
}

asio::awaitable<void> connect(Ws& ws, std::uint16_t port, const std::string& target) {
  co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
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
  co_await (accept_side() && connect(client, acceptor.local_endpoint().port(), "/"));
  co_return co_await measure(client, server);
}

asio::awaitable<std::string> read_text(Ws& ws) {
  beast::flat_buffer b;
  co_await ws.async_read(b, asio::use_awaitable);
  co_return beast::buffers_to_string(b.data());
}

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
  if (ready != R"({"t":"ready"})") throw std::runtime_error("viewer not admitted: " + ready);
  co_return co_await measure(host, viewer);
}

constexpr int IDLE_SOCKETS = 1000;
constexpr int PAIRS = 200;
constexpr auto MEMORY_SETTLE = 500ms;
using SyncWs = websocket::stream<tcp::socket>;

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

  ChildRelay() {
    dir = make_state_dir();
    if (dir.empty()) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      tovalin::relay::RelayOptions options;
      options.listen = listen_on(MEMORY_RELAY_PORT);
      options.state_dir = dir;
      options.log = [](std::string_view) {};
      options.register_max = 1'000'000;
      options.unauthenticated_per_address = 1'000'000;
      options.unauthenticated_total = 1'000'000;
      std::string error;
      auto relay = tovalin::relay::Relay::create(std::move(options), &error);
      const std::uint16_t p = relay ? relay->port() : 0;
      if (::write(fds[1], &p, sizeof p) != sizeof p || !relay) ::_exit(1);
      ::close(fds[1]);
      relay->run();
      ::_exit(0);
    }
    ::close(fds[1]);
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
  long settled_rss() const {
    std::this_thread::sleep_for(MEMORY_SETTLE);
    return rss_kib(pid);
  }
};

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

std::string register_sync(asio::io_context& ioc, std::uint16_t port) {
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::http::request<beast::http::empty_body> req{beast::http::verb::post, "/api/register", 11};
  req.set(beast::http::field::host, "127.0.0.1");
  req.keep_alive(false);
  beast::http::write(s, req);
  beast::flat_buffer b;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(s, b, res);
  return res.body();
}

// KiB of the relay per idle unauthenticated socket, and per admitted pair that has passed one
// small message each way.
std::pair<double, double> memory_figures() {
  asio::io_context ioc;
  double per_socket = 0;
  {
    ChildRelay relay;
    if (!relay.port) throw std::runtime_error("relay child did not start");
    const long before = relay.settled_rss();
    std::vector<std::unique_ptr<SyncWs>> idle;
    for (int i = 0; i < IDLE_SOCKETS; ++i) idle.push_back(open_sync(ioc, relay.port, "/ws/view"));
    per_socket = double(relay.settled_rss() - before) / IDLE_SOCKETS;
  }
  ChildRelay relay;
  if (!relay.port) throw std::runtime_error("relay child did not start");
  const long before = relay.settled_rss();
  std::vector<std::unique_ptr<SyncWs>> sockets;
  for (int i = 0; i < PAIRS; ++i) {
    const std::string reply = register_sync(ioc, relay.port);
    const auto id_at = reply.find("\"id\":") + 5;
    const auto secret_at = reply.find("\"secret\":\"") + 10;
    const std::string id = reply.substr(id_at, reply.find(',', id_at) - id_at);
    const std::string secret = reply.substr(secret_at, reply.find('"', secret_at) - secret_at);
    auto host = open_sync(ioc, relay.port, "/ws/host?id=" + id + "&secret=" + secret);
    read_sync(*host);  // hello
    write_text(*host, R"({"pass":")" + PASS + R"(","t":"setpass"})");
    std::unique_ptr<SyncWs> viewer;
    // The passcode may not be in place yet when the viewer's "auth" is read.
    for (int attempt = 0; attempt < 50 && !viewer; ++attempt) {
      auto v = open_sync(ioc, relay.port, "/ws/view");
      write_text(*v, R"({"t":"auth","id":)" + id + R"(,"pass":")" + PASS + "\"}");
      if (read_sync(*host).find("join") == std::string::npos) continue;
      viewer = std::move(v);
    }
    if (!viewer) throw std::runtime_error("viewer not announced");
    write_text(*host, R"({"t":"allow"})");
    read_sync(*viewer);  // ready
    viewer->binary(true);
    host->binary(true);
    viewer->write(asio::buffer(std::string("\x03input")));
    host->write(asio::buffer(std::string("\x01video")));
    read_sync(*host);
    read_sync(*viewer);
    sockets.push_back(std::move(host));
    sockets.push_back(std::move(viewer));
  }
  return {per_socket, double(relay.settled_rss() - before) / PAIRS};
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = tovalin::bench::parse_bench_options(argc, argv, "ports,out");
  if (!parsed) return 2;
  bench_options = *parsed;
  if (!bench_options.port(LISTENERS - 1)) {
    std::fprintf(stderr, "--ports: the range needs %u ports\n", static_cast<unsigned>(LISTENERS));
    return 2;
  }
  // Room for the memory figures' sockets.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  const std::string dir = make_state_dir();
  if (dir.empty()) return 1;
  std::string error;
  tovalin::relay::Issued reg;
  {
    auto registry = tovalin::relay::Registry::open(dir, &error);
    if (!registry) return 1;
    reg = *registry->register_new().issued;
  }
  tovalin::relay::RelayOptions options;
  options.listen = listen_on(RELAY_PORT);
  options.state_dir = dir;
  options.log = [](std::string_view) {};
  auto relay = tovalin::relay::Relay::create(std::move(options), &error);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", error.c_str());
    return 1;
  }
  std::thread relay_thread([&] { relay->run(); });

  asio::io_context ioc;
  Figures d, r;
  bool failed = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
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
  std::fflush(stdout);

  try {
    const auto [per_socket, per_pair] = memory_figures();
    std::printf("relay memory (resident, child process)\n");
    std::printf("  per idle unauthenticated socket %8.1f KiB   (%d sockets)\n", per_socket,
                IDLE_SOCKETS);
    std::printf("  per admitted pair               %8.1f KiB   (%d pairs)\n", per_pair, PAIRS);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memory figures failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
