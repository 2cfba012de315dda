#include "main/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace tovalin {

namespace {

// The image file of this process's icon, for removal from a signal handler: the path is
// written before the flag is set, and neither changes while the flag is set.
char image_path[PATH_MAX];
std::atomic<bool> image_path_set{false};

void publish_image_path(const std::string& path) {
  image_path_set = false;
  if (path.size() >= sizeof image_path) return;
  std::memcpy(image_path, path.c_str(), path.size() + 1);
  image_path_set = true;
}

constexpr const char* ICON_THEME = "hicolor";  // the theme every lookup falls back to

// The icon theme folders a user may write, in the order icon lookups search them: the
// data folder's icons, then the older ~/.icons.
std::vector<std::filesystem::path> user_icon_folders() {
  std::vector<std::filesystem::path> out;
  const char* data = g_get_user_data_dir();
  if (data && *data) out.push_back(std::filesystem::path(data) / "icons");
  const char* home = g_get_home_dir();
  if (home && *home) out.push_back(std::filesystem::path(home) / ".icons");
  return out;
}

constexpr std::string_view IMAGE_PREFIX = "tovalin-tray-";
constexpr std::string_view IMAGE_SUFFIX = ".png";
// Entries of a folder looked at for pictures left behind.
constexpr std::size_t MAX_SCAN = 4096;

// The short name the kernel keeps for process `pid` ("self" for this one), or nothing.
std::optional<std::string> command_name(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  char buf[64] = {};
  in.read(buf, sizeof buf - 1);
  std::string name(buf, static_cast<std::size_t>(in.gcount()));
  if (name.empty()) return std::nullopt;
  if (name.back() == '\n') name.pop_back();
  return name;
}

// Whether the picture named for `pid` may belong to an agent that still runs: the process
// lives and runs this program, or it cannot be told.
bool may_be_running(pid_t pid, const std::string& own_name) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  auto name = command_name(std::to_string(pid));
  return !name || *name == own_name;
}

// Removes from `folder` the pictures of agents that ended without removing theirs (killed,
// or gone with their session): each is named for its agent's process ID.
void remove_left_images(const std::filesystem::path& folder) {
  auto own_name = command_name("self");
  if (!own_name) return;
  std::error_code ec;
  std::size_t seen = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator() && seen < MAX_SCAN;
       it.increment(ec), ++seen) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(IMAGE_PREFIX) || !name.ends_with(IMAGE_SUFFIX)) continue;
    const std::string digits = name.substr(
        IMAGE_PREFIX.size(), name.size() - IMAGE_PREFIX.size() - IMAGE_SUFFIX.size());
    pid_t pid = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() || pid <= 0 ||
        pid == getpid() || may_be_running(pid, *own_name)) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace

GdkPixbuf* pixbuf_of(const IconImage& image) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
  if (!pb) return nullptr;
  int stride = gdk_pixbuf_get_rowstride(pb);
  guint8* px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(px + static_cast<std::ptrdiff_t>(stride) * y,
                image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4,
                static_cast<std::size_t>(image.width) * 4);
  }
  return pb;
}

std::unique_ptr<TrayIcon> TrayIcon::Create(const IconImage& image, const TrayItems& items,
                                           OnItem on_item, std::string& error) {
  std::unique_ptr<TrayIcon> tray(new TrayIcon);
  // The indicator is given only an icon name, one per process so that a second copy keeps
  // its own. A folder handed to the indicator would go through its walk of the icon
  // theme's search path, which reads past the path's end.
  const std::string icon_name = std::string(IMAGE_PREFIX) + std::to_string(getpid());
  GdkPixbuf* pb = pixbuf_of(image);
  if (!pb) {
    error = "tray icon: cannot make its image";
    return nullptr;
  }
  // This process finds the picture under that name without any file: the icon drawn in
  // the notification area here is always the program's own.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_icon_theme_add_builtin_icon(icon_name.c_str(), image.width, pb);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // A notification-area service is another process: it finds the picture as a theme icon
  // of this user. Removed again when the process ends.
  std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
  for (const std::filesystem::path& icons : user_icon_folders()) {
    remove_left_images(icons / ICON_THEME / size / "apps");
  }
  for (const std::filesystem::path& icons : user_icon_folders()) {
    std::filesystem::path folder = icons / ICON_THEME / size / "apps";
    std::filesystem::path file = folder / (icon_name + std::string(IMAGE_SUFFIX));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Published before the file exists, so that a signal in between leaves nothing.
    publish_image_path(file.string());
    tray->image_file_ = file.string();
    if (gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr)) break;
    tray->remove_image();
  }
  g_object_unref(pb);
  if (tray->image_file_.empty()) {
    std::fprintf(stderr, "tray icon: no icon folder takes its image; only this process shows it\n");
  }

  GtkWidget* menu = gtk_menu_new();
  tray->on_item_ = std::move(on_item);
  for (const auto& [id, label] : items) {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    g_object_set_data_full(G_OBJECT(item), "tovalin-id", g_strdup(id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                       auto* tray = static_cast<TrayIcon*>(self);
                       std::string chosen =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(it), "tovalin-id"));
                       if (tray->on_item_) tray->on_item_(chosen);
                     }),
                     tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  std::string id = "tovalin-" + std::to_string(getpid());
  AppIndicator* indicator =
      app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    error = "tray icon: the notification area refused it";
    return nullptr;
  }
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->indicator_ = G_OBJECT(indicator);
  return tray;
}

void TrayIcon::remove_image() {
  image_path_set = false;
  if (!image_file_.empty()) std::remove(image_file_.c_str());
  image_file_.clear();
}

void TrayIcon::remove_image_now() {
  if (image_path_set) unlink(image_path);
}

TrayIcon::~TrayIcon() {
  remove_image();
  if (indicator_) g_object_unref(indicator_);
}

}  // namespace tovalin
