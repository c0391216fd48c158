// Segmentation of the kernel's super-packets and coalescing of received segments, against a
// table of super-packets: every segment is a packet the kernel would have sent (lengths, ids,
// sequence numbers, flags, checksums that verify), the payload survives byte for byte, and what
// the coalescer writes splits back into the same segments. Malformed and never-enabled offloads
// pass nothing on; a segment with a bad checksum is never merged.
#include "core/virarov/dataplane/tun/offload.h"

#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace orvane::virarov::dataplane::tun;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kEce = 0x40, kCwr = 0x80;

std::uint16_t be16(const std::uint8_t* p) {
  return std::uint16_t(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(be16(p)) << 16 | be16(p + 2);
}

// A TCP packet as the kernel hands it with offloads: lengths for the whole, the checksum field
// holding garbage (the kernel leaves it partial; it is never trusted).
Bytes tcp_packet(int version, std::size_t options, std::size_t payload, std::uint8_t flags,
                 std::uint32_t seq = 1000, std::uint8_t fill_base = 0) {
  const std::size_t ip = version == 4 ? 20 : 40;
  const std::size_t tcp = 20 + options;
  Bytes p(ip + tcp + payload, 0);
  if (version == 4) {
    p[0] = 0x45;
    p[2] = std::uint8_t(p.size() >> 8), p[3] = std::uint8_t(p.size());
    p[4] = 0x12, p[5] = 0x34;  // id
    p[6] = 0x40;               // DF
    p[8] = 64, p[9] = 6;
    const std::uint8_t addrs[8] = {100, 64, 0, 1, 100, 64, 0, 2};
    std::memcpy(&p[12], addrs, 8);
  } else {
    p[0] = 0x60;
    p[4] = std::uint8_t((p.size() - 40) >> 8), p[5] = std::uint8_t(p.size() - 40);
    p[6] = 6, p[7] = 64;
    p[8] = 0xfd, p[23] = 1, p[24] = 0xfd, p[39] = 2;
  }
  std::uint8_t* t = &p[ip];
  t[0] = 0xC3, t[1] = 0x50, t[2] = 0x13, t[3] = 0x89;  // ports 50000 -> 5001
  t[4] = std::uint8_t(seq >> 24), t[5] = std::uint8_t(seq >> 16), t[6] = std::uint8_t(seq >> 8),
  t[7] = std::uint8_t(seq);
  t[11] = 77;  // ack
  t[12] = std::uint8_t((tcp / 4) << 4);
  t[13] = flags;
  t[14] = 0xFF, t[15] = 0xFF;  // window
  t[16] = 0xAB, t[17] = 0xCD;  // checksum: partial, whatever it holds
  for (std::size_t i = 0; i < options; i += 4) {
    t[20 + i] = 1, t[21 + i] = 1, t[22 + i] = 1, t[23 + i] = 1;  // NOPs
  }
  for (std::size_t i = 0; i < payload; ++i) p[ip + tcp + i] = std::uint8_t(fill_base + i * 7);
  return p;
}

VnetHeader tso(int version, std::uint16_t mss) {
  VnetHeader h;
  h.flags = VnetHeader::kNeedsChecksum;
  h.gso_type = version == 4 ? VnetHeader::kGsoTcpV4 : VnetHeader::kGsoTcpV6;
  h.gso_size = mss;
  return h;
}

std::vector<Bytes> split(const VnetHeader& h, const Bytes& packet, SplitError* error = nullptr) {
  std::vector<Bytes> out;
  Bytes scratch(65535);
  const auto r = split_packet(h, packet, scratch, [&](std::span<const std::uint8_t> s) {
    out.emplace_back(s.begin(), s.end());
  });
  if (!r && error) *error = r.error();
  if (r) {
    EXPECT_EQ(*r, out.size());
  }
  return out;
}

TEST(Segmentation, SuperPacketsBecomeTheSegmentsTheKernelWouldSend) {
  struct Case {
    const char* name;
    int version;
    std::size_t options;
    std::size_t payload;
    std::uint16_t mss;
    std::uint8_t flags;
    std::size_t segments;
    bool ecn = false;  // the header marks the super-packet as carrying CWR (TSO_ECN)
  };
  const std::vector<Case> cases = {
      {"IPv4, even split", 4, 0, 3000, 1000, kAck | kPsh, 3},
      {"IPv4, timestamps, short last", 4, 12, 2500, 1228, kAck | kPsh | kFin | kCwr, 3},
      {"IPv6, options, short last", 6, 12, 4000, 1208, kAck | kPsh, 4},
      {"IPv6, one segment", 6, 0, 500, 1220, kAck, 1},
      {"IPv4, 64 KB", 4, 12, 65535 - 52, 1228, kAck, 54},
      {"IPv6, ECN marked: CWR on the first only, ECE on all", 6, 12, 3000, 1208,
       kAck | kEce | kCwr, 3, true},
      {"IPv4, ECN marked, one segment", 4, 0, 800, 1240, kAck | kPsh | kCwr, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto super = tcp_packet(c.version, c.options, c.payload, c.flags);
    auto header = tso(c.version, c.mss);
    if (c.ecn) header.gso_type |= VnetHeader::kGsoEcn;
    const auto segments = split(header, super);
    ASSERT_EQ(segments.size(), c.segments);
    const std::size_t ip = c.version == 4 ? 20 : 40, headers = ip + 20 + c.options;
    Bytes payload;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& s = segments[i];
      const bool last = i + 1 == segments.size();
      EXPECT_EQ(s.size(), headers + (last ? c.payload - i * c.mss : c.mss));
      EXPECT_TRUE(transport_checksum_ok(s)) << i;
      if (c.version == 4) {
        EXPECT_EQ(be16(&s[4]), 0x1234 + i);
      }
      EXPECT_EQ(be32(&s[ip + 4]), 1000 + i * c.mss);
      std::uint8_t want = c.flags;
      if (!last) want &= std::uint8_t(~(kPsh | kFin));
      if (i > 0) want &= std::uint8_t(~kCwr);
      EXPECT_EQ(s[ip + 13], want) << i;
      // Everything else in the headers is the super-packet's.
      EXPECT_EQ(0, std::memcmp(&s[ip + 20], &super[ip + 20], c.options));
      payload.insert(payload.end(), s.begin() + std::ptrdiff_t(headers), s.end());
    }
    EXPECT_EQ(payload, Bytes(super.begin() + std::ptrdiff_t(headers), super.end()));
  }
}

TEST(Segmentation, FinishesPartialChecksumsAndRefusesWhatItCannotCut) {
  // A single packet with a partial checksum: the pseudo-header's sum left in the field.
  auto single = tcp_packet(4, 0, 300, kAck);
  const auto reference = split(tso(4, 1000), single);
  ASSERT_EQ(reference.size(), 1u);
  Bytes partial = reference[0];
  // Field = the pseudo-header's sum: what remains once the rest's sum is taken out.
  partial[36] = partial[37] = 0;
  const auto rest = checksum_add(std::span(partial).subspan(20));
  const std::uint16_t full = be16(&reference[0][36]);
  const std::uint16_t pseudo = std::uint16_t(~checksum_fold(rest + full));
  partial[36] = std::uint8_t(pseudo >> 8), partial[37] = std::uint8_t(pseudo);
  VnetHeader csum;
  csum.flags = VnetHeader::kNeedsChecksum;
  csum.csum_start = 20;
  csum.csum_offset = 16;
  const auto finished = split(csum, partial);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], reference[0]);

  // A plain header passes the packet on as it is.
  EXPECT_EQ(split(VnetHeader{}, single), std::vector<Bytes>{single});

  struct Bad {
    const char* name;
    VnetHeader header;
    Bytes packet;
    SplitError error;
  };
  auto truncated = tcp_packet(4, 0, 0, kAck);
  truncated.resize(30);
  VnetHeader zero_mss = tso(4, 0);
  VnetHeader ufo = tso(4, 1000);
  ufo.gso_type = VnetHeader::kGsoUdp;
  VnetHeader far_csum = csum;
  far_csum.csum_offset = 400;
  const std::vector<Bad> bad = {
      {"IPv4 type, IPv6 packet", tso(4, 1000), tcp_packet(6, 0, 3000, kAck), SplitError::Malformed},
      {"no segment size", zero_mss, tcp_packet(4, 0, 3000, kAck), SplitError::Malformed},
      {"truncated TCP header", tso(4, 1000), truncated, SplitError::Malformed},
      {"checksum beyond the packet", far_csum, single, SplitError::Malformed},
      {"UDP fragmentation offload", ufo, tcp_packet(4, 0, 3000, kAck), SplitError::Unsupported},
  };
  for (const auto& b : bad) {
    SplitError error{};
    EXPECT_TRUE(split(b.header, b.packet, &error).empty()) << b.name;
    EXPECT_EQ(error, b.error) << b.name;
  }
}

