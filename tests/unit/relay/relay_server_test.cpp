// The relay against real HTTP and WebSocket clients on 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <random>
#include <regex>

#include "app/assets.hpp"
#include "common/json_text.hpp"
#include "protocol.hpp"
#include "registry.hpp"
#include "unit/relay/relay_clients.hpp"
#include "unit/relay/relay_fixture.hpp"

namespace tovalin::relay::test {
namespace {

namespace http = boost::beast::http;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which the
// callers' find checks then treat as holding nothing.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two registrations must get distinct IDs in 100..999 and 64 lowercase hex digits each. The host
// socket opens only with an ID's own secret and exactly the two query fields.
TEST_F(RelayTest, RegistersComputersAndAcceptsOnlyTheirSecret) {
  start();
  auto a = register_computer(port());
  auto b = register_computer(port());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  for (const auto& r : {*a, *b}) {
    EXPECT_GE(r.id, 100u);
    EXPECT_LE(r.id, 999u);
    EXPECT_TRUE(std::regex_match(r.secret, std::regex("[0-9a-f]{64}")));
  }

  WsClient host(port(), host_target(*a));
  ASSERT_TRUE(host.open());
  EXPECT_EQ(host.read().data, R"({"t":"hello"})");

  const std::string id = std::to_string(a->id);
  // The second target uses 999, or 998 when 999 is a's, so the ID always differs from a's. Whether
  // it belongs to b or to nobody, a's secret must not open it.
  for (const std::string& target : std::vector<std::string>{
           "/ws/host?id=" + id + "&secret=" + b->secret,
           "/ws/host?id=" + std::to_string(a->id == 999 ? 998 : 999) + "&secret=" + a->secret,
           "/ws/host?id=0&secret=",
           "/ws/host?id=" + id,
           "/ws/host?id=" + id + "&secret=" + a->secret + "&x=1",
           "/ws/host?id=+" + id + "&secret=" + a->secret,
       }) {
    EXPECT_EQ(WsClient(port(), target).status(), 401) << target;
  }

  // The secret is neither logged nor stored.
  EXPECT_NE(relay_->log_text().find("registered computer " + id), std::string::npos);
  // The log may name the computer but must hold no trace of its secret.
  EXPECT_EQ(relay_->log_text().find(a->secret), std::string::npos);
  const std::string state = read_file(state_.path() / "registrations.json");
  // Only the ID appears in the state file. A plain text search for the secret must fail.
  EXPECT_EQ(state.find(a->secret), std::string::npos);
  EXPECT_NE(state.find("\"id\":" + id), std::string::npos);
}

TEST_F(RelayTest, RefusesViewersItCannotPairAndClosesThem) {
  start();
  // One host has set a passcode and one is online without one. This covers the offline,
  // no-passcode and wrong-passcode answers.
  auto with_pass = connect_host(*relay_, PASS);
  ASSERT_TRUE(with_pass.ws);
  auto reg = register_computer(port());
  ASSERT_TRUE(reg);
  WsClient no_pass_host(port(), host_target(*reg));
  ASSERT_EQ(kind_of(no_pass_host.read()), "hello");
  // Counting down from 999 past both registered IDs gives an ID with no host online. For example,
  // with IDs 999 and 998 this picks 997.
  std::uint32_t offline = 999;
  while (offline == with_pass.reg.id || offline == reg->id) --offline;

  struct Case {
    std::string auth;
    std::string error;
  } cases[] = {
      {auth_text(offline, PASS), "компьютер не в сети"},
      {auth_text(reg->id, PASS), "на этом компьютере ещё не задан пасскод"},
      {auth_text(with_pass.reg.id, PASS + "x"), "неверный пасскод"},
      {R"({"t":"auth","id":"1","pass":"x"})", "неверный запрос"},
      {R"({"t":"keyframe"})", "неверный запрос"},
  };
  // Each case uses a fresh viewer. Every refusal must send one error text and then close the
  // socket.
  for (const auto& c : cases) {
    WsClient v(port(), "/ws/view");
    v.send_text(c.auth);
    const Msg m = v.read();
    EXPECT_EQ(kind_of(m), "error") << c.auth;
    EXPECT_EQ(error_text(m), c.error) << c.auth;
    EXPECT_TRUE(v.expect_closed()) << c.auth;
  }
  // The passcode never reaches the log.
  EXPECT_EQ(relay_->log_text().find(PASS), std::string::npos);
}

TEST_F(RelayTest, PairsViewerWithHostAndPassesMessagesUnchangedAndInOrder) {
  start();
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  auto v = viewer(host.reg.id, PASS);
  const Msg join = host.ws->read();
  // The join carries the viewer's address as the relay sees it, here the loopback one.
  EXPECT_EQ(join.data, R"({"t":"join","ip":"127.0.0.1"})");
  host.ws->send_text(R"({"t":"allow"})");
  EXPECT_EQ(v->read().data, R"({"t":"ready"})");

  // The sizes run from one byte to several hundred kilobytes and are all sent before anything is
  // read. Order and content are therefore checked with both directions queued at once.
  const std::size_t sizes[] = {1, 10, 65'536, 700'001, 3};
  unsigned seed = 1;
  // Seeds go 1..5 for the viewer and 106..110 for the host, because seed keeps counting. Resetting
  // seed to 1 before reading lets each side expect the other's exact bytes.
  for (std::size_t n : sizes) v->send_binary(random_bytes(n, seed++));
  for (std::size_t n : sizes) host.ws->send_binary(random_bytes(n, 100 + seed++));
  seed = 1;
  for (std::size_t n : sizes) {
    const Msg m = host.ws->read();
    EXPECT_FALSE(m.text);
    EXPECT_EQ(m.data, random_bytes(n, seed++)) << n;
  }
  for (std::size_t n : sizes) {
    const Msg m = v->read();
    EXPECT_FALSE(m.text);
    EXPECT_EQ(m.data, random_bytes(n, 100 + seed++)) << n;
  }

  // After admission a keyframe request passes to the host unchanged instead of being read as a
  // control message.
  v->send_text(R"({"t":"keyframe"})");
  EXPECT_EQ(host.ws->read().data, R"({"t":"keyframe"})");

  // A viewer that closes after being admitted is reported to the host as "left".
  v->close();
  EXPECT_EQ(host.ws->read().data, R"({"t":"left"})");
  EXPECT_NE(relay_->log_text().find("admitted to host"), std::string::npos);
}

TEST_F(RelayTest, DenyRefusesTheWaitingViewerOnly) {
  start();
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  auto first = admitted(host);
  auto second = viewer(host.reg.id, PASS);
  ASSERT_EQ(kind_of(host.ws->read()), "join");
  // The deny applies to the second, still-waiting viewer. The one already admitted keeps its
  // place.
  host.ws->send_text(R"({"t":"deny"})");
  const Msg m = second->read();
  EXPECT_EQ(kind_of(m), "error");
  EXPECT_EQ(error_text(m), "в подключении отказано");
  EXPECT_TRUE(second->expect_closed());

  // The admitted viewer keeps its stream, and the host hears no "left" for the refused one.
  host.ws->send_binary("\x01video");
  EXPECT_EQ(first->read().data, "\x01video");
  // A QUIET read that times out shows the host was sent nothing for the refused viewer.
  EXPECT_TRUE(host.ws->read(QUIET).timed_out);
}

TEST_F(RelayTest, WaitingViewerThatGoesIsReportedOnlyWhileNoneIsAdmitted) {
  start();
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  auto alone = viewer(host.reg.id, PASS);
  ASSERT_EQ(kind_of(host.ws->read()), "join");
  alone->close();
  EXPECT_EQ(host.ws->read().data, R"({"t":"left"})");

  // With a viewer admitted, "left" would end its media on the host: the relay keeps quiet.
  auto watching = admitted(host);
  auto waiting = viewer(host.reg.id, PASS);
  ASSERT_EQ(kind_of(host.ws->read()), "join");
  waiting->close();
  // Waiting for the log line makes sure the relay has handled the close. Without it the quiet read
  // below could pass only because the close was not yet seen.
  EXPECT_TRUE(relay_->wait_for_log("gave up waiting"));
  EXPECT_TRUE(host.ws->read(QUIET).timed_out);
  host.ws->send_binary("\x01still");
  EXPECT_EQ(watching->read().data, "\x01still");
}

TEST_F(RelayTest, LargestViewerMessagePassesAndOneByteMoreClosesTheViewer) {
  start();
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  auto v = admitted(host);

  // The sum is 31,522,818 bytes, the largest binary message a viewer may send.
  const std::size_t largest = 3 + 65'535 + 31'457'280;
  std::string file(largest, 'f');
  // First and last bytes differ from the filler, so a truncated or shifted copy fails the
  // comparison.
  file[0] = 5;
  file[largest - 1] = 'z';
  v->send_binary(file);
  // Thirty-second timeouts leave room to move about 30 MB through loopback on a slow machine.
  const Msg got = host.ws->read(30s);
  EXPECT_EQ(got.data.size(), largest);
  // EXPECT_TRUE on == avoids printing 30 MB of data when the check fails.
  EXPECT_TRUE(got.data == file);

  // One byte over the limit must get the viewer an error and a close, and the host a "left".
  file.push_back('!');
  v->send_binary(file);
  const Msg m = v->read(30s);
  EXPECT_EQ(kind_of(m), "error");
  EXPECT_EQ(error_text(m), "сообщение слишком большое");
  EXPECT_TRUE(v->expect_closed(30s));
  EXPECT_EQ(host.ws->read().data, R"({"t":"left"})");
}

TEST_F(RelayTest, TextOverTheLimitClosesTheSocket) {
  start();
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);

