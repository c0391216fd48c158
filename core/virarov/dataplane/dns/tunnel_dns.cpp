/*
 * Joins the tunnel's DNS cells into one path. Packets from the virtual interface are offered to
 * the responder, the interceptor, the name-server groups and the forwarder in turn, and packets
 * from peers are matched with the queries these have out. Each cell has its own lock, as a rule
 * released before packets are sent or another cell is asked. For name-server groups the resolver
 * returns actions, the transport carries the sends, and results return to the resolver until no
 * action is left. The polls and ticks move this along when no packet arrives.
 */
#include "core/virarov/dataplane/dns/tunnel_dns.h"

#include "core/virarov/dataplane/udp/packet.h"

#include <deque>
#include <utility>

namespace orvane::virarov::dataplane {

namespace nsr = ns_group_resolver;
namespace nst = ns_group_transport;
using dns_packet::Bytes;
using dns_packet::Ipv4;

TunnelDns::TunnelDns(TunnelDnsOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = async::SystemClock::shared();
}

// Returns true when the packet has been answered, sent on or dropped here, and false when it
// should take its normal route. The first stage to claim it wins. The responder is asked twice:
// first for names it is authoritative for, and at the end for whatever the other stages left.
bool TunnelDns::dispatch(TunnelDnsHost& host, std::span<const std::uint8_t> packet) {
  // Header checks only, until the packet is UDP or TCP to an address some cell listens on.
  if (packet.size() < 20 || (packet[0] >> 4) != 4 || (packet[9] != 17 && packet[9] != 6))
    return false;
  // Bytes 16 to 19 hold the destination. The setters store the listening addresses in the same
  // packed form, outside the locked configurations.
  const std::uint64_t dst = pack({packet[16], packet[17], packet[18], packet[19]});
  if (!listens(dst)) return false;
  // TCP to a listening address is claimed whatever tcp_intake makes of it, so it does not go on to
  // the route stage.
  if (packet[9] == 6) {
    tcp_intake(host, packet);
    return true;
  }

  // Names the responder is authoritative for.
  dns_responder::Response answer;
  {
    auto responder = responder_.lock();
    if (*responder)
      answer = dns_responder::respond_scoped(packet, (*responder)->ip, (*responder)->zone, true);
  }
  if (answer.outcome == dns_responder::Outcome::Reply) write_tun(host, answer.packet);
  if (answer.outcome != dns_responder::Outcome::NotHandled) return true;

  // Domain-routed names.
  dns_interceptor::EgressDecision decision;
  {
    auto interceptor = interceptor_.lock();
    decision = interceptor->egress_classify(packet, now());
  }
  if (auto* fwd = std::get_if<dns_interceptor::Forward>(&decision)) {
    // The router may answer only what crosses the tunnel whole; a larger answer comes with TC
    // and is asked for again over TCP.
    const auto v = dns_packet::view_udp4(fwd->packet);
    // If the payload cannot be lowered or the packet not rebuilt, the query goes out as it was.
    if (auto lowered =
            dns_tcp_server::with_payload_at_most(v.payload, dns_tcp_server::kRouterPayload)) {
      if (auto again = packet::build_udp_ipv4(v.src, v.src_port, v.dst, v.dst_port, *lowered))
        fwd->packet = std::move(*again);
    }
    host.egress_to_peer(fwd->peer, fwd->packet);
    return true;
  }
  if (auto* reply = std::get_if<dns_interceptor::Respond>(&decision)) {
    write_tun(host, reply->packet);
    return true;
  }

  // Name-server groups.
  std::optional<Ipv4> vdns;
  {
    // Copied out and unlocked first: ns_intake can lead to respond_ns, which takes this lock
    // again.
    auto guard = ns_vdns_.lock();
    vdns = *guard;
  }
  if (vdns && dns_packet::is_udp4_to(packet, *vdns)) {
    const auto v = dns_packet::view_udp4(packet);
    // Claimed without an answer, which drops it.
    if (v.kind == dns_packet::UdpKind::Malformed) return true;
    // A query the resolver does not admit falls through to the forwarder.
    if (v.kind == dns_packet::UdpKind::Ok && v.dst_port == dns_packet::kDnsPort &&
        ns_intake(host, packet))
      return true;
  }

  // The host's resolver, for every other name.
  dns_forwarder::DnsForwarderCell::IntakeResult forwarded;
  {
    auto forwarder = forwarder_.lock();
    forwarded = forwarder->intake(packet, now(), udp_hook(host), tcp_hook(host));
  }
  using Intake = dns_forwarder::DnsForwarderCell::Intake;
  switch (forwarded.intake) {
    case Intake::Forwarded:
    case Intake::Dropped:
      return true;
    case Intake::Reply:
      write_tun(host, forwarded.reply);
      return true;
    // A blocked name may still belong to the zone, so the responder gets its last turn first; the
    // refusal waits in forwarded.reply.
    case Intake::Blocked:
    case Intake::NotOurs:
      break;
  }

  // Every zone name, including REFUSED for the rest.
  answer = {};
  {
    auto responder = responder_.lock();
    if (*responder)
      answer = dns_responder::respond_scoped(packet, (*responder)->ip, (*responder)->zone, false);
  }
  if (answer.outcome == dns_responder::Outcome::Reply) write_tun(host, answer.packet);
  if (answer.outcome != dns_responder::Outcome::NotHandled) return true;
  // A blocked name must not reach the route stage either, where an exit node would carry it
  // out of the device: the forwarder refuses it itself.
  if (forwarded.intake == Intake::Blocked) {
    write_tun(host, forwarded.reply);
    return true;
  }
  return false;
}

// Offers a query to the resolver. No action means no group wants it and dispatch goes on;
// otherwise the action runs at once, with any that follow from its failure.
bool TunnelDns::ns_intake(TunnelDnsHost& host, std::span<const std::uint8_t> packet) {
  const auto v = dns_packet::view_udp4(packet);
  std::optional<nsr::NsAction> action;
  {
    auto groups = ns_groups_.lock();
    action = groups->admit(v.payload, v.src, v.src_port, now());
  }
  if (!action) return false;
  std::vector<nsr::NsAction> actions;
  actions.push_back(std::move(*action));
  // Runs without the group lock, because carrying out actions comes back to the resolver through
  // complete_into and publish_ns_health.
  execute_ns_actions(host, std::move(actions));
  return true;
}

// Asks the transport, then the router TCP connections, then the interceptor whether the packet
// answers something they sent. Continue means none of them claimed it. Complete leaves the
// resolver untouched: the caller has to pass the id and answer to ns_complete.
IngressOutcome TunnelDns::offer_ingress(TunnelDnsHost& host, const std::string& peer,
                                        std::span<const std::uint8_t> packet) {
  nst::ReplyOutcome reply;
  {
    auto transport = ns_transport_.lock();
    reply = transport->accept_reply(peer, packet, now());
  }
  if (std::holds_alternative<nst::Consumed>(reply)) return ingress::Consumed{};
  if (auto* done = std::get_if<nst::Completed>(&reply))
    return ingress::Complete{done->id, std::move(done->answer)};

  if (router_tcp_intake(peer, packet)) return ingress::Consumed{};

  dns_interceptor::DecapOutcome outcome;
  {
    auto interceptor = interceptor_.lock();
    const auto v = dns_packet::view_udp4(packet);
    // decap_correlate is not told the peer, so this check has to come first: an answer to a
    // query's port from a router other than the one asked is swallowed and cannot be matched.
    if (v.kind == dns_packet::UdpKind::Ok && v.src_port == dns_interceptor::kRouterDnsPort &&
        interceptor->from_other_router(v.dst_port, peer))
      return ingress::Consumed{};
    // An unreachable counts only from the peer the query went to, as its answer would.
    if (const auto u = dns_interceptor::quoted_query(packet);
        u && u->server_port == dns_interceptor::kRouterDnsPort &&
        interceptor->from_other_router(u->source_port, peer))
      return ingress::Consumed{};
    outcome = interceptor->decap_correlate(packet, now());
  }
  if (auto* deliver = std::get_if<dns_interceptor::Deliver>(&outcome)) {
    // An answer to a question asked over TCP goes to its connection; any other replaces the
    // received packet.
    if (take_tcp_answer(deliver->packet)) return ingress::Consumed{};
    return ingress::Replace{std::move(deliver->packet)};
  }
  // The client's answer is held until this notice has been handled, so the packet ends here. The
  // port travels along as the key of the pending answer.
  if (auto* resolved = std::get_if<dns_interceptor::Resolved>(&outcome)) {
    model::event::ResolvedDomainSignal signal;
    for (const auto& ip : resolved->ips) signal.ips.push_back(net::IpAddress::v4(ip));
    signal.domain = resolved->name;
    signal.peer = resolved->peer;
    signal.generation = resolved->generation;
    signal.pending_key = resolved->port;
    signal.ttl = resolved->ttl;
    signal.others = std::move(resolved->others);
    send_resolved(host, std::move(signal));
    return ingress::Consumed{};
  }
  if (std::holds_alternative<dns_interceptor::Consumed>(outcome)) return ingress::Consumed{};
  return ingress::Continue{};
}

// Queues the signal, if there is one, and sends from the front until the engine refuses. The lock
// spans the loop, so notices leave in order even with several callers. Called with nothing, it
// only retries the backlog.
void TunnelDns::send_resolved(TunnelDnsHost& host,
                              std::optional<model::event::ResolvedDomainSignal> signal) {
  // Bounds the notices waiting; far beyond what the interceptor holds at once.
  constexpr std::size_t kMaxPending = 4096;
  auto pending = resolved_pending_.lock();
  if (signal) {
    // At the limit the oldest notice is lost: the 4097th pushes out the first.
    if (pending->size() >= kMaxPending) pending->pop_front();
    pending->push_back(std::move(*signal));
  }
  while (!pending->empty()) {
    // The event takes a copy and the entry is popped only after it was accepted, so a refused
    // notice stays at the front for the next call.
    model::event::EngineEvent notice{model::event::engine_event::ResolvedDomain{pending->front()}};
    if (!host.try_send_event(std::move(notice))) return;
    pending->pop_front();
  }
}

void TunnelDns::poll_answers(TunnelDnsHost& host) {
  send_resolved(host, std::nullopt);
  {
    auto forwarder = forwarder_.lock();
    for (const auto& p : forwarder->poll_replies(now())) write_tun(host, p);
  }
  poll_ns_groups(host);
  // Last, so that TCP answers taken up to this point leave in the same pass.
  poll_tcp(host);
}

void TunnelDns::tick_refresh(TunnelDnsHost& host) {
  std::vector<dns_interceptor::Forward> queries;
  {
    auto interceptor = interceptor_.lock();
    queries = interceptor->refresh_queries(now(), 16);
  }
  for (const auto& q : queries) host.egress_to_peer(q.peer, q.packet);
}

void TunnelDns::tick_evict(TunnelDnsHost& host) {
  std::vector<Bytes> replies;
  {
    auto interceptor = interceptor_.lock();
    replies = interceptor->evict_expired(now());
  }
  for (const auto& p : replies) write_tun(host, p);
}

// Builds the zone before locking, so queries wait only for the exchange of values. IPv6 records
// are left out, and without an IPv4 address the responder is switched off.
void TunnelDns::set_vdns_responder(const std::optional<model::event::VdnsActivation>& activation) {
  std::optional<dns_responder::VdnsResponder> responder;
  if (activation && activation->address.is_v4()) {
    std::vector<std::pair<std::string, Ipv4>> records;
    for (const auto& r : activation->records)
      if (r.address.is_v4()) records.emplace_back(r.name, r.address.v4_octets());
    responder = dns_responder::VdnsResponder{
        dns_responder::DnsZone::make(records, dns_responder::kRecordTtl, activation->authorities),
        activation->address.v4_octets()};
  }
  // The address and the responder change under one lock, so two concurrent calls cannot leave the
  // address of one beside the zone of the other.
  auto guard = responder_.lock();
  responder_ip_.store(responder ? pack(responder->ip) : kUnset);
  *guard = std::move(responder);
}

void TunnelDns::set_dns_interceptor(
    TunnelDnsHost& host, const std::optional<model::event::DnsInterceptorActivation>& activation) {
  std::optional<dns_interceptor::InterceptorConfig> config;
  if (activation) config = dns_interceptor::interceptor_config_from_activation(*activation);
  std::vector<Bytes> replies;
  {
    auto interceptor = interceptor_.lock();
    intercept_ip_.store(config ? pack(config->intercept_ip) : kUnset);
    replies = interceptor->set_config(std::move(config), now());
  }
  // Written after the interceptor lock is released, as in tick_evict.
  for (const auto& p : replies) write_tun(host, p);
}

void TunnelDns::set_dns_forwarder(
    const std::optional<model::event::DnsForwarderActivation>& activation) {
  std::optional<dns_forwarder::DnsForwarderConfig> config;
  // Without an IPv4 address the configuration stays empty, which switches the forwarder off and
  // unsets its listening address.
  if (activation && activation->address.is_v4())
    config = dns_forwarder::DnsForwarderConfig{activation->blocked_suffixes,
                                               activation->address.v4_octets()};
  auto forwarder = forwarder_.lock();
  forwarder_ip_.store(config ? pack(config->ip) : kUnset);
  forwarder->set_config(std::move(config));
}

void TunnelDns::set_dns_upstreams(TunnelDnsHost& host, const std::vector<net::IpAddress>& servers) {
  set_dns_upstream_addrs(host, dns_forwarder::socket_addrs_from_ips(servers));
}

void TunnelDns::set_dns_upstream_addrs(TunnelDnsHost& host,
                                       std::vector<net::SocketAddress> upstreams) {
  {
    auto forwarder = forwarder_.lock();
    forwarder->set_upstreams(std::move(upstreams));
  }
  // Running exchanges may be with servers no longer in the list. They are failed only after the
  // new list is in place, because the retries are routed by is_upstream; the other order could
  // start one on an old upstream.
  drain_ns_host(host);
}

void TunnelDns::set_ns_groups(TunnelDnsHost& host,
                              const std::optional<model::event::NsGroupsActivation>& activation) {
  const DnsInstant t = now();
  std::optional<Ipv4> vdns;
  std::optional<Ipv4> source;
  if (activation && activation->vdns_address.is_v4()) vdns = activation->vdns_address.v4_octets();
  if (activation && activation->source_address.is_v4())
    source = activation->source_address.v4_octets();
  {
    auto guard = ns_vdns_.lock();
    *guard = vdns;
    ns_vdns_ip_.store(vdns ? pack(*vdns) : kUnset);
  }
  std::vector<nsr::NsAction> actions;
  {
    auto groups = ns_groups_.lock();
    static const std::vector<model::platform::NsGroupConfig> kNone;
    actions = groups->configure(activation ? activation->groups : kNone,
                                activation ? activation->generation : 0, t);
  }
  {
    // Has to precede the actions: a send started earlier would use the old source address and
    // generation.
    auto transport = ns_transport_.lock();
    transport->reconfigure(activation ? activation->generation : 0,
                           activation ? source : std::nullopt, t);
  }
  execute_ns_actions(host, std::move(actions));
  // A new configuration is reported even when none of the actions asked for it.
  publish_ns_health(host);
}

// Reports a failed attempt and appends the follow-ups to the queue being worked through, instead
// of running them from here. A row of unusable servers then makes the queue longer and not the
// call stack deeper.
void TunnelDns::complete_into(std::uint64_t id, std::vector<nsr::NsAction>& queue) {
  std::vector<nsr::NsAction> more;
  {
    auto groups = ns_groups_.lock();
    more = groups->complete(id, std::nullopt, now());
  }
  for (auto& a : more) queue.push_back(std::move(a));
}

// Starts one attempt: through a protected socket if the server is a host upstream, otherwise
// through the tunnel to the peer that routes to it. A failure to start goes to complete_into at
// once. After a successful start the result arrives later, through poll_ns_groups or
// offer_ingress.
void TunnelDns::send_ns(TunnelDnsHost& host, const nsr::action::Send& s,
                        std::vector<nsr::NsAction>& queue) {
  const DnsInstant t = now();
  const DnsInstant deadline = t + s.limit;
  bool upstream = false;
  {
    auto forwarder = forwarder_.lock();
    upstream = forwarder->is_upstream(s.server);
  }
  if (upstream) {
    bool started = false;
    {
      auto transport = ns_transport_.lock();
      started =
          transport->start_host(s.id, s.server, s.query, deadline, udp_hook(host), tcp_hook(host));
    }
    if (!started) complete_into(s.id, queue);
    return;
  }
  std::optional<std::string> peer;
  // An IPv6 server that is no host upstream, a zero port or an address without a route leaves the
  // peer empty, and the attempt fails.
  if (s.server.ip.is_v4() && s.server.port != 0) peer = host.route_lookup(s.server.ip);
  if (!peer) return complete_into(s.id, queue);
  std::optional<Bytes> datagram;
  {
    // Through the tunnel only what crosses it whole: a larger answer comes truncated and the
    // transport asks again over TCP (a query over TCP carries room for any answer).
    const auto lowered =
        dns_tcp_server::with_payload_at_most(s.query, dns_tcp_server::kRouterPayload);
    auto transport = ns_transport_.lock();
    datagram = transport->start_tunnel_udp(s.id, *peer, s.server, lowered ? *lowered : s.query,
                                           deadline, t);
  }
  if (!datagram) return complete_into(s.id, queue);
  // The policy judges the finished datagram, by which time the exchange is registered. A refusal
  // therefore has to cancel it; left in place it would expire later and report the same id as
  // failed a second time.
  if (host.policy_allows_egress(*peer, *datagram)) {
    host.egress_to_peer(*peer, *datagram);
    return;
  }
  {
    auto transport = ns_transport_.lock();
    transport->cancel_at(s.id, now());
  }
  complete_into(s.id, queue);
}

void TunnelDns::respond_ns(TunnelDnsHost& host, const nsr::action::Respond& r) {
  std::optional<Ipv4> vdns;
  {
    auto guard = ns_vdns_.lock();
    vdns = *guard;
  }
  // The groups may have been withdrawn since the query came in; then there is no address to answer
  // from and the answer is dropped.
  if (!vdns) return;
  if (auto packet = dns_packet::build_answer_packet(*vdns, r.client, r.client_port, r.message))
    write_tun(host, *packet);
}

// Call with no cell lock held: the steps take the group, transport, forwarder and address locks
// themselves.
void TunnelDns::execute_ns_actions(TunnelDnsHost& host, std::vector<nsr::NsAction> actions) {
  // Failures append to the back of the queue; a send to the next server is one of them.
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // Moved out first, because send_ns appends to this vector and a reallocation would leave a
    // reference into it dangling.
    nsr::NsAction a = std::move(actions[i]);
    if (auto* send = std::get_if<nsr::action::Send>(&a)) {
      send_ns(host, *send, actions);
    } else if (auto* respond = std::get_if<nsr::action::Respond>(&a)) {
      respond_ns(host, *respond);
    } else if (auto* cancel = std::get_if<nsr::action::Cancel>(&a)) {
      auto transport = ns_transport_.lock();
      transport->cancel_at(cancel->id, now());
    } else {
      publish_ns_health(host);
    }
  }
}

