// Wiping containers for keys, tokens, passwords and codes. Every buffer that ever held the
// content is zeroed before it is released (destruction, reallocation, move-from), and no text
// form shows the content.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace secret {

// Zeroes memory in a way the optimiser cannot elide.
void wipe(void* data, std::size_t size) noexcept;

// Constant-time comparison of two equal-length buffers; different lengths compare unequal.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

inline constexpr std::string_view kRedacted = "[redacted]";

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A growable byte buffer whose storage is wiped whenever it is released.
class Bytes {
 public:
  using Storage = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

  Bytes() = default;
  explicit Bytes(std::size_t size) : data_(size) {}
  explicit Bytes(std::span<const std::uint8_t> content) : data_(content.begin(), content.end()) {}
  Bytes(const Bytes&) = default;
  Bytes(Bytes&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }
  Bytes& operator=(const Bytes&) = default;
  Bytes& operator=(Bytes&& other) noexcept;
  ~Bytes() { clear(); }

  std::uint8_t* data() noexcept { return data_.data(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }
  std::size_t size() const noexcept { return data_.size(); }
  bool empty() const noexcept { return data_.empty(); }
  std::span<const std::uint8_t> span() const noexcept { return {data_.data(), data_.size()}; }
  std::span<std::uint8_t> mutable_span() noexcept { return {data_.data(), data_.size()}; }
  void resize(std::size_t size) { data_.resize(size); }
  void append(std::span<const std::uint8_t> more) {
    data_.insert(data_.end(), more.begin(), more.end());
  }
  void clear() noexcept;

  // Constant time in the content.
  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    return equal(a.span(), b.span());
  }

 private:
  Storage data_;
};

// Text that must never be shown: passwords, tokens, codes, keys in text form.
class String {
 public:
  String() = default;
  explicit String(std::string_view content) { assign(content); }
  String(const String& other) { assign(other.reveal()); }
  String(String&& other) noexcept { swap(other); }
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  ~String() { clear(); }

  // The content, for the one place that has to use it.
  std::string_view reveal() const noexcept { return {data_.data(), size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void assign(std::string_view content);
  void clear() noexcept;
  void swap(String& other) noexcept;

  friend bool operator==(const String& a, const String& b) noexcept;

 private:
  // Heap storage only, so that no short-string buffer escapes the wipe.
  std::vector<char, WipingAllocator<char>> data_;
  std::size_t size_ = 0;
};

// A fixed-size secret such as a 32-byte private key.
template <std::size_t N>
class Array {
 public:
  Array() noexcept { data_.fill(0); }
  explicit Array(std::span<const std::uint8_t, N> content) noexcept {
    std::copy(content.begin(), content.end(), data_.begin());
  }
  Array(const Array&) = default;
  Array& operator=(const Array&) = default;
  ~Array() { wipe(data_.data(), N); }

  static constexpr std::size_t size() noexcept { return N; }
  std::uint8_t* data() noexcept { return data_.data(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }
  std::span<const std::uint8_t, N> span() const noexcept {
    return std::span<const std::uint8_t, N>(data_);
  }
  std::span<std::uint8_t, N> mutable_span() noexcept { return std::span<std::uint8_t, N>(data_); }

  friend bool operator==(const Array& a, const Array& b) noexcept {
    return equal(a.span(), b.span());
  }

 private:
  std::array<std::uint8_t, N> data_;
};

std::ostream& operator<<(std::ostream& os, const Bytes&);
std::ostream& operator<<(std::ostream& os, const String&);
template <std::size_t N>
std::ostream& operator<<(std::ostream& os, const Array<N>&) {
  return os << kRedacted;
}

}  // namespace secret
