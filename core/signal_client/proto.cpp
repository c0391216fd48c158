/*
 * Encodes and decodes the rendezvous messages in protobuf wire format. Encoding takes two passes:
 * encoded_size adds up the bytes, then encode_to writes them to a raw buffer without bounds
 * checks, so both must skip and include the same fields. Decoding walks the input with a Reader,
 * whose slices are views that the decoders copy into the result. A nested message gets a Reader of
 * its own over just its slice. A decoding failure stops the walk and comes back as a DecodeError,
 * except in claimed_sender_key, which returns an empty string instead.
 */
#include "core/signal_client/proto.h"

#include <cstdio>

namespace orvane::signal_client::proto {
namespace {

// Each nested group costs one recursive call of Reader::skip, so this limit bounds the stack depth
// whatever the input holds.
constexpr int kMaxGroupNesting = 100;

// The low three bits of a field key. The values 6 and 7 also fit in those bits and are rejected by
// Reader::key.
enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLength = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Seven bits fit in a byte, so 127 takes one byte and 128 takes two. Zero still takes one, and a
// full 64-bit value takes ten.
std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Writes the low seven bits first and sets the high bit on each byte but the last: 300 becomes
// 0xAC 0x02. Returns the position after the last byte written, and must write as many bytes as
// varint_size counts.
std::uint8_t* put_varint(std::uint64_t value, std::uint8_t* out) {
  while (value >= 0x80) {
    *out++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// The key is a single byte, which holds field numbers up to 15 only. A higher number would need a
// varint key here and a matching change in length_field_size.
std::uint8_t* put_bytes(std::uint8_t key, std::string_view bytes, std::uint8_t* out) {
  *out++ = key;
  out = put_varint(bytes.size(), out);
  for (char c : bytes) *out++ = static_cast<std::uint8_t>(c);
  return out;
}

// One key byte, the length as a varint, then the content: 200 bytes of content take 1 + 2 + 200 =
// 203.
std::size_t length_field_size(std::size_t length) {
  return 1 + varint_size(length) + length;
}

// An empty string is left out of the message altogether, so encode_to must test for empty before
// it calls put_bytes.
std::size_t string_size(const std::string& text) {
  return text.empty() ? 0 : length_field_size(text.size());
}

// A negative kind travels as the ten-byte varint of its sign-extended value.
std::uint64_t kind_bits(std::int32_t kind) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(kind));
}

// Two bytes are the key and a one-byte value. An explicit false is counted too, which keeps it
// distinct from an absent value.
std::size_t link_mode_body(const LinkMode& mode) {
  return mode.is_direct ? 2 : 0;
}

std::size_t post_quantum_body(const PostQuantumInfo& info) {
  return string_size(info.handshake_key) + string_size(info.server_address);
}

// Packed form: the values follow each other without keys, so {1, 300} takes 1 + 2 = 3 bytes.
std::size_t features_body(const std::vector<std::uint32_t>& features) {
  std::size_t n = 0;
  for (auto f : features) n += varint_size(f);
  return n;
}

// A cursor over bytes it does not own. Each method that moves pos_ checks the remaining length
// first, so pos_ never passes data_.size() and the subtraction data_.size() - pos_ cannot wrap.
// After a failure the cursor may stand in the middle of a value, so callers stop there.
class Reader {
 public:
  Reader(std::string_view bytes, const char* message) : data_(bytes), message_(message) {}

  bool done() const { return pos_ >= data_.size(); }
  std::size_t pos() const { return pos_; }

