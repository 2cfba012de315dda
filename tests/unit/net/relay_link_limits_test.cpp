// The relay link against peers that stall, go silent, hang up or send too much: every
// step ends in bounded time and memory, and a settings change is never held up.

#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "net/relay_link.hpp"
#include "unit/net/link_fixture.hpp"
#include "unit/net/raw_server.hpp"
#include "unit/net/scripted_relay.hpp"

namespace tovalin {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Well below REQUEST_TIMEOUT: a step that is cut short must not wait for its time limit.
constexpr auto PROMPTLY = 8s;

const std::string TIMED_OUT = boost::system::error_code(boost::beast::error::timeout).message();
const std::string TOO_BIG =
    boost::system::error_code(boost::beast::websocket::error::message_too_big).message();
const std::string REPLY_TOO_LONG = "error reading response body: longer than 65536 bytes";

// A JSON object of exactly `size` bytes: {"<key>":"x...x"} followed by `rest`.
std::string padded_json(std::size_t size, const std::string& head, const std::string& rest) {
  const std::size_t fixed = head.size() + 2 + rest.size();
  return head + "\"" + std::string(size - fixed, 'x') + "\"" + rest;
}

class RelayLinkLimits : public LinkFixture {};

TEST_F(RelayLinkLimits, AServerChangeCutsAStalledStepShort) {
  make_host("");
  host_->with_config([](Config& c) { c.enabled = false; });
  start();
  struct Case {
    const char* stage;
    std::optional<std::uint32_t> id;
  } cases[] = {{"registration", std::nullopt}, {"opening", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    RawServer stalled(raw::stall);
    ScriptedRelay relay;
    host_->with_config([&](Config& cfg) {
      cfg.server = stalled.url();
      cfg.id = c.id;
      cfg.secret = "s";
    });
    host_->apply_patch(patch_enabled(true));
    ASSERT_TRUE(stalled.wait_accepted(1, WAIT));
    host_->apply_patch(patch_server(relay.base_url()));
    EXPECT_TRUE(eventually([&] { return view().online; }, PROMPTLY));
    EXPECT_EQ(relay.requests(),
              (std::vector<std::string>{"POST /api/register", "GET /ws/host?id=1&secret=s"}));
    EXPECT_EQ(view().error, std::nullopt);
    EXPECT_TRUE(stalled.wait_finished(1, WAIT)) << "the stalled connection was kept";
    host_->apply_patch(patch_enabled(false));
    ASSERT_TRUE(relay.wait_all_closed(WAIT));
  }
}

TEST_F(RelayLinkLimits, SwitchingAccessOffCutsAStalledOpeningShort) {
  RawServer stalled(raw::stall);
  make_host(stalled.url());
  start();
  ASSERT_TRUE(stalled.wait_accepted(1, WAIT));
  host_->apply_patch(patch_enabled(false));
  EXPECT_TRUE(stalled.wait_finished(1, PROMPTLY));
  EXPECT_FALSE(stalled.wait_accepted(2, QUIET)) << "another attempt while access is off";
  EXPECT_EQ(view().error, std::nullopt);
}

TEST_F(RelayLinkLimits, StalledStepsRunOutOfTimeWithTheirOwnPrefix) {
  // TLS rows get a request limit longer than the test's patience: only the connect limit
  // can end a TLS handshake that never comes.
  struct Case {
    const char* scheme;
    std::optional<std::uint32_t> id;
    std::chrono::milliseconds request;
    std::string prefix;
  } cases[] = {
      {"http", std::nullopt, 2s, UNREACHABLE},
      {"https", std::nullopt, 60s, UNREACHABLE},
      {"http", 7, 2s, NO_CONNECTION},
      {"https", 7, 60s, NO_CONNECTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + (c.id ? " opening" : " registration"));
    RawServer stalled(raw::stall);
    timeouts_.connect = 1s;
    timeouts_.request = c.request;
    make_host(stalled.url(c.scheme), c.id, "s");
    auto text = session_now();
    ASSERT_TRUE(text);
    EXPECT_TRUE(starts_with(*text, c.prefix)) << *text;
    if (c.id) {
      EXPECT_EQ(*text, NO_CONNECTION + TIMED_OUT);
    }
    EXPECT_EQ(stored().id, c.id);
  }
}

TEST_F(RelayLinkLimits, ARegistrationReplyForAnEarlierServerIsNotStored) {
  std::atomic<bool> answer{false};
  RawServer slow([&](RawConnection& c) {
    c.read_head();
    while (!answer && !c.stopping()) std::this_thread::sleep_for(5ms);
    const std::string body = R"({"id":5,"secret":"old"})";
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    c.drain();
  });
  make_host(slow.url(), std::nullopt, std::nullopt);
  std::thread mover([&] {
    if (!slow.wait_accepted(1, WAIT)) return;
    // Moved without a wake-up, as when the reply wins the race against the change.
    host_->with_config([](Config& c) { c.server = "http://127.0.0.1:1"; });
    answer = true;
  });
  auto result = register_now();
  mover.join();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(host_->config_copy().id, std::nullopt);
  EXPECT_EQ(host_->config_copy().secret, std::nullopt);
}

TEST_F(RelayLinkLimits, RegistrationReadsABoundedBodyAndNoneOutside2xx) {
  const std::string json = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "2000\r\n" + std::string(0x2000, ' ') + "\r\n";
  constexpr std::size_t ENDLESS = 8u << 20;  // more than anyone should read
  const std::string at_limit = padded_json(MAX_REGISTER_REPLY, R"({"id":5,"secret":)", "}");
  const std::string over_limit = padded_json(MAX_REGISTER_REPLY + 1, R"({"id":5,"secret":)", "}");
  auto sized = [&](const std::string& body) {
    return json + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  struct Case {
    const char* label;
    std::string head;
    std::string chunk;  // repeated until `total` bytes went out; then the server stalls
    std::size_t total;
    LinkResult expected;
  } cases[] = {
      {"a reply at the limit", sized(at_limit), at_limit, at_limit.size(), std::nullopt},
      {"one byte over", sized(over_limit), over_limit, over_limit.size(), REPLY_TOO_LONG},
      {"a body without end", json + chunked, chunk, ENDLESS, REPLY_TOO_LONG},
      {"500 whose body never comes", "HTTP/1.1 500 Oops\r\nContent-Length: 100000\r\n\r\n", "", 0,
       REJECTED + "500 Internal Server Error"},
      {"403 with a body without end", "HTTP/1.1 403 No\r\n" + chunked, chunk, ENDLESS,
       REJECTED + "403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawServer server(
        [&](RawConnection& conn) { raw::send_then_stall(conn, c.head, c.chunk, c.total); });
    make_host(server.url(), std::nullopt, std::nullopt);
    EXPECT_EQ(register_now(), c.expected);
    EXPECT_EQ(stored().id, c.expected ? std::nullopt : std::optional<std::uint32_t>(5));
  }
}

TEST_F(RelayLinkLimits, AnOpeningThatGotNoAnswerNamesNoStatus) {
  struct Case {
    const char* label;
    RawServer::Script script;
  } cases[] = {
      {"hang-up", raw::hang_up},
      {"not HTTP",
       [](RawConnection& c) {
         c.read_head();
         c.write("hello\r\n\r\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawServer server(c.script);
    make_host(server.url(), 7, "s");
    auto text = session_now();
    ASSERT_TRUE(text);
    EXPECT_TRUE(starts_with(*text, NO_CONNECTION)) << *text;
    EXPECT_EQ(text->find("HTTP status"), std::string::npos) << *text;
  }
}

TEST_F(RelayLinkLimits, ASilentRelayEndsTheSessionWithTheSocketsText) {
  ScriptedRelay relay;
  relay.set_silent(true);
  timeouts_.idle = 1s;
  make_host(relay.base_url());
  start();
  ASSERT_TRUE(relay.wait_connections(1, WAIT));
  ASSERT_TRUE(eventually([&] { return view().online; }));
  EXPECT_TRUE(eventually([&] { return view().error == TIMED_OUT; }));
  EXPECT_FALSE(view().online);
}

TEST_F(RelayLinkLimits, PingsKeepAnAnsweringRelayOnline) {
  ScriptedRelay relay;
  timeouts_.idle = 2s;
  make_host(relay.base_url());
  start();
  ASSERT_TRUE(relay.wait_connections(1, WAIT));
  EXPECT_TRUE(eventually([&] { return relay.pings() >= 3; }));
  EXPECT_TRUE(view().online);
  EXPECT_EQ(relay.connections(), 1);
  EXPECT_EQ(view().error, std::nullopt);
}

TEST_F(RelayLinkLimits, ACloseFrameEndsTheSessionEvenWhenTcpStaysOpen) {
  ScriptedRelay relay;
  relay.set_silent(true);
  timeouts_.idle = 60s;  // only the Close may end this session in time
  make_host(relay.base_url());
  start();
  ASSERT_TRUE(relay.wait_connections(1, WAIT));
  ASSERT_TRUE(eventually([&] { return view().online; }));
  ASSERT_TRUE(relay.send_raw(std::string("\x88\x02\x03\xe8", 4)));  // Close, code 1000
  EXPECT_TRUE(eventually([&] { return view().error == CLOSED; }, PROMPTLY));
  EXPECT_FALSE(view().online);
}

TEST_F(RelayLinkLimits, TextMessagesAreBounded) {
  ScriptedRelay relay;
  make_host(relay.base_url());
  start();
  ASSERT_TRUE(relay.wait_connections(1, WAIT));
  ASSERT_TRUE(eventually([&] { return view().online; }));
  const std::string at_limit = padded_json(MAX_TEXT_MESSAGE, R"({"t":"error","msg":)", "}");
  ASSERT_TRUE(relay.send_text(at_limit));
  ASSERT_TRUE(eventually([&] { return view().error && view().error->size() > 60'000; }));
  EXPECT_TRUE(view().online);

  ASSERT_TRUE(relay.send_text(padded_json(MAX_TEXT_MESSAGE + 1, R"({"t":"error","msg":)", "}")));
  EXPECT_TRUE(eventually([&] { return view().error == TOO_BIG; }));
  EXPECT_FALSE(view().online);
}

}  // namespace
}  // namespace tovalin
