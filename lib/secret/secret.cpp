/*
 * Implements the wiping, comparison and moves behind the secret containers. Clearing a container
 * overwrites its content through wipe before emptying it, equality goes through equal, and stream
 * output prints a fixed marker instead of the content.
 */
#include "lib/secret/secret.h"

#include <sodium.h>

#include <ostream>

namespace secret {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  // The length is not hidden: a mismatch returns early. Only equal lengths reach sodium_memcmp,
  // which takes one length for both buffers and whose time does not depend on the content.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    other.data_.clear();
  }
  return *this;
}

void Bytes::clear() noexcept {
  // The wipe comes first: after data_.clear() the size is 0 and nothing would be zeroed.
  wipe(data_.data(), data_.size());
  data_.clear();
}

void String::assign(std::string_view content) {
  clear();
  // Reserve once so that appending never reallocates past a copy we cannot wipe.
  std::vector<char, WipingAllocator<char>> fresh(content.size());
  std::copy(content.begin(), content.end(), fresh.begin());
  data_.swap(fresh);
  size_ = content.size();
}

void String::clear() noexcept {
  wipe(data_.data(), data_.size());
  data_ = {};
  size_ = 0;
}

void String::swap(String& other) noexcept {
  data_.swap(other.data_);
  std::swap(size_, other.size_);
}

String& String::operator=(const String& other) {
  if (this != &other) assign(other.reveal());
  return *this;
}

String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    // Clearing first means the swap hands other an empty string rather than the old content.
    clear();
    swap(other);
  }
  return *this;
}

bool operator==(const String& a, const String& b) noexcept {
  auto as = a.reveal();
  auto bs = b.reveal();
  return equal({reinterpret_cast<const std::uint8_t*>(as.data()), as.size()},
               {reinterpret_cast<const std::uint8_t*>(bs.data()), bs.size()});
}

std::ostream& operator<<(std::ostream& os, const Bytes&) {
  return os << kRedacted;
}
std::ostream& operator<<(std::ostream& os, const String&) {
  return os << kRedacted;
}

}  // namespace secret