  tl::expected<std::uint64_t, DecodeError> varint(const char* field = "") {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) return fail(field, "buffer underflow");
      const auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      // Nine bytes supply 63 bits, which leaves room for one more: a tenth byte above 1 would
      // overflow 64 bits or ask for an eleventh byte.
      if (i == 9 && byte > 1) return fail(field, "invalid varint");
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) return value;
    }
    return fail(field, "invalid varint");
  }

  struct Key {
    std::uint32_t field;
    std::uint32_t wire;
  };
  // Splits a key into field number and wire type: 0x12 is 18, which gives wire type 2 and field 2.
  // Field number 0 is not valid in protobuf.
  tl::expected<Key, DecodeError> key() {
    auto raw = varint();
    if (!raw) return tl::unexpected(raw.error());
    if (*raw > 0xFFFFFFFFu) return fail("", "invalid key value");
    const auto wire = static_cast<std::uint32_t>(*raw & 7);
    const auto field = static_cast<std::uint32_t>(*raw >> 3);
    if (wire > kFixed32) return fail("", "invalid wire type value: " + std::to_string(wire));
    if (field == 0) return fail("", "invalid tag value: 0");
    return Key{field, wire};
  }

  // Returns a view into the input, valid only as long as the input is.
  tl::expected<std::string_view, DecodeError> length_delimited(const char* field) {
    auto length = varint(field);
    if (!length) return tl::unexpected(length.error());
    // Compared with what remains rather than as pos_ + length, since a huge length could wrap that
    // sum. Once it passes, the casts to size_t below lose nothing.
    if (*length > data_.size() - pos_) return fail(field, "buffer underflow");
    auto out = data_.substr(pos_, static_cast<std::size_t>(*length));
    pos_ += static_cast<std::size_t>(*length);
    return out;
  }

  // Steps over the value of a field the caller does not know. The key has been read already, and
  // its wire type tells where the value ends.
  tl::expected<void, DecodeError> skip(Key key, int depth = 0) {
    switch (key.wire) {
      case kVarint:
        if (auto v = varint(); !v) return tl::unexpected(v.error());
        return {};
      case kFixed64:
        return advance(8);
      case kFixed32:
        return advance(4);
      case kLength:
        if (auto v = length_delimited(""); !v) return tl::unexpected(v.error());
        return {};
      case kStartGroup:
        // The outermost group has depth 0, so 100 levels are accepted and the 101st fails.
        if (depth >= kMaxGroupNesting) return fail("", "recursion limit reached");
        for (;;) {
          if (done()) return fail("", "unterminated group");
          auto inner = this->key();
          if (!inner) return tl::unexpected(inner.error());
          if (inner->wire == kEndGroup) {
            // An end tag must carry the field number of its start tag: a group opened by 0x0B
            // (field 1) closes with 0x0C, while 0x14 (field 2) is an error.
            if (inner->field != key.field) return fail("", "unexpected end group tag");
            return {};
          }
          if (auto s = skip(*inner, depth + 1); !s) return s;
        }
      default:
        // The group loop takes its own end tags, so one that arrives here has no open group.
        return fail("", "unexpected end group tag");
    }
  }

  // The result converts to tl::expected of any value type, so one helper serves methods with
  // different return types.
  tl::unexpected<DecodeError> fail(const char* field, std::string reason) const {
    return tl::unexpected(DecodeError{message_, field, std::move(reason)});
  }
  tl::unexpected<DecodeError> wrong_wire(const char* field, std::uint32_t got,
                                         std::uint32_t expected) const {
    return fail(field, "invalid wire type: " + std::to_string(got) + " (expected " +
                           std::to_string(expected) + ")");
  }

 private:
  tl::expected<void, DecodeError> advance(std::size_t n) {
    if (n > data_.size() - pos_) return fail("", "buffer underflow");
    pos_ += n;
    return {};
  }

  std::string_view data_;
  const char* message_;
  std::size_t pos_ = 0;
};

// Checks the wire type before reading the value, then validates the whole slice, so a caller never
// stores text that is not UTF-8.
tl::expected<std::string_view, DecodeError> text_field(Reader& reader, Reader::Key key,
                                                       const char* field) {
  if (key.wire != kLength) return reader.wrong_wire(field, key.wire, kLength);
  auto value = reader.length_delimited(field);
  if (!value) return value;
  if (!valid_utf8(*value)) return reader.fail(field, "invalid string value: data is not UTF-8");
  return value;
}

tl::expected<std::string_view, DecodeError> bytes_field(Reader& reader, Reader::Key key,
                                                        const char* field) {
  if (key.wire != kLength) return reader.wrong_wire(field, key.wire, kLength);
  return reader.length_delimited(field);
}

tl::expected<std::uint64_t, DecodeError> varint_field(Reader& reader, Reader::Key key,
                                                      const char* field) {
  if (key.wire != kVarint) return reader.wrong_wire(field, key.wire, kVarint);
  return reader.varint(field);
}

// Decodes into `mode`, so that a repeated occurrence merges into the one already read.
tl::expected<void, DecodeError> merge_link_mode(std::string_view bytes, LinkMode& mode) {
  Reader reader(bytes, "LinkMode");
  while (!reader.done()) {
    auto key = reader.key();
    if (!key) return tl::unexpected(key.error());
    if (key->field == 1) {
      auto value = varint_field(reader, *key, "is_direct");
      if (!value) return tl::unexpected(value.error());
      // Any non-zero varint counts as true. Storing it also marks the value as present, even when
      // it is false.
      mode.is_direct = *value != 0;
    } else if (auto s = reader.skip(*key); !s) {
      return s;
    }
  }
  return {};
}

