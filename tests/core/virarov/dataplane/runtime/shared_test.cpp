#include "core/virarov/dataplane/runtime/shared.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/core/virarov/dataplane/runtime/node.h"

namespace orvane::virarov::dataplane::runtime::test {
namespace {

TEST(DecodeWgKey, CanonicalBase64Of32Bytes) {
  const std::string key = secret::base64_encode(std::vector<std::uint8_t>(32, 7));
  ASSERT_EQ(key.size(), 44u);
  EXPECT_TRUE(decode_wg_key(key));
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {secret::base64_encode(std::vector<std::uint8_t>(31, 7)), "WG public key must be 32 bytes"},
      {"!!!" + key.substr(3), "peer id is not valid base64"},
      {key.substr(0, 43), "peer id is not valid base64"},
      {key.substr(0, 42) + "B=", "peer id is not valid base64"},  // non-zero trailing bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = decode_wg_key(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(MergeAllowedIps, KeepsOrderAndDropsExactDuplicatesOnly) {
  const std::vector<std::string> base = {"10.0.0.0/8", "100.64.0.2/32"};
  const std::vector<std::string> overlay = {"100.64.0.2/32", "10.0.0.0/08", "192.168.0.0/16",
                                            "192.168.0.0/16"};
  EXPECT_EQ(
      merge_allowed_ips(base, &overlay),
      (std::vector<std::string>{"10.0.0.0/8", "100.64.0.2/32", "10.0.0.0/08", "192.168.0.0/16"}));
  EXPECT_EQ(merge_allowed_ips(base, nullptr), base);
}

struct SharedFixture : ::testing::Test {
  SharedFixture() {
    auto authority = std::make_shared<orvane::virarov::dataplane::policy_filter::FilterAuthority>();
    auto [h, events] = engine::make_engine_handle(engine::EngineHandle::kQueueCapacity, authority);
    receiver.emplace(std::move(events));
    shared.emplace(make_handles(), nullptr, peer::tunnel::generate_keypair().private_key, h,
                   authority->filter(), peer::socket::noop_protect());
  }
  void add(const std::string& id, std::vector<std::string> allowed) {
    shared->register_peer(id, {std::move(allowed), {}, 0});
  }
  std::optional<std::string> route(std::string_view to) { return shared->route_lookup(pk::ip(to)); }
  std::optional<async::Receiver<model::event::EngineEvent>> receiver;
  std::optional<DataPlaneShared> shared;
};

TEST_F(SharedFixture, LongestPrefixWinsAndTiesGoToTheSmallerId) {
  add("b", {"10.0.0.0/8", "0.0.0.0/0"});
  add("a", {"10.1.0.0/16", "0.0.0.0/0", " 192.168.0.0 / 16 ", "172.16.0.0/+12", "10.0.0.1"});
  add("c", {"fd00::/8", "10.0.0.0/33", "fd00::/129"});
  struct Case {
    const char* to;
    std::optional<std::string> peer;
  };
  const Case cases[] = {
      {"10.1.2.3", "a"},    {"10.2.0.1", "b"},   {"8.8.8.8", "a"},  // tie on 0.0.0.0/0
      {"192.168.9.9", "a"}, {"172.20.0.1", "a"}, {"fd00::1", "c"}, {"fe80::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(route(c.to), c.peer);
  }
  shared->park_peer("a");
  EXPECT_EQ(route("10.1.2.3"), "a") << "a parked peer still owns its prefixes";
  shared->remove_peer("a");
  EXPECT_EQ(route("10.1.2.3"), "b");
  EXPECT_EQ(route("8.8.8.8"), "b");
}

TEST_F(SharedFixture, PeerRoutesMergeIntoAllowedAddressesAndRetireFlows) {
  add("a", {"100.64.0.2/32"});
  shared->set_peer_routes({{"a", {"100.64.0.2/32", "192.168.0.0/16"}}});
  EXPECT_EQ(route("192.168.1.1"), "a");
  add("b", {"100.64.0.3/32"});  // registered after the routes: gets its overlay when it has one
  shared->set_peer_routes({{"b", {"192.168.0.0/16"}}});
  EXPECT_EQ(route("192.168.1.1"), "b") << "moved";
  shared->set_peer_routes({});
  EXPECT_EQ(route("192.168.1.1"), std::nullopt) << "shrunk back to the registered addresses";
  EXPECT_EQ(route("100.64.0.2"), "a");
}

TEST_F(SharedFixture, ParkedPeerWakesOnceUntilParkedAgain) {
  add("p", {"100.64.0.2/32"});
  {
    auto filter = shared->policy_filter()->lock();
    filter->policy = allow_all("100.64.0.1");
    filter->peer_addresses = dataplane::policy_filter::PrefixMap{{"p", {"100.64.0.2/32"}}};
  }
  shared->park_peer("p");
  for (std::uint16_t port = 1; port <= 3; ++port)
    shared->handle_tun_packet(pk::udp("100.64.0.1", port, "100.64.0.2", 53));
  EXPECT_EQ(receiver->size(), 1u);
  auto event = receiver->try_recv();
  ASSERT_TRUE(event);
  ASSERT_TRUE(event->is<model::event::engine_event::PeerActivity>());
  EXPECT_EQ(event->get_if<model::event::engine_event::PeerActivity>()->peer, "p");
  shared->park_peer("p");
  shared->handle_tun_packet(pk::udp("100.64.0.1", 9, "100.64.0.2", 53));
  EXPECT_EQ(receiver->size(), 1u);
}

}  // namespace
}  // namespace orvane::virarov::dataplane::runtime::test

namespace orvane::virarov::dataplane::runtime::test {
namespace {

const PathKind kIce{model::event::path_kind::Ice{}};

// Writes `first` and then `marker` through `write`; true when the kernel side sees the marker
// first, i.e. `first` never reached the interface (ordering, not a time window, decides).
template <typename Write>
bool kept_off_the_interface(Node& node, const pk::Bytes& first, const pk::Bytes& marker,
                            Write write) {
  write(first);
  node.shared->tun_write(marker);
  const auto got = node.kernel_recv();
  return got && *got == marker;
}

// Every peer, exit node or not, speaks only for the sources the longest-prefix match would route
// to it: a covering network gives no right to a more specific one another peer owns.
TEST(PacketPaths, APeerSpeaksOnlyForSourcesRoutedToIt) {
  Node n("100.64.0.1");
  n.shared->register_peer("A", {{"10.0.0.0/8"}, {}, 0});
  n.shared->register_peer("B", {{"10.1.0.0/16"}, {}, 0});
  n.shared->register_peer("X", {{"100.64.0.8/32", "0.0.0.0/0"}, {}, 0});
  n.shared->register_peer("Z", {{"0.0.0.0/00"}, {}, 0});
  n.install_policy(
      {{"A", {"10.0.0.0/8"}}, {"B", {"10.1.0.0/16"}}, {"X", {"0.0.0.0/0"}}, {"Z", {"0.0.0.0/0"}}});
  const auto marker = pk::udp("100.64.0.2", 9, "100.64.0.1", 9);
  struct Case {
    const char* peer;
    const char* source;
    bool delivered;
  };
  const Case cases[] = {
      {"A", "10.1.2.3", false},  // inside B's more specific network
      {"B", "10.1.2.3", true},  {"A", "10.2.0.1", true}, {"B", "10.2.0.1", false},
      {"X", "10.1.2.3", false}, {"X", "8.8.8.8", true},  {"X", "100.64.0.8", true},
      {"Z", "10.1.2.3", false},  // another text of the default route is no way around
      {"Z", "8.8.8.8", false},   // a tie on the default route goes to the smaller id, as routing
  };
  std::uint16_t port = 4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " from " + c.source);
    const auto packet = pk::udp(c.source, 53, "100.64.0.1", port++);
    if (c.delivered) {
      n.shared->deliver_decapsulated(c.peer, packet);
      EXPECT_EQ(n.kernel_recv(), packet);
    } else {
      EXPECT_TRUE(kept_off_the_interface(n, packet, marker, [&](const pk::Bytes& p) {
        n.shared->deliver_decapsulated(c.peer, p);
      }));
    }
  }
  // Not addressed to our tunnel address: never written.
  EXPECT_TRUE(
      kept_off_the_interface(n, pk::udp("10.1.2.3", 53, "100.64.0.7", 1), marker,
                             [&](const pk::Bytes& p) { n.shared->deliver_decapsulated("B", p); }));
}

// A router's route to another peer's own address, as a domain answer naming it would make, takes
// neither that peer's traffic nor its source address, though the router's id sorts first.
TEST(PacketPaths, APeersOwnAddressBeatsAnotherPeersRouteToItWhateverTheIds) {
  Node n("100.64.0.1");
  n.shared->register_peer("X", {{"100.64.0.8/32"}, {}, 0});
  n.shared->register_peer("M", {{"100.64.0.5/32"}, {}, 0});
  n.install_policy({{"M", {"100.64.0.5/32"}}, {"X", {"100.64.0.8/32"}}});
  n.shared->policy_filter()->lock()->domain_route_peers = {"M"};
  n.shared->set_peer_routes({{"M", {"100.64.0.8/32", "10.5.0.1/32"}}});
  EXPECT_EQ(n.shared->route_lookup(pk::ip("100.64.0.8")), "X");
  EXPECT_EQ(n.shared->route_lookup(pk::ip("10.5.0.1")), "M");
  const auto marker = pk::udp("100.64.0.5", 9, "100.64.0.1", 9);
  EXPECT_TRUE(
      kept_off_the_interface(n, pk::udp("100.64.0.8", 53, "100.64.0.1", 4000), marker,
                             [&](const pk::Bytes& p) { n.shared->deliver_decapsulated("M", p); }));
  for (const auto& [peer, source] : {std::pair{"X", "100.64.0.8"}, std::pair{"M", "10.5.0.1"}}) {
    const auto packet = pk::udp(source, 53, "100.64.0.1", 4001);
    n.shared->deliver_decapsulated(peer, packet);
    EXPECT_EQ(n.kernel_recv(), packet) << peer;
  }
}

// The packet paths mark the single addresses routed to a peer that traffic passes through, to
// the peer or from it, and the destinations they carry to no peer (blackholed); a peer's own
// address and a network are never marked. The marks survive a change of the routes and are
// cleared by being read.
TEST(PacketPaths, TrafficMarksTheAddressesItPassesThrough) {
  Node n("100.64.0.1");
  n.shared->register_peer("M", {{"100.64.0.5/32"}, {}, 0});
  n.install_policy({{"M", {"100.64.0.5/32", "10.5.0.0/16"}}});
  n.shared->policy_filter()->lock()->domain_route_peers = {"M"};
  n.shared->set_peer_routes(
      {{"M", {"10.5.0.1/32", "10.5.0.2/32", "10.5.0.3/32", "10.6.0.0/16"}}});
  n.shared->handle_tun_packet(pk::udp("100.64.0.1", 4000, "10.5.0.1", 443));
  n.shared->handle_tun_packet(pk::udp("100.64.0.1", 4000, "10.6.1.1", 443));
  n.shared->handle_tun_packet(pk::udp("100.64.0.1", 4000, "100.64.0.5", 443));
  n.shared->handle_tun_packet(pk::udp("100.64.0.1", 4000, "10.9.9.9", 443));
  n.shared->deliver_decapsulated("M", pk::udp("10.5.0.2", 443, "100.64.0.1", 4001));
  // Its route then leaves, and its mark with it.
  n.shared->deliver_decapsulated("M", pk::udp("10.5.0.3", 443, "100.64.0.1", 4001));
  // A change of the routes keeps the marks of the routes that stay.
  n.shared->set_peer_routes({{"M", {"10.5.0.1/32", "10.5.0.2/32", "10.6.0.0/16"}}});
  const std::vector<net::IpAddress> used{pk::ip("10.5.0.1"), pk::ip("10.5.0.2"),
                                         pk::ip("10.9.9.9")};
  EXPECT_EQ(n.shared->take_used_addresses(), used);
  EXPECT_TRUE(n.shared->take_used_addresses().empty());
}

TEST(PacketPaths, NoPathFallsBackToAnother) {
  Node n("100.64.0.1");
  auto receiver = udp::UdpDataDriver::bind(*net::SocketAddress::parse("127.0.0.1:0"),
                                           peer::socket::noop_protect());
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(receiver->socket()->set_read_timeout(std::chrono::seconds(10)));
  ASSERT_TRUE(receiver->socket()->set_nonblocking(false));
  const pk::Bytes relayed = {4, 0, 0, 0, 1}, marker = {4, 0, 0, 0, 2};
  // The relay path without a relay adapter drops the datagram; it is not sent directly instead.
  n.shared->send_via("p", PathKind{model::event::path_kind::Relay{}}, receiver->local_addr(),
                     relayed);
  n.shared->send_via("p", kIce, receiver->local_addr(), marker);
  std::vector<std::uint8_t> buffer(100);
  const auto got = receiver->recv_from(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(pk::Bytes(buffer.begin(), buffer.begin() + std::ptrdiff_t(got->len)), marker);
}

TEST(PacketPaths, AParkedPeerRetriesItsWakeWhenTheEngineQueueWasFull) {
  auto authority = std::make_shared<orvane::virarov::dataplane::policy_filter::FilterAuthority>();
  auto [h, events] = engine::make_engine_handle(1, authority);
  DataPlaneShared shared(make_handles(), nullptr, peer::tunnel::generate_keypair().private_key, h,
                         authority->filter(), peer::socket::noop_protect());
  shared.register_peer("p", {{"100.64.0.2/32"}, {}, 0});
  {
    auto filter = shared.policy_filter()->lock();
    filter->policy = allow_all("100.64.0.1");
    filter->peer_addresses = dataplane::policy_filter::PrefixMap{{"p", {"100.64.0.2/32"}}};
  }
  shared.park_peer("p");
  ASSERT_TRUE(h.try_send(model::event::engine_event::PeerActivity{"other"}));  // the queue is full
  shared.egress_to_peer("p", pk::udp("100.64.0.1", 1, "100.64.0.2", 53));
  ASSERT_EQ(events.try_recv()->get_if<model::event::engine_event::PeerActivity>()->peer, "other");
  shared.egress_to_peer("p", pk::udp("100.64.0.1", 1, "100.64.0.2", 53));
  const auto wake = events.try_recv();
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->get_if<model::event::engine_event::PeerActivity>()->peer, "p");
  // A packet the filter refuses never reaches the parked-peer logic.
  shared.park_peer("p");
  shared.egress_to_peer("p", pk::udp("100.64.0.9", 1, "100.64.0.2", 53));
  EXPECT_FALSE(events.try_recv());
}

TEST(PacketPaths, EndpointChangesKeepOrRecreateTheTunnel) {
  Node a("100.64.0.1"), b("100.64.0.2");
  pair_direct(a, b);
  a.start();
  b.start();
  a.kernel_send(pk::echo(a.address, b.address, false, 1, 1));
  ASSERT_TRUE(b.kernel_recv());
  ASSERT_TRUE(a.shared->handshake_completed(b.id));
  // Same key, new remote: the session stays (the handshake time survives).
  ASSERT_TRUE(a.shared->set_wg_endpoint(b.id, kIce, b.udp_address(), std::nullopt));
  EXPECT_TRUE(a.shared->handshake_completed(b.id));
  // A pre-shared key appears: the tunnel is made anew, without a session.
  Key32 psk{};
  psk[0] = 1;
  ASSERT_TRUE(a.shared->set_wg_endpoint(b.id, kIce, b.udp_address(), psk));
  EXPECT_FALSE(a.shared->handshake_completed(b.id));
  EXPECT_EQ(a.shared->set_wg_endpoint("nobody", kIce, b.udp_address(), std::nullopt).error(),
            "no WG material registered for peer");
}

// The egress path decides under "policy" and sends after releasing it. A send that waits (here
// on the socket lookup, as a congested relay would) holds up neither a map install nor the
// filter, and the datagram still leaves once the send can go on.
TEST(PacketPaths, TheEgressSendWaitsWithoutThePolicyLock) {
  Node a("100.64.0.1"), b("100.64.0.2");
  pair_direct(a, b);
  a.start();
  b.start();
  a.kernel_send(pk::echo(a.address, b.address, false, 1, 1));
  ASSERT_TRUE(b.kernel_recv());
  const auto flows_before = a.shared->policy_filter()->lock()->flows.size();
  const auto packet = pk::udp(a.address, 7777, b.address, 53);

  std::optional<HandlesLock::Guard> held(a.handles->lock());
  std::thread sender([&] { a.shared->egress_to_peer(b.id, packet); });
  // An authority update: it gets "policy" once the sender's decision (a new flow) is made.
  std::promise<void> installed;
  std::thread installer([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (a.shared->policy_filter()->lock()->flows.size() > flows_before) {
        installed.set_value();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto in_time = installed.get_future().wait_for(std::chrono::seconds(20));
  held.reset();
  sender.join();
  installer.join();
  EXPECT_EQ(in_time, std::future_status::ready) << "the send held \"policy\" while it waited";
  EXPECT_EQ(b.kernel_recv(), packet);
}

// Datagrams leave in the order of their decisions: while one caller sends, later ones queue
// behind it and go with its drain; past the queue's capacity the newest is dropped.
TEST(EgressQueue, SendsInDecisionOrderAndDropsPastItsCapacity) {
  EgressQueue queue;
  const PathKind ice = kIce;
  const auto remote = *net::SocketAddress::parse("127.0.0.1:9");
  std::vector<std::string> sent;
  const auto send = [&](std::string_view peer, const PathKind&, const net::SocketAddress&,
                        std::span<const std::uint8_t> datagram) {
    sent.push_back(std::string(peer) + ":" + std::to_string(datagram.size()));
  };
  const std::vector<std::uint8_t> one(1), two(2);
  const auto first = queue.offer("a", ice, remote, one);
  ASSERT_EQ(first, EgressQueue::Handoff::SendNow);
  // Decided after "a" but finished before its sender got to it: left to that sender.
  const auto second = queue.offer("b", ice, remote, two);
  ASSERT_EQ(second, EgressQueue::Handoff::Queued);
  queue.finish(second, "b", ice, remote, two, send);
  EXPECT_TRUE(sent.empty());
  for (std::size_t i = 1; i < EgressQueue::kCapacity; ++i)
    ASSERT_EQ(queue.offer("c", ice, remote, one), EgressQueue::Handoff::Queued);
  EXPECT_EQ(queue.offer("d", ice, remote, one), EgressQueue::Handoff::Dropped);
  queue.finish(first, "a", ice, remote, one, send);
  ASSERT_EQ(sent.size(), EgressQueue::kCapacity + 1);
  EXPECT_EQ(sent[0], "a:1");
  EXPECT_EQ(sent[1], "b:2");
  EXPECT_EQ(sent.back(), "c:1");
  EXPECT_EQ(queue.size(), 0u);
  // Nobody sends now: the next decision sends at once.
  EXPECT_EQ(queue.offer("e", ice, remote, one), EgressQueue::Handoff::SendNow);
}

}  // namespace
}  // namespace orvane::virarov::dataplane::runtime::test
