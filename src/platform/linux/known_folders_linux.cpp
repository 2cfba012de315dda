/*
 * Finds the user's home folder, the XDG base folders and the download folder, then serves two of
 * them through KnownFolders. Each lookup reads the environment again. config_home, data_home and
 * state_home use their variable only when it is absolute; otherwise they build on home_dir.
 * download_dir reads user-dirs.dirs under config_home before it falls back to ~/Downloads.
 * XdgKnownFolders maps roaming_app_data to config_home and downloads to download_dir.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/known_folders.hpp"
#include "platform/linux/xdg_dirs.hpp"

namespace tovalin {

namespace xdg {

namespace {

// Unset, empty and relative values all give nullopt, so the caller falls back to its home-based
// default.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// The value of `key` in user-dirs.dirs: KEY="$HOME/rel" or KEY="/abs", where a
// backslash takes the next character literally. nullopt when absent or unusable.
std::optional<std::filesystem::path> user_dir(const std::filesystem::path& file,
                                              std::string_view key) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s(line);
    auto skip_space = [&] {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    };
    skip_space();
    // A line for another key is skipped, and so is one lacking '=', an opening quote or a closing
    // quote; the search goes on with the next line.
    if (!s.starts_with(key)) continue;
    s.remove_prefix(key.size());
    skip_space();
    if (s.empty() || s.front() != '=') continue;
    s.remove_prefix(1);
    skip_space();
    if (s.empty() || s.front() != '"') continue;
    s.remove_prefix(1);
    std::string value;
    bool closed = false;
    while (!s.empty()) {
      char c = s.front();
      s.remove_prefix(1);
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && !s.empty()) {
        c = s.front();
        s.remove_prefix(1);
      }
      value += c;
    }
    if (!closed) continue;
    std::filesystem::path p;
    // Example: "$HOME//Dl" leaves rest "Dl" once its leading slashes are dropped, giving
    // <home>/Dl, and plain "$HOME" gives home itself. "$HOMEX" matches neither form and is
    // skipped.
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      auto home = home_dir();
      if (!home) continue;
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      p = rest.empty() ? *home : *home / rest;
    } else if (!value.empty() && value.front() == '/') {
      p = value;
    } else {
      continue;
    }
    // Later lines win, as when the file is sourced by a shell.
    found = p;
  }
  if (found) {
    std::string text = found->string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    found = text;
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  // A set HOME is used even when it is relative: it then gives nullopt and the password database
  // is not consulted.
  if (const char* h = std::getenv("HOME")) {
    std::filesystem::path p(h);
    if (!p.is_absolute()) return std::nullopt;
    return p;
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may report -1 when it has no limit, hence the 16384-byte fallback buffer.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result) {
    return std::nullopt;
  }
  if (!result->pw_dir || result->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(result->pw_dir);
}

std::optional<std::filesystem::path> config_home() {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<std::filesystem::path> data_home() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> state_home() {
  if (auto p = absolute_env("XDG_STATE_HOME")) return p;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "state";
}

std::optional<std::filesystem::path> download_dir() {
  if (auto config = config_home()) {
    if (auto p = user_dir(*config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR")) return p;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

}  // namespace xdg

namespace {

class XdgKnownFolders : public KnownFolders {
 public:
  std::optional<std::filesystem::path> roaming_app_data() const override {
    return xdg::config_home();
  }
  std::optional<std::filesystem::path> downloads() const override { return xdg::download_dir(); }
};

}  // namespace

std::unique_ptr<KnownFolders> KnownFolders::Create() { return std::make_unique<XdgKnownFolders>(); }

}  // namespace tovalin
