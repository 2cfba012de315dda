#pragma once

// The hash behind the embedded asset lookup. The generator picks a seed for which every
// key lands in its own slot; the runtime computes the same hash once per lookup.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovalin {

// FNV-1a over the key, started from the seed, with a final avalanche so that nearby
// seeds give unrelated slot patterns.
constexpr std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 14695981039346656037ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

constexpr std::size_t asset_slot(std::string_view key, std::uint64_t seed, std::size_t slots) {
  return static_cast<std::size_t>(asset_hash(key, seed) % slots);
}

}  // namespace tovalin
