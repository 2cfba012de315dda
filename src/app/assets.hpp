#pragma once

// The page files embedded at build time, brotli-compressed, found by a perfect hash.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"

namespace tovalin {

struct EmbeddedAsset {
  std::string_view key;       // "index.html", "app.js", "style.css"
  std::string_view mime;      // content type to serve it with
  const unsigned char* data;  // brotli stream
  std::size_t size;
};

class AssetTable {
 public:
  // Exact match of the key; decompresses into a new buffer on every call.
  std::optional<Bytes> get(std::string_view key) const;
  const EmbeddedAsset* find(std::string_view key) const;
  // Every asset, in table order.
  std::vector<const EmbeddedAsset*> iter() const;
  // The script hash of "app.js": 'sha256-<padded base64 of its SHA-256>' with the quotes.
  std::string_view script_hash() const;
};

// The table generated from server/web at build time.
const AssetTable& embedded_assets();

}  // namespace tovalin
