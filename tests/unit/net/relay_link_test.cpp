// The relay link against a scripted relay on 127.0.0.1: exact requests, URLs and
// messages, with stand-ins for the media session, clipboard and file tasks.

#include "net/relay_link.hpp"

#include "unit/net/link_fixture.hpp"
#include "unit/net/scripted_relay.hpp"

namespace tovalin {
namespace {

using namespace std::chrono_literals;
using namespace test;

class RelayLink : public LinkFixture {
 protected:
  // Starts the link on an already registered host and waits until it is online.
  void connect(ScriptedRelay& relay, const std::string& passcode = "", bool auto_approve = false) {
    // Id 7 and secret "s" make the host count as already registered, so the first request is the
    // WebSocket upgrade.
    make_host(relay.base_url(), 7, "s", passcode, auto_approve);
    start();
    ASSERT_TRUE(relay.wait_connections(1, WAIT));
    ASSERT_TRUE(eventually([&] { return view().online; }));
  }

  // Sends a join with automatic approval on and waits for the allow.
  void admit(ScriptedRelay& relay) {
    // With automatic approval on, the link answers the join with ALLOW at once, without asking the
    // user.
    ASSERT_TRUE(relay.send_text(R"({"t":"join","ip":"1.2.3.4"})"));
    auto m = relay.next(WAIT);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->data, ALLOW);
  }
};

TEST(WsUrl, ReplacesTheFirstSchemeTextsAndAppendsThePath) {
  struct Case {
    const char* base;
    const char* expected;
  } cases[] = {
      {"https://relay.example", "wss://relay.example/p"},
      {"http://relay.example:8080/base", "ws://relay.example:8080/base/p"},
      {"https://a.example/?next=http://b.example", "wss://a.example/?next=ws://b.example/p"},
      {"https://a.example/https://b", "wss://a.example/https://b/p"},
      {"relay.example", "relay.example/p"},
      {"", "/p"},
      {"x&y=https://z", "x&y=wss://z/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_url(c.base, "/p"), c.expected) << c.base;
}

TEST_F(RelayLink, AccessOffWaitsForSettingsChangesThenConnectsAtOnce) {
  ScriptedRelay relay;
  make_host(relay.base_url());
  host_->with_config([](Config& c) { c.enabled = false; });
  // This counts only host:state events whose payload reports offline.
  auto offline_states = [&] {
    int n = 0;
    for (const auto& e : app_->emitted()) {
      if (e.event == "host:state" && e.payload_json.find("\"online\":false") != std::string::npos)
        ++n;
    }
    return n;
  };
  const int at_load = offline_states();
  start();
  // Starting with access off emits exactly one offline state and makes no request.
  ASSERT_TRUE(eventually([&] { return offline_states() == at_load + 1; }));
  // Each save while access stays off: the patch's own state, then the loop's offline again.
  host_->apply_patch(patch_passcode("123456"));
  // A single passcode save while access is off raises the count by two, from at_load + 1 to
  // at_load + 3, and still sends nothing to the relay.
  EXPECT_TRUE(eventually([&] { return offline_states() == at_load + 3; }));
  EXPECT_EQ(relay.requests().size(), 0u);

  // Turning access on must start a connection within WAIT, without first sitting out the pause
  // between sessions.
  host_->apply_patch(patch_enabled(true));
  ASSERT_TRUE(relay.wait_connections(1, WAIT));
  EXPECT_TRUE(eventually([&] { return view().online; }));
}

TEST_F(RelayLink, FirstStartRegistersAndConnectsWithTheExactUrl) {
  ScriptedRelay relay;
  // The extra field in the reply is ignored. The secret contains '&' and '=' so the test can show
  // how it is put into the query.
  relay.set_register_reply(200, R"({"id":42,"secret":"a&b=c","extra":[1]})");
  make_host(relay.base_url() + "/r", std::nullopt, std::nullopt);
  start();
  ASSERT_TRUE(relay.wait_connections(1, WAIT));
  ASSERT_TRUE(eventually([&] { return view().online; }));

  // The base path "/r" prefixes both requests. The secret goes into the query without escaping, so
  // "a&b=c" appears raw.
  EXPECT_EQ(relay.requests(), (std::vector<std::string>{"POST /r/api/register",
                                                        "GET /r/ws/host?id=42&secret=a&b=c"}));
  HostView v = view();
  EXPECT_EQ(v.id, 42u);
  EXPECT_EQ(v.error, std::nullopt);
  Config c = stored();
  EXPECT_EQ(c.id, 42u);
  EXPECT_EQ(c.secret, "a&b=c");
  // The secret is stored, but its plain text must not appear in the config file.
  EXPECT_EQ(file_text(config_path()).find("a&b=c"), std::string::npos) << "secret stored plainly";
}

TEST_F(RelayLink, RegistrationStoresWhatTheReplyHolds) {
  ScriptedRelay relay;
  struct Case {
    const char* body;
    std::optional<std::uint32_t> id;
    std::optional<std::string> secret;
  } cases[] = {
      {R"({"id":4294967338,"secret":"x"})", 42u, "x"},
      {R"({"id":18446744073709551615,"secret":""})", 4294967295u, ""},
      {R"({"id":"42","secret":"x"})", std::nullopt, "x"},
      {R"({"id":-1,"secret":7})", std::nullopt, std::nullopt},
      {R"({"id":4.5})", std::nullopt, std::nullopt},
      {R"({"id":1e2})", std::nullopt, std::nullopt},
      {R"([42,"x"])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from id 5 and secret "old". A case that expects nullopt therefore also
    // shows that the old values are replaced and not kept.
    make_host(relay.base_url(), 5, "old");
    relay.set_register_reply(200, c.body);
    // Registration counts as a success, with no error text, for every one of these 200 replies.
    EXPECT_EQ(register_now(), std::nullopt) << c.body;
    EXPECT_EQ(stored().id, c.id) << c.body;
    EXPECT_EQ(stored().secret, c.secret) << c.body;
  }
}

TEST_F(RelayLink, RegistrationFailuresGiveTheirTexts) {
  ScriptedRelay relay;
  struct Case {
    int status;
    const char* body;
    std::string expected;
  } cases[] = {
      {500, "{}", REJECTED + "500 Internal Server Error"},
      {404, "{}", REJECTED + "404 Not Found"},
      {599, "{}", REJECTED + "599 <unknown status code>"},
      {302, "{}", REJECTED + "302 Found"},
  };
  for (const auto& c : cases) {
    make_host(relay.base_url(), std::nullopt, std::nullopt);
    relay.set_register_reply(c.status, c.body);
    EXPECT_EQ(register_now(), c.expected);
    EXPECT_EQ(stored().id, std::nullopt);
  }

  // A 200 reply whose body is not JSON still fails, but with a text that has none of the three
  // connection prefixes.
  relay.set_register_reply(200, "not json");
  auto text = register_now();
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->empty());
  for (const auto& prefix : {UNREACHABLE, REJECTED, NO_CONNECTION}) {
    EXPECT_FALSE(starts_with(*text, prefix)) << *text;
  }
}

TEST_F(RelayLink, RegistrationFollowsTheProxyVariables) {
  ScriptedRelay proxy;
  proxy.set_register_reply(200, R"({"id":3,"secret":"p"})");
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool via_proxy;
  } cases[] = {
      {{{"HTTP_PROXY", proxy_url}}, true},
      {{{"http_proxy", proxy_url}}, true},
      {{{"ALL_PROXY", proxy_url}}, true},
      {{{"HTTPS_PROXY", proxy_url}}, false},
      {{{"HTTP_PROXY", proxy_url}, {"REQUEST_METHOD", "GET"}}, false},
      {{{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, false},
  };
  for (const auto& c : cases) {
    // Clearing the variables before each case and again at the end keeps one case's proxy settings
    // from leaking into the next case or into other tests.
    clear_link_environment();
    std::string label;
    for (const auto& [name, value] : c.env) {
      setenv(name, value.c_str(), 1);
      label += std::string(name) + " ";
    }
    // Nothing listens on port 1, so a request that goes direct fails with UNREACHABLE and the
    // proxy sees nothing.
    make_host("http://127.0.0.1:1", std::nullopt, std::nullopt);
    const auto before = proxy.requests().size();
    auto result = register_now();
    if (c.via_proxy) {
      EXPECT_EQ(result, std::nullopt) << label;
      ASSERT_EQ(proxy.requests().size(), before + 1) << label;
      EXPECT_EQ(proxy.requests().back(), "POST http://127.0.0.1:1/api/register") << label;
      EXPECT_EQ(stored().id, 3u) << label;
    } else {
      ASSERT_TRUE(result) << label;
      EXPECT_TRUE(starts_with(*result, UNREACHABLE)) << label << *result;
      EXPECT_EQ(proxy.requests().size(), before) << label;
    }
  }
  clear_link_environment();
}

TEST_F(RelayLink, AnEmptyServerIsUnreachableEveryPause) {
  make_host("", std::nullopt, std::nullopt);
  start();
  auto errors = [&] {
    int n = 0;
    for (const auto& e : app_->emitted()) {
      if (e.payload_json.find("\"error\":\"" + UNREACHABLE) != std::string::npos) ++n;
    }
    return n;
  };
  // Each failed session emits the error twice: with set_error, then with offline.
  ASSERT_TRUE(eventually([&] { return errors() >= 1; }));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return errors() >= 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 2500ms);
  EXPECT_TRUE(starts_with(view().error.value_or(""), UNREACHABLE));
  EXPECT_FALSE(view().online);
}

TEST_F(RelayLink, RefusedDeviceIsClearedAndRegistersAgain) {
  ScriptedRelay relay;
  // A 401 on the upgrade makes the link treat the device as unknown.
  relay.set_upgrade_status(401);
  relay.set_register_reply(200, R"({"id":8,"secret":"new"})");
  make_host(relay.base_url(), 7, "gone");
  start();
  ASSERT_TRUE(eventually([&] { return view().error == UNKNOWN_DEVICE; }));
  EXPECT_FALSE(view().online);
  EXPECT_EQ(stored().id, std::nullopt);
  EXPECT_EQ(stored().secret, std::nullopt);

  // Status 0 returns the relay to accepting upgrades. The requests then show the refused upgrade,
  // a new registration and an upgrade with the new credentials.
  relay.set_upgrade_status(0);
  ASSERT_TRUE(relay.wait_connections(1, WAIT));
  EXPECT_EQ(relay.requests(),
            (std::vector<std::string>{"GET /ws/host?id=7&secret=gone", "POST /api/register",
                                      "GET /ws/host?id=8&secret=new"}));
  EXPECT_TRUE(eventually([&] { return view().online && view().error == std::nullopt; }));
}

TEST_F(RelayLink, OtherConnectFailuresKeepTheDevice) {
  ScriptedRelay relay;
  // Any refusal other than 401 gives NO_CONNECTION with the status in the text, and the stored id
  // and secret are kept.
  relay.set_upgrade_status(403);
  make_host(relay.base_url(), 7, "s");
  auto text = session_now();
  ASSERT_TRUE(text);
  EXPECT_TRUE(starts_with(*text, NO_CONNECTION)) << *text;
  EXPECT_NE(text->find("403"), std::string::npos) << *text;
  EXPECT_EQ(stored().id, 7u);
  EXPECT_EQ(stored().secret, "s");

  // Only the id decides about registering: a missing secret is sent empty.
  make_host(relay.base_url(), 7, std::nullopt);
  const auto before = relay.requests().size();
  text = session_now();
  ASSERT_TRUE(text);
  ASSERT_EQ(relay.requests().size(), before + 1);
  EXPECT_EQ(relay.requests().back(), "GET /ws/host?id=7&secret=");

  // Without a scheme the base is used unchanged and is no WebSocket URL.
  make_host("127.0.0.1:" + std::to_string(relay.port()), 7, "secret-value");
  text = session_now();
  ASSERT_TRUE(text);
  EXPECT_TRUE(starts_with(*text, NO_CONNECTION)) << *text;
  EXPECT_EQ(text->find("secret-value"), std::string::npos) << "the secret is shown: " << *text;
}

TEST_F(RelayLink, TlsRelayIsTrustedOnlyThroughItsCa) {
  std::string ca;
  auto files = test::make_test_certificates(dir_.string(), ca);
  ASSERT_TRUE(files) << "openssl failed";
  ScriptedRelay relay(files);
  relay.set_register_reply(200, R"({"id":9,"secret":"t"})");
  // Without SSL_CERT_FILE, the test CA is unknown. Registration then fails as UNREACHABLE and the
  // upgrade as NO_CONNECTION, and no WebSocket connection reaches the relay.
  unsetenv("SSL_CERT_FILE");  // the system's store alone does not know this CA

  make_host(relay.base_url(), std::nullopt, std::nullopt);
  auto text = session_now();
  ASSERT_TRUE(text);
  EXPECT_TRUE(starts_with(*text, UNREACHABLE)) << *text;

  make_host(relay.base_url(), 7, "s");
  text = session_now();
  ASSERT_TRUE(text);
  EXPECT_TRUE(starts_with(*text, NO_CONNECTION)) << *text;
  EXPECT_EQ(relay.connections(), 0);

  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  make_host(relay.base_url(), std::nullopt, std::nullopt);
  // session_now blocks until the session ends. A second thread therefore closes the relay once it
  // is connected, so the call returns CLOSED.
  std::thread closer([&] {
    if (relay.wait_connections(1, WAIT)) relay.close();
  });
  text = session_now();
  closer.join();
  EXPECT_EQ(text, CLOSED);
  EXPECT_EQ(relay.requests().back(), "GET /ws/host?id=9&secret=t");
  unsetenv("SSL_CERT_FILE");
}

TEST_F(RelayLink, TlsRelayMustMatchItsHostName) {
  std::string ca;
  auto files = test::make_test_certificates(dir_.string(), ca, "IP:127.0.0.2");
  ASSERT_TRUE(files) << "openssl failed";
  ScriptedRelay relay(files);
  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  make_host(relay.base_url(), 7, "s");
  auto text = session_now();
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(text);
  EXPECT_TRUE(starts_with(*text, NO_CONNECTION)) << *text;
  EXPECT_EQ(relay.connections(), 0);
}

TEST_F(RelayLink, HelloAndSettingsChangesSendThePasscodeOnlyWhenNew) {
  ScriptedRelay relay;
  connect(relay, "pa\"ss");
  ASSERT_TRUE(relay.send_text(R"({"t":"hello"})"));
  auto m = relay.next(WAIT);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->text);
  // The quote inside the passcode is escaped in the JSON string of setpass.
  EXPECT_EQ(m->data, setpass(R"("pa\"ss")"));

  // Neither an unchanged nor an empty passcode is sent: the next message is the new one.
  host_->apply_patch(patch_passcode("pa\"ss"));
  host_->apply_patch(patch_passcode(""));
  host_->apply_patch(patch_passcode("123456"));
  m = relay.next(WAIT);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, setpass(R"("123456")"));
  EXPECT_FALSE(relay.next(QUIET));
  EXPECT_TRUE(view().online);
}

TEST_F(RelayLink, HelloWithoutPasscodeAsksForOne) {
  ScriptedRelay relay;
  connect(relay);
  ASSERT_TRUE(relay.send_text(R"({"t":"hello"})"));
  // A hello while no passcode is set shows NO_PASSCODE_TEXT and sends no reply. Setting a passcode
  // later sends setpass without waiting for another hello.
  ASSERT_TRUE(eventually([&] { return view().error == NO_PASSCODE_TEXT; }));
  EXPECT_FALSE(relay.next(QUIET));
  host_->apply_patch(patch_passcode("654321"));
  auto m = relay.next(WAIT);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, setpass(R"("654321")"));
}

TEST_F(RelayLink, TextsThatAreNotMessagesAreIgnored) {
  ScriptedRelay relay;
  connect(relay, "123456");
  // These are not JSON, not objects, have a non-string or wrongly cased type, lack "t", are cut
  // short, or name an unknown type. None of them gets a reply or sets an error.
  for (const char* text : {"not json", "[1]", R"({"t":5})", R"({"t":"Hello"})", R"({"x":"hello"})",
                           R"({"t":"hello")", R"("hello")", R"({"t":"bogus"})"}) {
    ASSERT_TRUE(relay.send_text(text));
  }
  ASSERT_TRUE(relay.send_text(R"({"t":"hello"})"));
  auto m = relay.next(WAIT);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, setpass(R"("123456")"));
  EXPECT_FALSE(relay.next(QUIET));
  EXPECT_EQ(view().error, std::nullopt);
}

