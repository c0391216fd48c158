// Carries the resolver's sends out: through a protected exchange with the host's resolver when
// the server is one of the host's upstreams, otherwise through the tunnel as a UDP datagram from
// the tunnel source address (and over TCP through the tunnel after a truncated answer). Every
// exchange is keyed by the resolver's query id. Through the tunnel each query leaves from a random
// port with a random transaction id, mapped back to the client's id in the answer, so that an
// off-path sender cannot guess either.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/virarov/dataplane/dns/dns_packet.h"
#include "core/virarov/dataplane/dns/dns_tcp.h"
#include "core/virarov/dataplane/dns/protected_dns_exchange.h"
#include "core/virarov/dataplane/dns/readiness_set.h"
#include "lib/net/address.h"

namespace orvane::virarov::dataplane::ns_group_transport {

using dns_packet::Bytes;
using dns_packet::Ipv4;

inline constexpr std::uint16_t kFirstUdpPort = 10000;
inline constexpr std::uint16_t kLastUdpPort = 19999;
inline constexpr std::size_t kUdpPorts = 10000;
inline constexpr auto kQuarantine = std::chrono::seconds(5);

struct HostExchange {
  ProtectedDnsExchange exchange;
  std::uint64_t generation = 0;
  std::uint16_t client_id = 0;  // the upstream sees a random one; the answer gets this back
};

struct TunnelUdp {
  std::string peer;
  Bytes query;
  dns::Question question;
  std::uint16_t query_id = 0;   // the one the server sees
  std::uint16_t client_id = 0;  // the one in the resolver's query
  std::uint8_t opcode = 0;
  net::SocketAddress server;
  DnsInstant deadline{};
  Ipv4 source{};
  std::uint16_t source_port = 0;
  std::uint64_t generation = 0;
};

// What reply acceptance makes of a packet from a peer.
struct NotOurs {};
struct Consumed {};
struct Completed {
  std::uint64_t id = 0;
  std::optional<Bytes> answer;  // absent: the attempt failed
};
using ReplyOutcome = std::variant<NotOurs, Consumed, Completed>;

// A finished exchange: the answer, or nothing for a failed attempt.
using Finished = std::pair<std::uint64_t, std::optional<Bytes>>;

class NsGroupTransport {
 public:
  // Without a source, the operating system's random source.
  explicit NsGroupTransport(std::function<std::uint64_t()> random = {});

  void reconfigure(std::uint64_t generation, std::optional<Ipv4> source, DnsInstant now);

  bool has_host(std::uint64_t id) const { return host_.contains(id); }
  // False when the send fails.
  bool start_host(std::uint64_t id, const net::SocketAddress& server,
                  std::span<const std::uint8_t> query, DnsInstant deadline,
                  const ProtectHook& udp_protect, const ProtectHook& tcp_protect);
  // The datagram to send through the tunnel to `peer`, or nothing when the send fails.
  std::optional<Bytes> start_tunnel_udp(std::uint64_t id, const std::string& peer,
                                        const net::SocketAddress& server,
                                        std::span<const std::uint8_t> query, DnsInstant deadline,
                                        DnsInstant now);
  void cancel_at(std::uint64_t id, DnsInstant now);
  std::optional<std::uint16_t> alloc_udp_port(DnsInstant now);

  ReplyOutcome accept_reply(const std::string& peer, std::span<const std::uint8_t> packet,
                            DnsInstant now);

  std::vector<Finished> poll_host(DnsInstant now);
  std::vector<std::uint64_t> expire_tunnel_udp(DnsInstant now);
  dns_tcp::TcpOutput poll_tcp(DnsInstant now);
  std::vector<std::uint64_t> drain_host();

  const std::optional<Ipv4>& source() const { return source_; }
  std::uint64_t generation() const { return generation_; }
  std::size_t tunnel_udp_count() const { return tunnel_.size(); }
  std::size_t host_count() const { return host_.size(); }
  std::size_t quarantined() const { return quarantine_.size(); }
  bool in_quarantine(std::uint16_t port) const { return quarantine_.contains(port); }
  const dns_tcp::TunnelDnsTcp* tcp() const { return tcp_ ? &*tcp_ : nullptr; }
  int readiness_fd() const { return ready_.fd(); }

 private:
  void prune_quarantine(DnsInstant now);
  void forget_host(std::uint64_t id);
  ReplyOutcome accept_udp(const std::string& peer, std::span<const std::uint8_t> packet,
                          DnsInstant now);

  std::map<std::uint64_t, HostExchange> host_;
  std::map<std::uint64_t, TunnelUdp> tunnel_;
  std::unordered_map<std::uint16_t, std::uint64_t> ports_;
  std::unordered_map<std::uint16_t, DnsInstant> quarantine_;
  DnsInstant earliest_quarantine_end_ = DnsInstant::max();
  DnsInstant earliest_tunnel_deadline_ = DnsInstant::max();
  DnsInstant earliest_host_deadline_ = DnsInstant::max();
  std::uint64_t generation_ = 0;
  std::optional<Ipv4> source_;
  // Every port is in one place: free here, in use in `ports_`, or resting in `quarantine_`.
  std::vector<std::uint16_t> free_ports_;
  // The client ids of exchanges moved to TCP, whose queries carry the random id.
  std::unordered_map<std::uint64_t, std::uint16_t> tcp_client_ids_;
  std::function<std::uint64_t()> random_;
  std::optional<dns_tcp::TunnelDnsTcp> tcp_;
  ReadinessSet ready_;
  std::vector<std::uint64_t> scratch_;
};

}  // namespace orvane::virarov::dataplane::ns_group_transport
