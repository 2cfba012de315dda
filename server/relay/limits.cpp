/*
 * Keeps in-memory rate-limit bookkeeping keyed by address strings and computer IDs, with every
 * time passed in by the caller. GuessGuard keeps two kinds of record. Per address it holds failure
 * times in a sliding window, a block deadline, waiting attempts and their places in each ID's
 * line. Per ID it holds failure marks naming the address behind each, the last failure, and how
 * far ahead the last check ran. Before a passcode check the caller asks address_blocked and
 * next_check, brackets a delayed attempt with wait and stop_waiting, and orders waiters by
 * standing. It then reports failed or succeeded. Both classes prune stale entries once their maps
 * grow past a mark reset to twice the surviving count.
 */
#include "limits.hpp"

#include <algorithm>

namespace tovalin::relay {

namespace {

// Doubling beyond this many steps would only overflow; the cap is reached long before.
constexpr int MAX_DOUBLINGS = 30;
// The first 8 bytes of an IPv6 address are its /64 prefix; address_key zeroes the remaining 8.
constexpr std::size_t IPV6_PREFIX_BYTES = 8;

}  // namespace

std::string address_key(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  }
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + IPV6_PREFIX_BYTES, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// Unknown addresses are never blocked. Old failures are only skipped here, not removed. For
// example, with a limit of 5, three failures inside the window plus two waiting attempts already
// block.
bool GuessGuard::address_blocked(const std::string& address, TimePoint now) {
  auto it = addresses_.find(address);
  if (it == addresses_.end()) return false;
  const AddressRecord& a = it->second;
  if (now < a.blocked_until) return true;
  const auto recent = std::count_if(a.failures.begin(), a.failures.end(),
                                    [&](TimePoint t) { return now - t < policy_.address_window; });
  return recent + a.waiting >= policy_.address_max_failures;
}

// Marks are in time order, so expired ones are popped from the front. A record left empty is
// erased, so null means either an unknown ID or one whose failures have all expired; callers then
// apply no delay.
GuessGuard::IdRecord* GuessGuard::id_record(std::uint32_t id, TimePoint now) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return nullptr;
  auto& marks = it->second.marks;
  while (!marks.empty() && now - marks.front().at >= policy_.id_failure_memory) marks.pop_front();
  if (marks.empty()) {
    ids_.erase(it);
    return nullptr;
  }
  return &it->second;
}

// With the defaults, fewer than 10 failures give no delay. 10 failures give 2s, 11 give 4s, 12
// give 8s, and 15 would give 64s but are capped at 60s. MAX_DOUBLINGS keeps the shift in range
// however many failures pile up.
std::optional<Duration> GuessGuard::delay(const IdRecord& r) const {
  const auto failures = static_cast<long>(r.marks.size());
  if (failures < policy_.id_free_failures) return std::nullopt;
  const auto steps = std::min<long>(failures - policy_.id_free_failures, MAX_DOUBLINGS);
  return std::min<Duration>(policy_.id_delay_base * (1LL << steps), policy_.id_delay_max);
}

bool GuessGuard::clean(const IdRecord& r, const std::string& address, TimePoint now) {
  return std::none_of(r.marks.begin(), r.marks.end(),
                      [&](const IdMark& m) { return m.address == address; }) &&
         !address_blocked(address, now);
}

// For example, with a 60s delay, no ahead time and the last failure at t, a failing address waits
// until t+60, while a clean one may go at t+10. The result is never earlier than now.
TimePoint GuessGuard::next_check(std::uint32_t id, const std::string& address, TimePoint now) {
  IdRecord* r = id_record(id, now);
  if (!r) return now;
  const auto d = delay(*r);
  if (!d) return now;
  TimePoint due = normal_check(*r, *d);
  if (clean(*r, address, now)) {
    // The clean lane takes the next normal check early, one at a time.
    due = std::min(due, std::max(r->last_failure + policy_.id_clean_gap, due - *d));
  }
  return std::max(now, due);
}

// Ignores the clean lane, so only the normal delayed time applies.
TimePoint GuessGuard::next_check(std::uint32_t id, TimePoint now) {
  const IdRecord* r = id_record(id, now);
  if (!r) return now;
  const auto d = delay(*r);
  return d ? std::max(now, normal_check(*r, *d)) : now;
}

// Counts the attempt on the address, which feeds address_blocked and standing. It drops places
// that have no waiters and whose keep time has ended. It reuses the ID's existing place, so a
// returning attempt gets the earlier `at` instead of now.
TimePoint GuessGuard::wait(const std::string& address, std::uint32_t id, TimePoint now) {
  AddressRecord& a = addresses_[address];
  ++a.waiting;
  std::erase_if(a.places, [&](const Place& p) { return p.waiting == 0 && p.kept_until <= now; });
  auto p =
      std::find_if(a.places.begin(), a.places.end(), [&](const Place& x) { return x.id == id; });
  if (p == a.places.end()) p = a.places.insert(a.places.end(), Place{id, now});
  ++p->waiting;
  return p->at;
}