TEST_F(RelayLink, AutomaticJoinStartsTheNewMediaBeforeDroppingTheOld) {
  ScriptedRelay relay;
  connect(relay, "", true);
  admit(relay);
  // An automatic join sets no pending state and shows no window.
  ASSERT_TRUE(eventually([&] { return view().viewer; }));
  EXPECT_EQ(view().pending, std::nullopt);
  EXPECT_EQ(app_->show_calls.load(), 0);

  admit(relay);
  ASSERT_EQ(media_.count(), 2u);
  // The second join's media starts while the first is still running, and only then is the first
  // stopped.
  EXPECT_TRUE(media_.at(1).previous_running);
  EXPECT_TRUE(media_.at(0).stop->load());
  EXPECT_FALSE(media_.at(1).stop->load());
  EXPECT_TRUE(view().viewer);
}

TEST_F(RelayLink, ManualJoinWaitsForTheLatestDecision) {
  ScriptedRelay relay;
  connect(relay);
  // An answer left over from an earlier request must not decide this one.
  host_->decide_tx.try_send(true);
  ASSERT_TRUE(relay.send_text(R"({"t":"join","ip":"10.1.2.3"})"));
  ASSERT_TRUE(eventually([&] { return view().pending == "10.1.2.3"; }));
  // The window is shown right after the pending state is emitted.
  EXPECT_TRUE(eventually([&] { return app_->show_calls.load() == 1; }));
  EXPECT_FALSE(relay.next(QUIET));

  host_->decide_tx.try_send(true);
  auto m = relay.next(WAIT);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, ALLOW);
  // ALLOW is 13 bytes and DENY is 12. The size checks pin the exact messages.
  EXPECT_EQ(m->data.size(), 13u);
  ASSERT_TRUE(eventually([&] { return view().viewer && !view().pending; }));
  ASSERT_EQ(media_.count(), 1u);

  // A second viewer asks without an address and is denied; the first keeps its media.
  ASSERT_TRUE(relay.send_text(R"({"t":"join","ip":7})"));
  ASSERT_TRUE(eventually([&] { return view().pending == "?"; }));
  host_->decide_tx.try_send(false);
  m = relay.next(WAIT);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, DENY);
  EXPECT_EQ(m->data.size(), 12u);
  ASSERT_TRUE(eventually([&] { return !view().pending; }));
  EXPECT_TRUE(view().viewer);
  EXPECT_EQ(media_.count(), 1u);
  EXPECT_FALSE(media_.at(0).stop->load());
}