  // Exactly at the limit is read (and ignored, not being JSON); the host stays.
  host.ws->send_text(std::string(MAX_TEXT_MESSAGE, 'a'));
  auto v = viewer(host.reg.id, PASS);
  EXPECT_EQ(kind_of(host.ws->read()), "join");

  // Even before authenticating, an oversized text gets an error and a close.
  WsClient early(port(), "/ws/view");
  early.send_text(std::string(MAX_TEXT_MESSAGE + 1, 'a'));
  EXPECT_EQ(kind_of(early.read()), "error");
  EXPECT_TRUE(early.expect_closed());

  // When the host is closed for its oversized text, the waiting viewer is told "bye".
  host.ws->send_text(std::string(MAX_TEXT_MESSAGE + 1, 'a'));
  EXPECT_TRUE(host.ws->expect_closed());
  EXPECT_EQ(v->read().data, R"({"t":"bye"})");
}

TEST_F(RelayTest, ViewerWithoutAnswerTimesOutAndHostHearsLeft) {
  // The short consent timeout lets an unanswered join expire within the test.
  start([](RelayOptions& o) { o.consent_timeout = 200ms; });
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  auto v = viewer(host.reg.id, PASS);
  ASSERT_EQ(kind_of(host.ws->read()), "join");
  const Msg m = v->read();
  EXPECT_EQ(kind_of(m), "error");
  EXPECT_EQ(error_text(m), "компьютер не ответил на запрос");
  EXPECT_TRUE(v->expect_closed());
  EXPECT_EQ(host.ws->read().data, R"({"t":"left"})");
  // A late answer finds nobody waiting.
  host.ws->send_text(R"({"t":"allow"})");
  // The late allow must not reach the timed-out viewer or bring any reply to the host.
  EXPECT_TRUE(host.ws->read(QUIET).timed_out);
}

TEST_F(RelayTest, NewerViewerReplacesTheAdmittedOneAndHostEndSaysBye) {
  start();
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  auto first = admitted(host);
  // Admitting a second viewer ends the first with "bye" and a close.
  auto second = admitted(host);
  EXPECT_EQ(first->read().data, R"({"t":"bye"})");
  EXPECT_TRUE(first->expect_closed());
  // Being replaced is not the host's viewer leaving.
  EXPECT_TRUE(host.ws->read(QUIET).timed_out);

  // When the host goes, its admitted viewer gets "bye", and the relay logs the host offline.
  host.ws->close();
  EXPECT_EQ(second->read().data, R"({"t":"bye"})");
  EXPECT_TRUE(second->expect_closed());
  EXPECT_TRUE(relay_->wait_for_log("host " + std::to_string(host.reg.id) + " offline"));
}

TEST_F(RelayTest, SecondConnectionOfAHostReplacesTheFirstAndKeepsThePasscode) {
  start();
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  auto v = admitted(host);

  // A second connection with the same ID and secret takes over: the first host socket is closed
  // and its viewer told "bye".
  WsClient again(port(), host_target(host.reg));
  ASSERT_TRUE(again.open());
  EXPECT_EQ(kind_of(again.read()), "hello");
  EXPECT_TRUE(host.ws->expect_closed());
  EXPECT_EQ(v->read().data, R"({"t":"bye"})");

  // The passcode set on the first connection still works on the second, which never sent one.
  auto next = viewer(host.reg.id, PASS);
  EXPECT_EQ(kind_of(again.read()), "join");
}

TEST_F(RelayTest, RegistrationsSurviveARestart) {
  start();
  auto reg = register_computer(port());
  ASSERT_TRUE(reg);
  start();  // a new relay on the same state folder
  WsClient host(port(), host_target(*reg));
  ASSERT_TRUE(host.open());
  EXPECT_EQ(kind_of(host.read()), "hello");
  // After the restart, a new registration must not reuse the stored ID.
  auto other = register_computer(port());
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, reg->id);
}

