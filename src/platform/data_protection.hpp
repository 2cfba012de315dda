#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/bytes.hpp"

namespace tovalin {

// Per-user protection of small secrets stored in the settings file. protect() and
// unprotect() are inverse; unprotect() fails (nullopt) on any fault: wrong key,
// short or altered blob. Thread-safe.
class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual std::optional<Bytes> protect(std::span<const std::uint8_t> plain) = 0;
  virtual std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob) = 0;

  static std::unique_ptr<DataProtection> Create();
};

}  // namespace tovalin
