// Buffers owned by the core's allocator, and lifting and lowering whole values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ffi/buffer_codec.h"
#include "core/ffi/orvane_client_core.h"

namespace orvane::ffi {

// An empty buffer with the non-null placeholder that results and error buffers carry.
CoreBuffer empty_buffer();
CoreBuffer alloc_buffer(std::uint64_t size);
CoreBuffer copy_into_buffer(std::span<const std::uint8_t> bytes);
// Releases a buffer; throws Panic on a broken invariant without touching its memory.
void release_buffer(CoreBuffer buffer);
CoreBuffer reserve_buffer(CoreBuffer buffer, std::uint64_t additional);
void check_buffer(const CoreBuffer& buffer);

inline std::span<const std::uint8_t> view(const CoreBuffer& buffer) {
  return {buffer.data, static_cast<std::size_t>(buffer.len)};
}

// Takes a buffer over, releasing it however the scope ends.
class OwnedBuffer {
 public:
  explicit OwnedBuffer(CoreBuffer buffer) : buffer_(buffer) { check_buffer(buffer_); }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer();
  std::span<const std::uint8_t> bytes() const { return view(buffer_); }

 private:
  CoreBuffer buffer_;
};

LiftError junk_left(std::size_t count);

// Reads one value that must fill the buffer exactly; the buffer is released in every outcome.
template <typename T>
LiftResult<T> lift(CoreBuffer buffer) {
  OwnedBuffer owned(buffer);
  Reader reader(owned.bytes());
  auto value = Codec<T>::read(reader);
  if (!value) return value;
  if (reader.remaining() != 0) return tl::unexpected(junk_left(reader.remaining()));
  return value;
}

// A whole String argument: raw UTF-8 without a count, checked.
LiftResult<std::string> lift_string(CoreBuffer buffer);

template <typename T>
CoreBuffer lower(const T& value) {
  Writer writer;
  Codec<T>::write(writer, value);
  return std::move(writer).into_buffer();
}

CoreBuffer lower_string(std::string_view text);

}  // namespace orvane::ffi
