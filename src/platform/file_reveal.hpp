#pragma once

#include <memory>

namespace tovalin {

// Operations are declared by the component's implementation.
class FileReveal {
 public:
  virtual ~FileReveal() = default;
};

}  // namespace tovalin
