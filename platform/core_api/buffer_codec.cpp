/*
 * Checks UTF-8 strictly in order to decode it leniently, moves the Reader's cursor, and encodes
 * strings and byte vectors. Both of these are an Int32 count followed by the raw bytes, read back
 * by readCount and then readBytes. The bounds check sits in readBytes, which the integer reads
 * also pass through, so a short buffer throws before the cursor moves.
 */
#include "platform/core_api/buffer_codec.h"

#include <climits>

namespace orvane::core_api {
namespace {

// The length of the well-formed sequence at `i`, or 0 with `bad` set to the bytes to replace.
std::size_t sequenceLength(std::span<const std::uint8_t> b, std::size_t i, std::size_t& bad) {
  auto cont = [](std::uint8_t x) { return (x & 0xC0) == 0x80; };
  const std::uint8_t first = b[i];
  const std::size_t n = b.size();
  std::size_t width = 0;
  if (first >= 0xC2 && first <= 0xDF)
    width = 2;
  else if (first >= 0xE0 && first <= 0xEF)
    width = 3;
  else if (first >= 0xF0 && first <= 0xF4)
    width = 4;
  // Unless a longer valid prefix is found below, just the first byte is replaced and decoding
  // resumes at the next one.
  bad = 1;
  if (width == 0 || i + 1 >= n) return 0;
  const std::uint8_t second = b[i + 1];
  bool ok = cont(second);
  if (width == 3) {
    // The second byte's range depends on the first: E0 80 would be an overlong form, ED A0 a
    // surrogate, and F4 90 a value above U+10FFFF.
    ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
         (first >= 0xE1 && first <= 0xEC && cont(second)) ||
         (first == 0xED && second >= 0x80 && second <= 0x9F) || (first >= 0xEE && cont(second));
  } else if (width == 4) {
    ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
         (first >= 0xF1 && first <= 0xF3 && cont(second)) ||
         (first == 0xF4 && second >= 0x80 && second <= 0x8F);
  }
  if (!ok) return 0;
  for (std::size_t k = 2; k < width; ++k) {
    // A valid prefix is replaced as a whole. For E2 82 41 the check fails at k = 2, so two bytes
    // become one U+FFFD and 41 is then decoded as "A".
    bad = k;
    if (i + k >= n || !cont(b[i + k])) return 0;
  }
  return width;
}

}  // namespace

std::string decodeUtf8Lossy(std::span<const std::uint8_t> bytes) {
  std::size_t ascii = 0;
  while (ascii < bytes.size() && bytes[ascii] < 0x80) ++ascii;
  // Pure ASCII, including empty input, is copied in one step.
  if (ascii == bytes.size())
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] < 0x80) {
      out.push_back(static_cast<char>(bytes[i++]));
      continue;
    }
    std::size_t bad = 1;
    const std::size_t width = sequenceLength(bytes, i, bad);
    if (width == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + i), width);
    i += width;
  }
  return out;
}

std::span<const std::uint8_t> Reader::readBytes(std::size_t count) {
  // Comparing with remaining() avoids computing pos_ + count, which could wrap for a huge count.
  if (count > remaining()) throw CoreInternalError(CoreInternalError::Case::bufferOverflow);
  auto out = bytes_.subspan(pos_, count);
  pos_ += count;
  return out;
}

std::size_t Reader::readCount() {
  const auto count = readInt<std::int32_t>();
  if (count < 0) throw CoreInternalError(CoreInternalError::Case::bufferOverflow);
  return static_cast<std::size_t>(count);
}

void put_count(std::vector<std::uint8_t>& out, std::size_t count) {
  // The host never builds values this large; a larger one is a programming fault.
  if (count > static_cast<std::size_t>(INT32_MAX)) std::terminate();
  put_i32(out, static_cast<std::int32_t>(count));
}

void Codec<std::string>::write(std::vector<std::uint8_t>& out, const std::string& v) {
  put_count(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

std::string Codec<std::string>::read(Reader& r) {
  return decodeUtf8Lossy(r.readBytes(r.readCount()));
}

void Codec<std::vector<std::uint8_t>>::write(std::vector<std::uint8_t>& out,
                                             const std::vector<std::uint8_t>& v) {
  put_count(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

std::vector<std::uint8_t> Codec<std::vector<std::uint8_t>>::read(Reader& r) {
  auto bytes = r.readBytes(r.readCount());
  return {bytes.begin(), bytes.end()};
}

}  // namespace orvane::core_api
