// Typed values as the platform's property lists hold them (strings, bytes, integers, reals,
// booleans, dates, arrays, dictionaries), and their file and wire form: JSON in which strings,
// numbers, booleans and arrays stand as themselves and every object is a one-member wrapper,
// {"data": base64}, {"date": seconds since 1970} or {"dict": {...}}. Bytes therefore stay
// bytes and never turn into text on the way through a file or a frame.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::host {

struct PropertyValue;
using PropertyArray = std::vector<PropertyValue>;
using PropertyDictionary = std::map<std::string, PropertyValue>;

struct Data {
  std::string bytes;
  friend bool operator==(const Data&, const Data&) = default;
};
struct Date {
  double seconds_since_1970 = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

struct PropertyValue {
  std::variant<std::string, Data, std::int64_t, double, bool, Date, PropertyArray,
               PropertyDictionary>
      value;

  PropertyValue() = default;
  template <typename T>
  PropertyValue(T v) : value(std::move(v)) {}
  PropertyValue(const char* text) : value(std::string(text)) {}
  PropertyValue(int v) : value(std::int64_t{v}) {}

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};

inline constexpr std::size_t kMaxPropertyDepth = 32;

std::string encode_properties(const PropertyValue& value);
// Refuses malformed JSON, objects that are not one of the three wrappers, bad base64, and
// nesting deeper than kMaxPropertyDepth. The error names no input.
tl::expected<PropertyValue, std::string> decode_properties(std::string_view text);
// A dictionary at the top stands unwrapped, as start options and configuration files hold it.
// Every text (keys and string values) must be UTF-8: the encoders throw otherwise, a fault of the
// caller. A dictionary that holds text from outside goes through try_encode_dictionary.
std::string encode_dictionary(const PropertyDictionary& dictionary);
// As encode_dictionary, or, when a key or a string value is not UTF-8, a sentence naming the
// top-level entry that holds it ("the value of \"x\" is not UTF-8 text").
tl::expected<std::string, std::string> try_encode_dictionary(const PropertyDictionary& dictionary);
tl::expected<PropertyDictionary, std::string> decode_dictionary(std::string_view text);

}  // namespace orvane::host
