/*
 * Manages an XDG autostart .desktop entry for the running executable, in a system folder and a
 * per-user folder. enable() writes to the system folder and falls back to the user folder only
 * when access is refused. disable() removes both, passing over a refusal on the system one.
 * is_enabled() lets the user entry decide and consults the system entry only when the user one is
 * missing. An empty folder leaves its file path empty, which the helpers treat as no entry.
 */
#include "platform/linux/autostart_xdg.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/xdg_dirs.hpp"

namespace tovalin {

namespace {

constexpr const char* GROUP = "Desktop Entry";

// Read-only and permission errors count as refusal, which lets a write or removal in the system
// folder give way to the user folder.
bool access_refused(int err) { return err == EACCES || err == EPERM || err == EROFS; }

bool access_refused(const GError* e) {
  return e->domain == G_FILE_ERROR &&
         (e->code == G_FILE_ERROR_ACCES || e->code == G_FILE_ERROR_PERM ||
          e->code == G_FILE_ERROR_ROFS);
}

std::string take_message(GError* e) {
  // Copies the message before freeing, and also accepts a null error.
  std::string text = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return text;
}

// nullopt when the entry is missing, else whether it reads as disabled; `error` is set
// when it exists but cannot be read.
std::optional<bool> marked_disabled(const std::filesystem::path& file, std::string& error) {
  // An empty path stands for a folder that was not configured.
  if (file.empty()) return std::nullopt;
  GKeyFile* kf = g_key_file_new();
  GError* e = nullptr;
  std::optional<bool> result;
  if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, &e)) {
    auto flag = [&](const char* key, bool fallback) {
      GError* ke = nullptr;
      gboolean v = g_key_file_get_boolean(kf, GROUP, key, &ke);
      if (ke) {
        g_error_free(ke);
        return fallback;
      }
      return static_cast<bool>(v);
    };
    // Disabled when Hidden is true or X-GNOME-Autostart-enabled is false; a key that is missing or
    // not a boolean takes its fallback, so a file with neither key reads as enabled.
    result = flag("Hidden", false) || !flag("X-GNOME-Autostart-enabled", true);
  } else if (!(e->domain == G_FILE_ERROR && e->code == G_FILE_ERROR_NOENT)) {
    error = take_message(e);
    e = nullptr;
  }
  if (e) g_error_free(e);
  g_key_file_free(kf);
  return result;
}

// nullopt when removed or already missing; else errno.
std::optional<int> remove_file(const std::filesystem::path& file) {
  // errno is read right after g_unlink fails; a file already gone counts as removed.
  if (file.empty() || g_unlink(file.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return errno;
}

// Writes atomically, creating the folder when needed. nullptr on success, else the
// error, which the caller frees.
GError* write_entry(const std::filesystem::path& file, const std::string& text) {
  if (g_mkdir_with_parents(file.parent_path().c_str(), 0755) != 0) {
    int err = errno;
    return g_error_new(G_FILE_ERROR, g_file_error_from_errno(err), "%s: %s",
                       file.parent_path().c_str(), g_strerror(err));
  }
  GError* e = nullptr;
  // g_file_set_contents writes through a temporary file and renames it, so a reader never sees a
  // half-written entry.
  g_file_set_contents(file.c_str(), text.data(), static_cast<gssize>(text.size()), &e);
  return e;
}

}  // namespace

std::string desktop_exec_arg(std::string_view arg) {
  std::string doubled;
  for (char c : arg) {
    doubled += c;
    // Percent signs are doubled first, since a single % in Exec starts a field code.
    if (c == '%') doubled += '%';
  }
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // Quoting is skipped only for a non-empty argument free of reserved characters; a b% becomes a
  // b%% and then, because of its space, is wrapped in double quotes.
  if (!arg.empty() && arg.find_first_of(reserved) == std::string_view::npos) return doubled;
  std::string quoted = "\"";
  for (char c : doubled) {
    // Inside double quotes these four characters keep their meaning, so each gets a backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

XdgAutostart::XdgAutostart(std::string name, std::string exec_path, std::vector<std::string> args,
                           std::filesystem::path system_dir, std::filesystem::path user_dir)
    : name_(std::move(name)), exec_path_(std::move(exec_path)), args_(std::move(args)) {
  std::string file = name_ + ".desktop";
  if (!system_dir.empty()) system_file_ = system_dir / file;
  if (!user_dir.empty()) user_file_ = user_dir / file;
}

std::string XdgAutostart::entry_text() const {
  std::string exec = desktop_exec_arg(exec_path_);
  for (const auto& a : args_) exec += " " + desktop_exec_arg(a);
  GKeyFile* kf = g_key_file_new();
  g_key_file_set_string(kf, GROUP, "Type", "Application");
  g_key_file_set_string(kf, GROUP, "Version", "1.0");
  g_key_file_set_string(kf, GROUP, "Name", name_.c_str());
  // Key-file string escaping on top of the Exec quoting, as the format layers them.
  g_key_file_set_string(kf, GROUP, "Exec", exec.c_str());
  g_key_file_set_string(kf, GROUP, "Terminal", "false");
  g_key_file_set_string(kf, GROUP, "X-GNOME-Autostart-enabled", "true");
  gsize len = 0;
  gchar* data = g_key_file_to_data(kf, &len, nullptr);
  std::string text(data, len);
  g_free(data);
  g_key_file_free(kf);
  return text;
}

std::optional<bool> XdgAutostart::is_enabled() {
  std::string error;
  auto user = marked_disabled(user_file_, error);
  // An unreadable user entry makes the state unknown.
  if (!error.empty()) return std::nullopt;
  // A readable user entry decides alone, overriding the system entry.
  if (user) return !*user;
  auto system = marked_disabled(system_file_, error);
  if (!error.empty()) return std::nullopt;
  // With both entries missing, the autostart reads as disabled.
  return system && !*system;
}

std::optional<std::string> XdgAutostart::enable() {
  std::string text = entry_text();
  if (!system_file_.empty()) {
    GError* e = write_entry(system_file_, text);
    if (!e) return std::nullopt;
    // Only refusal falls through to the user folder; any other failure is reported as is.
    if (!access_refused(e)) return take_message(e);
    g_error_free(e);
  }
  if (user_file_.empty()) return "no folder for the per-user autostart entry";
  if (GError* e = write_entry(user_file_, text)) return take_message(e);
  return std::nullopt;
}

std::optional<std::string> XdgAutostart::disable() {
  // A system entry this process may not remove is left in place, and removal goes on with the user
  // entry.
  if (auto err = remove_file(system_file_); err && !access_refused(*err)) {
    return system_file_.string() + ": " + std::strerror(*err);
  }
  if (auto err = remove_file(user_file_)) return user_file_.string() + ": " + std::strerror(*err);
  return std::nullopt;
}

std::unique_ptr<Autostart> Autostart::Create(std::string_view name, std::vector<std::string> args,
                                             std::string& error) {
  std::error_code ec;
  // /proc/self/exe is the kernel's link to the running executable, so the entry starts this binary
  // from wherever it was installed.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    error = "cannot find the path of the running executable: " + ec.message();
    return nullptr;
  }
  std::filesystem::path user_dir;
  // Without a config home the user path stays empty, and enable() then reports that there is no
  // per-user folder unless the system write succeeds.
  if (auto home = xdg::config_home()) user_dir = *home / "autostart";
  return std::make_unique<XdgAutostart>(std::string(name), exe.string(), std::move(args),
                                        SYSTEM_AUTOSTART_DIR, user_dir);
}

}  // namespace tovalin
