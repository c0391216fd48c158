// Reassembly of a router's answer in IPv4 fragments: in any order it becomes the datagram it
// was; malformed, overlapping and excess fragments give nothing; and through the cells the
// whole answer is judged like one that came in one piece.
#include <gtest/gtest.h>

#include "core/virarov/dataplane/dns/fragments.h"
#include "core/virarov/dataplane/dns/tunnel_dns.h"
#include "tests/core/virarov/dataplane/dns/dns_test_util.h"

namespace fragments {
namespace {

using namespace dnstest;
using namespace std::chrono_literals;
namespace frag = orvane::virarov::dataplane::dns_fragments;
using Outcome = frag::Outcome;

std::uint16_t header_sum(const std::uint8_t* h) {
  std::uint32_t acc = 0;
  for (int i = 0; i < 20; i += 2) acc += (h[i] << 8) | h[i + 1];
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

// The datagram cut into fragments of `size` payload bytes (a multiple of 8), as a router's
// kernel does for a smaller MTU.
std::vector<Bytes> cut(const Bytes& datagram, std::size_t size) {
  std::vector<Bytes> out;
  const std::size_t payload = datagram.size() - 20;
  for (std::size_t at = 0; at < payload; at += size) {
    const std::size_t n = std::min(size, payload - at);
    Bytes f(datagram.begin(), datagram.begin() + 20);
    f.insert(f.end(), datagram.begin() + 20 + static_cast<long>(at),
             datagram.begin() + 20 + static_cast<long>(at + n));
    f[2] = static_cast<std::uint8_t>(f.size() >> 8);
    f[3] = static_cast<std::uint8_t>(f.size());
    const std::size_t units = at / 8;
    f[6] = static_cast<std::uint8_t>(((at + n < payload) ? 0x20 : 0) | (units >> 8));
    f[7] = static_cast<std::uint8_t>(units);
    f[4] = 0x4A;
    f[5] = 0x11;
    f[10] = f[11] = 0;
    const auto sum = header_sum(f.data());
    f[10] = static_cast<std::uint8_t>(sum >> 8);
    f[11] = static_cast<std::uint8_t>(sum);
    out.push_back(std::move(f));
  }
  return out;
}

Bytes big_datagram() {
  auto q = query_msg(1, "app.routed.example");
  std::vector<Ipv4> ips;
  for (std::uint8_t i = 1; i <= 80; ++i) ips.push_back({203, 0, 113, i});
  return udp({100, 64, 0, 10}, 5353, {100, 64, 0, 2}, 20000, encode(answer_to(q, ips)));
}

// The datagram as reassembled, with the fragments' id kept and a valid header.
Bytes expected(const Bytes& datagram) {
  Bytes d = datagram;
  d[4] = 0x4A;
  d[5] = 0x11;
  d[6] = d[7] = 0;
  d[10] = d[11] = 0;
  const auto sum = header_sum(d.data());
  d[10] = static_cast<std::uint8_t>(sum >> 8);
  d[11] = static_cast<std::uint8_t>(sum);
  return d;
}

TEST(Fragments, ReassembledInAnyOrder) {
  const Bytes datagram = big_datagram();
  auto parts = cut(datagram, 512);
  ASSERT_GE(parts.size(), 3u);
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "last first" : "in order");
    if (reversed) std::reverse(parts.begin(), parts.end());
    frag::Reassembler r;
    Bytes whole;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      EXPECT_EQ(r.add(parts[i], {}, whole), Outcome::Held);
    ASSERT_EQ(r.add(parts.back(), {}, whole), Outcome::Whole);
    EXPECT_EQ(whole, expected(datagram));
    EXPECT_EQ(r.datagrams(), 0u);
    EXPECT_EQ(r.bytes(), 0u);
  }
}

TEST(Fragments, BadFragmentsGiveNothing) {
  const Bytes datagram = big_datagram();
  const auto parts = cut(datagram, 512);
  auto resum = [](Bytes f) {
    f[10] = f[11] = 0;
    const auto sum = header_sum(f.data());
    f[10] = static_cast<std::uint8_t>(sum >> 8);
    f[11] = static_cast<std::uint8_t>(sum);
    return f;
  };
  // Each in place of the second fragment.
  auto odd = parts[1];  // not a multiple of 8 with more to come
  odd.pop_back();
  odd[3] = static_cast<std::uint8_t>(odd.size());
  odd[2] = static_cast<std::uint8_t>(odd.size() >> 8);
  odd = resum(odd);
  auto overlapping = parts[1];  // starts 8 bytes into the first
  overlapping[7] = 1;
  overlapping = resum(overlapping);
  auto bad_sum = parts[1];
  bad_sum[10] ^= 1;
  auto df = parts[1];
  df[6] |= 0x40;
  df = resum(df);
  auto past = parts[1];  // past the largest IPv4 datagram
  past[6] = 0x1F;
  past[7] = 0xFF;
  past = resum(past);
  auto short_total = parts[1];
  short_total[2] = 0;
  short_total[3] = 10;
  short_total = resum(short_total);
  const struct {
    const char* what;
    Bytes fragment;
  } cases[] = {
      {"a length not a multiple of 8 before the end", odd},
      {"an overlap", overlapping},
      {"a bad header checksum", bad_sum},
      {"don't-fragment set", df},
      {"an offset past 65535", past},
      {"a total length shorter than the header", short_total},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    frag::Reassembler r;
    Bytes whole;
    (void)r.add(parts[0], {}, whole);
    EXPECT_NE(r.add(c.fragment, {}, whole), Outcome::Whole);
    for (std::size_t i = 2; i < parts.size(); ++i)
      EXPECT_NE(r.add(parts[i], {}, whole), Outcome::Whole) << i;
    EXPECT_TRUE(whole.empty());
  }
}

TEST(Fragments, BoundsInDatagramsAndTime) {
  frag::Reassembler r;
  Bytes whole;
  const Bytes datagram = big_datagram();
  for (std::size_t i = 0; i < frag::kMaxDatagrams + 4; ++i) {
    auto first = cut(datagram, 512)[0];
    first[5] = static_cast<std::uint8_t>(i);   // a datagram of its own
    first[15] = static_cast<std::uint8_t>(i);  // from a router of its own, each within its share
    first[10] = first[11] = 0;
    const auto sum = header_sum(first.data());
    first[10] = static_cast<std::uint8_t>(sum >> 8);
    first[11] = static_cast<std::uint8_t>(sum);
    (void)r.add(first, {}, whole);
  }
  EXPECT_EQ(r.datagrams(), frag::kMaxDatagrams);
  // None completes: they are given up once their time is past, and room is made.
  r.expire(DnsInstant{} + frag::kTimeout);
  EXPECT_EQ(r.datagrams(), 0u);
  EXPECT_EQ(r.bytes(), 0u);
  const auto parts = cut(datagram, 1024);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    EXPECT_EQ(r.add(parts[i], DnsInstant{} + 6s, whole), Outcome::Held);
  EXPECT_EQ(r.add(parts.back(), DnsInstant{} + 6s, whole), Outcome::Whole);
}

// A router that sends only first fragments, or fragments that fill the bytes held, takes at
// most its share: another router's answer is still put back together meanwhile.
TEST(Fragments, OneRouterLeavesRoomForAnother) {
  const Bytes datagram = big_datagram();
  auto resum = [](Bytes& f) {
    f[10] = f[11] = 0;
    const auto sum = header_sum(f.data());
    f[10] = static_cast<std::uint8_t>(sum >> 8);
    f[11] = static_cast<std::uint8_t>(sum);
  };
  auto from = [&](Ipv4 src, const Bytes& d) {
    Bytes out = d;
    std::copy(src.begin(), src.end(), out.begin() + 12);
    return out;
  };
  const Ipv4 kHostile{100, 64, 0, 66};
  auto sized = [](Bytes d, std::size_t payload) {
    d.resize(20 + payload, 0);
    d[2] = static_cast<std::uint8_t>(d.size() >> 8);
    d[3] = static_cast<std::uint8_t>(d.size());
    return d;
  };
  // The honest answer is large enough not to fit in what one flooding router leaves unbounded.
  const Bytes honest = sized(from({100, 64, 0, 10}, datagram), 30000);
  // Datagrams near the largest, for the bytes: all but their last fragment.
  const Bytes large = sized(from(kHostile, datagram), 60000);
  for (const bool bytes : {true, false}) {
    SCOPED_TRACE(bytes ? "the bytes" : "the datagrams");
    frag::Reassembler r;
    Bytes whole;
    for (std::size_t i = 0; i < frag::kMaxDatagrams * 2; ++i) {
      auto parts = cut(bytes ? large : from(kHostile, datagram), bytes ? 1480 : 512);
      parts.pop_back();
      for (auto& f : parts) {
        f[5] = static_cast<std::uint8_t>(i);
        resum(f);
        (void)r.add(f, {}, whole);
      }
    }
    const auto parts = cut(honest, 1024);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      EXPECT_EQ(r.add(parts[i], {}, whole), Outcome::Held) << i;
    ASSERT_EQ(r.add(parts.back(), {}, whole), Outcome::Whole);
    EXPECT_EQ(whole, expected(honest));
  }
}

// Through the cells: an answer the interceptor waits for, in fragments from its router, is
// reassembled and held for the control plane like one datagram; fragments of anything else
// (another peer, an address no query waits on) are not the cells'.
TEST(Fragments, TheInterceptorTakesAWholeAnswerFromFragments) {
  const Ipv4 kVdns{100, 100, 0, 53};
  const Ipv4 kSource{100, 64, 0, 2};
  const Ipv4 kRouter{100, 64, 0, 10};
  auto clock = std::make_shared<async::ManualClock>();
  FakeHost host;
  dataplane::TunnelDns dns{{clock, allow_all(), allow_all()}};
  dns.set_dns_interceptor(
      host, ev::DnsInterceptorActivation{
                {{"*.routed.example", ip4(kRouter), "peerR"}}, 4, ip4(kVdns), ip4(kSource)});
  ASSERT_TRUE(dns.dispatch(
      host, query_packet(kSource, 777, kVdns, "app.routed.example", dns::type::kA, 9)));
  ASSERT_EQ(host.egress.size(), 1u);
  const auto q = *parse_packet(host.egress[0].second);
  std::vector<Ipv4> ips;
  for (std::uint8_t i = 1; i <= 80; ++i) ips.push_back({203, 0, 113, i});
  const auto datagram =
      udp(kRouter, 5353, kSource, q.view.src_port, encode(answer_to(q.message, ips)));
  const auto parts = cut(datagram, 1272);
  ASSERT_EQ(parts.size(), 2u);
  Bytes whole;
  using Offer = dataplane::TunnelDns::FragmentOffer;
  EXPECT_EQ(dns.offer_fragment("peerX", parts[0], whole), Offer::NotMine) << "another peer";
  auto elsewhere = parts[0];
  elsewhere[19] = 9;  // to another address
  EXPECT_EQ(dns.offer_fragment("peerR", elsewhere, whole), Offer::NotMine);
  EXPECT_EQ(dns.offer_fragment("peerR", parts[1], whole), Offer::Held);
  ASSERT_EQ(dns.offer_fragment("peerR", parts[0], whole), Offer::Whole);
  const auto out = dns.offer_ingress(host, "peerR", whole);
  EXPECT_TRUE(std::holds_alternative<dataplane::ingress::Consumed>(out));
  const auto resolved = host.events_of<ev::engine_event::ResolvedDomain>();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].signal.ips.size(), 80u);
}

}  // namespace
}  // namespace fragments
