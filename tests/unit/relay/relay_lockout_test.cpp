// The relay against a few addresses that try to keep everyone else out: attempts held in the
// check queue, piles of idle connections, and a descriptor limit smaller than the caps.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "unit/relay/relay_clients.hpp"
#include "unit/relay/relay_fixture.hpp"
#include "unit/relay/relay_guessing.hpp"

namespace tovalin::relay::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Guessing scaled down: the computer's checks a `delay` apart from its first failure on,
// the answer time no longer, and no address blocked for its failures.
void scaled_guessing(RelayOptions& o, Duration delay) {
  o.guess.address_max_failures = 1000;
  o.guess.id_free_failures = 1;
  o.guess.id_delay_base = delay;
  o.guess.id_delay_max = delay;
  o.consent_timeout = delay;
}

TEST_F(RelayTest, AddressesThatHoldOrGuessCannotKeepTheRightPasscodeFromTheHost) {
  // Checks a delay apart once the computer has failed, and the answer time no longer than
  // the delay: one booked check would fill it.
  constexpr auto delay = 3s;
  struct Case {
    const char* name;
    int addresses;
    bool holds;
  } cases[] = {{"one address holding", 1, true}, {"eight addresses guessing", 8, false}};
  for (const auto& c : cases) {
    start([&](RelayOptions& o) { scaled_guessing(o, delay); });
    auto host = connect_host(*relay_, PASS);
    ASSERT_TRUE(host.ws) << c.name;
    // Every attacking address has failed on the computer before the right passcode comes.
    for (int i = 0; i < c.addresses; ++i) {
      WsClient v(port(), "/ws/view", 0, attacker(i));
      v.send_text(auth_text(host.reg.id, "wrong"));
      EXPECT_EQ(error_text(v.read(3 * delay)), "неверный пасскод") << c.name;
    }
    std::vector<std::unique_ptr<Attacker>> attackers;
    for (int i = 0; i < c.addresses; ++i) {
      attackers.push_back(std::make_unique<Attacker>(port(), host.reg.id, attacker(i),
                                                     c.holds ? delay - 500ms : 10s));
    }
    std::this_thread::sleep_for(delay);

    // The right passcode from a fresh address, tried again whenever it is refused.
    const auto deadline = std::chrono::steady_clock::now() + 3 * delay;
    bool joined = false;
    int refused = 0;
    std::unique_ptr<WsClient> right;
    while (!joined && std::chrono::steady_clock::now() < deadline) {
      right = std::make_unique<WsClient>(port(), "/ws/view", 0, "127.0.1.1");
      right->send_text(auth_text(host.reg.id, PASS));
      const Msg m = right->read(300ms);
      if (!m.timed_out) {
        ++refused;
        std::this_thread::sleep_for(300ms);
        continue;
      }
      for (Msg h = host.ws->read(2 * delay); !h.timed_out && !h.closed;
           h = host.ws->read(2 * delay)) {
        if (h.data.find("127.0.1.1") != std::string::npos) {
          joined = true;
          break;
        }
      }
    }
    attackers.clear();
    EXPECT_TRUE(joined) << c.name << ": refused " << refused << " times";
  }
}

TEST_F(RelayTest, AFreshAddressGetsInSoonAfterAnAttackersCheckWhileGuessingStaysAtOnePerDelay) {
  constexpr auto delay = 3s;
  constexpr auto gap = 500ms;
  struct Case {
    const char* name;
    int addresses;
    bool holds;
    bool failed_before;  // else the addresses are fresh and may take the early lane at first
  } cases[] = {{"one address holding", 1, true, true},
               {"three addresses guessing", 3, false, true},
               {"eight fresh addresses guessing", 8, false, false}};
  for (const auto& c : cases) {
    start([&](RelayOptions& o) {
      scaled_guessing(o, delay);
      o.guess.id_clean_gap = gap;
    });
    auto host = connect_host(*relay_, PASS);
    ASSERT_TRUE(host.ws) << c.name;
    if (c.failed_before) {
      for (int i = 0; i < c.addresses; ++i) {
        WsClient v(port(), "/ws/view", 0, attacker(i));
        v.send_text(auth_text(host.reg.id, "wrong"));
        EXPECT_EQ(error_text(v.read(3 * delay)), "неверный пасскод") << c.name;
      }
    }
    const std::size_t before = checks_failed(*relay_);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Attacker>> attackers;
    for (int i = 0; i < c.addresses; ++i) {
      attackers.push_back(std::make_unique<Attacker>(port(), host.reg.id, attacker(i),
                                                     c.holds ? delay - 500ms : 10s));
    }
    // Once every attacking address has failed, and no check taken ahead is still owed, the
    // right passcode comes just after an attacker's check.
    const std::size_t wanted = before + (c.failed_before ? 1 : c.addresses + 1);
    const auto warm_up = started + (c.addresses + 3) * delay;
    while (checks_failed(*relay_) < wanted && std::chrono::steady_clock::now() < warm_up) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(checks_failed(*relay_), wanted) << c.name;
    // Counted before the right passcode clears the computer's failures.
    const std::size_t checks = checks_failed(*relay_) - before;
    const auto booked = std::chrono::steady_clock::now();
    auto right = std::make_unique<WsClient>(port(), "/ws/view", 0, "127.0.1.1");
    right->send_text(auth_text(host.reg.id, PASS));
    bool joined = false;
    while (!joined) {
      const Msg h = host.ws->read(2 * delay);
      if (h.timed_out || h.closed) break;
      joined = h.data.find("127.0.1.1") != std::string::npos;
    }
    const auto waited = std::chrono::steady_clock::now() - booked;
    attackers.clear();
    EXPECT_TRUE(joined) << c.name;
    EXPECT_LT(waited, delay / 2.0)
        << c.name << ": waited " << std::chrono::duration<double>(waited).count() << " s";
    // One check per delay, and one more taken ahead of it.
    EXPECT_LE(checks, static_cast<std::size_t>((booked - started) / delay) + 2) << c.name;
  }
}

