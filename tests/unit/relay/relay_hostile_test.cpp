// The relay against clients that misbehave: unreadable requests, pipelining, piles of
// unauthenticated sockets and passcode guessing that would lock out the right viewer.

#include <gtest/gtest.h>

#include <regex>

#include "unit/relay/relay_clients.hpp"
#include "unit/relay/relay_fixture.hpp"

namespace tovalin::relay::test {
namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(RelayTest, RequestsItCannotReadAreAnsweredWithTheirStatusAndClosed) {
  start();
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", "400"},
      {"GET / HTTP/7.5\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n", "431"},
      {"POST /api/register HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", "413"},
  };
  for (const auto& c : cases) {
    const RawReply reply = raw_exchange(port(), c.request);
    EXPECT_TRUE(reply.data.starts_with("HTTP/1.1 " + std::string(c.status) + " "))
        << c.status << ": " << reply.data.substr(0, 40);
    EXPECT_TRUE(reply.closed) << c.status;
  }
}

TEST_F(RelayTest, PipelinedRequestsAreServedUpToTheBoundThenTheConnectionCloses) {
  start([](RelayOptions& o) { o.http_requests_per_connection = 3; });
  std::string requests;
  for (int i = 0; i < 10; ++i) requests += "GET /style.css HTTP/1.1\r\nHost: a\r\n\r\n";
  const RawReply reply = raw_exchange(port(), requests);
  EXPECT_EQ(count_of(reply.data, "HTTP/1.1 200 OK"), 3u);
  EXPECT_EQ(count_of(reply.data, "Connection: close"), 1u);
  EXPECT_TRUE(reply.closed);
}

