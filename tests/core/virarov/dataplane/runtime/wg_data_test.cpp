/*
 * Carries datagrams by hand between two data planes to check which ones get through. Peers are set
 * up with keys, allowed inner addresses and an active path; a handshake must then complete before
 * packets can be sealed on one side and opened on the other. The receiving side first compares the
 * arrival path with the active one, then decrypts, then checks the inner source address. A
 * separate lookup maps a remote endpoint back to the peer whose ICE path uses it.
 */
#include "core/virarov/dataplane/runtime/wg_data.h"

#include <gtest/gtest.h>

#include "tests/core/virarov/dataplane/support/packets.h"

namespace orvane::virarov::dataplane::wg_data {
namespace {

namespace pk = test::packets;

const PathKind kIce{model::event::path_kind::Ice{}};
const PathKind kRelay{model::event::path_kind::Relay{}};
// The URL id is the same default in each result, so two of these differ in generation alone.
PathKind turn(std::uint64_t generation) {
  return PathKind{model::event::path_kind::Turn{model::TurnUrlId{}, generation}};
}
const auto kRemoteA = *net::SocketAddress::parse("198.18.0.1:1000");
const auto kRemoteB = *net::SocketAddress::parse("198.18.0.2:2000");

// Two data planes, "a" and "b", each knowing the other, joined by hand: the test carries every
// datagram, so nothing depends on sockets or time.
struct PairFixture : ::testing::Test {
  // Each side gets its own private key and the other's public key; the address list says which
  // inner sources that peer may use. The checks are EXPECT because a constructor cannot use
  // ASSERT, which returns.
  PairFixture() {
    ka = peer::tunnel::generate_keypair();
    kb = peer::tunnel::generate_keypair();
    EXPECT_TRUE(
        a.upsert_peer("b", ka.private_key, kb.public_key, std::nullopt, 1, {"100.64.0.2/32"}));
    EXPECT_TRUE(
        b.upsert_peer("a", kb.private_key, ka.public_key, std::nullopt, 2, {"100.64.0.1/32"}));
    EXPECT_TRUE(a.set_active_path("b", {kIce, kRemoteB, false}));
    EXPECT_TRUE(b.set_active_path("a", {kIce, kRemoteA, false}));
  }
  // Runs the handshake from a to b; returns whether both sides completed it.
  bool handshake() {
    auto init = a.force_handshake("b");
    // Two layers are tested: the call itself may fail, or it may succeed with no datagram to send.
    if (!init || !*init) return false;
    auto response = b.decapsulate("a", kIce, (*init)->datagram);
    if (!response || response->to_network.size() != 1) return false;
    auto done = a.decapsulate("b", kIce, response->to_network[0]);
    if (!done) return false;
    // The initiator's first transport message confirms the session to the responder.
    auto keepalive = a.encapsulate("b", std::span<const std::uint8_t>{});
    if (!keepalive || !*keepalive) return false;
    auto confirmed = b.decapsulate("a", kIce, (*keepalive)->second);
    return confirmed && b.time_since_last_handshake("a") && a.time_since_last_handshake("b");
  }
  // Each call yields a fresh datagram with its own counter. Seal again for each delivery, since a
  // repeated datagram would be refused as a replay.
  std::vector<std::uint8_t> seal(const pk::Bytes& packet) {
    auto sealed = a.encapsulate("b", packet);
    EXPECT_TRUE(sealed && *sealed);
    return (*sealed)->second;
  }
  wg::KeyPair ka, kb;
  WgDataPlane a, b;
};

TEST_F(PairFixture, DatagramsOnlyPassOnTheActivePath) {
  ASSERT_TRUE(handshake());
  const auto packet = pk::udp("100.64.0.1", 1, "100.64.0.2", 2);
  struct Case {
    const char* name;
    ActivePath path;
    PathKind arrival;
    bool delivered;
  };
  // The arrival must match the active path in kind and, for TURN, in generation: turn(4) is
  // dropped while turn(5) is active. A paused relay drops even a matching arrival.
  const Case cases[] = {
      {"ice on ice", {kIce, kRemoteA, false}, kIce, true},
      {"relay path, ice arrival", {kRelay, kRemoteA, false}, kIce, false},
      {"relay on relay", {kRelay, kRemoteA, false}, kRelay, true},
      {"relay paused", {kRelay, kRemoteA, true}, kRelay, false},
      {"turn, older generation", {turn(5), kRemoteA, false}, turn(4), false},
      {"turn, same generation", {turn(5), kRemoteA, false}, turn(5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only b's path changes. a stays on ICE and can go on sealing, and the arrival kind is simply
    // an argument.
    ASSERT_TRUE(b.set_active_path("a", c.path));
    const auto rx_before = b.link_stats("a")->rx_bytes;
    const auto result = b.decapsulate("a", c.arrival, seal(packet));
    // A datagram from the wrong path is dropped quietly: the call succeeds with nothing to deliver
    // or send.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->to_tunnel.has_value(), c.delivered);
    if (c.delivered) {
      EXPECT_EQ(*result->to_tunnel, packet);
    } else {
      EXPECT_TRUE(result->to_network.empty());
      // An unchanged byte count shows that the drop came before the datagram reached the tunnel.
      EXPECT_EQ(b.link_stats("a")->rx_bytes, rx_before) << "the tunnel was touched";
    }
  }
  // Pausing only applies to a relay path, and resuming lets datagrams through again.
  ASSERT_TRUE(b.set_active_path("a", {kRelay, kRemoteA, false}));
  b.set_relay_inbound_paused("a", true);
  EXPECT_FALSE(b.decapsulate("a", kRelay, seal(packet))->to_tunnel);
  b.set_relay_inbound_paused("a", false);
  EXPECT_TRUE(b.decapsulate("a", kRelay, seal(packet))->to_tunnel);
}

TEST_F(PairFixture, CryptokeyRoutingDropsUnparseableAndForeignInnerSources) {
  ASSERT_TRUE(handshake());
  // 0x45 announces a header of 5 words, 20 bytes, so 19 bytes is one short.
  pk::Bytes short_v4(19, 0);
  short_v4[0] = 0x45;
  // Exactly one IPv6 header long, with an all-zero source that the IPv4-only allowed list cannot
  // cover.
  const pk::Bytes forty_v6 = [] {
    pk::Bytes p(40, 0);
    p[0] = 0x60;
    return p;
  }();
  struct Case {
    const char* name;
    pk::Bytes packet;
    bool delivered;
  };
  const Case cases[] = {
      {"allowed source", pk::udp("100.64.0.1", 1, "100.64.0.2", 2), true},
      {"source outside allowed addresses", pk::udp("100.64.0.9", 1, "100.64.0.2", 2), false},
      {"IPv4 of 19 bytes", short_v4, false},
      {"IPv6 source outside", forty_v6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine may refuse a malformed inner packet itself; either way nothing is delivered.
    const auto result = b.decapsulate("a", kIce, seal(c.packet));
    EXPECT_EQ(result && result->to_tunnel.has_value(), c.delivered);
  }
  b.set_allowed_ips("a", {"100.64.0.0/24"});
  EXPECT_TRUE(b.decapsulate("a", kIce, seal(pk::udp("100.64.0.9", 1, "100.64.0.2", 2)))->to_tunnel);
}

TEST_F(PairFixture, UnknownPeersAndPeersWithoutPathProduceNothing) {
  // An unknown peer is an error, unlike the known peer without a path below, where the call
  // succeeds and the result is empty.
  EXPECT_FALSE(a.encapsulate("nobody", pk::Bytes{1}));
  EXPECT_FALSE(a.decapsulate("nobody", kIce, pk::Bytes{1}));
  EXPECT_EQ(a.force_handshake("nobody").error().to_string(), "unknown peer nobody");
  a.clear_active_path("b");
  EXPECT_TRUE(a.update_timers().empty());
  const auto sealed = a.encapsulate("b", pk::udp("100.64.0.1", 1, "100.64.0.2", 2));
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(*sealed) << "no path: nothing to send";
}

TEST_F(PairFixture, EndpointIndexFollowsPathChanges) {
  EXPECT_EQ(*a.ice_peer_for(kRemoteB), "b");
  EXPECT_EQ(*a.ice_peer_for(kRemoteA), "b") << "the only ICE peer takes a roaming datagram";
  const auto kc = peer::tunnel::generate_keypair();
  // The second peer reuses ka because both peers belong to the same local side, a.
  ASSERT_TRUE(a.upsert_peer("c", ka.private_key, kc.public_key, std::nullopt, 3, {}));
  ASSERT_TRUE(a.set_active_path("c", {kIce, kRemoteB, false}));
  EXPECT_EQ(*a.ice_peer_for(kRemoteB), "b") << "two peers on one endpoint: the first id";
  EXPECT_EQ(a.ice_peer_for(kRemoteA), nullptr) << "two ICE peers: a stranger matches neither";
  // Moving b to the relay takes it out of the ICE lookup, so the shared endpoint now resolves to
  // c.
  ASSERT_TRUE(a.set_active_path("b", {kRelay, kRemoteB, false}));
  EXPECT_EQ(*a.ice_peer_for(kRemoteB), "c");
  a.remove_peer("c");
  // With c removed and b on the relay no ICE peer is left, so even the fallback for a roaming
  // datagram finds nobody.
  EXPECT_EQ(a.ice_peer_for(kRemoteB), nullptr);
}

}  // namespace
}  // namespace orvane::virarov::dataplane::wg_data
