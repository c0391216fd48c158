/*
 * Parses bounded JSON text into a flat node list, reads typed values out of it, and writes compact
 * JSON. A parse drives the builder through the JSON library's events; the builder links nodes by
 * index and copies text into one arena, which string reads then view in place. Readers check a
 * node's kind and range and throw a `Failure` that carries the current path. Whole numbers are
 * settled at parse time, so the integer readers need only compare ranges. The writer shares no
 * state with the parser and appends to its own growing buffer.
 */
#include "contract/json_io.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace orvane::contract {
namespace {

using Library = nlohmann::ordered_json;
using Type = JsonDocument::Type;

constexpr std::string_view kNotWholeNumber = "The number is not a whole number within range.";

struct WholeNumber {
  bool negative;
  std::uint64_t magnitude;  // at most 2^63 when negative
};

// The exact value of a JSON number text, when it is a whole number within 64 bits.
std::optional<WholeNumber> exactWholeNumber(std::string_view text) {
  // Works on the decimal digits, not on the double: the text becomes a digit string times a power
  // of ten. "1.50e1" gives digits 150 and scale 1 - 2 = -1; dropping the trailing zero leaves 15
  // and scale 0, the value 15.
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  auto e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  std::int64_t scale = 0;
  if (e != std::string_view::npos) {
    std::string_view exponent = text.substr(e + 1);
    bool down = !exponent.empty() && exponent.front() == '-';
    if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) {
      exponent.remove_prefix(1);
    }
    // The cap keeps `scale * 10` from overflowing on an exponent of many digits.
    for (char c : exponent) scale = std::min<std::int64_t>(scale * 10 + (c - '0'), 100000);
    if (down) scale = -scale;
  }
  auto dot = mantissa.find('.');
  std::string digits(mantissa.substr(0, dot));
  if (dot != std::string_view::npos) {
    std::string_view fraction = mantissa.substr(dot + 1);
    digits.append(fraction);
    scale -= static_cast<std::int64_t>(fraction.size());
  }
  auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return WholeNumber{false, 0};
  auto last = digits.find_last_not_of('0');
  scale += static_cast<std::int64_t>(digits.size() - 1 - last);
  std::string_view significant = std::string_view(digits).substr(first, last + 1 - first);
  // A negative scale means a nonzero digit after the point, as in 1.5 (digits 15, scale -1). 2^64
  // - 1 has 20 digits, so anything longer cannot fit; the limit also keeps the loop that appends
  // zeros short.
  if (scale < 0 || static_cast<std::int64_t>(significant.size()) + scale > 20) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto shift = [&](std::uint64_t digit) {
    // Tests `magnitude * 10 + digit` against the maximum before computing it, as unsigned
    // arithmetic would wrap silently.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
    return true;
  };
  for (char c : significant) {
    if (!shift(static_cast<std::uint64_t>(c - '0'))) return std::nullopt;
  }
  for (std::int64_t i = 0; i < scale; ++i) {
    if (!shift(0)) return std::nullopt;
  }
  if (negative && magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
  return WholeNumber{negative, magnitude};
}

// Builds a JsonDocument from the library's events, refusing input nested too deeply.
class DocumentBuilder : public nlohmann::json_sax<Library> {
 public:
  explicit DocumentBuilder(JsonDocument& doc) : doc_(doc) {}

  bool tooDeep() const { return tooDeep_; }

