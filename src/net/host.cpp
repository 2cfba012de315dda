/*
 * Keeps the shared host state: the live Config under config_mu and the panel's HostView under
 * view_mu. update copies the settings into the view, applies a change function from the change
 * namespace, keeps the last save failure visible and emits the whole view as JSON. apply_patch and
 * save change or write the settings and then go through update, so each change reaches the page as
 * one "host:state" event. The JSON is written by hand in fixed key order.
 */
#include "net/host.hpp"

#include <system_error>
#include <utility>

#include "common/json_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/data_protection.hpp"

namespace tovalin {

namespace {

constexpr const char* HOST_STATE_EVENT = "host:state";

void append_optional_text(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json_append_quoted(out, *v);
  } else {
    out += "null";
  }
}

void append_flag(std::string& out, bool v) { out += v ? "true" : "false"; }

void append_file(std::string& out, const ReceivedFile& f) {
  out += "{\"name\":";
  json_append_quoted(out, f.name);
  out += ",\"path\":";
  json_append_quoted(out, f.path);
  out += ",\"size\":";
  out += std::to_string(f.size);
  out += '}';
}

}  // namespace

std::string to_json(const ReceivedFile& f) {
  std::string out;
  append_file(out, f);
  return out;
}

std::string to_json(const HostView& v) {
  std::string out = "{\"id\":";
  out += v.id ? std::to_string(*v.id) : "null";
  out += ",\"online\":";
  append_flag(out, v.online);
  out += ",\"enabled\":";
  append_flag(out, v.enabled);
  out += ",\"server\":";
  json_append_quoted(out, v.server);
  out += ",\"passcode\":";
  json_append_quoted(out, v.passcode);
  out += ",\"auto_approve\":";
  append_flag(out, v.auto_approve);
  out += ",\"pending\":";
  append_optional_text(out, v.pending);
  out += ",\"viewer\":";
  append_flag(out, v.viewer);
  out += ",\"error\":";
  append_optional_text(out, v.error);
  out += ",\"files\":[";
  // A comma goes only between entries, so an empty list gives "files":[].
  for (std::size_t k = 0; k < v.files.size(); ++k) {
    if (k) out += ',';
    append_file(out, v.files[k]);
  }
  out += "]}";
  return out;
}

namespace change {

// The error is left in place so the panel still shows why the connection ended.
Fn offline() {
  return [](HostView& v) {
    v.online = false;
    v.viewer = false;
    v.pending.reset();
  };
}

Fn online() {
  return [](HostView& v) {
    v.online = true;
    v.error.reset();
  };
}

Fn set_error(std::string text) {
  return [text = std::move(text)](HostView& v) { v.error = text; };
}

Fn no_passcode() {
  return [](HostView& v) { v.error = NO_PASSCODE_TEXT; };
}

Fn join_pending(std::string address) {
  return [address = std::move(address)](HostView& v) { v.pending = address; };
}

Fn decided() {
  return [](HostView& v) { v.pending.reset(); };
}

Fn viewer_on() {
  return [](HostView& v) { v.viewer = true; };
}

Fn viewer_left() {
  return [](HostView& v) {
    v.viewer = false;
    v.pending.reset();
  };
}

Fn save_failed() {
  return [](HostView& v) { v.error = SAVE_FAILED_TEXT; };
}

}  // namespace change

std::shared_ptr<Host> Host::load(std::shared_ptr<AppHandle> app) {
  auto path = settings_path(app->app_config_dir());
  std::shared_ptr<DataProtection> protection = DataProtection::Create();
  return load(std::move(app), std::move(path), std::move(protection));
}

std::shared_ptr<Host> Host::load(std::shared_ptr<AppHandle> app, std::filesystem::path config_path,
                                 std::shared_ptr<DataProtection> protection) {
  auto host = std::make_shared<Host>();
  // Leftovers of an interrupted save are removed before the file is read.
  remove_stale_temporaries(config_path);
  host->config = read_settings(config_path, protection.get());
  // Both ends of the channel are stored on the host, so neither outlives it.
  auto [tx, rx] = make_channel<bool>();
  host->app = std::move(app);
  host->config_path = std::move(config_path);
  host->decide_tx = std::move(tx);
  host->decide_rx = std::move(rx);
  host->protection_ = std::move(protection);
  // `app` is set before this call, so the first state is emitted.
  host->update();
  return host;
}

