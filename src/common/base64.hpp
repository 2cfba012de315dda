#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace tovalin {

// Standard alphabet (RFC 4648), padded with "=".
std::string base64_encode(std::span<const std::uint8_t> data);

// Strict: standard alphabet, padding required, no white space or line breaks, and no
// set bits after the last whole byte. nullopt on any fault.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace tovalin
