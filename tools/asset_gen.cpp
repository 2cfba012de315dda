/*
 * Implements the page-embedding build helpers as independent functions with no shared state:
 * Brotli compression of text at top quality, a quoted SHA-256 base64 hash string, a brute-force
 * search for a seed that gives each key its own `asset_slot`, a content type chosen by extension,
 * and C array initialiser text for raw bytes.
 */
#include "asset_gen.hpp"

#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>

#include "app/asset_hash.hpp"
#include "common/base64.hpp"

namespace tovalin::gen {

namespace {
constexpr std::uint64_t SEED_SEARCH_BOUND = 1'000'000;
}

std::optional<Bytes> brotli_compress(std::string_view data) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  // A zero bound means the encoder gives no size for this input, so a guessed capacity is used
  // instead.
  if (out_size == 0) out_size = data.size() + 1024;
  Bytes out(out_size);
  // `out_size` goes in as the buffer capacity and comes back as the compressed length, hence the
  // resize below.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                             &out_size, out.data())) {
    return std::nullopt;
  }
  out.resize(out_size);
  return out;
}

std::string script_hash(std::string_view data) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return "'sha256-" + base64_encode(digest) + "'";
}

std::optional<std::uint64_t> find_seed(const std::vector<std::string>& keys) {
  // No keys means no clash, so seed 0 is accepted.
  if (keys.empty()) return 0;
  std::vector<bool> used(keys.size());
  for (std::uint64_t seed = 0; seed < SEED_SEARCH_BOUND; ++seed) {
    std::fill(used.begin(), used.end(), false);
    bool clash = false;
    for (const auto& k : keys) {
      std::size_t slot = asset_slot(k, seed, keys.size());
      if (used[slot]) {
        clash = true;
        break;
      }
      used[slot] = true;
    }
    if (!clash) return seed;
  }
  return std::nullopt;
}

std::string_view mime_for(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

std::string c_array_body(std::string_view bytes) {
  std::string out;
  // Each byte takes at most five characters (" 255,"), and each line break adds four.
  out.reserve(bytes.size() * 5 + bytes.size() / 16 * 4);
  char buf[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // For example, bytes "AB" produce "\n    65, 66,\n".
    if (i % 16 == 0) out += "\n   ";
    std::snprintf(buf, sizeof buf, " %u,", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  out += '\n';
  return out;
}

}  // namespace tovalin::gen
