/*
 * Sends built packets through the policy filter and checks which pass, along with the flow table
 * and the peer address index it relies on. In the fixture tests, out and in hand a packet to
 * filter.check together with the peer and a clock that the tests move by hand. A new packet that
 * passes leaves a flow, and later packets, replies and ICMP errors are judged against it. Order
 * therefore matters within a test, since a check can add, refresh, replace or remove flows. Header
 * parsing, removal from the table and the index also have tests of their own.
 */
#include "core/virarov/dataplane/filter/policy_filter.h"

#include <gtest/gtest.h>

#include "tests/core/virarov/dataplane/support/packets.h"

namespace orvane::virarov::dataplane::policy_filter {
namespace {

namespace pk = test::packets;
using namespace std::chrono_literals;
using model::netmap::CompiledRule;
using model::netmap::RuleDirection;
using model::netmap::RuleProtocol;
using model::netmap::RuleVerdict;

constexpr auto E = Direction::Egress;
constexpr auto I = Direction::Ingress;
constexpr const char* kLocal = "100.64.0.1";
constexpr const char* kB = "100.64.0.2";  // peer "B"'s own address
constexpr const char* kA = "100.64.0.3";  // peer "A"'s own address

// Inbound: TCP 22 from everyone; outbound: UDP 53 only.
model::netmap::CompiledPolicy policy(std::string_view local = kLocal) {
  model::netmap::CompiledPolicy p;
  // The local address also selects the family: the IPv6 parts of the tests install the same rules
  // with fd00::1.
  p.local_address = pk::ip(local);
  p.rules.push_back({RuleDirection::Inbound,
                     RuleVerdict::Accept,
                     RuleProtocol::Tcp,
                     model::netmap::PortRange{22, 22},
                     {}});
  p.rules.push_back({RuleDirection::Outbound,
                     RuleVerdict::Accept,
                     RuleProtocol::Udp,
                     model::netmap::PortRange{53, 53},
                     {}});
  return p;
}

struct FilterFixture : ::testing::Test {
  FilterFixture() {
    filter.policy = policy();
    // Each peer owns one host address. A packet for any other remote needs an entry in
    // route_owners, which starts out empty.
    filter.peer_addresses = PrefixMap{{"A", {"100.64.0.3/32"}}, {"B", {"100.64.0.2/32"}}};
  }
  // The peer is the far end in both helpers: the receiver of an outgoing packet and the sender of
  // an incoming one.
  Verdict out(const pk::Bytes& p, std::string_view peer = "B") {
    return filter.check(peer, p, E, now);
  }
  Verdict in(const pk::Bytes& p, std::string_view peer = "B") {
    return filter.check(peer, p, I, now);
  }
  PolicyFilter filter;
  Instant now = Instant{} + 1h;
};

constexpr auto P = Verdict::Pass;
constexpr auto D = Verdict::Drop;

TEST(IpPayload, RefusesOptionsFragmentsAndUnsupportedExtensionHeaders) {
  auto base = pk::udp(kLocal, 1000, kB, 53);
  auto with = [&](auto edit) {
    // Each edit works on a fresh copy, so a case differs from the valid packet by its own change
    // alone.
    auto p = base;
    edit(p);
    return p;
  };
  // Builds an IPv6 packet with ext placed between the fixed 40-byte header and the UDP part.
  // first_next overwrites the next-header byte, so the caller's ext must itself lead on to 17,
  // UDP, where the chain is meant to be valid.
  auto v6 = [](std::uint8_t first_next, pk::Bytes ext) {
    auto t = pk::udp("fd00::1", 1, "fd00::2", 2);
    pk::Bytes p(t.begin(), t.begin() + 40);
    p[6] = first_next;
    p.insert(p.end(), ext.begin(), ext.end());
    p.insert(p.end(), t.begin() + 40, t.end());
    // The payload length is set to match the inserted headers; otherwise a case could fail for its
    // length and not for its header.
    pk::put16(p, 4, std::uint16_t(p.size() - 40));
    return p;
  };
  // Hop-by-hop then destination options, carrying a router alert and padding, then UDP.
  const pk::Bytes hop = {60, 0, 5, 2, 0, 0, 1, 0};
  // The first byte of each header names what follows: 60 leads from hop to dst, and 17 from dst to
  // UDP.
  const pk::Bytes dst = {17, 0, 1, 4, 0, 0, 0, 0};
  auto nine = v6(60, {});
  struct Case {
    const char* name;
    pk::Bytes packet;
    bool parses;
  };
  const Case cases[] = {
      {"plain IPv4", base, true},
      {"don't-fragment allowed", with([](auto& p) { p[6] = 0x40; }), true},
      {"IPv4 options", with([](auto& p) {
         p[0] = 0x46;
         // The header now claims 6 words, so 4 bytes are added and the total length is updated.
         // The lengths agree, and the options are the only reason left to refuse it.
         p.insert(p.begin() + 20, 4, 0);
         pk::put16(p, 2, std::uint16_t(p.size()));
       }),
       false},
      {"more fragments", with([](auto& p) { p[6] = 0x20; }), false},
      {"fragment offset", with([](auto& p) { p[7] = 1; }), false},
      {"reserved flag", with([](auto& p) { p[6] = 0x80; }), false},
      {"header length 4 words", with([](auto& p) { p[0] = 0x44; }), false},
      {"trailing bytes", with([](auto& p) { p.push_back(0); }), false},
      {"truncated", with([](auto& p) { p.pop_back(); }), false},
      {"empty", {}, false},
      {"version 5", with([](auto& p) { p[0] = 0x55; }), false},
      {"IPv6 hop-by-hop + dest options",
       v6(0,
          [&] {
            auto e = hop;
            e.insert(e.end(), dst.begin(), dst.end());
            return e;
          }()),
       true},
      {"IPv6 fragment header", v6(44, {17, 0, 0, 0, 0, 0, 0, 0}), false},
      {"IPv6 routing header", v6(43, {17, 0, 0, 0, 0, 0, 0, 0}), false},
      {"IPv6 ESP", v6(50, {}), false},
      {"IPv6 AH", v6(51, {}), false},
      {"IPv6 unknown option", v6(0, {17, 0, 7, 2, 0, 0, 1, 0}), false},
      {"ICMPv4 inside IPv6",
       [] {
         auto p = pk::echo("fd00::1", "fd00::2", false, 1, 1);
         // Next header 1 is ICMP for IPv4, which doesn't belong in an IPv6 packet.
         p[6] = 1;
         return p;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ip_payload(c.packet, false).has_value(), c.parses);
  }
  // Nine option headers in a row are more than the walk takes.
  pk::Bytes chain;
  // Headers 0 to 7 point to another options header and header 8 points to UDP. The chain is
  // complete, so only its number of headers can make it fail.
  for (int i = 0; i < 9; ++i)
    chain.insert(chain.end(), {std::uint8_t(i == 8 ? 17 : 60), 0, 1, 4, 0, 0, 0, 0});
  EXPECT_FALSE(ip_payload(v6(60, chain), false));
  (void)nine;
}

TEST_F(FilterFixture, FailsClosedBeforeAPolicyAndAfterBlock) {
  PolicyFilter fresh;
  // With the peers known, the missing policy is the only difference from the fixture's filter.
  fresh.peer_addresses = filter.peer_addresses;
  EXPECT_EQ(fresh.check("B", pk::udp(kLocal, 1000, kB, 53), E, now), D);

  ASSERT_EQ(out(pk::udp(kLocal, 1000, kB, 53)), P);
  // Gives block() a route owner to clear, so that the empty check below means something.
  filter.route_owners["B"] = {"10.0.0.0/8"};
  filter.block();
  EXPECT_EQ(out(pk::udp(kLocal, 1000, kB, 53)), D);
  EXPECT_EQ(in(pk::udp(kB, 53, kLocal, 1000)), D);
  EXPECT_TRUE(filter.flows.empty());
  EXPECT_TRUE(filter.route_owners.empty());
  filter.policy = policy();  // a blocked filter stays closed whatever is installed later
  EXPECT_EQ(out(pk::udp(kLocal, 1000, kB, 53)), D);
}

TEST_F(FilterFixture, TcpConnectionFromSynToReset) {
  // The inbound rules allow only port 22, so the responder side must ride on our flow.
  EXPECT_EQ(in(pk::tcp(kB, 4000, kLocal, 80, 500, 0, pk::kSyn)), D);
  // SYN together with FIN is refused even from our side, where a plain SYN passes, and it must
  // leave no flow behind.
  EXPECT_EQ(out(pk::tcp(kLocal, 4000, kB, 80, 100, 0, pk::kSyn | pk::kFin)), D);
  EXPECT_TRUE(filter.flows.empty());

  // No outbound rule covers TCP port 80, yet a new outgoing connection passes. The flow only
  // records what the rules say, and that counts once the flow is revoked.
  ASSERT_EQ(out(pk::tcp(kLocal, 4000, kB, 80, 100, 0, pk::kSyn)), P);
  EXPECT_FALSE(filter.flows[0].outbound_allowed);  // recorded, yet the SYN passed
  EXPECT_EQ(out(pk::tcp(kLocal, 4000, kB, 80, 100, 0, pk::kSyn)), P) << "retransmitted SYN";
  // The SYN used sequence number 100, so the only right acknowledgement is 101. The refused 999
  // must not harm the flow, since the correct answer has to pass next.
  EXPECT_EQ(in(pk::tcp(kB, 80, kLocal, 4000, 900, 999, pk::kSyn | pk::kAck)), D) << "bad ack";
  EXPECT_EQ(in(pk::tcp(kB, 80, kLocal, 4000, 900, 101, pk::kSyn | pk::kAck)), P);
  EXPECT_EQ(in(pk::tcp(kB, 80, kLocal, 4000, 900, 101, pk::kSyn | pk::kAck)), P) << "resent";
  // The peer's SYN used number 900, so acknowledging 901 completes the handshake.
  EXPECT_EQ(out(pk::tcp(kLocal, 4000, kB, 80, 101, 901, pk::kAck)), P);
  EXPECT_EQ(filter.flows[0].state, FlowState::TcpEstablished);
  EXPECT_EQ(in(pk::tcp(kB, 80, kLocal, 4000, 900, 101, pk::kSyn | pk::kAck)), P)
      << "an exact SYN-ACK retransmission still passes after the handshake";
  // The same flags and acknowledgement as the accepted SYN-ACK, but sequence 901 instead of 900,
  // so it isn't a retransmission.
  EXPECT_EQ(in(pk::tcp(kB, 80, kLocal, 4000, 901, 101, pk::kAck | pk::kSyn)), D) << "new SYN-ACK";
  // Both sides jump far ahead, here from 901 to 7000 and below from 101 to 5000, and still pass:
  // such gaps don't break an established flow.
  EXPECT_EQ(in(pk::tcp(kB, 80, kLocal, 4000, 7000, 101, pk::kAck, 100)), P);
  EXPECT_EQ(out(pk::tcp(kLocal, 4000, kB, 80, 5000, 901, pk::kAck, 10)), P);
  // A reset removes the flow at once, with no closing period.
  EXPECT_EQ(in(pk::tcp(kB, 80, kLocal, 4000, 7000, 101, pk::kRst)), P);
  EXPECT_TRUE(filter.flows.empty());
  EXPECT_EQ(in(pk::tcp(kB, 80, kLocal, 4000, 7000, 101, pk::kAck, 10)), D);
  // Only a SYN can open a TCP flow here; a packet from the middle of a stream is refused even on
  // the way out.
  EXPECT_EQ(out(pk::tcp(kLocal, 4000, kB, 80, 5000, 901, pk::kAck, 10)), D);
}

TEST_F(FilterFixture, FinExchangeKeepsTheFlowUntilItsClosingTimeout) {
  // This time the peer opens the connection, to port 22, which the inbound rule allows.
  ASSERT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 10, 0, pk::kSyn)), P);
  ASSERT_EQ(out(pk::tcp(kLocal, 22, kB, 5000, 70, 11, pk::kSyn | pk::kAck)), P);
  ASSERT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 11, 71, pk::kAck)), P);
  // The 5 bytes take numbers 11 to 15 and the FIN takes 16, so the peer's stream ends at 17. The
  // next checks are measured against that end.
  ASSERT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 11, 71, pk::kAck | pk::kFin, 5)), P);
  EXPECT_EQ(filter.flows[0].state, FlowState::TcpClosingInitFinSeen);
  EXPECT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 11, 71, pk::kAck, 5)), P) << "resent data";
  // Data from 12 with 5 bytes reaches 17, one past the last data byte that the FIN allows (11 + 5
  // = 16).
  EXPECT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 12, 71, pk::kAck, 5)), D) << "beyond its FIN";
  // This FIN would end the stream at 12 + 5 + 1 = 18, not at the recorded 17.
  EXPECT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 12, 71, pk::kAck | pk::kFin, 5)), D)
      << "a second FIN with another end";
  EXPECT_EQ(out(pk::tcp(kLocal, 22, kB, 5000, 71, 18, pk::kAck | pk::kFin)), P);
  // An empty ACK at 17 lies exactly at the end of the peer's stream, so it still passes.
  EXPECT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 17, 72, pk::kAck)), P);
  EXPECT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 17, 72, pk::kAck | pk::kSyn)), D);
  ASSERT_EQ(filter.flows.size(), 1u);
  // One second short of the 240 s closing timeout. The packet that passes here restarts the count.
  now += 239s;
  EXPECT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 17, 72, pk::kAck)), P);
  // The full 240 s have gone by since the last accepted packet, and reaching the limit already
  // counts as expired.
  now += 240s;
  EXPECT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 17, 72, pk::kAck)), D);
}

