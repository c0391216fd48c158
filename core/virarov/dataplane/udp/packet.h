// IPv4/UDP packets that tunnel DNS writes back to the virtual interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::virarov::dataplane::packet {

using Ipv4 = std::array<std::uint8_t, 4>;

inline constexpr std::size_t kIpv4UdpHeaderLen = 28;
// The largest payload whose IPv4 total length still fits 16 bits.
inline constexpr std::size_t kMaxUdpIpv4Payload = 65535 - kIpv4UdpHeaderLen;

enum class PacketError { PayloadTooLarge };
std::string_view to_string(PacketError error);

// A 20-byte IPv4 header (TTL 64, no options, identification 0) and a UDP header with its
// checksum, then the payload. Payloads over kMaxUdpIpv4Payload are refused.
tl::expected<std::vector<std::uint8_t>, PacketError> build_udp_ipv4(
    const Ipv4& src, std::uint16_t src_port, const Ipv4& dst, std::uint16_t dst_port,
    std::span<const std::uint8_t> payload);

// The same into `out` (replacing its contents), so pooled buffers need no new allocation.
tl::expected<void, PacketError> build_udp_ipv4_into(std::vector<std::uint8_t>& out,
                                                    const Ipv4& src, std::uint16_t src_port,
                                                    const Ipv4& dst, std::uint16_t dst_port,
                                                    std::span<const std::uint8_t> payload);

}  // namespace orvane::virarov::dataplane::packet
