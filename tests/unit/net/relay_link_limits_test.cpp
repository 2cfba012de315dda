// The relay link against peers that stall, go silent, hang up or send too much: every
// step ends in bounded time and memory, and a settings change is never held up.

#include <boost/beast/core/error.hpp>
#include <future>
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

// Both texts come from Boost's own messages for these codes, so the expectations follow whatever
// wording the linked library uses.
const std::string TIMED_OUT = boost::system::error_code(boost::beast::error::timeout).message();
const std::string TOO_BIG =
    boost::system::error_code(boost::beast::websocket::error::message_too_big).message();
const std::string REPLY_TOO_LONG = "error reading response body: longer than 65536 bytes";

// A JSON object of exactly `size` bytes: {"<key>":"x...x"} followed by `rest`.
std::string padded_json(std::size_t size, const std::string& head, const std::string& rest) {
  // fixed is the head, the two quotes around the padding, and rest. For example, size 40 with the
  // head {"id":5,"secret": (17 bytes) and rest } (1 byte) gives fixed 20 and 20 x's. size must be
  // at least fixed.
  const std::size_t fixed = head.size() + 2 + rest.size();
  return head + "\"" + std::string(size - fixed, 'x') + "\"" + rest;
}

// About 1 Mbit/s, an ordinary home uplink, and a message that takes it a minute,
// more than the kernel's buffers hold. A loaded machine reads far slower than the rate.
constexpr std::size_t SLOW_UPLINK = 125'000;
// 8 MiB is 8,388,608 bytes, about 67 s at SLOW_UPLINK's 125,000 bytes per second; SLOW_SEND_WAIT
// leaves more than three times that.
constexpr std::size_t BIG_MESSAGE = 8u << 20;
constexpr auto SLOW_SEND_WAIT = 240s;

class RelayLinkLimits : public LinkFixture {
 protected:
  // Connects to `relay` with automatic approval and admits a viewer.
  Started& admit_viewer(ScriptedRelay& relay) {
    // Id 7, secret "s", no passcode and auto_approve on, so a join is answered with allow without
    // asking anyone.
    make_host(relay.base_url(), 7, "s", "", true);
    start();
    EXPECT_TRUE(relay.wait_connections(1, WAIT));
    EXPECT_TRUE(relay.send_text(R"({"t":"join","ip":"192.0.2.1"})"));
    // One started media session shows that the link took the join; the allow reply is then
    // expected as the relay's next message.
    EXPECT_TRUE(eventually([&] { return media_.count() == 1; }));
    auto allow = relay.next(WAIT);
    EXPECT_TRUE(allow && allow->data == ALLOW);
    // started_ is a deque, and push_back keeps references to earlier elements valid, so this
    // reference survives later sessions.
    return media_.at(0);
  }

  int host_states() {
    int n = 0;
    // Counts the host:state events emitted since the last clear_emitted.
    for (const auto& e : app_->emitted()) n += e.event == "host:state";
    return n;
  }
};

TEST_F(RelayLinkLimits, ALongSendOnASlowUplinkKeepsTheLink) {
  ScriptedRelay relay;
  relay.set_read_rate(SLOW_UPLINK);
  // The send takes about 67 s, so an idle limit of 3 s shows that a link busy sending is not taken
  // for an idle one.
  timeouts_.idle = 3s;  // a small part of the send's time
  Started& viewer = admit_viewer(relay);
  std::string big(BIG_MESSAGE, 'p');
  // Only the first byte is set to T_CLIP_PNG; the relay must receive the whole 8 MiB buffer
  // unchanged.
  big[0] = static_cast<char>(T_CLIP_PNG);
  ASSERT_TRUE(viewer.outgoing.try_send(Bytes(big.begin(), big.end())));
  auto m = relay.next(SLOW_SEND_WAIT);
  ASSERT_TRUE(m) << "relay read " << relay.received_bytes() << " bytes; host online "
                 << view().online << ", error " << view().error.value_or("none");
  EXPECT_FALSE(m->text);
  EXPECT_EQ(m->data.size(), big.size());
  EXPECT_TRUE(m->data == big);
  EXPECT_TRUE(view().online);
  EXPECT_EQ(view().error, std::nullopt);
  // A single connection shows that the link never reconnected during the send.
  EXPECT_EQ(relay.connections(), 1);
}