// At the relay's own limits: eight addresses keep wrong attempts queued on the computer and
// replace each answered one at once, each from an address of its own that it never uses
// again. The right passcode from a fresh address is checked at the next check it can take,
// not after all the attempts that queued before it, again after the computer is cleared.
TEST_F(RelayTest, AtTheDefaultLimitsFreshAddressesQueuedFirstDoNotKeepTheRightPasscodeOut) {
  start();
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  std::vector<std::unique_ptr<Attacker>> attackers;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::string> sources;
    for (int n = 1; n < 255; ++n) {
      sources.push_back("127.0." + std::to_string(10 + i) + "." + std::to_string(n));
    }
    attackers.push_back(std::make_unique<Attacker>(port(), host.reg.id, sources, 70s));
  }
  // Twelve failures: the next check is 8 s after the last, and seven attempts queued first.
  // The right passcode comes a little after a check, as it would at any moment but the
  // instant an attacker replaces its answered attempt; then again 30 s after it got in.
  ASSERT_TRUE(wait_logged(*relay_, *host.ws, ": wrong passcode", 12, 60s));
  keep_host_for(*host.ws, 2s);
  for (const std::string source : {"127.0.1.1", "127.0.1.2"}) {
    std::unique_ptr<WsClient> joined;
    const auto waited = time_to_join(host, port(), source, PASS, 60s, &joined);
    ASSERT_TRUE(waited) << source << "\n" << log_tail(*relay_);
    EXPECT_LT(*waited, 20s) << source << ": " << seconds(*waited) << " s";
    host.ws->send_text(R"({"t":"deny"})");
    if (source == "127.0.1.1") keep_host_for(*host.ws, 30s);
  }
}

// A connection that sends a request line and then nothing.
std::unique_ptr<tcp::socket> idle_connection(asio::io_context& ioc, std::uint16_t port,
                                             const std::string& source) {
  auto s = std::make_unique<tcp::socket>(ioc);
  boost::system::error_code ec;
  s->open(tcp::v4(), ec);
  s->bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  asio::write(*s, asio::buffer(std::string("GET / HTTP/1.1\r\n")), ec);
  return s;
}

TEST_F(RelayTest, WhenAllUnauthenticatedRoomIsTakenTheBusiestAddressMakesWayForNewcomers) {
  start([](RelayOptions& o) {
    o.unauthenticated_per_address = 8;
    o.unauthenticated_total = 24;
  });
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> pile;
  constexpr int ROUNDS = 3;
  int reconnected = 0;
  int pages = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    // Four addresses ask for more than all the room there is, again in each round.
    for (int a = 0; a < 4; ++a) {
      for (int i = 0; i < 8; ++i) {
        if (auto s = idle_connection(ioc, port(), attacker(a))) pile.push_back(std::move(s));
      }
    }
    std::this_thread::sleep_for(QUIET);  // the relay has taken them all in
    WsClient again(port(), host_target(host.reg));
    if (again.open() && kind_of(again.read()) == "hello") ++reconnected;
    if (http_request(port(), http::verb::get, "/").status == 200) ++pages;
  }
  EXPECT_EQ(reconnected, ROUNDS);
  EXPECT_EQ(pages, ROUNDS);
  EXPECT_TRUE(relay_->wait_for_log("up to 24 unauthenticated connections, 8 per address"));
}