HostView Host::update(const change::Fn& fn) {
  // The settings are copied while only config_mu is held, before view_mu is taken.
  const Config c = config_copy();
  HostView copy;
  {
    std::lock_guard lk(view_mu);
    view.id = c.id;
    view.enabled = c.enabled;
    view.server = c.server;
    view.passcode = c.passcode;
    view.auto_approve = c.auto_approve;
    if (fn) fn(view);
    // A change that clears the error still shows a pending save failure; for example, online()
    // resets the error, and this line puts the failure text back.
    if (!view.error) view.error = save_error_;
    copy = view;
  }
  // The event is emitted from the copy, after view_mu is released.
  if (app) app->emit(HOST_STATE_EVENT, to_json(copy));
  return copy;
}

HostView Host::apply_patch(const Patch& patch) {
  {
    std::lock_guard lk(config_mu);
    if (patch.server) {
      std::string cleaned = clean_server(*patch.server);
      if (cleaned != config.server) {
        config.server = std::move(cleaned);
        config.id.reset();
        config.secret.reset();
      }
    }
    if (patch.passcode) config.passcode = *patch.passcode;
    if (patch.auto_approve) config.auto_approve = *patch.auto_approve;
    if (patch.enabled) config.enabled = *patch.enabled;
  }
  save();
  changed.notify();
  // When the save just failed, clearing the error here is undone by update, which shows the save
  // failure instead.
  return update([](HostView& v) { v.error.reset(); });
}

std::vector<ReceivedFile> Host::files() {
  std::lock_guard lk(view_mu);
  return view.files;
}

void Host::add_file(ReceivedFile file) {
  update([file = std::move(file)](HostView& v) {
    // Newest first: a 21st file pushes the oldest entry off the end.
    v.files.insert(v.files.begin(), file);
    if (v.files.size() > MAX_LISTED_FILES) v.files.resize(MAX_LISTED_FILES);
  });
  if (app) app->show_main_window();
}

void Host::save() {
  std::optional<std::string> failure;
  {
    // Held from the copy to the end of the write, so the file holds the record copied
    // last; always taken before config_mu.
    std::lock_guard save_lock(save_mu_);
    const Config c = config_copy();
    // Without protection nothing is written, save_error_ is left as it is and no event is sent.
    if (!protection_) return;
    // A folder that could not be made is the cause of the write's failure that follows.
    std::error_code folder_ec;
    const auto folder = config_path.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, folder_ec);
    std::error_code ec;
    if (auto text = settings_text(c, *protection_, &ec)) {
      // A folder that could not be made is reported in place of the write error it caused.
      if (!replace_file(config_path, *text, &ec)) failure = (folder_ec ? folder_ec : ec).message();
    } else {
      failure = NO_PROTECTION_KEY_TEXT;
      if (ec) *failure += ": " + ec.message();
    }
    if (failure) failure = std::string(SETTINGS_NOT_SAVED_TEXT) + ": " + *failure;
    std::lock_guard lk(view_mu);
    // The same outcome as the last save, whether the same failure or success again, changes
    // nothing and sends no event.
    if (save_error_ == failure) return;
    // A good save clears the view's error only when that error is the old save failure, so other
    // errors such as SAVE_FAILED_TEXT stay.
    if (!failure && view.error == save_error_) view.error.reset();
    save_error_ = failure;
  }
  // The state is emitted after save_mu_ and view_mu are released.
  update();
}

Config Host::config_copy() {
  std::lock_guard lk(config_mu);
  return config;
}

void Host::with_config(const std::function<void(Config&)>& fn) {
  std::lock_guard lk(config_mu);
  fn(config);
}

}  // namespace tovalin
