// One shared object per path while any holder keeps it: the registry holds weak references only,
// prunes dead entries on every lookup, and creates the object when none is alive.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace orvane::profile {

template <typename T>
class SharedRegistry {
 public:
  std::shared_ptr<T> get(const std::filesystem::path& key) {
    std::lock_guard guard(mutex_);
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = entries_[key];
    auto shared = slot.lock();
    if (!shared) {
      shared = std::make_shared<T>();
      slot = shared;
    }
    return shared;
  }

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<T>> entries_;
};

}  // namespace orvane::profile