// Replaces only the fields that occur in `bytes`, so a later occurrence of the message keeps what
// an earlier one set and it does not mention.
tl::expected<void, DecodeError> merge_post_quantum(std::string_view bytes, PostQuantumInfo& info) {
  Reader reader(bytes, "PostQuantumInfo");
  while (!reader.done()) {
    auto key = reader.key();
    if (!key) return tl::unexpected(key.error());
    if (key->field == 1) {
      auto value = bytes_field(reader, *key, "handshake_key");
      if (!value) return tl::unexpected(value.error());
      info.handshake_key.assign(*value);
    } else if (key->field == 2) {
      auto value = text_field(reader, *key, "server_address");
      if (!value) return tl::unexpected(value.error());
      info.server_address.assign(*value);
    } else if (auto s = reader.skip(*key); !s) {
      return s;
    }
  }
  return {};
}

// Accepts both protobuf forms of a repeated number: one varint per key, or a packed list under one
// key. Both append to `out`, so a message may mix them, and the limit covers their total.
tl::expected<void, DecodeError> read_features(Reader& reader, Reader::Key key,
                                              std::vector<std::uint32_t>& out) {
  constexpr const char* kField = "supported_features";
  if (key.wire == kVarint) {
    auto value = reader.varint(kField);
    if (!value) return tl::unexpected(value.error());
    // The varint is read even when the list is full, because the cursor has to reach the next key.
    // The cast keeps the low 32 bits.
    if (out.size() < kMaxDecodedFeatures) out.push_back(static_cast<std::uint32_t>(*value));
    return {};
  }
  if (key.wire != kLength) return reader.wrong_wire(kField, key.wire, kLength);
  // The packed list's length comes first: once the list is full, the rest is stepped over.
  auto packed = reader.length_delimited(kField);
  if (!packed) return tl::unexpected(packed.error());
  // A separate Reader ends at the end of the list, so a value cut off there fails instead of
  // running on into the next field. Values after the limit are not looked at, so a malformed one
  // among them goes unreported.
  Reader inner(*packed, "Negotiation");
  while (!inner.done() && out.size() < kMaxDecodedFeatures) {
    auto value = inner.varint(kField);
    if (!value) return tl::unexpected(value.error());
    out.push_back(static_cast<std::uint32_t>(*value));
  }
  return {};
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void append_byte_list(std::string& out, std::string_view bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // Without the cast, a byte such as 0xFF would print as -1 where char is signed.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
}

}  // namespace

namespace negotiation {

// Must list the same values as the Kind enum and kind_name. The numbers have a gap: 3 is unknown,
// and kind_name returns it as "3".
bool is_known(std::int32_t kind) {
  return kind == 0 || kind == 1 || kind == 2 || kind == 4 || kind == 5;
}

std::string kind_name(std::int32_t kind) {
  switch (kind) {
    case 0:
      return "Offer";
    case 1:
      return "Answer";
    case 2:
      return "Candidate";
    case 4:
      return "ModeUpdate";
    case 5:
      return "EnterIdle";
    default:
      return std::to_string(kind);
  }
}

}  // namespace negotiation

std::string LinkMode::to_text() const {
  std::string out = "LinkMode { is_direct: ";
  out += is_direct ? (*is_direct ? "Some(true)" : "Some(false)") : "None";
  return out + " }";
}

std::string PostQuantumInfo::to_text() const {
  std::string out = "PostQuantumInfo { handshake_key: ";
  append_byte_list(out, handshake_key);
  out += ", server_address: ";
  append_quoted(out, server_address);
  return out + " }";
}

std::string Negotiation::to_text() const {
  std::string out = "Negotiation { kind: " + negotiation::kind_name(kind) + ", content: ";
  append_quoted(out, content);
  out += ", tunnel_listen_port: " + std::to_string(tunnel_listen_port) + ", agent_release: ";
  append_quoted(out, agent_release);
  out += ", link_mode: ";
  out += link_mode ? "Some(" + link_mode->to_text() + ")" : "None";
  out += ", supported_features: [";
  for (std::size_t i = 0; i < supported_features.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(supported_features[i]);
  }
  out += "], post_quantum: ";
  out += post_quantum ? "Some(" + post_quantum->to_text() + ")" : "None";
  out += ", relay_url: ";
  append_quoted(out, relay_url);
  return out + " }";
}

// An error inside a nested message names that message, not the one around it, as in "failed to
// decode LinkMode.is_direct: buffer underflow".
std::string DecodeError::text() const {
  std::string out = "failed to decode " + message;
  if (!field.empty()) out += "." + field;
  return out + ": " + reason;
}