TEST_F(FilterFixture, IdleTimeoutsPerState) {
  struct Case {
    const char* name;
    std::chrono::seconds survives;
  };
  // UDP 30 s; established TCP 3 h.
  ASSERT_EQ(out(pk::udp(kLocal, 1000, kB, 53)), P);
  ASSERT_EQ(out(pk::tcp(kLocal, 4000, kB, 80, 100, 0, pk::kSyn)), P);
  ASSERT_EQ(in(pk::tcp(kB, 80, kLocal, 4000, 900, 101, pk::kSyn | pk::kAck)), P);
  ASSERT_EQ(out(pk::tcp(kLocal, 4000, kB, 80, 101, 901, pk::kAck)), P);
  // The reply arrives one second before the UDP limit and refreshes the flow, so the next step is
  // measured from here.
  now += 29s;
  EXPECT_EQ(in(pk::udp(kB, 53, kLocal, 1000)), P);
  // Exactly 30 s of silence is enough to expire the flow.
  now += 30s;
  EXPECT_EQ(in(pk::udp(kB, 53, kLocal, 1000)), D);
  // The clock has already moved 59 s since the last TCP packet, so this brings the silence to
  // 10,799 s, one second under 3 h.
  now += 10'799s - 59s;
  EXPECT_EQ(in(pk::tcp(kB, 80, kLocal, 4000, 901, 101, pk::kAck, 1)), P);
  // Measured from the packet just accepted, this is exactly 3 h, and the flow is gone.
  now += 10'800s;
  EXPECT_EQ(in(pk::tcp(kB, 80, kLocal, 4000, 902, 101, pk::kAck, 1)), D);
}

