/*
 * Carries DNS queries over host sockets or as UDP datagrams through the tunnel, turning to TCP in
 * the tunnel when a UDP answer is truncated. A query is started under the caller's id; its result
 * comes back under that id from accept_reply or the poll methods, while expire_tunnel_udp names
 * those that ran out of time. Queries leave with a random DNS id, and the client's own is put back
 * into the answer. A tunnel port goes from free_ports_ to ports_, then through quarantine_ back to
 * free_ports_. The earliest_ members are lower bounds that spare needless scans.
 */
#include "core/virarov/dataplane/dns/ns_group_transport.h"

#include <algorithm>

#include "core/virarov/dataplane/dns/ns_group_resolver.h"
#include "core/virarov/dataplane/udp/packet.h"

namespace orvane::virarov::dataplane::ns_group_transport {

using dns_packet::set_id;
using dns_packet::with_id;

NsGroupTransport::NsGroupTransport(std::function<std::uint64_t()> random)
    : random_(random ? std::move(random)
                     : std::function<std::uint64_t()>(ns_group_resolver::os_random64)) {
  free_ports_.reserve(kUdpPorts);
  // A 32-bit counter lets the loop end even if the last port is 65535, where a 16-bit one would
  // wrap to 0.
  for (std::uint32_t port = kFirstUdpPort; port <= kLastUdpPort; ++port)
    free_ports_.push_back(static_cast<std::uint16_t>(port));
}

void NsGroupTransport::prune_quarantine(DnsInstant now) {
  if (now < earliest_quarantine_end_) return;
  earliest_quarantine_end_ = DnsInstant::max();
  for (auto it = quarantine_.begin(); it != quarantine_.end();) {
    if (it->second <= now) {
      free_ports_.push_back(it->first);
      it = quarantine_.erase(it);
    } else {
      earliest_quarantine_end_ = std::min(earliest_quarantine_end_, it->second);
      ++it;
    }
  }
}

// Gives nullopt when every port is in use or in quarantine. The port then belongs to the caller,
// who must enter it in ports_ or hand it back.
std::optional<std::uint16_t> NsGroupTransport::alloc_udp_port(DnsInstant now) {
  prune_quarantine(now);
  if (free_ports_.empty()) return std::nullopt;
  // Any free port with equal chance, in constant time however few are left.
  const std::size_t i = random_() % free_ports_.size();
  const std::uint16_t port = free_ports_[i];
  free_ports_[i] = free_ports_.back();
  free_ports_.pop_back();
  return port;
}

void NsGroupTransport::forget_host(std::uint64_t id) {
  ready_.forget(id);
  host_.erase(id);
}

// Drops all exchanges without reporting their ids, so the caller has to settle those itself.
// Tunnel ports go into quarantine, which lets accept_udp still recognise late replies to them.
// Without a source address there is no tcp_, and start_tunnel_udp refuses.
void NsGroupTransport::reconfigure(std::uint64_t generation, std::optional<Ipv4> source,
                                   DnsInstant now) {
  for (const auto& [id, t] : tunnel_) {
    quarantine_[t.source_port] = now + kQuarantine;
    earliest_quarantine_end_ = std::min(earliest_quarantine_end_, now + kQuarantine);
  }
  tunnel_.clear();
  ports_.clear();
  tcp_client_ids_.clear();
  earliest_tunnel_deadline_ = DnsInstant::max();
  for (const auto& [id, h] : host_) ready_.forget(id);
  host_.clear();
  earliest_host_deadline_ = DnsInstant::max();
  generation_ = generation;
  source_ = source;
  tcp_.reset();
  if (source) tcp_.emplace(*source, ns_group_resolver::os_random64());
}

// Two bytes are the least that hold a DNS id. On false nothing has been registered, and the id can
// be used again.
bool NsGroupTransport::start_host(std::uint64_t id, const net::SocketAddress& server,
                                  std::span<const std::uint8_t> query, DnsInstant deadline,
                                  const ProtectHook& udp_protect, const ProtectHook& tcp_protect) {
  if (host_.contains(id) || server.port == 0 || query.size() < 2) return false;
  // As on the tunnel leg, the client's id does not leave: the host's resolver may be reached
  // over a network where others could guess it.
  const auto client_id = static_cast<std::uint16_t>((query[0] << 8) | query[1]);
  const Bytes upstream = with_id(query, static_cast<std::uint16_t>(random_()));
  auto exchange =
      ProtectedDnsExchange::start(server, upstream, deadline, udp_protect, tcp_protect);
  if (!exchange) return false;
  // The descriptor is read here, before the exchange is moved into host_.
  ready_.watch(id, exchange->fd(), exchange->wanted_events());
  earliest_host_deadline_ = std::min(earliest_host_deadline_, deadline);
  host_.emplace(id, HostExchange{std::move(*exchange), generation_, client_id});
  return true;
}

std::optional<Bytes> NsGroupTransport::start_tunnel_udp(std::uint64_t id, const std::string& peer,
                                                        const net::SocketAddress& server,
                                                        std::span<const std::uint8_t> query,
                                                        DnsInstant deadline, DnsInstant now) {
  if (!server.ip.is_v4() || server.port == 0) return std::nullopt;
  const Ipv4 addr = server.ip.v4_octets();
  if (addr == Ipv4{} || (addr[0] >= 224 && addr[0] <= 239) || !source_) return std::nullopt;
  auto parsed = dns::Message::parse(query);
  if (!parsed || parsed->header.qr || parsed->questions.size() != 1) return std::nullopt;
  if (tunnel_.contains(id) || host_.contains(id)) return std::nullopt;
  auto port = alloc_udp_port(now);
  if (!port) return std::nullopt;
  const auto upstream_id = static_cast<std::uint16_t>(random_());
  Bytes upstream = with_id(query, upstream_id);
  auto datagram = packet::build_udp_ipv4(*source_, *port, addr, server.port, upstream);
  if (!datagram) {
    // Nothing was sent from this port, so it needs no quarantine.
    free_ports_.push_back(*port);
    return std::nullopt;
  }
  ports_[*port] = id;
  TunnelUdp t;
  t.peer = peer;
  t.query = std::move(upstream);
  t.question = parsed->questions.front();
  t.query_id = upstream_id;
  t.client_id = parsed->header.id;
  t.opcode = parsed->header.opcode;
  t.server = server;
  t.deadline = deadline;
  t.source = *source_;
  t.source_port = *port;
  t.generation = generation_;
  earliest_tunnel_deadline_ = std::min(earliest_tunnel_deadline_, deadline);
  tunnel_.emplace(id, std::move(t));
  return std::move(*datagram);
}

// Ends the id on whichever leg holds it, and also serves accept_udp when a query is answered. The
// earliest deadlines are not raised here; at worst a later poll makes one scan for nothing.
void NsGroupTransport::cancel_at(std::uint64_t id, DnsInstant now) {
  if (auto it = tunnel_.find(id); it != tunnel_.end()) {
    ports_.erase(it->second.source_port);
    quarantine_[it->second.source_port] = now + kQuarantine;
    earliest_quarantine_end_ = std::min(earliest_quarantine_end_, now + kQuarantine);
    tunnel_.erase(it);
  }
  forget_host(id);
  tcp_client_ids_.erase(id);
  if (tcp_) tcp_->cancel(id);
}

// NotOurs leaves the packet to the caller, while Consumed means it was taken here, even if it was
// then ignored. The header length comes from the low nibble: 0x45 gives 5 * 4 = 20 bytes.
ReplyOutcome NsGroupTransport::accept_reply(const std::string& peer,
                                            std::span<const std::uint8_t> p, DnsInstant now) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return NotOurs{};
  const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || ihl > p.size() || !source_) return NotOurs{};
  if (!std::equal(source_->begin(), source_->end(), p.begin() + 16)) return NotOurs{};
  if (p[9] == 17) return accept_udp(peer, p, now);
  // The mask 0x3F keeps the more-fragments bit and the upper offset bits but not don't-fragment,
  // so 0x40 passes as unfragmented. TCP fragments are left to the caller.
  if (p[9] != 6 || !tcp_ || p.size() - ihl < 20 || (p[6] & 0x3F) != 0 || p[7] != 0)
    return NotOurs{};
  Ipv4 src;
  std::copy(p.begin() + 12, p.begin() + 16, src.begin());
  const auto sport = static_cast<std::uint16_t>((p[ihl] << 8) | p[ihl + 1]);
  const auto dport = static_cast<std::uint16_t>((p[ihl + 2] << 8) | p[ihl + 3]);
  auto id = tcp_->endpoint(src, sport, dport);
  if (!id) return NotOurs{};
  // A segment counts only when it arrives through the peer its connection belongs to. What it
  // completes is returned later by poll_tcp.
  const std::string* owner = tcp_->peer_of(*id);
  if (!owner || *owner != peer) return NotOurs{};
  tcp_->intake(p);
  return Consumed{};
}