// ---- encoding ----

std::size_t encoded_size(const SealedEnvelope& envelope) {
  return string_size(envelope.sender_key) + string_size(envelope.recipient_key) +
         string_size(envelope.ciphertext);
}

// Each key byte is the field number times 8 plus the wire type: 0x12 is field 2, 0x1A field 3 and
// 0x22 field 4, all length-delimited. Returns the position after the last byte.
std::uint8_t* encode_to(const SealedEnvelope& envelope, std::uint8_t* out) {
  if (!envelope.sender_key.empty()) out = put_bytes(0x12, envelope.sender_key, out);
  if (!envelope.recipient_key.empty()) out = put_bytes(0x1A, envelope.recipient_key, out);
  if (!envelope.ciphertext.empty()) out = put_bytes(0x22, envelope.ciphertext, out);
  return out;
}

std::size_t encoded_size(const Negotiation& n) {
  std::size_t size = 0;
  // Zero numbers and empty strings are not sent; the decoder starts from the same defaults. An
  // Offer has kind 0 and so takes no bytes for it.
  if (n.kind != 0) size += 1 + varint_size(kind_bits(n.kind));
  size += string_size(n.content);
  if (n.tunnel_listen_port != 0) size += 1 + varint_size(n.tunnel_listen_port);
  size += string_size(n.agent_release);
  // A present link mode or post-quantum part is counted even when its body is empty: key and zero
  // length make two bytes, and the decoder sees it as present.
  if (n.link_mode) size += length_field_size(link_mode_body(*n.link_mode));
  if (!n.supported_features.empty()) size += length_field_size(features_body(n.supported_features));
  if (n.post_quantum) size += length_field_size(post_quantum_body(*n.post_quantum));
  size += string_size(n.relay_url);
  return size;
}

// Writes the fields in tag order, each under the same condition that encoded_size uses. A
// condition changed in only one of the two would overrun the buffer or leave unwritten bytes at
// its end.
std::uint8_t* encode_to(const Negotiation& n, std::uint8_t* out) {
  if (n.kind != 0) {
    *out++ = 0x08;
    out = put_varint(kind_bits(n.kind), out);
  }
  if (!n.content.empty()) out = put_bytes(0x12, n.content, out);
  if (n.tunnel_listen_port != 0) {
    *out++ = 0x18;
    out = put_varint(n.tunnel_listen_port, out);
  }
  if (!n.agent_release.empty()) out = put_bytes(0x22, n.agent_release, out);
  if (n.link_mode) {
    *out++ = 0x2A;
    // The body's length goes before the body, so it is computed by the same helper that
    // encoded_size uses and must match the bytes written below.
    out = put_varint(link_mode_body(*n.link_mode), out);
    if (n.link_mode->is_direct) {
      *out++ = 0x08;
      *out++ = *n.link_mode->is_direct ? 1 : 0;
    }
  }
  if (!n.supported_features.empty()) {
    *out++ = 0x32;
    // Sent in packed form: one key, the total length in bytes rather than entries, then the bare
    // values.
    out = put_varint(features_body(n.supported_features), out);
    for (auto f : n.supported_features) out = put_varint(f, out);
  }
  if (n.post_quantum) {
    *out++ = 0x3A;
    out = put_varint(post_quantum_body(*n.post_quantum), out);
    if (!n.post_quantum->handshake_key.empty())
      out = put_bytes(0x0A, n.post_quantum->handshake_key, out);
    if (!n.post_quantum->server_address.empty())
      out = put_bytes(0x12, n.post_quantum->server_address, out);
  }
  if (!n.relay_url.empty()) out = put_bytes(0x42, n.relay_url, out);
  return out;
}

