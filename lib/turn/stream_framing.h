// Framing of TURN over a byte stream (TCP, TLS): STUN messages and ChannelData follow each
// other, ChannelData padded to a multiple of 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace turn {

// The buffered bytes no longer start a STUN or ChannelData message.
struct Desynchronised {};
inline constexpr std::string_view kDesynchronisedText = "TURN stream desynchronised";

// Pads a ChannelData frame to a multiple of 4 when it is exactly header plus payload; other
// frames are left alone.
void pad_channel_data(std::vector<std::uint8_t>& frame);

// Cuts messages out of a stream. Never buffers more than one largest STUN message of
// incomplete input.
class StreamFramer {
 public:
  static constexpr std::size_t kMaxBuffered = 20 + 65535;

  // Takes as much of `input` as fits and returns how many bytes it took: at least one whenever
  // every complete message has been taken out with next().
  std::size_t feed(std::span<const std::uint8_t> input);
  // The next complete message without its padding, valid until the next call; nothing when
  // more input is needed. After a framing error every call fails.
  tl::expected<std::optional<std::span<const std::uint8_t>>, Desynchronised> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  bool broken_ = false;
};

}  // namespace turn
