// The guessing limit at the relay's default limits, each scenario on a relay of its own, all
// at once. Eight attackers keep wrong passcodes queued on one computer and replace each
// answered attempt at once, each attempt from an address never used before, or from eight
// addresses in turn: how long the right passcode from a fresh address waits for its "join" (or
// why it got none), and how many checks the attackers get in a window while the delay is at its
// cap. And after fifteen failures from three addresses, one of them keeping an attempt waiting
// and giving it up again and again: how long the right passcode from a fresh address waits
// that comes just after the last check. Prints only; takes about seven minutes.

#include <algorithm>
#include <future>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/relay/relay_guessing.hpp"

namespace {

using namespace tovalin::relay;
using namespace tovalin::relay::test;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int ATTACKERS = 8;
constexpr int RIGHT_ATTEMPTS = 6;
constexpr auto APART = 30s;
// Long enough for the delay to reach its cap and stay there a while.
constexpr auto WARM_UP = 150s;
// From here on the delay is capped (fifteen failures come within about 35 s).
constexpr auto CAPPED_FROM = 45s;
// Past the relay's own answer time, so that its word on an attempt not checked comes first.
constexpr auto JOIN_LIMIT = 65s;
const std::string PASS = "bench-pass";

// Waits while reading the host's socket, so that it answers the relay's pings.
void keep_host_until(ConnectedHost& host, SteadyClock::time_point until) {
  while (SteadyClock::now() < until) host.ws->read(200ms);
}

// The most of `times` within any window of `w`.
int most_within(const std::vector<SteadyClock::time_point>& times, Duration w) {
  int most = 0;
  for (auto from = times.begin(); from != times.end(); ++from) {
    const auto n = std::count_if(from, times.end(), [&](auto t) { return t - *from < w; });
    most = std::max(most, static_cast<int>(n));
  }
  return most;
}

// The give-up scenario: the right passcode's time to "join", in seconds (-1 for none).
double after_give_ups() {
  TempDir state;
  LocalRelay relay(state.path());
  auto host = connect_host(relay, PASS);
  if (!host.ws || !fail_fifteen_times(relay.port(), host)) return -1;
  Attacker holder(relay.port(), host.reg.id, attacker(2), 3s);
  keep_host_for(*host.ws, 1s);
  const auto waited = time_to_join(host, relay.port(), "127.0.2.1", PASS, JOIN_LIMIT);
  return waited ? seconds(*waited) : -1;
}

// Why the right passcode from `source` got no "join": the relay's word on it.
std::string outcome(const LocalRelay& relay, const std::string& source) {
  std::string why = "no word";
  for (const auto& line : relay.log()) {
    const std::string refused = "viewer " + source + " refused";
    if (line.starts_with(refused)) why = line.substr(line.find(": ") + 2);
  }
  return why;
}

// Eight attackers keep wrong attempts queued and replace each answered one at once, lane `i`'s
// attempts from `sources(i)` in turn; then the right passcode comes from fresh addresses
// 127.0.`net`.x. Gives the lines to print.
std::string queued_attack(const std::string& title,
                          const std::function<std::vector<std::string>(int)>& sources, int net) {
  std::string out;
  auto print = [&out](const char* format, auto... args) {
    char line[512];
    std::snprintf(line, sizeof line, format, args...);
    out += line;
  };
  TempDir state;
  LocalRelay relay(state.path());
  auto host = connect_host(relay, PASS);
  if (!host.ws) return "host did not connect\n";
  // The time of each failed check, read off the relay's log as it grows.
  std::mutex mutex;
  std::vector<SteadyClock::time_point> failures;
  std::atomic<bool> done{false};
  std::thread watch([&] {
    std::size_t seen = 0;
    while (!done) {
      const auto lines = relay.log();
      const auto now = SteadyClock::now();
      for (; seen < lines.size(); ++seen) {
        if (lines[seen].find(": wrong passcode") == std::string::npos) continue;
        std::lock_guard lock(mutex);
        failures.push_back(now);
      }
      std::this_thread::sleep_for(10ms);
    }
  });

  const auto started = SteadyClock::now();
  std::vector<std::unique_ptr<Attacker>> attackers;
  for (int i = 0; i < ATTACKERS; ++i) {
    attackers.push_back(std::make_unique<Attacker>(relay.port(), host.reg.id, sources(i), 70s));
  }
  keep_host_until(host, started + WARM_UP);

  std::vector<double> waits;
  SteadyClock::time_point first_join{};
  for (int i = 0; i < RIGHT_ATTEMPTS; ++i) {
    const auto sent = SteadyClock::now();
    const std::string source = "127.0." + std::to_string(net) + "." + std::to_string(i + 1);
    const auto waited = time_to_join(host, relay.port(), source, PASS, JOIN_LIMIT);
    if (waited && first_join == SteadyClock::time_point{}) first_join = SteadyClock::now();
    waits.push_back(waited ? seconds(*waited) : -1);
    host.ws->send_text(R"({"t":"deny"})");
    keep_host_until(host, sent + APART);
  }
  attackers.clear();
  done = true;
  watch.join();

  std::vector<SteadyClock::time_point> capped;
  {
    std::lock_guard lock(mutex);
    const auto until = first_join == SteadyClock::time_point{} ? SteadyClock::now() : first_join;
    for (auto t : failures) {
      if (t >= started + CAPPED_FROM && t < until) capped.push_back(t);
    }
  }
  int within = 0;
  print("guessing limit, default limits, %d attackers queued, %s\n", ATTACKERS, title.c_str());
  print("  right passcode from a fresh address, %d attempts %.0f s apart, join after:",
        RIGHT_ATTEMPTS, seconds(APART));
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const double w = waits[i];
    if (w < 0) {
      const std::string source = "127.0." + std::to_string(net) + "." + std::to_string(i + 1);
      print("  none (%s)", outcome(relay, source).c_str());
    } else {
      print("  %.1f s", w);
      if (w < 20) ++within;
    }
  }
  print("   (%d of %d within 20 s)\n", within, RIGHT_ATTEMPTS);
  const double capped_s = capped.empty() ? 0 : seconds(capped.back() - capped.front());
  print(
      "  failed checks while the delay is capped at %.0f s, until the first join: %zu in "
      "%.0f s; most in any 60 s window %d (W/D + 2 = 3), any 120 s window %d (4)\n",
      seconds(GuessPolicy{}.id_delay_max), capped.size(), capped_s, most_within(capped, 60s),
      most_within(capped, 120s));
  print("  failed checks in all: %zu (a right passcode clears the computer's failures)\n",
        failures.size());
  return out;
}

}  // namespace