TEST_F(RelayTest, AddressWithFiveFailuresIsRefusedUncheckedUntilTheBlockEnds) {
  constexpr auto block = 400ms;
  // A short address block keeps the wait for it to end brief.
  start([&](RelayOptions& o) { o.guess.address_block = block; });
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  for (int i = 0; i < 5; ++i) {
    auto v = viewer(host.reg.id, "wrong");
    EXPECT_EQ(error_text(v->read()), "неверный пасскод") << i;
  }
  const auto blocked_at = std::chrono::steady_clock::now();
  // The right passcode is now refused without being checked, and the host sees no join.
  auto refused = viewer(host.reg.id, PASS);
  EXPECT_EQ(error_text(refused->read()), "слишком много попыток, попробуйте позже");
  EXPECT_TRUE(host.ws->read(QUIET).timed_out);  // the host heard of none of it

  // The extra 100 ms covers timer slack before the block is expected to have ended.
  std::this_thread::sleep_until(blocked_at + block + 100ms);
  auto later = viewer(host.reg.id, PASS);
  EXPECT_EQ(kind_of(host.ws->read()), "join");
}

TEST_F(RelayTest, ComputerThatKeepsFailingHasItsChecksSpacedOut) {
  constexpr auto base = 150ms;
  start([&](RelayOptions& o) {
    // The failure limit is raised so the address block never interferes. Only the per-ID spacing
    // is measured, with a base of 150 ms capped at 300 ms.
    o.guess.address_max_failures = 1000;
    o.guess.id_delay_base = base;
    o.guess.id_delay_max = 2 * base;
  });
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  // These ten failures bring the ID to where spacing begins. The next checks then wait 150 ms, 300
  // ms, and 300 ms again at the cap.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(error_text(viewer(host.reg.id, "wrong")->read()), "неверный пасскод");
  }
  // Only lower bounds: the delay can be longer on a busy machine, never shorter. It runs
  // from the relay's previous check, a little before the previous answer reached us.
  constexpr auto slack = 20ms;
  for (auto expected : {base, 2 * base, 2 * base}) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text(viewer(host.reg.id, "wrong")->read()), "неверный пасскод");
    EXPECT_GE(std::chrono::steady_clock::now() - t0 + slack, expected);
  }
  // Two attempts at once are checked one delay apart, not together, the later one first.
  const auto t0 = std::chrono::steady_clock::now();
  // Both attempts queue behind the last check, each one capped delay after the one before it.
  // Together they take at least 4 × 150 = 600 ms.
  auto a = viewer(host.reg.id, "wrong");
  auto b = viewer(host.reg.id, "wrong");
  EXPECT_EQ(error_text(b->read()), "неверный пасскод");
  EXPECT_EQ(error_text(a->read()), "неверный пасскод");
  EXPECT_GE(std::chrono::steady_clock::now() - t0 + slack, 4 * base);
}