ReplyOutcome NsGroupTransport::accept_udp(const std::string& peer, std::span<const std::uint8_t> p,
                                          DnsInstant now) {
  const auto v = dns_packet::view_udp4(p);
  if (v.kind == dns_packet::UdpKind::Malformed) {
    const bool fragment = (p[6] & 0x3F) != 0 || p[7] != 0;
    return fragment ? ReplyOutcome{Consumed{}} : ReplyOutcome{NotOurs{}};
  }
  auto port = ports_.find(v.dst_port);
  if (port == ports_.end()) {
    // A late reply to a port in quarantine is swallowed. Pruning first keeps a port whose
    // quarantine has ended from still being claimed.
    prune_quarantine(now);
    return quarantine_.contains(v.dst_port) ? ReplyOutcome{Consumed{}} : ReplyOutcome{NotOurs{}};
  }
  const std::uint64_t id = port->second;
  auto it = tunnel_.find(id);
  if (it == tunnel_.end()) return Consumed{};
  TunnelUdp& t = it->second;
  // A reply that differs in any of these is swallowed and the query stays open, so the real answer
  // can still arrive before the deadline.
  if (t.generation != generation_ || t.peer != peer || v.dst != t.source || !t.server.ip.is_v4() ||
      v.src != t.server.ip.v4_octets() || v.src_port != t.server.port ||
      v.dst_port != t.source_port)
    return Consumed{};
  auto parsed = dns::Message::parse(v.payload);
  if (!parsed || !dns_packet::answers(*parsed, t.query_id, t.opcode, t.question)) return Consumed{};
  if (!parsed->header.tc) {
    Bytes answer(v.payload.begin(), v.payload.end());
    set_id(answer, t.client_id);
    cancel_at(id, now);
    return Completed{id, std::move(answer)};
  }
  // Truncated: the same question over TCP through the tunnel, in the time that is left.
  const std::string via = t.peer;
  const net::SocketAddress server = t.server;
  const Bytes query = t.query;
  const std::uint16_t client_id = t.client_id;
  // With a deadline 15 s away and the truncated reply after 4 s, TCP gets 11 s.
  const auto left = t.deadline > now
                        ? std::chrono::duration_cast<std::chrono::nanoseconds>(t.deadline - now)
                        : std::chrono::nanoseconds::zero();
  // This erases the entry t refers to, hence the copies above. It must also come before the start
  // below, because it cancels TCP under the same id and would end the new connection.
  cancel_at(id, now);
  // A false result from start is taken as success. The client's id is kept for poll_tcp, since the
  // query carries the upstream one; if TCP cannot start, the query fails at once.
  if (tcp_ && !tcp_->start(id, via, server, query, now, left)) {
    tcp_client_ids_[id] = client_id;
    return Consumed{};
  }
  return Completed{id, std::nullopt};
}

