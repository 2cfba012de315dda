#pragma once

// The tables that tovalin-embed generates; read through AssetTable only.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/assets.hpp"

namespace tovalin::generated {

// kAssetCount entries, each in the slot that asset_slot() gives for its key and kAssetSeed.
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const std::uint64_t kAssetSeed;
// The script hash of each ".js" page file, in the order of the page files.
extern const std::string_view kScriptHashes[];
extern const std::size_t kScriptHashCount;

}  // namespace tovalin::generated
