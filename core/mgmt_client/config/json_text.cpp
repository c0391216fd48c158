/*
 * Turns JSON text into an nlohmann value and back into indented text, and compares two such
 * values. Parser is a recursive descent over one cursor: a helper that fails records the error and
 * returns false, and its callers pass that false straight up. Writer mirrors it, appending to one
 * buffer and returning false for a value that has no JSON form. Numbers that fit neither a 64-bit
 * integer nor a double travel between the two as tagged binary values holding their original text.
 */
#include "core/mgmt_client/config/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/utf8/utf8.h"

namespace orvane::mgmt_client::config {
namespace {

// Subtype that marks a binary value as the text of a number; no JSON text yields binary values
// otherwise, so the marker cannot collide with parsed content.
constexpr std::uint64_t kRawNumberSubtype = 0x6e756d;

// Objects with more members than this get a side index for repeated-key lookups, so that a
// large object does not cost quadratic time.
constexpr std::size_t kIndexThreshold = 16;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the UTF-8 sequence at `s[i]`, or 0 when it is not a valid, shortest-form scalar.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // Bytes are read as unsigned, since a signed char would make those from 0x80 up compare as
  // negative.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  // 0xC0 and 0xC1 could only begin an overlong two-byte form, bytes above 0xF4 would go past
  // U+10FFFF, and 0x80 to 0xBF are continuation bytes; all of them end in the 0 below.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte does not rule out every long form: E0 80 80 decodes to 0 and is refused for
  // being below 0x800.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  // ED A0 80 decodes to 0xD800, a surrogate half, which UTF-8 may not carry.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp > 0x10FFFF) return 0;
  return len;
}

// Each parse method expects the cursor on the first character it is to read and, on success,
// leaves it just past the last one. On failure the cursor stays where the error was found.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  tl::expected<Json, JsonError> run() {
    skip_space();
    Json value;
    if (!parse_value(value, 0)) return tl::unexpected(error_);
    skip_space();
    if (pos_ != text_.size()) return fail(JsonError::Kind::TrailingCharacters);
    return value;
  }

 private:
  tl::unexpected<JsonError> fail(JsonError::Kind kind) {
    set_error(kind);
    return tl::unexpected(error_);
  }

  // Finds line and column by rescanning the text up to the cursor, so the parse itself keeps no
  // line count. Both start at 1, and columns count bytes, so a two-byte letter moves the column by
  // two. The constant false lets a caller return the call directly.
  bool set_error(JsonError::Kind kind) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    error_ = JsonError{kind, line, column};
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check; callers test at_end() first.
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool unexpected() {
    return set_error(at_end() ? JsonError::Kind::UnexpectedEnd
                              : JsonError::Kind::UnexpectedCharacter);
  }

  // The first character alone decides which reader runs. Only arrays and objects raise the depth,
  // so it equals the number of open containers.
  bool parse_value(Json& out, std::size_t depth) {
    if (at_end()) return unexpected();
    switch (peek()) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        return parse_literal("true", Json(true), out);
      case 'f':
        return parse_literal("false", Json(false), out);
      case 'n':
        return parse_literal("null", Json(nullptr), out);
      default:
        if (peek() == '-' || is_digit(peek())) return parse_number(out);
        return unexpected();
    }
  }

  bool parse_literal(std::string_view word, Json value, Json& out) {
    for (char c : word) {
      // Stops on the first wrong letter, so "trux" is reported at column 4. Text after the
      // complete word is left to the caller.
      if (at_end() || peek() != c) return unexpected();
      ++pos_;
    }
    out = std::move(value);
    return true;
  }

  bool parse_object(Json& out, std::size_t depth) {
    // Tested on entry, so kMaxJsonDepth nested containers pass and one more fails. This bounds the
    // recursion and with it the stack use.
    if (depth > kMaxJsonDepth) return set_error(JsonError::Kind::TooDeep);
    ++pos_;
    out = Json::object();
    // The reference stays valid during the loop because nested values are parsed into a local and
    // moved in afterwards.
    auto& members = out.get_ref<Json::object_t&>();
    std::unordered_map<std::string, std::size_t> index;
    skip_space();
    // The empty object is handled apart, so that the loop can insist on a key after each comma:
    // {"a":1,} fails at the brace.
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      if (at_end() || peek() != '"') return unexpected();
      std::string key;
      if (!parse_string(key)) return false;
      skip_space();
      if (at_end() || peek() != ':') return unexpected();
      ++pos_;
      skip_space();
      Json value;
      if (!parse_value(value, depth)) return false;
      store_member(members, index, std::move(key), std::move(value));
      skip_space();
      if (at_end()) return unexpected();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return unexpected();
    }
  }

  // A repeated key keeps its first position and takes the last value: {"a":1,"b":2,"a":3} gives a
  // = 3, then b = 2.
  static void store_member(Json::object_t& members,
                           std::unordered_map<std::string, std::size_t>& index, std::string key,
                           Json value) {
    // Built once, on the first store after sixteen members exist. It holds positions, not
    // pointers, because the members may move in memory as the object grows.
    if (members.size() >= kIndexThreshold && index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members.begin()[i].first, i);
    }
    if (!index.empty()) {
      auto found = index.find(key);
      if (found != index.end()) {
        members.begin()[found->second].second = std::move(value);
        return;
      }
      // The new member will land at the current size, so its position must be recorded before the
      // append below.
      index.emplace(key, members.size());
    } else {
      for (auto& member : members) {
        if (member.first == key) {
          member.second = std::move(value);
          return;
        }
      }
    }
    members.emplace_back(std::move(key), std::move(value));
  }

  bool parse_array(Json& out, std::size_t depth) {
    // Shares the depth count with objects, so mixed nesting is bounded by the same limit.
    if (depth > kMaxJsonDepth) return set_error(JsonError::Kind::TooDeep);
    ++pos_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    // As with objects, a closing bracket right after a comma is refused: in [1,] it reaches
    // parse_value, which finds no value there.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      Json value;
      if (!parse_value(value, depth)) return false;
      items.push_back(std::move(value));
      skip_space();
      if (at_end()) return unexpected();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return unexpected();
    }
  }

  // Reads exactly four digits, the highest first, so "00e9" gives 0xE9.
  bool parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return unexpected();
      const char c = peek();
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return set_error(JsonError::Kind::InvalidString);
      }
      out = (out << 4) | digit;
      ++pos_;
    }
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t cp = 0;
    if (!parse_hex4(cp)) return false;
    // A low surrogate with no high one before it encodes no character.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error(JsonError::Kind::InvalidString);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs a second escape at once. Near the end of the text substr gives a
      // shorter view, which fails the comparison too.
      if (text_.substr(pos_, 2) != "\\u") return set_error(JsonError::Kind::InvalidString);
      pos_ += 2;
      std::uint32_t low = 0;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return set_error(JsonError::Kind::InvalidString);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, cp);
    return true;
  }

  bool parse_string(std::string& out) {
    ++pos_;
    while (true) {
      if (at_end()) return unexpected();
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control characters must be escaped in JSON. The cast keeps UTF-8 bytes from looking
      // negative and being caught here.
      if (static_cast<unsigned char>(c) < 0x20) return set_error(JsonError::Kind::InvalidString);
      if (c == '\\') {
        ++pos_;
        if (at_end()) return unexpected();
        const char e = peek();
        ++pos_;
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u':
            if (!parse_unicode_escape(out)) return false;
            break;
          default:
            // Steps back onto the unknown letter, so that the reported column points at it.
            --pos_;
            return set_error(JsonError::Kind::InvalidString);
        }
        continue;
      }
      // Copies one whole character at a time, so malformed UTF-8 is refused here instead of being
      // stored.
      const std::size_t len = utf8_sequence_length(text_, pos_);
      if (len == 0) return set_error(JsonError::Kind::InvalidString);
      out.append(text_.substr(pos_, len));
      pos_ += len;
    }
  }

  bool scan_digits() {
    const std::size_t start = pos_;
    while (!at_end() && is_digit(peek())) ++pos_;
    if (pos_ == start) return set_error(JsonError::Kind::InvalidNumber);
    return true;
  }

  // Checks the grammar by hand before converting, because std::from_chars accepts forms that JSON
  // forbids, such as 01.
  bool parse_number(Json& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end() || !is_digit(peek())) return set_error(JsonError::Kind::InvalidNumber);
    // A leading zero must stand alone: 01 is refused at the 1, while 0.1 and 0e1 go on.
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return set_error(JsonError::Kind::InvalidNumber);
    } else if (!scan_digits()) {
      return false;
    }
    // A fraction or an exponent makes the number a float even when its value is whole, as in 1.0
    // or 1e2.
    bool integral = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      integral = false;
      if (!scan_digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      integral = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!scan_digits()) return false;
    }
    const std::string_view number = text_.substr(start, pos_ - start);
    out = integral ? integer_value(number, negative) : float_value(number);
    return true;
  }

  // Negative integers are stored signed and the others unsigned, which covers -2^63 to 2^64 - 1.
  // One beyond that, such as 18446744073709551616, is kept as text, so that writing it gives back
  // the same digits.
  static Json integer_value(std::string_view number, bool negative) {
    const char* first = number.data();
    const char* last = number.data() + number.size();
    if (negative) {
      std::int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc{}) {
        // The integer -0 is stored as plain unsigned 0, like 0 itself.
        if (value == 0) return Json(std::uint64_t{0});
        return Json(value);
      }
    } else {
      std::uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc{}) return Json(value);
    }
    return raw_number(number);
  }

  static Json float_value(std::string_view number) {
    double value = 0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    const bool parsed = result.ec == std::errc{} && std::isfinite(value);
    // 1e400 overflows and 1e-400 underflows, so both stay text. The mantissa test catches an
    // underflow that was reported as a successful zero; a real 0.0 or 0e5 remains a double.
    if (!parsed || (value == 0 && has_nonzero_mantissa(number))) return raw_number(number);
    return Json(value);
  }

  // True when the digits before the exponent are not all zero: such a number read as 0.0 has
  // underflowed, and its text is kept instead.
  static bool has_nonzero_mantissa(std::string_view number) {
    for (char c : number) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return true;
    }
    return false;
  }

  // A view only: the text must outlive the parser. Strings in the result are copies.
  std::string_view text_;
  std::size_t pos_ = 0;
  JsonError error_{JsonError::Kind::UnexpectedEnd};
};

