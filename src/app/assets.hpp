#pragma once

// The page files embedded at build time, brotli-compressed, found by a perfect hash.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"

namespace tovalin {

struct EmbeddedAsset {
  std::string_view key;       // "/index.html", "/style.css", "/app.js" and the other scripts
  std::string_view mime;      // content type to serve it with
  const unsigned char* data;  // brotli stream
  std::size_t size;           // of the brotli stream
  std::size_t original_size;  // of the file itself
};

// A read-only view of the generated table; cheap to copy, safe from any thread.
class AssetTable {
 public:
  // Exact match of the whole key; decompresses into a new buffer on every call.
  // nullopt when no key matches (or the stored stream is damaged).
  std::optional<Bytes> get(std::string_view key) const;
  // Exact match of the whole key: one hash, one probe. nullptr when absent.
  const EmbeddedAsset* find(std::string_view key) const;
  // Every asset with its compressed bytes as stored, in table order.
  std::vector<const EmbeddedAsset*> iter() const;
  // The script hash of each page script, in the order index.html loads them:
  // 'sha256-<padded base64 of its SHA-256>' with the quotes.
  std::span<const std::string_view> script_hashes() const;
};

// The table generated from server/web at build time.
const AssetTable& embedded_assets();

}  // namespace tovalin
