#pragma once

// The registered computers: ID and the SHA-256 of its secret, kept in one state file that is
// replaced atomically on every change. The secret itself is never stored.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

class Registry {
 public:
  static constexpr std::uint32_t FIRST_ID = 100;
  static constexpr std::uint32_t LAST_ID = 999;
  static constexpr std::size_t SECRET_BYTES = 32;
  static constexpr const char* STATE_FILE = "registrations.json";

  // Creates the folder (owner-only) when missing and reads the state file when present. A
  // file that cannot be read or parsed is an error, so that no ID is handed out twice.
  static std::optional<Registry> open(const std::filesystem::path& dir, std::string* error,
                                      std::uint32_t first_id = FIRST_ID,
                                      std::uint32_t last_id = LAST_ID);

  // A random unused ID and a fresh secret, written to disk before it is returned; on a
  // storage failure nothing is kept.
  struct Result {
    std::optional<Issued> issued;
    RegisterError error = RegisterError::Storage;
    std::string detail;  // the storage failure, for the log
  };
  Result register_new();

  // True when `id` is registered and `secret` is its secret.
  bool verify(std::uint32_t id, std::string_view secret) const;
  std::size_t size() const { return hosts_.size(); }

 private:
  Registry(std::filesystem::path file, std::uint32_t first, std::uint32_t last)
      : file_(std::move(file)), first_(first), last_(last) {}
  bool save(std::string* error) const;

  std::filesystem::path file_;
  std::uint32_t first_;
  std::uint32_t last_;
  std::map<std::uint32_t, Digest> hosts_;
};

}  // namespace tovalin::relay
