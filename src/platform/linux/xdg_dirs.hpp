#pragma once

// XDG base folders as the freedesktop.org specification defines them. Every lookup
// reads the environment anew (no caching), so each call sees the current values.

#include <filesystem>
#include <optional>

namespace tovalin::xdg {

// $HOME when set (it must then be absolute), else the password database entry.
std::optional<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> config_home();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> data_home();
// $XDG_STATE_HOME when absolute, else ~/.local/state.
std::optional<std::filesystem::path> state_home();
// XDG_DOWNLOAD_DIR from <config home>/user-dirs.dirs, else ~/Downloads.
std::optional<std::filesystem::path> download_dir();

}  // namespace tovalin::xdg
