/*
 * Builds a complete IPv4/UDP packet in one buffer: lengths and addresses first, then the
 * checksums, which are computed over bytes already in place. Both checksums add big-endian words
 * into a wide sum, fold it to 16 bits and store the complement.
 */
#include "core/virarov/dataplane/udp/packet.h"

#include <algorithm>

namespace orvane::virarov::dataplane::packet {

namespace {

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Big-endian 16-bit words; a final odd byte counts as its value times 256.
std::uint64_t sum_words(const std::uint8_t* p, std::size_t n) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  if (i < n) sum += std::uint32_t{p[i]} << 8;
  return sum;
}

// Adds the carries back until none is left; one pass may not do: 0x1FFFF gives 0x10000, then 1.
std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace

std::string_view to_string(PacketError) {
  return "udp payload too large for one IPv4 packet";
}

// The payload must not lie inside `out`, which is resized and overwritten before the payload is
// copied.
tl::expected<void, PacketError> build_udp_ipv4_into(std::vector<std::uint8_t>& out,
                                                    const Ipv4& src, std::uint16_t src_port,
                                                    const Ipv4& dst, std::uint16_t dst_port,
                                                    std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxUdpIpv4Payload) return tl::unexpected(PacketError::PayloadTooLarge);
  const std::size_t udp_len = payload.size() + 8;
  // A 5-byte payload gives a UDP length of 13 and a packet of 33 bytes. Take pointers into `out`
  // only after this, as resizing may move it.
  out.resize(kIpv4UdpHeaderLen + payload.size());
  std::uint8_t* ip = out.data();
  // Version 4 and a header of five 32-bit words, 20 bytes.
  ip[0] = 0x45;
  ip[1] = 0;
  put16(ip + 2, static_cast<std::uint32_t>(out.size()));
  put16(ip + 4, 0);
  put16(ip + 6, 0);
  ip[8] = 64;
  ip[9] = 17;
  // The checksum field must be zero while the header is summed; a reused buffer may hold old bytes
  // here.
  put16(ip + 10, 0);
  std::copy(src.begin(), src.end(), ip + 12);
  std::copy(dst.begin(), dst.end(), ip + 16);
  put16(ip + 10, static_cast<std::uint16_t>(~fold(sum_words(ip, 20))));

  std::uint8_t* udp = ip + 20;
  put16(udp, src_port);
  put16(udp + 2, dst_port);
  put16(udp + 4, static_cast<std::uint32_t>(udp_len));
  put16(udp + 6, 0);
  std::copy(payload.begin(), payload.end(), udp + 8);

  // The UDP checksum also covers a pseudo-header that is not sent: both addresses, the protocol
  // number 17 and the UDP length.
  std::uint64_t sum = sum_words(src.data(), 4) + sum_words(dst.data(), 4) + 17 + udp_len;
  sum += sum_words(udp, udp_len);
  const std::uint16_t folded = fold(sum);
  // A computed zero would read as "no checksum"; it is sent as all ones.
  put16(udp + 6, folded == 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(~folded));
  return {};
}

tl::expected<std::vector<std::uint8_t>, PacketError> build_udp_ipv4(
    const Ipv4& src, std::uint16_t src_port, const Ipv4& dst, std::uint16_t dst_port,
    std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  auto built = build_udp_ipv4_into(out, src, src_port, dst, dst_port, payload);
  if (!built) return tl::unexpected(built.error());
  return out;
}

}  // namespace orvane::virarov::dataplane::packet
