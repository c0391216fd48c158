// The packet path of an established flow allocates nothing: 10,000 packets each way through two
// data planes over loopback, with every allocation of the process counted while they run (the
// test thread itself only sends and receives from buffers made beforehand).
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "tests/core/virarov/dataplane/runtime/node.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};

void* counted(std::size_t n, std::size_t align = 0) {
  if (g_counting.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = 1;
  // aligned_alloc wants a size that is a multiple of the alignment.
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (n + align - 1) / align * align)
                : std::malloc(n);
  if (p) return p;
  throw std::bad_alloc();
}
void* counted_nothrow(std::size_t n, std::size_t align = 0) noexcept {
  try {
    return counted(n, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
}  // namespace

// Every replaceable form, so that none is left to the runtime's own copy: an aligned or
// non-throwing allocation on the packet path is counted too, and a sanitiser runtime that links
// its allocator statically finds nothing of its own to add.
void* operator new(std::size_t n) {
  return counted(n);
}
void* operator new[](std::size_t n) {
  return counted(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted_nothrow(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted_nothrow(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted(n, std::size_t(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_nothrow(n, std::size_t(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_nothrow(n, std::size_t(a));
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
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace orvane::virarov::dataplane::runtime::test {
namespace {

pk::Bytes frame(const pk::Bytes& packet) {
  pk::Bytes f = {0, 0, 0x08, 0x00};
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

TEST(PacketPathAllocations, NoneOverTenThousandPacketsEachWay) {
  Node a("100.64.0.1"), b("100.64.0.2");
  pair_direct(a, b);
  a.start();
  b.start();
  const auto out = frame(pk::udp(a.address, 4000, b.address, 53, 512));
  const auto back = frame(pk::udp(b.address, 53, a.address, 4000, 512));
  std::vector<std::uint8_t> buffer(70000);
  timeval tv{10, 0};
  ::setsockopt(a.kernel, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(b.kernel, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto round = [&] {
    if (::send(a.kernel, out.data(), out.size(), 0) != ssize_t(out.size())) return false;
    if (::recv(b.kernel, buffer.data(), buffer.size(), 0) != ssize_t(out.size())) return false;
    if (::send(b.kernel, back.data(), back.size(), 0) != ssize_t(back.size())) return false;
    return ::recv(a.kernel, buffer.data(), buffer.size(), 0) == ssize_t(back.size());
  };
  // Warm up: the handshake, the flows, the pools and every per-thread buffer.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(round());

  g_allocations = 0;
  g_counting = true;
  bool ok = true;
  for (int i = 0; i < 10'000 && ok; ++i) ok = round();
  g_counting = false;
  ASSERT_TRUE(ok);
  // Timer passes that send nothing allocate nothing either; a handful of keepalives or status
  // reads would show as single digits, a per-packet allocation as thousands.
  EXPECT_LT(g_allocations.load(), 20u);
}

}  // namespace
}  // namespace orvane::virarov::dataplane::runtime::test
