#pragma once

// Build-time helpers of the page embedding: compression, the script hash, the perfect
// hash seed and C++ source emission. Used by tovalin-embed and by its unit tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"

namespace tovalin::gen {

// Brotli at the highest quality; nullopt when the encoder refuses.
std::optional<Bytes> brotli_compress(std::string_view data);

// "'sha256-" + padded standard base64 of SHA-256(data) + "'".
std::string script_hash(std::string_view data);

// The first seed for which every key has a slot of its own among keys.size() slots;
// nullopt when none is found within the search bound (duplicate keys, for one).
std::optional<std::uint64_t> find_seed(const std::vector<std::string>& keys);

// Content type by file extension ("application/octet-stream" when unknown).
std::string_view mime_for(std::string_view file_name);

// `bytes` as the body of a C++ array initialiser, 16 values a line.
std::string c_array_body(std::string_view bytes);

}  // namespace tovalin::gen
