// Internal to the contract library: the typed reader and writer of the channel's JSON. Record
// codecs are overloads of `readJson(Tag<T>, json, path)` and `writeJson(out, value)` in this
// namespace, found by argument-dependent lookup. A fault is thrown as `Failure` and turned into
// a `DecodeError` value by `decodeJson`; no error of the JSON library ever reaches a caller.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/codec.h"
#include "contract/date.h"
#include "contract/decode_error.h"
#include "contract/enum_text.h"
#include "contract/uuid.h"
#include "lib/secret/secret.h"

namespace orvane::contract {

template <typename T>
struct Tag {};

// A parsed document: nodes in one vector and all text in one arena, both wiped on release
// because a document can hold keys and codes.
class JsonDocument {
 public:
  enum class Type : std::uint8_t {
    null,
    boolean,
    integer,
    unsignedInteger,
    floating,
    string,
    array,
    object
  };
  struct Node {
    Type type = Type::null;
    bool boolean = false;
    std::uint32_t keyOffset = 0;  // member name, for members of an object
    std::uint32_t keyLength = 0;
    std::uint32_t textOffset = 0;  // string value
    std::uint32_t textLength = 0;
    std::uint32_t first = 0;  // first child of a container (0: none)
    std::uint32_t next = 0;   // next sibling (0: none)
    std::uint32_t count = 0;  // children of a container
    union {
      std::int64_t integer;
      std::uint64_t unsignedInteger;
      double floating;
    };
    Node() : integer(0) {}
  };

  JsonDocument() = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;
  ~JsonDocument();

  std::vector<Node>& nodes() { return nodes_; }
  const std::vector<Node>& nodes() const { return nodes_; }
  std::string& arena() { return arena_; }
  const std::string& arena() const { return arena_; }

 private:
  std::vector<Node> nodes_;
  std::string arena_;
};

// A view of one value of a document.
class JsonIn {
 public:
  using Type = JsonDocument::Type;
  JsonIn(const JsonDocument& doc, std::uint32_t index) : doc_(&doc), index_(index) {}

  Type type() const { return node().type; }
  bool isNull() const { return type() == Type::null; }
  bool isNumber() const {
    return type() == Type::integer || type() == Type::unsignedInteger || type() == Type::floating;
  }
  const JsonDocument::Node& node() const { return doc_->nodes()[index_]; }
  std::string_view text() const {
    return std::string_view(doc_->arena()).substr(node().textOffset, node().textLength);
  }
  std::string_view key() const {
    return std::string_view(doc_->arena()).substr(node().keyOffset, node().keyLength);
  }
  std::optional<JsonIn> firstChild() const {
    if (node().count == 0) return std::nullopt;
    return JsonIn(*doc_, node().first);
  }
  std::optional<JsonIn> nextSibling() const {
    if (node().next == 0) return std::nullopt;
    return JsonIn(*doc_, node().next);
  }

 private:
  const JsonDocument* doc_;
  std::uint32_t index_;
};

// The coding path as a stack of fixed member names (string literals) and array indices.
class Path {
 public:
  void push(std::string_view key) { elems_.push_back({key, 0, false}); }
  void pushIndex(std::size_t index) { elems_.push_back({{}, index, true}); }
  void pop() { elems_.pop_back(); }
  std::string text() const;

 private:
  struct Elem {
    std::string_view key;
    std::size_t index;
    bool isIndex;
  };
  std::vector<Elem> elems_;
};

class PathScope {
 public:
  PathScope(Path& path, std::string_view key) : path_(path) { path_.push(key); }
  PathScope(Path& path, std::size_t index) : path_(path) { path_.pushIndex(index); }
  ~PathScope() { path_.pop(); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  Path& path_;
};

struct Failure {
  DecodeError error;
};

[[noreturn]] void fail(const Path& path, DecodeError::Kind kind, std::string_view description = {});
[[noreturn]] inline void corrupt(const Path& path, std::string_view description = {}) {
  fail(path, DecodeError::Kind::dataCorrupted, description);
}

// Parses at most kMaxInputBytes nested at most kMaxNestingDepth deep into `doc`; the root is
// node 0.
void parseBounded(std::string_view text, JsonDocument& doc);
// The same under another size cap (the provider channel's replies may be larger).
void parseBounded(std::string_view text, JsonDocument& doc, std::size_t maxBytes);

// Primitive readers. The value is known not to be null (see readValue).
std::string readJson(Tag<std::string>, const JsonIn& json, Path& path);
bool readJson(Tag<bool>, const JsonIn& json, Path& path);
std::uint64_t readJson(Tag<std::uint64_t>, const JsonIn& json, Path& path);
std::uint32_t readJson(Tag<std::uint32_t>, const JsonIn& json, Path& path);
std::int64_t readJson(Tag<std::int64_t>, const JsonIn& json, Path& path);
std::int32_t readJson(Tag<std::int32_t>, const JsonIn& json, Path& path);
Date readJson(Tag<Date>, const JsonIn& json, Path& path);
Uuid readJson(Tag<Uuid>, const JsonIn& json, Path& path);
secret::String readJson(Tag<secret::String>, const JsonIn& json, Path& path);
std::string_view readStringRef(const JsonIn& json, Path& path);

template <TextEnum E>
E readJson(Tag<E>, const JsonIn& json, Path& path) {
  auto text = readStringRef(json, path);
  if (auto value = enumFromRaw<E>(text)) return *value;
  if constexpr (FallbackEnum<E>) {
    return EnumText<E>::fallback;
  } else {
    corrupt(path, "Cannot initialize the enumeration from an unknown text.");
  }
}

template <typename T>
T readValue(const JsonIn& json, Path& path) {
  if (json.isNull()) fail(path, DecodeError::Kind::nullValue);
  return readJson(Tag<T>{}, json, path);
}

template <typename T>
std::vector<T> readJson(Tag<std::vector<T>>, const JsonIn& json, Path& path) {
  if (json.type() != JsonIn::Type::array) fail(path, DecodeError::Kind::typeMismatch);
  std::vector<T> out;
  out.reserve(json.node().count);
  std::size_t index = 0;
  for (auto element = json.firstChild(); element; element = element->nextSibling()) {
    PathScope scope(path, index++);
    out.push_back(readValue<T>(*element, path));
  }
  return out;
}

// A keyed object. Members are found by name; absent and null optional members read as none.
class ObjectReader {
 public:
  ObjectReader(const JsonIn& json, Path& path);

