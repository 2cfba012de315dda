#pragma once

// The application context: everything fixed that the shell needs before it starts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.hpp"
#include "app/assets.hpp"
#include "app/grants.hpp"
#include "common/bytes.hpp"

namespace tovalin {

// 8-bit RGBA, rows top to bottom without padding.
struct IconImage {
  int width = 0;
  int height = 0;
  Bytes rgba;
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemVer&) const = default;
};

// nullopt unless `text` is MAJOR.MINOR.PATCH[-pre][+build] with no leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
};

// Made once on the start-up thread, then owned and only read by the shell.
struct AppContext {
  const AppConfig* config = nullptr;
  AssetTable assets;
  std::optional<IconImage> default_icon;  // none when the embedded icons cannot be decoded
  PackageInfo package;
  GrantTable grants{{}};
  // Placed into every page of the window, in this order: the shell's script API, then
  // the autostart component's additions to it.
  std::vector<std::string_view> page_scripts;
  std::string_view config_folder;
};

// The system's icon size in pixels; a value below 1 is read as 32.
using IconSizeQuery = std::function<int()>;

// Picks the embedded icon size for the wanted size: an exact match, else the smallest
// larger one, else the largest.
int pick_icon_size(std::span<const int> sizes, int wanted);

// Decodes the embedded icon picked for the system's icon size and scales it to that
// size when no image matches exactly. nullopt when decoding fails.
std::optional<IconImage> load_default_icon(int system_icon_size);

// Assembles the context. Its only failures are fixed texts that do not convert, which
// cannot happen with the built-in values; they end the start-up thread with an error.
std::optional<AppContext> build_app_context(AssetTable assets, const IconSizeQuery& icon_size);

// The body of the start-up thread: build_app_context with the embedded table.
std::optional<AppContext> app_context_thread(AssetTable assets, IconSizeQuery icon_size);

}  // namespace tovalin
