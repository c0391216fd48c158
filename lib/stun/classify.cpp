#include "lib/stun/classify.h"

#include "lib/stun/message.h"

namespace stun {
namespace {

bool looks_like_wireguard(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return false;
  switch (d[0]) {
    case 1:
      return d.size() == 148;  // handshake initiation
    case 2:
      return d.size() == 92;  // handshake response
    case 3:
      return d.size() == 64;  // cookie reply
    case 4:
      return d.size() >= 32 && d.size() % 16 == 0;  // transport data
    default:
      return false;
  }
}

}  // namespace

bool parse_channel_data_header(std::span<const std::uint8_t> d, ChannelDataHeader& out) {
  if (d.size() < 4 || d[0] < 0x40 || d[0] > 0x7F) return false;
  const std::uint16_t length = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
  if (d.size() - 4 < length || d.size() - 4 - length > 3) return false;
  out = {static_cast<std::uint16_t>(d[0] << 8 | d[1]), length};
  return true;
}

DatagramKind classify(std::span<const std::uint8_t> d) {
  // A WireGuard message never has the 20-byte size a zero-length STUN header would need, so the
  // two tests cannot both pass.
  if (looks_like_stun(d)) return DatagramKind::Stun;
  if (looks_like_wireguard(d)) return DatagramKind::WireGuard;
  ChannelDataHeader h;
  if (parse_channel_data_header(d, h)) return DatagramKind::ChannelData;
  return DatagramKind::Unknown;
}

}  // namespace stun