TEST_F(FilterFixture, EchoRepliesMatchOneOfTheLastFourRequests) {
  // Five requests go out on one flow that remembers four, which leaves sequence numbers 2 to 5.
  for (std::uint16_t seq = 1; seq <= 5; ++seq)
    ASSERT_EQ(out(pk::echo(kLocal, kB, false, 7, seq)), P);
  EXPECT_EQ(in(pk::echo(kB, kLocal, true, 7, 1)), D) << "pushed out of the ring";
  EXPECT_EQ(in(pk::echo(kB, kLocal, true, 7, 2)), P);
  EXPECT_EQ(in(pk::echo(kB, kLocal, true, 7, 5)), P);
  // The flow exists, but no request 6 was sent: a matching identifier alone isn't enough.
  EXPECT_EQ(in(pk::echo(kB, kLocal, true, 7, 6)), D);
  EXPECT_EQ(in(pk::echo(kB, kLocal, true, 8, 5)), D) << "no flow for another identifier";
  EXPECT_EQ(in(pk::echo(kB, kLocal, false, 9, 1)), D) << "inbound rules carry no ICMP";
}

TEST_F(FilterFixture, FullTableRefusesNewFlowsAndKeepsExistingOnes) {
  // Source ports repeat after 60,000 flows, so the remaining ones go to A. Peer and address keep
  // the flows distinct, as long as kMaxFlows is at most 120,000.
  for (std::uint32_t i = 0; i < PolicyFilter::kMaxFlows; ++i)
    ASSERT_EQ(out(pk::udp(kLocal, std::uint16_t(1 + i % 60000), i < 60000 ? kB : kA, 53),
                  i < 60000 ? "B" : "A"),
              P);
  ASSERT_EQ(filter.flows.size(), PolicyFilter::kMaxFlows);
  // The filling loop stops at port 60000, so 65000 can't match an existing flow and needs a new
  // entry.
  EXPECT_EQ(out(pk::udp(kLocal, 65000, kB, 53)), D);
  EXPECT_EQ(in(pk::udp(kB, 53, kLocal, 17)), P) << "an existing flow continues";
  // This passes the 30 s UDP timeout for all the entries. The next new flow triggers the sweep,
  // and the table ends up holding that flow alone.
  now += 31s;
  EXPECT_EQ(out(pk::udp(kLocal, 65000, kB, 53)), P) << "the sweep made room";
  EXPECT_EQ(filter.flows.size(), 1u);
}

