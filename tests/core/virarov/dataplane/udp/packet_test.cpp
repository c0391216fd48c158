/*
 * Checks the bytes of built IPv4/UDP packets without a kernel, recomputing both checksums with the
 * helpers here instead of relying on the builder's arithmetic. The helpers read big-endian words,
 * and the pseudo-header sum is fed into the folded sum as its starting value. The tests cover
 * header fields over several sizes, the padding of an odd last byte, the checksum that computes to
 * zero, and payloads too long for the 16-bit length fields.
 */
#include "core/virarov/dataplane/udp/packet.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace orvane::virarov::dataplane::packet;
using Bytes = std::vector<std::uint8_t>;

std::uint16_t be16(const Bytes& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }

// One's-complement sum over `b[from, to)`, folded; a valid checksummed range sums to 0xFFFF.
std::uint16_t folded_sum(const Bytes& b, std::size_t from, std::size_t to, std::uint32_t extra = 0) {
  // A caller's extra words enter before folding, so their carries are wrapped around like those of
  // the range itself.
  std::uint64_t sum = extra;
  for (std::size_t i = from; i < to; i += 2) sum += (b[i] << 8) | (i + 1 < to ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Addresses and UDP length are read from the packet under test, and 17 is the UDP protocol number.
// The result is left unfolded; 32 bits hold these six words with room to spare.
std::uint32_t pseudo_header(const Bytes& p) {
  return be16(p, 12) + be16(p, 14) + be16(p, 16) + be16(p, 18) + 17 + be16(p, 24);
}

TEST(BuildUdpIpv4, HeadersAndChecksumsHoldForEachSize) {
  const Ipv4 src{100, 64, 0, 1}, dst{100, 64, 0, 2};
  for (std::size_t len : {0u, 1u, 2u, 3u, 512u, 1201u, 65507u}) {
    Bytes payload(len);
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto built = build_udp_ipv4(src, 53, dst, 40000, payload);
    ASSERT_TRUE(built) << len;
    const Bytes& p = *built;
    ASSERT_EQ(p.size(), len + 28);
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(be16(p, 2), len + 28);
    EXPECT_EQ(be16(p, 4), 0);
    EXPECT_EQ(be16(p, 6), 0);
    EXPECT_EQ(p[8], 64);
    EXPECT_EQ(p[9], 17);
    EXPECT_EQ(Bytes(p.begin() + 12, p.begin() + 16), Bytes(src.begin(), src.end()));
    EXPECT_EQ(Bytes(p.begin() + 16, p.begin() + 20), Bytes(dst.begin(), dst.end()));
    EXPECT_EQ(be16(p, 20), 53);
    EXPECT_EQ(be16(p, 22), 40000);
    EXPECT_EQ(be16(p, 24), len + 8);
    EXPECT_EQ(folded_sum(p, 0, 20), 0xFFFF) << len;
    EXPECT_EQ(folded_sum(p, 20, p.size(), pseudo_header(p)), 0xFFFF) << len;
    // Over IPv4 a zero in this field means that no checksum was computed, so a built packet must
    // not carry it.
    EXPECT_NE(be16(p, 26), 0);
    EXPECT_EQ(Bytes(p.begin() + 28, p.end()), payload);
  }
}

TEST(BuildUdpIpv4, OddFinalByteCountsAsTheHighHalfOfAWord) {
  // With one payload byte 0x01, the checksum differs from the empty payload's by 0x0100.
  const Ipv4 a{100, 64, 0, 1}, b{100, 64, 0, 2};
  auto empty = build_udp_ipv4(a, 1, b, 2, {});
  const Bytes one_byte{0x01};
  auto one = build_udp_ipv4(a, 1, b, 2, one_byte);
  ASSERT_TRUE(empty && one);
  // The UDP length grows by one too (counted twice: pseudo-header and header).
  const std::uint32_t empty_sum = static_cast<std::uint16_t>(~be16(*empty, 26));
  // Complementing the stored field gives back the folded sum, and the cast drops the high bits
  // that integer promotion sets. Here the empty packet sums to 0xC8A7 and the other to 0xC9A9;
  // neither carries past 16 bits, so plain addition can compare them.
  const std::uint32_t one_sum = static_cast<std::uint16_t>(~be16(*one, 26));
  EXPECT_EQ(one_sum, empty_sum + 0x0100 + 2);
}

TEST(BuildUdpIpv4, ComputedZeroChecksumIsSentAsAllOnes) {
  // Chosen so that the folded sum is 0xFFFF: 0.0.0.0 -> 0.0.0.0, ports 0, then a payload word
  // that tops up 17 + 10 + 10 (protocol, both lengths) to 0xFFFF.
  const Ipv4 zero{0, 0, 0, 0};
  // This is 65535 - 37 = 65498, or 0xFFDA. The sum becomes 0xFFFF, whose complement is 0.
  const std::uint16_t fill = 0xFFFF - (17 + 10 + 10);
  const Bytes payload{static_cast<std::uint8_t>(fill >> 8), static_cast<std::uint8_t>(fill)};
  auto built = build_udp_ipv4(zero, 0, zero, 0, payload);
  ASSERT_TRUE(built);
  EXPECT_EQ(be16(*built, 26), 0xFFFF);
}

TEST(BuildUdpIpv4, RefusesPayloadsWhoseLengthsWouldWrap) {
  // 65508 is the first size refused: with 28 header bytes the total would be 65536, which a 16-bit
  // field stores as 0.
  for (std::size_t len : {65508u, 65535u, 70000u}) {
    Bytes payload(len);
    auto built = build_udp_ipv4({1, 2, 3, 4}, 1, {5, 6, 7, 8}, 2, payload);
    ASSERT_FALSE(built) << len;
    EXPECT_EQ(built.error(), PacketError::PayloadTooLarge);
  }
  Bytes out{9, 9};
  EXPECT_FALSE(build_udp_ipv4_into(out, {1, 2, 3, 4}, 1, {5, 6, 7, 8}, 2, Bytes(65508)));
}

}  // namespace