  bool null() override { return add(Type::null); }
  bool boolean(bool value) override {
    if (!add(Type::boolean)) return false;
    doc_.nodes().back().boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) override {
    if (!add(Type::integer)) return false;
    doc_.nodes().back().integer = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (!add(Type::unsignedInteger)) return false;
    doc_.nodes().back().unsignedInteger = value;
    return true;
  }
  bool number_float(number_float_t value, const string_t& lexeme) override {
    // A whole number written with a fraction or an exponent ("1.0", "1e3") is kept exactly;
    // its double could be another integer ("9007199254740993.0").
    if (auto whole = exactWholeNumber(lexeme)) {
      if (!whole->negative) return number_unsigned(whole->magnitude);
      // Negates in unsigned arithmetic, since 2^63 has no positive signed form: 0 - 2^63 stays
      // 2^63, which converts to the signed minimum.
      return number_integer(static_cast<number_integer_t>(0 - whole->magnitude));
    }
    if (!add(Type::floating)) return false;
    doc_.nodes().back().floating = value;
    return true;
  }
  bool string(string_t& value) override {
    if (!add(Type::string)) return false;
    auto& node = doc_.nodes().back();
    node.textOffset = store(value);
    node.textLength = static_cast<std::uint32_t>(value.size());
    // Done after the copy into the arena; the library's own token buffer would otherwise keep the
    // text.
    secret::wipe(value.data(), value.size());
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Type::object); }
  // The name arrives before its value, so it waits in the pending fields until `add` makes that
  // value's node. No other key event can come in between.
  bool key(string_t& value) override {
    pendingKeyOffset_ = store(value);
    pendingKeyLength_ = static_cast<std::uint32_t>(value.size());
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Type::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Open {
    std::uint32_t index;
    std::uint32_t last;  // last child so far (0: none)
  };

  std::uint32_t store(const std::string& text) {
    auto offset = static_cast<std::uint32_t>(doc_.arena().size());
    doc_.arena().append(text);
    return offset;
  }

  // Appends a node and links it to the innermost open container. For [5,6] the root is node 0, 5
  // is node 1 and 6 is node 2: the root gets `first` 1 and `count` 2, and node 1 gets `next` 2.
  // Index 0 can mean none because the root is nobody's child.
  bool add(Type type) {
    auto index = static_cast<std::uint32_t>(doc_.nodes().size());
    doc_.nodes().emplace_back();
    // Taken after `emplace_back`, which may move the nodes; a reference held across it would
    // dangle.
    auto& node = doc_.nodes().back();
    node.type = type;
    if (stack_.empty()) return true;
    auto& parent = stack_.back();
    auto& parentNode = doc_.nodes()[parent.index];
    if (parentNode.type == Type::object) {
      node.keyOffset = pendingKeyOffset_;
      node.keyLength = pendingKeyLength_;
    }
    if (parent.last == 0) {
      parentNode.first = index;
    } else {
      doc_.nodes()[parent.last].next = index;
    }
    parent.last = index;
    ++parentNode.count;
    return true;
  }

  bool open(Type type) {
    // Counts the containers already open, so a depth equal to the limit is allowed. The flag tells
    // this refusal from a syntax error, as both make the parse return false.
    if (stack_.size() >= kMaxNestingDepth) {
      tooDeep_ = true;
      return false;
    }
    auto index = static_cast<std::uint32_t>(doc_.nodes().size());
    add(type);
    stack_.push_back({index, 0});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonDocument& doc_;
  std::vector<Open> stack_;
  std::uint32_t pendingKeyOffset_ = 0;
  std::uint32_t pendingKeyLength_ = 0;
  bool tooDeep_ = false;
};

template <typename I>
I readInteger(const JsonIn& json, Path& path) {
  using Limits = std::numeric_limits<I>;
  const auto& node = json.node();
  switch (node.type) {
    case Type::unsignedInteger:
      if (node.unsignedInteger > static_cast<std::uint64_t>(Limits::max())) {
        corrupt(path, kNotWholeNumber);
      }
      return static_cast<I>(node.unsignedInteger);
    case Type::integer: {
      auto value = node.integer;
      if (value < static_cast<std::int64_t>(Limits::min())) corrupt(path, kNotWholeNumber);
      // Compared as unsigned because the maximum of `std::uint64_t` cast to signed would be -1;
      // the test for a positive value keeps negatives from turning huge.
      if (value > 0 &&
          static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(Limits::max())) {
        corrupt(path, kNotWholeNumber);
      }
      return static_cast<I>(value);
    }
    case Type::floating:
      // Whole numbers within 64 bits were kept as integers when parsed.
      corrupt(path, kNotWholeNumber);
    default:
      fail(path, DecodeError::Kind::typeMismatch);
  }
}

// Takes integer nodes too, as a date written 5 or 5.0 is stored as one. Magnitudes above 2^53 may
// be rounded.
double readDouble(const JsonIn& json, Path& path) {
  const auto& node = json.node();
  switch (node.type) {
    case Type::unsignedInteger:
      return static_cast<double>(node.unsignedInteger);
    case Type::integer:
      return static_cast<double>(node.integer);
    case Type::floating:
      return node.floating;
    default:
      fail(path, DecodeError::Kind::typeMismatch);
  }
}

// Length of the valid UTF-8 sequence at `text[i]`, or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  // 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1 could only start overlong forms, and 0xf5
  // upward would pass U+10FFFF, so none of them can lead.
  std::size_t length = lead < 0x80   ? 1
                       : lead < 0xc2 ? 0
                       : lead < 0xe0 ? 2
                       : lead < 0xf0 ? 3
                       : lead < 0xf5 ? 4
                                     : 0;
  if (length == 0 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  }
  if (length == 3) {
    unsigned char second = byte(i + 1);
    // After 0xe0 a low second byte is an overlong form; after 0xed a high one encodes a surrogate
    // (U+D800 to U+DFFF).
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second >= 0xa0)) return 0;
  }
  if (length == 4) {
    unsigned char second = byte(i + 1);
    if ((lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second >= 0x90)) return 0;
  }
  return length;
}

}  // namespace

