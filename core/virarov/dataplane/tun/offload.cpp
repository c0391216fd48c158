/*
 * Converts between ordinary IP packets and the large ones a TUN device exchanges with the kernel
 * under a virtio-net header. From the kernel, split_packet cuts a large packet into segments,
 * completes their headers and checksums and hands them to a sink one by one. Towards the kernel, a
 * Coalescer holds one growing TCP packet: add appends a segment that continues it, or else writes
 * out what is held before dealing with the new packet. Held bytes wait for such a packet or for
 * flush, so a batch has to end with flush. A Scope makes its coalescer reachable on the current
 * thread.
 */
#include "core/virarov/dataplane/tun/offload.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace orvane::virarov::dataplane::tun {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;
constexpr std::size_t kMaxIpLen = 65535;

thread_local Coalescer* t_current = nullptr;

std::uint16_t be16(const std::uint8_t* p) {
  return std::uint16_t(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, std::uint16_t(v >> 16));
  put16(p + 2, std::uint16_t(v));
}

// The IP header's length and the transport protocol of an unfragmented IPv4 packet or an IPv6
// packet without extension headers; 0 when it is neither.
std::size_t ip_header(std::span<const std::uint8_t> p, std::uint8_t& protocol) {
  if (p.size() < 20) return 0;
  if (p[0] >> 4 == 4) {
    const std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
    // The mask 0x3FFF takes in the more-fragments bit and the 13-bit offset but not
    // don't-fragment, which is harmless here. A first byte of 0x45 gives 5 * 4 = 20 header bytes.
    if (ihl < 20 || p.size() < ihl || (be16(p.data() + 6) & 0x3FFF) != 0) return 0;
    protocol = p[9];
    return ihl;
  }
  if (p[0] >> 4 == 6 && p.size() >= 40) {
    // An extension header would show its own number here, which callers then reject as the wrong
    // protocol.
    protocol = p[6];
    return 40;
  }
  return 0;
}

// The pseudo-header's sum for a transport segment of `len` bytes.
std::uint32_t pseudo_sum(std::span<const std::uint8_t> p, std::uint8_t protocol, std::size_t len) {
  std::array<std::uint8_t, 40> pseudo{};
  if (p[0] >> 4 == 4) {
    // IPv4 sums 12 bytes: both addresses, a zero, the protocol and a 16-bit length. IPv6 sums 32
    // bytes of addresses and then a 32-bit length, three zeros and the protocol. Summing in pieces
    // works because each piece before the last has an even length.
    std::memcpy(pseudo.data(), p.data() + 12, 8);
    pseudo[9] = protocol;
    put16(pseudo.data() + 10, std::uint16_t(len));
    return checksum_add(std::span(pseudo).first(12));
  }
  std::memcpy(pseudo.data(), p.data() + 8, 32);
  std::array<std::uint8_t, 8> tail{};
  put32(tail.data(), std::uint32_t(len));
  tail[7] = protocol;
  return checksum_add(tail, checksum_add(std::span(pseudo).first(32)));
}

void set_ipv4_checksum(std::uint8_t* ip, std::size_t ihl) {
  // The field lies inside the bytes being summed, so it must be zero before the sum is taken.
  put16(ip + 10, 0);
  put16(ip + 10, std::uint16_t(~checksum_fold(checksum_add({ip, ihl}))));
}

// Fixes the IP lengths of a packet of `len` bytes whose headers take `ip_len`.
void set_ip_length(std::uint8_t* ip, std::size_t ip_len, std::size_t len) {
  // IPv4 counts its own header in the length and needs a new header checksum afterwards; IPv6
  // counts only what follows its 40 bytes and has no header checksum. Other IPv4 header edits must
  // therefore be made before this call.
  if (ip[0] >> 4 == 4) {
    put16(ip + 2, std::uint16_t(len));
    set_ipv4_checksum(ip, ip_len);
  } else {
    put16(ip + 4, std::uint16_t(len - 40));
  }
}