std::vector<Finished> NsGroupTransport::poll_host(DnsInstant now) {
  std::vector<Finished> out;
  prune_quarantine(now);
  if (host_.empty()) return out;
  scratch_.clear();
  ready_.ready(scratch_);
  if (now >= earliest_host_deadline_) {
    earliest_host_deadline_ = DnsInstant::max();
    for (const auto& [id, h] : host_) {
      if (h.exchange.deadline() <= now)
        scratch_.push_back(id);
      else
        earliest_host_deadline_ = std::min(earliest_host_deadline_, h.exchange.deadline());
    }
  }
  for (const auto& [id, h] : host_)
    if (h.generation != generation_) scratch_.push_back(id);
  // An exchange can be both ready and overdue; without this it could be polled twice in one round.
  std::sort(scratch_.begin(), scratch_.end());
  scratch_.erase(std::unique(scratch_.begin(), scratch_.end()), scratch_.end());
  for (const std::uint64_t id : scratch_) {
    auto it = host_.find(id);
    if (it == host_.end()) continue;
    if (it->second.generation != generation_) {
      out.emplace_back(id, std::nullopt);
      forget_host(id);
      continue;
    }
    auto result = it->second.exchange.poll(now);
    if (std::holds_alternative<ProtectedDnsExchange::Pending>(result)) {
      ready_.watch(id, it->second.exchange.fd(), it->second.exchange.wanted_events());
      continue;
    }
    if (auto* answer = std::get_if<DnsBytes>(&result)) {
      set_id(*answer, it->second.client_id);
      out.emplace_back(id, std::move(*answer));
    }
    else
      out.emplace_back(id, std::nullopt);
    forget_host(id);
  }
  return out;
}