TEST_F(RelayLinkLimits, SwitchingAccessOffEndsALongSendAtOnce) {
  ScriptedRelay relay;
  relay.set_read_rate(SLOW_UPLINK);
  timeouts_.idle = 60s;  // only the settings change may end this session in time
  Started& viewer = admit_viewer(relay);
  ASSERT_TRUE(viewer.outgoing.try_send(Bytes(BIG_MESSAGE, T_CLIP_PNG)));
  // More than 1 MiB received means the send is surely under way when access goes off.
  ASSERT_TRUE(eventually([&] { return relay.received_bytes() > (1u << 20); }, SLOW_SEND_WAIT));
  host_->apply_patch(patch_enabled(false));
  EXPECT_TRUE(eventually([&] { return !view().online; }, PROMPTLY));
  // The relay holds fewer bytes than the message, so the send was cut short rather than finished.
  EXPECT_LT(relay.received_bytes(), BIG_MESSAGE) << "the send ended before access went off";
  EXPECT_EQ(view().error, std::nullopt);
  EXPECT_TRUE(viewer.stop->load());
}

TEST_F(RelayLinkLimits, AHungLookupEndsAtTheConnectLimit) {
  // hung_lookups gives -1 without the preloaded resolver, so the test stops instead of reaching a
  // real name lookup.
  ASSERT_GE(hung_lookups(), 0) << "the hanging resolver is not preloaded";
  struct Case {
    const char* stage;
    std::optional<std::uint32_t> id;
    std::string prefix;
  } cases[] = {{"registration", std::nullopt, UNREACHABLE}, {"opening", 7, NO_CONNECTION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    // Both limits are well under PROMPTLY, and the lookup never returns, so only these limits can
    // end the step.
    timeouts_.connect = 1s;
    timeouts_.request = 2s;
    make_host("http://" + HUNG_NAME + ":1", c.id, "s");
    const int before = hung_lookups();
    const auto begun = std::chrono::steady_clock::now();
    auto text = session_now();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, PROMPTLY);
    // Exactly one new lookup shows that the step did not retry the name.
    EXPECT_EQ(hung_lookups(), before + 1);
    ASSERT_TRUE(text);
    EXPECT_TRUE(starts_with(*text, c.prefix)) << *text;
  }
}

TEST_F(RelayLinkLimits, AHungLookupHoldsUpNoSettingsChangeAndNoOtherLookup) {
  ASSERT_GE(hung_lookups(), 0) << "the hanging resolver is not preloaded";
  // No server and access off, so the running link stays idle until each case switches it on.
  make_host("");
  host_->with_config([](Config& c) { c.enabled = false; });
  start();
  enum class Then { move_to_relay, move_to_another_hung_port, switch_off };
  struct Case {
    const char* label;
    std::optional<std::uint32_t> id;
    Then then;
  } cases[] = {
      {"registration, then the relay's address", std::nullopt, Then::move_to_relay},
      {"registration, then another hung name", std::nullopt, Then::move_to_another_hung_port},
      {"registration, then access off", std::nullopt, Then::switch_off},
      {"opening, then the relay's address", 7, Then::move_to_relay},
      {"opening, then another hung name", 7, Then::move_to_another_hung_port},
      {"opening, then access off", 7, Then::switch_off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedRelay relay;
    const int before = hung_lookups();
    // with_config only stores the settings; the patch_enabled(true) below is what starts an
    // attempt with them.
    host_->with_config([&](Config& cfg) {
      cfg.server = "http://" + HUNG_NAME + ":1";
      cfg.id = c.id;
      cfg.secret = "s";
    });
    host_->apply_patch(patch_enabled(true));
    // The change below must land while this lookup is still hanging.
    ASSERT_TRUE(eventually([&] { return hung_lookups() == before + 1; }));
    app_->clear_emitted();
    switch (c.then) {
      case Then::move_to_relay:
        // An IP literal needs no lookup and waits for none.
        host_->apply_patch(patch_server(relay.base_url()));
        EXPECT_TRUE(eventually([&] { return view().online; }, PROMPTLY));
        // Both stages end in a registration at the relay, followed by the socket opening with the
        // id it handed out.
        EXPECT_EQ(relay.requests(),
                  (std::vector<std::string>{"POST /api/register", "GET /ws/host?id=1&secret=s"}));
        break;
      case Then::move_to_another_hung_port:
        host_->apply_patch(patch_server("http://" + HUNG_NAME + ":2"));
        // A second lookup begins while the first still hangs, so the hung lookup held up neither
        // the change nor the new name.
        EXPECT_TRUE(eventually([&] { return hung_lookups() == before + 2; }, PROMPTLY));
        break;
      case Then::switch_off:
        host_->apply_patch(patch_enabled(false));
        // The patch's own state, then the link's when it has gone offline.
        EXPECT_TRUE(eventually([&] { return host_states() >= 2; }, PROMPTLY));
        break;
    }
    app_->clear_emitted();
    // Each case ends with access off and every relay connection closed, so the next case starts
    // from an idle link.
    host_->apply_patch(patch_enabled(false));
    ASSERT_TRUE(eventually([&] { return host_states() >= 2; }, PROMPTLY));
    ASSERT_TRUE(relay.wait_all_closed(WAIT));
  }
}

TEST_F(RelayLinkLimits, InterimAnswersBeforeTheUpgradeAreSkipped) {
  const std::string interim =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  struct Case {
    int upgrade_status;
    LinkResult expected;
  } cases[] = {{0, CLOSED}, {401, UNKNOWN_DEVICE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upgrade_status);
    ScriptedRelay relay;
    relay.set_interim(interim);
    relay.set_upgrade_status(c.upgrade_status);
    make_host(relay.base_url(), 7, "s");
    std::future<LinkResult> session =
        std::async(std::launch::async, [&] { return session_now(); });
    if (c.upgrade_status == 0) {
      EXPECT_TRUE(eventually([&] { return view().online; }));
      relay.close();
    }
    ASSERT_EQ(session.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(session.get(), c.expected);
  }
}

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
    // Once the connection is accepted, the step is waiting on a server that will never answer.
    ASSERT_TRUE(stalled.wait_accepted(1, WAIT));
    host_->apply_patch(patch_server(relay.base_url()));
    EXPECT_TRUE(eventually([&] { return view().online; }, PROMPTLY));
    EXPECT_EQ(relay.requests(),
              (std::vector<std::string>{"POST /api/register", "GET /ws/host?id=1&secret=s"}));
    EXPECT_EQ(view().error, std::nullopt);
    // The script returns only when the other side closes, so this shows that the link dropped its
    // connection to the old server.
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
  // Within QUIET no new connection may come, because access is off.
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
    // When opening, the whole text must be the timeout message, which shows that the connect limit
    // ended the step.
    if (c.id) {
      EXPECT_EQ(*text, NO_CONNECTION + TIMED_OUT);
    }
    // A failed registration stores no id, and a failed opening keeps the id it had.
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
  // The registration reports no error, yet the reply for the old server leaves no id or secret
  // behind.
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(host_->config_copy().id, std::nullopt);
  EXPECT_EQ(host_->config_copy().secret, std::nullopt);
}

TEST_F(RelayLinkLimits, RegistrationReadsABoundedBodyAndNoneOutside2xx) {
  const std::string json = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  // One chunk of 0x2000 (8192) spaces framed by its size line and CRLF, 8200 bytes on the wire.
  const std::string chunk = "2000\r\n" + std::string(0x2000, ' ') + "\r\n";
  constexpr std::size_t ENDLESS = 8u << 20;  // more than anyone should read
  // A body of exactly MAX_REGISTER_REPLY bytes is read and stores id 5; one byte more must fail.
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
    // Id 5 is stored only in the case that is expected to succeed.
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
         // An answer with no status line, after which the script returns and the connection is
         // shut down.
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
    // Nothing arrived that could be parsed as a status, so the text must not name one.
    EXPECT_EQ(text->find("HTTP status"), std::string::npos) << *text;
  }
}