std::string encode(const SealedEnvelope& envelope) {
  // The string gets its final size first, since encode_to writes through a raw pointer and cannot
  // grow it.
  std::string out(encoded_size(envelope), '\0');
  encode_to(envelope, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

std::string encode(const Negotiation& negotiation) {
  std::string out(encoded_size(negotiation), '\0');
  encode_to(negotiation, reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

// ---- decoding ----

tl::expected<SealedEnvelope, DecodeError> decode_sealed_envelope(std::string_view bytes) {
  // Fields may come in any order. A repeated one replaces the earlier value, and a missing one
  // stays empty without an error.
  SealedEnvelope envelope;
  Reader reader(bytes, "SealedEnvelope");
  while (!reader.done()) {
    auto key = reader.key();
    if (!key) return tl::unexpected(key.error());
    switch (key->field) {
      case 2: {
        auto value = text_field(reader, *key, "sender_key");
        if (!value) return tl::unexpected(value.error());
        envelope.sender_key.assign(*value);
        break;
      }
      case 3: {
        auto value = text_field(reader, *key, "recipient_key");
        if (!value) return tl::unexpected(value.error());
        envelope.recipient_key.assign(*value);
        break;
      }
      case 4: {
        auto value = bytes_field(reader, *key, "ciphertext");
        if (!value) return tl::unexpected(value.error());
        envelope.ciphertext.assign(*value);
        break;
      }
      default:
        // Unknown fields, field 1 among them, are stepped over but must still be well formed.
        if (auto s = reader.skip(*key); !s) return tl::unexpected(s.error());
    }
  }
  return envelope;
}

// Works on a partial envelope: it returns at the first whole sender_key and does not look at what
// follows. Any failure before that, such as a field cut off by the end of `head`, gives an empty
// string. The key is only what the envelope states; nothing here checks it.
std::string claimed_sender_key(std::string_view head) {
  Reader reader(head, "SealedEnvelope");
  while (!reader.done()) {
    auto key = reader.key();
    if (!key) return {};
    if (key->field == 2 && key->wire == kLength) {
      auto value = text_field(reader, *key, "sender_key");
      return value ? std::string(*value) : std::string();
    }
    if (!reader.skip(*key)) return {};
  }
  return {};
}

// For a repeated number or string the last value stays, repeated link_mode and post_quantum parts
// merge, and supported_features grows up to its limit. Sizes are otherwise not limited here.
tl::expected<Negotiation, DecodeError> decode_negotiation(std::string_view bytes) {
  Negotiation n;
  Reader reader(bytes, "Negotiation");
  while (!reader.done()) {
    auto key = reader.key();
    if (!key) return tl::unexpected(key.error());
    // Starts out as success, so cases that do not set it pass the check after the switch. The
    // nested decoders, read_features and skip report their failures through it.
    tl::expected<void, DecodeError> step;
    switch (key->field) {
      case 1:
        if (auto v = varint_field(reader, *key, "kind"); v) {
          // Undoes the sign extension of kind_bits: -1 arrives as a varint with all 64 bits set,
          // the low 32 bits are kept, and they read as -1 again.
          n.kind = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
        } else {
          return tl::unexpected(v.error());
        }
        break;
      case 2:
        if (auto v = text_field(reader, *key, "content"); v) {
          n.content.assign(*v);
        } else {
          return tl::unexpected(v.error());
        }
        break;
      case 3:
        if (auto v = varint_field(reader, *key, "tunnel_listen_port"); v) {
          n.tunnel_listen_port = static_cast<std::uint32_t>(*v);
        } else {
          return tl::unexpected(v.error());
        }
        break;
      case 4:
        if (auto v = text_field(reader, *key, "agent_release"); v) {
          n.agent_release.assign(*v);
        } else {
          return tl::unexpected(v.error());
        }
        break;
      case 5:
        if (auto v = bytes_field(reader, *key, "link_mode"); v) {
          // Created only on the first occurrence. Replacing it each time would drop what an
          // earlier occurrence had set.
          if (!n.link_mode) n.link_mode.emplace();
          step = merge_link_mode(*v, *n.link_mode);
        } else {
          return tl::unexpected(v.error());
        }
        break;
      case 6:
        step = read_features(reader, *key, n.supported_features);
        break;
      case 7:
        if (auto v = bytes_field(reader, *key, "post_quantum"); v) {
          if (!n.post_quantum) n.post_quantum.emplace();
          step = merge_post_quantum(*v, *n.post_quantum);
        } else {
          return tl::unexpected(v.error());
        }
        break;
      case 8:
        if (auto v = text_field(reader, *key, "relay_url"); v) {
          n.relay_url.assign(*v);
        } else {
          return tl::unexpected(v.error());
        }
        break;
      default:
        step = reader.skip(*key);
    }
    if (!step) return tl::unexpected(step.error());
  }
  return n;
}

// Walks the text one code point at a time: the lead byte gives the length, the following bytes add
// six bits each, and the result is checked for range. Empty text is valid.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so two-byte sequences begin at
    // 0xC2 and need no overlong check below. 0x80 to 0xBF are continuation bytes and cannot lead.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads up to p[n - 1].
    if (static_cast<std::size_t>(end - p) < n) return false;
    for (std::size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Examples of what is refused: E0 80 80 decodes to 0, an overlong form; ED A0 80 gives the
    // surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code point.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += n;
  }
  return true;
}

}  // namespace orvane::signal_client::proto
