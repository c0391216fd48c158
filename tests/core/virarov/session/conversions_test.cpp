/*
 * Exercises the conversions between a session and its two remote services: management updates
 * become the input of the network map, signal tokens go to a sink, and ICE messages are translated
 * in both directions. The other side controls the size and content of what arrives, so many cases
 * sit in pairs, one value exactly at a limit that must pass and one just past it that must not. A
 * refusal shows as an empty result or an error value rather than an exception. The cases on log
 * output share the process's remote line limiter: they put it on a manual clock and must hand it
 * back on the system clock. A last case maps failures to load the stored route selection onto
 * session errors.
 */
#include "core/virarov/session/conversions.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/signal_client/body.h"
#include "core/signal_client/negotiation_bounds.h"
#include "lib/async/manual_clock.h"
#include "lib/log/line_limiter.h"
#include "tests/support/log_capture.h"

namespace orvane::virarov::session {
namespace {

namespace nm = mgmt_client::network_map;

// A map whose counted elements are exactly `n` (n >= 4): one peer with one prefix, one route,
// one port forward, and filter rules for the rest.
nm::SyncUpdate map_of(std::uint64_t n) {
  nm::NetworkMap map;
  map.serial = 9;
  map.peers.push_back(nm::RemotePeer{"peer", {"100.64.0.2/32"}, {}, "p", "1.0", {}});
  map.routes.push_back(nm::Route{"r1", "100.80.0.0/16", 0, "peer", 0, false, "net", {}, false});
  map.port_forwards.push_back({});
  // The peer, its prefix, the route and the port forward make the 4 that is taken off: for n =
  // 100'000 there are 99'996 rules. n is unsigned, so a value below 4 would wrap round to an
  // enormous size instead of going negative.
  map.firewall_rules.resize(n - 4);
  nm::SyncUpdate update;
  update.network_map = std::move(map);
  return update;
}

TEST(MapConvert, TheAmplificationCapCountsEveryListedElement) {
  EXPECT_EQ(map_convert::element_count(map_of(100'000)), 100'000u);
  auto at_cap = map_convert::map_input_from_sync_update(map_of(100'000));
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->serial, 9u);
  EXPECT_EQ(at_cap->firewall_rules.size(), 99'996u);
  // The cap is inclusive: 100'000 elements convert, one more refuses the whole map rather than
  // cutting it short.
  EXPECT_FALSE(map_convert::map_input_from_sync_update(map_of(100'001)));

  // Starts from a map with no firewall rules, so the base is exactly 4 and each list added below
  // shows up in the sum: 4 + 4 + 2 + 4 + 3 = 17.
  auto update = map_of(4);
  auto& map = *update.network_map;
  map.dns = nm::DnsConfig{true, {nm::NameServerGroup{{{"198.18.0.53", 1, 53}, {"198.18.0.54", 2, 853}}, false, {"corp"}, true}}, {nm::CustomZone{"zone", {{"a.zone", 1, "IN", 60, "100.64.0.9"}}}}};
  map.route_firewall_rules.push_back({{"a", "b"}, {}, "p", {}, {}, false, {"d"}, 0, "", ""});
  map.offline_peers.push_back(nm::RemotePeer{"off", {"x", "y"}, {}, "", "", nm::PeerPresence::Offline});
  // + group(1+2+1) + zone(1+1) + route rule(1+2+1) + offline(1+2)
  EXPECT_EQ(map_convert::element_count(update), 4u + 4 + 2 + 4 + 3);
  auto input = map_convert::map_input_from_sync_update(update);
  ASSERT_TRUE(input && input->dns);
  EXPECT_EQ(input->route_firewall_rule_count, 1u);
  // The two nameservers differ in their protocol number, 1 and 2, and only 1 converts to UDP. The
  // port is carried over separately, so 853 arrives whatever the protocol.
  EXPECT_TRUE(input->dns->groups[0].nameservers[0].protocol.is_udp());
  EXPECT_FALSE(input->dns->groups[0].nameservers[1].protocol.is_udp());
  EXPECT_EQ(input->dns->groups[0].nameservers[1].port, 853u);
  EXPECT_EQ(input->dns->zones[0].records[0].record_type, 1u);
  EXPECT_EQ(input->offline_peers[0].management_presence,
            model::netmap::PeerManagementPresence::Offline);
  EXPECT_EQ(input->routes[0].router_key, "peer");
}

// Moving the update out gives the same input as reading it, for a map and for a legacy update;
// a refused update is left whole for the caller.
TEST(MapConvert, TheMovingFormMatchesTheReadingFormAndLeavesARefusedUpdateWhole) {
  auto full = map_of(6);
  auto& map = *full.network_map;
  map.local_config = nm::LocalPeerConfig{"100.64.0.1/16", "", {}, "me.corp", false, false};
  map.offline_peers.push_back(nm::RemotePeer{"off", {"100.64.0.3/32"}, {}, "o", "", nm::PeerPresence::Offline});
  map.routes[0].domains = {"*.corp"};
  map.route_firewall_rules.push_back({{"a"}, {}, "p", {}, {}, false, {"d"}, 0, "", ""});
  map.dns = nm::DnsConfig{true, {}, {nm::CustomZone{"zone", {{"a.zone", 1, "IN", 60, "100.64.0.9"}}}}};
  // The legacy shape has no network_map: the local config and the peers stand directly on the
  // update, and take another path through the conversion.
  nm::SyncUpdate legacy;
  legacy.local_config = nm::LocalPeerConfig{"100.64.0.1/16", "", {}, "me.corp", false, false};
  legacy.peers.push_back(nm::RemotePeer{"peer", {"100.64.0.2/32"}, {}, "p", "1.0", {}});
  for (auto* update : {&full, &legacy}) {
    // The reading form has to run first, while the update is still whole; after the moving form
    // its strings and lists may be gone. The inputs are compared as whole values, so a field that
    // only one of the two forms fills in fails the test.
    const auto read = map_convert::map_input_from_sync_update(*update);
    auto moved = map_convert::map_input_from_sync_update(std::move(*update));
    ASSERT_TRUE(read && moved);
    EXPECT_EQ(*moved, *read);
  }

  auto refused = map_of(100'001);
  EXPECT_FALSE(map_convert::map_input_from_sync_update(std::move(refused)));
  // std::move is only a cast, so looking at the object afterwards is meaningful here: the count
  // has to be checked before anything is taken out. All 100'001 - 4 = 99'997 rules and the peer's
  // key must still be there.
  ASSERT_TRUE(refused.network_map);
  EXPECT_EQ(refused.network_map->firewall_rules.size(), 99'997u);
  EXPECT_EQ(refused.network_map->peers[0].tunnel_key, "peer");
}

TEST(MapConvert, LegacyUpdates) {
  nm::SyncUpdate empty;
  // An update with neither a map nor legacy fields gives no input at all, which a caller must tell
  // apart from the input with an empty peer list that a lone local config gives below.
  EXPECT_FALSE(map_convert::map_input_from_sync_update(empty));
  nm::SyncUpdate local_only;
  local_only.local_config = nm::LocalPeerConfig{"100.64.0.1/16", "100.64.0.53", {}, "me.corp", true, true};
  local_only.no_other_devices = true;
  auto input = map_convert::map_input_from_sync_update(local_only);
  ASSERT_TRUE(input && input->local_peer);
  EXPECT_TRUE(input->peers.empty());
  // A legacy update carries no serial in this test, and the input reports 0 for it.
  EXPECT_EQ(input->serial, 0u);
  // The two flags differ on purpose: with no map to list rules, route firewall rules are reported
  // as explicitly absent, while ordinary firewall rules are not.
  EXPECT_TRUE(input->no_route_firewall_rules);
  EXPECT_FALSE(input->no_firewall_rules);
  EXPECT_TRUE(input->no_other_peers);
  EXPECT_TRUE(input->local_peer->lazy_connection_enabled);
  nm::SyncUpdate huge;
  huge.peers.resize(50'001);  // each counts 1 plus no prefixes
  // With one prefix each peer counts 2, so 50'001 peers make 100'002 elements, past the cap of
  // 100'000. The legacy path is therefore held to the same cap as a map, and the prefixes count
  // towards it.
  for (auto& p : huge.peers) p.allowed_prefixes = {"x"};
  EXPECT_FALSE(map_convert::map_input_from_sync_update(huge));
}

TEST(MgmtPump, TokensAreForwardedOnlyWhenPresentAndNotEmpty) {
  std::vector<std::string> seen;
  const mgmt_pump::TokenSink sink = [&](const std::string& token) { seen.push_back(token); };
  // One update is filled in layer by layer, from no endpoints to endpoints without signal auth to
  // a token, and forwarded after each step. The sink collects over all the calls, so the
  // comparison at the end also proves that the earlier steps sent nothing.
  nm::SyncUpdate update;
  mgmt_pump::forward_signal_token(update, sink);
  update.endpoints.emplace();
  mgmt_pump::forward_signal_token(update, sink);
  update.endpoints->signal_auth = nm::SignalAuth{secret::String("")};
  mgmt_pump::forward_signal_token(update, sink);
  update.endpoints->signal_auth = nm::SignalAuth{secret::String("tok")};
  mgmt_pump::forward_signal_token(update, sink);
  EXPECT_EQ(seen, std::vector<std::string>{"tok"});
}

// Has to be a well-formed base64 public key: the outbound conversion parses it and refuses an item
// whose key does not parse.
const char* kPeer = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
const std::string kPwd22 = "password0123456789abcd";
// The content of an offer or answer is the ufrag, a colon and the password. Both parts are at the
// shortest length a received message may have, 4 and 22 characters, so shortening either one makes
// the tests that use it fail.
const std::string kCreds = "ufrg:" + kPwd22;

TEST(SignalPump, OutboundItems) {
  model::event::OfferAnswer payload;
  // This three-character password is encoded without complaint, although a received one needs at
  // least 22: the length bounds tested further down apply to incoming messages.
  payload.ice = {"ufrag", secret::String("pwd")};
  auto offer = signal_pump::outbound_from_signal(dataplane::signal_outbound::Offer{kPeer, payload});
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->first.to_base64(), kPeer);
  EXPECT_EQ(offer->second.kind, 0);
  EXPECT_EQ(offer->second.content, "ufrag:pwd");
  // No listen port has been set in the payload yet, so the message carries the default 51820; once
  // it is set to 40000 below, that value goes out instead.
  EXPECT_EQ(offer->second.tunnel_listen_port, 51820u);
  payload.wg_listen_port = 40000;
  EXPECT_EQ(signal_pump::outbound_from_signal(dataplane::signal_outbound::Answer{kPeer, payload})
                ->second.tunnel_listen_port,
            40000u);
  EXPECT_EQ(
      signal_pump::outbound_from_signal(dataplane::signal_outbound::GoIdle{kPeer})->second.kind, 5);

  // Each refusal is compared as a whole text, which shows that the error names the step that
  // failed and repeats neither the key nor the body.
  const std::pair<dataplane::SignalOutbound, const char*> refused[] = {
      {dataplane::signal_outbound::GoIdle{"not a key"},
       "signal peer key is not a valid public key"},
      {dataplane::signal_outbound::Offer{kPeer, model::event::OfferAnswer{}},
       "signal session body encoding failed"},
      {dataplane::signal_outbound::Candidate{kPeer, ""}, "signal candidate body encoding failed"},
  };
  for (const auto& [item, text] : refused) {
    auto out = signal_pump::outbound_from_signal(item);
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error(), text);
  }
  // The log form keeps the name of the variant but hides both the peer key and the candidate,
  // which would otherwise put network addresses in the log.
  EXPECT_EQ(log_form(dataplane::SignalOutbound(
                dataplane::signal_outbound::Candidate{kPeer, "candidate:1 1 udp"})),
            "Candidate { peer: \"[redacted]\", candidate: \"[redacted]\" }");
}

TEST(SignalPump, InboundMessages) {
  // Builds a received envelope by its numeric kind. Of the kinds tried here, 0 becomes an offer, 1
  // an answer, 2 a candidate and 5 a go-idle; 3 and 4 give no event.
  auto message = [](std::int32_t kind, std::string content, std::uint32_t port = 0) {
    signal_client::proto::Negotiation n;
    n.kind = kind;
    n.content = std::move(content);
    n.tunnel_listen_port = port;
    return signal_client::proto::PlainEnvelope{kPeer, "me", n};
  };
  struct Credentials {
    std::string content;
    std::string ufrag;
    std::string pwd;
  };
  const Credentials creds[] = {{kCreds, "ufrg", kPwd22}};
  for (const auto& c : creds) {
    auto event = signal_pump::signal_event_from_message(message(0, c.content));
    ASSERT_TRUE(event && event->is<model::event::signalling::Offer>()) << c.content;
    const auto& ice = event->get_if<model::event::signalling::Offer>()->offer.ice;
    EXPECT_EQ(ice.ufrag, c.ufrag) << c.content;
    EXPECT_EQ(ice.pwd.reveal(), c.pwd) << c.content;
  }
  // 0 stands for no port and 70000 does not fit in 16 bits. Either way the answer survives and
  // only its port is left unset; a plain narrowing would have turned 70000 into 4464.
  for (std::uint32_t port : {0u, 70000u}) {
    auto event = signal_pump::signal_event_from_message(message(1, kCreds, port));
    EXPECT_FALSE(event->get_if<model::event::signalling::Answer>()->answer.wg_listen_port);
  }
  EXPECT_EQ(signal_pump::signal_event_from_message(message(1, kCreds, 51820))
                ->get_if<model::event::signalling::Answer>()
                ->answer.wg_listen_port,
            51820);
  EXPECT_FALSE(signal_pump::signal_event_from_message(message(2, "")));
  EXPECT_TRUE(signal_pump::signal_event_from_message(message(2, "candidate:x"))
                  ->is<model::event::signalling::Candidate>());
  EXPECT_FALSE(signal_pump::signal_event_from_message(message(4, "")));
  EXPECT_TRUE(signal_pump::signal_event_from_message(message(5, ""))
                  ->is<model::event::signalling::GoIdle>());
  // The content would do for an offer, so it is the kind alone that makes this message yield
  // nothing.
  EXPECT_FALSE(signal_pump::signal_event_from_message(message(3, kCreds)));
  EXPECT_FALSE(signal_pump::signal_event_from_message({kPeer, "me", std::nullopt}));
}

// A peer's ICE credentials go into every check sent to it: out of bounds or outside the ICE
// alphabet, its offer or answer is dropped where it is converted, and nothing throws.
TEST(SignalPump, OffersWithCredentialsOutOfBoundsAreDropped) {
  const std::string ufrag(4, 'u'), pwd(22, 'p');
  // Joined from pieces because a literal with a NUL inside would end at it when converted to a
  // string. The result has 5 characters, a permitted length, so only the NUL can be the reason it
  // is refused.
  const auto with_nul = std::string("uf") + '\0' + "rg";
  // Each entry breaks one rule. The passwords of 21 characters plus a space or a NUL are 22 long,
  // which passes the length check, so they test the alphabet; the one ending in ":q" shows that a
  // second colon is not accepted as part of a password.
  const std::pair<std::string, std::string> refused[] = {
      {"", pwd},
      {"ufr", pwd},
      {std::string(257, 'u'), pwd},
      {std::string(70'000, 'u'), pwd},
      {"uf rg", pwd},
      {with_nul, pwd},
      {"uf-rg", pwd},
      {ufrag, ""},
      {ufrag, std::string(21, 'p')},
      {ufrag, std::string(257, 'p')},
      {ufrag, std::string(70'000, 'p')},
      {ufrag, std::string(21, 'p') + " "},
      {ufrag, std::string(21, 'p') + '\0'},
      {ufrag, pwd + ":q"},
  };
  // Both ends of the permitted ranges, 4 and 22 characters up to 256 each, and a pair that uses
  // the + and / of the alphabet along with letters and digits.
  const std::pair<std::string, std::string> kept[] = {
      {ufrag, pwd},
      {std::string(256, 'u'), std::string(256, 'p')},
      {"Az09+/", "ABCDEFGHIJKLMNOPQRSTUVWXYZ+/0189"},
  };
  for (std::int32_t kind : {0, 1}) {
    for (const auto& [u, p] : refused) {
      signal_client::proto::Negotiation n;
      n.kind = kind;
      n.content = u + ":" + p;
      // Declared outside the macro so that the assignment inside EXPECT_NO_THROW can still be read
      // by the check after it.
      std::optional<model::event::SignalEvent> event;
      EXPECT_NO_THROW(event = signal_pump::signal_event_from_message({kPeer, "me", n}));
      EXPECT_FALSE(event) << "ufrag of " << u.size() << ", pwd of " << p.size();
    }
    signal_client::proto::Negotiation no_colon;
    no_colon.kind = kind;
    // All 26 characters are valid ones, so what is missing is only the separator between ufrag and
    // password.
    no_colon.content = ufrag + pwd;
    EXPECT_FALSE(signal_pump::signal_event_from_message({kPeer, "me", no_colon}));
    for (const auto& [u, p] : kept) {
      signal_client::proto::Negotiation n;
      n.kind = kind;
      n.content = u + ":" + p;
      EXPECT_TRUE(signal_pump::signal_event_from_message({kPeer, "me", n}))
          << "ufrag of " << u.size() << ", pwd of " << p.size();
    }
  }
}

// Each field a peer sends has its bound, checked before anything is copied: past it, the offer,
// answer or candidate is dropped with a note naming the peer and the field, never what it sent;
// at it, the message goes on.
TEST(SignalPump, MessagesWithAFieldPastItsBoundAreDroppedAndNoted) {
  namespace bounds = signal_client::bounds;
  using Negotiation = signal_client::proto::Negotiation;
  using Edit = std::function<void(Negotiation&, std::size_t extra)>;
  struct Field {
    std::string name;
    std::vector<std::int32_t> kinds;
    Edit set;  // the field at its bound plus `extra`
  };
  // Creates the post-quantum part on first use, so that messages which do not test it go without
  // one.
  const auto pq = [](Negotiation& n) -> signal_client::proto::PostQuantumInfo& {
    if (!n.post_quantum) n.post_quantum.emplace();
    return *n.post_quantum;
  };
  // Each name is the text the drop note must use for the field, and each setter writes the field
  // at its bound plus the given excess. The kinds listed are those the field is tried with.
  const Field fields[] = {
      // An offer's content is its credentials, noted as such.
      {"ICE credentials",
       {0, 1},
       [](Negotiation& n, std::size_t x) {
         n.content = std::string(256, 'u') + ":" + std::string(256 + x, 'p');
       }},
      {"content",
       {2},
       [](Negotiation& n, std::size_t x) {
         // The 10 is the length of "candidate:", so the whole content, prefix included, comes to
         // the bound plus x.
         n.content = "candidate:" + std::string(bounds::kMaxCandidateBytes - 10 + x, 'c');
       }},
      {"agent_release",
       {0, 1, 2},
       [](Negotiation& n, std::size_t x) {
         n.agent_release.assign(bounds::kMaxReleaseBytes + x, 'r');
       }},
      {"relay_url",
       {0, 1, 2},
       [](Negotiation& n, std::size_t x) {
         n.relay_url.assign(bounds::kMaxRelayUrlBytes + x, 'h');
       }},
      {"supported_features",
       {0, 1, 2},
       [](Negotiation& n, std::size_t x) {
         // The bound here is on the number of entries; their value, 7, plays no part.
         n.supported_features.assign(bounds::kMaxSupportedFeatures + x, 7);
       }},
      {"post_quantum.handshake_key",
       {0, 1, 2},
       [&](Negotiation& n, std::size_t x) {
         // This size is exact rather than a maximum: a longer key is refused by the loop below, a
         // shorter one by the extra check after it.
         pq(n).handshake_key.assign(bounds::kPostQuantumKeyBytes + x, 'k');
       }},
      {"post_quantum.server_address",
       {0, 1, 2},
       [&](Negotiation& n, std::size_t x) {
         // Only the address is set, and at its bound the message still goes on, so the exact key
         // size is asked only of a message that brings a key.
         pq(n).server_address.assign(bounds::kMaxAddressBytes + x, 'a');
       }},
  };
  // A message that is accepted as it stands, so that any refusal below comes from the one field
  // that was edited.
  const auto base = [](std::int32_t kind) {
    Negotiation n;
    n.kind = kind;
    n.content = kind == 2 ? "candidate:1 1 udp 1 10.0.0.1 5 typ host" : kCreds;
    return n;
  };
  testing_support::LogCapture log;
  const auto clock = std::make_shared<async::ManualClock>();
  for (const auto& f : fields) {
    for (auto kind : f.kinds) {
      auto at = base(kind);
      f.set(at, 0);
      EXPECT_TRUE(signal_pump::signal_event_from_message({kPeer, "me", at}))
          << f.name << " at its bound, kind " << kind;
      // One past the bound catches an off-by-one. An excess of 1 MiB, together with the limit of
      // 200 characters on the note, shows that the field's content does not get into the log.
      for (std::size_t extra : {std::size_t{1}, std::size_t{1} << 20}) {
        auto past = base(kind);
        f.set(past, extra);
        // Each case has the log's full share for the peer.
        logging::remote_lines().restart(clock, {});
        // The capture keeps growing over all the cases; remembering its length lets the note of
        // this case be cut out, so an earlier note cannot satisfy the search.
        const auto before = log.text().size();
        EXPECT_FALSE(signal_pump::signal_event_from_message({kPeer, "me", past}))
            << f.name << " past its bound by " << extra << ", kind " << kind;
        const auto note = log.text().substr(before);
        EXPECT_NE(note.find(std::string("from peer ") + kPeer + ": its " + f.name),
                  std::string::npos)
            << note;
        EXPECT_LT(note.size(), 200u) << note;
      }
      // A key shorter than its size is no key either.
      if (f.name == "post_quantum.handshake_key") {
        auto short_key = base(kind);
        pq(short_key).handshake_key = std::string(32, 'k');
        EXPECT_FALSE(signal_pump::signal_event_from_message({kPeer, "me", short_key}));
      }
    }
  }
  // The limiter outlives this test, and on the manual clock its windows would never end for later
  // ones. The loops above use only EXPECT checks, so a failed case still gets here.
  logging::remote_lines().restart(async::SystemClock::shared(), {});
}

// What a peer sends as often as it likes writes a few lines per peer and kind in each window,
// and one summary of the rest once the window has ended.
TEST(SignalPump, RemoteMessagesWriteABoundedNumberOfLines) {
  using Negotiation = signal_client::proto::Negotiation;
  struct Row {
    std::string peer;
    std::string kind;
    std::int32_t negotiation_kind;
    std::function<void(Negotiation&)> set;
  };
  // Two rows share the kind "field past its bound" but come from different peers, and each still
  // gets its own three lines: the limit holds per peer and kind, not per kind alone.
  const Row rows[] = {
      {"peer-bad-credentials", "ICE credentials out of bounds", 0,
       [](Negotiation& n) { n.content = "u:p"; }},
      {"peer-long-release", "field past its bound", 1,
       [](Negotiation& n) {
         n.content = kCreds;
         n.agent_release.assign(signal_client::bounds::kMaxReleaseBytes + 1, 'r');
       }},
      {"peer-long-candidate", "field past its bound", 2,
       [](Negotiation& n) {
         n.content.assign(signal_client::bounds::kMaxCandidateBytes + 1, 'c');
       }},
      {"peer-mode", "mode message", 4, [](Negotiation&) {}},
  };
  testing_support::LogCapture log;
  const auto clock = std::make_shared<async::ManualClock>();
  logging::remote_lines().restart(clock, {});
  // The rows' peers are made known to the limiter before the first message. Their names are not
  // valid keys, yet the incoming conversion gets as far as its own checks and notes.
  const auto map = logging::remote_lines().known_peers();
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.peer);
  map->replace(keys);
  constexpr int kSent = 10'000;
  for (const auto& row : rows) {
    Negotiation n;
    n.kind = row.negotiation_kind;
    row.set(n);
    const signal_client::proto::PlainEnvelope message{row.peer, "me", n};
    for (int i = 0; i < kSent; ++i) EXPECT_FALSE(signal_pump::signal_event_from_message(message));
    // The manual clock stands still during the sending, so all 10'000 messages fall into one
    // window: three lines are written and the others are only counted.
    EXPECT_EQ(log.count(row.peer), 3u) << row.kind;
  }
  EXPECT_EQ(log.lines(), 3 * std::size(rows));
  // Ends the window. The flush then writes the summaries without waiting for another message from
  // these peers.
  clock->advance(std::chrono::seconds(10));
  logging::remote_lines().flush();
  for (const auto& row : rows) {
    // The summary counts the lines held back, not the messages received: 10'000 - 3 = 9'997.
    EXPECT_EQ(log.count("dropped " + std::to_string(kSent - 3) + " lines of kind " + row.kind +
                        " from peer " + row.peer + " in the last 10 s"),
              1u)
        << log.text();
  }
  // The four rows wrote 3 lines each, 12 in all, and one summary each brings the total to 16, so
  // nothing else was logged.
  EXPECT_EQ(log.lines(), 4 * std::size(rows));
  logging::remote_lines().restart(async::SystemClock::shared(), {});
}

TEST(RouteSelection, LoadOutcomes) {
  // An in-memory store whose load returns whatever the test put in result, so each outcome can be
  // tried without real storage.
  struct Store final : model::selection_store::SelectionStore {
    model::selection_store::LoadResult result;
    model::selection_store::LoadResult load() override { return result; }
    model::selection_store::SaveResult save(
        const model::selection_store::PersistedSelection&) override {
      return {};
    }
  } store;
  store.result = std::optional<model::selection_store::PersistedSelection>{{{"r1"}, false}};
  EXPECT_EQ(load_route_selection(store)->value().deselected.count("r1"), 1u);
  // An invalid record and a locked store must stay distinct: the first becomes a storage error of
  // its own, the second a transient one, which tells the caller that the selection is unavailable
  // for now rather than damaged.
  store.result = tl::unexpected(model::selection_store::SelectionLoadError::InvalidRecord);
  EXPECT_EQ(load_route_selection(store).error(),
            model::error::Error(model::error::SelectionStorageInvalid{}));
  store.result = tl::unexpected(model::selection_store::SelectionLoadError::Locked);
  auto locked = load_route_selection(store);
  ASSERT_TRUE(locked.error().is<model::error::Transient>());
  // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
  // detail after it free.
  EXPECT_EQ(locked.error().get_if<model::error::Transient>()->text.rfind(
                "route selection unavailable: ", 0),
            0u);
}

}  // namespace
}  // namespace orvane::virarov::session
