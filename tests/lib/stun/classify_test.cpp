/*
 * Feeds sample datagrams to the classifier that separates STUN, WireGuard and TURN channel data
 * arriving on one socket. Two helpers build the WireGuard-like and channel frames, and the table
 * sets valid frames beside near misses that must come out as Unknown.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/stun/builder.h"
#include "lib/stun/classify.h"
#include "lib/stun/crypto.h"

namespace stun {
namespace {

// Lays down a type byte, three zero bytes and 0xAB filler; size must be at least 4.
std::vector<std::uint8_t> wg(std::uint8_t type, std::size_t size) {
  std::vector<std::uint8_t> d(size, 0xAB);
  d[0] = type;
  d[1] = d[2] = d[3] = 0;
  return d;
}

// Writes number and length in big-endian order, then the zeroed payload. The pad bytes are not
// counted in the length field.
std::vector<std::uint8_t> channel(std::uint16_t number, std::uint16_t length, std::size_t pad) {
  std::vector<std::uint8_t> d = {
      static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  d.resize(4 + length + pad, 0);
  return d;
}

TEST(DatagramClassifier, TellsTheSharedSocketTrafficApart) {
  MessageBuilder b(method::kBinding, Class::Request, random_transaction_id());
  b.add_fingerprint();
  auto stun_with_wg_like_header = wg(1, 20);
  // Writes the STUN magic cookie over bytes 4 to 7. The datagram still starts 01 00 00 00 like a
  // WireGuard initiation, but at 20 bytes it is exactly a STUN header with length zero.
  stun_with_wg_like_header[4] = 0x21, stun_with_wg_like_header[5] = 0x12;
  stun_with_wg_like_header[6] = 0xA4, stun_with_wg_like_header[7] = 0x42;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    DatagramKind kind;
  };
  // WireGuard data is 32 bytes plus a multiple of 16, so 40 fails. Five channel bytes make a
  // 9-byte frame, or 12 when padded to a multiple of four; 13 is too long.
  const Case cases[] = {
      {"binding request", b.bytes(), DatagramKind::Stun},
      {"zero-length stun header", stun_with_wg_like_header, DatagramKind::Stun},
      {"wg initiation", wg(1, 148), DatagramKind::WireGuard},
      {"wg response", wg(2, 92), DatagramKind::WireGuard},
      {"wg cookie", wg(3, 64), DatagramKind::WireGuard},
      {"wg data keepalive", wg(4, 32), DatagramKind::WireGuard},
      {"wg data", wg(4, 32 + 1408), DatagramKind::WireGuard},
      {"wg initiation of wrong size", wg(1, 149), DatagramKind::Unknown},
      {"wg data not on the 16-byte grid", wg(4, 40), DatagramKind::Unknown},
      {"channel data", channel(0x4000, 5, 0), DatagramKind::ChannelData},
      {"channel data padded", channel(0x4FFF, 5, 3), DatagramKind::ChannelData},
      {"channel data overlong padding", channel(0x4001, 5, 4), DatagramKind::Unknown},
      {"channel data truncated",
       channel(0x4001, 5, 0).size() > 0 ? std::vector<std::uint8_t>{0x40, 0x01, 0x00, 0x05, 1}
                                        : std::vector<std::uint8_t>{},
       DatagramKind::Unknown},
      {"stun with wrong length",
       [&] {
         auto d = b.bytes();
         d.push_back(0);
         return d;
       }(),
       DatagramKind::Unknown},
      {"wg punch", {'o', 'v'}, DatagramKind::Unknown},
      {"empty", {}, DatagramKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.bytes), c.kind) << c.name;
}

}  // namespace
}  // namespace stun