// Opens idle connections from `addresses` loopback addresses of its own, one after the other,
// as fast as the relay takes them, each held until `held` newer ones came.
class IdleChurn {
 public:
  IdleChurn(std::uint16_t port, int lane, int addresses, std::size_t held)
      : thread_([=, this] {
          asio::io_context ioc;
          std::deque<std::unique_ptr<tcp::socket>> open;
          for (int n = 0; !stop_; ++n) {
            const int a = n % addresses;
            const std::string source = "127." + std::to_string(1 + lane) + "." +
                                       std::to_string(a / 250) + "." + std::to_string(1 + a % 250);
            if (auto s = idle_connection(ioc, port, source)) open.push_back(std::move(s));
            if (open.size() > held) open.pop_front();
            ++opened_;
          }
        }) {}
  ~IdleChurn() {
    stop_ = true;
    thread_.join();
  }
  int opened() const { return opened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

// Reads a piece of at most `most` bytes, then pauses, as a slow link would deliver them.
bool read_slowly(tcp::socket& s, std::string& into, std::size_t most) {
  char piece[512];
  boost::system::error_code ec;
  const std::size_t got = s.read_some(asio::buffer(piece, std::min(most, sizeof piece)), ec);
  if (ec) return false;
  into.append(piece, got);
  std::this_thread::sleep_for(10ms);
  return true;
}

// A browser's load of the page over one keep-alive connection: each of its files asked for in
// turn and read slowly. True when every reply came whole.
bool slow_page_load(std::uint16_t port) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  timeval limit{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  static const std::regex length(R"(Content-Length: ([0-9]+))", std::regex::icase);
  for (const char* file : {"/", "/style.css", "/common.js", "/viewer.js", "/input.js",
                           "/sharing.js", "/host.js", "/app.js"}) {
    asio::write(s, asio::buffer("GET " + std::string(file) + " HTTP/1.1\r\nHost: a\r\n\r\n"), ec);
    if (ec) return false;
    std::string reply;
    std::size_t end = std::string::npos;
    while ((end = reply.find("\r\n\r\n")) == std::string::npos) {
      if (reply.size() > 8192 || !read_slowly(s, reply, 512)) return false;
    }
    std::smatch m;
    const std::string head = reply.substr(0, end);
    if (!head.starts_with("HTTP/1.1 200 ") || !std::regex_search(head, m, length)) return false;
    const std::size_t whole = end + 4 + std::stoul(m[1]);
    while (reply.size() < whole) {
      if (!read_slowly(s, reply, whole - reply.size())) return false;
    }
  }
  return true;
}

// Hundreds of addresses each come and go with an idle connection, so that all the room is
// taken and every newcomer pushes one out: what goes are those idle connections, not a page
// being loaded nor a viewer waiting for the host's answer.
TEST_F(RelayTest, WhenRoomIsMadeIdleConnectionsGoBeforeThoseBeingServed) {
  constexpr std::size_t TOTAL = 48;
  start([&](RelayOptions& o) { o.unauthenticated_total = TOTAL; });
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  std::vector<std::unique_ptr<IdleChurn>> churn;
  for (int lane = 0; lane < 2; ++lane) {
    churn.push_back(std::make_unique<IdleChurn>(port(), lane, 200, TOTAL * 2));
  }
  while (churn[0]->opened() + churn[1]->opened() < static_cast<int>(4 * TOTAL)) {
    std::this_thread::sleep_for(10ms);
  }
  WsClient waiting(port(), "/ws/view", 0, "127.0.0.9");
  ASSERT_TRUE(waiting.open());
  waiting.send_text(auth_text(host.reg.id, PASS));
  ASSERT_EQ(kind_of(host.ws->read()), "join");

  const int before = churn[0]->opened() + churn[1]->opened();
  // Two connections at once, as a browser opens them.
  auto second = std::async(std::launch::async, [&] { return slow_page_load(port()); });
  EXPECT_TRUE(slow_page_load(port()));
  EXPECT_TRUE(second.get());
  const int during = churn[0]->opened() + churn[1]->opened() - before;
  churn.clear();
  EXPECT_GT(during, static_cast<int>(10 * TOTAL));  // the room went round many times meanwhile

  host.ws->send_text(R"({"t":"allow"})");
  EXPECT_EQ(kind_of(waiting.read()), "ready");
}

std::string limits_line(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) return line;
  }
  return {};
}

TEST(RelayProgram, TakesTheHardDescriptorLimitAndSizesItsCapsToFit) {
  TempDir state;
  // A service's low soft limit, and a hard limit still far below the default caps.
  ChildRelay relay("/usr/bin/prlimit", {"--nofile=256:512", "--", TOVALIN_RELAY_EXE, "--listen",
                                        "127.0.0.1:0", "--state", state.path().string()});
  ASSERT_NE(relay.port(), 0) << relay.start_line();
  EXPECT_NE(limits_line(relay.pid()).find(" 512 "), std::string::npos) << limits_line(relay.pid());

  // Five addresses of 64 idle connections each: more than the descriptors the relay has.
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> pile;
  for (int a = 0; a < 5; ++a) {
    for (int i = 0; i < 64; ++i) {
      if (auto s = idle_connection(ioc, relay.port(), attacker(a))) pile.push_back(std::move(s));
    }
  }
  const auto reg = register_computer(relay.port());
  EXPECT_TRUE(reg);
  EXPECT_EQ(http_request(relay.port(), http::verb::get, "/").status, 200);
  EXPECT_EQ(relay.terminate(), 0);
}

}  // namespace
}  // namespace tovalin::relay::test