// After a false return the buffer holds part of a document and must be dropped, as write_json
// does.
class Writer {
 public:
  bool write(const Json& value, std::size_t level) {
    switch (value.type()) {
      case Json::value_t::object:
        return write_object(value, level);
      case Json::value_t::array:
        return write_array(value, level);
      case Json::value_t::string:
        return write_string(value.get_ref<const Json::string_t&>());
      case Json::value_t::boolean:
        out_ += value.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::null:
        out_ += "null";
        return true;
      case Json::value_t::number_integer:
        out_ += std::to_string(value.get<std::int64_t>());
        return true;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(value.get<std::uint64_t>());
        return true;
      case Json::value_t::number_float:
        write_float(value.get<double>());
        return true;
      case Json::value_t::binary:
        // Binary has no JSON form except as tagged number text, which goes out unchanged.
        if (!is_raw_number(value)) return false;
        out_ += raw_number_text(value);
        return true;
      case Json::value_t::discarded:
        return false;
    }
    return false;
  }

  std::string take() { return std::move(out_); }

 private:
  void newline(std::size_t level) {
    out_.push_back('\n');
    // Four spaces a level: members of the root object are indented by four, its closing brace by
    // none.
    out_.append(level * 4, ' ');
  }

  bool write_object(const Json& value, std::size_t level) {
    const auto& members = value.get_ref<const Json::object_t&>();
    if (members.empty()) {
      out_ += "{}";
      return true;
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, member] : members) {
      // The comma goes before each member but the first, so none is left before the closing brace.
      if (!first) out_.push_back(',');
      first = false;
      newline(level + 1);
      if (!write_string(key)) return false;
      out_ += ": ";
      if (!write(member, level + 1)) return false;
    }
    newline(level);
    out_.push_back('}');
    return true;
  }

  bool write_array(const Json& value, std::size_t level) {
    const auto& items = value.get_ref<const Json::array_t&>();
    if (items.empty()) {
      out_ += "[]";
      return true;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_.push_back(',');
      first = false;
      newline(level + 1);
      if (!write(item, level + 1)) return false;
    }
    newline(level);
    out_.push_back(']');
    return true;
  }

  // Escapes quotes, backslashes and control characters; other characters, including non-ASCII
  // ones, are written as they are.
  bool write_string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const std::size_t len = utf8_sequence_length(s, i);
        // Malformed UTF-8 fails the whole write, since a value built in code may hold bytes the
        // parser would have refused.
        if (len == 0) return false;
        out_.append(s.substr(i, len));
        i += len;
        continue;
      }
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_.push_back(kHex[c >> 4]);
            out_.push_back(kHex[c & 0xF]);
          } else {
            out_.push_back(static_cast<char>(c));
          }
      }
      ++i;
    }
    out_.push_back('"');
    return true;
  }

  // Shortest digits that read back to the same double, laid out with a fractional part or an
  // exponent so that the value reads back as a float.
  void write_float(double value) {
    // JSON has no NaN or infinity. The parser does not produce them, but a value built in code
    // can.
    if (!std::isfinite(value)) {
      out_ += "null";
      return;
    }
    char buf[64];
    // Without a precision argument to_chars yields the shortest exact digits: 123.45 comes out as
    // 1.2345e+02.
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
    if (!sci.empty() && sci.front() == '-') {
      out_.push_back('-');
      sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
      if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // std::from_chars does not accept a leading plus sign, and to_chars writes one.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int n = static_cast<int>(digits.size());
    // The value is digits times 10^k, and kk is where the decimal point falls, counted from the
    // first digit. For 123.45 the digits are 12345 and the exponent 2, so n = 5, k = -2 and kk =
    // 3.
    const int k = exponent - (n - 1);
    const int kk = n + k;
    // Whole values: 1e15 has kk = 16 and becomes 1000000000000000.0, while 1e16 has kk = 17 and
    // takes the exponent form.
    if (k >= 0 && kk <= 16) {
      out_ += digits;
      out_.append(static_cast<std::size_t>(k), '0');
      out_ += ".0";
    } else if (kk > 0 && kk <= 16) {
      // The point falls inside the digits: kk = 3 splits 12345 into 123 and 45.
      out_ += digits.substr(0, static_cast<std::size_t>(kk));
      out_.push_back('.');
      out_ += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
      // Small fractions: 0.00012 has digits 12 and kk = -3, so three zeros follow the point.
      out_ += "0.";
      out_.append(static_cast<std::size_t>(-kk), '0');
      out_ += digits;
    } else {
      // One digit stands before the point, so the exponent is kk - 1: 1.5e-7 has kk = -6. The
      // exponent alone makes the parser read a float, so 1e16 needs no ".0".
      out_.push_back(digits[0]);
      if (n > 1) {
        out_.push_back('.');
        out_ += digits.substr(1);
      }
      out_.push_back('e');
      out_ += std::to_string(kk - 1);
    }
  }

  std::string out_;
};

