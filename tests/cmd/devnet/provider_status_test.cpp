// A device run as the provider process reads the provider's peer-session snapshot into its
// status file: the rows say what the in-process runner's rows say, and a malformed or hostile
// answer is refused whole with a reason.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/devnet/provider_status.h"

namespace orvane::devnet {
namespace {

using json = nlohmann::json;

// The answer as the provider writes it: the snapshot's members beside "type".
json snapshot(json peers, json current = {{"ip", "100.64.0.1"}, {"status", "connected"}}) {
  json reply = {{"type", "peerSessionSnapshot"},
                {"tunnelState", {{"type", "connected"}, {"since", 1765700000}}},
                {"peers", std::move(peers)},
                {"sessionEpoch", 3}};
  // A null `current` leaves the member out instead of writing it as null, which is how a caller
  // builds the answer of a client that has no own device to report.
  if (!current.is_null()) reply["currentDevice"] = std::move(current);
  return reply;
}

// The same snapshot with its members nested, as the contract's writer can also put it.
json nested(const json& flat) {
  // Expects the output of snapshot(): reading a missing key from a const json object is undefined,
  // so `peers`, `tunnelState` and `sessionEpoch` must be there. `currentDevice` may be absent and
  // is therefore looked for first.
  json snapshot = {{"peers", flat["peers"]}};
  if (flat.contains("currentDevice")) snapshot["currentDevice"] = flat["currentDevice"];
  return {{"type", "peerSessionSnapshot"},
          {"peerSession", {{"tunnelState", flat["tunnelState"]}, {"peerSnapshot", snapshot},
                           {"sessionEpoch", flat["sessionEpoch"]}}}};
}

// A connected peer with its members filled in, for tests to alter one at a time. The handshake
// time is in seconds with a fraction; .25 is exact in binary, so the expected milliseconds can be
// compared without a tolerance.
json peer(const std::string& ip, const std::string& kind) {
  return {{"publicKey", "key-" + ip}, {"ip", ip}, {"fqdn", "b.example.internal"},
          {"status", "connected"}, {"managementPresence", "online"}, {"routedNetworks", json::array()},
          {"pathKind", kind}, {"remoteEndpoint", "198.18.0.12:51820"},
          {"lastHandshakeAt", 1765700001.25}, {"rxBytes", 1200}, {"txBytes", 3400}, {"rttMs", 7}};
}

TEST(ProviderStatus, RowsCarryStatePathHandshakeAndBytes) {
  // Maps the provider's `pathKind` to the word the row shows. "relayed" becomes "turn" while
  // "relayedServer" becomes "relay", and "directPeerDiscovered" counts as "direct" here because
  // peer() also supplies a remote endpoint.
  const struct {
    const char* kind;
    const char* path;
  } kinds[] = {{"direct", "direct"},  {"directPeerDiscovered", "direct"}, {"relayed", "turn"},
               {"relayedServer", "relay"}, {"pending", "-"}};
  json peers = json::array();
  // The peers share one address and differ in `pathKind`, so the rows below are told apart by
  // position; the parser must keep both the order and the repeated addresses.
  for (const auto& k : kinds) peers.push_back(peer("100.64.0.2", k.kind));
  peers.push_back({{"publicKey", "bare"}, {"status", "disconnected"}});
  auto view = parse_session_snapshot(snapshot(peers).dump());
  ASSERT_TRUE(view) << view.error();
  // Both layouts of the same snapshot have to parse to the same view.
  auto same = parse_session_snapshot(nested(snapshot(peers)).dump());
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->peers.size(), view->peers.size());
  EXPECT_EQ(same->own_ip, view->own_ip);
  EXPECT_EQ(view->state, "Connected");
  EXPECT_EQ(view->own_ip, "100.64.0.1");
  // Five kinds plus the bare peer make 6 rows. This is an ASSERT because the lines below index
  // into the list.
  ASSERT_EQ(view->peers.size(), std::size(kinds) + 1);
  for (std::size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(view->peers[i].path, kinds[i].path) << kinds[i].kind;
  const auto& row = view->peers[0];
  EXPECT_EQ(row.ip, "100.64.0.2");
  EXPECT_EQ(row.status, "Connected");
  EXPECT_EQ(row.remote, "198.18.0.12:51820");
  // Seconds become whole milliseconds: 1765700001.25 * 1000 = 1765700001250, so the fraction must
  // survive the conversion.
  EXPECT_EQ(row.handshake_ms, 1765700001250u);
  EXPECT_EQ(row.rx, 1200u);
  EXPECT_EQ(row.tx, 3400u);
  EXPECT_EQ(row.rtt_ms, 7u);
  // A peer the map names but that never connected: no handshake, no bytes, no path.
  const auto& bare = view->peers.back();
  EXPECT_EQ(bare.status, "Idle");
  EXPECT_EQ(bare.path, "-");
  EXPECT_EQ(bare.handshake_ms, 0u);
  // A missing round-trip time stays unset, so it can't be mistaken for a measured 0 ms; a missing
  // handshake, by contrast, reads as 0.
  EXPECT_FALSE(bare.rtt_ms);

  // Leaving out `currentDevice` altogether is accepted and gives no own address. A `currentDevice`
  // that is present but has no `ip` is refused, as the table of malformed answers shows.
  auto alone = parse_session_snapshot(snapshot(json::array(), nullptr).dump());
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_FALSE(alone->own_ip);
  EXPECT_TRUE(alone->peers.empty());
}

// Never "direct" without knowing: an ICE path whose pair the client has not reported (no
// endpoint with the provider's "directPeerDiscovered", a kind missing in-process) is "ice".
TEST(ProviderStatus, APathIsDirectOnlyWhenItsPairIsKnown) {
  using T = PathFacts::Transport;
  // The transport is looked at first: a relay stays "relay" whatever the two flags say. For ICE a
  // relayed pair gives "turn" even when the pair is unreported, and "direct" needs a pair that is
  // both reported and not relayed.
  const struct {
    PathFacts facts;
    const char* word;
  } words[] = {
      {{T::none, false, false}, "-"},      {{T::pending, false, false}, "-"},
      {{T::relay, false, false}, "relay"}, {{T::relay, true, true}, "relay"},
      {{T::ice, true, true}, "turn"},      {{T::ice, true, false}, "turn"},
      {{T::ice, false, true}, "direct"},   {{T::ice, false, false}, "ice"},
  };
  for (const auto& w : words) {
    EXPECT_EQ(path_word(w.facts), w.word)
        << static_cast<int>(w.facts.transport) << w.facts.relayed << w.facts.pair_reported;
  }

  // The endpoint can be lacking in two ways, as an absent member or as empty text, and both must
  // count as a pair not reported.
  auto unreported = peer("100.64.0.3", "directPeerDiscovered");
  unreported.erase("remoteEndpoint");
  auto empty = peer("100.64.0.4", "directPeerDiscovered");
  empty["remoteEndpoint"] = "";
  auto view = parse_session_snapshot(
      snapshot({peer("100.64.0.2", "directPeerDiscovered"), unreported, empty}).dump());
  ASSERT_TRUE(view) << view.error();
  ASSERT_EQ(view->peers.size(), 3u);
  EXPECT_EQ(view->peers[0].path, "direct");  // a peer-reflexive end, the pair known
  EXPECT_EQ(view->peers[1].path, "ice");
  EXPECT_EQ(view->peers[2].path, "ice");
}

TEST(ProviderStatus, MalformedAnswersAreRefusedWithAReason) {
  // Replaces one member of an otherwise valid peer, so a refusal can come from that member alone.
  auto with_peer = [](const char* key, json value) {
    auto p = peer("100.64.0.2", "direct");
    p[key] = std::move(value);
    // json::array() is spelled out because bare braces round a single json value may copy that
    // value instead of wrapping it in a list, depending on the compiler.
    return snapshot(json::array({p})).dump();
  };
  json too_many = json::array();
  // The `<=` gives kMaxSnapshotPeers + 1 entries, the smallest list over the limit.
  for (std::size_t i = 0; i <= kMaxSnapshotPeers; ++i) too_many.push_back({{"publicKey", "k"}});
  // `reason` is a part of the expected message. The oversized reply is all spaces and so is not
  // JSON either; expecting "larger than" means the length is checked before the text is parsed.
  // The handshake of 1e300 is a valid JSON number but fits no 64-bit millisecond count, so it has
  // to be refused before conversion.
  const struct {
    const char* name;
    std::string reply;
    const char* reason;
  } cases[] = {
      {"not JSON", "orvane provider: no provider listens", "not JSON"},
      {"not an object", "[1,2]", "not an object"},
      {"an error reply", R"({"type":"error","code":"x","message":"not running"})", "error: not running"},
      {"another reply", R"({"type":"peers","peers":[]})", "not a peer-session snapshot"},
      {"no state", R"({"type":"peerSessionSnapshot","peers":[]})", "\"tunnelState\" is missing"},
      {"nested without state", R"({"type":"peerSessionSnapshot","peerSession":{"peerSnapshot":{"peers":[]}}})", "\"tunnelState\""},
      {"session not an object", R"({"type":"peerSessionSnapshot","peerSession":[]})", "not an object"},
      {"peers not a list", R"({"type":"peerSessionSnapshot","tunnelState":{"type":"connecting"},"peers":{}})", "not a list"},
      {"nested peers missing", R"({"type":"peerSessionSnapshot","peerSession":{"tunnelState":{"type":"connecting"},"peerSnapshot":{}}})", "not a list"},
      {"peer not an object", snapshot(json::array({5})).dump(), "not an object"},
      {"address not text", with_peer("ip", 100), "\"ip\" is not text"},
      {"negative bytes", with_peer("rxBytes", -1), "\"rxBytes\" is not a count"},
      {"bytes as text", with_peer("txBytes", "12"), "\"txBytes\" is not a count"},
      {"handshake beyond any date", with_peer("lastHandshakeAt", 1e300), "not a time"},
      {"handshake as text", with_peer("lastHandshakeAt", "yesterday"), "not a time"},
      {"own address missing", snapshot(json::array(), json{{"status", "connected"}}).dump(), "no address"},
      {"too many peers", snapshot(too_many).dump(), "more peers"},
      {"over the size bound", std::string(kMaxSnapshotBytes + 1, ' '), "larger than"},
  };
  for (const auto& c : cases) {
    auto view = parse_session_snapshot(c.reply);
    // ASSERT ends the test here, so that error() is not read from an answer that parsed.
    ASSERT_FALSE(view) << c.name;
    EXPECT_NE(view.error().find(c.reason), std::string::npos) << c.name << ": " << view.error();
  }
}

TEST(ProviderStatus, LongTextIsCut) {
  auto p = peer("100.64.0.2", "direct");
  // Text that is too long is shortened and the answer kept, unlike a list with too many peers,
  // which refuses the whole answer.
  p["fqdn"] = std::string(10'000, 'x');
  auto view = parse_session_snapshot(snapshot(json::array({p})).dump());
  ASSERT_TRUE(view) << view.error();
  EXPECT_LE(view->peers[0].fqdn.size(), 256u);
}

}  // namespace
}  // namespace orvane::devnet
