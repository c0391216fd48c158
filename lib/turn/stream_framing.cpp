/*
 * Cuts a received byte stream back into messages and pads ChannelData frames to match. feed()
 * appends bytes to buffer_, and next() moves start_ past each message it returns; consumed bytes
 * stay in place until the following feed() erases them. Callers alternate the two, draining next()
 * before feeding more.
 */
#include "lib/turn/stream_framing.h"

#include <algorithm>

namespace turn {
namespace {

constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

std::size_t be16(const std::uint8_t* p) {
  return static_cast<std::size_t>(p[0] << 8 | p[1]);
}

}  // namespace

void pad_channel_data(std::vector<std::uint8_t>& frame) {
  if (frame.size() < 4 || frame[0] < 0x40 || frame[0] > 0x7F) return;
  const std::size_t length = be16(frame.data() + 2);
  if (frame.size() != 4 + length) return;
  frame.resize(4 + ((length + 3) & ~std::size_t{3}), 0);
}

std::size_t StreamFramer::feed(std::span<const std::uint8_t> input) {
  if (start_ > 0) {
    // Erasing here rather than in next() keeps the span next() returned readable until this call.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  const std::size_t room = kMaxBuffered - std::min(buffer_.size(), kMaxBuffered);
  const std::size_t take = std::min(input.size(), room);
  buffer_.insert(buffer_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
  return take;
}

tl::expected<std::optional<std::span<const std::uint8_t>>, Desynchronised> StreamFramer::next() {
  if (broken_) return tl::unexpected(Desynchronised{});
  const std::span<const std::uint8_t> rest(buffer_.data() + start_, buffer_.size() - start_);
  if (rest.empty()) return std::nullopt;
  std::size_t message = 0;
  std::size_t occupied = 0;
  if (rest[0] <= 0x3F) {
    // Eight bytes reach the end of the cookie, so a bad stream is caught before the whole 20-byte
    // header arrives.
    if (rest.size() < 8) return std::nullopt;
    const std::size_t length = be16(rest.data() + 2);
    if (!std::equal(kCookie, kCookie + 4, rest.begin() + 4) || length % 4 != 0) {
      broken_ = true;
      return tl::unexpected(Desynchronised{});
    }
    message = occupied = 20 + length;
  } else if (rest[0] <= 0x7F) {
    if (rest.size() < 4) return std::nullopt;
    const std::size_t length = be16(rest.data() + 2);
    message = 4 + length;
    // A payload of 5 gives message 9 and occupied 12: the caller gets 9 bytes, but only once the 3
    // padding bytes are there too.
    occupied = 4 + ((length + 3) & ~std::size_t{3});
  } else {
    broken_ = true;
    return tl::unexpected(Desynchronised{});
  }
  if (rest.size() < occupied) return std::nullopt;
  start_ += occupied;
  return rest.first(message);
}

}  // namespace turn
