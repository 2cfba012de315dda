#pragma once

// What the page may ask of the shell beyond the program's own commands.

#include <span>
#include <string_view>

#include "app/app_config.hpp"

namespace tovalin {

// The grants of the configuration, resolved once; immutable and safe from any thread.
class GrantTable {
 public:
  explicit GrantTable(std::span<const Grant> grants) : grants_(grants) {}

  // True when `op` ("group:operation") is granted to the window `label` and the caller
  // is the application's own content; a page from any other origin is granted nothing.
  bool allows(std::string_view label, std::string_view op, bool own_content) const;

 private:
  std::span<const Grant> grants_;
};

// The window-name pattern syntax of the grants: "*" matches any run of characters, "?"
// any one character, everything else itself.
bool window_pattern_matches(std::string_view pattern, std::string_view label);

}  // namespace tovalin