const char* kind_text(JsonError::Kind kind) {
  switch (kind) {
    case JsonError::Kind::UnexpectedEnd:
      return "unexpected end of input";
    case JsonError::Kind::UnexpectedCharacter:
      return "unexpected character";
    case JsonError::Kind::TrailingCharacters:
      return "trailing characters";
    case JsonError::Kind::InvalidNumber:
      return "invalid number";
    case JsonError::Kind::InvalidString:
      return "invalid string";
    case JsonError::Kind::TooDeep:
      return "nesting too deep";
    case JsonError::Kind::NotSerializable:
      return "value cannot be serialized";
  }
  // Reached only by a value outside the enumerators.
  return "invalid JSON";
}

// Member order does not matter. With equal sizes and unique keys, finding each key of one side in
// the other is enough.
bool object_equal(const Json& a, const Json& b) {
  const auto& am = a.get_ref<const Json::object_t&>();
  const auto& bm = b.get_ref<const Json::object_t&>();
  if (am.size() != bm.size()) return false;
  for (const auto& [key, value] : am) {
    auto found = bm.find(key);
    if (found == bm.end() || !json_equal(value, found->second)) return false;
  }
  return true;
}

bool is_integer(const Json& v) {
  return v.type() == Json::value_t::number_integer || v.type() == Json::value_t::number_unsigned;
}

