// At the relay's own limits, attempts that leave before their check: a person who clicks again
// does not block their own address, and an address that keeps giving up does not hold up a
// fresh one.

#include <gtest/gtest.h>

#include "unit/relay/relay_fixture.hpp"
#include "unit/relay/relay_guessing.hpp"

namespace tovalin::relay::test {
namespace {

// At the relay's own limits, while the computer's checks are spaced out: a person who gives up
// waiting and clicks again, five times, and then waits, gets in as a first try would.
TEST_F(RelayTest, AtTheDefaultLimitsClickingAgainWhileWaitingDoesNotBlockTheAddress) {
  start();
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  // Twelve failures from three addresses, none of them blocked: the next check comes 8 s
  // after the last.
  {
    KeptHost kept(*host.ws);
    for (int i = 0; i < 12; ++i) {
      WsClient v(port(), "/ws/view", 0, attacker(i % 3));
      v.send_text(auth_text(host.reg.id, "wrong"));
      ASSERT_EQ(error_text(v.read(30s)), "неверный пасскод") << i;
    }
    for (int i = 0; i < 5; ++i) {
      WsClient v(port(), "/ws/view", 0, "127.0.1.1");
      v.send_text(auth_text(host.reg.id, PASS));
      ASSERT_TRUE(v.read(500ms).timed_out) << i;  // waits for its check, then gives up
    }
  }
  const auto waited = time_to_join(host, port(), "127.0.1.1", PASS, 30s);
  ASSERT_TRUE(waited);
  EXPECT_LT(*waited, GuessPolicy{}.id_clean_gap) << seconds(*waited) << " s";
}

// Fifteen failures from three addresses put the computer's checks a minute apart; an address
// that keeps one attempt waiting and leaves before its check does not keep a fresh address from
// being checked within the clean gap after the last check.
TEST_F(RelayTest, AtTheDefaultLimitsAnAddressGivingUpBeforeItsCheckDoesNotHoldUpAFreshOne) {
  start();
  auto host = connect_host(*relay_, PASS);
  ASSERT_TRUE(host.ws);
  ASSERT_TRUE(fail_fifteen_times(port(), host));
  // The third address, not blocked, keeps one attempt waiting and leaves after 3 s, again and
  // again. The right passcode comes from a fresh address after a few of those.
  Attacker holder(port(), host.reg.id, attacker(2), 3s);
  keep_host_for(*host.ws, 8s);
  const std::size_t gave_up = logged(*relay_, "gave up before its check");
  EXPECT_GE(gave_up, 2u) << log_tail(*relay_);
  const auto waited = time_to_join(host, port(), "127.0.1.1", PASS, 30s);
  ASSERT_TRUE(waited) << log_tail(*relay_);
  EXPECT_LT(*waited, GuessPolicy{}.id_clean_gap) << seconds(*waited) << " s";
}

}  // namespace
}  // namespace tovalin::relay::test
