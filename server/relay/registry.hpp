#pragma once

// The registered computers: ID, the SHA-256 of its secret and the day its host last connected,
// kept in one state file that is replaced atomically on every change. The secret itself is
// never stored.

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

class Registry {
 public:
  static constexpr std::uint32_t FIRST_ID = 100;
  static constexpr std::uint32_t LAST_ID = 999;
  static constexpr std::size_t SECRET_BYTES = 32;
  static constexpr const char* STATE_FILE = "registrations.json";

  // Creates the folder (owner-only) when missing, removes temporary files a killed process
  // left there and reads the state file when present. A file that cannot be read or parsed is
  // an error, so that no ID is handed out twice. Registrations of a file without last-seen
  // days count as seen `today`.
  static std::optional<Registry> open(const std::filesystem::path& dir, std::string* error,
                                      std::uint32_t first_id = FIRST_ID,
                                      std::uint32_t last_id = LAST_ID, Day today = current_day());

  // A random unused ID and a fresh secret, seen `today`, written to disk before it is
  // returned; on a storage failure nothing is kept.
  struct Result {
    std::optional<Issued> issued;
    RegisterError error = RegisterError::Storage;
    std::string detail;  // the storage failure, for the log
  };
  Result register_new(Day today = current_day());

  // True when `id` is registered and `secret` is its secret.
  bool verify(std::uint32_t id, std::string_view secret) const;
  // Notes that the host of `id` connected on `today`; written when the day changes. False
  // with `error` set when the file could not be written (the day is kept in memory).
  bool seen(std::uint32_t id, Day today, std::string* error);
  // Frees the registrations last seen more than `days` days before `today`, except those
  // `keep` names, which count as seen today. Gives the freed IDs; `error` is set when the
  // file could not be written (the registrations stay freed in memory).
  std::vector<std::uint32_t> expire(Day today, int days,
                                    const std::function<bool(std::uint32_t)>& keep,
                                    std::string* error);
  std::size_t size() const { return hosts_.size(); }

 private:
  struct Host {
    Digest digest;
    Day seen = 0;
  };
  Registry(std::filesystem::path file, std::uint32_t first, std::uint32_t last)
      : file_(std::move(file)), first_(first), last_(last) {}
  bool save(std::string* error) const;

  std::filesystem::path file_;
  std::uint32_t first_;
  std::uint32_t last_;
  std::map<std::uint32_t, Host> hosts_;
};

}  // namespace tovalin::relay