TEST_F(RelayTest, RegistrationIsLimitedPerAddressAndByTheFreeIds) {
  // With three registrations allowed per address, the fourth gets 429 with a JSON error body.
  start([](RelayOptions& o) { o.register_max = 3; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(register_computer(port()));
  const HttpReply limited = http_request(port(), http::verb::post, "/api/register");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.content_type, "application/json");
  EXPECT_TRUE(parse_json(limited.body) && parse_json(limited.body)->find("error"));

  TempDir other;
  // A second relay with only IDs 500 and 501 runs out after two registrations. A third
  // registration gets 503.
  LocalRelay small(other.path(), [](RelayOptions& o) {
    o.first_id = 500;
    o.last_id = 501;
  });
  auto a = register_computer(small.port());
  auto b = register_computer(small.port());
  ASSERT_TRUE(a && b);
  // A sum of 1001 means both IDs were given, one each, whatever their order.
  EXPECT_EQ(a->id + b->id, 1001u);
  const HttpReply full = http_request(small.port(), http::verb::post, "/api/register");
  EXPECT_EQ(full.status, 503);
  EXPECT_TRUE(parse_json(full.body) && parse_json(full.body)->find("error"));
  // The register API takes only POST, even when no IDs are left.
  EXPECT_EQ(http_request(small.port(), http::verb::get, "/api/register").status, 405);
}

TEST_F(RelayTest, WaitingViewerIsAnnouncedAgainWhenTheAdmittedOneLeaves) {
  start();
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  auto watching = admitted(host);
  auto waiting = viewer(host.reg.id, PASS);
  ASSERT_EQ(kind_of(host.ws->read()), "join");
  // When the admitted viewer leaves, the host hears "left", then a fresh join for the one still
  // waiting.
  watching->close();
  // "left" clears the host's pending request, so the waiting viewer is asked for again.
  EXPECT_EQ(host.ws->read().data, R"({"t":"left"})");
  EXPECT_EQ(host.ws->read().data, R"({"t":"join","ip":"127.0.0.1"})");
  host.ws->send_text(R"({"t":"allow"})");
  EXPECT_EQ(waiting->read().data, R"({"t":"ready"})");
}

TEST_F(RelayTest, DownloadRunsPastTheRequestTimeWhileItMovesAndEndsWhenItStops) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  TempDir downloads;
  // The build is 16 MiB of random bytes, so any reordering or loss changes the comparison.
  const std::string build = random_bytes(16 << 20, 11);
  { std::ofstream(downloads.path() / "tovalin.dmg", std::ios::binary) << build; }
  // Long enough that a client paused by a loaded machine still counts as moving.
  constexpr auto idle = 1000ms;
  start([&](RelayOptions& o) {
    o.downloads = downloads.path();
    o.http_timeout = idle;
  });

  // Reads `limit` bytes at most, pausing between reads; gives the body once the relay closes.
  auto fetch = [&](std::size_t limit, std::chrono::milliseconds pause) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.open(tcp::v4());
    // The small receive buffer is set before connecting, so it limits the connection from its
    // start. A reader that stops then actually stalls the relay's sending.
    s.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    asio::write(s, asio::buffer(std::string("GET /mac HTTP/1.1\r\nHost: a\r\n\r\n")));
    std::string got;
    std::vector<char> chunk(64 * 1024);
    boost::system::error_code ec;
    while (got.size() < limit) {
      std::this_thread::sleep_for(pause);
      got.append(chunk.data(), s.read_some(asio::buffer(chunk), ec));
      if (ec) return got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
    }
    // Stopped reading: once the relay gives up, what is left in the buffers ends with a close.
    std::this_thread::sleep_for(3 * idle);
    while (!ec) got.append(chunk.data(), s.read_some(asio::buffer(chunk), ec));
    return got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
  };
  // At most 64 KiB every 10 ms: several times the idle time in all.
  const std::string whole = fetch(SIZE_MAX, 10ms);
  EXPECT_EQ(whole.size(), build.size());
  EXPECT_TRUE(whole == build);
  // A reader that stops after 1 MiB must see the relay end the connection before the whole build
  // arrives.
  EXPECT_LT(fetch(1 << 20, 0ms).size(), build.size());
}