TEST_F(RelayLink, FailedMediaStartIsDeniedAndShown) {
  ScriptedRelay relay;
  connect(relay, "123456", true);
  // When the media start fails, the link answers DENY, shows the failure text as the error and
  // writes "media: no screen" to stderr. The link still answers a later hello.
  media_.fail_with("no screen");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(relay.send_text(R"({"t":"join"})"));
  auto m = relay.next(WAIT);
  ASSERT_TRUE(eventually([&] { return view().error == "no screen"; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, DENY);
  EXPECT_NE(err.find("media: no screen\n"), std::string::npos) << err;
  EXPECT_FALSE(view().viewer);

  ASSERT_TRUE(relay.send_text(R"({"t":"hello"})"));
  m = relay.next(WAIT);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, setpass(R"("123456")"));
}

TEST_F(RelayLink, BinaryMessagesAreDispatchedOnlyToAnAdmittedViewer) {
  ScriptedRelay relay;
  connect(relay, "", true);
  // This is a file message: type byte, a two-byte name length (0x0001 for "a"), the name, then the
  // content.
  const std::string file_msg = std::string("\x05\x00\x01", 3) + "a" + "data";
  // Binary messages sent before any viewer is admitted are dropped, so neither the file nor the
  // input arrives.
  ASSERT_TRUE(relay.send_binary(file_msg));
  ASSERT_TRUE(relay.send_binary(std::string("\x02{}", 3)));
  admit(relay);
  EXPECT_FALSE(file_rx_.try_receive()) << "a file was saved with no viewer admitted";

  Started& s = media_.at(0);
  const std::string input_msg = std::string("\x02", 1) + R"({"k":"m","x":1,"y":2})";
  ASSERT_TRUE(relay.send_binary(input_msg));
  auto in = s.input.receive_for(WAIT);
  ASSERT_TRUE(in);
  EXPECT_EQ(str(*in), input_msg);

  // An empty message is ignored. A clipboard message that is only the type byte is still passed
  // on, together with the session's clip guard.
  ASSERT_TRUE(relay.send_binary(""));
  ASSERT_TRUE(relay.send_binary(std::string("\x03", 1)));
  auto clip = clip_rx_.receive_for(WAIT);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->message, Bytes{T_CLIP_TEXT});
  EXPECT_EQ(clip->guard, s.clip);
  ASSERT_TRUE(relay.send_binary(std::string("\x04png", 4)));
  clip = clip_rx_.receive_for(WAIT);
  ASSERT_TRUE(clip);
  EXPECT_EQ(str(clip->message), std::string("\x04png", 4));

  // Video messages coming from the relay and unknown type bytes are dropped. The file then reaches
  // the file channel with the downloads folder plus "tovalin", and nothing reaches the clipboard
  // or input channels.
  ASSERT_TRUE(relay.send_binary(std::string("\x01video", 6)));
  ASSERT_TRUE(relay.send_binary(std::string("\x09x", 2)));
  ASSERT_TRUE(relay.send_binary(file_msg));
  auto file = file_rx_.receive_for(WAIT);
  ASSERT_TRUE(file);
  EXPECT_EQ(str(file->message), file_msg);
  EXPECT_EQ(file->folder, dir_ / "Downloads" / "tovalin");
  EXPECT_EQ(file->host, host_);
  EXPECT_FALSE(clip_rx_.try_receive());
  EXPECT_FALSE(s.input.try_receive());

  // Without a downloads folder, the destination falls back to the relative path "tovalin".
  app_->downloads.reset();
  ASSERT_TRUE(relay.send_binary(file_msg));
  file = file_rx_.receive_for(WAIT);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->folder, std::filesystem::path("tovalin"));
}

