// The tunnel's DNS cells as the data plane holds them, each behind its own named lock: the
// virtual responder ("dns_responder"), the interceptor ("dns_interceptor"), the name-server
// groups' virtual address ("ns_vdns"), resolver ("dns_ns_groups") and transports
// ("dns_ns_transport"), and the upstream forwarder ("dns_forwarder"). The data plane reaches
// peers, the virtual interface, routes, the packet policy and the engine only through the
// `TunnelDnsHost` it passes to each call; the cells call it with none of their locks held,
// except that forwarder answers are written while "dns_forwarder" is held and resolved-domain
// notices are offered to the engine while "dns_resolved_pending" is held (which keeps them in
// order; the engine's queue takes no lock of ours).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <map>
#include <tuple>
#include <variant>
#include <vector>

#include "core/virarov/dataplane/dns/dns_forwarder.h"
#include "core/virarov/dataplane/dns/dns_interceptor.h"
#include "core/virarov/dataplane/dns/dns_tcp.h"
#include "core/virarov/dataplane/dns/dns_tcp_server.h"
#include "core/virarov/dataplane/dns/fragments.h"
#include "core/virarov/dataplane/dns/ns_group_resolver.h"
#include "core/virarov/dataplane/dns/ns_group_transport.h"
#include "core/virarov/dataplane/dns/vdns_responder.h"
#include "core/virarov/model/events/engine_command.h"
#include "core/virarov/model/events/engine_event.h"
#include "lib/async/clock.h"
#include "lib/async/named_mutex.h"

namespace orvane::virarov::dataplane {

class TunnelDnsHost {
 public:
  virtual ~TunnelDnsHost() = default;
  // Filters, encrypts and sends one packet to the peer (takes "policy").
  virtual void egress_to_peer(const std::string& peer, std::span<const std::uint8_t> packet) = 0;
  // Writes one locally made packet to the virtual interface.
  virtual void tun_write(std::span<const std::uint8_t> packet) = 0;
  // The peer owning the longest prefix that holds `dst`.
  virtual std::optional<std::string> route_lookup(const net::IpAddress& dst) = 0;
  // The packet policy's verdict on a packet to `peer`, as egress traffic (takes "policy").
  virtual bool policy_allows_egress(const std::string& peer,
                                    std::span<const std::uint8_t> packet) = 0;
  // EngineHandle::try_send: false when the engine queue is full or closed.
  virtual bool try_send_event(model::event::EngineEvent event) = 0;
  // The protect hooks of DNS sockets when the host keeps them; otherwise the options' hooks.
  virtual const ProtectHook* dns_udp_protect() { return nullptr; }
  virtual const ProtectHook* dns_tcp_protect() { return nullptr; }
};

struct TunnelDnsOptions {
  std::shared_ptr<const async::Clock> clock;
  ProtectHook udp_protect;  // the forwarder's UDP sockets, shared by the groups' host path
  ProtectHook tcp_protect;  // their TCP fall-back
};

// What the ingress path does with a decrypted packet after offering it to the DNS cells.
namespace ingress {
struct Continue {};  // deliver the packet as received
struct Replace {     // deliver this packet instead
  dns_packet::Bytes packet;
};
struct Consumed {};
// Release every lock (the policy's too), then call TunnelDns::ns_complete with these.
struct Complete {
  std::uint64_t id = 0;
  std::optional<dns_packet::Bytes> answer;
};
}  // namespace ingress
using IngressOutcome =
    std::variant<ingress::Continue, ingress::Replace, ingress::Consumed, ingress::Complete>;

class TunnelDns {
 public:
  explicit TunnelDns(TunnelDnsOptions options);

  // Stages 2 to 6 of the packet dispatch, for a packet the policy gate let through: true when a
  // cell took the packet (answered, forwarded, dropped); false sends it on to the route stage.
  bool dispatch(TunnelDnsHost& host, std::span<const std::uint8_t> packet);

  // An IPv4 fragment from `peer`, before the ingress path's checks: one of an answer a query
  // waits for (UDP from its router to the tunnel source address) is held until its datagram is
  // whole, which then takes the ingress path in its place. Others are not the cells'.
  enum class FragmentOffer { NotMine, Held, Whole };
  FragmentOffer offer_fragment(const std::string& peer, std::span<const std::uint8_t> packet,
                               dns_packet::Bytes& whole);

