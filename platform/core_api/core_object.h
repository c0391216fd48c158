// The handle every platform-side API object holds: one reference to a core object, released
// once when the object goes.
#pragma once

#include <cstdint>
#include <utility>

namespace orvane::core_api {

// Marks an object that owns no core object (for subclasses and substitutes in tests).
struct NoHandle {};
// Marks the adoption of the one reference a handle carries.
struct UnsafeFromHandle {};

// `Flat` names the object's flat clone and free functions.
template <typename Flat>
class CoreHandle {
 public:
  CoreHandle(UnsafeFromHandle, std::uint64_t handle) : handle_(handle) {}
  explicit CoreHandle(NoHandle) {}
  CoreHandle(const CoreHandle&) = delete;
  CoreHandle& operator=(const CoreHandle&) = delete;
  ~CoreHandle() {
    if (handle_ != 0) Flat::free(handle_);
  }

  std::uint64_t handle() const { return handle_; }
  // A new reference to the same core object, for passing to a call that consumes it.
  std::uint64_t cloneHandle() const { return Flat::clone(handle_); }

 private:
  std::uint64_t handle_ = 0;
};

}  // namespace orvane::core_api
