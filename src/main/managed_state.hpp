#pragma once

// The shell's managed state: at most one shared object per type, for the whole run.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tovalin {

// Thread-safe. Objects live as long as the state or their other owners.
class ManagedState {
 public:
  // Registers `object` under its type; false (and nothing changes) when that type
  // already has one.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lk(mu_);
    return objects_.emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // The object registered under T, or nullptr.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace tovalin