  // Steps 3 and 4 of the ingress path, called with "policy" held after the exit-node and filter
  // checks. `peer` is the peer the packet came from.
  IngressOutcome offer_ingress(TunnelDnsHost& host, const std::string& peer,
                               std::span<const std::uint8_t> packet);

  // The loop's DNS answers step: forwarder answers written to the virtual interface, then a
  // name-server group pass.
  void poll_answers(TunnelDnsHost& host);
  // The tick's two DNS steps: refresh queries sent to their routers (before the WireGuard
  // timers), then expired interceptor queries answered (after them).
  void tick_refresh(TunnelDnsHost& host);
  void tick_evict(TunnelDnsHost& host);

  // Commands.
  void set_vdns_responder(const std::optional<model::event::VdnsActivation>& activation);
  void set_dns_interceptor(TunnelDnsHost& host,
                           const std::optional<model::event::DnsInterceptorActivation>& activation);
  void set_dns_forwarder(const std::optional<model::event::DnsForwarderActivation>& activation);
  // The host's DNS servers, loopback and unspecified addresses left out.
  void set_dns_upstreams(TunnelDnsHost& host, const std::vector<net::IpAddress>& servers);
  void set_dns_upstream_addrs(TunnelDnsHost& host, std::vector<net::SocketAddress> upstreams);
  void set_ns_groups(TunnelDnsHost& host,
                     const std::optional<model::event::NsGroupsActivation>& activation);

  // Name-server group operations.
  void execute_ns_actions(TunnelDnsHost& host, std::vector<ns_group_resolver::NsAction> actions);
  void ns_complete(TunnelDnsHost& host, std::uint64_t id,
                   std::optional<std::span<const std::uint8_t>> response);
  void poll_ns_groups(TunnelDnsHost& host);
  void publish_ns_health(TunnelDnsHost& host);
  void drain_ns_host(TunnelDnsHost& host);

  // The interceptor behind its lock, for the pump's release of held answers (which nests it in
  // "policy" and "handles").
  async::Mutex<dns_interceptor::DnsInterceptorCell>& interceptor() { return interceptor_; }
  async::Mutex<dns_forwarder::DnsForwarderCell>& forwarder() { return forwarder_; }
  async::Mutex<ns_group_resolver::NsGroupResolverCell>& ns_groups() { return ns_groups_; }
  async::Mutex<ns_group_transport::NsGroupTransport>& ns_transport() { return ns_transport_; }

  // DNS over TCP at the cells' addresses. An answer the cells wrote for a query that came over
  // TCP is taken here (true) and goes to its connection at the next `poll_tcp`; any other
  // packet is left to the caller. Called wherever an answer is written to the virtual interface.
  bool take_tcp_answer(std::span<const std::uint8_t> packet);
  // Runs the TCP service: its packets to the virtual interface, new queries through the UDP
  // path, the answers taken since the last pass to their connections.
  void poll_tcp(TunnelDnsHost& host);
  std::size_t tcp_connection_count();

  // Descriptors whose readiness means an exchange may have finished, for the loop's wait.
  std::vector<int> readiness_fds();
  // When the loop's periodic DNS work (refresh, eviction, expiry, probes) is next due: the
  // interceptor's and the probes' own deadlines, or a short poll while any exchange runs or a
  // report waits for room in the engine's queue.
  std::optional<DnsInstant> next_deadline(DnsInstant now);

  DnsInstant now() const { return options_.clock->now(); }

