/*
 * Counts connections that have not authenticated yet. entries_ maps each serial to its stage line
 * and its spot in that line, and per_key_ counts entries per address. take adds an entry, move
 * shifts it between lines, and evict_one and give_back remove it, so a Ticket whose entry was
 * evicted finds nothing later.
 */
#include "connection_count.hpp"

#include <sys/socket.h>

namespace tovalin::relay {

ConnectionCount::Ticket ConnectionCount::take(const std::string& key, int fd) {
  if (total_max_ == 0) return {};
  if (auto it = per_key_.find(key); it != per_key_.end() && it->second >= per_address_) return {};
  // Room is made before adding; if evict_one finds no victim, the newcomer is still added.
  if (entries_.size() >= total_max_) evict_one();
  Line& unread = line(Stage::Unread);
  unread.push_back(Entry{++serial_, key, fd});
  entries_.emplace(serial_, Place{Stage::Unread, std::prev(unread.end())});
  ++per_key_[key];
  return Ticket(this, serial_);
}

void ConnectionCount::move(std::uint64_t serial, Stage to) {
  auto it = entries_.find(serial);
  // A missing serial was evicted or given back, so the call does nothing.
  if (it == entries_.end()) return;
  Place& p = it->second;
  // Back of the line: it waits, or is served, from now on.
  line(to).splice(line(to).end(), line(p.stage), p.at);
  p.stage = to;
}

void ConnectionCount::evict_one() {
  Line* from = nullptr;
  Line::iterator victim;
  for (Stage s : {Stage::Unread, Stage::Idle}) {
    if (!line(s).empty()) {
      from = &line(s);
      victim = from->begin();
      break;
    }
  }
  if (!from) {
    from = &line(Stage::Served);
    // With equal counts, the first key met in map order stays the busiest.
    const std::string* busiest = nullptr;
    std::size_t most = 0;
    for (const auto& [key, n] : per_key_) {
      if (n > most) {
        most = n;
        busiest = &key;
      }
    }
    if (!busiest) return;
    victim = from->begin();
    while (victim != from->end() && victim->key != *busiest) ++victim;
    if (victim == from->end()) return;
  }
  ::shutdown(victim->fd, SHUT_RDWR);
  give_back(victim->serial);
}

void ConnectionCount::give_back(std::uint64_t serial) {
  auto it = entries_.find(serial);
  if (it == entries_.end()) return;
  // Copied before erase, since erasing invalidates `it`.
  const Place p = it->second;
  entries_.erase(it);
  auto k = per_key_.find(p.at->key);
  if (--k->second == 0) per_key_.erase(k);
  line(p.stage).erase(p.at);
}

}  // namespace tovalin::relay
