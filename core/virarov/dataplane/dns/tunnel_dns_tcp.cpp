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
  if (datagram && dispatch(host, *datagram)) return;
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

}  // namespace orvane::virarov::dataplane