 private:
  static constexpr std::uint64_t kUnset = ~std::uint64_t{0};
  static std::uint64_t pack(const dns_packet::Ipv4& ip) {
    return (std::uint64_t{ip[0]} << 24) | (std::uint64_t{ip[1]} << 16) |
           (std::uint64_t{ip[2]} << 8) | ip[3];
  }
  const ProtectHook& udp_hook(TunnelDnsHost& host) const {
    const ProtectHook* h = host.dns_udp_protect();
    return h ? *h : options_.udp_protect;
  }
  const ProtectHook& tcp_hook(TunnelDnsHost& host) const {
    const ProtectHook* h = host.dns_tcp_protect();
    return h ? *h : options_.tcp_protect;
  }
  bool ns_intake(TunnelDnsHost& host, std::span<const std::uint8_t> packet);
  // An answer to the virtual interface, unless it belongs to a query that came over TCP.
  void write_tun(TunnelDnsHost& host, std::span<const std::uint8_t> packet) {
    if (!take_tcp_answer(packet)) host.tun_write(packet);
  }
  bool listens(std::uint64_t ip) const {
    return ip == responder_ip_.load(std::memory_order_relaxed) ||
           ip == intercept_ip_.load(std::memory_order_relaxed) ||
           ip == ns_vdns_ip_.load(std::memory_order_relaxed) ||
           ip == forwarder_ip_.load(std::memory_order_relaxed);
  }
  void tcp_intake(TunnelDnsHost& host, std::span<const std::uint8_t> packet);
  void tcp_query(TunnelDnsHost& host, const dns_packet::Ipv4& server,
                 dns_tcp_server::Query query);
  // A router's truncated answer to a query that came over TCP: asked again over TCP through
  // the tunnel, and the TCP exchange's own segments. True when taken.
  bool router_tcp_intake(const std::string& peer, std::span<const std::uint8_t> packet);
  void poll_router_tcp(TunnelDnsHost& host);
  void send_resolved(TunnelDnsHost& host, std::optional<model::event::ResolvedDomainSignal> signal);
  void respond_ns(TunnelDnsHost& host, const ns_group_resolver::action::Respond& r);
  void send_ns(TunnelDnsHost& host, const ns_group_resolver::action::Send& s,
               std::vector<ns_group_resolver::NsAction>& queue);
  void complete_into(std::uint64_t id, std::vector<ns_group_resolver::NsAction>& queue);

  TunnelDnsOptions options_;
  async::Mutex<std::optional<dns_responder::VdnsResponder>> responder_{"dns_responder"};
  async::Mutex<dns_interceptor::DnsInterceptorCell> interceptor_{"dns_interceptor"};
  async::Mutex<std::optional<dns_packet::Ipv4>> ns_vdns_{"ns_vdns"};
  async::Mutex<ns_group_resolver::NsGroupResolverCell> ns_groups_{"dns_ns_groups"};
  async::Mutex<ns_group_transport::NsGroupTransport> ns_transport_{"dns_ns_transport"};
  async::Mutex<dns_forwarder::DnsForwarderCell> forwarder_{"dns_forwarder"};
  std::atomic<bool> ns_health_pending_{false};
  // Resolved-domain notices the engine's full queue refused, sent again in order on the next
  // pass: each releases an answer the interceptor holds for a client.
  async::Mutex<std::deque<model::event::ResolvedDomainSignal>> resolved_pending_{
      "dns_resolved_pending"};
  // The addresses each cell listens on, readable without a lock: a packet to none of them is
  // not DNS for the tunnel and skips every cell after a few header comparisons.
  std::atomic<std::uint64_t> responder_ip_{kUnset};
  std::atomic<std::uint64_t> intercept_ip_{kUnset};
  std::atomic<std::uint64_t> ns_vdns_ip_{kUnset};
  std::atomic<std::uint64_t> forwarder_ip_{kUnset};

  // The TCP service: one server per address the cells listen on, and the queries taken over TCP
  // that wait for the cells' answer, by where that answer is written (client, port, id).
  struct TcpRoute {
    std::uint64_t server = 0;
    std::uint64_t key = 0;
    bool had_opt = false;
    // Where the interceptor sent it, when it did: the router's answer comes to `port`.
    std::string peer;
    dns_packet::Ipv4 router{};
    std::uint16_t port = 0;
    dns_packet::Bytes upstream;  // the query as the router got it
    std::optional<std::uint64_t> exchange;  // the TCP exchange asking the router again
    dns_packet::Bytes truncated;            // the router's truncated answer, the fall-back
  };
  using RouteKey = std::tuple<std::uint64_t, std::uint16_t, std::uint16_t>;
  struct TcpService {
    std::map<std::uint64_t, dns_tcp_server::DnsTcpServer> servers;
    std::map<RouteKey, TcpRoute> routes;
    std::optional<dns_tcp::TunnelDnsTcp> router_tcp;
    std::map<std::uint64_t, RouteKey> exchanges;
    std::uint64_t next_exchange = 1;
  };
  async::Mutex<TcpService> tcp_{"dns_tcp_server"};
  async::Mutex<dns_fragments::Reassembler> fragments_{"dns_fragments"};
  // Routes waiting: while none does, an answer's write costs one load.
  std::atomic<std::size_t> tcp_routes_{0};
  std::atomic<bool> tcp_due_{false};
};

}  // namespace orvane::virarov::dataplane
