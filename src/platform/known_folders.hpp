#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace tovalin {

// The user's known folders. Each lookup reads the environment and the user's folder
// settings anew and can fail (nullopt: no usable home folder); callers then use
// their own relative fallbacks. Thread-safe.
class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // Roaming application data ($XDG_CONFIG_HOME, else ~/.config).
  virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;
  // Downloads (the XDG Downloads folder, else ~/Downloads).
  virtual std::optional<std::filesystem::path> downloads() const = 0;

  static std::unique_ptr<KnownFolders> Create();
};

}  // namespace tovalin