TEST_F(RelayTest, RegistrationUnseenForTheExpiryDaysIsFreedAndItsIdGivenAgain) {
  // The day is shared through an atomic so the relay's `today` callback sees each change made
  // between restarts.
  auto today = std::make_shared<std::atomic<std::int64_t>>(20'000);
  const auto tune = [today](RelayOptions& o) {
    o.first_id = 500;
    o.last_id = 500;
    o.expire_days = 30;
    o.today = [today] { return today->load(); };
  };
  // A state file from before last-seen days were kept.
  const std::string secret(64, '5');
  // Builds the stored form of the secret: SHA-256 as 64 lowercase hex digits, high half of each
  // byte first.
  std::string digest;
  for (unsigned char c : sha256(secret)) {
    digest += "0123456789abcdef"[c >> 4];
    digest += "0123456789abcdef"[c & 15];
  }
  std::ofstream(state_.path() / "registrations.json")
      << R"({"version":1,"hosts":[{"id":500,"secret_sha256":")" << digest << "\"}]}";
  const Registration reg{500, secret};
  // Connects and leaves; leaving counts as seen too, so the day moves on only after it.
  const auto connects = [&] {
    bool hello = false;
    {
      WsClient host(port(), host_target(reg));
      hello = host.open() && kind_of(host.read()) == "hello";
    }
    return hello && relay_->wait_for_log("host 500 offline");
  };

  start(tune);
  EXPECT_TRUE(connects());
  // With 500 as the only ID and already taken, a new registration gets 503.
  EXPECT_EQ(http_request(port(), http::verb::post, "/api/register").status, 503);
  *today += 30;
  start(tune);
  // The old-format file was saved with day 20000, the day it was first opened, as the host's
  // last-seen day.
  EXPECT_NE(read_file(state_.path() / "registrations.json").find("\"seen\":20000"),
            std::string::npos);
  EXPECT_TRUE(connects());  // 30 days unseen is within the limit, and counts as seen now
  *today += 31;
  start(tune);
  // The expired registration's secret no longer opens the host socket, and ID 500 goes to the next
  // registration.
  EXPECT_EQ(WsClient(port(), host_target(reg)).status(), 401);
  auto fresh = register_computer(port());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->id, 500u);
  EXPECT_TRUE(relay_->wait_for_log("registration of computer 500 expired"));
}