JsonDocument::~JsonDocument() {
  if (!arena_.empty()) secret::wipe(arena_.data(), arena_.size());
}

// Gives a form such as `items[2].name`; an index takes no dot before it, and the root gives an
// empty text.
std::string Path::text() const {
  std::string out;
  for (const auto& elem : elems_) {
    if (elem.isIndex) {
      out += '[';
      out += std::to_string(elem.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += elem.key;
    }
  }
  return out;
}

// The path is turned into text before the throw, because unwinding runs the `PathScope`
// destructors that pop it.
void fail(const Path& path, DecodeError::Kind kind, std::string_view description) {
  throw Failure{DecodeError{kind, path.text(), std::string(description)}};
}

void parseBounded(std::string_view text, JsonDocument& doc) {
  parseBounded(text, doc, kMaxInputBytes);
}

// `doc` must be empty: the builder appends, and readers take node 0 as the root.
void parseBounded(std::string_view text, JsonDocument& doc, std::size_t maxBytes) {
  Path top;
  if (text.size() > maxBytes) {
    corrupt(top, maxBytes == kMaxInputBytes ? "The input exceeds 1 MiB."
                                            : "The input exceeds the size limit.");
  }
  doc.nodes().reserve(text.size() / 16 + 1);
  // Unescaping never lengthens a string (a six-character Unicode escape gives at most 3 bytes), so
  // the arena stays within this reservation and is not moved, which would leave copies of its text
  // behind.
  doc.arena().reserve(text.size());
  DocumentBuilder builder(doc);
  // Strict by default: text after the first complete value makes it return false.
  bool parsed = Library::sax_parse(text.begin(), text.end(), &builder);
  if (builder.tooDeep()) corrupt(top, "The input is nested too deeply.");
  if (!parsed || doc.nodes().empty()) corrupt(top, "The given data was not valid JSON.");
}

// The view points into the document's arena and is valid only as long as the document lives
// unchanged.
std::string_view readStringRef(const JsonIn& json, Path& path) {
  if (json.type() != Type::string) fail(path, DecodeError::Kind::typeMismatch);
  return json.text();
}

std::string readJson(Tag<std::string>, const JsonIn& json, Path& path) {
  return std::string(readStringRef(json, path));
}

bool readJson(Tag<bool>, const JsonIn& json, Path& path) {
  if (json.type() != Type::boolean) fail(path, DecodeError::Kind::typeMismatch);
  return json.node().boolean;
}

std::uint64_t readJson(Tag<std::uint64_t>, const JsonIn& json, Path& path) {
  return readInteger<std::uint64_t>(json, path);
}
std::uint32_t readJson(Tag<std::uint32_t>, const JsonIn& json, Path& path) {
  return readInteger<std::uint32_t>(json, path);
}
std::int64_t readJson(Tag<std::int64_t>, const JsonIn& json, Path& path) {
  return readInteger<std::int64_t>(json, path);
}
std::int32_t readJson(Tag<std::int32_t>, const JsonIn& json, Path& path) {
  return readInteger<std::int32_t>(json, path);
}

Date readJson(Tag<Date>, const JsonIn& json, Path& path) {
  auto date = Date::fromSecondsSince1970(readDouble(json, path));
  if (!date)
    corrupt(path, "A date is a finite number of seconds since 1970 within years -9999 to 9999.");
  return *date;
}

Uuid readJson(Tag<Uuid>, const JsonIn& json, Path& path) {
  auto uuid = Uuid::parse(readStringRef(json, path));
  if (!uuid) corrupt(path, "Attempted to decode a UUID from invalid UUID text.");
  return *uuid;
}

secret::String readJson(Tag<secret::String>, const JsonIn& json, Path& path) {
  // Built straight from the view, so no intermediate `std::string` holds the secret.
  return secret::String(readStringRef(json, path));
}

ObjectReader::ObjectReader(const JsonIn& json, Path& path) : object_(json), path_(path) {
  if (json.isNull()) fail(path, DecodeError::Kind::nullValue);
  if (json.type() != Type::object) fail(path, DecodeError::Kind::typeMismatch);
}

// Scans the members in document order; the builder keeps duplicates, so {"a":1,"a":2} reads as 1.
std::optional<JsonIn> ObjectReader::find(std::string_view key) const {
  for (auto member = object_.firstChild(); member; member = member->nextSibling()) {
    if (member->key() == key) return member;
  }
  return std::nullopt;
}

// Folds null into absent for optional members; `required` uses `find` to report the two
// differently.
std::optional<JsonIn> ObjectReader::present(std::string_view key) const {
  auto member = find(key);
  if (!member || member->isNull()) return std::nullopt;
  return member;
}

void ObjectReader::failAt(std::string_view key, DecodeError::Kind kind,
                          std::string_view description) const {
  PathScope scope(path_, key);
  fail(path_, kind, description);
}

namespace {

// Bytes that break a run: controls, the quote, the backslash, and every non-ASCII byte (which
// goes out as it is only inside a valid UTF-8 sequence).
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return table;
}();

}  // namespace

