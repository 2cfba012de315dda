#pragma once

// Helpers of the relay's guessing tests: attacking addresses, the relay's log read as events,
// the host kept answering while a test waits elsewhere, and the time to the host's "join".

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "unit/relay/relay_clients.hpp"

namespace tovalin::relay::test {

// Another loopback address stands for another client.
inline std::string attacker(int i) { return "127.0.0." + std::to_string(2 + i); }

// How many log lines so far tell of `what`.
inline std::size_t logged(const LocalRelay& relay, std::string_view what) {
  const std::string log = relay.log_text();
  std::size_t n = 0;
  for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}
inline std::size_t checks_failed(const LocalRelay& relay) {
  return logged(relay, ": wrong passcode");
}

// Reads the host's socket on a thread of its own until destroyed, so that the relay's pings
// are answered while the test waits for something else; what comes is dropped. The host's
// socket must not be used otherwise meanwhile.
class KeptHost {
 public:
  explicit KeptHost(WsClient& host)
      : thread_([this, &host] {
          while (!stop_) {
            if (host.read(100ms).closed) {
              lost_ = true;
              return;
            }
          }
        }) {}
  ~KeptHost() {
    stop_ = true;
    thread_.join();
  }
  bool lost() const { return lost_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

// Waits until the log tells of `what` `n` times, the host answered meanwhile; false after
// `limit`.
inline bool wait_logged(const LocalRelay& relay, WsClient& host, std::string_view what,
                        std::size_t n, Duration limit) {
  KeptHost kept(host);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (logged(relay, what) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits `d`, the host answered meanwhile.
inline void keep_host_for(WsClient& host, Duration d) {
  KeptHost kept(host);
  std::this_thread::sleep_for(d);
}

// The right passcode from `source`: how long until the host hears of it, or nothing when it
// does not within `limit`. `keep` takes the viewer's socket once it got in.
inline std::optional<Duration> time_to_join(ConnectedHost& host, std::uint16_t port,
                                            const std::string& source, const std::string& pass,
                                            Duration limit,
                                            std::unique_ptr<WsClient>* keep = nullptr) {
  const auto sent = std::chrono::steady_clock::now();
  auto right = std::make_unique<WsClient>(port, "/ws/view", 0, source);
  right->send_text(auth_text(host.reg.id, pass));
  const auto deadline = sent + limit;
  for (auto now = sent; now < deadline; now = std::chrono::steady_clock::now()) {
    const Msg h =
        host.ws->read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (h.timed_out || h.closed) break;
    if (kind_of(h) == "join" && h.data.find(source) != std::string::npos) {
      if (keep) *keep = std::move(right);
      return std::chrono::steady_clock::now() - sent;
    }
  }
  return std::nullopt;
}

// Fifteen wrong passcodes from three addresses taking turns, each attempt waiting for its
// check: the first two addresses are blocked at their fifth failure, the third is not (its
// first failures are more than a minute old by its fifth turn), and the computer's checks are
// a minute apart after it. Takes about a minute, since from the eleventh failure on the checks
// are 2, 4, 8, 16 and 32 s apart. False when an attempt was not refused as wrong.
inline bool fail_fifteen_times(std::uint16_t port, ConnectedHost& host) {
  KeptHost kept(*host.ws);
  for (int i = 0; i < 15; ++i) {
    WsClient v(port, "/ws/view", 0, attacker(i % 3));
    v.send_text(auth_text(host.reg.id, "wrong"));
    if (error_text(v.read(70s)) != "неверный пасскод") return false;  // answered within 60 s
  }
  return true;
}

inline double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The last lines of the relay's log, for a failure's message.
inline std::string log_tail(const LocalRelay& relay, std::size_t n = 30) {
  const auto lines = relay.log();
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
  }
  return out;
}

}  // namespace tovalin::relay::test
