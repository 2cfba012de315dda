#pragma once

// The registered computers: ID, the SHA-256 of its secret and the day its host last connected,
// kept in one state file that is replaced atomically. The registry itself only changes memory;
// its owner decides when to write serialize() (the relay does it off its event loop). The
// secret itself is never stored.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalin::relay {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of a text.
Digest sha256(std::string_view text);
// Constant-time equality of two digests.
bool digest_equal(const Digest& a, const Digest& b);

// One registration handed out: the new ID and its secret as 64 lower-case hex digits.
struct Issued {
  std::uint32_t id = 0;
  std::string secret;
};

enum class RegisterError { Full, Random, Storage };

// Whole days since 1970-01-01 UTC.
using Day = std::int64_t;
Day current_day();

// Holds the state folder for one relay process: a second one on the same folder would
// overwrite the first one's registrations.
class StateLock {
 public:
  // Nothing, with `error` set, when the folder cannot be opened or another process holds it.
  static std::optional<StateLock> take(const std::filesystem::path& dir, std::string* error);
  StateLock(StateLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes all of `data` to a fresh file beside `target`, flushes it to disk and renames it
// over `target`, then flushes the folder so the rename itself survives a crash.
bool write_file_atomically(const std::filesystem::path& target, const std::string& data,
                           std::string* error);

class Registry {
 public:
  static constexpr std::uint32_t FIRST_ID = 100;
  static constexpr std::uint32_t LAST_ID = 999;
  static constexpr std::size_t SECRET_BYTES = 32;
  static constexpr const char* STATE_FILE = "registrations.json";

  // Creates the folder (owner-only) when missing, removes temporary files a killed process
  // left there and reads the state file when present. A file that cannot be read or parsed is
  // an error, so that no ID is handed out twice. Registrations of a file without last-seen
  // days count as seen `today`, and needs_save() tells that the file should get them.
  static std::optional<Registry> open(const std::filesystem::path& dir, std::string* error,
                                      std::uint32_t first_id = FIRST_ID,
                                      std::uint32_t last_id = LAST_ID, Day today = current_day());

  // A random unused ID and a fresh secret, seen `today`; it must be saved before the secret
  // is handed out, and forget()-ten when that fails.
  struct Result {
    std::optional<Issued> issued;
    RegisterError error = RegisterError::Storage;
  };
  Result register_new(Day today = current_day());
  void forget(std::uint32_t id) { hosts_.erase(id); }

  // True when `id` is registered and `secret` is its secret.
  bool verify(std::uint32_t id, std::string_view secret) const;
  // Notes that the host of `id` was connected on `today`; true when that changed the record.
  bool seen(std::uint32_t id, Day today);
  // Frees the registrations last seen more than `days` days before `today`, except those
  // `keep` names, which count as seen today. Gives the freed IDs; `changed` tells whether
  // anything is to be saved.
  std::vector<std::uint32_t> expire(Day today, int days,
                                    const std::function<bool(std::uint32_t)>& keep, bool* changed);
  std::size_t size() const { return hosts_.size(); }
  bool needs_save() const { return undated_; }

  // The state file's contents, and where they go.
  std::string serialize() const;
  const std::filesystem::path& file() const { return file_; }
  // Writes the state file now, on the calling thread.
  bool save(std::string* error) const;

 private:
  struct Host {
    Digest digest;
    Day seen = 0;
  };
  Registry(std::filesystem::path file, std::uint32_t first, std::uint32_t last)
      : file_(std::move(file)), first_(first), last_(last) {}

  std::filesystem::path file_;
  bool undated_ = false;
  std::uint32_t first_;
  std::uint32_t last_;
  std::map<std::uint32_t, Host> hosts_;
};

}  // namespace tovalin::relay
