/*
 * Serves the build-time page files: find hashes a key with the generated seed to its one slot, get
 * inflates that entry's brotli stream, and the table holds no state of its own, only reading the
 * generated arrays.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include "app/asset_hash.hpp"
#include "app/assets_data.hpp"

namespace tovalin {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  using namespace generated;
  // Guards the modulo below against a zero slot count.
  if (kAssetCount == 0) return nullptr;
  const EmbeddedAsset& e = kAssets[asset_slot(key, kAssetSeed, kAssetCount)];
  // A key outside the table still hashes to some slot, so the stored key is compared to reject it.
  return e.key == key ? &e : nullptr;
}

std::optional<Bytes> AssetTable::get(std::string_view key) const {
  const EmbeddedAsset* e = find(key);
  if (!e) return std::nullopt;
  Bytes out(e->original_size);
  std::uint8_t empty_sink;  // brotli wants a real buffer even for an empty file
  std::size_t out_size = out.size();
  if (BrotliDecoderDecompress(e->size, e->data, &out_size,
                              out.empty() ? &empty_sink : out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != e->original_size) {
    return std::nullopt;
  }
  return out;
}

std::vector<const EmbeddedAsset*> AssetTable::iter() const {
  std::vector<const EmbeddedAsset*> all;
  for (std::size_t i = 0; i < generated::kAssetCount; ++i) all.push_back(&generated::kAssets[i]);
  return all;
}

std::span<const std::string_view> AssetTable::script_hashes() const {
  return {generated::kScriptHashes, generated::kScriptHashCount};
}

const AssetTable& embedded_assets() {
  static const AssetTable table;
  return table;
}

}  // namespace tovalin
