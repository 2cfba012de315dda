/*
 * Checks the asset table generated from the page folder. It must hold exactly the page files under
 * slash-prefixed keys, each stored compressed yet returned byte-identical. Lookups match only the
 * whole key, each file carries a content type, and the script hashes follow the order in which
 * index.html loads the scripts. The generator's hash format and its search for a collision-free
 * slot seed are checked too.
 */
#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "app/asset_hash.hpp"
#include "asset_gen.hpp"

namespace tovalin {
namespace {

// Reads a page source file whole, in binary mode; a file that cannot be opened gives an empty
// string.
std::string read_page_file(const std::string& name) {
  std::ifstream in(std::string(TOVALIN_PAGE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* const PAGE_FILES[] = {"index.html", "style.css",  "common.js", "viewer.js",
                                  "input.js",   "sharing.js", "host.js",   "app.js"};
// The order matters: the hash test compares it with script_hashes and with the tag order in
// index.html.
const char* const PAGE_SCRIPTS[] = {"common.js",  "viewer.js", "input.js",
                                    "sharing.js", "host.js",   "app.js"};

TEST(AssetTable, HoldsExactlyThePageFilesUnderSlashKeys) {
  std::set<std::string> keys, want;
  for (const EmbeddedAsset* a : embedded_assets().iter()) keys.insert(std::string(a->key));
  for (const char* name : PAGE_FILES) want.insert(std::string("/") + name);
  EXPECT_EQ(keys, want);
}

TEST(AssetTable, GivesTheFilesBytesAfterDecompression) {
  for (const char* name : PAGE_FILES) {
    auto bytes = embedded_assets().get(std::string("/") + name);
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(as_text(*bytes), read_page_file(name)) << name;
    // Stored compressed, not as the file itself.
    const EmbeddedAsset* a = embedded_assets().find(std::string("/") + name);
    // The stored bytes must differ from the source file, which shows the file is kept compressed.
    EXPECT_NE(std::string_view(reinterpret_cast<const char*>(a->data), a->size),
              read_page_file(name));
  }
}

TEST(AssetTable, MatchesOnlyTheWholeKey) {
  // Near misses: no leading slash, wrong case, trailing space, a prefix, trailing slash, doubled
  // slash, the root alone and the empty key.
  for (const char* key : {"index.html", "/Index.html", "/index.html ", "/index.htm", "/index.html/",
                          "//index.html", "/", ""}) {
    EXPECT_EQ(embedded_assets().find(key), nullptr) << key;
    EXPECT_FALSE(embedded_assets().get(key)) << key;
  }
  // A real name followed by a NUL must not match, so lookup compares the full eight-byte key.
  EXPECT_FALSE(embedded_assets().get(std::string_view("/app.js\0", 8)));
}

TEST(AssetTable, ServesEachFileWithItsContentType) {
  EXPECT_EQ(embedded_assets().find("/index.html")->mime, "text/html; charset=utf-8");
  for (const char* name : PAGE_SCRIPTS) {
    EXPECT_EQ(embedded_assets().find(std::string("/") + name)->mime,
              "text/javascript; charset=utf-8")
        << name;
  }
  EXPECT_EQ(embedded_assets().find("/style.css")->mime, "text/css; charset=utf-8");
}

TEST(AssetTable, ScriptHashesAreThoseOfTheUncompressedScriptsInLoadingOrder) {
  auto hashes = embedded_assets().script_hashes();
  ASSERT_EQ(hashes.size(), std::size(PAGE_SCRIPTS));
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // 53 characters: two quotes, the seven-character "sha256-" prefix, and 44 base64 characters
    // for 32 digest bytes (1+7+44+1).
    EXPECT_EQ(hashes[i].size(), 53u);
    EXPECT_EQ(hashes[i], gen::script_hash(read_page_file(PAGE_SCRIPTS[i]))) << PAGE_SCRIPTS[i];
  }
  // index.html loads the scripts in that order.
  std::string html = read_page_file("index.html");
  // Each search starts where the previous tag was found, so finding every tag proves the order as
  // well as the presence.
  std::size_t at = 0;
  for (const char* name : PAGE_SCRIPTS) {
    at = html.find(std::string("<script src=\"") + name + "\"></script>", at);
    EXPECT_NE(at, std::string::npos) << name;
  }
}

TEST(ScriptHash, IsQuotedPaddedBase64OfSha256AndFollowsEveryByte) {
  // SHA-256("abc") from FIPS 180-2.
  EXPECT_EQ(gen::script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_NE(gen::script_hash("abc"), gen::script_hash("abd"));
}

TEST(PerfectHashSeed, PutsEveryKeyInItsOwnSlotAndRefusesDuplicates) {
  std::vector<std::string> keys{"/app.js", "/index.html", "/style.css", "/a", "/b", "/c", "/d"};
  // find_seed looks for a seed under which asset_slot puts every key in a different slot of a
  // table the size of the key list.
  auto seed = gen::find_seed(keys);
  ASSERT_TRUE(seed);
  std::set<std::size_t> slots;
  for (const auto& k : keys) slots.insert(asset_slot(k, *seed, keys.size()));
  EXPECT_EQ(slots.size(), keys.size());
  // Two equal keys always share a slot, so no seed can exist.
  EXPECT_FALSE(gen::find_seed({"/app.js", "/app.js"}));
}

}  // namespace
}  // namespace tovalin