TEST_F(RelayLink, TheLargestFileMessageArrivesWhole) {
  ScriptedRelay relay;
  connect(relay, "", true);
  admit(relay);
  // The largest message is the 3-byte header, a name of 65,535 bytes (length 0xFFFF) and MAX_FILE
  // bytes of content. It must arrive in one piece without ending the link.
  std::string msg(3 + 65'535 + MAX_FILE, 'f');
  msg[0] = static_cast<char>(T_FILE);
  msg[1] = msg[2] = static_cast<char>(0xFF);
  ASSERT_TRUE(relay.send_binary(msg));
  auto file = file_rx_.receive_for(WAIT);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->message.size(), msg.size());
  EXPECT_TRUE(view().online);
}

TEST_F(RelayLink, QueuedMessagesGoOutInOrderAndKeyframeLeftApply) {
  ScriptedRelay relay;
  connect(relay, "", true);
  // With no viewer admitted, a keyframe request changes nothing.
  ASSERT_TRUE(relay.send_text(R"({"t":"keyframe"})"));  // no viewer: nothing happens
  admit(relay);
  Started& s = media_.at(0);
  for (std::string item : {std::string("\x01"
                                       "a",
                                       2),
                           std::string("\x03"
                                       "b",
                                       2),
                           std::string("\x04"
                                       "c",
                                       2)}) {
    // The queued messages go out as binary messages in the order they were queued.
    ASSERT_TRUE(s.outgoing.try_send(to_bytes(item)));
  }
  for (std::string item : {std::string("\x01"
                                       "a",
                                       2),
                           std::string("\x03"
                                       "b",
                                       2),
                           std::string("\x04"
                                       "c",
                                       2)}) {
    auto m = relay.next(WAIT);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->text);
    EXPECT_EQ(m->data, item);
  }

  ASSERT_TRUE(relay.send_text(R"({"t":"keyframe"})"));
  EXPECT_TRUE(eventually([&] { return s.keyframe->load(); }));

  // "left" stops the media, drops its input sender and sends nothing back, and the link stays
  // online.
  ASSERT_TRUE(relay.send_text(R"({"t":"left"})"));
  ASSERT_TRUE(eventually([&] { return !view().viewer; }));
  EXPECT_TRUE(s.stop->load());
  EXPECT_TRUE(s.input.senders_gone());
  EXPECT_TRUE(view().online);
  EXPECT_FALSE(relay.next(QUIET));
}

