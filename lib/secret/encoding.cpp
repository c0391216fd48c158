/*
 * Turns bytes into base64 or hex text and back, refusing malformed input with the kind of error
 * and its offset. Base64 decoding takes two steps: decoded_size checks the length and counts the
 * padding so that the caller can size the buffer, then decode_into checks the characters and
 * writes the bytes. Decoded bytes are first held in Bytes, so partial output is wiped when a later
 * character fails.
 */
#include "lib/secret/encoding.h"

#include <array>

namespace secret {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  // Zero is the value of 'A', so entries outside the alphabet need -1 to be told apart. Only
  // kAlphabet is entered, so decoding refuses '-' and '_'.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = make_reverse();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

tl::unexpected<DecodeError> fail(DecodeError::Kind kind, std::size_t offset) {
  return tl::unexpected(DecodeError{kind, offset});
}

// Decodes `text` into `out`, which the caller sized from decoded_size().
tl::expected<void, DecodeError> decode_into(std::string_view text, std::uint8_t* out) {
  const std::size_t n = text.size();
  std::size_t o = 0;
  // Relies on decoded_size having checked that the length is a multiple of four, as text[i + j] is
  // read without a bound check.
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only in the last group, and only in its last one or two places.
        if (i + 4 != n || j < 2) return fail(DecodeError::Kind::BadPadding, i + j);
        ++pad;
        v[j] = 0;
        continue;
      }
      // A character after padding is refused, so "TQ=A" fails at offset 3.
      if (pad != 0) return fail(DecodeError::Kind::BadPadding, i + j);
      const auto r = kReverse[static_cast<unsigned char>(c)];
      if (r < 0) return fail(DecodeError::Kind::BadCharacter, i + j);
      v[j] = static_cast<std::uint32_t>(r);
    }
    // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0, so group is 0x4D6100 and the
    // two bytes written are 0x4D and 0x61.
    const std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // With padding, the last real character carries bits that reach no output byte: four with two
    // '=', two with one. "TR==" would decode to the same byte as "TQ==", so it is refused at
    // offset 1.
    if (pad == 2 && (v[1] & 0x0f) != 0) return fail(DecodeError::Kind::NonZeroTrailingBits, i + 1);
    if (pad == 1 && (v[2] & 0x03) != 0) return fail(DecodeError::Kind::NonZeroTrailingBits, i + 2);
    out[o++] = static_cast<std::uint8_t>(group >> 16);
    if (pad < 2) out[o++] = static_cast<std::uint8_t>(group >> 8);
    if (pad < 1) out[o++] = static_cast<std::uint8_t>(group);
  }
  return {};
}

tl::expected<std::size_t, DecodeError> decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return fail(DecodeError::Kind::BadLength, text.size());
  // Eight characters ending in "==" give 6 - 2 = 4 bytes. Misplaced padding such as "TQ=A" can
  // make this count wrong, but decode_into refuses that group before writing any of it.
  std::size_t size = text.size() / 4 * 3;
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  return size;
}

}  // namespace

std::string DecodeError::message() const {
  const char* what = "invalid encoding";
  switch (kind) {
    case Kind::BadLength:
      what = "invalid length";
      break;
    case Kind::BadCharacter:
      what = "invalid character";
      break;
    case Kind::BadPadding:
      what = "invalid padding";
      break;
    case Kind::NonZeroTrailingBits:
      what = "non-zero trailing bits";
      break;
  }
  return std::string(what) + " at offset " + std::to_string(offset);
}

namespace {

// One encoder for both alphabets; the url-safe form drops the padding.
std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t g =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(g >> 18) & 63]);
    out.push_back(alphabet[(g >> 12) & 63]);
    out.push_back(alphabet[(g >> 6) & 63]);
    out.push_back(alphabet[g & 63]);
  }
  // One byte left gives two characters, two bytes give three, and padding fills up to four. 0x4D
  // becomes "TQ==", or "TQ" in the url-safe form.
  const std::size_t rest = data.size() - i;
  if (rest != 0) {
    std::uint32_t g = std::uint32_t{data[i]} << 16;
    if (rest == 2) g |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(alphabet[(g >> 18) & 63]);
    out.push_back(alphabet[(g >> 12) & 63]);
    if (rest == 2) {
      out.push_back(alphabet[(g >> 6) & 63]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  return encode(data, kAlphabet, true);
}

std::string base64url_encode(std::span<const std::uint8_t> data) {
  return encode(data, kUrlAlphabet, false);
}

std::string base64url_encode(std::string_view text) {
  return base64url_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

tl::expected<Bytes, DecodeError> base64_decode(std::string_view text) {
  auto size = decoded_size(text);
  if (!size) return tl::unexpected(size.error());
  Bytes out(*size);
  auto ok = decode_into(text, out.data());
  if (!ok) return tl::unexpected(ok.error());
  return out;
}

tl::expected<void, DecodeError> base64_decode_exact(std::string_view text,
                                                    std::span<std::uint8_t> out) {
  auto size = decoded_size(text);
  if (!size) return tl::unexpected(size.error());
  // A wrong size is reported at the end of the text, as no single character is at fault.
  if (*size != out.size()) return fail(DecodeError::Kind::BadLength, text.size());
  // Decode into a scratch buffer so that a failure leaves `out` untouched.
  Bytes scratch(*size);
  auto ok = decode_into(text, scratch.data());
  if (!ok) return ok;
  std::copy(scratch.span().begin(), scratch.span().end(), out.begin());
  return {};
}

std::string hex_encode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

tl::expected<Bytes, DecodeError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(DecodeError::Kind::BadLength, text.size());
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Both digits are checked before they are joined, as a -1 would corrupt the byte. "4d" gives 4
    // << 4 | 13 = 0x4D.
    const int hi = hex_value(text[i]);
    if (hi < 0) return fail(DecodeError::Kind::BadCharacter, i);
    const int lo = hex_value(text[i + 1]);
    if (lo < 0) return fail(DecodeError::Kind::BadCharacter, i + 1);
    out.data()[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace secret
