// Tells apart the datagrams that share one UDP socket: STUN, TURN ChannelData and WireGuard.
// Looks at fixed header fields only; no parse, no allocation.
#pragma once

#include <cstdint>
#include <span>

namespace stun {

enum class DatagramKind : std::uint8_t { Stun, ChannelData, WireGuard, Unknown };

DatagramKind classify(std::span<const std::uint8_t> datagram);

// ChannelData framing (RFC 8656 section 12): channel number and payload length from the
// 4-byte header. The datagram may carry up to 3 padding bytes after the payload.
struct ChannelDataHeader {
  std::uint16_t channel;
  std::uint16_t length;
};
bool parse_channel_data_header(std::span<const std::uint8_t> datagram, ChannelDataHeader& out);

}  // namespace stun