// Signs are compared first, because -1 converted to unsigned would equal 18446744073709551615.
// After that both sides are negative or both fit an unsigned integer.
bool integer_equal(const Json& a, const Json& b) {
  const bool a_neg = a.type() == Json::value_t::number_integer && a.get<std::int64_t>() < 0;
  const bool b_neg = b.type() == Json::value_t::number_integer && b.get<std::int64_t>() < 0;
  if (a_neg != b_neg) return false;
  if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

std::string JsonError::message() const {
  std::string text = kind_text(kind);
  if (line != 0) {
    text += " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  return text;
}

tl::expected<Json, JsonError> parse_json(std::string_view text) {
  return Parser(text).run();
}

tl::expected<std::string, JsonError> write_json(const Json& value) {
  Writer writer;
  if (!writer.write(value, 0)) return tl::unexpected(JsonError{JsonError::Kind::NotSerializable});
  return writer.take();
}

// Does not check the text: write_json emits it as it stands, so it must already be a valid JSON
// number.
Json raw_number(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype);
}

bool is_raw_number(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kRawNumberSubtype;
}

// Call it only after is_raw_number, as get_binary throws for a value that is not binary.
std::string raw_number_text(const Json& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

bool json_equal(const Json& a, const Json& b) {
  // Comes before the type test because one integer can have two types: a 5 built from an int is
  // signed, a parsed 5 unsigned.
  if (is_integer(a) && is_integer(b)) return integer_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object:
      return object_equal(a, b);
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        // Recursing here, rather than using the library's ==, keeps these rules inside arrays: [1]
        // and [1.0] differ.
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      // Kept number texts compare byte by byte, so 1e400 and 1E400 are different.
      return a == b;
  }
}

}  // namespace orvane::mgmt_client::config
