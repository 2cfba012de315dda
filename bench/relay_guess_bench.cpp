// The guessing limit at the relay's default limits, against eight attackers that keep wrong
// passcodes queued on one computer and replace each answered attempt at once, each attempt
// from an address never used before: how long the right passcode from a fresh address waits
// for its "join", and how many checks the attackers get in a window while the delay is at its
// cap. Prints only; takes about six minutes.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/relay/relay_clients.hpp"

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
constexpr auto JOIN_LIMIT = 60s;
const std::string PASS = "bench-pass";

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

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

}  // namespace

int main() {
  TempDir state;
  LocalRelay relay(state.path());
  auto host = connect_host(relay, PASS);
  if (!host.ws) {
    std::fprintf(stderr, "host did not connect\n");
    return 1;
  }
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
    std::vector<std::string> sources;
    for (int a = 0; a < 254 * 8; ++a) {
      sources.push_back("127." + std::to_string(100 + i) + "." + std::to_string(a / 254) + "." +
                        std::to_string(a % 254 + 1));
    }
    attackers.push_back(std::make_unique<Attacker>(relay.port(), host.reg.id, sources, 70s));
  }
  keep_host_until(host, started + WARM_UP);

  std::vector<double> waits;
  SteadyClock::time_point first_join{};
  for (int i = 0; i < RIGHT_ATTEMPTS; ++i) {
    const auto sent = SteadyClock::now();
    const std::string source = "127.0.1." + std::to_string(i + 1);
    WsClient right(relay.port(), "/ws/view", 0, source);
    right.send_text(auth_text(host.reg.id, PASS));
    double waited = -1;
    for (auto now = sent; now < sent + JOIN_LIMIT; now = SteadyClock::now()) {
      const Msg h = host.ws->read(
          std::chrono::duration_cast<std::chrono::milliseconds>(sent + JOIN_LIMIT - now));
      if (h.timed_out || h.closed) break;
      if (kind_of(h) == "join" && h.data.find(source) != std::string::npos) {
        waited = seconds(SteadyClock::now() - sent);
        break;
      }
    }
    if (waited >= 0 && first_join == SteadyClock::time_point{}) first_join = SteadyClock::now();
    waits.push_back(waited);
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
  std::printf("guessing limit, default limits, %d attackers queued from fresh addresses\n",
              ATTACKERS);
  std::printf("  right passcode from a fresh address, %d attempts %.0f s apart, join after:",
              RIGHT_ATTEMPTS, seconds(APART));
  for (double w : waits) {
    if (w < 0) {
      std::printf("  none");
    } else {
      std::printf("  %.1f s", w);
      if (w < 20) ++within;
    }
  }
  std::printf("   (%d of %d within 20 s)\n", within, RIGHT_ATTEMPTS);
  const double capped_s = capped.empty() ? 0 : seconds(capped.back() - capped.front());
  std::printf(
      "  failed checks while the delay is capped at %.0f s: %zu in %.0f s; most in any "
      "60 s window %d (W/D + 2 = 3), any 120 s window %d (4)\n",
      seconds(GuessPolicy{}.id_delay_max), capped.size(), capped_s, most_within(capped, 60s),
      most_within(capped, 120s));
  std::printf("  failed checks in all: %zu (a right passcode clears the computer's failures)\n",
              failures.size());
  return 0;
}
