#include <gio/gio.h>

#include "platform/file_reveal.hpp"

namespace tovalin {

namespace {

// A file manager that owns the name answers within this bound; past it the folder is
// opened instead, so a hung bus cannot hold up the window for long.
constexpr int SHOW_ITEMS_TIMEOUT_MS = 2000;

// The file manager interface of freedesktop.org first, else the folder by xdg-open.
class LinuxFileReveal : public FileReveal {
 public:
  std::optional<std::string> reveal(const std::string& path) override {
    if (show_items(path)) return std::nullopt;
    return open_folder(path);
  }

 private:
  static bool show_items(const std::string& path) {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) {
      g_clear_error(&e);
      return false;
    }
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    bool ok = false;
    if (uri) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
          "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
          G_DBUS_CALL_FLAGS_NONE, SHOW_ITEMS_TIMEOUT_MS, nullptr, &e);
      ok = reply != nullptr;
      if (reply) g_variant_unref(reply);
      g_clear_error(&e);
      g_free(uri);
    }
    g_object_unref(bus);
    return ok;
  }

  // An argument vector, never a command line: the path cannot change what is run.
  static std::optional<std::string> open_folder(const std::string& path) {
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
};

}  // namespace

std::unique_ptr<FileReveal> FileReveal::Create() { return std::make_unique<LinuxFileReveal>(); }

}  // namespace tovalin
