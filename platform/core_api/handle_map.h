// Odd handles (1, 3, 5, ...) for objects the platform hands to the core, under one short lock
// that is never held across a call into either side.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/core_api/core_internal_error.h"

namespace orvane::core_api {

[[noreturn]] void fatalError(std::string_view message);

template <typename T>
class HandleMap {
 public:
  std::uint64_t insert(T object) {
    std::lock_guard guard(lock_);
    const std::uint64_t handle = issue();
    map_.emplace(handle, std::move(object));
    return handle;
  }

  // A copy of the object under `handle`, or nothing when it is stale.
  std::optional<T> get(std::uint64_t handle) {
    std::lock_guard guard(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // The same object under a new handle.
  std::uint64_t clone(std::uint64_t handle) {
    std::lock_guard guard(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) throw CoreInternalError(CoreInternalError::Case::unexpectedStaleHandle);
    T copy = it->second;
    const std::uint64_t fresh = issue();
    map_.emplace(fresh, std::move(copy));
    return fresh;
  }

  T remove(std::uint64_t handle) {
    std::lock_guard guard(lock_);
    auto it = map_.find(handle);
    if (it == map_.end()) throw CoreInternalError(CoreInternalError::Case::unexpectedStaleHandle);
    T object = std::move(it->second);
    map_.erase(it);
    return object;
  }

  std::size_t size() {
    std::lock_guard guard(lock_);
    return map_.size();
  }

 private:
  // Under the lock. Handles are never reused; running out of them stops the process.
  std::uint64_t issue() {
    const std::uint64_t handle = current_;
    if (current_ > std::numeric_limits<std::uint64_t>::max() - 2) {
      fatalError("handle map ran out of handles");
    }
    current_ += 2;
    return handle;
  }

  std::mutex lock_;
  std::unordered_map<std::uint64_t, T> map_;
  std::uint64_t current_ = 1;
};

}  // namespace orvane::core_api
