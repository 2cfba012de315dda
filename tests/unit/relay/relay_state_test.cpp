// The relay's registrations over time: saves that never hold the event loop, last-seen days
// of hosts that stay connected, and IDs that are freed and given again.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include "registry.hpp"
#include "unit/relay/relay_clients.hpp"
#include "unit/relay/relay_fixture.hpp"

namespace tovalin::relay::test {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A gate the relay's saves wait at while it is shut, counting the saves that reach it.
struct SaveGate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  int saves = 0;

  void pass() {
    std::unique_lock lock(mutex);
    ++saves;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void set(bool now_open) {
    std::lock_guard lock(mutex);
    open = now_open;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex);
    return saves;
  }
};

TEST_F(RelayTest, ASlowSaveHoldsNeitherPairsNorReconnectionsAndChangesShareTheNextOne) {
  auto today = std::make_shared<std::atomic<std::int64_t>>(20'000);
  auto gate = std::make_shared<SaveGate>();
  start([&](RelayOptions& o) {
    o.today = [today] { return today->load(); };
    o.before_save = [gate] { gate->pass(); };
    o.register_max = 100;
  });
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  auto v = admitted(host);
  constexpr int HOSTS = 20;
  std::vector<Registration> regs;
  for (int i = 0; i < HOSTS; ++i) {
    auto r = register_computer(port());
    ASSERT_TRUE(r);
    regs.push_back(*r);
  }

  // The next day every reconnection changes a last-seen day; the first save is stuck.
  *today += 1;
  gate->set(false);
  const int before = gate->count();
  std::vector<std::unique_ptr<WsClient>> hosts;
  for (const auto& r : regs) {
    hosts.push_back(std::make_unique<WsClient>(port(), host_target(r)));
    EXPECT_EQ(kind_of(hosts.back()->read()), "hello");
  }
  host.ws->send_binary("\x01frame");
  EXPECT_EQ(v->read().data, "\x01frame");

  // A registration is answered only once it is on disk.
  HttpReply reply;
  std::thread registering([&] { reply = http_request(port(), http::verb::post, "/api/register"); });
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(reply.status, 0);
  gate->set(true);
  registering.join();
  EXPECT_EQ(reply.status, 200);
  // The stuck save and one more for all the changes made meanwhile.
  EXPECT_LE(gate->count() - before, 2);
  const std::string state = read_file(state_.path() / Registry::STATE_FILE);
  EXPECT_NE(state.find(reply.body.substr(6, 3)), std::string::npos) << reply.body;
  std::size_t today_seen = 0;
  for (auto at = state.find("\"seen\":20001"); at != std::string::npos;
       at = state.find("\"seen\":20001", at + 1)) {
    ++today_seen;
  }
  EXPECT_GE(today_seen, std::size_t{HOSTS});
}

TEST_F(RelayTest, AHostConnectedAllAlongIsNeverExpired) {
  auto today = std::make_shared<std::atomic<std::int64_t>>(20'000);
  const auto tune = [today](RelayOptions& o) {
    o.expire_days = 1;
    o.today = [today] { return today->load(); };
  };
  start(tune);
  auto reg = register_computer(port());
  ASSERT_TRUE(reg);
  const auto connects = [&] {
    auto ws = std::make_unique<WsClient>(port(), host_target(*reg));
    if (!ws->open() || kind_of(ws->read()) != "hello") ws.reset();
    return ws;
  };

  // Connected from day 0 to day 3, then reconnecting.
  auto host = connects();
  ASSERT_TRUE(host);
  *today += 3;
  host->close();
  EXPECT_TRUE(relay_->wait_for_log("host " + std::to_string(reg->id) + " offline"));
  host = connects();
  EXPECT_TRUE(host);

  // Connected until a restart three days on.
  *today += 3;
  start(tune);
  EXPECT_TRUE(connects());
  EXPECT_NE(read_file(state_.path() / Registry::STATE_FILE).find("\"seen\":20006"),
            std::string::npos);
}

TEST_F(RelayTest, AnIdGivenAgainKeepsNeitherTheOldPasscodeNorItsFailures) {
  auto today = std::make_shared<std::atomic<std::int64_t>>(20'000);
  // Long enough that an inherited delay cannot pass for a prompt check.
  constexpr auto delay = 20s;
  start([today, delay](RelayOptions& o) {
    o.first_id = 500;
    o.last_id = 500;
    o.expire_days = 1;
    o.today = [today] { return today->load(); };
    o.guess.address_max_failures = 1000;
    o.guess.id_free_failures = 3;
    o.guess.id_delay_base = delay;
    o.guess.id_delay_max = delay;
    o.consent_timeout = 2 * delay;
  });
  auto old_owner = connect_host(*relay_, "old-pass");
  ASSERT_TRUE(old_owner.ws);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(error_text(viewer(500, "wrong")->read()), "неверный пасскод");
  }
  old_owner.ws->close();
  ASSERT_TRUE(relay_->wait_for_log("host 500 offline"));

  *today += 2;
  auto fresh = register_computer(port());
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->id, 500u);
  WsClient host(port(), host_target(*fresh));
  ASSERT_EQ(kind_of(host.read()), "hello");
  EXPECT_EQ(error_text(viewer(500, "old-pass")->read()), "на этом компьютере ещё не задан пасскод");
  host.send_text(setpass_text(PASS));
  ASSERT_TRUE(relay_->wait_for_log("host 500 set its passcode"));
  auto v = viewer(500, PASS);
  EXPECT_EQ(kind_of(host.read(5s)), "join");
}

}  // namespace
}  // namespace tovalin::relay::test