void set_transport_checksum(std::span<std::uint8_t> packet, std::size_t ip_len,
                            std::uint8_t protocol) {
  // The checksum sits at offset 16 of a TCP header and at offset 6 of a UDP header.
  const std::size_t at = ip_len + (protocol == kTcp ? 16 : 6);
  put16(packet.data() + at, 0);
  const auto segment = packet.subspan(ip_len);
  const auto sum = checksum_add(segment, pseudo_sum(packet, protocol, segment.size()));
  const std::uint16_t value = std::uint16_t(~checksum_fold(sum));
  // A zero UDP checksum means that none was computed, so a computed zero is sent as 0xFFFF, its
  // equal in one's-complement arithmetic.
  put16(packet.data() + at, value == 0 && protocol == kUdp ? 0xFFFF : value);
}

// Every segment is built in the same scratch space, so the sink must finish with it, or copy it,
// before returning. Nothing is emitted when the packet is refused.
tl::expected<std::size_t, SplitError> split_segments(const VnetHeader& header,
                                                     std::span<const std::uint8_t> packet,
                                                     std::span<std::uint8_t> scratch,
                                                     const PacketSink& each, std::uint8_t want) {
  std::uint8_t protocol = 0;
  const std::size_t ip_len = ip_header(packet, protocol);
  if (ip_len == 0 || protocol != want) return tl::unexpected(SplitError::Malformed);
  const bool tcp = protocol == kTcp;
  if (packet.size() < ip_len + (tcp ? 20 : 8)) return tl::unexpected(SplitError::Malformed);
  const std::size_t l4_len = tcp ? std::size_t(packet[ip_len + 12] >> 4) * 4 : 8;
  const std::size_t headers = ip_len + l4_len;
  const std::size_t mss = header.gso_size;
  // A zero gso_size is refused because the loop below would not advance, and scratch must have
  // room for the headers and one full segment.
  if (l4_len < (tcp ? 20u : 8u) || packet.size() < headers || mss == 0 ||
      headers + mss > scratch.size() || packet.size() > kMaxIpLen + ip_len)
    return tl::unexpected(SplitError::Malformed);
  const std::size_t payload = packet.size() - headers;
  const bool v4 = packet[0] >> 4 == 4;
  const std::uint16_t id = v4 ? be16(packet.data() + 4) : 0;
  const std::uint32_t seq = tcp ? be32(packet.data() + ip_len + 4) : 0;
  std::size_t count = 0;
  std::size_t offset = 0;
  // With 3000 payload bytes and a gso_size of 1400 the chunks are 1400, 1400 and 200, at offsets
  // 0, 1400 and 2800, and the count is 3. The test comes last so that a packet without payload
  // still yields one segment.
  do {
    const std::size_t chunk = std::min(mss, payload - offset);
    const bool last = offset + chunk == payload;
    std::uint8_t* out = scratch.data();
    std::memcpy(out, packet.data(), headers);
    std::memcpy(out + headers, packet.data() + headers + offset, chunk);
    // Each segment gets its own identification, wrapping at 16 bits. It is written before
    // set_ip_length, whose header checksum covers it.
    if (v4) put16(out + 4, std::uint16_t(id + count));
    set_ip_length(out, ip_len, headers + chunk);
    std::uint8_t* l4 = out + ip_len;
    if (tcp) {
      put32(l4 + 4, seq + std::uint32_t(offset));
      // FIN and PSH belong to the end of the data and stay on the last segment only; CWR is a
      // one-time signal and stays on the first.
      if (!last) l4[13] &= std::uint8_t(~(kFin | kPsh));
      if (count > 0) l4[13] &= std::uint8_t(~kCwr);
    } else {
      put16(l4 + 4, std::uint16_t(8 + chunk));
    }
    const auto segment = scratch.first(headers + chunk);
    // Comes after all the header edits, since the checksum covers the sequence number, the flags
    // and the UDP length.
    set_transport_checksum(segment, ip_len, protocol);
    each(segment);
    ++count;
    offset += chunk;
  } while (offset < payload);
  return count;
}

}  // namespace

