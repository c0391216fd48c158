/*
 * Walks encoded message bytes without building a message and stops at the first fault. check_wire
 * starts a Checker at depth 0; message reads one key after another and hands the field to known,
 * when the descriptor has its number, or to skip. Both consume exactly that field's payload from
 * the shared Reader, so the next key starts where they stop. Nested messages return to message
 * with a view of their body and a depth one higher. encode is the opposite direction and makes no
 * checks.
 */
#include "core/mgmt_client/wire_check.h"

#include <cstdint>
#include <optional>

#include <google/protobuf/descriptor.h>

namespace orvane::mgmt_client::proto {

// Reads p[0] before looking at `left`, so the caller must have at least one byte. The lead byte
// fixes how many continuation bytes follow, and its low bits start the code point: for E2 82 AC,
// extra is 2 and cp goes from 0x2 to 0x82 to 0x20AC, so the result is 3.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t extra = 0;
  std::uint32_t cp = 0;
  // C0 and C1 are left out because they could only begin overlong two-byte forms. They end in the
  // last branch, as do stray continuation bytes and leads above F4.
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left <= extra) return 0;
  for (std::size_t i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The lead byte does not rule out overlong forms, surrogates or values past the Unicode range:
  // E0 80 80 gives 0, below 0x800, and F4 90 80 80 gives 0x110000.
  if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return extra + 1;
}

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : std::uint32_t {
  Varint = 0,
  Fixed64 = 1,
  Len = 2,
  StartGroup = 3,
  EndGroup = 4,
  Fixed32 = 5
};

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const auto n = utf8_sequence_length(p + i, text.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Cursor over borrowed bytes: the views it returns point into the input and are valid only as long
// as that is. pos_ never passes the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : data_(bytes) {}
  bool done() const { return pos_ >= data_.size(); }
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(data_[pos_++]);
      // Nine bytes fill 63 bits, so the tenth may add only the top bit. The test also rejects a
      // continuation bit there, which bounds a varint to ten bytes.
      if (shift == 63 && byte > 1) return std::nullopt;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> take(std::uint64_t n) {
    // Compares with what remains instead of adding n to pos_, since a huge length from the input
    // could wrap the sum.
    if (n > data_.size() - pos_) return std::nullopt;
    auto out = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

std::uint32_t wire_type_of(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return Fixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return Fixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return Len;
    case FieldDescriptor::TYPE_GROUP:
      return StartGroup;
    // The remaining scalar types, such as integers, bool and enumerations, are all varints on the
    // wire.
    default:
      return Varint;
  }
}

class Checker {
 public:
  tl::expected<void, DecodeError> message(const Descriptor& d, std::string_view bytes, int depth) {
    // Bounds the recursion, so hostile or broken input cannot exhaust the stack. The outermost
    // message is level 0.
    if (depth > kMaxNesting) return fail(d, nullptr, "nesting exceeds 100 levels");
    Reader in(bytes);
    while (!in.done()) {
      auto key = in.varint();
      if (!key || *key > 0xFFFFFFFFu) return fail(d, nullptr, "invalid field key");
      // The low three bits are the wire type and the rest the field number: key 0x12 is field 2
      // with type Len. The 32-bit limit above keeps the number within an int.
      const auto number = static_cast<int>(*key >> 3);
      const auto wire = static_cast<std::uint32_t>(*key & 7);
      if (number == 0 || wire > Fixed32) return fail(d, nullptr, "invalid field key");
      const FieldDescriptor* field = d.FindFieldByNumber(number);
      if (field == nullptr) {
        if (auto skipped = skip(d, in, wire, number, depth); !skipped) return skipped;
        continue;
      }
      if (auto ok = known(d, *field, in, wire, depth); !ok) return ok;
    }
    return {};
  }

 private:
  static tl::expected<void, DecodeError> fail(const Descriptor& d, const FieldDescriptor* f,
                                              std::string reason) {
    return tl::unexpected(DecodeError{d.name(), f ? f->name() : "", std::move(reason)});
  }

  tl::expected<void, DecodeError> known(const Descriptor& d, const FieldDescriptor& field,
                                        Reader& in, std::uint32_t wire, int depth) {
    const auto expected = wire_type_of(field);
    // Repeated scalars may arrive packed in one Len payload or as one key per element, and both
    // are accepted whatever the schema declares.
    const bool packable = field.is_repeated() && expected != Len && expected != StartGroup;
    if (wire != expected && !(packable && wire == Len)) {
      return fail(d, &field, "wrong wire type");
    }
    switch (wire) {
      case Varint:
        if (!in.varint()) return fail(d, &field, "truncated varint");
        return {};
      case Fixed64:
        if (!in.take(8)) return fail(d, &field, "truncated input");
        return {};
      case Fixed32:
        if (!in.take(4)) return fail(d, &field, "truncated input");
        return {};
      case StartGroup:
        return skip(d, in, wire, field.number(), depth);
      default:
        break;
    }
    auto length = in.varint();
    if (!length) return fail(d, &field, "truncated length");
    auto body = in.take(*length);
    if (!body) return fail(d, &field, "length exceeds input");
    if (packable) return packed(d, field, *body);
    if (field.type() == FieldDescriptor::TYPE_STRING) {
      if (!valid_utf8(*body)) return fail(d, &field, "invalid UTF-8");
      return {};
    }
    if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
      // The nested call gets the nested descriptor, so a fault inside is reported under the inner
      // message's name.
      return message(*field.message_type(), *body, depth + 1);
    }
    return {};
  }

  // Elements carry no keys, so the payload must divide into whole ones. Ten bytes of a four-byte
  // type fail after the second element; an empty payload is valid and holds none.
  tl::expected<void, DecodeError> packed(const Descriptor& d, const FieldDescriptor& field,
                                         std::string_view body) {
    Reader in(body);
    const auto wire = wire_type_of(field);
    while (!in.done()) {
      const bool ok =
          wire == Varint ? in.varint().has_value() : in.take(wire == Fixed64 ? 8 : 4).has_value();
      if (!ok) return fail(d, &field, "truncated packed field");
    }
    return {};
  }

  // Moves past a field the descriptor does not know. Errors name the enclosing message and leave
  // the field empty. A Len payload is stepped over unread, so its content is not checked.
  tl::expected<void, DecodeError> skip(const Descriptor& d, Reader& in, std::uint32_t wire,
                                       int number, int depth) {
    switch (wire) {
      case Varint:
        if (in.varint()) return {};
        break;
      case Fixed64:
        if (in.take(8)) return {};
        break;
      case Fixed32:
        if (in.take(4)) return {};
        break;
      case Len: {
        auto length = in.varint();
        if (length && in.take(*length)) return {};
        break;
      }
      case StartGroup: {
        // A group has no length, so its end is found only by walking its fields. Groups count
        // towards the same nesting limit as messages.
        if (depth + 1 > kMaxNesting) return fail(d, nullptr, "nesting exceeds 100 levels");
        for (;;) {
          auto key = in.varint();
          if (!key || *key > 0xFFFFFFFFu) break;
          const auto inner_wire = static_cast<std::uint32_t>(*key & 7);
          const auto inner_number = static_cast<int>(*key >> 3);
          if (inner_number == 0 || inner_wire > Fixed32) break;
          // The end key must carry the number of the group it closes. A break here leaves only the
          // loop; control then reaches the failure at the bottom.
          if (inner_wire == EndGroup) {
            if (inner_number == number) return {};
            break;
          }
          if (auto ok = skip(d, in, inner_wire, inner_number, depth + 1); !ok) return ok;
        }
        break;
      }
      default:
        break;
    }
    return fail(d, nullptr, "malformed unknown field");
  }
};

}  // namespace

std::string DecodeError::text() const {
  std::string out = "failed to decode " + message;
  if (!field.empty()) out += "." + field;
  return out + ": " + reason;
}

tl::expected<void, DecodeError> check_wire(const Descriptor& descriptor, std::string_view bytes) {
  return Checker{}.message(descriptor, bytes, 0);
}

std::string encode(const google::protobuf::MessageLite& message) {
  std::string out;
  out.resize(message.ByteSizeLong());
  // Relies on the sizes that ByteSizeLong cached just above, so the message must not change
  // between the two calls.
  message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

}  // namespace orvane::mgmt_client::proto
