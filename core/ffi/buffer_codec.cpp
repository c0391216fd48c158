/*
 * Implements the growing writer, the bounds-checked reader and the codecs for booleans, strings
 * and byte strings. Writer appends into one heap block that into_buffer hands over whole. Reader
 * walks a borrowed span, and its position moves only when a read has enough bytes. The string and
 * byte codecs are a count followed by raw bytes, and a read stops at the first fault and returns
 * it.
 */
#include "core/ffi/buffer_codec.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/ffi/core_buffer.h"

namespace orvane::ffi {

LiftError invalid_enum_value(std::string_view enum_name, std::int32_t index) {
  return {fmt::format("Invalid {} enum value: {}", enum_name, index)};
}

LiftError not_enough_bytes(std::size_t remaining, std::size_t needed) {
  return {fmt::format("not enough bytes remaining in buffer ({} < {})", remaining, needed)};
}

std::optional<LiftError> check_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Both faults report i, the start of the sequence being checked, rather than the position of the
  // offending byte.
  auto invalid = [&](std::size_t length) {
    return LiftError{fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, i)};
  };
  auto incomplete = [&] {
    return LiftError{fmt::format("incomplete utf-8 byte sequence from index {}", i)};
  };
  auto continuation = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
  while (i < n) {
    const std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 lie beyond U+10FFFF.
    // These and stray continuation bytes leave width at 0.
    if (first >= 0xC2 && first <= 0xDF)
      width = 2;
    else if (first >= 0xE0 && first <= 0xEF)
      width = 3;
    else if (first >= 0xF0 && first <= 0xF4)
      width = 4;
    if (width == 0) return invalid(1);
    if (i + 1 >= n) return incomplete();
    const std::uint8_t second = bytes[i + 1];
    bool second_ok = continuation(second);
    if (width == 3) {
      // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
      // encode a surrogate. ED A0 80 (U+D800) therefore fails with length 1.
      second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                  (first >= 0xE1 && first <= 0xEC && continuation(second)) ||
                  (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                  (first >= 0xEE && continuation(second));
    } else if (width == 4) {
      // The same narrowing for four bytes: 0xF0 needs at least 0x90 to avoid an overlong form, and
      // 0xF4 at most 0x8F to stay within U+10FFFF.
      second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                  (first >= 0xF1 && first <= 0xF3 && continuation(second)) ||
                  (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    }
    if (!second_ok) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete();
      // k counts the good bytes before the fault: E2 82 41 gives length 2.
      if (!continuation(bytes[i + k])) return invalid(k);
    }
    i += width;
  }
  return std::nullopt;
}

Writer::~Writer() {
  // into_buffer nulls data_, so this frees only a block that was not handed over.
  std::free(data_);
}

void Writer::put_count(std::size_t count) {
  // Throws before anything is written, since a truncated count would make the reader misparse all
  // that follows.
  if (count > static_cast<std::size_t>(INT32_MAX)) {
    throw Panic("length does not fit the buffer format");
  }
  put_i32(static_cast<std::int32_t>(count));
}

void Writer::put_be(std::uint64_t v, int width) {
  std::uint8_t bytes[8];
  // Highest byte first: with width 4 the shifts are 24, 16, 8 and 0, so 0x01020304 is stored as 01
  // 02 03 04.
  for (int k = 0; k < width; ++k) bytes[k] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - k)));
  append(bytes, static_cast<std::size_t>(width));
}

void Writer::append(const void* bytes, std::size_t size) {
  // Keeps a null pointer from an empty span away from memcpy, and allocates nothing for empty
  // input.
  if (size == 0) return;
  if (len_ + size > capacity_) {
    // Doubles from at least 64 until the data fits: 200 bytes into an empty writer go 64, 128,
    // 256.
    std::size_t grown = std::max<std::size_t>(64, capacity_ * 2);
    while (grown < len_ + size) grown *= 2;
    void* more = std::realloc(data_, grown);
    if (more == nullptr) std::abort();
    data_ = static_cast<std::uint8_t*>(more);
    capacity_ = grown;
  }
  std::memcpy(data_ + len_, bytes, size);
  len_ += size;
}