// Reads 10 bytes. The 16-bit fields are copied in the host's byte order, unlike the packet's own
// fields, and memcpy asks for no alignment.
VnetHeader read_vnet_header(const std::uint8_t* b) {
  VnetHeader h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.hdr_len, b + 2, 2);
  std::memcpy(&h.gso_size, b + 4, 2);
  std::memcpy(&h.csum_start, b + 6, 2);
  std::memcpy(&h.csum_offset, b + 8, 2);
  return h;
}

void write_vnet_header(const VnetHeader& h, std::uint8_t* b) {
  b[0] = h.flags;
  b[1] = h.gso_type;
  std::memcpy(b + 2, &h.hdr_len, 2);
  std::memcpy(b + 4, &h.gso_size, 2);
  std::memcpy(b + 6, &h.csum_start, 2);
  std::memcpy(b + 8, &h.csum_offset, 2);
}

// The result is not folded, so calls can be chained through `sum`. Every span but the last in a
// chain must have an even length, because an odd final byte is padded with a zero.
std::uint32_t checksum_add(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  // Summed as native 32-bit words; the folded result is swapped to network order at the end,
  // which the one's-complement sum allows.
  std::uint64_t acc = 0;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    // Adding the two halves separately leaves room for the carries in the 64-bit accumulator.
    acc += (w & 0xFFFFFFFFu) + (w >> 32);
  }
  for (; i + 2 <= n; i += 2) {
    std::uint16_t w;
    std::memcpy(&w, bytes.data() + i, 2);
    acc += w;
  }
  if (i < n) {
    const std::uint16_t w = std::uint16_t(bytes[i] << 8);
    // The last byte counts as the high half of a network-order word; on a little-endian host a
    // native load would have put it in the low half.
    acc += std::endian::native == std::endian::little ? std::uint16_t(w >> 8) : w;
  }
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  std::uint16_t folded = std::uint16_t(acc);
  // The bytes 45 00 load as 0x0045 on a little-endian host and are turned back into 0x4500 here.
  if constexpr (std::endian::native == std::endian::little)
    folded = std::uint16_t(folded >> 8 | folded << 8);
  return sum + folded;
}

// One pass can carry again, hence the loop: 0x1FFFF becomes 0x10000 and then 1. The caller
// complements the result where a checksum field needs it.
std::uint16_t checksum_fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(sum);
}

bool transport_checksum_ok(std::span<const std::uint8_t> p) {
  std::uint8_t protocol = 0;
  const std::size_t ip_len = ip_header(p, protocol);
  if (ip_len == 0 || (protocol != kTcp && protocol != kUdp)) return false;
  if (p[0] >> 4 == 4) {
    // The IP length must match the span exactly, so a truncated packet or one with trailing bytes
    // fails.
    if (be16(p.data() + 2) != p.size()) return false;
    // Summed together with its own checksum, an intact header gives 0xFFFF; the transport segment
    // is tested the same way at the end.
    if (checksum_fold(checksum_add(p.first(ip_len))) != 0xFFFF) return false;
  } else if (std::size_t(be16(p.data() + 4)) + 40 != p.size()) {
    return false;
  }
  const auto segment = p.subspan(ip_len);
  if (segment.size() < (protocol == kTcp ? 20u : 8u)) return false;
  // In IPv4 a zero UDP checksum says that the sender computed none, so there is nothing to
  // compare. IPv6 gets no such exemption.
  if (protocol == kUdp && p[0] >> 4 == 4 && be16(segment.data() + 6) == 0) return true;
  return checksum_fold(checksum_add(segment, pseudo_sum(p, protocol, segment.size()))) == 0xFFFF;
}

