#pragma once

// The shared host object: settings, the state shown by the host panel, the
// settings-changed signal and the allow/deny channel.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/received_files.hpp"
#include "common/channel.hpp"
#include "common/signal.hpp"
#include "net/config.hpp"
#include "platform/app_handle.hpp"

namespace tovalin {

class DataProtection;

inline constexpr std::size_t MAX_LISTED_FILES = 20;

// What the host panel shows. Never holds the device secret; `files` lives in memory
// only, newest first.
struct HostView {
  std::optional<std::uint32_t> id;
  bool online = false;
  bool enabled = false;
  std::string server;
  std::string passcode;
  bool auto_approve = false;
  std::optional<std::string> pending;
  bool viewer = false;
  std::optional<std::string> error;
  std::vector<ReceivedFile> files;
};

// Compact JSON in key order, as carried by "host:state" and returned to the page.
std::string to_json(const HostView& v);
std::string to_json(const ReceivedFile& f);

inline constexpr const char* NO_PASSCODE_TEXT = "задайте пасскод — без него подключиться нельзя";
inline constexpr const char* SAVE_FAILED_TEXT =
    "не удалось сохранить файл (слишком большой или недоступна папка загрузок)";
// The panel's error while the settings file does not hold the live settings; the
// cause follows after ": ".
inline constexpr const char* SETTINGS_NOT_SAVED_TEXT = "настройки не сохранены";
inline constexpr const char* NO_PROTECTION_KEY_TEXT = "нет ключа для защиты пасскода";

// The named changes of Host::update. Each runs under the view lock, after the
// settings were copied into the view.
namespace change {
using Fn = std::function<void(HostView&)>;
// online = viewer = false, pending = null; the error stays visible.
Fn offline();
// online = true, error = null.
Fn online();
Fn set_error(std::string text);
// error = NO_PASSCODE_TEXT.
Fn no_passcode();
// pending = address (viewer is left as it is).
Fn join_pending(std::string address);
// pending = null.
Fn decided();
Fn viewer_on();
// viewer = false, pending = null.
Fn viewer_left();
// error = SAVE_FAILED_TEXT.
Fn save_failed();
}  // namespace change

// The one shared host object. Made by load() on the event-loop thread, then shared by
// the shell, the relay loop and the received-file tasks; every method may be called
// from any thread. `config_mu` and `view_mu` are never held together (config first
// when both are needed) and no lock is held while emitting or writing the file.
class Host : public std::enable_shared_from_this<Host> {
 public:
  // Reads the settings at settings_path(app->app_config_dir()) with the platform's
  // data protection (never fails), makes the allow/deny channel and emits the first
  // "host:state". Writes nothing; only removes what a crashed save left behind.
  static std::shared_ptr<Host> load(std::shared_ptr<AppHandle> app);
  // As load(), with an explicit path and protection (tests, tools). A null
  // `protection` reads values as stored and makes save() write nothing.
  static std::shared_ptr<Host> load(std::shared_ptr<AppHandle> app,
                                    std::filesystem::path config_path,
                                    std::shared_ptr<DataProtection> protection);

  // Copies the settings into the view, applies `fn` under the view lock, emits
  // "host:state" with the whole view and returns the copy. While the last save
  // failed, an error cleared by `fn` shows that failure instead. Never call it while
  // holding `config_mu` or `view_mu`.
  HostView update(const change::Fn& fn = {});
  // update() with no change (host_get).
  HostView snapshot() { return update(); }
  // host_save: stores the patch (a differing cleaned server clears id and secret),
  // saves, fires `changed`, then clears the error. Call without holding a lock.
  HostView apply_patch(const Patch& patch);
  // Copy of the listed received files, newest first.
  std::vector<ReceivedFile> files();
  // Lists `file` first (at most MAX_LISTED_FILES kept), then shows and focuses the
  // window "main"; a missing window is ignored.
  void add_file(ReceivedFile file);
  // Writes the settings file. A fault changes no setting; it is kept as the panel's
  // error (SETTINGS_NOT_SAVED_TEXT and the cause) until a save succeeds, and shown at
  // once. Overlapping saves are serialised: the file ends up holding the record
  // copied last, whole. Never call it while holding `config_mu` or `view_mu`.
  void save();

  // Copy of the live settings under the config lock.
  Config config_copy();
  // Runs `fn` on the live settings under the config lock (no waiting inside).
  void with_config(const std::function<void(Config&)>& fn);

  std::shared_ptr<AppHandle> app;
  // Fixed at load.
  std::filesystem::path config_path;
  // host_decide sends the user's answer (true = allow); both ends live as long as the
  // Host, so a send never fails.
  Sender<bool> decide_tx;

  // Whoever changes `id` or `secret` here calls save() afterwards, without the lock.
  std::mutex config_mu;
  Config config;
  std::mutex view_mu;
  HostView view;

  // Fired by apply_patch; waited on by the relay loop or the relay session.
  Signal changed;

  // Only the relay session takes this lock, for single non-waiting tries; it then waits
  // through the channel's waker, never while holding it.
  std::mutex decide_rx_mu;
  Receiver<bool> decide_rx;

 private:
  // Why the file is behind the live settings, under `view_mu`; empty after a good save.
  std::optional<std::string> save_error_;
  std::shared_ptr<DataProtection> protection_;
  std::mutex save_mu_;
};

}  // namespace tovalin
