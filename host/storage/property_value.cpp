/*
 * Turns property values into JSON text and back. Encoding walks a value recursively into a JSON
 * tree and prints it; decoding parses the text under a depth limit, then rebuilds the value from
 * the tree, refusing nulls and unknown wrappers. One pair of recursive helpers serves each
 * direction, one helper for a value and one for a dictionary's body, and the two call each other.
 * The public functions differ in which of the two they start from.
 */
#include "host/storage/property_value.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "lib/utf8/utf8.h"

namespace orvane::host {

using Json = nlohmann::json;

namespace {

std::string to_base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the closing NUL that sodium writes, which is cut off here: 3 bytes
  // give a length of 5 and a text of 4 characters.
  out.resize(out.size() - 1);
  return out;
}

bool from_base64(const std::string& text, std::string& out) {
  // Room for the whole groups of four plus one spare group: 8 characters reserve 9 bytes and
  // decode to at most 6. The real length is set after decoding.
  out.resize(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium succeeds even when it stops early at a foreign character, so the
  // end must also match the end of the text. Otherwise "QUJD!" would pass as "ABC".
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return false;
  }
  out.resize(len);
  return true;
}

Json to_json(const PropertyValue& v);

Json dictionary_json(const PropertyDictionary& d) {
  // Started as an object because a default Json is null: an empty dictionary must come out as {},
  // which the decoder accepts, and not as null, which it refuses.
  Json out = Json::object();
  for (const auto& [k, v] : d) out[k] = to_json(v);
  return out;
}

Json to_json(const PropertyValue& v) {
  struct Visit {
    Json operator()(const std::string& s) { return s; }
    Json operator()(const Data& d) { return Json{{"data", to_base64(d.bytes)}}; }
    Json operator()(std::int64_t i) { return i; }
    Json operator()(double d) { return d; }
    Json operator()(bool b) { return b; }
    Json operator()(const Date& d) { return Json{{"date", d.seconds_since_1970}}; }
    Json operator()(const PropertyArray& a) {
      Json out = Json::array();
      for (const auto& e : a) out.push_back(to_json(e));
      return out;
    }
    Json operator()(const PropertyDictionary& d) { return Json{{"dict", dictionary_json(d)}}; }
  };
  return std::visit(Visit{}, v.value);
}

bool from_json(const Json& j, PropertyValue& out);

// On failure `out` may already hold the earlier entries, so callers drop it.
bool dictionary_from_json(const Json& j, PropertyDictionary& out) {
  if (!j.is_object()) return false;
  for (const auto& [k, v] : j.items()) {
    PropertyValue value;
    if (!from_json(v, value)) return false;
    out.emplace(k, std::move(value));
  }
  return true;
}

bool from_json(const Json& j, PropertyValue& out) {
  switch (j.type()) {
    case Json::value_t::string:
      out = j.get<std::string>();
      return true;
    case Json::value_t::boolean:
      out = j.get<bool>();
      return true;
    case Json::value_t::number_integer:
      out = j.get<std::int64_t>();
      return true;
    // The parser stores non-negative integers as unsigned, so a plain 5 arrives here and returns
    // to the signed type. 9223372036854775808, one above the signed maximum, is refused because
    // the cast would turn it negative.
    case Json::value_t::number_unsigned:
      if (j.get<std::uint64_t>() > INT64_MAX) return false;
      out = static_cast<std::int64_t>(j.get<std::uint64_t>());
      return true;
    case Json::value_t::number_float:
      if (!std::isfinite(j.get<double>())) return false;
      out = j.get<double>();
      return true;
    case Json::value_t::array: {
      PropertyArray a;
      for (const auto& e : j) {
        PropertyValue v;
        if (!from_json(e, v)) return false;
        a.push_back(std::move(v));
      }
      out = std::move(a);
      return true;
    }
    case Json::value_t::object: {
      // Refuses {} as well as objects with several members, so the first member read below exists
      // and is the only one.
      if (j.size() != 1) return false;
      auto first = j.begin();
      const std::string& tag = first.key();
      const Json& inner = first.value();
      if (tag == "data" && inner.is_string()) {
        Data d;
        if (!from_base64(inner.get<std::string>(), d.bytes)) return false;
        out = std::move(d);
        return true;
      }
      // Whole numbers count too: {"date": 5} reads as 5.0 seconds.
      if (tag == "date" && inner.is_number()) {
        out = Date{inner.get<double>()};
        return true;
      }
      if (tag == "dict") {
        PropertyDictionary d;
        if (!dictionary_from_json(inner, d)) return false;
        out = std::move(d);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// True when every key and string within `v` is UTF-8, as the JSON form needs.
bool all_text_valid(const PropertyValue& v) {
  if (const auto* text = v.get<std::string>()) return utf8::is_valid(*text);
  if (const auto* array = v.get<PropertyArray>()) {
    return std::all_of(array->begin(), array->end(), all_text_valid);
  }
  if (const auto* dictionary = v.get<PropertyDictionary>()) {
    return std::all_of(dictionary->begin(), dictionary->end(), [](const auto& entry) {
      return utf8::is_valid(entry.first) && all_text_valid(entry.second);
    });
  }
  // Numbers, booleans and dates hold no text, and raw bytes need no check because they are written
  // as base64, which is ASCII.
  return true;
}

tl::expected<Json, std::string> parse(std::string_view text) {
  bool too_deep = false;
  // Each dictionary level costs two JSON levels (wrapper and body).
  auto limit = [&too_deep](int depth, Json::parse_event_t, Json&) {
    // With a depth of 32 the limit is 65: 32 nested wrapped dictionaries take 64 levels, and the
    // key of a data or date wrapper inside them is reported at 65.
    if (depth > static_cast<int>(2 * kMaxPropertyDepth + 1)) too_deep = true;
    return !too_deep;
  };
  Json j = Json::parse(text.begin(), text.end(), limit, false);
  // Must come before any use of the tree: a callback that returns false makes the parser drop
  // values, not fail, so the result could look valid with parts missing.
  if (too_deep) return tl::unexpected(std::string("property values nested too deeply"));
  if (j.is_discarded()) return tl::unexpected(std::string("property values are not valid JSON"));
  return j;
}

}  // namespace

std::string encode_properties(const PropertyValue& value) { return to_json(value).dump(); }

tl::expected<PropertyValue, std::string> decode_properties(std::string_view text) {
  auto j = parse(text);
  if (!j) return tl::unexpected(j.error());
  PropertyValue out;
  if (!from_json(*j, out)) return tl::unexpected(std::string("property values are malformed"));
  return out;
}

std::string encode_dictionary(const PropertyDictionary& dictionary) {
  return dictionary_json(dictionary).dump();
}

tl::expected<std::string, std::string> try_encode_dictionary(const PropertyDictionary& dictionary) {
  for (const auto& [key, value] : dictionary) {
    // Checked before the value, so that the message below quotes only a key known to be UTF-8.
    if (!utf8::is_valid(key)) return tl::unexpected(std::string("a key is not UTF-8 text"));
    if (!all_text_valid(value)) {
      return tl::unexpected("the value of \"" + key + "\" is not UTF-8 text");
    }
  }
  return encode_dictionary(dictionary);
}

// The top level takes any number of keys and is not a wrapper. {"dict": {"a": 1}} is therefore
// read as an entry named "dict" whose value has the unknown tag "a", and is refused.
tl::expected<PropertyDictionary, std::string> decode_dictionary(std::string_view text) {
  auto j = parse(text);
  if (!j) return tl::unexpected(j.error());
  PropertyDictionary out;
  if (!dictionary_from_json(*j, out)) {
    return tl::unexpected(std::string("property dictionary is malformed"));
  }
  return out;
}

}  // namespace orvane::host
