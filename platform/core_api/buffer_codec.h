// The buffer format of the flat API, platform side. Readers raise CoreInternalError on a
// malformed buffer; text is decoded leniently, replacing ill-formed UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/core_api/core_internal_error.h"

namespace orvane::core_api {

// Replaces each ill-formed UTF-8 sequence with U+FFFD.
std::string decodeUtf8Lossy(std::span<const std::uint8_t> bytes);

// A cursor over a buffer's bytes; never copies the buffer.
class Reader {
 public:
  // Keeps a view, not the bytes: the buffer must outlive the Reader and the spans that readBytes
  // returns.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <typename T>
  T readInt() {
    static_assert(std::is_integral_v<T>);
    auto raw = readBytes(sizeof(T));
    std::make_unsigned_t<T> v = 0;
    // Most significant byte first, gathered in the unsigned type so that the sign appears only in
    // the final cast: FF FF FF FE becomes 0xFFFFFFFE, which is -2 as an Int32.
    for (auto b : raw) v = static_cast<std::make_unsigned_t<T>>((v << 8) | b);
    return static_cast<T>(v);
  }
  std::span<const std::uint8_t> readBytes(std::size_t count);
  // An Int32 count; a negative one is refused before anything is read after it.
  std::size_t readCount();
  // Cannot wrap, because readBytes never moves pos_ past the end.
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

template <typename T>
void put_int(std::vector<std::uint8_t>& out, T v) {
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  // The mirror of readInt: the Int32 258 is written as 00 00 01 02. The index is signed so that
  // the loop can end below zero.
  for (int k = sizeof(T) - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(u >> (8 * k)));
}
inline void put_i32(std::vector<std::uint8_t>& out, std::int32_t v) {
  put_int(out, v);
}
void put_count(std::vector<std::uint8_t>& out, std::size_t count);

// Declared without a definition, so a type that has no codec fails to compile.
template <typename T>
struct Codec;

// bool is left out because std::make_unsigned, which put_int and readInt use, does not accept it.
template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)struct Codec<T> {
  static void write(std::vector<std::uint8_t>& out, T v) { put_int(out, v); }
  static T read(Reader& r) { return r.readInt<T>(); }
};

template <>
struct Codec<bool> {
  static void write(std::vector<std::uint8_t>& out, bool v) { out.push_back(v ? 1 : 0); }
  // Any nonzero byte counts as true, whereas an optional's tag must be exactly 0 or 1.
  static bool read(Reader& r) { return r.readInt<std::uint8_t>() != 0; }
};

template <>
struct Codec<std::string> {
  static void write(std::vector<std::uint8_t>& out, const std::string& v);
  static std::string read(Reader& r);
};

// Gives the same bytes as the general vector codec would, but copies them as one block.
template <>
struct Codec<std::vector<std::uint8_t>> {
  static void write(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& v);
  static std::vector<std::uint8_t> read(Reader& r);
};

// A tag byte, then the value if there is one: an Int32 of 5 becomes 01 00 00 00 05, an empty
// optional just 00.
template <typename T>
struct Codec<std::optional<T>> {
  static void write(std::vector<std::uint8_t>& out, const std::optional<T>& v) {
    out.push_back(v ? 1 : 0);
    if (v) Codec<T>::write(out, *v);
  }
  static std::optional<T> read(Reader& r) {
    switch (r.readInt<std::uint8_t>()) {
      case 0:
        return std::nullopt;
      case 1:
        return Codec<T>::read(r);
      default:
        throw CoreInternalError(CoreInternalError::Case::unexpectedOptionalTag);
    }
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static void write(std::vector<std::uint8_t>& out, const std::vector<T>& v) {
    put_count(out, v.size());
    for (const auto& e : v) Codec<T>::write(out, e);
  }
  static std::vector<T> read(Reader& r) {
    const std::size_t count = r.readCount();
    std::vector<T> v;
    // Caps the allocation by what the buffer holds. A corrupt count of 2,000,000,000 with 10 bytes
    // left reserves 10 elements, and the element reads then throw when the bytes run out.
    v.reserve(std::min(count, r.remaining()));
    for (std::size_t i = 0; i < count; ++i) v.push_back(Codec<T>::read(r));
    return v;
  }
};

// An API object inside a buffer: its handle, a fresh reference on the way out, adopted on the
// way in.
template <typename T>
struct Codec<std::shared_ptr<T>> {
  static void write(std::vector<std::uint8_t>& out, const std::shared_ptr<T>& v) {
    // The pointer must not be null, as it is dereferenced here.
    put_int<std::uint64_t>(out, v->cloneHandle());
  }
  static std::shared_ptr<T> read(Reader& r) {
    return std::make_shared<T>(typename T::UnsafeFromHandle{}, r.readInt<std::uint64_t>());
  }
};

template <typename T>
void hash_combine(std::size_t& seed, const T& value) {
  // The shifted seed makes the result depend on the order of the values, so equal objects must mix
  // their fields in the same order.
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
template <typename T>
void hash_combine(std::size_t& seed, const std::optional<T>& value) {
  hash_combine(seed, value.has_value());
  if (value) hash_combine(seed, *value);
}
template <typename T>
void hash_combine(std::size_t& seed, const std::vector<T>& value) {
  // Mixing the size first keeps neighbouring vectors apart: {1}, {2, 3} and {1, 2}, {3} feed
  // different sequences into the seed.
  hash_combine(seed, value.size());
  for (const auto& e : value) hash_combine(seed, e);
}

}  // namespace orvane::core_api
