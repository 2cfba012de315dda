#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovalin {

// The desktop shell as the core sees it. Implemented by the shell in src/main and by
// a recording fake for unit tests. Every operation may be called from any thread; the
// shell posts window work to its event loop. Failures are ignored by the callers.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers `event` with a JSON payload to every listener of the page.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Finds the window "main"; when it exists shows it, then gives it the keyboard
  // focus. False when there is no such window.
  virtual bool show_main_window() = 0;

  // The application's configuration folder: roaming application data joined with
  // the application identifier. nullopt when it cannot be resolved.
  virtual std::optional<std::filesystem::path> app_config_dir() const = 0;

  // The user's Downloads folder, or nullopt when it cannot be resolved.
  virtual std::optional<std::filesystem::path> downloads_dir() const = 0;
};

}  // namespace tovalin
