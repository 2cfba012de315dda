#pragma once

#include <memory>

namespace tovalin {

// Operations are declared by the component's implementation.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
};

}  // namespace tovalin
