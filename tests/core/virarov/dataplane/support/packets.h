// Small builders of IPv4 and IPv6 packets for the data-plane tests: TCP segments, UDP datagrams
// and ICMP messages with correct lengths (checksums are not checked by the code under test, so
// they stay zero unless asked).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "lib/net/address.h"

namespace orvane::test::packets {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

inline net::IpAddress ip(std::string_view text) {
  return *net::IpAddress::parse(text);
}

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v >> 8);
  b[at + 1] = std::uint8_t(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, std::uint16_t(v >> 16));
  put16(b, at + 2, std::uint16_t(v));
}

// An IP header for `src` -> `dst` (same family) around `transport`.
inline Bytes ip_packet(std::string_view src, std::string_view dst, std::uint8_t protocol,
                       const Bytes& transport, std::uint16_t ident = 0) {
  const auto s = ip(src), d = ip(dst);
  Bytes b;
  if (s.is_v4()) {
    b.assign(20, 0);
    b[0] = 0x45;
    put16(b, 2, std::uint16_t(20 + transport.size()));
    put16(b, 4, ident);
    b[8] = 64;
    b[9] = protocol;
    for (int i = 0; i < 4; ++i) {
      b[12 + i] = s.data()[i];
      b[16 + i] = d.data()[i];
    }
    // Header checksum, so the kernel accepts what tests write to a TUN device.
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (b[i] << 8) | b[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    put16(b, 10, std::uint16_t(~sum));
  } else {
    b.assign(40, 0);
    b[0] = 0x60;
    put16(b, 4, std::uint16_t(transport.size()));
    b[6] = protocol;
    b[7] = 64;
    for (int i = 0; i < 16; ++i) {
      b[8 + i] = s.data()[i];
      b[24 + i] = d.data()[i];
    }
  }
  b.insert(b.end(), transport.begin(), transport.end());
  return b;
}

inline Bytes tcp_header(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq,
                        std::uint32_t ack, std::uint8_t flags, std::size_t payload = 0) {
  Bytes t(20 + payload, 0);
  put16(t, 0, sport);
  put16(t, 2, dport);
  put32(t, 4, seq);
  put32(t, 8, ack);
  t[12] = 5 << 4;
  t[13] = flags;
  put16(t, 14, 65535);
  return t;
}

inline Bytes tcp(std::string_view src, std::uint16_t sport, std::string_view dst,
                 std::uint16_t dport, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                 std::size_t payload = 0) {
  return ip_packet(src, dst, 6, tcp_header(sport, dport, seq, ack, flags, payload));
}

inline Bytes udp(std::string_view src, std::uint16_t sport, std::string_view dst,
                 std::uint16_t dport, std::size_t payload = 4, std::uint16_t ident = 0) {
  Bytes t(8 + payload, 0xAB);
  put16(t, 0, sport);
  put16(t, 2, dport);
  put16(t, 4, std::uint16_t(t.size()));
  put16(t, 6, 0);
  return ip_packet(src, dst, 17, t, ident);
}

// Echo request (reply = false) or reply with identifier and sequence number.
inline Bytes echo(std::string_view src, std::string_view dst, bool reply, std::uint16_t id,
                  std::uint16_t seq) {
  const bool v4 = ip(src).is_v4();
  Bytes t(16, 0);
  t[0] = v4 ? (reply ? 0 : 8) : (reply ? 129 : 128);
  put16(t, 4, id);
  put16(t, 6, seq);
  return ip_packet(src, dst, v4 ? 1 : 58, t);
}

// An ICMP error of `type`/`code` quoting `quoted` (as much of it as given).
inline Bytes icmp_error(std::string_view src, std::string_view dst, std::uint8_t type,
                        std::uint8_t code, const Bytes& quoted) {
  const bool v4 = ip(src).is_v4();
  Bytes t(8, 0);
  t[0] = type;
  t[1] = code;
  t.insert(t.end(), quoted.begin(), quoted.end());
  return ip_packet(src, dst, v4 ? 1 : 58, t);
}

}  // namespace orvane::test::packets
