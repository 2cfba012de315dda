// Many pairs through one relay process at once: nothing lost, nothing reordered.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast.hpp>
#include <fstream>
#include <iostream>

#include "common/bytes.hpp"
#include "registry.hpp"
#include "unit/relay/relay_clients.hpp"

namespace tovalin::relay::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr int PAIRS = 200;
// A pair therefore carries 2 × 1000 = 2000 messages, and the whole run carries 400,000.
constexpr int MESSAGES = 1000;  // each way
constexpr auto TEST_LIMIT = 60s;
// A viewer refused for its passcode retries after this pause, up to 201 tries in all, so at least
// 200 × 20 ms = 4 s of pauses before it gives up.
constexpr auto RETRY_PAUSE = 20ms;
constexpr int MAX_ATTEMPTS = 200;
// Errors come back in a tuple instead of being thrown, so each failure is written into the pair's
// Outcome with its own message.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Message `seq` of pair `pair` in one direction: its own size and bytes, so a message that
// arrives out of order, in another pair or altered is told apart.
std::string make_message(int pair, int seq, std::uint8_t type) {
  // The size runs from 32 to 731 bytes; for pair 1, message 2 it is 32 + (74 + 1) % 700 = 107.
  std::string m(32 + (seq * 37 + pair) % 700, '\0');
  m[0] = static_cast<char>(type);
  // Byte i is (pair × 131 + seq × 7 + i) & 0xff, so neighbouring messages and pairs differ both in
  // their bytes and in their size.
  for (std::size_t i = 1; i < m.size(); ++i)
    m[i] = static_cast<char>((pair * 131 + seq * 7 + i) & 0xff);
  return m;
}

// One per pair, written by both of its sides; all coroutines run on the single io_context thread,
// so there is no locking. Once ok is false it stays false, and failure holds the message written
// last.
struct Outcome {
  int host_received = 0;
  int viewer_received = 0;
  bool ok = true;
  std::string failure;
};

using Ws = websocket::stream<beast::tcp_stream>;

asio::awaitable<bool> open(Ws& ws, std::uint16_t port, const std::string& target) {
  auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (ec) co_return false;
  // Zero lifts Beast's limit on the size of an incoming message.
  ws.read_message_max(0);
  auto [hec] = co_await ws.async_handshake("127.0.0.1", target, use_tuple);
  co_return !hec;
}

asio::awaitable<std::string> read_text(Ws& ws) {
  beast::flat_buffer b;
  auto [ec, n] = co_await ws.async_read(b, use_tuple);
  // An empty string stands for an error or a binary message, and callers count it as a failure.
  if (ec || !ws.got_text()) co_return std::string();
  co_return beast::buffers_to_string(b.data());
}

asio::awaitable<void> send_all(Ws& ws, int pair, std::uint8_t type, Outcome& out) {
  // The stream is left in binary mode; callers switch it back to text before each control message.
  ws.binary(true);
  for (int seq = 0; seq < MESSAGES; ++seq) {
    const std::string m = make_message(pair, seq, type);
    auto [ec, n] = co_await ws.async_write(asio::buffer(m), use_tuple);
    if (ec) {
      out.ok = false;
      out.failure = "send failed: " + ec.message();
      co_return;
    }
  }
}

asio::awaitable<void> receive_all(Ws& ws, int pair, std::uint8_t type, int& received,
                                  Outcome& out) {
  beast::flat_buffer b;
  for (int seq = 0; seq < MESSAGES; ++seq) {
    // Without clearing, the buffer would hold this message appended to the previous one, and the
    // comparison would fail.
    b.clear();
    auto [ec, n] = co_await ws.async_read(b, use_tuple);
    // An error, a text frame, or bytes other than those expected for this seq stops the reading
    // and names the message that went wrong.
    if (ec || ws.got_text() ||
        beast::buffers_to_string(b.data()) != make_message(pair, seq, type)) {
      out.ok = false;
      out.failure = "message " + std::to_string(seq) + " of pair " + std::to_string(pair) +
                    (ec ? " missing: " + ec.message() : " wrong");
      co_return;
    }
    ++received;
  }
}

asio::awaitable<void> host_side(Ws& host, int pair, Outcome& out) {
  // Text messages other than "join" are skipped; only an empty read, an error or a binary frame,
  // ends the host's side.
  for (;;) {
    const std::string m = co_await read_text(host);
    if (m.empty()) {
      out.ok = false;
      out.failure = "host of pair " + std::to_string(pair) + " got no join";
      co_return;
    }
    if (m.find(R"("t":"join")") != std::string::npos) break;
  }
  host.text(true);
  co_await host.async_write(asio::buffer(std::string(R"({"t":"allow"})")), use_tuple);
  // Sending and receiving run at once, and this finishes when both have.
  co_await (send_all(host, pair, T_VIDEO, out) &&
            receive_all(host, pair, T_INPUT, out.host_received, out));
}