TEST_F(RelayLink, ErrorMessagesAreShownAndTheLinkStays) {
  ScriptedRelay relay;
  connect(relay);
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {R"({"t":"error","msg":"пасскод неверный"})", "пасскод неверный"},
      {R"({"t":"error"})", "ошибка"},
      {R"({"t":"error","msg":5})", "ошибка"},
  };
  for (const auto& c : cases) {
    // The marker error is set before each case, so each case has to change the error to pass.
    host_->update(change::set_error("marker"));
    ASSERT_TRUE(relay.send_text(c.text));
    EXPECT_TRUE(eventually([&] { return view().error == c.shown; })) << c.text;
  }
  EXPECT_TRUE(view().online);
  EXPECT_EQ(relay.connections(), 1);
}

TEST_F(RelayLink, RelayClosingEndsTheSessionAndTheNextFollowsAfterThePause) {
  ScriptedRelay relay;
  connect(relay, "", true);
  admit(relay);
  // A close from the relay ends the session with CLOSED, takes the host offline and stops the
  // viewer's media.
  ASSERT_TRUE(relay.close());
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return view().error == CLOSED; }));
  EXPECT_FALSE(view().online);
  EXPECT_FALSE(view().viewer);
  EXPECT_TRUE(media_.at(0).stop->load());

  // The second connection must come no sooner than 2500 ms after the close.
  ASSERT_TRUE(relay.wait_connections(2, WAIT));
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 2500ms);
  ASSERT_TRUE(eventually([&] { return view().online && !view().error; }));

  // A connection that just goes away reads the same.
  ASSERT_TRUE(relay.drop());
  EXPECT_TRUE(eventually([&] { return view().error == CLOSED; }));
}

