#pragma once

// XDG autostart: <folder>/<name>.desktop, machine-wide in /etc/xdg/autostart, per user in
// $XDG_CONFIG_HOME/autostart. The per-user file, when present, is the one in force.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.hpp"

namespace tovalin {

inline constexpr const char* SYSTEM_AUTOSTART_DIR = "/etc/xdg/autostart";

class XdgAutostart : public Autostart {
 public:
  // `user_dir` may be empty when the user's configuration folder is unknown; the
  // per-user entry is then neither written nor looked at.
  XdgAutostart(std::string name, std::string exec_path, std::vector<std::string> args,
               std::filesystem::path system_dir, std::filesystem::path user_dir);

  std::optional<bool> is_enabled() override;
  std::optional<std::string> enable() override;
  std::optional<std::string> disable() override;

  // The whole text of the entry that enable() writes.
  std::string entry_text() const;

 private:
  std::string name_;
  std::string exec_path_;
  std::vector<std::string> args_;
  std::filesystem::path system_file_;
  std::filesystem::path user_file_;
};

// One argument of an Exec line: quoted as the desktop-entry format requires when it holds
// a reserved character, with "%" doubled. Not yet escaped as a key-file string.
std::string desktop_exec_arg(std::string_view arg);

}  // namespace tovalin
