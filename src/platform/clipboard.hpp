#pragma once

#include <memory>

namespace tovalin {

// Operations are declared by the component's implementation.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
};

}  // namespace tovalin
