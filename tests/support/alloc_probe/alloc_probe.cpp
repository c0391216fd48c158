/*
 * Replaces the global operator new and delete to count allocations without allocating itself. Each
 * successful allocation passes through record(), which adds to the calling thread's own figures
 * without a lock and, if large, to one shared maximum for the watched threads. A Scope remembers
 * the totals at its start and subtracts them later, so it must be read on the thread that made it.
 */
#include "tests/support/alloc_probe/alloc_probe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "lib/async/thread_name.h"
#include "tests/support/sanitizers.h"

// A sanitiser's run time defines operator new itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_ALLOC_PROBE_SANITISED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_ALLOC_PROBE_SANITISED 1
#endif
#endif
#ifndef ORVANE_ALLOC_PROBE_SANITISED
#define ORVANE_ALLOC_PROBE_SANITISED 0
#endif

namespace support::alloc_probe {
namespace {

struct ThreadFigures {
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::size_t largest = 0;  // since the innermost scope began
};
thread_local ThreadFigures figures;

constexpr std::size_t kLookedAt = 4096;
// The prefix lives in a fixed array, so the watch needs no heap; longer prefixes are cut to 64
// characters.
constexpr std::size_t kPrefixBytes = 64;
// Guards the watch; taken only for allocations of kLookedAt and more, and never allocates.
std::mutex watch_mutex;
bool watching = false;
char watched_prefix[kPrefixBytes];
std::size_t watched_length = 0;
std::size_t watched_largest = 0;

// Runs inside operator new, so an allocation here would come straight back in. The size test
// precedes the name lookup and the mutex to keep small allocations cheap.
[[maybe_unused]] void record(std::size_t size) {
  ++figures.count;
  figures.bytes += size;
  if (size > figures.largest) figures.largest = size;
  if (size < kLookedAt) return;
  const auto& name = async::thread_name();
  std::lock_guard lock(watch_mutex);
  if (!watching || name.size() < watched_length ||
      std::memcmp(name.data(), watched_prefix, watched_length) != 0) {
    return;
  }
  watched_largest = std::max(watched_largest, size);
}

[[maybe_unused]] void* allocate(std::size_t size) {
  // malloc(0) may return null, which would pass for exhaustion, so a request for 0 takes one byte.
  // The figures still record 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  record(size);
  return p;
}

}  // namespace

bool counting() {
  return !kSanitised;
}

// The totals keep running and only their start is noted, but largest is reset, so an inner scope
// also discards the outer one's maximum.
Scope::Scope() : count_(figures.count), bytes_(figures.bytes) {
  figures.largest = 0;
}
std::size_t Scope::count() const {
  return figures.count - count_;
}
std::size_t Scope::bytes() const {
  return figures.bytes - bytes_;
}
std::size_t Scope::largest() const {
  return figures.largest;
}

// Calling it again changes the prefix and starts the maximum from 0. An empty prefix matches every
// thread.
void watch_threads(std::string_view prefix) {
  std::lock_guard lock(watch_mutex);
  watched_length = std::min(prefix.size(), kPrefixBytes);
  std::memcpy(watched_prefix, prefix.data(), watched_length);
  watched_largest = 0;
  watching = true;
}

std::size_t largest_on_watched_threads() {
  std::lock_guard lock(watch_mutex);
  return watched_largest;
}

}  // namespace support::alloc_probe

#if !ORVANE_ALLOC_PROBE_SANITISED
void* operator new(std::size_t size) {
  return support::alloc_probe::allocate(size);
}
void* operator new[](std::size_t size) {
  return support::alloc_probe::allocate(size);
}
// Goes through the same counting path and turns bad_alloc into the null that nothrow callers test
// for.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return support::alloc_probe::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return support::alloc_probe::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#endif
