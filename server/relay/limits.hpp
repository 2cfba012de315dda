#pragma once

// Rate limits against passcode guessing and registration floods. Pure bookkeeping: the caller
// passes the time, so the rules can be driven by any clock. Not thread-safe; the relay uses
// them from its one event-loop thread.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
  // Recent failures on one computer ID, from anywhere, after which its checks are spaced out
  // by a delay that doubles with each further failure, up to id_delay_max.
  int id_free_failures = 10;
  Duration id_delay_base = std::chrono::seconds(2);
  Duration id_delay_max = std::chrono::seconds(60);
  // An attempt from an address without failures on the ID may be checked
  // this long after the ID's last check, ahead of the delay; such a check takes the ID's
  // next one, which then comes a full delay later, so a newcomer is not kept waiting behind
  // the addresses that fail while the ID's checks stay as rare as before.
  Duration id_clean_gap = std::chrono::seconds(10);
  // How long a failure on an ID counts. Guessing at the capped delay keeps enough failures
  // within this time for the delay to stay capped; once guessing stops, the delay goes.
  Duration id_failure_memory = std::chrono::minutes(20);
  // An attempt that leaves before its check costs its address nothing, but its place on the
  // ID is kept this long: one that comes again from there counts as arriving when the first
  // did, so coming again never moves an address ahead.
  Duration id_place_memory = std::chrono::seconds(60);
};

// Passcode attempts: an address is blocked after too many failures, and a computer ID that
// keeps failing is checked once per delay, one check at most taken ahead. Attempts that
// arrive while an ID's next check is not yet due wait for it (the caller keeps them); when it
// is due, the attempt with the lowest standing() goes first, and of those the one whose
// place from wait() is latest, so addresses that have failed on the ID cannot keep a newcomer out
// by always being first in line, nor fresh ones by having queued before it; and one from an address
// without failures on the ID need not wait out a whole delay behind their checks.
class GuessGuard {
 public:
  explicit GuessGuard(GuessPolicy policy = {}) : policy_(policy) {}

  // True while the address must be refused without checking its attempt: it is blocked, or
  // its recent failures and its waiting attempts together reach the limit.
  bool address_blocked(const std::string& address, TimePoint now);
  // The first moment the next check on `id` may run for an attempt of `address`: `now`
  // without a backlog of recent failures, else one delay after the last failure (later while
  // an earlier check was taken ahead), or for an address without failures on the ID, as soon as
  // both the clean gap has passed since the last check and the next normal check is at
  // most one delay away.
  TimePoint next_check(std::uint32_t id, const std::string& address, TimePoint now);
  // The same for an address that has failed on the ID.
  TimePoint next_check(std::uint32_t id, TimePoint now);
  // An attempt of `address` on `id` starts waiting for its check. Gives its place: `now`, or
  // when the address already has an attempt waiting there, or gave one up lately, that one's.
  TimePoint wait(const std::string& address, std::uint32_t id, TimePoint now);
  // The attempt stops waiting: it is checked or refused, or (`gave_up`) it left first.
  void stop_waiting(const std::string& address, std::uint32_t id, TimePoint now, bool gave_up);
  // Lower goes first: the address's recent failures on `id` and in all, and its attempts
  // still waiting.
  int standing(const std::string& address, std::uint32_t id, TimePoint now);
  void failed(const std::string& address, std::uint32_t id, TimePoint now);
  // A right passcode clears the ID's failures; the address keeps its record.
  void succeeded(std::uint32_t id);
  // The ID was freed: nothing of it is kept.
  void forget(std::uint32_t id) { ids_.erase(id); }

 private:
  // Where an address stands in an ID's line: since when, while it has attempts waiting there
  // or until `kept_until` after one gave up.
  struct Place {
    std::uint32_t id;
    TimePoint at;
    int waiting = 0;
    TimePoint kept_until{};
  };
  struct AddressRecord {
    std::deque<TimePoint> failures;
    TimePoint blocked_until{};
    int waiting = 0;
    std::vector<Place> places;
  };
  struct IdMark {
    TimePoint at;
    std::string address;
  };
  struct IdRecord {
    std::deque<IdMark> marks;  // failures, in time order
    TimePoint last_failure{};
    // How far ahead of its normal time the last check ran; the next normal one waits for it.
    Duration ahead{};
  };
  // The delay after the ID's recent failures, or none while they are few enough.
  std::optional<Duration> delay(const IdRecord& r) const;
  TimePoint normal_check(const IdRecord& r, Duration delay) const {
    return r.last_failure + delay + r.ahead;
  }
  bool clean(const IdRecord& r, const std::string& address, TimePoint now);
  void address_failed(const std::string& address, TimePoint now);
  IdRecord* id_record(std::uint32_t id, TimePoint now);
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
