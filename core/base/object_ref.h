// Shared core objects whose handle crosses the flat API: the handle is the address of the
// value, with the reference counts kept in front of it, so a clone hands out the same value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace orvane {

// Identifies the type behind a handle, so that a handle of one kind is refused where another
// is expected.
struct ObjectKind {
  std::string_view name;
};

template <typename T>
const ObjectKind& object_kind();

namespace detail {

struct ObjectHeader {
  std::atomic<std::uint64_t> strong{1};
  std::atomic<std::uint64_t> weak{1};
  const ObjectKind* kind = nullptr;
  void (*destroy)(ObjectHeader*) = nullptr;
};

// The value starts this many bytes after the header; a multiple of 16 keeps handles even and
// the value suitably aligned.
inline constexpr std::size_t kHeaderSpace = 32;
static_assert(sizeof(ObjectHeader) <= kHeaderSpace);

inline ObjectHeader* header_of(const void* value) {
  return reinterpret_cast<ObjectHeader*>(
      const_cast<char*>(static_cast<const char*>(value) - kHeaderSpace));
}

void register_object(ObjectHeader* header);
// Drops one reference; the last one unregisters the handle and destroys the object.
void release(ObjectHeader* header) noexcept;
void retain(ObjectHeader* header) noexcept;

}  // namespace detail

// One strong reference to a shared core object.
template <typename T>
class ObjectRef {
 public:
  ObjectRef() = default;
  ObjectRef(const ObjectRef& other) : value_(other.value_) {
    if (value_) detail::retain(detail::header_of(value_));
  }
  ObjectRef(ObjectRef&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  ObjectRef& operator=(ObjectRef other) noexcept {
    std::swap(value_, other.value_);
    return *this;
  }
  ~ObjectRef() {
    if (value_) detail::release(detail::header_of(value_));
  }

  T* get() const { return value_; }
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }
  explicit operator bool() const { return value_ != nullptr; }
  bool operator==(const ObjectRef& other) const { return value_ == other.value_; }

  // Hands the reference out as a handle value; the caller owns one free of it.
  std::uint64_t into_handle() && {
    return reinterpret_cast<std::uint64_t>(std::exchange(value_, nullptr));
  }
  // A new reference handed out as a handle; this one stays.
  std::uint64_t new_handle() const {
    ObjectRef copy = *this;
    return std::move(copy).into_handle();
  }
  // Adopts the reference that a checked handle carries.
  static ObjectRef adopt(T* value) {
    ObjectRef ref;
    ref.value_ = value;
    return ref;
  }

 private:
  T* value_ = nullptr;
};

template <typename T, typename... Args>
ObjectRef<T> make_object(Args&&... args) {
  static_assert(alignof(T) <= detail::kHeaderSpace);
  constexpr std::align_val_t align{detail::kHeaderSpace};
  void* block = ::operator new(detail::kHeaderSpace + sizeof(T), align);
  auto* header = new (block) detail::ObjectHeader();
  header->kind = &object_kind<T>();
  header->destroy = [](detail::ObjectHeader* h) {
    reinterpret_cast<T*>(reinterpret_cast<char*>(h) + detail::kHeaderSpace)->~T();
    h->~ObjectHeader();
    ::operator delete (h, std::align_val_t{detail::kHeaderSpace});
  };
  T* value;
  try {
    value = new (static_cast<char*>(block) + detail::kHeaderSpace) T(std::forward<Args>(args)...);
  } catch (...) {
    header->~ObjectHeader();
    ::operator delete(block, align);
    throw;
  }
  detail::register_object(header);
  return ObjectRef<T>::adopt(value);
}

// Handle checks of the flat API. A handle that names no live object, or one of another kind,
// is refused without touching memory through it.
enum class HandleError { Stale, WrongKind };
std::string_view to_string(HandleError error);

namespace detail {
tl::expected<void*, HandleError> checked_value(std::uint64_t handle, const ObjectKind& kind);
tl::expected<void, HandleError> clone_handle(std::uint64_t handle, const ObjectKind& kind);
tl::expected<void, HandleError> free_handle(std::uint64_t handle, const ObjectKind& kind);
}  // namespace detail

// Takes over the one reference that `handle` carries.
template <typename T>
tl::expected<ObjectRef<T>, HandleError> adopt_handle(std::uint64_t handle) {
  auto value = detail::checked_value(handle, object_kind<T>());
  if (!value) return tl::unexpected(value.error());
  return ObjectRef<T>::adopt(static_cast<T*>(*value));
}

template <typename T>
tl::expected<void, HandleError> clone_handle(std::uint64_t handle) {
  return detail::clone_handle(handle, object_kind<T>());
}

template <typename T>
tl::expected<void, HandleError> free_handle(std::uint64_t handle) {
  return detail::free_handle(handle, object_kind<T>());
}

// Drops the one reference that a handle this process handed out carries, whatever its kind;
// for a result nobody took (a future discarded after a cancel).
void release_handle(std::uint64_t handle) noexcept;

// Number of live shared objects; for leak checks in tests.
std::size_t live_object_count();

}  // namespace orvane
