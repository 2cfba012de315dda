#pragma once

// Showing a file in the desktop's file manager.

#include <memory>
#include <optional>
#include <string>

namespace tovalin {

// Called on the event-loop thread. Starts the file manager and returns without waiting
// for it; `path` is never interpreted by a shell.
class FileReveal {
 public:
  virtual ~FileReveal() = default;

  // nullopt once the file manager was asked to show the file (or its folder), else the
  // system's error text.
  virtual std::optional<std::string> reveal(const std::string& path) = 0;

  static std::unique_ptr<FileReveal> Create();
};

}  // namespace tovalin