TEST(Segmentation, UdpSegmentsCarryTheirOwnLengthsAndChecksums) {
  Bytes p(20 + 8 + 2500, 0);
  p[0] = 0x45, p[2] = std::uint8_t(p.size() >> 8), p[3] = std::uint8_t(p.size()), p[8] = 64,
  p[9] = 17;
  const std::uint8_t addrs[8] = {100, 64, 0, 1, 100, 64, 0, 2};
  std::memcpy(&p[12], addrs, 8);
  p[20] = 0x30, p[22] = 0x30, p[23] = 0x39;
  for (std::size_t i = 28; i < p.size(); ++i) p[i] = std::uint8_t(i);
  VnetHeader uso;
  uso.flags = VnetHeader::kNeedsChecksum;
  uso.gso_type = VnetHeader::kGsoUdpL4;
  uso.gso_size = 1000;
  const auto segments = split(uso, p);
  ASSERT_EQ(segments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(transport_checksum_ok(segments[i]));
    EXPECT_EQ(be16(&segments[i][24]), 8 + (i < 2 ? 1000 : 500));
    EXPECT_EQ(0, std::memcmp(&segments[i][28], &p[28 + i * 1000], i < 2 ? 1000 : 500));
  }
}

struct Written {
  VnetHeader header;
  Bytes packet;
};

