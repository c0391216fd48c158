/*
 * Adapts the data plane's DNS hooks to the tunnel DNS cells. A call that has to reach peers, the
 * virtual interface or the engine wraps the shared state in a SharedHost on its own stack, passes
 * it down, and translates the outcome into the runtime's enums. Completed name-server answers take
 * two steps: on_decapsulated queues them and after_ingress gives them to the resolver, so the
 * latter has to run once the ingress path has released its locks.
 */
#include "core/virarov/dataplane/dns/runtime/dataplane_dns.h"

namespace orvane::virarov::dataplane {

namespace {

namespace pf = dataplane::policy_filter;

// The shared state as the cells' host, for the length of one call.
class SharedHost final : public TunnelDnsHost {
 public:
  explicit SharedHost(runtime::DataPlaneShared& shared) : shared_(shared) {}
  void egress_to_peer(const std::string& peer, std::span<const std::uint8_t> packet) override {
    shared_.egress_to_peer(peer, packet);
  }
  void tun_write(std::span<const std::uint8_t> packet) override { shared_.tun_write(packet); }
  std::optional<std::string> route_lookup(const net::IpAddress& dst) override {
    return shared_.route_lookup(dst);
  }
  bool policy_allows_egress(const std::string& peer,
                            std::span<const std::uint8_t> packet) override {
    // The lock covers the check alone and is gone before the caller sends. Any verdict but Drop
    // lets the packet out.
    auto policy = shared_.policy_filter()->lock();
    return policy->check(peer, packet, pf::Direction::Egress, shared_.clock()->now()) !=
           pf::Verdict::Drop;
  }
  bool try_send_event(model::event::EngineEvent event) override {
    return shared_.engine().try_send(std::move(event)).has_value();
  }
  const ProtectHook* dns_udp_protect() override { return &shared_.dns_forwarder_protect(); }
  const ProtectHook* dns_tcp_protect() override { return &shared_.dns_forwarder_tcp_protect(); }