TEST_F(FilterFixture, RoutedRemotesNeedAnOwnedUnshadowedRoute) {
  filter.route_owners = {{"B", {"0.0.0.0/0", "100.64.0.0/16", "192.168.0.0/16"}}};
  filter.peer_networks = {{"B", {"192.168.0.0/16"}}};
  // Another peer's own address through a covering route: shadowed.
  EXPECT_EQ(out(pk::udp(kLocal, 1, kA, 53)), D);
  // No peer has an address of its own in this range, so B's route decides.
  EXPECT_EQ(out(pk::udp(kLocal, 1, "192.168.1.1", 53)), P);
  // A default route needs an explicit default network; a domain route is not enough.
  filter.domain_route_peers = {"B"};
  EXPECT_EQ(out(pk::udp(kLocal, 1, "8.8.8.8", 53)), D);
  // This one entry turns the same packet from drop to pass.
  filter.peer_networks["B"].push_back("0.0.0.0/0");
  EXPECT_EQ(out(pk::udp(kLocal, 1, "8.8.8.8", 53)), P);
  EXPECT_EQ(out(pk::udp(kLocal, 1, "8.8.8.8", 53), "A"), D) << "A owns no route";
  EXPECT_EQ(out(pk::udp("100.64.0.9", 1, kB, 53)), D) << "not our local address";

  // The route moves to A: B's flows into it retire.
  filter.route_owners = {{"A", {"192.168.0.0/16"}}};
  filter.peer_networks = {{"A", {"192.168.0.0/16"}}};
  // Retiring compares the flows with the current owners, so it has to run after the maps are
  // replaced.
  filter.retire_unowned_flows();
  for (const auto& flow : filter.flows) EXPECT_NE(flow.peer, "B") << "flow kept";
  EXPECT_EQ(out(pk::udp(kLocal, 1, "192.168.1.1", 53), "A"), P);
}