tl::expected<std::size_t, SplitError> split_packet(const VnetHeader& header,
                                                   std::span<const std::uint8_t> packet,
                                                   std::span<std::uint8_t> scratch,
                                                   const PacketSink& each) {
  // The ECN bit only qualifies the type, so it is masked off before the comparisons.
  const std::uint8_t gso = header.gso_type & std::uint8_t(~VnetHeader::kGsoEcn);
  if (gso == VnetHeader::kGsoNone) {
    if (!(header.flags & VnetHeader::kNeedsChecksum)) {
      // Passed on as it came, without a copy into scratch; the sink sees the caller's own bytes.
      each(packet);
      return 1;
    }
    // One packet whose checksum the kernel left partial: the pseudo-header's sum sits in the
    // field, the rest is summed from csum_start on.
    const std::size_t start = header.csum_start;
    const std::size_t at = start + header.csum_offset;
    // The first condition also keeps csum_start within the packet, which the subspan below depends
    // on.
    if (at + 2 > packet.size() || packet.size() > scratch.size())
      return tl::unexpected(SplitError::Malformed);
    std::memcpy(scratch.data(), packet.data(), packet.size());
    const std::uint16_t value =
        std::uint16_t(~checksum_fold(checksum_add(scratch.subspan(start, packet.size() - start))));
    put16(scratch.data() + at, value == 0 ? 0xFFFF : value);
    each(scratch.first(packet.size()));
    return 1;
  }
  if (gso == VnetHeader::kGsoTcpV4 || gso == VnetHeader::kGsoTcpV6) {
    // The type in the header must agree with the packet's IP version. An empty packet marked as
    // IPv6 gets past this and is refused in split_segments.
    if ((gso == VnetHeader::kGsoTcpV4) != (!packet.empty() && packet[0] >> 4 == 4))
      return tl::unexpected(SplitError::Malformed);
    return split_segments(header, packet, scratch, each, kTcp);
  }
  if (gso == VnetHeader::kGsoUdpL4) return split_segments(header, packet, scratch, each, kUdp);
  return tl::unexpected(SplitError::Unsupported);
}

// ---- coalescing ----

Coalescer::Coalescer() : buffer_(kMaxIpLen) {}

namespace {

// What a TCP segment must be to open or join a super-packet: unfragmented, no IPv4 options,
// only ACK (and PSH, which closes it), some payload, every checksum right.
bool mergeable(std::span<const std::uint8_t> p, std::size_t& ip_len, std::size_t& tcp_len) {
  std::uint8_t protocol = 0;
  ip_len = ip_header(p, protocol);
  if (ip_len != 20 && ip_len != 40) return false;
  if (protocol != kTcp || p.size() < ip_len + 20) return false;
  tcp_len = std::size_t(p[ip_len + 12] >> 4) * 4;
  // A bare acknowledgement has no payload to append, so it is not merged and add writes it
  // unchanged.
  if (tcp_len < 20 || p.size() <= ip_len + tcp_len) return false;
  const std::uint8_t flags = p[ip_len + 13];
  if ((flags & ~kPsh) != kAck) return false;
  // Merging replaces the segments' checksums with one that the kernel completes, so a damaged
  // segment has to be kept out here; afterwards the damage could no longer be detected.
  return transport_checksum_ok(p);
}

}  // namespace

// Needs a non-empty packet and one already held. It changes nothing, so after a refusal add can
// still flush the held packet and start over with this one.
bool Coalescer::extends(std::span<const std::uint8_t> p) const {
  if (closed_) return false;
  const std::uint8_t* q = buffer_.data();
  if ((p[0] >> 4) != (q[0] >> 4)) return false;
  std::size_t ip_len = 0, tcp_len = 0;
  if (!mergeable(p, ip_len, tcp_len) || ip_len != ip_len_ || ip_len + tcp_len != headers_)
    return false;
  if (ip_len == 20) {
    // Same TOS, fragment flags, TTL, protocol and addresses.
    if (p[1] != q[1] || p[6] != q[6] || p[8] != q[8] || std::memcmp(p.data() + 12, q + 12, 8) != 0)
      return false;
  } else if (std::memcmp(p.data(), q, 4) != 0 || p[7] != q[7] ||
             std::memcmp(p.data() + 8, q + 8, 32) != 0) {
    return false;
  }
  const std::uint8_t* pt = p.data() + ip_len;
  const std::uint8_t* qt = q + ip_len;
  // Same ports and acknowledgement, the next sequence, the same options.
  if (std::memcmp(pt, qt, 4) != 0 || std::memcmp(pt + 8, qt + 8, 4) != 0 ||
      be32(pt + 4) != next_seq_ || std::memcmp(pt + 20, qt + 20, tcp_len - 20) != 0)
    return false;
  // The kernel cuts at one fixed size, so no segment may exceed the first. A shorter one may join,
  // but add then closes the packet to further data.
  const std::size_t payload = p.size() - headers_;
  return payload <= segment_ && len_ + payload <= kMaxIpLen;
}

