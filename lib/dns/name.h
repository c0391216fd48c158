// Domain names as sequences of labels. A name is held in its uncompressed wire form (length
// byte, label bytes, ..., a final zero), so that a label containing a dot stays one label and
// never equals two. Comparison ignores ASCII case only; every other byte is compared exactly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "lib/dns/error.h"

namespace dns {

inline constexpr std::size_t kMaxLabelLength = 63;
// Wire length of a name, the final zero byte included.
inline constexpr std::size_t kMaxNameLength = 255;

class Name {
 public:
  // The root name.
  Name() : wire_(1, '\0') {}

  // Text with RFC 1035 escapes ("\." for a dot inside a label, "\DDD" for any byte). A trailing
  // dot is optional; "." and "" are the root. Empty labels, bad escapes and over-long labels or
  // names are refused.
  static tl::expected<Name, Error> from_text(std::string_view text);
  // Labels given as raw bytes.
  static tl::expected<Name, Error> from_labels(const std::vector<std::string>& labels);
  // An uncompressed wire form, checked.
  static tl::expected<Name, Error> from_wire(std::string_view wire);

  // Text form, fully qualified (ends with "."; the root is "."), with escapes for ".", "\",
  // the characters that are special in zone files, and every byte outside printable ASCII.
  std::string to_text() const;
  // The text form without its trailing dot and with ASCII letters lowered; the root is "".
  std::string normalized() const;

  // Uncompressed wire form, final zero included.
  const std::string& wire() const { return wire_; }
  std::size_t label_count() const;
  std::vector<std::string> labels() const;
  bool is_root() const { return wire_.size() == 1; }

  // Whether this name equals `other` or lies below it (ignoring ASCII case).
  bool is_subdomain_of(const Name& other) const;

  friend bool operator==(const Name& a, const Name& b);

 private:
  explicit Name(std::string wire) : wire_(std::move(wire)) {}
  std::string wire_;
};

bool operator==(const Name& a, const Name& b);

// Case-insensitive ASCII byte equality of two wire forms or labels.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace dns
