#include "tests/support/alloc_probe/alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/async/thread_name.h"

namespace support::alloc_probe {
namespace {

struct ThreadFigures {
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::size_t largest = 0;  // since the innermost scope began
};
thread_local ThreadFigures figures;

constexpr std::size_t kLookedAt = 4096;
constexpr std::size_t kPrefixBytes = 64;
std::atomic<bool> watching{false};
char watched_prefix[kPrefixBytes];
std::size_t watched_length = 0;
std::atomic<std::size_t> watched_largest{0};

bool on_watched_thread() {
  const auto& name = async::thread_name();
  return name.size() >= watched_length && std::memcmp(name.data(), watched_prefix, watched_length) == 0;
}

void record(std::size_t size) {
  ++figures.count;
  figures.bytes += size;
  if (size > figures.largest) figures.largest = size;
  if (size < kLookedAt || !watching.load(std::memory_order_acquire)) return;
  if (!on_watched_thread()) return;
  auto was = watched_largest.load(std::memory_order_relaxed);
  while (size > was && !watched_largest.compare_exchange_weak(was, size)) {
  }
}

void* allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  record(size);
  return p;
}

}  // namespace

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

void watch_threads(std::string_view prefix) {
  watching.store(false, std::memory_order_release);
  watched_length = std::min(prefix.size(), kPrefixBytes);
  std::memcpy(watched_prefix, prefix.data(), watched_length);
  watched_largest.store(0);
  watching.store(true, std::memory_order_release);
}

std::size_t largest_on_watched_threads() {
  return watched_largest.load();
}

}  // namespace support::alloc_probe

void* operator new(std::size_t size) {
  return support::alloc_probe::allocate(size);
}
void* operator new[](std::size_t size) {
  return support::alloc_probe::allocate(size);
}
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
