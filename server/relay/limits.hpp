#pragma once

// Rate limits against passcode guessing and registration floods. Pure bookkeeping: the caller
// passes the time, so the rules can be driven by any clock. Not thread-safe; the relay uses
// them from its one event-loop thread.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace tovalin::relay {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The key a client address is limited under: an IPv4 address as such (also when mapped into
// IPv6), an IPv6 address by its /64 prefix, since one subscriber usually holds a whole /64.
std::string address_key(const boost::asio::ip::address& address);

struct GuessPolicy {
  // Failures from one address within address_window that block it for address_block.
  int address_max_failures = 5;
  Duration address_window = std::chrono::seconds(60);
  Duration address_block = std::chrono::seconds(60);
  // Failures on one computer ID, from anywhere, after which each check is delayed.
  int id_free_failures = 10;
  Duration id_delay_base = std::chrono::seconds(2);
  Duration id_delay_max = std::chrono::seconds(60);
};

// Passcode attempts: an address is blocked after too many failures, and a computer ID that
// keeps failing spaces out its checks with a doubling delay, one check per delay however many
// attempts arrive at once. An attempt waiting for its check holds its slot and counts against
// its address until it is checked or gives up.
class GuessGuard {
 public:
  explicit GuessGuard(GuessPolicy policy = {}) : policy_(policy) {}

  // True while the address must be refused without checking its attempt: it is blocked, or
  // its recent failures and its waiting attempts together reach the limit.
  bool address_blocked(const std::string& address, TimePoint now);
  // The moment this attempt on `id` may be checked: now when the ID has no backlog of
  // failures, else the first moment at least one delay from now and one delay clear of every
  // slot still held. Nothing when that is further than `horizon` from now: the
  // attempt is refused and holds nothing. Otherwise the slot is held, and counted against
  // `address`, until release().
  std::optional<TimePoint> reserve_check(std::uint32_t id, const std::string& address,
                                         TimePoint now, Duration horizon);
  // Gives back a held slot, when its attempt is checked or its socket has gone.
  void release(std::uint32_t id, const std::string& address, TimePoint slot);
  void failed(const std::string& address, std::uint32_t id, TimePoint now);
  // A right passcode clears the ID's failures; the address keeps its record.
  void succeeded(std::uint32_t id);

 private:
  struct AddressRecord {
    std::deque<TimePoint> failures;
    TimePoint blocked_until{};
    int waiting = 0;
  };
  struct IdRecord {
    int failures = 0;
    std::multiset<TimePoint> held;
  };
  void prune(TimePoint now);

  GuessPolicy policy_;
  std::unordered_map<std::string, AddressRecord> addresses_;
  std::unordered_map<std::uint32_t, IdRecord> ids_;
  std::size_t prune_mark_ = 1024;
};

// At most `max` registrations per address within a sliding `window`.
class RegisterLimiter {
 public:
  RegisterLimiter(int max, Duration window) : max_(max), window_(window) {}

  // True when the address may register now; the registration is then counted.
  bool try_take(const std::string& address, TimePoint now);

 private:
  void forget_old(std::deque<TimePoint>& times, TimePoint now) const;

  int max_;
  Duration window_;
  std::unordered_map<std::string, std::deque<TimePoint>> addresses_;
  std::size_t prune_mark_ = 1024;
};

}  // namespace tovalin::relay
