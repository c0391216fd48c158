// Shared by the fuzz harnesses: a property check that stops the run with its reason, and a
// reader that splits one input into a selector and the bytes a parser sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                     \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace orvane::fuzz {

// The first byte picks which parser of a family sees the rest.
struct Input {
  std::uint8_t selector = 0;
  std::span<const std::uint8_t> bytes;

  Input(const std::uint8_t* data, std::size_t size) {
    if (size > 0) {
      selector = data[0];
      bytes = {data + 1, size - 1};
    }
  }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

}  // namespace orvane::fuzz