// Repeats the port handling of cancel_at, which would erase the entry under the loop's iterator.
// Queries that moved on to TCP are no longer in tunnel_ and do not expire here.
std::vector<std::uint64_t> NsGroupTransport::expire_tunnel_udp(DnsInstant now) {
  std::vector<std::uint64_t> out;
  prune_quarantine(now);
  if (now < earliest_tunnel_deadline_) return out;
  earliest_tunnel_deadline_ = DnsInstant::max();
  for (auto it = tunnel_.begin(); it != tunnel_.end();) {
    if (it->second.deadline <= now) {
      out.push_back(it->first);
      ports_.erase(it->second.source_port);
      quarantine_[it->second.source_port] = now + kQuarantine;
      earliest_quarantine_end_ = std::min(earliest_quarantine_end_, now + kQuarantine);
      it = tunnel_.erase(it);
    } else {
      earliest_tunnel_deadline_ = std::min(earliest_tunnel_deadline_, it->second.deadline);
      ++it;
    }
  }
  return out;
}

// Failed results drop their stored client id as well, so no entry outlives its connection's
// result.
dns_tcp::TcpOutput NsGroupTransport::poll_tcp(DnsInstant now) {
  prune_quarantine(now);
  if (!tcp_ || tcp_->connection_count() == 0) return {};
  auto out = tcp_->poll(now);
  for (auto& [id, result] : out.results) {
    const auto client = tcp_client_ids_.find(id);
    if (client == tcp_client_ids_.end()) continue;
    if (auto* answer = std::get_if<Bytes>(&result)) set_id(*answer, client->second);
    tcp_client_ids_.erase(client);
  }
  return out;
}

// Unlike reconfigure, this returns the dropped ids so that the caller can fail them; tunnel
// queries go on.
std::vector<std::uint64_t> NsGroupTransport::drain_host() {
  std::vector<std::uint64_t> out;
  for (const auto& [id, h] : host_) {
    ready_.forget(id);
    out.push_back(id);
  }
  host_.clear();
  earliest_host_deadline_ = DnsInstant::max();
  return out;
}

}  // namespace orvane::virarov::dataplane::ns_group_transport