// Gives the resolver the result of an attempt and carries out what it decides. An absent response
// means failure; a present one is a view and has to stay valid during the call.
void TunnelDns::ns_complete(TunnelDnsHost& host, std::uint64_t id,
                            std::optional<std::span<const std::uint8_t>> response) {
  std::vector<nsr::NsAction> actions;
  {
    auto groups = ns_groups_.lock();
    actions = groups->complete(id, response, now());
  }
  execute_ns_actions(host, std::move(actions));
}

// Gathers host answers, expired tunnel queries and TCP results, then lets the resolver expire its
// own. Each batch is taken under the transport lock and handled after its release, since
// ns_complete may lock the transport again to start the next attempt.
void TunnelDns::poll_ns_groups(TunnelDnsHost& host) {
  const DnsInstant t = now();
  std::vector<nst::Finished> finished;
  {
    auto transport = ns_transport_.lock();
    finished = transport->poll_host(t);
  }
  for (auto& [id, answer] : finished)
    answer ? ns_complete(host, id, std::span<const std::uint8_t>(*answer))
           : ns_complete(host, id, std::nullopt);

  std::vector<std::uint64_t> expired;
  {
    auto transport = ns_transport_.lock();
    expired = transport->expire_tunnel_udp(t);
  }
  for (const auto id : expired) ns_complete(host, id, std::nullopt);

  dns_tcp::TcpOutput tcp;
  {
    auto transport = ns_transport_.lock();
    tcp = transport->poll_tcp(t);
  }
  for (const auto& [peer, packet] : tcp.packets) host.egress_to_peer(peer, packet);
  for (auto& [id, result] : tcp.results) {
    if (auto* answer = std::get_if<Bytes>(&result))
      ns_complete(host, id, std::span<const std::uint8_t>(*answer));
    else
      ns_complete(host, id, std::nullopt);
  }

  std::vector<nsr::NsAction> actions;
  {
    auto groups = ns_groups_.lock();
    // Comes after the results, so an answer collected in this pass is counted before its query can
    // time out.
    actions = groups->expire(t);
  }
  if (!actions.empty()) execute_ns_actions(host, std::move(actions));
  // The flag is cleared before the attempt, so that a refusal can set it again; clearing it
  // afterwards would lose the retry.
  if (ns_health_pending_.exchange(false)) publish_ns_health(host);
}

