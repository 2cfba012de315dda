// Relay forwarding cost for 64 KiB messages from host to viewer: throughput and latency
// through the relay, against one direct loopback WebSocket as the reference. Prints only.

#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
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

}  // namespace

int main() {
  char dir_template[] = "/tmp/tovalin-relay-bench-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) return 1;
  std::string error;
  tovalin::relay::Issued reg;
  {
    auto registry = tovalin::relay::Registry::open(dir, &error);
    if (!registry) return 1;
    reg = *registry->register_new().issued;
  }
  tovalin::relay::RelayOptions options;
  options.listen = "127.0.0.1:0";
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
  return 0;
}