// A route to another peer's own address, as a domain answer naming it would make, takes it
// from that peer whatever the ids ("A" sorts before "B").
TEST_F(FilterFixture, APeersOwnAddressBeatsAnotherPeersEqualRouteWhateverTheIds) {
  // A's first route is exactly B's own address, with the same length of 32. The second belongs to
  // nobody else and serves as the control.
  filter.route_owners = {{"A", {"100.64.0.2/32", "10.5.0.1/32"}}};
  filter.domain_route_peers = {"A"};
  EXPECT_EQ(out(pk::udp(kLocal, 1, kB, 53), "A"), D);
  // The same holds for incoming packets: A can't send from B's address, even to the port that the
  // inbound rule opens to everyone.
  EXPECT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 100, 0, pk::kSyn), "A"), D);
  // A domain route is enough for a single host, without an entry in peer_networks, unlike the
  // default route in the test above.
  EXPECT_EQ(out(pk::udp(kLocal, 1, "10.5.0.1", 53), "A"), P);
  EXPECT_EQ(out(pk::udp(kLocal, 1, kB, 53), "B"), P);
}

TEST_F(FilterFixture, PathMtuMessagesMustQuoteARecentPacketOfALiveFlow) {
  const auto sent = pk::udp(kLocal, 1000, kB, 53, 100, 0x1234);
  ASSERT_EQ(out(sent), P);
  const auto frag_needed = [&](const pk::Bytes& quoted) {
    // ICMP type 3 code 4 is "fragmentation needed", the IPv4 path-MTU message.
    return pk::icmp_error(kB, kLocal, 3, 4, quoted);
  };
  // The quote holds the IPv4 and UDP headers (20 + 8 bytes) and 8 payload bytes of 100. The
  // packet's length must therefore come from the quoted header and not from the number of bytes
  // quoted.
  pk::Bytes head(sent.begin(), sent.begin() + 28 + 8);  // truncated quote
  EXPECT_EQ(in(frag_needed(head)), P);
  EXPECT_EQ(in(frag_needed(pk::udp(kLocal, 1000, kB, 53, 99, 0x1234))), D) << "other length";
  EXPECT_EQ(in(frag_needed(pk::udp(kLocal, 1000, kB, 53, 100, 0x9999))), D) << "other ident";
  EXPECT_EQ(in(frag_needed(pk::udp(kLocal, 1001, kB, 53, 100, 0x1234))), D) << "no such flow";
  // The quote is genuine and the flow is alive; only code 1 makes the filter refuse it.
  EXPECT_EQ(in(pk::icmp_error(kB, kLocal, 3, 1, sent)), D) << "host unreachable";
  // IPv6 packet-too-big.
  filter.policy = policy("fd00::1");
  // The peer's address has to change family together with the local one, or the IPv6 packets would
  // match neither.
  filter.peer_addresses = PrefixMap{{"B", {"fd00::2/128"}}};
  const auto sent6 = pk::udp("fd00::1", 1000, "fd00::2", 53, 40);
  ASSERT_EQ(out(sent6), P);
  EXPECT_EQ(in(pk::icmp_error("fd00::2", "fd00::1", 2, 0, sent6)), P);
  // Revocation silences them too.
  for (auto& flow : filter.flows) flow.revoked = true;
  EXPECT_EQ(in(pk::icmp_error("fd00::2", "fd00::1", 2, 0, sent6)), D);
}