// Generation and health are read under one lock, so they describe the same configuration. A
// refused report is not kept: only the flag is set, and the retry reads the state afresh.
void TunnelDns::publish_ns_health(TunnelDnsHost& host) {
  model::event::engine_event::NsGroupHealth report;
  {
    auto groups = ns_groups_.lock();
    report.generation = groups->generation();
    report.groups = groups->health();
  }
  if (!host.try_send_event(model::event::EngineEvent{std::move(report)}))
    ns_health_pending_.store(true);
}

void TunnelDns::drain_ns_host(TunnelDnsHost& host) {
  std::vector<std::uint64_t> ids;
  {
    auto transport = ns_transport_.lock();
    ids = transport->drain_host();
  }
  // Each drained exchange counts as a failed attempt, so the resolver can move on to another
  // server.
  for (const auto id : ids) ns_complete(host, id, std::nullopt);
}

// Gives the earliest instant at which some cell needs a pass, or nothing when all are idle. The
// result may be now or earlier, which means work is due at once.
std::optional<DnsInstant> TunnelDns::next_deadline(DnsInstant now) {
  // Exchanges in flight keep their time-outs themselves; they are polled on this cadence.
  constexpr auto kExchangePoll = std::chrono::milliseconds(100);
  std::optional<DnsInstant> at;
  // Keeps the earliest offer and ignores empty ones: now + 100 ms, then now + 40 ms, then nothing
  // leaves now + 40 ms.
  auto take = [&at](std::optional<DnsInstant> t) {
    if (t && (!at || *t < *at)) at = t;
  };
  take(interceptor_.lock()->next_deadline());
  if (tcp_due_.load()) take(now);
  // A router asked again over TCP: its exchange keeps its own time-outs, polled on the cadence.
  if (tcp_routes_.load() > 0) {
    auto tcp = tcp_.lock();
    if (tcp->router_tcp && tcp->router_tcp->connection_count() > 0)
      take(now + std::chrono::milliseconds(100));
  }
  {
    auto tcp = tcp_.lock();
    for (const auto& [ip, server] : tcp->servers) take(server.next_deadline());
  }
  // Reports the engine's full queue refused are offered again soon: nothing else wakes the loop
  // when the queue drains, and a held answer waits on its resolved-domain notice.
  bool busy = ns_health_pending_.load() || !resolved_pending_.lock()->empty() ||
              forwarder_.lock()->pending_count() > 0;
  {
    auto groups = ns_groups_.lock();
    busy = busy || groups->inflight_count() > 0;
    // A disabled group needs a wake-up for its next probe, and one without a set time is due now.
    // With no servers, or with a probe already out, there is nothing to start.
    for (const auto& h : groups->handlers())
      if (h.disabled && !h.servers.empty() && !h.probe_in_flight)
        take(h.next_probe_at.value_or(now));
  }
  {
    auto transport = ns_transport_.lock();
    busy = busy || transport->tunnel_udp_count() > 0 || transport->host_count() > 0 ||
           (transport->tcp() && transport->tcp()->connection_count() > 0);
  }
  // With a probe due in 30 s and one exchange in flight, the wake-up comes after 100 ms.
  if (busy) take(now + kExchangePoll);
  return at;
}

// The descriptors still belong to the cells: the caller may wait on them but must not close them.
// The transport's is -1 if its epoll set could not be created.
std::vector<int> TunnelDns::readiness_fds() {
  std::vector<int> fds;
  {
    auto forwarder = forwarder_.lock();
    fds.push_back(forwarder->readiness_fd());
  }
  auto transport = ns_transport_.lock();
  fds.push_back(transport->readiness_fd());
  return fds;
}

}  // namespace orvane::virarov::dataplane