// Doubling keeps the number of copies low, but a large piece gets what it needs: with 256 bytes
// full, 1 more gives 512 and 1000 more give 1256.
void JsonOut::grow(std::size_t more) {
  // One block copy: a vector with a wiping allocator would move its bytes one at a time.
  std::vector<char, secret::WipingAllocator<char>> bigger(
      std::max({buffer_.size() * 2, size_ + more, std::size_t{256}}));
  if (size_ != 0) std::memcpy(bigger.data(), buffer_.data(), size_);
  // The old block goes to `bigger` and is released through the wiping allocator when the function
  // returns.
  buffer_.swap(bigger);
}

void JsonOut::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that go out as they are (plain ASCII and whole valid UTF-8 sequences) are copied in
  // runs; only an escape or a bad byte breaks a run.
  raw('"');
  // `run` marks the first byte not yet written, so the bytes from `run` up to `i` wait to go out.
  // For a"b the quote flushes a, writes its escape and moves both marks to b, which the last flush
  // writes.
  std::size_t run = 0;
  std::size_t i = 0;
  auto flush = [&] { append(text.data() + run, i - run); };
  auto escape = [&](std::initializer_list<char> bytes) {
    flush();
    append(bytes.begin(), bytes.size());
    run = ++i;
  };
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsCare[c]) {
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        escape({'\\', '"'});
        continue;
      case '\\':
        escape({'\\', '\\'});
        continue;
      case '\b':
        escape({'\\', 'b'});
        continue;
      case '\f':
        escape({'\\', 'f'});
        continue;
      case '\n':
        escape({'\\', 'n'});
        continue;
      case '\r':
        escape({'\\', 'r'});
        continue;
      case '\t':
        escape({'\\', 't'});
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      escape({'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]});
      continue;
    }
    // Texts made in this process may hold broken UTF-8: each bad byte becomes U+FFFD.
    std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) {
      escape({'\xef', '\xbf', '\xbd'});
    } else {
      i += length;
    }
  }
  flush();
  raw('"');
}

void JsonOut::integer(std::int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  append(digits, static_cast<std::size_t>(end - digits));
}

void JsonOut::unsignedInteger(std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  append(digits, static_cast<std::size_t>(end - digits));
}

void JsonOut::number(double value) {
  // Shortest text that reads back as the same double; dates are always finite.
  char digits[32];
  // A double needs at most 24 characters. The value must be finite: infinity and NaN would come
  // out as text that is not JSON.
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  append(digits, static_cast<std::size_t>(end - digits));
}

void JsonOut::boolean(bool value) {
  std::string_view text = value ? "true" : "false";
  append(text.data(), text.size());
}

void writeJson(JsonOut& out, Date value) {
  // Whole seconds are written as integers, as other writers of this channel do.
  double seconds = value.secondsSince1970();
  // 2.0 goes out as 2 and 1.5 as 1.5. The cast needs a value within 64 bits; years up to 9999 stay
  // below 4e11 seconds.
  if (std::trunc(seconds) == seconds) {
    out.integer(static_cast<std::int64_t>(seconds));
  } else {
    out.number(seconds);
  }
}

}  // namespace orvane::contract
