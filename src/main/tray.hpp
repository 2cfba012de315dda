#pragma once

// The tray icon of the process: an indicator with a menu of (id, label) items, its
// picture taken from the application's icon and installed as a theme icon of this user.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_context.hpp"

namespace tovalin {

// A new pixbuf with the image's pixels (the caller owns it), or nullptr.
GdkPixbuf* pixbuf_of(const IconImage& image);

using TrayItems = std::vector<std::pair<std::string, std::string>>;

// Made, used and destroyed on the GTK main thread. The notification area keeps the icon
// while this object lives.
class TrayIcon {
 public:
  using OnItem = std::function<void(const std::string& id)>;

  // Puts the icon into the notification area; `on_item` gets the id of the chosen item.
  // Its image goes under the user's icon folders (the data folder's, else ~/.icons) for
  // a notification-area service to find; where neither takes it, only this process has
  // the picture. One icon per process. On failure gives the cause and no icon.
  static std::unique_ptr<TrayIcon> Create(const IconImage& image, const TrayItems& items,
                                          OnItem on_item, std::string& error);

  // Removes the image file written for the icon, if any. GTK thread.
  void remove_image();
  // The same, async-signal-safe: for a signal handler or a handler that ends the process
  // at once. Any thread.
  static void remove_image_now();

  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon();

 private:
  TrayIcon() = default;

  GObject* indicator_ = nullptr;
  std::string image_file_;
  OnItem on_item_;
};

}  // namespace tovalin
