#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "common/bytes.hpp"

namespace tovalin {

// The application's identifier; it also names the folder of the protection key.
inline constexpr const char* APP_IDENTIFIER = "app.murbeck.tovalin";

// Per-user protection of small secrets stored in the settings file. protect() and
// unprotect() are inverse; unprotect() fails (nullopt) on any fault: no key, wrong
// key, short or altered blob. protect() fails when no key can be had, with the
// system's error of the step that failed in `cause` when given. Thread-safe.
class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual std::optional<Bytes> protect(std::span<const std::uint8_t> plain,
                                       std::error_code* cause = nullptr) = 0;
  virtual std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob) = 0;

  // The current user's protection. On Linux: AES-256-GCM with a key file under
  // $XDG_DATA_HOME/app.murbeck.tovalin/ (else ~/.local/share/...), made on the first
  // protect() and replaced by it when the file holds no key (wrong size); the folder
  // is resolved when Create() runs.
  static std::unique_ptr<DataProtection> Create();
};

}  // namespace tovalin
