/*
 * Pins the JSON form and the derived values of network resources, peers and peer snapshots. Sample
 * text is decoded, the result is compared with a value or encoded again, and tables of bad input
 * name the error kind and the member path that a refusal must carry. Alongside the coding tests,
 * others check the IPv4 text rules, how a peer's two status fields combine, what its debug text
 * shows and how a snapshot counts devices. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "contract/network_resource.h"
#include "contract/peer.h"
#include "tests/contract/test_util.h"

namespace orvane::contract {
namespace {

using testing::BadCase;
using Kind = DecodeError::Kind;

TEST(NetworkResource, Coding) {
  testing::expectRoundTrip<NetworkResource>(
      R"({"name":"Lab","network":"10.20.0.0/16","peer":"router-a","status":"no-path","selected":true,"domains":[{"domain":"lab","resolvedIPs":["10.20.0.5"]}]})");
  // Three optional members are left out here. Encoding writes selected as false and domains as an
  // empty list, but leaves peer out, so the output is longer than the input and this can't be a
  // round-trip check.
  auto minimal =
      testing::decodeOk<NetworkResource>(R"({"name":"n","network":"0.0.0.0/0","status":"active"})");
  EXPECT_EQ(
      encodeJson(minimal),
      R"({"name":"n","network":"0.0.0.0/0","status":"active","selected":false,"domains":[]})");
  // An empty peer string is a different value from an absent peer, so equality must not fold the
  // two together.
  auto emptyPeer = minimal;
  emptyPeer.peer = "";
  EXPECT_NE(minimal, emptyPeer);

  // Status text must match exactly: "no-path" is accepted above while "noPath" is corrupt data. A
  // fault inside a list reports its index, as in domains[0].resolvedIPs.
  const BadCase cases[] = {
      {R"({"name":"n","network":"x","status":"noPath"})", Kind::dataCorrupted, "status"},
      {R"({"network":"x","status":"active"})", Kind::missingMember, "name"},
      {R"({"name":"n","network":"x","status":"active","domains":[{"domain":"d"}]})",
       Kind::missingMember, "domains[0].resolvedIPs"},
      {R"({"name":"n","network":"x","status":"active","selected":"yes"})", Kind::typeMismatch,
       "selected"},
  };
  for (const auto& c : cases) testing::expectRefused<NetworkResource>(c);
  // Equal values must hash alike, or unordered containers could not find them. Two separately
  // built objects are used so the hash depends on content.
  EXPECT_EQ(std::hash<DomainInfo>{}(DomainInfo{"d", {"1"}}),
            std::hash<DomainInfo>{}(DomainInfo{"d", {"1"}}));
}

TEST(IPv4RoutePrefix, Tests) {
  for (const char* text : {"0.0.0.0/0", "255.255.255.255/0", "10.1.2.3/0"}) {
    EXPECT_TRUE(IPv4RoutePrefix::isDefault(text)) << text;
  }
  // The text must be exactly four plain decimal octets, a slash and a single 0. Leading zeros,
  // signs, spaces, an octet of 256, extra parts and IPv6 are refused rather than normalised.
  for (const char* text : {"0.0.0.0/00", "0.0.0.0/0/0", "0.0.0.0/", "0.0.0.0", "00.0.0.0/0",
                           "0.0.0.256/0", "0.0.0/0", "0.0.0.0./0", "+0.0.0.0/0", "::/0",
                           " 0.0.0.0/0", "0.0.0.0/ 0", "0.0.0.0/8", "0.0.0.0/0 "}) {
    EXPECT_FALSE(IPv4RoutePrefix::isDefault(text)) << text;
  }
  EXPECT_TRUE(IPv4RoutePrefix::isAddress("192.168.1.1"));
  // The twenty-digit octet is larger than an unsigned 64-bit integer can hold, so parsing must
  // fail instead of wrapping to a small number. The escaped bytes are not ASCII digits and must
  // not pass as one.
  for (const char* text : {"192.168.01.1", "1.2.3", "1.2.3.4.5", "1..3.4", "1.2.3.4 ",
                           "1.2.3.99999999999999999999", "-0.1.2.3", "1.2.3.\xd9\xa1", ""}) {
    EXPECT_FALSE(IPv4RoutePrefix::isAddress(text)) << text;
  }
}

TEST(Peer, Coding) {
  auto minimal = testing::decodeOk<Peer>(R"({"publicKey":"k","status":"connected"})");
  EXPECT_EQ(
      encodeJson(minimal),
      R"({"publicKey":"k","status":"connected","managementPresence":"unknown","routedNetworks":[]})");
  // rxBytes is the largest unsigned 64-bit value, 2^64 - 1. It must come back digit for digit,
  // which a detour through a double would not allow.
  testing::expectRoundTrip<Peer>(
      R"({"publicKey":"k","ip":"100.64.0.2","fqdn":"p.example","status":"connecting","managementPresence":"online","lastHandshakeAt":1700000000.25,"connStatusUpdateTime":1700000001,"routedNetworks":["10.0.0.0/8"],"pathKind":"relayedServer","localEndpoint":"1.2.3.4:5","remoteEndpoint":"5.6.7.8:9","rttMs":42,"txBytes":0,"rxBytes":18446744073709551615})");
  // For these three members an explicit null means the same as leaving them out: presence becomes
  // unknown, the network list is empty and the path kind is unset.
  EXPECT_EQ(
      testing::decodeOk<Peer>(
          R"({"publicKey":"k","status":"connected","managementPresence":null,"routedNetworks":null,"pathKind":null})"),
      minimal);

  // A number outside the field's range, such as rxBytes of -1, is corrupt data, while a value of
  // the wrong JSON type is a type mismatch.
  const BadCase cases[] = {
      {R"({"status":"connected"})", Kind::missingMember, "publicKey"},
      {R"({"publicKey":"k"})", Kind::missingMember, "status"},
      {R"({"publicKey":"k","status":"connected","managementPresence":"away"})", Kind::dataCorrupted,
       "managementPresence"},
      {R"({"publicKey":"k","status":"connected","pathKind":"Direct"})", Kind::dataCorrupted,
       "pathKind"},
      {R"({"publicKey":"k","status":"connected","rxBytes":-1})", Kind::dataCorrupted, "rxBytes"},
      {R"({"publicKey":"k","status":"connected","routedNetworks":[1]})", Kind::typeMismatch,
       "routedNetworks[0]"},
      {R"({"publicKey":"k","status":"connected","lastHandshakeAt":"yesterday"})",
       Kind::typeMismatch, "lastHandshakeAt"},
  };
  for (const auto& c : cases) testing::expectRefused<Peer>(c);
}

// A known management presence overrides the peer's own status in both directions: disconnected
// with online gives connected, and connected with offline gives disconnected.
TEST(Peer, EffectiveStatusAndTextForm) {
  Peer peer{"MARKER"};
  peer.status = Peer::Status::disconnected;
  peer.managementPresence = Peer::ManagementPresence::online;
  EXPECT_EQ(peer.effectiveStatus(), Peer::Status::connected);
  peer.status = Peer::Status::connected;
  peer.managementPresence = Peer::ManagementPresence::offline;
  EXPECT_EQ(peer.effectiveStatus(), Peer::Status::disconnected);

  // The initialiser is positional, so a member added or moved in Peer shifts these values. MARKER
  // fills the text fields, and the exact string expected below has no place for it.
  Peer shown{"MARKER",
             "MARKER",
             "MARKER",
             Peer::Status::connected,
             Peer::ManagementPresence::online,
             Date::fromSecondsSince1970(5),
             std::nullopt,
             {"MARKER"},
             Peer::PathKind::direct,
             "MARKER",
             "MARKER",
             42,
             7,
             8};
  EXPECT_EQ(shown.debugDescription(),
            "Peer(status: connected, presence: online, path: direct, endpoints: <redacted>, "
            "rttMs: 42)");
  // One endpoint alone is enough to print the redacted form; "none" appears only when both are
  // unset.
  Peer remoteOnly{"k"};
  remoteOnly.remoteEndpoint = "MARKER";
  EXPECT_EQ(remoteOnly.debugDescription(),
            "Peer(status: disconnected, presence: unknown, path: nil, endpoints: <redacted>, "
            "rttMs: nil)");
  EXPECT_NE(Peer{"k"}.debugDescription().find("endpoints: none"), std::string::npos);
  // Traffic counters take part in equality but not in the identity, so a peer whose counters moved
  // is a changed value with the same id.
  auto moreTx = shown;
  moreTx.txBytes = 9;
  EXPECT_NE(moreTx, shown);
  EXPECT_EQ(moreTx.id(), shown.id());
}

TEST(PeerSnapshot, Counts) {
  auto peer = [](Peer::Status status, Peer::ManagementPresence presence) {
    Peer p{"k"};
    p.status = status;
    p.managementPresence = presence;
    return p;
  };
  using S = Peer::Status;
  using P = Peer::ManagementPresence;
  struct Row {
    PeerSnapshot snapshot;
    std::int64_t total;
    std::int64_t online;
  };
  // The current device adds one to the total, and to the online count only when connected. In the
  // last row connected/unknown and disconnected/online count as online and connected/offline does
  // not, giving 2 of 3. The three peers share one key and are still counted separately.
  const Row rows[] = {
      {{}, 0, 0},
      {{{}, CurrentDevicePeer{"ip", {}, S::disconnected}}, 1, 0},
      {{{}, CurrentDevicePeer{"ip", {}, S::connected}}, 1, 1},
      {{{peer(S::connected, P::unknown), peer(S::disconnected, P::online),
         peer(S::connected, P::offline)},
        std::nullopt},
       3,
       2},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.snapshot.totalCount(), row.total);
    EXPECT_EQ(row.snapshot.onlineCount(), row.online);
  }
  EXPECT_EQ(encodeJson(PeerSnapshot{}), R"({"peers":[]})");
}

TEST(PeerSnapshot, Coding) {
  testing::expectRoundTrip<PeerSessionSnapshot>(
      R"({"tunnelState":{"type":"connected","since":1.5},"peerSnapshot":{"peers":[],"currentDevice":{"ip":"100.64.0.1","status":"connected"}},"sessionEpoch":18446744073709551615})");
  // A null currentDevice equals an absent one, whereas peers is required even when it is empty.
  EXPECT_EQ(testing::decodeOk<PeerSnapshot>(R"({"peers":[],"currentDevice":null})"),
            PeerSnapshot{});
  const BadCase cases[] = {
      {R"({"currentDevice":{"ip":"x","status":"connected"}})", Kind::missingMember, "peers"},
      {R"({"peers":[{"publicKey":"k"}]})", Kind::missingMember, "peers[0].status"},
      {R"({"peers":[],"currentDevice":{"status":"connected"}})", Kind::missingMember,
       "currentDevice.ip"},
  };
  for (const auto& c : cases) testing::expectRefused<PeerSnapshot>(c);
  const BadCase sessions[] = {
      {R"({"tunnelState":{"type":"offline"},"peerSnapshot":{"peers":[]}})", Kind::missingMember,
       "sessionEpoch"},
      {R"({"tunnelState":{"type":"offline"},"peerSnapshot":{"peers":[]},"sessionEpoch":-1})",
       Kind::dataCorrupted, "sessionEpoch"},
  };
  for (const auto& c : sessions) testing::expectRefused<PeerSessionSnapshot>(c);
  // The snapshots differ in the epoch alone, and that must be enough to make them unequal.
  PeerSessionSnapshot a{TunnelState::offline(), {}, 1};
  PeerSessionSnapshot b{TunnelState::offline(), {}, 2};
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orvane::contract