TEST(RelayTls, ServesHttpsAndWssWithTheGivenCertificate) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  namespace beast = boost::beast;
  TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  // Needs the openssl command on the PATH.
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  LocalRelay relay(dir.path() / "state", [&](RelayOptions& o) {
    o.tls_cert = cert;
    o.tls_key = key;
  });

  ssl::context ctx(ssl::context::tls_client);
  // Only the generated certificate is trusted, so the handshake proves the relay used the given
  // files.
  ctx.load_verify_file(cert.string());
  ctx.set_verify_mode(ssl::verify_peer);
  asio::io_context ioc;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), relay.port());
  auto tls_stream = [&] {
    auto s = std::make_unique<beast::ssl_stream<asio::ip::tcp::socket>>(ioc, ctx);
    s->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    s->next_layer().connect(ep);
    s->handshake(ssl::stream_base::client);
    return s;
  };

  // An HTTPS registration must answer 200 with an ID and a secret in its JSON.
  auto https = tls_stream();
  http::request<http::empty_body> req{http::verb::post, "/api/register", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(*https, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(*https, buffer, res);
  ASSERT_EQ(res.result_int(), 200u);
  auto json = parse_json(res.body());
  ASSERT_TRUE(json && json->find("id") && json->find("secret"));

  // A second TLS connection is moved into a WebSocket stream. The host then uses the credentials
  // just issued over wss.
  beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> wss(std::move(*tls_stream()));
  wss.handshake("127.0.0.1", "/ws/host?id=" + std::to_string(json->find("id")->u) +
                                 "&secret=" + json->find("secret")->s);
  beast::flat_buffer hello;
  wss.read(hello);
  EXPECT_EQ(beast::buffers_to_string(hello.data()), R"({"t":"hello"})");
}

#ifndef TOVALIN_RELAY_EXE
#error "the tests need the program's path"
#endif

TEST(RelayProgram, StartsOnAFreePortNamesItAndStopsOnTerm) {
  TempDir state;
  // Listening on port 0 lets the system choose a port. The test reads it back from the program's
  // start line.
  ChildRelay relay(TOVALIN_RELAY_EXE,
                   {"--listen", "127.0.0.1:0", "--state", state.path().string()});
  ASSERT_NE(relay.port(), 0) << relay.start_line();
  EXPECT_TRUE(std::regex_match(relay.start_line(),
                               std::regex("tovalin-relay: listening on 127\\.0\\.0\\.1:[0-9]+")));
  EXPECT_TRUE(register_computer(relay.port()));
  EXPECT_TRUE(std::filesystem::exists(state.path() / "registrations.json"));
  EXPECT_EQ(relay.terminate(), 0);

  // The expected exit codes: 0 for help, 2 for an unknown option, 1 for a listen address that
  // cannot be used.
  for (auto [args, code] : {std::pair{std::vector<std::string>{"--help"}, 0},
                            std::pair{std::vector<std::string>{"--bogus", "x"}, 2},
                            std::pair{std::vector<std::string>{"--listen", "nowhere"}, 1}}) {
    std::string cmd = std::string(TOVALIN_RELAY_EXE) + " --state " + state.path().string();
    for (const auto& a : args) cmd += " " + a;
    // std::system returns a wait status, so WEXITSTATUS extracts the program's exit code.
    const int status = std::system((cmd + " >/dev/null 2>&1").c_str());
    EXPECT_EQ(WEXITSTATUS(status), code) << cmd;
  }
}

TEST(RelayProgram, SecondRelayOnTheSameStateFolderRefusesToStart) {
  TempDir state;
  const std::vector<std::string> args{"--listen", "127.0.0.1:0", "--state", state.path().string()};
  ChildRelay first(TOVALIN_RELAY_EXE, args);
  ASSERT_NE(first.port(), 0) << first.start_line();
  auto reg = register_computer(first.port());
  ASSERT_TRUE(reg);
  // The second relay must fail to start on the same state folder and exit with 1.
  ChildRelay second(TOVALIN_RELAY_EXE, args);
  EXPECT_EQ(second.port(), 0);
  EXPECT_NE(second.start_line().find("is in use by another tovalin-relay"), std::string::npos)
      << second.start_line();
  EXPECT_EQ(second.wait_exit(), 1);
  // The first relay keeps serving the registration it made.
  WsClient host(first.port(), host_target(*reg));
  EXPECT_TRUE(host.open());
}

}  // namespace
}  // namespace tovalin::relay::test
