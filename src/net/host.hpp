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

#include "common/channel.hpp"
#include "common/signal.hpp"
#include "net/config.hpp"
#include "platform/app_handle.hpp"

namespace tovalin {

class DataProtection;

struct ReceivedFile {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
};

inline constexpr std::size_t MAX_LISTED_FILES = 20;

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

// The named changes of Host::update. Each runs under the view lock, after the
// settings were copied into the view.
namespace change {
using Fn = std::function<void(HostView&)>;
Fn offline();
Fn online();
Fn set_error(std::string text);
Fn no_passcode();
Fn join_pending(std::string address);
Fn decided();
Fn viewer_on();
Fn viewer_left();
Fn save_failed();
}  // namespace change

class Host : public std::enable_shared_from_this<Host> {
 public:
  // Reads the settings (never fails) and emits the first "host:state".
  static std::shared_ptr<Host> load(std::shared_ptr<AppHandle> app);
  // As load(), with an explicit path and protection (tests, tools).
  static std::shared_ptr<Host> load(std::shared_ptr<AppHandle> app, std::filesystem::path config_path,
                                    std::shared_ptr<DataProtection> protection);

  // Copies the settings into the view, applies `fn` under the view lock, emits
  // "host:state" with the whole view and returns the copy. Never call it while
  // holding `config_mu` or `view_mu`.
  HostView update(const change::Fn& fn = {});
  HostView snapshot() { return update(); }
  HostView apply_patch(const Patch& patch);
  std::vector<ReceivedFile> files();
  void add_file(ReceivedFile file);
  // Writes the settings file; faults are ignored. Overlapping saves are serialised.
  void save();

  // Copy of the live settings under the config lock.
  Config config_copy();
  // Runs `fn` on the live settings under the config lock (no waiting inside).
  void with_config(const std::function<void(Config&)>& fn);

  std::shared_ptr<AppHandle> app;
  std::filesystem::path config_path;
  Sender<bool> decide_tx;

  std::mutex config_mu;
  Config config;
  std::mutex view_mu;
  HostView view;

  Signal changed;

  // Only the relay session takes this lock (it is held across waits there).
  std::mutex decide_rx_mu;
  Receiver<bool> decide_rx;

 private:
  std::shared_ptr<DataProtection> protection_;
  std::mutex save_mu_;
};

}  // namespace tovalin
