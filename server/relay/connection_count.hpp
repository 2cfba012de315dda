#pragma once

// The count of the connections that have not authenticated yet, per address and in total,
// and which of them makes way when all the room is taken.

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace tovalin::relay {

// When all the room is taken, a newcomer is let in by shutting down another connection: first
// one that has not yet sent a whole request, the longest waiting of those (idle, or trickling
// one in); then one waiting for its next request, the longest waiting; only when every one is
// being answered, the one answered longest of the busiest address, so that a few addresses
// cannot lock everyone else out.
class ConnectionCount {
 public:
  ConnectionCount(std::size_t per_address, std::size_t total)
      : per_address_(per_address), total_max_(total) {}

  // A connection counted until release(); one evicted meanwhile is no longer counted.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(ConnectionCount* owner, std::uint64_t serial) : owner_(owner), serial_(serial) {}
    Ticket(Ticket&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), serial_(o.serial_) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        serial_ = o.serial_;
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release() {
      if (owner_) owner_->give_back(serial_);
      owner_ = nullptr;
    }
    // A request of the connection has been read and is being answered (true), or the answer
    // is out and the connection waits for its next request (false).
    void serving(bool on) {
      if (owner_) owner_->move(serial_, on ? Stage::Served : Stage::Idle);
    }

   private:
    ConnectionCount* owner_ = nullptr;
    std::uint64_t serial_ = 0;
  };

  // Counts the connection on socket `fd` from `key`; empty when that address has its share.
  // The socket of an evicted connection is shut down, which ends whatever waits on it.
  Ticket take(const std::string& key, int fd);
  std::size_t total() const { return entries_.size(); }
  std::size_t total_max() const { return total_max_; }
  std::size_t per_address() const { return per_address_; }

 private:
  // Unread: no whole request yet. Idle: answered before, waiting for the next one.
  enum class Stage { Unread, Idle, Served };
  static constexpr int STAGES = 3;
  struct Entry {
    std::uint64_t serial;
    std::string key;
    int fd;
  };
  // Each stage's connections in the order they entered it.
  using Line = std::list<Entry>;
  struct Place {
    Stage stage;
    Line::iterator at;
  };

  Line& line(Stage s) { return lines_[static_cast<int>(s)]; }
  void move(std::uint64_t serial, Stage to);
  void evict_one();
  void give_back(std::uint64_t serial);

  std::size_t per_address_;
  std::size_t total_max_;
  std::uint64_t serial_ = 0;
  Line lines_[STAGES];
  std::unordered_map<std::uint64_t, Place> entries_;
  std::unordered_map<std::string, std::size_t> per_key_;
};

}  // namespace tovalin::relay