// Both counters stop at zero. A give-up keeps the place for id_place_memory even if other attempts
// still wait there; a finished attempt erases the place only when it was the last one waiting.
void GuessGuard::stop_waiting(const std::string& address, std::uint32_t id, TimePoint now,
                              bool gave_up) {
  auto a = addresses_.find(address);
  if (a == addresses_.end()) return;
  if (a->second.waiting > 0) --a->second.waiting;
  auto& places = a->second.places;
  auto p = std::find_if(places.begin(), places.end(), [&](const Place& x) { return x.id == id; });
  if (p == places.end() || p->waiting == 0) return;
  --p->waiting;
  if (gave_up) {
    p->kept_until = now + policy_.id_place_memory;
  } else if (p->waiting == 0) {
    places.erase(p);
  }
}

// Adds the address's marks on this ID, its waiting attempts and its failures inside the window;
// for example, 2 marks, 1 waiting and 3 recent failures give 6.
int GuessGuard::standing(const std::string& address, std::uint32_t id, TimePoint now) {
  int n = 0;
  if (const IdRecord* r = id_record(id, now)) {
    n += static_cast<int>(std::count_if(r->marks.begin(), r->marks.end(),
                                        [&](const IdMark& m) { return m.address == address; }));
  }
  if (auto it = addresses_.find(address); it != addresses_.end()) {
    const AddressRecord& a = it->second;
    n += a.waiting +
         static_cast<int>(std::count_if(a.failures.begin(), a.failures.end(), [&](TimePoint t) {
           return now - t < policy_.address_window;
         }));
  }
  return n;
}

// A failure from a clean address on a delayed ID was a check taken early. `ahead` records how
// early that was, clamped to 0..d, so the next normal check comes a full delay later. For example,
// at the 60s cap with the normal check due at 60, a clean failure at 10 gives ahead 50, and the
// next normal check falls at 10+60+50=120. A failure from any other address resets ahead to zero.
void GuessGuard::failed(const std::string& address, std::uint32_t id, TimePoint now) {
  Duration ahead{};
  if (IdRecord* known = id_record(id, now)) {
    const auto d = delay(*known);
    if (d && clean(*known, address, now)) {
      ahead = std::clamp<Duration>(normal_check(*known, *d) - now, Duration{}, *d);
    }
  }
  // Recreates the record if id_record just erased it, so every ID record holds at least one mark.
  IdRecord& r = ids_[id];
  r.marks.push_back({now, address});
  r.last_failure = now;
  r.ahead = ahead;
  address_failed(address, now);
}

void GuessGuard::address_failed(const std::string& address, TimePoint now) {
  AddressRecord& a = addresses_[address];
  while (!a.failures.empty() && now - a.failures.front() >= policy_.address_window) {
    a.failures.pop_front();
  }
  a.failures.push_back(now);
  // The failure that reaches the limit starts the block; with the default of 5, it is the fifth
  // failure within 60s.
  if (static_cast<int>(a.failures.size()) >= policy_.address_max_failures) {
    // After the block the address starts again with a clean record.
    a.blocked_until = now + policy_.address_block;
    a.failures.clear();
  }
  // Pruning runs only past the mark, so its full scan is spread over many failures.
  if (addresses_.size() + ids_.size() > prune_mark_) prune(now);
}

// Only the ID's marks go; the address's failures and block stay.
void GuessGuard::succeeded(std::uint32_t id) { ids_.erase(id); }

// An address stays while it has a recent failure, a running block, waiting attempts or a kept
// place. ID records are judged by their newest mark, which exists because each record holds at
// least one.
void GuessGuard::prune(TimePoint now) {
  std::erase_if(addresses_, [&](const auto& entry) {
    const AddressRecord& a = entry.second;
    const bool recent = !a.failures.empty() && now - a.failures.back() < policy_.address_window;
    const bool placed = std::any_of(a.places.begin(), a.places.end(),
                                    [&](const Place& p) { return now < p.kept_until; });
    return !recent && now >= a.blocked_until && a.waiting == 0 && !placed;
  });
  std::erase_if(ids_, [&](const auto& entry) {
    return now - entry.second.marks.back().at >= policy_.id_failure_memory;
  });
  // Never below 1024, so small tables are not scanned on every failure.
  prune_mark_ = std::max<std::size_t>(1024, (addresses_.size() + ids_.size()) * 2);
}

void RegisterLimiter::forget_old(std::deque<TimePoint>& times, TimePoint now) const {
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
}

// The prune pass only runs once the map exceeds the mark, then resets it to twice the survivors. A
// refused attempt is not counted; for example, with max 3, a fourth attempt inside the window is
// refused until the oldest of the three leaves the window.
bool RegisterLimiter::try_take(const std::string& address, TimePoint now) {
  if (addresses_.size() > prune_mark_) {
    for (auto it = addresses_.begin(); it != addresses_.end();) {
      forget_old(it->second, now);
      it = it->second.empty() ? addresses_.erase(it) : std::next(it);
    }
    prune_mark_ = std::max<std::size_t>(1024, addresses_.size() * 2);
  }
  auto& times = addresses_[address];
  forget_old(times, now);
  if (static_cast<int>(times.size()) >= max_) return false;
  times.push_back(now);
  return true;
}

}  // namespace tovalin::relay