TEST_F(RelayTest, UnauthenticatedConnectionsAreCappedPerAddressAndInAll) {
  struct Case {
    std::size_t per_address;
    std::size_t total;
  } cases[] = {{3, 100}, {100, 3}};
  for (const auto& c : cases) {
    start([&](RelayOptions& o) {
      o.unauthenticated_per_address = c.per_address;
      o.unauthenticated_total = c.total;
    });
    auto host = connect_host(*relay_, PASS);
    ASSERT_TRUE(host.ws);  // an accepted host no longer counts
    // The registration's own connection may take a moment to end on the relay's side.
    std::vector<std::unique_ptr<WsClient>> idle;
    for (int attempt = 0; idle.size() < 3 && attempt < 100; ++attempt) {
      auto v = std::make_unique<WsClient>(port(), "/ws/view");
      if (v->open()) {
        idle.push_back(std::move(v));
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_EQ(idle.size(), 3u);
    EXPECT_EQ(WsClient(port(), "/ws/view").status(), 503);
    EXPECT_EQ(http_request(port(), http::verb::get, "/").status, 503);

    // An admitted viewer stops counting, and so does one that has gone.
    idle[0]->send_text(auth_text(host.reg.id, PASS));
    ASSERT_EQ(kind_of(host.ws->read()), "join");
    host.ws->send_text(R"({"t":"allow"})");
    ASSERT_EQ(kind_of(idle[0]->read()), "ready");
    EXPECT_TRUE(WsClient(port(), "/ws/view").open());
    idle[1]->close();
    bool reopened = false;
    for (int attempt = 0; attempt < 100 && !reopened; ++attempt) {
      reopened = http_request(port(), http::verb::get, "/").status == 200;
      if (!reopened) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(reopened);
  }
}

// The close code the relay's Close frame carries, or -1 when none came before the socket ended.
int close_code_back(RawWs& ws) {
  for (;;) {
    const RawWs::Frame f = ws.read_frame();
    if (f.opcode == -1) return -1;
    if (f.opcode != 8) continue;  // the host's "hello", a pong
    if (f.payload.size() < 2) return 0;
    return static_cast<unsigned char>(f.payload[0]) << 8 | static_cast<unsigned char>(f.payload[1]);
  }
}

TEST_F(RelayTest, CloseCodesBeyondTheDefinedRangeFailTheConnectionWithProtocolError) {
  start();
  const auto reg = register_computer(port());
  ASSERT_TRUE(reg);
  struct Case {
    unsigned code;
    std::string reason;
    bool one_by_one;  // each byte read on its own, the code's two bytes apart
    int expected;
  } cases[] = {
      {5000, "", false, 1002},   {65535, "", false, 1002}, {5000, "bye", false, 1002},
      {5000, "", true, 1002},    {65535, "", true, 1002},  {0x1400, "", true, 1002},
      {4999, "", false, 4999},   {4999, "", true, 4999},   {1000, "", false, 1000},
      {3000, "bye", true, 3000},
  };
  for (const auto& c : cases) {
    for (const std::string& target : {std::string("/ws/view"), host_target(*reg)}) {
      const std::string name =
          std::to_string(c.code) + (c.one_by_one ? " byte by byte " : " ") + target.substr(0, 8);
      RawWs ws(port(), target);
      ASSERT_TRUE(ws.open()) << name;
      // A ping first, so the close is not the first frame the relay reads.
      ws.send(masked_frame(9, "abc") + masked_frame(8, close_payload(c.code) + c.reason),
              c.one_by_one);
      EXPECT_EQ(close_code_back(ws), c.expected) << name;
      EXPECT_TRUE(ws.ends()) << name;
    }
  }
}

// Guessing with a short, fixed delay per check once the computer has one failure.
void delayed_checks(RelayOptions& o, Duration delay) {
  o.guess.address_max_failures = 1000;
  o.guess.id_free_failures = 1;
  o.guess.id_delay_base = delay;
  o.guess.id_delay_max = delay;
}

TEST_F(RelayTest, AttemptsThatLeaveGiveTheirCheckSlotsBack) {
  start([](RelayOptions& o) { delayed_checks(o, 500ms); });
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  EXPECT_EQ(error_text(viewer(host.reg.id, "wrong")->read()), "неверный пасскод");
  // Thirty attempts booked one after the other and gone at once: fifteen seconds of slots
  // if they were kept.
  constexpr int GONE = 30;
  for (int i = 0; i < GONE; ++i) {
    WsClient v(port(), "/ws/view");
    v.send_text(auth_text(host.reg.id, "wrong"));
  }
  const auto settled = [&] {
    const std::string log = relay_->log_text();
    return count_of(log, "gave up before its check") + count_of(log, ": wrong passcode") >=
           GONE + 1;
  };
  for (int i = 0; i < 200 && !settled(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(settled()) << relay_->log_text();

  auto right = viewer(host.reg.id, PASS);
  EXPECT_EQ(kind_of(host.ws->read(10s)), "join");
}

TEST_F(RelayTest, AttemptsBeyondTheAnswerTimeOrTheirAddressShareAreRefusedAtOnce) {
  start([](RelayOptions& o) {
    delayed_checks(o, 800ms);
    o.consent_timeout = 2s;
  });
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  EXPECT_EQ(error_text(viewer(host.reg.id, "wrong")->read()), "неверный пасскод");
  // The latest attempt goes first.
  auto late = viewer(host.reg.id, PASS);  // 2.4 s on, past the answer time
  auto b = viewer(host.reg.id, "wrong");  // 1.6 s on
  auto a = viewer(host.reg.id, "wrong");  // checked 0.8 s on
  const Msg refused = late->read();
  EXPECT_EQ(error_text(refused), "слишком много попыток, попробуйте позже");
  EXPECT_TRUE(late->expect_closed());
  EXPECT_EQ(error_text(a->read()), "неверный пасскод");
  EXPECT_EQ(error_text(b->read()), "неверный пасскод");

  // Waiting attempts count against their address with its failures: one failure and two
  // waiting reach a limit of three.
  start([](RelayOptions& o) {
    delayed_checks(o, 1s);
    o.guess.address_max_failures = 3;
  });
  auto other = connect_host(*relay_, PASS);
  ASSERT_TRUE(other.ws);
  EXPECT_EQ(error_text(viewer(other.reg.id, "wrong")->read()), "неверный пасскод");
  auto first = viewer(other.reg.id, "wrong");
  auto second = viewer(other.reg.id, "wrong");
  auto third = viewer(other.reg.id, PASS);
  EXPECT_EQ(error_text(third->read()), "слишком много попыток, попробуйте позже");
  EXPECT_EQ(error_text(first->read()), "неверный пасскод");
}

TEST_F(RelayTest, WaitingAttemptAnswersPingsAndIsNeverCheckedOnceGone) {
  constexpr auto delay = 5s;
  start([&](RelayOptions& o) { delayed_checks(o, delay); });
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  EXPECT_EQ(error_text(viewer(host.reg.id, "wrong")->read()), "неверный пасскод");
  const auto booked = std::chrono::steady_clock::now();
  auto waiting = viewer(host.reg.id, PASS);
  EXPECT_TRUE(waiting->ping(3s));
  waiting->close();
  EXPECT_TRUE(relay_->wait_for_log("gave up before its check"));
  std::this_thread::sleep_until(booked + delay + 500ms);
  EXPECT_TRUE(host.ws->read(QUIET).timed_out);  // no "join", no "left"
}

}  // namespace
}  // namespace tovalin::relay::test
