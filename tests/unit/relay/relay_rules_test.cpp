// The relay's parsing, limits and registrations, without sockets.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "limits.hpp"
#include "protocol.hpp"
#include "registry.hpp"
#include "unit/relay/relay_clients.hpp"

namespace tovalin::relay {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HostQuery, AcceptsExactlyIdAndSecret) {
  struct Case {
    const char* query;
    bool ok;
    std::uint32_t id;
    const char* secret;
  } cases[] = {
      {"id=123&secret=abc", true, 123, "abc"},
      {"secret=abc&id=7", true, 7, "abc"},
      {"id=4294967295&secret=", true, 4294967295u, ""},
      {"id=5&secret=a%26b%3d", true, 5, "a&b="},
      {"id=4294967296&secret=a", false, 0, ""},
      {"id=-1&secret=a", false, 0, ""},
      {"id=+1&secret=a", false, 0, ""},
      {"id=1x&secret=a", false, 0, ""},
      {"id=&secret=a", false, 0, ""},
      {"id=1", false, 0, ""},
      {"secret=a", false, 0, ""},
      {"id=1&id=2&secret=a", false, 0, ""},
      {"id=1&secret=a&secret=b", false, 0, ""},
      {"id=1&secret=a&x=y", false, 0, ""},
      {"id=1&secret=a&", false, 0, ""},
      {"id=1&secret=%4", false, 0, ""},
      {"id=1&secret=%zz", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto q = parse_host_query(c.query);
    ASSERT_EQ(q.has_value(), c.ok) << c.query;
    if (!q) continue;
    EXPECT_EQ(q->id, c.id) << c.query;
    EXPECT_EQ(q->secret, c.secret) << c.query;
  }
  EXPECT_EQ(split_target("/ws/host?id=1&secret=2").query, "id=1&secret=2");
  EXPECT_EQ(split_target("/ws/view").path, "/ws/view");
}

TEST(Messages, HostAndViewerTextsAreReadStrictly) {
  using H = HostMessage::Kind;
  struct HostCase {
    const char* text;
    H kind;
    const char* pass;
  } host_cases[] = {
      {R"({"pass":"123456","t":"setpass"})", H::SetPass, "123456"},
      {R"({"t":"setpass","pass":""})", H::Other, ""},
      {R"({"t":"setpass","pass":5})", H::Other, ""},
      {R"({"t":"allow"})", H::Allow, ""},
      {R"({"t":"deny"})", H::Deny, ""},
      {R"({"t":"Allow"})", H::Other, ""},
      {R"({"t":5})", H::Other, ""},
      {R"(["allow"])", H::Other, ""},
      {R"({"t":"allow")", H::Other, ""},
  };
  for (const auto& c : host_cases) {
    const auto m = parse_host_message(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.pass, c.pass) << c.text;
  }

  using V = ViewerMessage::Kind;
  struct ViewerCase {
    const char* text;
    V kind;
    std::uint32_t id;
  } viewer_cases[] = {
      {R"({"t":"auth","id":7,"pass":"x"})", V::Auth, 7},
      {R"({"t":"auth","id":999,"pass":""})", V::Auth, 999},
      {R"({"t":"auth","id":"7","pass":"x"})", V::BadAuth, 0},
      {R"({"t":"auth","id":-7,"pass":"x"})", V::BadAuth, 0},
      {R"({"t":"auth","id":7.5,"pass":"x"})", V::BadAuth, 0},
      {R"({"t":"auth","id":4294967296,"pass":"x"})", V::BadAuth, 0},
      {R"({"t":"auth","id":7})", V::BadAuth, 0},
      {R"({"t":"keyframe"})", V::KeyFrame, 0},
      {R"({"t":"hello"})", V::Other, 0},
      {"not json", V::Other, 0},
  };
  for (const auto& c : viewer_cases) {
    const auto m = parse_viewer_message(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.id, c.id) << c.text;
  }

  EXPECT_EQ(msg_join("1.2.3.4"), R"({"t":"join","ip":"1.2.3.4"})");
  EXPECT_EQ(msg_error("a\"b"), R"({"t":"error","msg":"a\"b"})");
  EXPECT_EQ(msg_registered(123, "ab"), R"({"id":123,"secret":"ab"})");
  EXPECT_EQ(max_binary_message(), 31'522'818u);
}