 private:
  runtime::DataPlaneShared& shared_;
};

}  // namespace

std::shared_ptr<DataPlaneDns> DataPlaneDns::make(const runtime::DataPlaneShared& shared) {
  // Only the clock is taken here; the protect hooks are offered through SharedHost with each call.
  return std::make_shared<DataPlaneDns>(TunnelDnsOptions{shared.clock(), {}, {}});
}

runtime::DnsEgress DataPlaneDns::on_tun_packet(runtime::DataPlaneShared& shared,
                                               std::span<const std::uint8_t> packet) {
  SharedHost host(shared);
  return cells_.dispatch(host, packet) ? runtime::DnsEgress::Claimed : runtime::DnsEgress::NotMine;
}

runtime::DnsIngress DataPlaneDns::on_decapsulated(runtime::DataPlaneShared& shared,
                                                  std::string_view peer,
                                                  std::span<const std::uint8_t> packet,
                                                  std::vector<std::uint8_t>& replacement) {
  SharedHost host(shared);
  auto outcome = cells_.offer_ingress(host, std::string(peer), packet);
  if (auto* r = std::get_if<ingress::Replace>(&outcome)) {
    replacement = std::move(r->packet);
    return runtime::DnsIngress::Replace;
  }
  // Completing an exchange can start a send to the next server, which locks the policy filter and
  // calls egress_to_peer. The caller may still hold locks, so the result waits in completions_;
  // for the caller the packet is consumed.
  if (auto* c = std::get_if<ingress::Complete>(&outcome)) {
    std::lock_guard lock(completions_mutex_);
    completions_.push_back(std::move(*c));
    return runtime::DnsIngress::Consumed;
  }
  return std::holds_alternative<ingress::Consumed>(outcome) ? runtime::DnsIngress::Consumed
                                                            : runtime::DnsIngress::Continue;
}

runtime::DnsFragment DataPlaneDns::on_fragment(runtime::DataPlaneShared&, std::string_view peer,
                                               std::span<const std::uint8_t> packet,
                                               std::vector<std::uint8_t>& whole) {
  using Offer = dataplane::TunnelDns::FragmentOffer;
  // No host is needed: a fragment is held or joined into whole, and nothing is sent from here.
  switch (cells_.offer_fragment(std::string(peer), packet, whole)) {
    case Offer::Held:
      return runtime::DnsFragment::Held;
    case Offer::Whole:
      return runtime::DnsFragment::Whole;
    case Offer::NotMine:
      break;
  }
  return runtime::DnsFragment::NotMine;
}

void DataPlaneDns::after_ingress(runtime::DataPlaneShared& shared) {
  std::vector<ingress::Complete> done;
  {
    std::lock_guard lock(completions_mutex_);
    // The swap keeps the lock short and lets ns_complete run without it. A completion queued
    // during the loop waits for the next call.
    done.swap(completions_);
  }
  SharedHost host(shared);
  for (auto& c : done) {
    // An absent answer is a failed attempt, which the resolver may follow with another server.
    if (c.answer)
      cells_.ns_complete(host, c.id, std::span<const std::uint8_t>(*c.answer));
    else
      cells_.ns_complete(host, c.id, std::nullopt);
  }
}

void DataPlaneDns::poll(runtime::DataPlaneShared& shared) {
  SharedHost host(shared);
  cells_.poll_answers(host);
}

// The instant passed in goes unused, since the cells read their own clock.
void DataPlaneDns::tick(runtime::DataPlaneShared& shared, std::chrono::steady_clock::time_point) {
  SharedHost host(shared);
  cells_.tick_refresh(host);
  cells_.tick_evict(host);
  cells_.poll_answers(host);
}

std::optional<std::chrono::steady_clock::time_point> DataPlaneDns::next_tick(
    std::chrono::steady_clock::time_point now) {
  // The cells keep their own clock: their deadline is carried over as a distance.
  const auto cells_now = cells_.now();
  const auto at = cells_.next_deadline(cells_now);
  if (!at) return std::nullopt;
  // With the cells' clock at 100 s, their deadline at 103 s and now at 500 s the result is 503 s.
  // A deadline already past gives now, never an earlier instant.
  return now + (*at > cells_now ? *at - cells_now : std::chrono::steady_clock::duration::zero());
}

// Adds to out without clearing it, so descriptors from several sources can be gathered.
void DataPlaneDns::wait_fds(std::vector<int>& out) {
  for (const int fd : cells_.readiness_fds()) out.push_back(fd);
}

void DataPlaneDns::set_vdns_responder(
    const std::optional<model::event::VdnsActivation>& activation) {
  cells_.set_vdns_responder(activation);
}

// Takes the shared state because a change of configuration can yield packets that go to the
// virtual interface at once.
void DataPlaneDns::set_dns_interceptor(
    runtime::DataPlaneShared& shared,
    const std::optional<model::event::DnsInterceptorActivation>& activation) {
  SharedHost host(shared);
  cells_.set_dns_interceptor(host, activation);
}

void DataPlaneDns::set_dns_forwarder(
    const std::optional<model::event::DnsForwarderActivation>& activation) {
  cells_.set_dns_forwarder(activation);
}

// Takes the shared state because a change of upstreams fails the name-server exchanges running
// with the host's resolver, and their follow-up sends and answers go out within this call.
void DataPlaneDns::set_dns_upstreams(runtime::DataPlaneShared& shared,
                                     const std::vector<net::IpAddress>& servers) {
  SharedHost host(shared);
  cells_.set_dns_upstreams(host, servers);
}

void DataPlaneDns::set_ns_groups(
    runtime::DataPlaneShared& shared,
    const std::optional<model::event::NsGroupsActivation>& activation) {
  SharedHost host(shared);
  cells_.set_ns_groups(host, activation);
}

void DataPlaneDns::drain_ns_host(runtime::DataPlaneShared& shared) {
  SharedHost host(shared);
  cells_.drain_ns_host(host);
}

void DataPlaneDns::flush_tcp(runtime::DataPlaneShared& shared) {
  SharedHost host(shared);
  cells_.poll_tcp(host);
}

}  // namespace orvane::virarov::dataplane