// A closed port's answer to a datagram reaches its sender at once, as a path-MTU message does:
// only for a packet the flow recently carried, and never for a stream.
TEST_F(FilterFixture, PortUnreachableMustQuoteARecentDatagramOfALiveFlow) {
  const auto sent = pk::udp(kLocal, 1000, kB, 5353, 100, 0x1234);
  ASSERT_EQ(out(sent), P);
  EXPECT_EQ(in(pk::icmp_error(kB, kLocal, 3, 3, sent)), P);
  EXPECT_EQ(in(pk::icmp_error(kB, kLocal, 3, 3, pk::udp(kLocal, 1001, kB, 5353, 100, 0x1234))), D)
      << "no such flow";
  EXPECT_EQ(in(pk::icmp_error(kB, kLocal, 3, 3, pk::udp(kLocal, 1000, kB, 5353, 100, 0x9999))), D)
      << "not a packet the flow carried";
  // This quotes a packet that a live flow really carried, so the protocol is the only reason for
  // the drop.
  const auto stream = pk::tcp(kLocal, 2000, kB, 22, 10, 0, pk::kSyn);
  ASSERT_EQ(out(stream), P);
  EXPECT_EQ(in(pk::icmp_error(kB, kLocal, 3, 3, stream)), D) << "a stream";
  EXPECT_EQ(in(pk::icmp_error(kB, kLocal, 3, 2, sent)), D) << "protocol unreachable";
  filter.policy = policy("fd00::1");
  filter.peer_addresses = PrefixMap{{"B", {"fd00::2/128"}}};
  const auto sent6 = pk::udp("fd00::1", 1000, "fd00::2", 5353, 40);
  ASSERT_EQ(out(sent6), P);
  // In ICMPv6, port unreachable is type 1 code 4, not 3 and 3 as in IPv4.
  EXPECT_EQ(in(pk::icmp_error("fd00::2", "fd00::1", 1, 4, sent6)), P);
  for (auto& flow : filter.flows) flow.revoked = true;
  EXPECT_EQ(in(pk::icmp_error("fd00::2", "fd00::1", 1, 4, sent6)), D) << "revoked";
}

