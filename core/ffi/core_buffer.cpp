/*
 * Allocates, checks, grows and frees the buffers that cross the flat interface, and converts whole
 * strings to and from them. Capacity decides whether there is memory to free: a buffer with
 * capacity 0 has none on the heap, whatever its pointer, and is not passed to free or realloc.
 * Sizes stop at INT32_MAX, and running out of memory aborts the process instead of throwing.
 */
#include "core/ffi/core_buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace orvane::ffi {
namespace {

// Never dereferenced: an empty buffer's data only has to be non-null.
alignas(8) std::uint8_t kPlaceholder[1];

std::uint8_t* allocate(std::uint64_t size) {
  if (size == 0) return kPlaceholder;
  void* data = std::calloc(1, static_cast<std::size_t>(size));
  if (data == nullptr) std::abort();
  return static_cast<std::uint8_t*>(data);
}

}  // namespace

CoreBuffer empty_buffer() {
  return {0, 0, kPlaceholder};
}

CoreBuffer alloc_buffer(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT32_MAX)) throw Panic("buffer size overflowed");
  return {size, size, allocate(size)};
}

CoreBuffer copy_into_buffer(std::span<const std::uint8_t> bytes) {
  CoreBuffer buffer = alloc_buffer(bytes.size());
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(buffer.data, bytes.data(), bytes.size());
  return buffer;
}

// Passing this check guarantees that capacity - len cannot wrap, which reserve_buffer relies on.
void check_buffer(const CoreBuffer& buffer) {
  if (buffer.data == nullptr && (buffer.capacity != 0 || buffer.len != 0)) {
    throw Panic("null buffer data with a non-zero capacity or length");
  }
  if (buffer.len > buffer.capacity) throw Panic("buffer length exceeds its capacity");
}

void release_buffer(CoreBuffer buffer) {
  check_buffer(buffer);
  if (buffer.capacity != 0) std::free(buffer.data);
}

CoreBuffer reserve_buffer(CoreBuffer buffer, std::uint64_t additional) {
  check_buffer(buffer);
  // With capacity 16 and len 10, 4 more bytes fit and the buffer comes back as is; 8 more make
  // wanted 18, which becomes the exact new capacity.
  if (buffer.capacity - buffer.len >= additional) return buffer;
  const std::uint64_t wanted = buffer.len + additional;
  // A huge additional could wrap the sum to a small number, so it is tested on its own too.
  if (additional > static_cast<std::uint64_t>(INT32_MAX) ||
      wanted > static_cast<std::uint64_t>(INT32_MAX)) {
    throw Panic("buffer size overflowed");
  }
  void* data = buffer.capacity == 0 ? std::malloc(wanted) : std::realloc(buffer.data, wanted);
  if (data == nullptr) std::abort();
  return {wanted, buffer.len, static_cast<std::uint8_t*>(data)};
}

OwnedBuffer::~OwnedBuffer() {
  try {
    release_buffer(buffer_);
  } catch (const Panic&) {
    // A buffer that breaks its invariants is left alone rather than freed.
  }
}

LiftError junk_left(std::size_t count) {
  return {fmt::format("junk data left in buffer after lifting (count: {})", count)};
}

LiftResult<std::string> lift_string(CoreBuffer buffer) {
  OwnedBuffer owned(buffer);
  if (auto fault = check_utf8(owned.bytes())) return tl::unexpected(std::move(*fault));
  return std::string(reinterpret_cast<const char*>(owned.bytes().data()), owned.bytes().size());
}

CoreBuffer lower_string(std::string_view text) {
  return copy_into_buffer({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace orvane::ffi
