// Forwarding between an admitted pair: bounded memory when a side stops reading, slow peers
// dropped with a reason, and peers that break the WebSocket protocol.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <fstream>

#include "unit/relay/relay_clients.hpp"
#include "unit/relay/relay_fixture.hpp"

namespace tovalin::relay::test {
namespace {

TEST_F(RelayTest, ViewerThatStopsReadingIsDroppedAndTheHostGoesOn) {
  start([](RelayOptions& o) { o.stall_timeout = 300ms; });
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  auto stuck = admitted(host);  // never reads again

  // Far more than the relay's queue and both sockets' buffers hold.
  const std::string frame = random_bytes(64 * 1024, 7);
  for (int i = 0; i < 1024; ++i) host.ws->send_binary(frame);
  EXPECT_EQ(host.ws->read(30s).data, R"({"t":"left"})");
  EXPECT_TRUE(relay_->wait_for_log("dropped from host " + std::to_string(host.reg.id) +
                                   ": too slow"));
  // What was being written, then the reason, then the close.
  Msg last;
  for (Msg m = stuck->read(); !m.closed && !m.timed_out; m = stuck->read()) last = m;
  EXPECT_EQ(error_text(last), "соединение слишком медленное");

  // The host is still served: a new viewer gets through.
  auto fresh = admitted(host);
  host.ws->send_binary("\x01next");
  EXPECT_EQ(fresh->read().data, "\x01next");
}


TEST_F(RelayTest, RelaysOwnMessageGetsThroughAQueueOfManyForwardedFrames) {
  start();
  auto reg = register_computer(port());
  ASSERT_TRUE(reg);
  const std::string name = std::to_string(reg->id);
  // A host with a tiny socket buffer that reads nothing for a while.
  WsClient host(port(), host_target(*reg), 4096);
  ASSERT_EQ(kind_of(host.read()), "hello");
  host.send_text(setpass_text(PASS));
  ASSERT_TRUE(relay_->wait_for_log("host " + name + " set its passcode"));
  auto v = viewer(reg->id, PASS);
  ASSERT_EQ(kind_of(host.read()), "join");
  host.send_text(R"({"t":"allow"})");
  ASSERT_EQ(kind_of(v->read()), "ready");

  // Enough 2 KiB frames to fill the sockets and leave hundreds queued in the relay, within
  // its bound in bytes (the relay's kernel holds little unsent), so that the viewer's sends
  // never wait for the host; then a second viewer makes the relay send "join".
  constexpr int FRAMES = 600;
  const auto frame = [](int i) { return std::string(2048, static_cast<char>(i)); };
  for (int i = 0; i < FRAMES; ++i) v->send_binary(frame(i));
  std::this_thread::sleep_for(QUIET);  // lets the relay take in what the sockets hold
  auto second = viewer(reg->id, PASS);
  const auto second_waits = [&] {
    const std::string log = relay_->log_text();
    const std::string line = "waits for host " + name;
    return log.find(line) != log.rfind(line);
  };
  for (int i = 0; i < 200 && !second_waits(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(second_waits());

  // Every frame in order, and the "join" among them where the relay queued it.
  int frames = 0;
  int joins = 0;
  while (frames < FRAMES || joins == 0) {
    const Msg m = host.read();
    ASSERT_FALSE(m.closed || m.timed_out) << frames << " frames, " << joins << " joins";
    if (m.text) {
      EXPECT_EQ(kind_of(m), "join");
      ++joins;
    } else {
      ASSERT_TRUE(m.data == frame(frames)) << frames << ": " << m.data.size() << " bytes";
      ++frames;
    }
  }
  EXPECT_EQ(joins, 1);
}


TEST_F(RelayTest, AdmittedViewerThatBreaksTheProtocolIsGoneForItsHostAtOnce) {
  start();
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  struct Case {
    const char* name;
    std::string frame;  // masked with a zero key
  } cases[] = {
      {"reserved bit", std::string("\xC1\x85\0\0\0\0hello", 11)},
      {"oversized ping", std::string("\x89\xFE\x00\x7E\0\0\0\0", 8) + std::string(126, 'p')},
  };
  for (const auto& c : cases) {
    auto v = admitted(host);
    v->send_raw(c.frame);  // and the socket stays open
    EXPECT_EQ(host.ws->read(10s).data, R"({"t":"left"})") << c.name;
  }
}

TEST(RelayProgram, HoldsAtMostOneLargeMessagePerDirectionBeyondTheQueueOfASideThatDoesNotRead) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer keeps freed messages aside, so the peak says nothing";
#endif
  TempDir state;
  ChildRelay relay(TOVALIN_RELAY_EXE,
                   {"--listen", "127.0.0.1:0", "--state", state.path().string()});
  ASSERT_NE(relay.port(), 0) << relay.start_line();
  auto reg = register_computer(relay.port());
  ASSERT_TRUE(reg);
  WsClient host(relay.port(), host_target(*reg));
  ASSERT_EQ(kind_of(host.read()), "hello");
  host.send_text(setpass_text(PASS));
  std::unique_ptr<WsClient> viewer;
  // The passcode may still be on its way.
  for (int attempt = 0; attempt < 100 && !viewer; ++attempt) {
    auto v = std::make_unique<WsClient>(relay.port(), "/ws/view");
    v->send_text(auth_text(reg->id, PASS));
    if (kind_of(host.read(QUIET)) == "join") {
      viewer = std::move(v);
    }
  }
  ASSERT_TRUE(viewer);
  host.send_text(R"({"t":"allow"})");
  ASSERT_EQ(kind_of(viewer->read()), "ready");
  const long before = vm_hwm_kib(relay.pid());

  // Each side sends two of the largest messages and reads nothing: the relay may keep the
  // first of each, not the second too.
  constexpr std::size_t LARGE = 30u << 20;
  std::string large(LARGE, '\x05');
  std::thread from_viewer([&] {
    viewer->send_binary(large);
    viewer->send_binary(large);
  });
  host.send_binary(large);
  host.send_binary(large);
  from_viewer.join();
  const long grown_mib = (vm_hwm_kib(relay.pid()) - before) / 1024;
  EXPECT_LT(grown_mib, 100) << "a pair made the relay hold " << grown_mib << " MiB";
}

}  // namespace
}  // namespace tovalin::relay::test