std::vector<Written> coalesce(const std::vector<Bytes>& packets) {
  std::vector<Written> out;
  const Coalescer::Writer write = [&](const VnetHeader& h, std::span<const std::uint8_t> p) {
    out.push_back({h, Bytes(p.begin(), p.end())});
  };
  Coalescer coalescer;
  for (const auto& p : packets) coalescer.add(p, write);
  coalescer.flush(write);
  EXPECT_FALSE(coalescer.open());
  return out;
}

TEST(Coalescing, SegmentsOfOneFlowMergeAndSplitBackTheSame) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    const auto segments = split(tso(version, 1228), tcp_packet(version, 12, 6000, kAck | kPsh));
    ASSERT_EQ(segments.size(), 5u);
    const auto written = coalesce(segments);
    ASSERT_EQ(written.size(), 1u);
    const auto& h = written[0].header;
    EXPECT_EQ(h.gso_type, version == 4 ? VnetHeader::kGsoTcpV4 : VnetHeader::kGsoTcpV6);
    EXPECT_EQ(h.gso_size, 1228);
    EXPECT_EQ(h.flags, VnetHeader::kNeedsChecksum);
    EXPECT_EQ(h.csum_start, version == 4 ? 20 : 40);
    EXPECT_EQ(h.csum_offset, 16);
    // What the kernel would make of it: the same segments again.
    EXPECT_EQ(split(h, written[0].packet), segments);
  }
}

TEST(Coalescing, OnlyVerifiedContinuationsOfOneFlowMerge) {
  const auto segments = split(tso(4, 1000), tcp_packet(4, 0, 6000, kAck));
  ASSERT_EQ(segments.size(), 6u);
  auto bad = segments[2];
  bad.back() ^= 0xFF;  // payload corrupted after the checksum
  auto next_packet = tcp_packet(4, 0, 1000, kAck, 3000);
  next_packet[20] ^= 1;  // another source port
  const auto next_flow = split(tso(4, 1000), next_packet)[0];
  struct Case {
    const char* name;
    std::vector<Bytes> in;
    std::vector<std::size_t> sizes;  // segments in each write
  };
  const std::vector<Case> cases = {
      {"bad checksum in the middle",
       {segments[0], segments[1], bad, segments[3], segments[4]},
       {2, 1, 2}},
      {"out of order", {segments[0], segments[2], segments[1]}, {1, 1, 1}},
      {"a duplicate", {segments[0], segments[1], segments[1]}, {2, 1}},
      {"another flow between", {segments[0], segments[1], next_flow, segments[2]}, {2, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = coalesce(c.in);
    ASSERT_EQ(written.size(), c.sizes.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (c.sizes[i] == 1) {
        EXPECT_TRUE(written[i].header.plain());
      } else {
        EXPECT_EQ(split(written[i].header, written[i].packet).size(), c.sizes[i]);
      }
    }
  }
  // The bad segment reaches the kernel exactly as it came, to be dropped there.
  EXPECT_EQ(coalesce({segments[0], segments[1], bad})[1].packet, bad);

  // A pushed or short segment closes the super-packet: its continuation starts another.
  for (const auto& [payload, flags] : {std::pair{3000, kAck | kPsh}, std::pair{2500, int(kAck)}}) {
    auto in = split(tso(4, 1000), tcp_packet(4, 0, std::size_t(payload), std::uint8_t(flags)));
    in.push_back(split(tso(4, 1000), tcp_packet(4, 0, 1000, kAck, 1000 + payload))[0]);
    const auto written = coalesce(in);
    ASSERT_EQ(written.size(), 2u) << payload;
    EXPECT_EQ(split(written[0].header, written[0].packet).size(), 3u);
  }
  // Anything but TCP is written as it is, between what was merged before and after it.
  Bytes icmp(28, 0);
  icmp[0] = 0x45, icmp[3] = 28, icmp[9] = 1;
  const auto mixed = coalesce({segments[0], icmp, segments[1]});
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[1].packet, icmp);
}

}  // namespace