CoreBuffer Writer::into_buffer() && {
  // Nothing written means nothing allocated, so there is no block to hand over.
  if (len_ == 0) return empty_buffer();
  CoreBuffer out{capacity_, len_, data_};
  // Ownership has moved to the returned buffer; without this reset the destructor would free its
  // block.
  data_ = nullptr;
  len_ = capacity_ = 0;
  return out;
}

LiftResult<std::uint64_t> Reader::get_be(std::size_t width) {
  // Checked before any byte is read, so a short buffer leaves the position unchanged.
  if (remaining() < width) return tl::unexpected(not_enough_bytes(remaining(), width));
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < width; ++k) v = (v << 8) | bytes_[pos_ + k];
  pos_ += width;
  return v;
}

LiftResult<std::uint8_t> Reader::get_u8() {
  return get_be(1).map([](std::uint64_t v) { return static_cast<std::uint8_t>(v); });
}
LiftResult<std::int32_t> Reader::get_i32() {
  // Narrows to 32 unsigned bits first, then reinterprets the sign: FF FF FF FF becomes -1.
  return get_be(4).map(
      [](std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); });
}
LiftResult<std::uint32_t> Reader::get_u32() {
  return get_be(4).map([](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
}
LiftResult<std::int64_t> Reader::get_i64() {
  return get_be(8).map([](std::uint64_t v) { return static_cast<std::int64_t>(v); });
}
LiftResult<std::uint64_t> Reader::get_u64() {
  return get_be(8);
}

LiftResult<std::size_t> Reader::get_count() {
  auto count = get_i32();
  if (!count) return tl::unexpected(std::move(count.error()));
  // A negative count would turn into a huge size_t in the cast below.
  if (*count < 0)
    return tl::unexpected(LiftError{"out of range integral type conversion attempted"});
  return static_cast<std::size_t>(*count);
}

LiftResult<std::span<const std::uint8_t>> Reader::get_raw(std::size_t size) {
  // Compares with what remains instead of adding size to the position, which could overflow.
  if (remaining() < size) return tl::unexpected(not_enough_bytes(remaining(), size));
  // A view into the reader's input, not a copy; it must not outlive those bytes.
  auto out = bytes_.subspan(pos_, size);
  pos_ += size;
  return out;
}

LiftResult<bool> Codec<bool>::read(Reader& r) {
  auto byte = r.get_u8();
  if (!byte) return tl::unexpected(std::move(byte.error()));
  // Strict: a byte such as 2 is a fault, not true.
  if (*byte > 1) return tl::unexpected(LiftError{"unexpected byte for Boolean"});
  return *byte == 1;
}

void Codec<std::string>::write(Writer& w, const std::string& v) {
  w.put_count(v.size());
  w.put_raw({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

LiftResult<std::string> Codec<std::string>::read(Reader& r) {
  auto count = r.get_count();
  if (!count) return tl::unexpected(std::move(count.error()));
  auto bytes = r.get_raw(*count);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  // Validated before the string is built; by now the reader has already moved past these bytes.
  if (auto fault = check_utf8(*bytes)) return tl::unexpected(std::move(*fault));
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

void Codec<std::vector<std::uint8_t>>::write(Writer& w, const std::vector<std::uint8_t>& v) {
  w.put_count(v.size());
  w.put_raw(v);
}

LiftResult<std::vector<std::uint8_t>> Codec<std::vector<std::uint8_t>>::read(Reader& r) {
  auto count = r.get_count();
  if (!count) return tl::unexpected(std::move(count.error()));
  auto bytes = r.get_raw(*count);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  // Copies out of the view, so the result does not depend on the input's lifetime.
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace orvane::ffi