TEST_F(FilterFixture, RevokedFlowsDropBothWaysUntilReplaced) {
  ASSERT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 10, 0, pk::kSyn)), P);
  ASSERT_EQ(out(pk::tcp(kLocal, 22, kB, 5000, 70, 11, pk::kSyn | pk::kAck)), P);
  ASSERT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 11, 71, pk::kAck)), P);
  ASSERT_EQ(out(pk::udp(kLocal, 2000, kB, 9999)), P);  // outbound rules refuse this tuple
  ASSERT_EQ(out(pk::udp(kLocal, 2001, kB, 53)), P);
  // Three flows are revoked: TCP to port 22, which only the inbound rules cover, UDP to 9999,
  // which no rule covers, and UDP to 53, which the outbound rules accept.
  for (auto& flow : filter.flows) flow.revoked = true;

  // The inbound rule still allows port 22, but a packet from the middle of the stream can't revive
  // a revoked TCP flow.
  EXPECT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 11, 71, pk::kAck, 5)), D);
  EXPECT_EQ(out(pk::tcp(kLocal, 22, kB, 5000, 71, 16, pk::kAck, 5)), D);
  EXPECT_EQ(out(pk::udp(kLocal, 2000, kB, 9999)), D);
  EXPECT_EQ(in(pk::udp(kB, 9999, kLocal, 2000)), D);
  EXPECT_EQ(out(pk::udp(kLocal, 2001, kB, 53)), P) << "outbound rules allow it again";
  // The revocation was lifted on the existing flow, and its flag is cleared. The lookup needs the
  // whole tuple as our side sends it; 17 is UDP.
  EXPECT_FALSE(filter.flows.find("B", {2001, 53, pk::ip(kLocal), pk::ip(kB), 17})->revoked);
  // Three steps of 20 s add up to 60 s, twice the UDP timeout, though no single gap reaches 30 s.
  for (int i = 0; i < 3; ++i) {
    now += 20s;  // every drop keeps the revoked flows alive
    EXPECT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 11, 71, pk::kAck, 5)), D);
    EXPECT_EQ(in(pk::udp(kB, 9999, kLocal, 2000)), D);
  }
  // A SYN is judged by the rules as a new connection, and port 22 is open inbound, so the old
  // revocation no longer applies.
  EXPECT_EQ(in(pk::tcp(kB, 5000, kLocal, 22, 100, 0, pk::kSyn)), P) << "a new SYN replaces it";
  // 30 s after the last dropped datagram the revoked flow has expired, so the same tuple starts
  // afresh as a new outgoing flow.
  now += 30s;
  EXPECT_EQ(out(pk::udp(kLocal, 2000, kB, 9999)), P) << "idle long enough to be gone";
}

TEST(FlowTable, SwapRemovalKeepsTheIndexRight) {
  FlowTable table;
  for (std::uint16_t i = 0; i < 5; ++i) table.push_back({.peer = "p", .tuple = {.src_port = i}});
  // Removes ports 0, 2 and 4, which leaves 1 and 3. Flows moved into freed slots must still be
  // found under their own key.
  table.erase_if([](const Flow& f) { return f.tuple.src_port % 2 == 0; });
  ASSERT_EQ(table.size(), 2u);
  for (std::uint16_t i = 0; i < 5; ++i) {
    const Flow* f = table.find("p", {.src_port = i});
    EXPECT_EQ(f != nullptr, i % 2 == 1);
    if (f) {
      // A stale index could return a live flow from the wrong slot, which a null check alone would
      // miss.
      EXPECT_EQ(f->tuple.src_port, i);
    }
  }
}

