// Packets, a fake data plane behind the DNS cells' seam, and a manual clock, shared by the
// tunnel DNS tests.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/virarov/dataplane/dns/tunnel_dns.h"
#include "core/virarov/dataplane/udp/packet.h"
#include "lib/async/manual_clock.h"
#include "lib/dns/message.h"
#include "lib/dns/rdata.h"

namespace dnstest {

using Bytes = std::vector<std::uint8_t>;
using Ipv4 = std::array<std::uint8_t, 4>;
namespace dataplane = orvane::virarov::dataplane;
namespace ev = orvane::virarov::model::event;

inline dns::Message query_msg(std::uint16_t id, const std::string& name,
                              std::uint16_t qtype = dns::type::kA) {
  return dns::Message::query(id, *dns::Name::from_text(name), qtype);
}

inline Bytes encode(const dns::Message& m) {
  return *m.encode();
}

inline Bytes udp(const Ipv4& src, std::uint16_t sport, const Ipv4& dst, std::uint16_t dport,
                 const Bytes& payload) {
  return *dataplane::packet::build_udp_ipv4(src, sport, dst, dport, payload);
}

inline Bytes query_packet(const Ipv4& src, std::uint16_t sport, const Ipv4& dst,
                          const std::string& name, std::uint16_t qtype = dns::type::kA,
                          std::uint16_t id = 0x1234) {
  return udp(src, sport, dst, 53, encode(query_msg(id, name, qtype)));
}

// The DNS message of an IPv4/UDP packet, with its addresses.
struct Seen {
  dataplane::dns_packet::UdpView view;
  dns::Message message;
};
inline std::optional<Seen> parse_packet(const Bytes& packet) {
  auto v = dataplane::dns_packet::view_udp4(packet);
  if (v.kind != dataplane::dns_packet::UdpKind::Ok) return std::nullopt;
  auto m = dns::Message::parse(v.payload);
  if (!m) return std::nullopt;
  return Seen{v, std::move(*m)};
}

// An answer to `query` with the given A records (or rcode).
inline dns::Message answer_to(const dns::Message& query, std::vector<Ipv4> ips,
                              std::uint8_t rcode = dns::rcode::kNoError) {
  auto a = dns::Message::response_to(query, rcode);
  for (const auto& ip : ips) a.answers.push_back(dns::a_record(query.questions[0].name, 60, ip));
  return a;
}

class FakeHost final : public dataplane::TunnelDnsHost {
 public:
  void egress_to_peer(const std::string& peer, std::span<const std::uint8_t> p) override {
    egress.emplace_back(peer, Bytes(p.begin(), p.end()));
  }
  void tun_write(std::span<const std::uint8_t> p) override { tun.emplace_back(p.begin(), p.end()); }
  std::optional<std::string> route_lookup(const net::IpAddress& dst) override {
    if (!dst.is_v4()) return std::nullopt;
    auto o = dst.v4_octets();
    // Routes by /24.
    auto it = routes.find({o[0], o[1], o[2], 0});
    if (it == routes.end()) return std::nullopt;
    return it->second;
  }
  bool policy_allows_egress(const std::string&, std::span<const std::uint8_t>) override {
    return allow;
  }
  bool try_send_event(ev::EngineEvent e) override {
    if (!accept_events) return false;
    events.push_back(std::move(e));
    return true;
  }

  template <typename T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* v = e.template get_if<T>()) out.push_back(*v);
    return out;
  }

  std::vector<std::pair<std::string, Bytes>> egress;
  std::vector<Bytes> tun;
  std::map<Ipv4, std::string> routes;  // /24 prefixes
  bool allow = true;
  bool accept_events = true;
  std::vector<ev::EngineEvent> events;
};

inline net::IpAddress ip4(Ipv4 o) {
  return net::IpAddress::v4(o);
}
inline net::SocketAddress sock(Ipv4 o, std::uint16_t port) {
  return {ip4(o), port};
}

using DnsInstant = dataplane::DnsInstant;

inline dataplane::ProtectHook allow_all() {
  return [](int) { return true; };
}

}  // namespace dnstest
