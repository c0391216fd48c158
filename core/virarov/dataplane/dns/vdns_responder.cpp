/*
 * Answers DNS queries from a zone held in memory by turning a raw IPv4 UDP packet into a complete
 * reply packet. respond_scoped drives the path: it checks and parses the packet, normalises the
 * question name, has build_response fill the message, and sends it back from the queried address
 * to the sender's port. Nothing is kept between calls. Lookups compare exact text, so the zone
 * must hold names normalised as DnsZone::make does it.
 */
#include "core/virarov/dataplane/dns/vdns_responder.h"

#include "core/virarov/dataplane/udp/packet.h"
#include "lib/dns/rdata.h"

namespace orvane::virarov::dataplane::dns_responder {

DnsZone DnsZone::make(const std::vector<std::pair<std::string, Ipv4>>& records, std::uint32_t ttl,
                      const std::vector<std::string>& authorities) {
  DnsZone zone;
  zone.ttl = ttl;
  for (const auto& [name, ip] : records) zone.records[dns_packet::normalize_text(name)] = ip;
  for (const auto& a : authorities) zone.authorities.push_back(dns_packet::normalize_text(a));
  return zone;
}

std::string normalize_name(const dns::Name& name) {
  return dns_packet::normalize_name(name);
}

dns::Message build_response(const dns::Message& request, const dns::Question& question,
                            const std::string& normalized, const DnsZone& zone) {
  dns::Message out;
  out.header.id = request.header.id;
  out.header.opcode = request.header.opcode;
  out.header.qr = true;
  out.header.rd = request.header.rd;
  out.header.cd = request.header.cd;
  out.questions.push_back(question);
  const auto found = zone.records.find(normalized);
  if (found != zone.records.end() && question.qtype == dns::type::kA) {
    out.header.aa = true;
    out.answers.push_back(dns::a_record(question.name, zone.ttl, found->second));
  } else if (found != zone.records.end() && question.qtype == dns::type::kAaaa) {
    out.header.aa = true;  // the name exists, without an IPv6 address
  } else {
    // Reached for an unknown name, and also for a known name asked for a type other than A or
    // AAAA, such as MX.
    out.header.rcode = dns::rcode::kRefused;
  }
  return out;
}

namespace {

bool under_authority(const std::string& name, const DnsZone& zone) {
  for (const auto& a : zone.authorities) {
    if (name == a) return true;
    // The suffix must start at a label boundary: under corp.example, db.corp.example matches
    // because a dot precedes the suffix, while mycorp.example does not. The size test comes first
    // so that the subtractions cannot wrap.
    if (name.size() > a.size() && name.compare(name.size() - a.size(), a.size(), a) == 0 &&
        name[name.size() - a.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace

Response respond_scoped(std::span<const std::uint8_t> packet, const Ipv4& address,
                        const DnsZone& zone, bool authoritative_only) {
  if (!dns_packet::is_udp4_to(packet, address)) return {};
  const auto v = dns_packet::view_udp4(packet);
  if (v.kind == dns_packet::UdpKind::NotUdp4) return {};
  if (v.kind == dns_packet::UdpKind::Malformed) return {Outcome::Drop, {}};
  if (v.dst_port != dns_packet::kDnsPort) return {};
  auto request = dns::Message::parse(v.payload);
  if (!request || !dns_packet::is_single_query(*request)) return {Outcome::Drop, {}};
  const dns::Question& question = request->questions.front();
  const std::string name = normalize_name(question.name);
  // A name under an authority but without a record still goes on and is refused by build_response;
  // only names outside the zone are left as NotHandled.
  if (authoritative_only && !zone.records.contains(name) && !under_authority(name, zone)) return {};
  auto encoded = build_response(*request, question, name, zone).encode();
  if (!encoded) return {Outcome::Drop, {}};
  auto built = packet::build_udp_ipv4(address, dns_packet::kDnsPort, v.src, v.src_port, *encoded);
  if (!built) return {Outcome::Drop, {}};
  return {Outcome::Reply, std::move(*built)};
}

}  // namespace orvane::virarov::dataplane::dns_responder
