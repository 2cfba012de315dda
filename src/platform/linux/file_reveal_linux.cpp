#include <gio/gio.h>

#include "platform/file_reveal.hpp"

namespace tovalin {

namespace {

// Nothing waits for the answer; past this the call is reported as failed.
constexpr int SHOW_ITEMS_TIMEOUT_MS = 10000;

struct Request {
  std::string path;
  FileReveal::Done done;
};

// An argument vector, never a command line: the path cannot change what is run.
std::optional<std::string> open_folder(const std::string& path) {
  gchar* folder = g_path_get_dirname(path.c_str());
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), folder, nullptr};
  GError* e = nullptr;
  GPid pid = 0;
  std::optional<std::string> error;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &e)) {
    error = e->message;
    g_error_free(e);
  } else {
    // Reaped by the main context so no zombie is left; the result is not looked at.
    g_child_watch_add(
        pid, [](GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }, nullptr);
  }
  g_free(folder);
  return error;
}

// Only when nobody serves the interface is the folder opened instead: after a slow or
// failed answer the file manager may still show the file, and a second window is not
// wanted.
bool service_absent(const GError* e) {
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

void finish(Request* r, std::optional<std::string> error) {
  r->done(std::move(error));
  delete r;
}

void on_reply(GObject* bus, GAsyncResult* res, gpointer data) {
  auto* r = static_cast<Request*>(data);
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), res, &e);
  if (reply) {
    g_variant_unref(reply);
    return finish(r, std::nullopt);
  }
  std::optional<std::string> error =
      service_absent(e) ? open_folder(r->path) : std::optional<std::string>(e->message);
  g_error_free(e);
  finish(r, std::move(error));
}

void on_bus(GObject*, GAsyncResult* res, gpointer data) {
  auto* r = static_cast<Request*>(data);
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &e);
  if (!bus) {
    g_clear_error(&e);
    return finish(r, open_folder(r->path));
  }
  gchar* uri = g_filename_to_uri(r->path.c_str(), nullptr, nullptr);
  if (!uri) {
    g_object_unref(bus);
    return finish(r, open_folder(r->path));
  }
  const gchar* uris[] = {uri, nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         SHOW_ITEMS_TIMEOUT_MS, nullptr, on_reply, r);
  g_free(uri);
  g_object_unref(bus);
}

// The file manager interface of freedesktop.org over the session bus, asked without
// waiting; the folder by xdg-open only where no file manager serves it.
class LinuxFileReveal : public FileReveal {
 public:
  void reveal(const std::string& path, Done done) override {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Request{path, std::move(done)});
  }
};

}  // namespace

std::unique_ptr<FileReveal> FileReveal::Create() { return std::make_unique<LinuxFileReveal>(); }

}  // namespace tovalin