TEST_F(RelayLink, AccessSwitchedOffEndsTheSessionWithoutError) {
  ScriptedRelay relay;
  connect(relay, "", true);
  admit(relay);
  // Turning access off closes the connection and ends the viewer, but sets no error. Turning it
  // back on opens a second connection.
  host_->apply_patch(patch_enabled(false));
  ASSERT_TRUE(relay.wait_all_closed(WAIT));
  ASSERT_TRUE(eventually([&] { return !view().online; }));
  EXPECT_EQ(view().error, std::nullopt);
  EXPECT_FALSE(view().viewer);
  EXPECT_TRUE(media_.at(0).stop->load());

  host_->apply_patch(patch_enabled(true));
  EXPECT_TRUE(relay.wait_connections(2, WAIT));
  EXPECT_TRUE(eventually([&] { return view().online; }));
}

TEST_F(RelayLink, AnotherServerEndsTheSessionAndRegistersThere) {
  ScriptedRelay first;
  ScriptedRelay second;
  second.set_register_reply(200, R"({"id":77,"secret":"b"})");
  connect(first);
  // The trailing slash does not double the slash in the paths. The host registers at the new
  // server and connects there with the new id and secret, and the old server sees no second
  // connection.
  host_->apply_patch(patch_server(second.base_url() + "/"));
  ASSERT_TRUE(first.wait_all_closed(WAIT));
  ASSERT_TRUE(second.wait_connections(1, WAIT));
  EXPECT_EQ(second.requests(),
            (std::vector<std::string>{"POST /api/register", "GET /ws/host?id=77&secret=b"}));
  EXPECT_TRUE(eventually([&] { return view().online && view().id == 77u; }));
  EXPECT_EQ(first.connections(), 1);
}

}  // namespace
}  // namespace tovalin
