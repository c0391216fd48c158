// The buffer format of the flat API, core side: big-endian integers, Int32 counts, tagged
// optionals, indexed enums, concatenated with nothing in between. Reading is checked and names
// the fault; writing builds the returned buffer in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/object_ref.h"
#include "core/ffi/orvane_client_core.h"

namespace orvane::step_up {
class TotpSetup;
}

namespace orvane::ffi {

struct LiftError {
  std::string text;
};

template <typename T>
using LiftResult = tl::expected<T, LiftError>;

// A broken frame detected inside the core. Its text is fixed or built from numbers only, so it
// may cross to the host as the message of an unexpected failure.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

LiftError invalid_enum_value(std::string_view enum_name, std::int32_t index);
LiftError not_enough_bytes(std::size_t remaining, std::size_t needed);
// Empty when `bytes` is well-formed UTF-8, else the fault with its position.
std::optional<LiftError> check_utf8(std::span<const std::uint8_t> bytes);

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  void put_u8(std::uint8_t v) { append(&v, 1); }
  void put_i32(std::int32_t v) { put_be(static_cast<std::uint32_t>(v), 4); }
  void put_u32(std::uint32_t v) { put_be(v, 4); }
  void put_i64(std::int64_t v) { put_be(static_cast<std::uint64_t>(v), 8); }
  void put_u64(std::uint64_t v) { put_be(v, 8); }
  // An Int32 count; a size beyond its range cannot be written.
  void put_count(std::size_t count);
  void put_raw(std::span<const std::uint8_t> bytes) { append(bytes.data(), bytes.size()); }

  std::span<const std::uint8_t> view() const { return {data_, len_}; }
  // The written bytes become the buffer, without a copy.
  CoreBuffer into_buffer() &&;

 private:
  void put_be(std::uint64_t v, int width);
  void append(const void* bytes, std::size_t size);

  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t capacity_ = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  LiftResult<std::uint8_t> get_u8();
  LiftResult<std::int32_t> get_i32();
  LiftResult<std::uint32_t> get_u32();
  LiftResult<std::int64_t> get_i64();
  LiftResult<std::uint64_t> get_u64();
  // A non-negative Int32 count.
  LiftResult<std::size_t> get_count();
  LiftResult<std::span<const std::uint8_t>> get_raw(std::size_t size);
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  LiftResult<std::uint64_t> get_be(std::size_t width);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

template <typename T>
struct Codec;

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.put_u8(v ? 1 : 0); }
  static LiftResult<bool> read(Reader& r);
};

template <>
struct Codec<std::int32_t> {
  static void write(Writer& w, std::int32_t v) { w.put_i32(v); }
  static LiftResult<std::int32_t> read(Reader& r) { return r.get_i32(); }
};

template <>
struct Codec<std::uint32_t> {
  static void write(Writer& w, std::uint32_t v) { w.put_u32(v); }
  static LiftResult<std::uint32_t> read(Reader& r) { return r.get_u32(); }
};

template <>
struct Codec<std::int64_t> {
  static void write(Writer& w, std::int64_t v) { w.put_i64(v); }
  static LiftResult<std::int64_t> read(Reader& r) { return r.get_i64(); }
};

template <>
struct Codec<std::uint64_t> {
  static void write(Writer& w, std::uint64_t v) { w.put_u64(v); }
  static LiftResult<std::uint64_t> read(Reader& r) { return r.get_u64(); }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v);
  static LiftResult<std::string> read(Reader& r);
};

// Byte strings.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static void write(Writer& w, const std::vector<std::uint8_t>& v);
  static LiftResult<std::vector<std::uint8_t>> read(Reader& r);
};

template <typename T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    w.put_u8(v ? 1 : 0);
    if (v) Codec<T>::write(w, *v);
  }
  static LiftResult<std::optional<T>> read(Reader& r) {
    auto tag = r.get_u8();
    if (!tag) return tl::unexpected(std::move(tag.error()));
    if (*tag == 0) return std::optional<T>();
    if (*tag != 1) return tl::unexpected(LiftError{"unexpected tag byte for Option"});
    auto value = Codec<T>::read(r);
    if (!value) return tl::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.put_count(v.size());
    for (const auto& e : v) Codec<T>::write(w, e);
  }
  static LiftResult<std::vector<T>> read(Reader& r) {
    auto count = r.get_count();
    if (!count) return tl::unexpected(std::move(count.error()));
    std::vector<T> out;
    // Every element takes at least one byte, so the count cannot ask for more than is there.
    out.reserve(std::min(*count, r.remaining()));
    for (std::size_t i = 0; i < *count; ++i) {
      auto e = Codec<T>::read(r);
      if (!e) return tl::unexpected(std::move(e.error()));
      out.push_back(std::move(*e));
    }
    return out;
  }
};

// A shared object inside a buffer: the writer hands out a new reference, the reader adopts the
// one the handle carries.
template <typename T>
struct Codec<ObjectRef<T>> {
  static void write(Writer& w, const ObjectRef<T>& v) { w.put_u64(v.new_handle()); }
  static LiftResult<ObjectRef<T>> read(Reader& r) {
    auto handle = r.get_u64();
    if (!handle) return tl::unexpected(std::move(handle.error()));
    auto ref = adopt_handle<T>(*handle);
    if (!ref) return tl::unexpected(LiftError{std::string(to_string(ref.error()))});
    return std::move(*ref);
  }
};

}  // namespace orvane::ffi
