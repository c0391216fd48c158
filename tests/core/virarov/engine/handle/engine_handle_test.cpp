/*
 * Exercises the sending side of the engine's event queue and the effects a send has before an
 * actor handles the event. Sending an ApplyMap updates the shared FilterAuthority during the call
 * itself, as well as queueing the event; no test here consumes events, so the assertions see the
 * sender's work alone. If an event that bears on authority cannot be delivered, the filter is
 * blocked. The last two tests cover the receipts table, where an id links a waiting receiver to
 * its later completion or failure. Locks are held in short scopes because calls on the handle need
 * the same data.
 */
#include "core/virarov/engine/handle/engine_handle.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "core/virarov/dataplane/filter/filter_authority.h"
#include "lib/async/runtime.h"

namespace orvane::virarov::engine {
namespace {

namespace ev = model::event::engine_event;
using dataplane::policy_filter::FilterAuthority;
using model::event::EngineEvent;

EngineEvent map_event(std::uint64_t serial, std::string address) {
  model::netmap::MapInput map;
  map.serial = serial;
  map.local_peer = model::netmap::LocalPeerInput{.address = std::move(address)};
  map.no_firewall_rules = true;
  return ev::ApplyMap{std::move(map)};
}

bool blocked(const FilterAuthority& authority) {
  return authority.filter()->lock()->blocked;
}

TEST(EngineHandle, BlocksTheFilterOnlyForUndeliveredAuthorityEvents) {
  async::Runtime runtime("handle-test", 1);
  struct Case {
    const char* name;
    EngineEvent event;
    bool use_send;
    bool actor_gone;
    model::error::Error expected;
    bool blocks;
  };
  // Whether the filter blocks depends on the event and not on the call used or the error returned.
  // Stop, ApplyMap, Shutdown and TenantBlocked block it; PeerActivity and Start leave it open.
  const Case cases[] = {
      {"try_send Stop, full", ev::Stop{}, false, false, model::error::QueueFull{}, true},
      {"try_send PeerActivity, full", ev::PeerActivity{"p"}, false, false,
       model::error::QueueFull{}, false},
      {"send ApplyMap, full", map_event(1, "100.64.0.1/16"), true, false, model::error::QueueFull{},
       true},
      {"send Shutdown, actor gone", ev::Shutdown{}, true, true, model::error::ActorClosed{}, true},
      {"try_send TenantBlocked, actor gone", ev::Mgmt{model::event::mgmt::TenantBlocked{}}, false,
       true, model::error::ActorClosed{}, true},
      {"try_send Start, actor gone", ev::Start{}, false, true, model::error::ActorClosed{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own authority, since a block left by one case would make the next look
    // blocked too.
    auto authority = std::make_shared<FilterAuthority>();
    auto [handle, events] = make_engine_handle(1, authority);
    if (c.actor_gone) {
      events.close();
    } else {
      // The queue holds one event, so this Start fills it and the event under test finds no room.
      ASSERT_TRUE(handle.try_send(ev::Start{}));
    }
    // With a full queue, send also comes back with QueueFull rather than waiting for a reader that
    // this test does not have.
    auto result = c.use_send ? runtime.block_on(handle.send(c.event)) : handle.try_send(c.event);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(blocked(*authority), c.blocks);
  }
}

TEST(EngineHandle, OlderMapsNeverOverrideNewerOnes) {
  auto authority = std::make_shared<FilterAuthority>();
  auto [handle, events] = make_engine_handle(EngineHandle::kQueueCapacity, authority);
  ASSERT_TRUE(handle.try_send(map_event(7, "100.64.0.7/16")));
  // Serial 5 is accepted into the queue but leaves the filter alone, which keeps serial 7 and its
  // address.
  ASSERT_TRUE(handle.try_send(map_event(5, "100.64.0.5/16")));
  {
    auto filter = authority->filter()->lock();
    EXPECT_EQ(filter->authority_serial, 7u);
    EXPECT_EQ(filter->authority_text, "100.64.0.7/16");
    EXPECT_TRUE(filter->active());
  }
  // An equal serial does not count as older, so this second map with serial 7 replaces the
  // address. Only a lower serial is passed over.
  ASSERT_TRUE(handle.try_send(map_event(7, "100.64.0.8/16")));
  EXPECT_EQ(authority->filter()->lock()->authority_text, "100.64.0.8/16");
  EXPECT_EQ(events.size(), 3u);  // all three still reach the actor
}

TEST(EngineHandle, AFailedCompileRevokesFlowsOnce) {
  auto authority = std::make_shared<FilterAuthority>();
  auto [handle, events] = make_engine_handle(EngineHandle::kQueueCapacity, authority);
  auto first = map_event(1, "100.64.0.1/16");
  first.get_if<ev::ApplyMap>()->map.peers.push_back(
      {.public_key = "p", .allowed_prefixes = {"100.64.0.9/32"}});
  ASSERT_TRUE(handle.try_send(first));
  // An egress flow to the peer's own address, so only the revocation can touch it.
  authority->filter()->lock()->flows.push_back(
      {.peer = "p",
       .tuple = {.src = *stun::IpAddress::parse("100.64.0.1"),
                 .dst = *stun::IpAddress::parse("100.64.0.9")}});
  // The send succeeds although the map does not compile: its result tells whether the event was
  // queued, not whether the policy took effect.
  ASSERT_TRUE(handle.try_send(map_event(2, "not an address")));
  {
    auto filter = authority->filter()->lock();
    EXPECT_FALSE(filter->active());
    ASSERT_EQ(filter->flows.size(), 1u);
    EXPECT_TRUE(filter->flows[0].revoked);
    filter->flows[0].revoked = false;  // a repeat of the same failure must not look again
  }
  // Serial 3 is newer than the last one, so it is not age that leaves the flow untouched but the
  // filter already being inactive from the earlier failure.
  ASSERT_TRUE(handle.try_send(map_event(3, "still not an address")));
  EXPECT_FALSE(authority->filter()->lock()->flows[0].revoked);
}

// A new policy re-examines every flow: ingress flows against the inbound rules, egress flows
// the outbound rules let through against them again, other egress flows by their source.
TEST(EngineHandle, NewPolicyRevokesExactlyTheFlowsItNoLongerAllows) {
  namespace nm = mgmt_client::network_map;
  auto authority = std::make_shared<FilterAuthority>();
  auto [handle, events] = make_engine_handle(EngineHandle::kQueueCapacity, authority);
  const auto ip = [](const char* text) { return *stun::IpAddress::parse(text); };
  // Builds an Allow rule for TCP on a single port by giving both ends of the range the same
  // number. The address names the remote peer in both directions.
  auto rule = [](const char* peer, nm::Direction::Kind direction, std::uint32_t port) {
    model::netmap::FirewallRule r;
    r.device_ip = peer;
    r.direction.kind = direction;
    r.verdict.kind = nm::Verdict::Kind::Allow;
    r.protocol.kind = nm::Protocol::Kind::Tcp;
    r.port_match = {nm::PortMatch::Kind::Port, port, port};
    return r;
  };
  model::netmap::MapInput map;
  map.serial = 1;
  map.local_peer = model::netmap::LocalPeerInput{.address = "100.64.0.1/16"};
  map.peers = {{.public_key = "a", .allowed_prefixes = {"100.64.0.2/32"}},
               {.public_key = "b", .allowed_prefixes = {"100.64.0.3/32"}},
               {.public_key = "a", .allowed_prefixes = {"100.64.0.4/32"}}};  // replaces the first
  // Only the route with a prefix adds to peer_networks. The other two have none and put their
  // router into domain_route_peers instead: b through its domain list, a through its route_kind
  // alone.
  map.routes = {{.prefix = "198.18.5.0/24", .router_key = "b"},
                {.router_key = "b", .domains = {"app.corp.example"}},
                {.router_key = "a", .route_kind = 3}};
  map.no_firewall_rules = true;
  // The event gets a copy, so map can be edited below and sent again as the second policy.
  ASSERT_TRUE(handle.try_send(ev::ApplyMap{map}));

  struct FlowCase {
    const char* name;
    dataplane::policy_filter::FlowOrigin origin;
    bool outbound_allowed;
    const char* src;
    const char* dst;
    std::uint16_t dst_port;
    bool revoked;
  };
  using dataplane::policy_filter::FlowOrigin;
  const FlowCase flows[] = {
      {"ingress on an allowed port", FlowOrigin::Ingress, false, "100.64.0.4", "100.64.0.1", 22,
       false},
      {"ingress on another port", FlowOrigin::Ingress, false, "100.64.0.4", "100.64.0.1", 80, true},
      {"egress the outbound rules allow again", FlowOrigin::Egress, true, "100.64.0.1",
       "100.64.0.3", 443, false},
      {"egress the outbound rules no longer allow", FlowOrigin::Egress, true, "100.64.0.1",
       "100.64.0.3", 8443, true},
      {"egress from the local address", FlowOrigin::Egress, false, "100.64.0.1", "100.64.0.3", 9,
       false},
  };
  {
    auto filter = authority->filter()->lock();
    EXPECT_EQ(*filter->peer_addresses, (dataplane::policy_filter::PrefixMap{
                                           {"a", {"100.64.0.4/32"}}, {"b", {"100.64.0.3/32"}}}));
    EXPECT_EQ(filter->peer_networks,
              (dataplane::policy_filter::PrefixMap{{"b", {"198.18.5.0/24"}}}));
    EXPECT_EQ(filter->domain_route_peers, (std::set<std::string, std::less<>>{"a", "b"}));
    // The flows are added by hand while the first map is in force, so the second map is the one
    // that judges them.
    for (const auto& f : flows) {
      filter->flows.push_back({.peer = f.origin == FlowOrigin::Ingress ? "a" : "b",
                               .tuple = {.src_port = 40000,
                                         .dst_port = f.dst_port,
                                         .src = ip(f.src),
                                         .dst = ip(f.dst),
                                         .protocol = 6},
                               .origin = f.origin,
                               .outbound_allowed = f.outbound_allowed});
    }
  }
  // The serial has to rise for the map to count as new, and clearing no_firewall_rules brings the
  // listed rules into force.
  map.serial = 2;
  map.no_firewall_rules = false;
  map.firewall_rules = {rule("100.64.0.4", nm::Direction::Kind::Inbound, 22),
                        rule("100.64.0.3", nm::Direction::Kind::Outbound, 443)};
  ASSERT_TRUE(handle.try_send(ev::ApplyMap{map}));
  auto filter = authority->filter()->lock();
  ASSERT_TRUE(filter->active());
  ASSERT_EQ(filter->flows.size(), std::size(flows));
  // Revoked flows are marked in place and not removed, so index i still pairs each flow with its
  // case.
  for (std::size_t i = 0; i < std::size(flows); ++i) {
    EXPECT_EQ(filter->flows[i].revoked, flows[i].revoked) << flows[i].name;
  }
}

TEST(SelectionReceipts, RegisterWrapsSkippingZeroAndPendingIds) {
  SelectionReceipts receipts;
  receipts.next_id = std::numeric_limits<std::uint64_t>::max();
  auto last = receipts.register_pending();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, std::numeric_limits<std::uint64_t>::max());
  // After the maximum the counter wraps to 0, which is skipped, so the next id is 1.
  auto one = receipts.register_pending();
  EXPECT_EQ(one->first, 1u);
  receipts.next_id = std::numeric_limits<std::uint64_t>::max();
  // The search starts at the maximum again: that id is taken, 0 is skipped, 1 is taken, and 2 is
  // the first free one.
  auto skipped = receipts.register_pending();  // max and 1 are pending
  EXPECT_EQ(skipped->first, 2u);
}

TEST(SelectionReceipts, The257thIsRefusedAndClosingFailsEveryPendingOne) {
  auto [handle, events] = make_engine_handle();
  std::vector<async::OneshotReceiver<SelectionOutcome>> waiting;
  {
    auto receipts = handle.receipts()->lock();
    // Ids start at 1, so waiting[k] belongs to id k + 1 in the checks below.
    for (int i = 0; i < 256; ++i) waiting.push_back(std::move(receipts->register_pending()->second));
    auto refused = receipts->register_pending();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), model::error::Error(model::error::QueueFull{}));
  }
  {
    // Leaving this scope takes id 1 out of the table without an outcome. The lock from the block
    // above is released by then, as the guard works on the same table.
    SelectionReceiptGuard guard(handle.receipts(), 1);
  }
  handle.complete_selection(1, model::selection_store::SelectionReceipt{});  // dropped silently
  // Id 2 is still pending, so its receiver, waiting[1], gets the receipt.
  handle.complete_selection(2, model::selection_store::SelectionReceipt{});
  EXPECT_TRUE(waiting[1].try_receive().has_value());
  // The ids still pending, 3 to 256, are failed with an error and removed; waiting[2] is checked
  // as a sample. Id 1 had already left the table, so waiting[0] gets neither a receipt nor an
  // error.
  handle.fail_pending_selections();
  EXPECT_TRUE(handle.receipts()->lock()->pending.empty());
  auto closed = waiting[2].try_receive();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->error().message(), "engine actor closed");
  EXPECT_FALSE(waiting[0].try_receive().has_value());
}

}  // namespace
}  // namespace orvane::virarov::engine