TEST(AddressKey, GroupsIpv6ByItsPrefix) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(address_key(ip::make_address("10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(address_key(ip::make_address("::ffff:10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(address_key(ip::make_address("2001:db8:1:2:aaaa::1")),
            address_key(ip::make_address("2001:db8:1:2:bbbb::9")));
  EXPECT_NE(address_key(ip::make_address("2001:db8:1:2::1")),
            address_key(ip::make_address("2001:db8:1:3::1")));
}

TEST(GuessGuard, BlocksAnAddressAfterFiveFailuresWithinTheWindow) {
  GuessGuard g;
  const TimePoint t0{};
  // Failures spread wider than the window never add up to a block.
  for (int i = 0; i < 8; ++i) g.failed("a", 1, t0 + i * 16s);
  EXPECT_FALSE(g.address_blocked("a", t0 + 8 * 16s));

  GuessGuard h;
  for (int i = 0; i < 4; ++i) h.failed("a", 1, t0 + i * 1s);
  EXPECT_FALSE(h.address_blocked("a", t0 + 4s));
  h.failed("a", 2, t0 + 5s);
  EXPECT_TRUE(h.address_blocked("a", t0 + 5s));
  EXPECT_TRUE(h.address_blocked("a", t0 + 64s));
  EXPECT_FALSE(h.address_blocked("b", t0 + 6s));
  EXPECT_FALSE(h.address_blocked("a", t0 + 65s));
  // After the block the address starts afresh.
  h.failed("a", 1, t0 + 66s);
  EXPECT_FALSE(h.address_blocked("a", t0 + 66s));
}

TEST(GuessGuard, SpacesChecksOfAFailingIdWithADoublingCappedDelayThatAgesOut) {
  GuessGuard g;
  const TimePoint t0{};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(g.next_check(9, t0), t0);
    g.failed("addr" + std::to_string(i), 9, t0);
  }
  TimePoint now = t0;
  for (auto delay : {2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    const TimePoint due = g.next_check(9, now);
    EXPECT_EQ(due - now, delay);
    now = due;
    g.failed("x" + std::to_string(now.time_since_epoch().count()), 9, now);
  }
  // Guessing once a minute keeps the delay at its cap.
  for (int i = 0; i < 40; ++i) {
    const TimePoint due = g.next_check(9, now);
    EXPECT_EQ(due - now, 60s) << i;
    now = due;
    g.failed("y", 9, now);
  }
  // Other IDs are not affected, and a success clears the ID.
  EXPECT_EQ(g.next_check(10, now), now);
  g.succeeded(9);
  EXPECT_EQ(g.next_check(9, now), now);

  // Without further failures the delay goes as they age out.
  for (int i = 0; i < 16; ++i) g.failed("z", 3, t0 + i * 1s);
  EXPECT_EQ(g.next_check(3, t0 + 16s), t0 + 15s + 60s);
  const TimePoint aged = t0 + GuessPolicy{}.id_failure_memory + 16s;
  EXPECT_EQ(g.next_check(3, aged), aged);
}

TEST(GuessGuard, AddressesThatFailedStandBehindANewcomer) {
  GuessGuard g;
  const TimePoint t0{};
  g.failed("guesser", 7, t0);
  const TimePoint later = t0 + 10min;  // past the address window, within the ID's memory
  EXPECT_EQ(g.standing("newcomer", 7, later), 0);
  EXPECT_GT(g.standing("guesser", 7, later), 0);
  EXPECT_EQ(g.standing("guesser", 8, later), 0);
  // Waiting attempts count too.
  g.wait("newcomer", 7, later);
  EXPECT_EQ(g.standing("newcomer", 7, later), 1);
  g.stop_waiting("newcomer", 7, later, false);
  // A freed ID forgets its marks.
  g.forget(7);
  EXPECT_EQ(g.standing("guesser", 7, later), 0);
}

// A person who gives up waiting, or clicks again, is neither blocked nor marked for it, and
// coming again keeps the place the first attempt had.
TEST(GuessGuard, GivingUpCostsNothingButKeepsThePlace) {
  GuessGuard g;
  const TimePoint t0{};
  g.failed("a", 7, t0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(g.address_blocked("a", t0));
    g.wait("a", 7, t0);
  }
  EXPECT_TRUE(g.address_blocked("a", t0));  // one failure and four waiting
  g.stop_waiting("a", 7, t0, true);
  EXPECT_FALSE(g.address_blocked("a", t0));

  struct Step {
    Duration at;
    bool gave_up;  // else checked
    Duration place;
  };
  // One attempt from "p" after another, each leaving as `gave_up` says.
  const auto run = [&](const char* name, std::initializer_list<Step> steps) {
    for (const auto& s : steps) {
      EXPECT_EQ(g.wait(name, 9, t0 + s.at) - t0, s.place) << name << " at " << s.at.count();
      g.stop_waiting(name, 9, t0 + s.at + 1s, s.gave_up);
    }
  };
  run("p", {{0s, true, 0s},
            {5s, true, 0s},
            {10s, true, 0s},
            {15s, true, 0s},
            {20s, true, 0s},
            {25s, true, 0s},
            {30s, false, 0s},
            {40s, true, 40s},
            {102s, true, 102s}});
  EXPECT_FALSE(g.address_blocked("p", t0 + 30s));
  EXPECT_EQ(g.standing("p", 9, t0 + 30s), 0);
  EXPECT_EQ(g.next_check(9, "p", t0 + 30s), t0 + 30s);
  // An attempt still waiting holds the place for the next one.
  EXPECT_EQ(g.wait("q", 9, t0), t0);
  EXPECT_EQ(g.wait("q", 9, t0 + 5s), t0);
  EXPECT_EQ(g.wait("q", 8, t0 + 5s), t0 + 5s);
}

TEST(GuessGuard, AnAddressWithoutMarksIsCheckedSoonAfterTheLastCheckTakingTheNextOneAhead) {
  GuessPolicy p;
  p.id_free_failures = 1;
  p.id_delay_base = 60s;
  p.id_delay_max = 60s;
  GuessGuard g(p);
  const TimePoint t0{};
  g.failed("guesser", 7, t0);
  for (int i = 0; i < 5; ++i) g.failed("blocked", 8, t0 - 1s);
  struct Due {
    const char* address;
    Duration at;
    Duration due;
  };
  const auto expect = [&](std::initializer_list<Due> cases, const char* when) {
    for (const auto& c : cases) {
      EXPECT_EQ(g.next_check(7, c.address, t0 + c.at) - t0, c.due)
          << when << ": " << c.address << " at " << c.at.count();
    }
  };
  expect({{"guesser", 1s, 60s}, {"blocked", 1s, 60s}, {"fresh", 1s, 10s}, {"fresh", 30s, 30s}},
         "after a check");
  // A fresh address fails at 10 s: it took the check due at 60 s, so the next normal one comes
  // a full delay after that, and the next early one not before 60 s.
  g.failed("fresh", 7, t0 + 10s);
  expect({{"guesser", 11s, 120s}, {"fresh", 11s, 120s}, {"other", 11s, 60s}}, "one taken ahead");
  g.failed("other", 7, t0 + 60s);
  expect({{"guesser", 61s, 180s}, {"third", 61s, 120s}}, "two taken ahead");
  // A normal check owes nothing: the early lane is open again 10 s after it.
  g.failed("guesser", 7, t0 + 180s);
  expect({{"guesser", 181s, 240s}, {"third", 181s, 190s}}, "a normal check");

  // A delay shorter than the gap is no later for a fresh address.
  GuessGuard h;
  for (int i = 0; i < 10; ++i) h.failed("a", 7, t0);
  EXPECT_EQ(h.next_check(7, "fresh", t0), t0 + 2s);
}

// Attackers that always take the earliest check they can get, from up to 32 addresses, fresh
// at first, guessing under the default policy for the ID's whole memory.
TEST(GuessGuard, ManyAddressesGuessAtOnePerDelayAndANewcomerWaitsLittle) {
  for (int addresses : {3, 32}) {
    GuessPolicy p;
    GuessGuard g(p);
    const TimePoint t0{};
    TimePoint now = t0;
    std::vector<TimePoint> checks;
    std::set<std::string> marked;
    Duration longest_wait{};      // once every attacking address has failed
    Duration longest_wait_any{};  // also while fresh ones take checks ahead
    while (now - t0 < p.id_failure_memory) {
      std::string next;
      TimePoint due = TimePoint::max();
      for (int a = 0; a < addresses; ++a) {
        const std::string name = "attacker" + std::to_string(a);
        if (g.address_blocked(name, now)) continue;
        if (const TimePoint d = g.next_check(7, name, now); d < due) {
          due = d;
          next = name;
        }
      }
      if (next.empty()) {  // all blocked for a while
        now += 1s;
        continue;
      }
      now = due;
      const bool all_marked = marked.size() == static_cast<std::size_t>(addresses);
      g.failed(next, 7, now);
      checks.push_back(now);
      marked.insert(next);
      // The right passcode, had it come just after this check.
      const Duration wait = g.next_check(7, "newcomer", now) - now;
      longest_wait_any = std::max(longest_wait_any, wait);
      if (all_marked) longest_wait = std::max(longest_wait, wait);
    }
    // Once the delay is capped: about one check per delay, one more taken ahead.
    const auto capped =
        std::find_if(checks.begin(), checks.end(), [&](TimePoint t) { return t - t0 >= 2min; });
    for (auto from = capped; from != checks.end(); ++from) {
      const auto within =
          std::count_if(from, checks.end(), [&](TimePoint t) { return t - *from < 10min; });
      if (checks.back() - *from < 10min) break;
      EXPECT_LE(within, 11) << addresses << " addresses";
    }
    EXPECT_LE(longest_wait, p.id_clean_gap) << addresses << " addresses";
    EXPECT_LE(longest_wait_any, p.id_delay_max) << addresses << " addresses";
  }
}

TEST(RegisterLimiter, AllowsTenPerAddressInASlidingHour) {
  RegisterLimiter limit(10, 1h);
  const TimePoint t0{};
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limit.try_take("a", t0 + i * 1min));
  EXPECT_FALSE(limit.try_take("a", t0 + 59min));
  EXPECT_TRUE(limit.try_take("b", t0 + 59min));
  EXPECT_TRUE(limit.try_take("a", t0 + 60min));  // the first has aged out
  EXPECT_FALSE(limit.try_take("a", t0 + 60min));
}

TEST(Registry, KeepsOnlyTheSecretsHashAndRefusesADamagedFile) {
  test::TempDir dir;
  const auto state = dir.path() / "nested" / "state";
  std::string error;
  auto reg = Registry::open(state, &error, 100, 102);
  ASSERT_TRUE(reg) << error;
  auto issued = reg->register_new();
  ASSERT_TRUE(issued.issued);
  ASSERT_TRUE(reg->save(&error)) << error;
  const Issued first = *issued.issued;
  EXPECT_TRUE(reg->verify(first.id, first.secret));
  EXPECT_FALSE(reg->verify(first.id, first.secret + "0"));
  EXPECT_FALSE(reg->verify(first.id, ""));

  struct stat st {};
  ASSERT_EQ(::stat((state / Registry::STATE_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto reopened = Registry::open(state, &error, 100, 102);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->verify(first.id, first.secret));
  ASSERT_TRUE(reopened->register_new().issued);
  ASSERT_TRUE(reopened->register_new().issued);
  const auto full = reopened->register_new();
  EXPECT_FALSE(full.issued);
  EXPECT_EQ(full.error, RegisterError::Full);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state), {}), 1);

  // Last-seen days are kept; a file from before them loads with every host seen on the day
  // it is opened, and a temporary file left by a killed process is removed.
  EXPECT_TRUE(reopened->seen(first.id, 20'000));
  EXPECT_FALSE(reopened->seen(first.id, 20'000));
  ASSERT_TRUE(reopened->save(&error)) << error;
  EXPECT_NE(read_text(state / Registry::STATE_FILE).find("\"seen\":20000"), std::string::npos);
  const std::string old_format =
      R"({"version":1,"hosts":[{"id":100,"secret_sha256":")" + std::string(64, 'a') + R"("}]})";
  std::ofstream(state / Registry::STATE_FILE, std::ios::trunc) << old_format;
  std::ofstream(state / "registrations.json.tmp.4242") << "half";
  auto old = Registry::open(state, &error, 100, 102, 30'000);
  ASSERT_TRUE(old) << error;
  EXPECT_TRUE(old->needs_save());
  bool changed = false;
  EXPECT_FALSE(std::filesystem::exists(state / "registrations.json.tmp.4242"));
  EXPECT_TRUE(old->expire(
                     30'002, 2, [](std::uint32_t) { return false; }, &changed)
                  .empty());
  EXPECT_FALSE(changed);
  EXPECT_EQ(old->expire(
                30'003, 2, [](std::uint32_t) { return false; }, &changed),
            std::vector<std::uint32_t>{100});
  EXPECT_TRUE(changed);

  for (const char* damaged :
       {"", "{", R"({"version":1,"hosts":[{"id":1}]})", R"({"version":2,"hosts":[]})",
        R"({"version":1,"hosts":[{"id":1,"secret_sha256":"zz"}]})",
        R"({"version":1,"hosts":[{"id":1,"secret_sha256":"","seen":-1}]})"}) {
    std::ofstream(state / Registry::STATE_FILE, std::ios::trunc) << damaged;
    EXPECT_FALSE(Registry::open(state, &error)) << damaged;
  }
}

}  // namespace
}  // namespace tovalin::relay