TEST_F(RelayLinkLimits, ASilentRelayEndsTheSessionWithTheSocketsText) {
  ScriptedRelay relay;
  // A silent relay answers nothing, pings included.
  relay.set_silent(true);
  timeouts_.idle = 1s;
  make_host(relay.base_url());
  start();
  ASSERT_TRUE(relay.wait_connections(1, WAIT));
  ASSERT_TRUE(eventually([&] { return view().online; }));
  // With no answer within the 1 s idle limit, the session ends with the socket's timeout text as
  // the error.
  EXPECT_TRUE(eventually([&] { return view().error == TIMED_OUT; }));
  EXPECT_FALSE(view().online);
}

TEST_F(RelayLinkLimits, PingsKeepAnAnsweringRelayOnline) {
  ScriptedRelay relay;
  timeouts_.idle = 2s;
  make_host(relay.base_url());
  start();
  ASSERT_TRUE(relay.wait_connections(1, WAIT));
  // Three pings at a 2 s idle limit span several limits, so answered pings are what keep the link
  // up.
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
  // Only a Close frame is sent while TCP stays open, so the session has to end on the frame
  // itself.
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
  // A message exactly at MAX_TEXT_MESSAGE is accepted; its long msg becomes the shown error while
  // the link stays online.
  const std::string at_limit = padded_json(MAX_TEXT_MESSAGE, R"({"t":"error","msg":)", "}");
  ASSERT_TRUE(relay.send_text(at_limit));
  ASSERT_TRUE(eventually([&] { return view().error && view().error->size() > 60'000; }));
  EXPECT_TRUE(view().online);

  // One byte over the limit makes the socket reject the message as too big, which ends the
  // session.
  ASSERT_TRUE(relay.send_text(padded_json(MAX_TEXT_MESSAGE + 1, R"({"t":"error","msg":)", "}")));
  EXPECT_TRUE(eventually([&] { return view().error == TOO_BIG; }));
  EXPECT_FALSE(view().online);
}

}  // namespace
}  // namespace tovalin
