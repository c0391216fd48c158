// The virtual DNS responder: answers names of the organisation's own zone from memory, at the
// virtual DNS address. In authoritative-only mode it takes only names it is responsible for, so
// that the interceptor, the groups and the forwarder see the rest first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/virarov/dataplane/dns/dns_packet.h"
#include "lib/dns/message.h"

namespace orvane::virarov::dataplane::dns_responder {

using dns_packet::Bytes;
using dns_packet::Ipv4;

inline constexpr std::uint32_t kRecordTtl = 300;

struct DnsZone {
  std::vector<std::string> authorities;           // normalised zone apexes
  std::unordered_map<std::string, Ipv4> records;  // normalised name -> address
  std::uint32_t ttl = kRecordTtl;

  // Names are normalised; when two record names normalise alike, the later one wins.
  static DnsZone make(const std::vector<std::pair<std::string, Ipv4>>& records, std::uint32_t ttl,
                      const std::vector<std::string>& authorities);
};

struct VdnsResponder {
  DnsZone zone;
  Ipv4 ip{};
};

enum class Outcome { Reply, NotHandled, Drop };
struct Response {
  Outcome outcome = Outcome::NotHandled;
  Bytes packet;  // for Reply
};

std::string normalize_name(const dns::Name& name);

dns::Message build_response(const dns::Message& request, const dns::Question& question,
                            const std::string& normalized, const DnsZone& zone);

Response respond_scoped(std::span<const std::uint8_t> packet, const Ipv4& address,
                        const DnsZone& zone, bool authoritative_only);
inline Response respond(std::span<const std::uint8_t> packet, const Ipv4& address,
                        const DnsZone& zone) {
  return respond_scoped(packet, address, zone, false);
}

}  // namespace orvane::virarov::dataplane::dns_responder
