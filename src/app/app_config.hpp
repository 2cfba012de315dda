#pragma once

// The application's fixed configuration, generated at build time from app-config/app.json.

#include <span>
#include <string_view>

namespace tovalin {

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view url;  // start page, relative to the application's own content
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorated = true;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool drag_drop = true;
};

// One granted shell operation ("group:operation") for the windows named by the pattern.
struct Grant {
  std::string_view window;
  std::string_view op;
};

struct AppConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view company;
  std::span<const WindowConfig> windows;
  std::span<const Grant> grants;
  std::span<const int> icon_sizes;  // of the embedded icons, ascending
  std::string_view config_folder;   // app-config on the build machine; not read at run time
};

// Immutable, valid for the whole process.
const AppConfig& app_config();

}  // namespace tovalin
