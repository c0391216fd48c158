#include "core/base/object_ref.h"

#include <mutex>
#include <unordered_map>

namespace orvane {
namespace {

// Every live handle and its kind. Consulted on each crossing of a handle, so that a stale or
// foreign value is refused instead of dereferenced; a leaf lock held for one lookup only.
struct Registry {
  std::mutex lock;
  std::unordered_map<std::uint64_t, detail::ObjectHeader*> live;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::uint64_t handle_of(detail::ObjectHeader* header) {
  return reinterpret_cast<std::uint64_t>(reinterpret_cast<char*>(header) + detail::kHeaderSpace);
}

// Under the registry lock: the live header for `handle`, checked against `kind`.
tl::expected<detail::ObjectHeader*, HandleError> find_locked(Registry& r, std::uint64_t handle,
                                                             const ObjectKind& kind) {
  auto it = r.live.find(handle);
  if (it == r.live.end()) return tl::unexpected(HandleError::Stale);
  if (it->second->kind != &kind) return tl::unexpected(HandleError::WrongKind);
  return it->second;
}

}  // namespace

std::string_view to_string(HandleError error) {
  switch (error) {
    case HandleError::Stale:
      return "handle names no live object";
    case HandleError::WrongKind:
      return "handle names an object of another kind";
  }
  return "handle error";
}

namespace detail {

void register_object(ObjectHeader* header) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  r.live.emplace(handle_of(header), header);
}

void retain(ObjectHeader* header) noexcept {
  header->strong.fetch_add(1, std::memory_order_relaxed);
}

void release(ObjectHeader* header) noexcept {
  if (header->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.live.erase(handle_of(header));
  }
  header->destroy(header);
}

tl::expected<void*, HandleError> checked_value(std::uint64_t handle, const ObjectKind& kind) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto header = find_locked(r, handle, kind);
  if (!header) return tl::unexpected(header.error());
  if ((*header)->strong.load(std::memory_order_acquire) == 0) {
    return tl::unexpected(HandleError::Stale);
  }
  return reinterpret_cast<void*>(handle);
}

tl::expected<void, HandleError> clone_handle(std::uint64_t handle, const ObjectKind& kind) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto header = find_locked(r, handle, kind);
  if (!header) return tl::unexpected(header.error());
  // A count that already reached zero is being destroyed: the handle is stale.
  auto count = (*header)->strong.load(std::memory_order_relaxed);
  do {
    if (count == 0) return tl::unexpected(HandleError::Stale);
  } while (!(*header)->strong.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
  return {};
}

tl::expected<void, HandleError> free_handle(std::uint64_t handle, const ObjectKind& kind) {
  ObjectHeader* last = nullptr;
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto header = find_locked(r, handle, kind);
    if (!header) return tl::unexpected(header.error());
    // Decremented under the lock, so that two frees racing on the last reference cannot both
    // pass the check and destroy the object twice.
    auto count = (*header)->strong.load(std::memory_order_relaxed);
    do {
      if (count == 0) return tl::unexpected(HandleError::Stale);
    } while (!(*header)->strong.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
    if (count != 1) return {};
    r.live.erase(handle);
    last = *header;
  }
  last->destroy(last);
  return {};
}

}  // namespace detail

void release_handle(std::uint64_t handle) noexcept {
  if (handle != 0) detail::release(detail::header_of(reinterpret_cast<const void*>(handle)));
}

std::size_t live_object_count() {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  return r.live.size();
}

}  // namespace orvane
