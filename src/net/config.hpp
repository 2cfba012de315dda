#pragma once

// Persisted settings, the settings file and the page's patches.
//
// The parsers and the formatter here touch neither the file system nor any
// cryptography, so they build alone (the fuzz build compiles only config.cpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "platform/data_protection.hpp"

namespace tovalin {

// The built-in relay; a reserved name, so an unconfigured agent talks to nobody.
inline constexpr const char* DEFAULT_SERVER = "https://relay.tovalin.example";
inline constexpr const char* SETTINGS_FILE_NAME = "config.json";
inline constexpr const char* SERVER_ENV = "TOVALIN_SERVER";

// The persisted settings. `secret` and `passcode` are plain text in memory; only
// the file holds them protected.
struct Config {
  std::string server;
  std::optional<std::uint32_t> id;
  std::optional<std::string> secret;
  std::string passcode;
  bool auto_approve = false;
  bool enabled = false;

  // Defaults: `server` is TOVALIN_SERVER verbatim when it is set and valid UTF-8
  // (empty included), else DEFAULT_SERVER. Reads the environment on every call.
  static Config defaults();
  bool operator==(const Config&) const = default;
};

// The argument of host_save: an absent field leaves the setting unchanged.
struct Patch {
  std::optional<std::string> server;
  std::optional<std::string> passcode;
  std::optional<bool> auto_approve;
  std::optional<bool> enabled;
  bool operator==(const Patch&) const = default;
};

// Parses the settings file's text (object or array form); nullopt on any fault, in
// which case the caller uses the defaults. `secret` and `passcode` are returned as
// stored, still protected.
std::optional<Config> parse_settings(std::string_view text);

// Reads the file and unprotects the two secret values. Never fails: an unreadable
// or unusable file gives Config::defaults(). A stored value that does not unprotect
// to valid UTF-8 is kept as stored (clear-text files read without loss).
// `protection` may be null (then values are kept as stored).
Config read_settings(const std::filesystem::path& path, DataProtection* protection);

// The exact file text of `stored`, whose `secret` and `passcode` are written as
// given (already protected): two-space indent, key order, no final line feed.
std::string format_settings(const Config& stored);

// The file text with `secret` and `passcode` protected as base64 of the protection
// blob. nullopt when protection fails, with the protection's cause in `cause` when
// given: the secrets are never written in clear.
std::optional<std::string> settings_text(const Config& c, DataProtection& protection,
                                         std::error_code* cause = nullptr);

// Reads a Patch from the JSON text of the page's `patch` argument. On a fault gives
// the reader's description, which names the record "struct Patch" and ends with the
// fault's position (" at line L column C").
std::variant<Patch, std::string> parse_patch(std::string_view json);

// A server URL as host_save stores it: Unicode White_Space trimmed from both ends,
// then every trailing "/" removed. `s` must be valid UTF-8.
std::string clean_server(std::string_view s);

// Where config.json lives: <app config dir>/config.json, else the bare "config.json"
// (relative to the working directory).
std::filesystem::path settings_path(const std::optional<std::filesystem::path>& app_config_dir);

}  // namespace tovalin
