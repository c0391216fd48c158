// The TCP service of the tunnel DNS cells, and the reassembly of answers in fragments. A query taken over TCP goes through `dispatch` as a
// UDP datagram from the client's address and TCP port, with room for any answer: so the
// interception, withholding, routing and notices that apply to a UDP query apply to it, and
// the cells' answer, wherever it is written, is taken back to the connection.
#include <spdlog/spdlog.h>

#include "core/virarov/dataplane/dns/ns_group_resolver.h"
#include "core/virarov/dataplane/dns/tunnel_dns.h"
#include "core/virarov/dataplane/udp/packet.h"

namespace orvane::virarov::dataplane {

namespace tcps = dns_tcp_server;
using dns_packet::Bytes;
using dns_packet::Ipv4;

namespace {

Ipv4 unpack(std::uint64_t ip) {
  return {static_cast<std::uint8_t>(ip >> 24), static_cast<std::uint8_t>(ip >> 16),
          static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
}

std::string text(const Ipv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

// The error answer for a query the cells cannot take, framed as the client's own.
Bytes error_for(std::span<const std::uint8_t> query, std::uint8_t rcode) {
  const auto parsed = dns::Message::parse(query);
  if (!parsed || !parsed->single_question()) return {};
  return dns_packet::error_payload(parsed->header.id, parsed->header.opcode,
                                   *parsed->single_question(), rcode);
}

// The host for a query taken over TCP: what the cells send a router for it is noted, so that a
// truncated answer can be asked for again over TCP.
class NotingHost final : public TunnelDnsHost {
 public:
  explicit NotingHost(TunnelDnsHost& inner) : inner_(inner) {}
  void egress_to_peer(const std::string& peer, std::span<const std::uint8_t> packet) override {
    sent.emplace_back(peer, Bytes(packet.begin(), packet.end()));
    inner_.egress_to_peer(peer, packet);
  }
  void tun_write(std::span<const std::uint8_t> packet) override { inner_.tun_write(packet); }
  std::optional<std::string> route_lookup(const net::IpAddress& dst) override {
    return inner_.route_lookup(dst);
  }
  bool policy_allows_egress(const std::string& peer,
                            std::span<const std::uint8_t> packet) override {
    return inner_.policy_allows_egress(peer, packet);
  }
  bool try_send_event(model::event::EngineEvent event) override {
    return inner_.try_send_event(std::move(event));
  }
  const ProtectHook* dns_udp_protect() override { return inner_.dns_udp_protect(); }
  const ProtectHook* dns_tcp_protect() override { return inner_.dns_tcp_protect(); }

  std::vector<std::pair<std::string, Bytes>> sent;

 private:
  TunnelDnsHost& inner_;
};

// How long a router has to answer over TCP: within the interceptor's own hold of the query.
constexpr auto kRouterTcpTime = std::chrono::seconds(10);

}  // namespace

void TunnelDns::tcp_intake(TunnelDnsHost& host, std::span<const std::uint8_t> packet) {
  const std::uint64_t dst = pack({packet[16], packet[17], packet[18], packet[19]});
  {
    auto tcp = tcp_.lock();
    auto it = tcp->servers.find(dst);
    if (it == tcp->servers.end())
      it = tcp->servers.try_emplace(dst, unpack(dst), ns_group_resolver::os_random64()).first;
    it->second.input(packet, now());
  }
  poll_tcp(host);
}

void TunnelDns::tcp_query(TunnelDnsHost& host, const Ipv4& server, tcps::Query query) {
  const auto widened = tcps::with_tcp_payload(query.message);
  const std::uint16_t id = static_cast<std::uint16_t>((query.message[0] << 8) | query.message[1]);
  const auto route = std::tuple{pack(query.client), query.client_port, id};
  bool taken = false;
  {
    auto tcp = tcp_.lock();
    if (widened && !tcp->routes.contains(route)) {
      tcp->routes.emplace(route, TcpRoute{pack(server), query.key, widened->second});
      tcp_routes_.store(tcp->routes.size());
      taken = true;
    }
  }
  // The same id twice at once on one connection: the second cannot be told apart.
  if (!taken) {
    auto tcp = tcp_.lock();
    if (auto it = tcp->servers.find(pack(server)); it != tcp->servers.end())
      it->second.answer(query.key, error_for(query.message, dns::rcode::kServFail), now());
    tcp_due_.store(true);
    return;
  }
  auto datagram = packet::build_udp_ipv4(query.client, query.client_port, server,
                                         dns_packet::kDnsPort, widened->first);
  NotingHost noting(host);
  if (datagram && dispatch(noting, *datagram)) {
    // Forwarded to a router: where its answer will come, should it be truncated.
    Ipv4 source{};
    {
      auto interceptor = interceptor_.lock();
      if (interceptor->config()) source = interceptor->config()->source_ip;
    }
    for (const auto& [peer, sent] : noting.sent) {
      const auto v = dns_packet::view_udp4(sent);
      if (v.kind != dns_packet::UdpKind::Ok || v.dst_port != dns_interceptor::kRouterDnsPort ||
          v.src != source)
        continue;
      auto tcp = tcp_.lock();
      auto it = tcp->routes.find(route);
      if (it == tcp->routes.end()) break;  // answered meanwhile
      it->second.peer = peer;
      it->second.router = v.dst;
      it->second.port = v.src_port;
      it->second.upstream.assign(v.payload.begin(), v.payload.end());
      break;
    }
    return;
  }
  // No cell takes it: as the responder does for names it does not serve.
  auto tcp = tcp_.lock();
  if (tcp->routes.erase(route) == 0) return;  // answered meanwhile
  tcp_routes_.store(tcp->routes.size());
  if (auto it = tcp->servers.find(pack(server)); it != tcp->servers.end())
    it->second.answer(query.key, error_for(query.message, dns::rcode::kRefused), now());
  tcp_due_.store(true);
}

bool TunnelDns::take_tcp_answer(std::span<const std::uint8_t> packet) {
  if (tcp_routes_.load(std::memory_order_relaxed) == 0) return false;
  const auto v = dns_packet::view_udp4(packet);
  if (v.kind != dns_packet::UdpKind::Ok || v.src_port != dns_packet::kDnsPort ||
      v.payload.size() < 12)
    return false;
  const std::uint16_t id = static_cast<std::uint16_t>((v.payload[0] << 8) | v.payload[1]);
  auto tcp = tcp_.lock();
  const auto it = tcp->routes.find({pack(v.dst), v.dst_port, id});
  if (it == tcp->routes.end() || it->second.server != pack(v.src)) return false;
  const TcpRoute route = it->second;
  tcp->routes.erase(it);
  tcp_routes_.store(tcp->routes.size());
  if (auto server = tcp->servers.find(route.server); server != tcp->servers.end()) {
    const Bytes message =
        route.had_opt ? Bytes(v.payload.begin(), v.payload.end())
                      : tcps::without_trailing_opt(v.payload);
    server->second.answer(route.key, message, now());
  }
  tcp_due_.store(true);
  // Taken even when its connection has gone: the client asked over TCP, not on that port.
  return true;
}

void TunnelDns::poll_tcp(TunnelDnsHost& host) {
  // Queries answered at once (the virtual answers, errors) are sent in a second round, not left
  // for the next pass; further rounds only when a round took new queries.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::pair<Ipv4, tcps::Output>> outputs;
    {
      auto tcp = tcp_.lock();
      tcp_due_.store(false);
      for (auto it = tcp->servers.begin(); it != tcp->servers.end();) {
        if (!listens(it->first)) {
          outputs.emplace_back(it->second.address(), it->second.shut(now()));
          it = tcp->servers.erase(it);
          continue;
        }
        outputs.emplace_back(it->second.address(), it->second.poll(now()));
        ++it;
      }
      // Routes whose connection has gone wait for nothing.
      std::erase_if(tcp->routes, [&](const auto& entry) {
        auto server = tcp->servers.find(entry.second.server);
        return server == tcp->servers.end() || !server->second.waiting(entry.second.key);
      });
      tcp_routes_.store(tcp->routes.size());
    }
    bool asked = false;
    for (auto& [address, out] : outputs) {
      for (const auto& p : out.packets) host.tun_write(p);
      for (const auto& [client, why] : out.refused)
        spdlog::debug("DNS over TCP from {} to {} ended: {}", text(client), text(address),
                      tcps::to_text(why));
      for (auto& q : out.queries) {
        asked = true;
        tcp_query(host, address, std::move(q));
      }
    }
    poll_router_tcp(host);
    if (!asked && !tcp_due_.load()) break;
  }
}

std::size_t TunnelDns::tcp_connection_count() {
  auto tcp = tcp_.lock();
  std::size_t n = 0;
  for (const auto& [ip, server] : tcp->servers) n += server.connection_count();
  return n;
}

TunnelDns::FragmentOffer TunnelDns::offer_fragment(const std::string& peer,
                                                  std::span<const std::uint8_t> packet,
                                                  Bytes& whole) {
  if (!dns_fragments::is_fragment(packet) || packet[9] != 17) return FragmentOffer::NotMine;
  const Ipv4 src{packet[12], packet[13], packet[14], packet[15]};
  const Ipv4 dst{packet[16], packet[17], packet[18], packet[19]};
  {
    auto interceptor = interceptor_.lock();
    const auto& config = interceptor->config();
    if (!config || dst != config->source_ip || !interceptor->awaits(peer, src))
      return FragmentOffer::NotMine;
  }
  auto fragments = fragments_.lock();
  switch (fragments->add(packet, now(), whole)) {
    case dns_fragments::Outcome::Whole:
      return FragmentOffer::Whole;
    case dns_fragments::Outcome::Held:
    case dns_fragments::Outcome::Dropped:
      break;
  }
  return FragmentOffer::Held;
}

bool TunnelDns::router_tcp_intake(const std::string& peer, std::span<const std::uint8_t> packet) {
  if (tcp_routes_.load(std::memory_order_relaxed) == 0 || packet.size() < 20) return false;
  auto tcp = tcp_.lock();
  if (packet[9] == 6) {
    // The router's segments for an exchange of ours.
    if (!tcp->router_tcp) return false;
    const std::size_t ihl = (packet[0] & 0x0F) * 4u;
    if (ihl < 20 || packet.size() < ihl + 4) return false;
    const Ipv4 src{packet[12], packet[13], packet[14], packet[15]};
    const auto sport = static_cast<std::uint16_t>((packet[ihl] << 8) | packet[ihl + 1]);
    const auto dport = static_cast<std::uint16_t>((packet[ihl + 2] << 8) | packet[ihl + 3]);
    const Ipv4 dst{packet[16], packet[17], packet[18], packet[19]};
    if (dst != tcp->router_tcp->local()) return false;
    const auto id = tcp->router_tcp->endpoint(src, sport, dport);
    if (!id) return false;
    const std::string* owner = tcp->router_tcp->peer_of(*id);
    if (!owner || *owner != peer) return false;
    tcp->router_tcp->intake(packet);
    tcp_due_.store(true);
    return true;
  }
  const auto v = dns_packet::view_udp4(packet);
  if (v.kind != dns_packet::UdpKind::Ok || v.src_port != dns_interceptor::kRouterDnsPort ||
      v.payload.size() < 12 || (v.payload[2] & 0x02) == 0)
    return false;
  for (auto& [key, route] : tcp->routes) {
    if (route.port != v.dst_port || route.router != v.src || route.peer != peer ||
        route.exchange || route.upstream.size() < 12 || v.payload[0] != route.upstream[0] ||
        v.payload[1] != route.upstream[1])
      continue;
    // Truncated for a client that asked over TCP: the same query over TCP to the router.
    if (!tcp->router_tcp || tcp->router_tcp->local() != v.dst)
      tcp->router_tcp.emplace(v.dst, ns_group_resolver::os_random64());
    const std::uint64_t exchange = tcp->next_exchange++;
    if (tcp->router_tcp->start(exchange, peer,
                               net::SocketAddress{net::IpAddress::v4(v.src), v.src_port},
                               route.upstream, now(), kRouterTcpTime))
      return false;  // cannot start one: the truncated answer goes on as it is
    route.exchange = exchange;
    route.truncated.assign(packet.begin(), packet.end());
    tcp->exchanges[exchange] = key;
    tcp_due_.store(true);
    return true;
  }
  return false;
}

void TunnelDns::poll_router_tcp(TunnelDnsHost& host) {
  dns_tcp::TcpOutput out;
  std::vector<std::pair<std::string, Bytes>> answers;  // (peer, datagram) for the ingress path
  {
    auto tcp = tcp_.lock();
    if (!tcp->router_tcp) return;
    out = tcp->router_tcp->poll(now());
    for (auto& [exchange, result] : out.results) {
      const auto key = tcp->exchanges.find(exchange);
      if (key == tcp->exchanges.end()) continue;
      const auto route = tcp->routes.find(key->second);
      tcp->exchanges.erase(key);
      if (route == tcp->routes.end()) continue;
      // The whole answer as the datagram the router would have sent had it fitted; the
      // truncated one when the exchange failed.
      std::optional<Bytes> datagram;
      if (const auto* answer = std::get_if<Bytes>(&result)) {
        const Ipv4 source = tcp->router_tcp->local();
        if (auto built = packet::build_udp_ipv4(route->second.router,
                                                dns_interceptor::kRouterDnsPort, source,
                                                route->second.port, *answer))
          datagram = std::move(*built);
      }
      answers.emplace_back(route->second.peer,
                           datagram ? std::move(*datagram) : route->second.truncated);
    }
  }
  for (const auto& [peer, packet] : out.packets) host.egress_to_peer(peer, packet);
  for (const auto& [peer, datagram] : answers) {
    auto outcome = offer_ingress(host, peer, datagram);
    if (auto* replace = std::get_if<ingress::Replace>(&outcome)) write_tun(host, replace->packet);
    if (auto* done = std::get_if<ingress::Complete>(&outcome)) {
      done->answer ? ns_complete(host, done->id, std::span<const std::uint8_t>(*done->answer))
                   : ns_complete(host, done->id, std::nullopt);
    }
  }
}

}  // namespace orvane::virarov::dataplane
