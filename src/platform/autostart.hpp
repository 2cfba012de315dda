#pragma once

// The application's entry for starting at log-on.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin {

// Kept by the shell for the whole run; the page's commands call it on the event-loop
// thread, one call at a time. Every operation touches the system anew (no caching).
class Autostart {
 public:
  virtual ~Autostart() = default;

  // Whether the entry is in force; nullopt when that cannot be told.
  virtual std::optional<bool> is_enabled() = 0;
  // Writes the entry machine-wide when this process may, else for this user.
  // nullopt on success, else the system's error text.
  virtual std::optional<std::string> enable() = 0;
  // Removes both entries; the machine-wide one is left alone when access is refused.
  // A missing entry counts as removed. nullopt on success, else the system's error text.
  virtual std::optional<std::string> disable() = 0;

  // The component for the running executable, started with `args`; nullptr with
  // `error` set when the executable's path cannot be had.
  static std::unique_ptr<Autostart> Create(std::string_view name, std::vector<std::string> args,
                                           std::string& error);
};

}  // namespace tovalin