int main() {
  auto give_ups = std::async(std::launch::async, after_give_ups);
  // Each attempt from an address never used before.
  auto fresh = std::async(std::launch::async, queued_attack, "each from a fresh address",
                          [](int lane) {
                            std::vector<std::string> sources;
                            for (int a = 0; a < 254 * 8; ++a) {
                              sources.push_back("127." + std::to_string(100 + lane) + "." +
                                                std::to_string(a / 254) + "." +
                                                std::to_string(a % 254 + 1));
                            }
                            return sources;
                          },
                          1);
  // Eight addresses in all, each lane going round them.
  auto eight = std::async(std::launch::async, queued_attack, "from eight addresses in turn",
                          [](int lane) {
                            std::vector<std::string> sources;
                            for (int a = 0; a < ATTACKERS; ++a) {
                              sources.push_back("127.0.4." +
                                                std::to_string(1 + (lane + a) % ATTACKERS));
                            }
                            return sources;
                          },
                          3);
  std::printf("%s%s", fresh.get().c_str(), eight.get().c_str());
  const double give_up_wait = give_ups.get();
  std::printf(
      "guessing limit, default limits, after 15 failures from 3 addresses, one of them giving "
      "up again and again\n  right passcode from a fresh address 1 s after the last check, "
      "join after ");
  if (give_up_wait < 0) {
    std::printf("none\n");
  } else {
    std::printf("%.1f s (clean gap %.0f s)\n", give_up_wait,
                seconds(GuessPolicy{}.id_clean_gap));
  }
  return 0;
}