asio::awaitable<void> viewer_side(std::uint16_t port, Registration reg, std::string pass, int pair,
                                  Outcome& out) {
  auto ex = co_await asio::this_coro::executor;
  // Kept behind a pointer so that each retry starts on a fresh stream.
  auto viewer = std::make_unique<Ws>(ex);
  // The host's setpass may still be on its way: a refusal for a missing passcode is retried.
  for (int attempt = 0;; ++attempt) {
    if (!co_await open(*viewer, port, "/ws/view")) {
      out.ok = false;
      out.failure = "viewer did not connect";
      co_return;
    }
    viewer->text(true);
    co_await viewer->async_write(asio::buffer(auth_text(reg.id, pass)), use_tuple);
    const std::string first = co_await read_text(*viewer);
    if (first == R"({"t":"ready"})") break;
    // Only refusals that mention the passcode are retried, since the setpass may not have reached
    // the relay yet; any other reply, or the last try, fails the pair.
    if (first.find("пасскод") == std::string::npos || attempt == MAX_ATTEMPTS) {
      out.ok = false;
      out.failure = "viewer of pair " + std::to_string(pair) + " got " + first;
      co_return;
    }
    viewer = std::make_unique<Ws>(ex);
    asio::steady_timer pause(ex, RETRY_PAUSE);
    co_await pause.async_wait(use_tuple);
  }
  co_await (send_all(*viewer, pair, T_INPUT, out) &&
            receive_all(*viewer, pair, T_VIDEO, out.viewer_received, out));
}

asio::awaitable<void> run_pair(std::uint16_t port, int pair, Registration reg, Outcome& out) {
  auto ex = co_await asio::this_coro::executor;
  Ws host(ex);
  // A passcode of its own per pair means a viewer cannot get in on another pair's host.
  const std::string pass = "pass-" + std::to_string(pair);
  if (!co_await open(host, port, host_target(reg)) ||
      co_await read_text(host) != R"({"t":"hello"})") {
    out.ok = false;
    out.failure = "host did not connect";
    co_return;
  }
  host.text(true);
  co_await host.async_write(asio::buffer(setpass_text(pass)), use_tuple);
  // The viewer starts without waiting for the relay to take the setpass, which is why viewer_side
  // retries.
  co_await (host_side(host, pair, out) && viewer_side(port, reg, pass, pair, out));
}

TEST(RelayLoad, TwoHundredPairsAtOncePassEveryMessageInOrder) {
  TempDir state;
  std::vector<Registration> regs;
  {
    std::string error;
    // The registrations are saved to the state directory before the relay starts, so that the
    // relay finds them there.
    auto registry = Registry::open(state.path(), &error);
    ASSERT_TRUE(registry) << error;
    for (int i = 0; i < PAIRS; ++i) {
      auto r = registry->register_new();
      ASSERT_TRUE(r.issued);
      regs.push_back({r.issued->id, r.issued->secret});
    }
    ASSERT_TRUE(registry->save(&error)) << error;
  }
  // Every client comes from one address, far beyond the usual cap on unauthenticated ones.
  ChildRelay relay(TOVALIN_RELAY_EXE, {"--listen", "127.0.0.1:0", "--state", state.path().string(),
                                       "--unauthenticated-max", std::to_string(4 * PAIRS)});
  ASSERT_NE(relay.port(), 0) << relay.start_line();
  // VmHWM is the peak resident memory, read once before the load and once after it.
  const long idle_kib = vm_hwm_kib(relay.pid());

  asio::io_context ioc;
  std::vector<Outcome> outcomes(PAIRS);
  int finished = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < PAIRS; ++i) {
    // Whether it ends normally or with an exception, each pair counts as finished once; an
    // exception overwrites its outcome.
    asio::co_spawn(ioc, run_pair(relay.port(), i, regs[i], outcomes[i]), [&](std::exception_ptr e) {
      if (e) outcomes[i] = {0, 0, false, "exception"};
      ++finished;
    });
  }
  // Returns early once every pair has finished; otherwise pairs still running keep finished below
  // PAIRS.
  ioc.run_for(TEST_LIMIT);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(finished, PAIRS) << "pairs still running after the time limit";
  for (int i = 0; i < PAIRS; ++i) {
    EXPECT_TRUE(outcomes[i].ok) << outcomes[i].failure;
    EXPECT_EQ(outcomes[i].host_received, MESSAGES) << i;
    EXPECT_EQ(outcomes[i].viewer_received, MESSAGES) << i;
  }
  const long peak_kib = vm_hwm_kib(relay.pid());
  std::cout << "relay load: " << PAIRS << " pairs x " << MESSAGES << " messages each way in "
            << seconds << " s; relay VmHWM " << peak_kib << " KiB (" << idle_kib
            << " KiB before the load)" << std::endl;
  // The peak is recorded in the test report as well as printed.
  RecordProperty("relay_vm_hwm_kib", static_cast<int>(peak_kib));
  EXPECT_EQ(relay.terminate(), 0);
}

}  // namespace
}  // namespace tovalin::relay::test
