#pragma once

// Persisted settings, the settings file and the page's patches.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tovalin {

class DataProtection;

// The built-in relay; a reserved name, so an unconfigured agent talks to nobody.
inline constexpr const char* DEFAULT_SERVER = "https://relay.tovalin.example";
inline constexpr const char* APP_IDENTIFIER = "app.murbeck.tovalin";

struct Config {
  std::string server;
  std::optional<std::uint32_t> id;
  std::optional<std::string> secret;
  std::string passcode;
  bool auto_approve = false;
  bool enabled = false;

  // Defaults; reads TOVALIN_SERVER anew on every call.
  static Config defaults();
  bool operator==(const Config&) const = default;
};

struct Patch {
  std::optional<std::string> server;
  std::optional<std::string> passcode;
  std::optional<bool> auto_approve;
  std::optional<bool> enabled;
};

// Parses the settings file's text; nullopt on any fault (the caller then uses the
// defaults). `secret` and `passcode` are returned as stored (still protected).
std::optional<Config> parse_settings(std::string_view text);

// Reads the file and unprotects the two secret values; never fails.
Config read_settings(const std::filesystem::path& path, DataProtection* protection);

// The exact file text, with `secret` and `passcode` protected.
std::string settings_text(const Config& c, DataProtection* protection);

// Reads a Patch from the JSON text of the page's `patch` argument; on a fault gives
// the reader's description (naming "struct Patch").
std::variant<Patch, std::string> parse_patch(std::string_view json);

// Where config.json lives: <app config dir>/config.json, else the bare "config.json".
std::filesystem::path settings_path(const std::optional<std::filesystem::path>& app_config_dir);

}  // namespace tovalin
