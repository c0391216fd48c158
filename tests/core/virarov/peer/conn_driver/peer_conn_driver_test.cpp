/*
 * Feeds events to PeerConnDriver and checks the DriveOutcome that comes back: the commands to run,
 * the guard delay to arm, a PSK refusal and the remote offer. Nothing here opens a socket or
 * waits; time passes when a test hands in a GuardTick. A driver starts closed and has to be opened
 * before it makes offers or takes a path. Tests index into the commands where their order matters
 * and use has() where presence is enough. The helpers config() and ice() supply the common inputs,
 * and each test changes just the fields it is about.
 */
#include "core/virarov/peer/conn_driver/peer_conn_driver.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvane::virarov::peer {
namespace {

using namespace std::chrono_literals;
namespace cmd = model::event::driver_command;
namespace ev = model::event::driver_event;

// By default the local id "B" is greater than the remote "A", which makes this side the
// controlling one and its relay the meeting point. No jitter seed is set, so guard delays can be
// compared exactly, with 30 s as the backoff cap.
PeerDriverConfig config(std::string local = "B", std::string remote = "A") {
  PeerDriverConfig c;
  c.local_peer_id = std::move(local);
  c.remote_peer_id = std::move(remote);
  c.offer_material.ice =
      model::event::IceCredentials{"ufrag", secret::String("pwd-planted-secret")};
  c.offer_material.version = "virarov-s6";
  c.max_backoff = 30s;
  c.relay_endpoint = *stun::SocketAddress::parse("127.0.0.1:1");
  return c;
}

// Tests vary the priority, the session number and the remote Rosenpass key; the endpoint stays
// fixed. Without a key the peer counts as one that offered none.
model::event::IceReadyInfo ice(model::event::ConnPriority p, std::uint64_t session,
                               std::optional<model::event::Bytes> key = std::nullopt) {
  model::event::IceReadyInfo info;
  info.priority = p;
  info.endpoint = *stun::SocketAddress::parse("192.0.2.1:51820");
  info.ice_session = session;
  info.rosenpass_pub_key = std::move(key);
  return info;
}

// Looks through the whole list, so it says nothing about position or number of commands.
template <typename T>
bool has(const DriveOutcome& o) {
  for (const auto& c : o.commands) {
    if (c.is<T>()) return true;
  }
  return false;
}

TEST(PeerConnDriverTest, OpenSendsAtOnceOrAfterTheInitialDelay) {
  PeerConnDriver now(config());
  auto o = now.open();
  ASSERT_EQ(o.commands.size(), 1u);
  EXPECT_TRUE(o.commands[0].is<cmd::SendOffer>());
  EXPECT_EQ(o.arm_guard, 3s);
  // Opening twice is harmless: the second call returns neither a second offer nor a new timer.
  EXPECT_TRUE(now.open().empty());

  auto c = config();
  // With a delay, open() arms the guard for 120 ms and sends nothing. The first tick then does
  // what an immediate open() does: one offer and a 3 s guard.
  c.initial_offer_delay = 120ms;
  PeerConnDriver later(c);
  o = later.open();
  EXPECT_TRUE(o.commands.empty());
  EXPECT_EQ(o.arm_guard, 120ms);
  o = later.handle_event(ev::GuardTick{});
  ASSERT_EQ(o.commands.size(), 1u);
  EXPECT_TRUE(o.commands[0].is<cmd::SendOffer>());
  EXPECT_EQ(o.arm_guard, 3s);
}

TEST(PeerConnDriverTest, GuardBacksOffDoublingToTheCapAndReoffersWhileDisconnected) {
  PeerConnDriver d(config());  // no jitter: exact durations
  d.open();
  auto o = d.handle_event(ev::GuardTick{});  // the first tick after the settle delay
  EXPECT_TRUE(o.commands.empty());
  EXPECT_EQ(o.arm_guard, 800ms);
  // The delay doubles from 800 ms up to 25600 ms. The next step would be 51200 ms, above the 30 s
  // cap, so it becomes 30000 ms and stays there.
  const std::chrono::milliseconds expected[] = {1600ms, 3200ms, 6400ms, 12800ms, 25600ms,
                                                30000ms, 30000ms};
  for (auto e : expected) {
    o = d.handle_event(ev::GuardTick{});
    EXPECT_TRUE(has<cmd::SendOffer>(o));
    EXPECT_EQ(o.arm_guard, e);
  }
  // Connected: the guard keeps ticking at the cap without offers; losing ICE restarts it.
  d.handle_event(ev::IceReady{ice(model::event::ConnPriority::IceP2p, 1)});
  o = d.handle_event(ev::GuardTick{});
  EXPECT_FALSE(has<cmd::SendOffer>(o));
  EXPECT_EQ(o.arm_guard, 30s);
  // Losing ICE drops the delay from the 30 s cap back to 800 ms, so the next offer follows soon
  // instead of after a full capped wait.
  o = d.handle_event(ev::IceLost{});
  EXPECT_EQ(o.arm_guard, 800ms);
  o = d.handle_event(ev::GuardTick{});
  EXPECT_TRUE(has<cmd::SendOffer>(o));
  EXPECT_EQ(o.arm_guard, 1600ms);
}

TEST(PeerConnDriverTest, JitterStaysWithinTenPercentAndIsReproducible) {
  auto c = config();
  c.jitter_seed = 42;
  // Both drivers get the same seed and the same events, so their jittered delays must agree tick
  // by tick.
  PeerConnDriver a(c), b(c);
  a.open();
  b.open();
  for (int i = 0; i < 20; ++i) {
    auto oa = a.handle_event(ev::GuardTick{});
    auto ob = b.handle_event(ev::GuardTick{});
    ASSERT_TRUE(oa.arm_guard);
    EXPECT_EQ(oa.arm_guard, ob.arm_guard);
    // The bounds cover the whole run, not the single step: 720 ms is the 800 ms start less 10%,
    // and 33 s is the 30 s cap plus 10%, as jitter may lift a delay above the cap.
    EXPECT_GE(*oa.arm_guard, 720ms);
    EXPECT_LE(*oa.arm_guard, 33s);
  }
}

TEST(PeerConnDriverTest, PathPriorityPskPostureAndRelayFallback) {
  auto c = config();
  c.static_psk = secret::Array<32>();
  PeerConnDriver d(c);
  d.open();
  auto o = d.handle_event(ev::IceReady{ice(model::event::ConnPriority::IceP2p, 1)});
  ASSERT_EQ(o.commands.size(), 1u);
  // This points into o.commands, so it must not be used after o is assigned again below.
  const auto* set = o.commands[0].get_if<cmd::SetWgEndpoint>();
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(set->path.is<model::event::path_kind::Ice>());
  // What counts is that the static key was passed on; its bytes are not compared.
  EXPECT_TRUE(set->preshared_key.has_value());
  EXPECT_EQ(d.priority(), model::event::ConnPriority::IceP2p);
  // A worse path of another session only marks ICE up.
  o = d.handle_event(ev::IceReady{ice(model::event::ConnPriority::IceTurn, 2)});
  EXPECT_TRUE(o.commands.empty());
  EXPECT_EQ(d.priority(), model::event::ConnPriority::IceP2p);
  // The relay comes up as standby while ICE carries; losing ICE falls back to it.
  o = d.handle_event(
      ev::RelayReady{model::event::RelayReadyInfo{"rels://r", std::nullopt, std::nullopt}});
  EXPECT_TRUE(o.commands.empty());
  o = d.handle_event(ev::IceLost{});
  // The order is part of the contract: the relay is resumed before WireGuard is pointed at it.
  ASSERT_EQ(o.commands.size(), 2u);
  EXPECT_TRUE(o.commands[0].is<cmd::ResumeRelay>());
  EXPECT_TRUE(
      o.commands[1].get_if<cmd::SetWgEndpoint>()->path.is<model::event::path_kind::Relay>());
  EXPECT_EQ(d.priority(), model::event::ConnPriority::Relay);
  // ICE back: the relay's inbound is paused first.
  o = d.handle_event(ev::IceReady{ice(model::event::ConnPriority::IceP2p, 3)});
  ASSERT_EQ(o.commands.size(), 2u);
  EXPECT_TRUE(o.commands[0].is<cmd::PauseRelayInbound>());
  // Stale handshake while ICE carries: nothing.
  EXPECT_TRUE(d.handle_event(ev::WgHandshakeStale{}).commands.empty());
  // Closing releases both transports and leaves the guard unarmed, so no further tick is asked
  // for. A second close returns an empty outcome.
  o = d.close();
  ASSERT_EQ(o.commands.size(), 2u);
  EXPECT_TRUE(o.commands[0].is<cmd::CloseAgent>());
  EXPECT_TRUE(o.commands[1].is<cmd::CloseRelay>());
  EXPECT_FALSE(o.arm_guard);
  EXPECT_TRUE(d.close().empty());
}

// No static PSK is configured. Without a remote key, just the Enabled posture refuses the path, as
// it demands a derived PSK. With a remote key, Disabled ignores it and the other two postures
// refuse the peer.
TEST(PeerConnDriverTest, PskTableRefusesPathsByPosture) {
  struct Case {
    RosenpassPosture posture;
    bool remote_key;
    std::optional<PskSelectionError> expected;
  } cases[] = {
      {RosenpassPosture::Disabled, false, std::nullopt},
      {RosenpassPosture::Permissive, false, std::nullopt},
      {RosenpassPosture::Enabled, false, PskSelectionError::DerivedPskRequired},
      {RosenpassPosture::Disabled, true, std::nullopt},
      {RosenpassPosture::Permissive, true, PskSelectionError::UnsupportedRosenpassPeer},
      {RosenpassPosture::Enabled, true, PskSelectionError::UnsupportedRosenpassPeer},
  };
  for (const auto& tc : cases) {
    auto c = config();
    c.rosenpass_posture = tc.posture;
    PeerConnDriver d(c);
    d.open();
    const auto key = tc.remote_key ? std::optional<model::event::Bytes>(model::event::Bytes{1, 2})
                                   : std::nullopt;
    auto o = d.handle_event(ev::IceReady{ice(model::event::ConnPriority::IceP2p, 1, key)});
    EXPECT_EQ(o.psk_error, tc.expected);
    // A refused ICE path yields no commands at all, and an accepted one yields some.
    EXPECT_EQ(o.commands.empty(), tc.expected.has_value());
    // A fresh driver is used so that the ICE result above cannot influence the relay's.
    PeerConnDriver r(c);
    r.open();
    o = r.handle_event(ev::RelayReady{model::event::RelayReadyInfo{"rels://r", key, std::nullopt}});
    EXPECT_EQ(o.psk_error, tc.expected);
    if (tc.expected) {
      ASSERT_FALSE(o.commands.empty());
      // Unlike ICE, a refused relay is actively closed. back() checks the last command and leaves
      // room for others before it.
      EXPECT_TRUE(o.commands.back().is<cmd::CloseRelay>());
      EXPECT_FALSE(r.relay_up());
    }
  }
}

TEST(PeerConnDriverTest, RelayMeetingPointIsTheGreaterIdsRelay) {
  for (const bool local_is_greater : {false, true}) {
    auto c = local_is_greater ? config("B", "A") : config("A", "B");
    c.local_relay_capable = true;
    c.local_relay_address = local_is_greater ? "rels://relay-b" : "rels://relay-a";
    // The meeting point and the address told to the peer come from separate fields, so both are
    // set alike.
    c.offer_material.relay_srv_address = c.local_relay_address;
    PeerConnDriver d(c);
    d.open();
    model::event::OfferAnswer remote;
    remote.relay_srv_address = local_is_greater ? "rels://relay-a" : "rels://relay-b";
    auto o = d.handle_event(ev::RemoteOffer{remote});
    // The offer is answered before the relay is opened, and it is also handed back in o.remote.
    ASSERT_EQ(o.commands.size(), 2u);
    EXPECT_TRUE(o.commands[0].is<cmd::SendAnswer>());
    EXPECT_EQ(o.commands[1].get_if<cmd::OpenRelay>()->server_address, "rels://relay-b");
    EXPECT_EQ(o.remote, remote);
  }
  EXPECT_EQ(ice_role("B", "A"), IceRole::Controlling);
  EXPECT_EQ(ice_role("A", "B"), IceRole::Controlled);
  // Equal ids give Controlled, so two such peers would both be controlled. In the next line a
  // longer id beats its own prefix.
  EXPECT_EQ(ice_role("A", "A"), IceRole::Controlled);
  EXPECT_EQ(ice_role("AB", "A"), IceRole::Controlling);
}

// Home relay back under another instance address: peers on the relay or without a path are
// offered the new address at once; every later offer and meeting point names it.
TEST(PeerConnDriverTest, LocalRelayMoveReoffersPeersNotOnADirectPath) {
  const std::string old_address = "rels://instance-1";
  const std::string new_address = "rels://instance-2";
  auto relay_config = [&](DriverDuration delay = {}) {
    auto c = config("B", "A");  // the local id is the greater: the meeting point is ours
    c.local_relay_capable = true;
    c.local_relay_address = old_address;
    c.offer_material.relay_srv_address = old_address;
    c.initial_offer_delay = delay;
    return c;
  };
  // Tells "no offer was sent" (nullopt) from "an offer without a relay address" ("(none)"), so a
  // failure shows which of the two happened.
  auto offered = [](const DriveOutcome& o) -> std::optional<std::string> {
    for (const auto& c : o.commands)
      if (const auto* offer = c.get_if<cmd::SendOffer>())
        return offer->offer.relay_srv_address.value_or("(none)");
    return std::nullopt;
  };
  struct Case {
    const char* name;
    std::function<void(PeerConnDriver&)> setup;
    bool reoffers;
  };
  // Declared before the table because the setup lambdas capture it by reference and run later, in
  // the loop.
  const model::event::RelayReadyInfo on_old{old_address, std::nullopt, std::nullopt};
  // What decides is whether a direct path carries the traffic. With ICE up the move is just
  // remembered, even though the standby relay has the old address. The "closed" setup is empty
  // because a new driver is not open yet.
  const Case cases[] = {
      {"pending", [](PeerConnDriver& d) { d.open(); }, true},
      {"relayed", [&](PeerConnDriver& d) {
         d.open();
         d.handle_event(ev::RelayReady{on_old});
       }, true},
      {"relay lost with its server", [&](PeerConnDriver& d) {
         d.open();
         d.handle_event(ev::RelayReady{on_old});
         d.handle_event(ev::RelayLost{});
       }, true},
      {"direct with the relay standing by", [&](PeerConnDriver& d) {
         d.open();
         d.handle_event(ev::IceReady{ice(model::event::ConnPriority::IceP2p, 1)});
         d.handle_event(ev::RelayReady{on_old});
       }, false},
      {"closed", [](PeerConnDriver&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerConnDriver d(relay_config());
    c.setup(d);
    auto o = d.handle_event(ev::LocalRelayMoved{new_address});
    if (c.reoffers) {
      EXPECT_EQ(offered(o), new_address);
    } else {
      EXPECT_TRUE(o.commands.empty());
    }
    // Whatever the state, the next offer and the meeting point name the new instance.
    if (!d.is_open()) {
      EXPECT_EQ(offered(d.open()), new_address);
    } else {
      // Both paths are dropped so that the open cases meet the remote offer below in the same
      // state, with no path, and have to open a relay.
      d.handle_event(ev::IceLost{});
      d.handle_event(ev::RelayLost{});
    }
    model::event::OfferAnswer remote;
    // The remote also names a relay, but the local id is the greater, so the driver must choose
    // its own new address over this one.
    remote.relay_srv_address = "rels://relay-a";
    o = d.handle_event(ev::RemoteOffer{remote});
    ASSERT_FALSE(o.commands.empty());
    EXPECT_EQ(o.commands[0].get_if<cmd::SendAnswer>()->answer.relay_srv_address, new_address);
    ASSERT_EQ(o.commands.size(), 2u);
    EXPECT_EQ(o.commands[1].get_if<cmd::OpenRelay>()->server_address, new_address);
  }
  // A first offer still waiting goes out once, after its delay, with the new address.
  PeerConnDriver later(relay_config(120ms));
  later.open();
  // Offering here would cut the 120 ms delay short and lead to a second offer on the tick.
  EXPECT_TRUE(later.handle_event(ev::LocalRelayMoved{new_address}).commands.empty());
  EXPECT_EQ(offered(later.handle_event(ev::GuardTick{})), new_address);
}

TEST(PeerConnDriverTest, ClosedDriverClosesWhatReportsReadyAndDropsTheRest) {
  // open() is left out on purpose: a newly built driver is closed. An agent or relay that reports
  // ready now would have nobody to use it, so the driver answers with the matching close command,
  // while offers and ticks produce an empty outcome.
  PeerConnDriver d(config());
  auto o = d.handle_event(ev::IceReady{ice(model::event::ConnPriority::IceP2p, 1)});
  ASSERT_EQ(o.commands.size(), 1u);
  EXPECT_TRUE(o.commands[0].is<cmd::CloseAgent>());
  o = d.handle_event(ev::RelayReady{model::event::RelayReadyInfo{}});
  ASSERT_EQ(o.commands.size(), 1u);
  EXPECT_TRUE(o.commands[0].is<cmd::CloseRelay>());
  EXPECT_TRUE(d.handle_event(ev::RemoteOffer{model::event::OfferAnswer{}}).empty());
  EXPECT_TRUE(d.handle_event(ev::GuardTick{}).empty());
  // The two values sit on either side of a step: 14999 gives 14999 + 30000 = 44999 ms, while 15000
  // gives a flat 30 s.
  EXPECT_EQ(peer_connection_timeout(15000), 30s);
  EXPECT_EQ(peer_connection_timeout(14999), 44999ms);
}

}  // namespace
}  // namespace orvane::virarov::peer
