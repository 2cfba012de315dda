#pragma once

// Showing a file in the desktop's file manager.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovalin {

// Called on the event-loop thread. `path` is never interpreted by a shell.
class FileReveal {
 public:
  // nullopt once the file manager was asked to show the file (or its folder), else the
  // system's error text.
  using Done = std::function<void(std::optional<std::string> error)>;

  virtual ~FileReveal() = default;

  // Returns at once, waiting for nobody; `done` is called exactly once, later, on the
  // event-loop thread.
  virtual void reveal(const std::string& path, Done done) = 0;

  static std::unique_ptr<FileReveal> Create();
};

}  // namespace tovalin