  // The member, or none when it is absent; null is returned as it is.
  std::optional<JsonIn> find(std::string_view key) const;
  // The member, or none when it is absent or null.
  std::optional<JsonIn> present(std::string_view key) const;
  Path& path() const { return path_; }

  template <typename T>
  T required(std::string_view key) const {
    auto member = find(key);
    PathScope scope(path_, key);
    if (!member) fail(path_, DecodeError::Kind::missingMember);
    return readValue<T>(*member, path_);
  }

  template <typename T>
  std::optional<T> optional(std::string_view key) const {
    auto member = present(key);
    if (!member) return std::nullopt;
    PathScope scope(path_, key);
    return readJson(Tag<T>{}, *member, path_);
  }

  template <typename T>
  T optionalOr(std::string_view key, T fallback) const {
    auto value = optional<T>(key);
    return value ? std::move(*value) : std::move(fallback);
  }

  [[noreturn]] void failAt(std::string_view key, DecodeError::Kind kind,
                           std::string_view description = {}) const;

 private:
  JsonIn object_;
  Path& path_;
};

// Writes compact JSON straight into a buffer that is wiped whenever it is released.
class JsonOut {
 public:
  void raw(char c) {
    reserve(1);
    buffer_[size_++] = c;
  }
  void string(std::string_view text);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void number(double value);
  void boolean(bool value);
  std::string take() const { return std::string(buffer_.data(), size_); }

 private:
  // The buffer is kept at its capacity and `size_` bytes of it are written, so a piece costs one
  // check and one copy; it grows by doubling.
  void reserve(std::size_t more) {
    if (buffer_.size() - size_ >= more) return;
    grow(more);
  }
  void grow(std::size_t more);
  void append(const char* data, std::size_t size) {
    if (size == 0) return;
    reserve(size);
    std::memcpy(buffer_.data() + size_, data, size);
    size_ += size;
  }

  std::vector<char, secret::WipingAllocator<char>> buffer_;
  std::size_t size_ = 0;
};

// Primitive writers.
inline void writeJson(JsonOut& out, const std::string& value) {
  out.string(value);
}
inline void writeJson(JsonOut& out, bool value) {
  out.boolean(value);
}
inline void writeJson(JsonOut& out, std::uint64_t value) {
  out.unsignedInteger(value);
}
inline void writeJson(JsonOut& out, std::uint32_t value) {
  out.unsignedInteger(value);
}
inline void writeJson(JsonOut& out, std::int64_t value) {
  out.integer(value);
}
inline void writeJson(JsonOut& out, std::int32_t value) {
  out.integer(value);
}
void writeJson(JsonOut& out, Date value);
inline void writeJson(JsonOut& out, const Uuid& value) {
  out.string(value.text());
}
inline void writeJson(JsonOut& out, const secret::String& value) {
  out.string(value.reveal());
}

template <TextEnum E>
void writeJson(JsonOut& out, E value) {
  out.string(rawValue(value));
}

template <typename T>
void writeJson(JsonOut& out, const std::vector<T>& values) {
  out.raw('[');
  bool first = true;
  for (const auto& value : values) {
    if (!first) out.raw(',');
    first = false;
    writeJson(out, value);
  }
  out.raw(']');
}

// Writes members in call order; the object closes when the writer goes out of scope.
class ObjectWriter {
 public:
  explicit ObjectWriter(JsonOut& out) : out_(out) { out_.raw('{'); }
  ~ObjectWriter() { out_.raw('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  template <typename T>
  void put(std::string_view key, const T& value) {
    if (!first_) out_.raw(',');
    first_ = false;
    out_.string(key);
    out_.raw(':');
    writeJson(out_, value);
  }

  template <typename T>
  void putOptional(std::string_view key, const std::optional<T>& value) {
    if (value) put(key, *value);
  }

 private:
  JsonOut& out_;
  bool first_ = true;
};

}  // namespace orvane::contract

// Defines the public coding entry points of one record type.
#define ORVANE_CONTRACT_JSON(Type)                                          \
  template <>                                                               \
  std::string encodeJson<Type>(const Type& value) {                         \
    JsonOut out;                                                            \
    writeJson(out, value);                                                  \
    return out.take();                                                      \
  }                                                                         \
  template <>                                                               \
  tl::expected<Type, DecodeError> decodeJson<Type>(std::string_view text) { \
    try {                                                                   \
      JsonDocument doc;                                                     \
      parseBounded(text, doc);                                              \
      Path path;                                                            \
      return readValue<Type>(JsonIn(doc, 0), path);                         \
    } catch (const Failure& failure) {                                      \
      return tl::unexpected(failure.error);                                 \
    }                                                                       \
  }
