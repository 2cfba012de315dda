#pragma once

#include <memory>

namespace tovalin {

// Operations are declared by the component's implementation.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
};

}  // namespace tovalin
