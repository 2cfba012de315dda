#pragma once

#include <memory>

namespace tovalin {

// Operations are declared by the component's implementation.
class Autostart {
 public:
  virtual ~Autostart() = default;
};

}  // namespace tovalin