// The peers' addresses are parsed and indexed once per map; a remote reached through a route
// must give the answer of matching every peer's texts, as the filter always meant: a longer or
// equal address of another peer takes it whatever the ids, texts that do not parse or are longer
// than their family match nothing, and a host shared by two peers counts for both.
TEST(PeerAddressIndex, AgreesWithMatchingEveryPeersTextsForRoutedRemotes) {
  const PrefixMap texts = {
      {"A", {"100.64.0.3/32", "fd00::3/128"}},
      {"B", {"100.64.0.2/32", "10.1.0.0/16"}},
      {"C", {"10.1.2.0/24", "not an address/24", "10.9.9.9/40"}},
      {"D", {"10.1.2.0/24", " 100.64.0.9 / +32 "}},
      {"E", {"100.64.0.2/32", "10.1.2.3/32"}},
      {"F", {}},
  };
  const PeerAddresses index(texts);
  ASSERT_TRUE(index == texts);

  // What the filter did before the index: each peer's texts matched one by one.
  const auto taken_by_texts = [&](std::string_view peer, const net::IpAddress& remote,
                                  std::uint8_t len) {
    for (const auto& [other, prefixes] : texts) {
      // A peer's own addresses never take a remote away from it.
      if (other == peer) continue;
      for (const auto& prefix : prefixes) {
        const auto o = wg_data::ip_in_prefix(remote, prefix);
        // len is the length of the route that the asking peer uses. An equal length already counts
        // as taken, so a tie goes to the peer that holds the address.
        if (o.matched && *o.length >= len) return true;
      }
    }
    return false;
  };
  const auto any_by_texts = [&](const net::IpAddress& remote) {
    for (const auto& [id, prefixes] : texts) {
      for (const auto& prefix : prefixes) {
        if (wg_data::ip_in_prefix(remote, prefix).matched) return true;
      }
    }
    return false;
  };

  const char* remotes[] = {"100.64.0.2", "100.64.0.3", "100.64.0.9", "100.64.0.200", "10.1.2.3",
                           "10.1.2.4",   "10.1.9.9",   "10.9.9.9",   "8.8.8.8",      "fd00::3",
                           "fd00::4"};
  int checked = 0;
  for (const auto* text : remotes) {
    const auto remote = pk::ip(text);
    EXPECT_EQ(index.any_contains(remote), any_by_texts(remote)) << text;
    // F is in the map without any addresses and Z isn't in it at all; both must behave like peers
    // that own nothing.
    for (const auto* peer : {"A", "B", "C", "D", "E", "F", "Z"}) {
      // 40 and 128 are longer than an IPv4 prefix can be, so no IPv4 address of another peer may
      // win at those lengths.
      for (const std::uint8_t len : {0, 8, 16, 24, 32, 40, 128}) {
        EXPECT_EQ(index.taken_from(peer, remote, len), taken_by_texts(peer, remote, len))
            << text << " from " << peer << " at /" << int(len);
        ++checked;
      }
    }
  }
  // Guards against loops that silently cover less: 11 remotes, 7 peers and 7 lengths make 539
  // comparisons.
  EXPECT_EQ(checked, 11 * 7 * 7);
  // Spot checks of the rules the table walks.
  EXPECT_TRUE(index.taken_from("B", pk::ip("100.64.0.2"), 32));  // E holds it too, B < E or not
  EXPECT_TRUE(index.taken_from("E", pk::ip("100.64.0.2"), 32));  // and B holds it
  EXPECT_TRUE(index.taken_from("B", pk::ip("10.1.2.3"), 16));    // E's /32 beats B's /16
  EXPECT_FALSE(index.any_contains(pk::ip("10.9.9.9")));          // "/40" matches nothing
  EXPECT_TRUE(index.any_contains(pk::ip("100.64.0.9")));         // the lenient form parses
}

}  // namespace
}  // namespace orvane::virarov::dataplane::policy_filter