void Coalescer::start(std::span<const std::uint8_t> p) {
  std::memcpy(buffer_.data(), p.data(), p.size());
  len_ = p.size();
  ip_len_ = p[0] >> 4 == 4 ? 20 : 40;
  headers_ = ip_len_ + std::size_t(p[ip_len_ + 12] >> 4) * 4;
  segment_ = std::uint16_t(p.size() - headers_);
  segments_ = 1;
  // A first segment with sequence 1000 and 1400 payload bytes expects 2400 next. The unsigned sum
  // wraps just as TCP sequence numbers do.
  next_seq_ = be32(p.data() + ip_len_ + 4) + segment_;
  closed_ = (p[ip_len_ + 13] & kPsh) != 0;
}

void Coalescer::add(std::span<const std::uint8_t> p, const Writer& write) {
  if (p.empty()) return;
  if (open() && extends(p)) {
    const std::size_t payload = p.size() - headers_;
    std::memcpy(buffer_.data() + len_, p.data() + headers_, payload);
    len_ += payload;
    ++segments_;
    next_seq_ += std::uint32_t(payload);
    std::uint8_t* tcp = buffer_.data() + ip_len_;
    std::memcpy(tcp + 14, p.data() + ip_len_ + 14, 2);  // the latest window
    // The pushed data is now part of the held packet, so its flag moves to the shared header.
    if (p[ip_len_ + 13] & kPsh) tcp[13] |= kPsh;
    closed_ = payload < segment_ || (p[ip_len_ + 13] & kPsh) != 0;
    return;
  }
  // What is held goes out first, so packets are written in the order in which they were added.
  flush(write);
  std::size_t ip_len = 0, tcp_len = 0;
  if (mergeable(p, ip_len, tcp_len)) {
    start(p);
    return;
  }
  // Written straight from the caller's bytes with a default header, and nothing is held
  // afterwards.
  write(VnetHeader{}, p);
}

void Coalescer::flush(const Writer& write) {
  if (segments_ == 0) return;
  const auto packet = std::span(buffer_).first(len_);
  if (segments_ == 1) {
    // A lone segment was never altered, so it goes out with its own lengths and checksum.
    write(VnetHeader{}, packet);
  } else {
    // One packet for the kernel to take as a coalesced receive: lengths for the whole, the
    // transport checksum left partial (the pseudo-header's sum) for the kernel to finish.
    set_ip_length(buffer_.data(), ip_len_, len_);
    // Folded but not complemented, because the kernel goes on adding to this value.
    const std::uint16_t partial = checksum_fold(pseudo_sum(packet, kTcp, len_ - ip_len_));
    put16(buffer_.data() + ip_len_ + 16, partial);
    VnetHeader h;
    h.flags = VnetHeader::kNeedsChecksum;
    h.gso_type = ip_len_ == 20 ? VnetHeader::kGsoTcpV4 : VnetHeader::kGsoTcpV6;
    h.hdr_len = std::uint16_t(headers_);
    // Segments of 1400, 1400 and 200 bytes behind 40 bytes of IPv4 and TCP headers give a
    // 3040-byte packet with hdr_len 40, gso_size 1400 and csum_start 20.
    h.gso_size = segment_;
    h.csum_start = std::uint16_t(ip_len_);
    h.csum_offset = 16;
    write(h, packet);
  }
  segments_ = 0;
  len_ = 0;
  closed_ = false;
}

// Null on a thread where no Scope is active.
Coalescer* Coalescer::current() {
  return t_current;
}

// Scopes nest: each remembers the coalescer it displaced and puts it back at its end. They must
// therefore end in reverse order, on the thread that made them, and the coalescer must outlive its
// scope. Ending a scope does not flush.
Coalescer::Scope::Scope(Coalescer& coalescer) : previous_(t_current) {
  t_current = &coalescer;
}

Coalescer::Scope::~Scope() {
  t_current = previous_;
}

}  // namespace orvane::virarov::dataplane::tun
