#include "main/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tovalin {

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

std::unique_ptr<TrayIcon> TrayIcon::Create(const IconImage& image, std::string_view product_name,
                                           const TrayItems& items, OnItem on_item,
                                           std::string& error) {
  std::unique_ptr<TrayIcon> tray(new TrayIcon);
  // The indicator takes icons by file name: the image goes into this user's runtime folder,
  // else the cache folder, one file per process so that a second copy keeps its own; it is
  // removed when the event loop ends. Where neither folder takes it, the icon is named
  // after the product, for an installed icon theme to supply.
  std::string icon_name = "tovalin-tray-" + std::to_string(getpid());
  std::filesystem::path dir;
  GdkPixbuf* pb = pixbuf_of(image);
  for (const char* base : {g_get_user_runtime_dir(), g_get_user_cache_dir()}) {
    if (!pb || !base || !*base) continue;
    std::filesystem::path candidate = std::filesystem::path(base) / "tovalin";
    std::filesystem::path file = candidate / (icon_name + ".png");
    std::error_code ec;
    std::filesystem::create_directories(candidate, ec);
    if (gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr)) {
      dir = candidate;
      tray->image_file_ = file.string();
      break;
    }
  }
  if (pb) g_object_unref(pb);
  if (dir.empty()) {
    icon_name = std::string(product_name);
    std::fprintf(stderr, "tray icon: no folder takes its image; using the icon \"%s\"\n",
                 icon_name.c_str());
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
      dir.empty()
          ? app_indicator_new(id.c_str(), icon_name.c_str(),
                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
          : app_indicator_new_with_path(id.c_str(), icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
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
  if (!image_file_.empty()) std::remove(image_file_.c_str());
  image_file_.clear();
}

TrayIcon::~TrayIcon() {
  remove_image();
  if (indicator_) g_object_unref(indicator_);
}

}  // namespace tovalin
