// IPv4 and IPv6 packets through the packet filter, either way, from either of two peers: its
// header parsing and connection tracking.
#include <chrono>

#include "core/virarov/dataplane/filter/policy_filter.h"
#include "fuzz/fuzz.h"

namespace pf = orvane::virarov::dataplane::policy_filter;
namespace netmap = orvane::virarov::model::netmap;

namespace {

// Meant for address literals known to parse, since the result is dereferenced without a test.
stun::IpAddress ip(std::string_view text) {
  return *stun::IpAddress::parse(text);
}

// The policy is small so that input can both hit and miss it: inbound TCP to port 22, outbound UDP
// to port 53 and inbound ICMP are the accept rules.
pf::PolicyFilter make_filter() {
  netmap::CompiledPolicy p;
  p.local_address = ip("100.64.0.1");
  p.rules.push_back({netmap::RuleDirection::Inbound,
                     netmap::RuleVerdict::Accept,
                     netmap::RuleProtocol::Tcp,
                     netmap::PortRange{22, 22},
                     {}});
  p.rules.push_back({netmap::RuleDirection::Outbound,
                     netmap::RuleVerdict::Accept,
                     netmap::RuleProtocol::Udp,
                     netmap::PortRange{53, 53},
                     {}});
  p.rules.push_back({netmap::RuleDirection::Inbound, netmap::RuleVerdict::Accept,
                     netmap::RuleProtocol::Icmp, std::nullopt, ip("100.64.0.3")});
  pf::PolicyFilter f;
  f.policy = p;
  f.peer_addresses =
      pf::PrefixMap{{"A", {"100.64.0.3/32", "fd00::3/128"}}, {"B", {"100.64.0.2/32"}}};
  return f;
}

}  // namespace

// Packets behind a two-byte header: flags (direction, peer, time step) and length.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One filter lives through the whole input, so flows left by one packet are there when the next
  // is checked.
  auto filter = make_filter();
  pf::Instant now{std::chrono::hours(1)};
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    const std::uint8_t flags = data[pos];
    // The length byte counts pairs, which reaches 510 bytes, and is cut to what is left: 100 with
    // 150 bytes remaining gives 150, not 200. The loop condition keeps the subtraction from
    // wrapping.
    const std::size_t len = std::min<std::size_t>(data[pos + 1] * 2u, size - pos - 2);
    const std::span<const std::uint8_t> packet(data + pos + 2, len);
    pos += 2 + len;
    for (bool truncated : {false, true}) {
      if (auto s = pf::ip_payload(packet, truncated)) {
        // The payload has to be a tail of the packet: it starts inside and ends exactly where the
        // packet ends.
        FUZZ_CHECK(s->payload.data() >= packet.data() &&
                   s->payload.data() + s->payload.size() == packet.data() + packet.size());
        FUZZ_CHECK(s->payload_len <= s->total_len);
        // Only a packet parsed as truncated may hold a payload whose size differs from
        // payload_len.
        FUZZ_CHECK(truncated || s->payload.size() == s->payload_len);
      }
    }
    const auto direction = flags & 1 ? pf::Direction::Ingress : pf::Direction::Egress;
    const auto verdict = filter.check(flags & 2 ? "A" : "B", packet, direction, now);
    // What the filter cannot parse it never passes.
    if (!pf::ip_payload(packet, false)) FUZZ_CHECK(verdict == pf::Verdict::Drop);
    FUZZ_CHECK(filter.flows.size() <= pf::PolicyFilter::kMaxFlows);
    // Bits 3 to 7 are the seconds, and bit 7 doubles as the sweep request: flags 0x84 move the
    // clock 16 seconds, then sweep at the new time.
    if (flags & 4) now += std::chrono::seconds(flags >> 3);
    if (flags & 0x80) filter.sweep_expired(now);
  }
  return 0;
}
