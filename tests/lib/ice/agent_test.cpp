#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "lib/stun/builder.h"
#include "lib/stun/crypto.h"
#include "tests/lib/ice/sim.h"

namespace ice {
namespace {

using test::events_of;
using test::sa;
using test::Sim;
using test::states_of;

struct Pair2 {
  Agent a{Credentials::random()};
  Agent b{Credentials::random()};
  Sim sim;

  Pair2(std::vector<SocketAddress> a_addrs, std::vector<SocketAddress> b_addrs) {
    a.set_controlling(true);
    a.set_remote_credentials(b.local_credentials());
    b.set_remote_credentials(a.local_credentials());
    for (auto& x : a_addrs) EXPECT_TRUE(a.add_local_candidate(Candidate::host(x)));
    for (auto& x : b_addrs) EXPECT_TRUE(b.add_local_candidate(Candidate::host(x)));
    for (auto& c : a.local_candidates()) b.add_remote_candidate(c.candidate);
    for (auto& c : b.local_candidates()) a.add_remote_candidate(c.candidate);
    sim.add(a, a_addrs);
    sim.add(b, b_addrs);
  }
};

TEST(IceAgent, TwoAgentsNominateTheSamePair) {
  Pair2 p({sa("10.0.0.1:1000"), sa("[fd00::1]:1000")}, {sa("10.0.0.2:2000"), sa("[fd00::2]:2000")});
  p.sim.run_for(3s);
  auto na = events_of<events::NominatedSend>(p.sim.node(0));
  auto nb = events_of<events::NominatedSend>(p.sim.node(1));
  ASSERT_EQ(na.size(), 1u);
  ASSERT_EQ(nb.size(), 1u);
  // IPv6 ranks first, and both ends agree on the pair.
  EXPECT_EQ(na[0].source, sa("[fd00::1]:1000"));
  EXPECT_EQ(na[0].destination, sa("[fd00::2]:2000"));
  EXPECT_EQ(nb[0].source, na[0].destination);
  EXPECT_EQ(nb[0].destination, na[0].source);
  EXPECT_EQ(states_of(p.sim.node(0)),
            (std::vector{ConnectionState::Checking, ConnectionState::Connected,
                         ConnectionState::Completed}));
  EXPECT_EQ(p.b.state(), ConnectionState::Completed);
  // The in-memory network has no delay, so the round trip is measured as zero but present.
  EXPECT_EQ(p.a.nominated_rtt(), Duration::zero());
  EXPECT_FALSE(events_of<events::DiscoveredRecv>(p.sim.node(1)).empty());
}

TEST(IceAgent, RetransmissionScheduleFollowsTheTiming) {
  struct Case {
    Duration initial;
    Duration max;
    unsigned retransmits;
    std::vector<int> sends_ms;
    int fail_ms;
  };
  const Case cases[] = {
      {500ms, 4s, 3, {0, 500, 1500, 3500}, 7500},
      {100ms, 250ms, 4, {0, 100, 300, 550, 800}, 1050},
      {200ms, 4s, 0, {0}, 200},
  };
  for (const auto& c : cases) {
    Agent a{Credentials::random()};
    a.set_timing(c.initial, c.max, c.retransmits);
    a.set_controlling(true);
    a.set_remote_credentials(Credentials::random());
    ASSERT_TRUE(a.add_local_candidate(Candidate::host(sa("10.0.0.1:1"))));
    ASSERT_TRUE(a.add_remote_candidate(Candidate::host(sa("10.0.0.9:9"))));
    // Drive it by hand on a manual instant, jumping to each wake-up the agent asks for.
    const Instant t0 = Instant{} + 1h;
    Instant now = t0;
    std::vector<int> sends;
    std::optional<int> disconnected_at;
    auto ms = [&] {
      return static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count());
    };
    a.handle_timeout(now);
    for (int guard = 0; guard < 100; ++guard) {
      while (auto t = a.poll_transmit()) sends.push_back(ms());
      while (auto e = a.poll_event()) {
        auto* s = std::get_if<events::StateChanged>(&*e);
        if (s && s->state == ConnectionState::Disconnected) disconnected_at = ms();
      }
      auto next = a.poll_timeout();
      if (!next) break;
      // Wake-ups never move backwards.
      ASSERT_GE(*next, now);
      now = *next;
      a.handle_timeout(now);
    }
    EXPECT_EQ(sends, c.sends_ms);
    EXPECT_EQ(disconnected_at, c.fail_ms);
    EXPECT_EQ(a.state(), ConnectionState::Disconnected);
  }
}

// With a slack, a wake-up serves what falls due shortly after it: three checks paced 50 ms apart,
// each retransmitted once after one RTO. A retransmission within the slack of the next check goes
// out with it (before or after), one further away keeps its own wake-up; nothing goes out later
// than its deadline or earlier than its deadline minus the slack, and checks keep the Ta grid.
TEST(IceAgent, DeadlinesWithinTheSlackAreServedInOneWakeUp) {
  struct Case {
    Duration slack;
    Duration rto;
    std::vector<int> sends_ms;
    int wake_ups;  // drives that sent something
  };
  const Case cases[] = {
      // Checks at 0, 50, 100; retransmissions at 53, 103, 153.
      {0ms, 53ms, {0, 50, 53, 100, 103, 153}, 6},
      // Each retransmission 3 ms after a check rides on it.
      {5ms, 53ms, {0, 50, 50, 100, 100, 153}, 4},
      // Retransmissions at 47 and 94: the second check goes 3 ms early with the first, the
      // third stays on its slot at 100 (not 97), and 94 is too far from it.
      {5ms, 47ms, {0, 47, 47, 94, 100, 147}, 5},
      // 10 ms apart: beyond the slack, every deadline keeps its own wake-up.
      {5ms, 60ms, {0, 50, 60, 100, 110, 160}, 6},
  };
  for (const auto& c : cases) {
    Timing timing;
    timing.slack = c.slack;
    Agent a{Credentials::random(), timing};
    a.set_timing(c.rto, 4s, 1);
    a.set_controlling(true);
    a.set_remote_credentials(Credentials::random());
    ASSERT_TRUE(a.add_local_candidate(Candidate::host(sa("10.0.0.1:1"))));
    for (const auto* remote : {"10.0.0.7:7", "10.0.0.8:8", "10.0.0.9:9"})
      ASSERT_TRUE(a.add_remote_candidate(Candidate::host(sa(remote))));
    const Instant t0 = Instant{} + 1h;
    Instant now = t0;
    std::vector<int> sends;
    int wake_ups = 0;
    a.handle_timeout(now);
    for (int guard = 0; guard < 100; ++guard) {
      const auto before = sends.size();
      while (a.poll_transmit())
        sends.push_back(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count()));
      if (sends.size() > before) ++wake_ups;
      auto next = a.poll_timeout();
      if (!next) break;
      ASSERT_GE(*next, now);
      now = *next;
      a.handle_timeout(now);
    }
    EXPECT_EQ(sends, c.sends_ms) << "slack " << c.slack.count() << " rto " << c.rto.count();
    EXPECT_EQ(wake_ups, c.wake_ups) << "slack " << c.slack.count() << " rto " << c.rto.count();
    EXPECT_EQ(a.state(), ConnectionState::Disconnected);
  }
}

}  // namespace
}  // namespace ice

namespace ice {
namespace {

using test::events_of;
using test::sa;
using test::Sim;
using test::states_of;

TEST(IceAgent, RoleConflictResolvesToOneControllingAgent) {
  for (bool both_controlling : {true, false}) {
    Pair2 p({sa("10.0.0.1:1")}, {sa("10.0.0.2:2")});
    p.a.set_controlling(both_controlling);
    p.b.set_controlling(both_controlling);
    p.sim.run_for(10s);
    EXPECT_NE(p.a.controlling(), p.b.controlling());
    EXPECT_EQ(events_of<events::NominatedSend>(p.sim.node(0)).size(), 1u);
    EXPECT_EQ(events_of<events::NominatedSend>(p.sim.node(1)).size(), 1u);
  }
}

TEST(IceAgent, LearnsPeerReflexiveRemoteFromChecks) {
  // B knows nothing of A's candidates (as behind a NAT that rewrites A's address); A's checks
  // teach B a peer-reflexive candidate and the triggered check completes the pair.
  Agent a{Credentials::random()};
  Agent b{Credentials::random()};
  a.set_controlling(true);
  a.set_remote_credentials(b.local_credentials());
  b.set_remote_credentials(a.local_credentials());
  ASSERT_TRUE(a.add_local_candidate(Candidate::host(sa("10.0.0.1:1"))));
  ASSERT_TRUE(b.add_local_candidate(Candidate::host(sa("10.0.0.2:2"))));
  a.add_remote_candidate(b.local_candidates()[0].candidate);
  Sim sim;
  sim.add(a, {sa("10.0.0.1:1")});
  sim.add(b, {sa("10.0.0.2:2")});
  sim.run_for(5s);
  ASSERT_EQ(b.remote_candidates().size(), 1u);
  EXPECT_EQ(b.remote_candidates()[0].candidate.kind, CandidateKind::PeerReflexive);
  EXPECT_EQ(events_of<events::NominatedSend>(sim.node(1)).size(), 1u);
  EXPECT_EQ(a.state(), ConnectionState::Completed);
}

TEST(IceAgent, ConsentLossDisconnectsAfterThirtySeconds) {
  Pair2 p({sa("10.0.0.1:1")}, {sa("10.0.0.2:2")});
  p.sim.run_for(2s);
  ASSERT_EQ(p.a.state(), ConnectionState::Completed);
  bool cut = false;
  p.sim.filter = [&](const Transmit&) { return !cut; };
  p.sim.run_for(60s);
  EXPECT_EQ(p.a.state(), ConnectionState::Completed) << "consent kept while answered";
  cut = true;
  const Instant cut_at = p.sim.now;
  // The last answered consent request is at most 1.2 intervals (6 s) old when the path is cut.
  p.sim.run_for(23s);
  EXPECT_EQ(p.a.state(), ConnectionState::Completed);
  p.sim.run_for(13s);
  EXPECT_EQ(p.a.state(), ConnectionState::Disconnected);
  EXPECT_EQ(p.b.state(), ConnectionState::Disconnected);
  EXPECT_LE(p.sim.now - cut_at, 36s);
}

bool is_request(const Transmit& t) {
  auto m = stun::Message::parse(t.bytes);
  return m && m->cls() == stun::Class::Request;
}

// RFC 7675: each consent request follows the last after 0.8 to 1.2 intervals, drawn afresh.
TEST(IceAgent, ConsentRequestsAreSpreadAroundTheInterval) {
  Pair2 p({sa("10.0.0.1:1")}, {sa("10.0.0.2:2")});
  p.sim.run_for(2s);
  ASSERT_EQ(p.a.state(), ConnectionState::Completed);
  std::vector<Instant> sent_at;
  p.sim.filter = [&](const Transmit& t) {
    if (t.source == sa("10.0.0.1:1") && is_request(t)) sent_at.push_back(p.sim.now);
    return true;
  };
  p.sim.run_for(1000s);
  ASSERT_GE(sent_at.size(), 160u);
  Duration shortest = Duration::max(), longest = Duration::zero();
  for (std::size_t i = 1; i < sent_at.size(); ++i) {
    const Duration gap = sent_at[i] - sent_at[i - 1];
    shortest = std::min(shortest, gap);
    longest = std::max(longest, gap);
  }
  EXPECT_GE(shortest, 4s);
  EXPECT_LE(longest, 6s);
  // Drawn, not fixed: over 160 draws both ends of the range are reached (missing either has
  // odds below 10^-19).
  EXPECT_LT(shortest, 4500ms);
  EXPECT_GT(longest, 5500ms);
  EXPECT_EQ(p.a.state(), ConnectionState::Completed);
}

// RFC 8445 8.1.2: after nomination, pairs still Waiting or Frozen are no longer checked.
TEST(IceAgent, NominationEndsChecksOfWaitingAndFrozenPairs) {
  Pair2 p({sa("10.0.0.1:1")}, {sa("10.0.0.2:2")});
  // Twenty more remote candidates that never answer, ranked below the one that does.
  std::vector<SocketAddress> silent;
  for (std::uint8_t i = 1; i <= 20; ++i) {
    auto c = Candidate::host(SocketAddress{stun::IpAddress::v4({198, 51, 100, i}), 9});
    c.priority = 1000u - i;
    silent.push_back(c.address);
    ASSERT_TRUE(p.a.add_remote_candidate(c));
  }
  p.sim.run_for(30s);
  ASSERT_EQ(events_of<events::NominatedSend>(p.sim.node(0)).size(), 1u);
  std::set<SocketAddress> checked;
  for (const auto& t : p.sim.node(0).sent) {
    if (std::find(silent.begin(), silent.end(), t.destination) != silent.end())
      checked.insert(t.destination);
  }
  // Pacing lets one or two ordinary checks out before the nomination completes; the rest of
  // the twenty are never sent.
  EXPECT_LE(checked.size(), 3u);
  EXPECT_EQ(p.a.state(), ConnectionState::Completed);
  EXPECT_EQ(p.b.state(), ConnectionState::Completed);
}

// RFC 8445 7.3.1.4: a request on a pair whose own check is In-Progress triggers a new check at
// once, instead of waiting for the retransmission of a request that was perhaps lost.
TEST(IceAgent, RequestOnAnInProgressPairTriggersACheck) {
  Pair2 p({sa("10.0.0.1:1")}, {sa("10.0.0.2:2")});
  const Instant start = p.sim.now;
  std::vector<Duration> checks;  // a's ordinary checks, nominations aside
  bool first = true;
  p.sim.filter = [&](const Transmit& t) {
    auto m = stun::Message::parse(t.bytes);
    if (t.source != sa("10.0.0.1:1") || m->cls() != stun::Class::Request || m->use_candidate())
      return true;
    checks.push_back(p.sim.now - start);
    return !std::exchange(first, false);  // the first is lost on the way
  };
  p.sim.run_for(3s);
  // B's own check reached A at once; A's new check leaves at the next pacing slot, and the
  // lost request is never retransmitted (it would have gone again at 500 ms).
  EXPECT_EQ(checks, (std::vector<Duration>{Duration::zero(), p.a.timing().pacing}));
  EXPECT_EQ(events_of<events::NominatedSend>(p.sim.node(0)).size(), 1u);
  EXPECT_EQ(p.a.state(), ConnectionState::Completed);
}

TEST(IceAgent, AnswersBadRequestsWithErrorsAndLearnsNothing) {
  Agent a{Credentials{"ufragA", secret::String("passwordA-0123456789ab")}};
  a.set_remote_credentials(Credentials{"ufragB", secret::String("passwordB-0123456789ab")});
  ASSERT_TRUE(a.add_local_candidate(Candidate::host(sa("10.0.0.1:1"))));
  auto key = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  struct Case {
    const char* name;
    std::function<void(stun::MessageBuilder&)> build;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"no integrity",
       [](auto& b) {
         b.add_text(stun::attr::kUsername, "ufragA:ufragB").add_u32(stun::attr::kPriority, 1);
       },
       400},
      {"wrong password",
       [&](auto& b) {
         b.add_text(stun::attr::kUsername, "ufragA:ufragB")
             .add_u32(stun::attr::kPriority, 1)
             .add_u64(stun::attr::kIceControlling, 1)
             .add_message_integrity(key("not-the-password"));
       },
       401},
      {"no priority",
       [&](auto& b) {
         b.add_text(stun::attr::kUsername, "ufragA:ufragB")
             .add_u64(stun::attr::kIceControlling, 1)
             .add_message_integrity(key("passwordA-0123456789ab"));
       },
       400},
      {"unknown mandatory attribute",
       [&](auto& b) {
         b.add_text(stun::attr::kUsername, "ufragA:ufragB")
             .add_u32(stun::attr::kPriority, 1)
             .add_u64(stun::attr::kIceControlling, 1)
             .add_text(0x7ABC, "?")
             .add_message_integrity(key("passwordA-0123456789ab"));
       },
       420},
  };
  const Instant now = Instant{} + 1h;
  for (const auto& c : cases) {
    stun::MessageBuilder b(stun::method::kBinding, stun::Class::Request,
                           stun::random_transaction_id());
    c.build(b);
    b.add_fingerprint();
    auto m = stun::Message::parse(b.bytes());
    ASSERT_TRUE(m);
    EXPECT_EQ(a.handle_stun(now, sa("10.0.0.7:7"), sa("10.0.0.1:1"), *m), Receive::Accepted);
    auto t = a.poll_transmit();
    ASSERT_TRUE(t) << c.name;
    auto reply = stun::Message::parse(t->bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->cls(), stun::Class::Error) << c.name;
    EXPECT_EQ(reply->error_code()->code, c.code) << c.name;
    EXPECT_EQ(t->destination, sa("10.0.0.7:7"));
  }
  EXPECT_TRUE(a.remote_candidates().empty());
  EXPECT_FALSE(a.poll_event());
}

TEST(IceAgent, IgnoresMessagesForOtherAgentsAndUnknownResponses) {
  Agent a{Credentials{"mine", secret::String("p")}};
  a.set_remote_credentials(Credentials{"peer", secret::String("q")});
  const Instant now = Instant{} + 1h;
  for (const char* user : {"other:peer", "mine:stranger", "mine", "minex:peer"}) {
    stun::MessageBuilder b(stun::method::kBinding, stun::Class::Request,
                           stun::random_transaction_id());
    b.add_text(stun::attr::kUsername, user);
    auto m = stun::Message::parse(b.bytes());
    EXPECT_EQ(a.handle_stun(now, sa("1.1.1.1:1"), sa("10.0.0.1:1"), *m), Receive::NotMine) << user;
  }
  stun::MessageBuilder r(stun::method::kBinding, stun::Class::Success,
                         stun::random_transaction_id());
  EXPECT_EQ(a.handle_stun(now, sa("1.1.1.1:1"), sa("10.0.0.1:1"), *stun::Message::parse(r.bytes())),
            Receive::NotMine);
  EXPECT_FALSE(a.poll_transmit());
}

TEST(IceAgent, ResponseThroughAnotherPathFailsThePair) {
  // A check answered from an address other than the one it was sent to is not symmetric.
  Pair2 p({sa("10.0.0.1:1")}, {sa("10.0.0.2:2")});
  p.sim.filter = [&](const Transmit& t) {
    if (t.source == sa("10.0.0.2:2")) {
      auto m = stun::Message::parse(t.bytes);
      if (m && m->cls() == stun::Class::Success) {
        p.a.handle_stun(p.sim.now, sa("10.0.0.3:3"), t.destination, *m);
        return false;
      }
    }
    return true;
  };
  p.sim.run_for(20s);
  EXPECT_TRUE(events_of<events::NominatedSend>(p.sim.node(0)).empty());
  EXPECT_EQ(p.a.state(), ConnectionState::Disconnected);
}

TEST(IceAgent, DeclinesCandidatesItCannotUse) {
  Agent a{Credentials::random()};
  auto tcp = Candidate::host(sa("10.0.0.1:1"));
  tcp.transport = "tcp";
  auto comp2 = Candidate::host(sa("10.0.0.1:2"));
  comp2.component = 2;
  EXPECT_FALSE(a.add_local_candidate(tcp));
  EXPECT_FALSE(a.add_local_candidate(comp2));
  EXPECT_FALSE(a.add_local_candidate(Candidate::host(sa("0.0.0.0:1"))));
  EXPECT_TRUE(a.add_local_candidate(Candidate::host(sa("10.0.0.1:1"))));
  EXPECT_FALSE(a.add_local_candidate(Candidate::host(sa("10.0.0.1:1"))));
  EXPECT_FALSE(a.add_remote_candidate(tcp));
  a.set_remote_credentials(Credentials{"peer", secret::String("x")});
  auto stale = Candidate::host(sa("10.0.0.9:9"));
  stale.ufrag = "old";
  EXPECT_FALSE(a.add_remote_candidate(stale));
  // A peer cannot make the agent hold an unbounded number of candidates.
  std::size_t accepted = 0;
  for (int i = 0; i < 200; ++i) {
    accepted += a.add_remote_candidate(Candidate::host(
        SocketAddress{stun::IpAddress::v4({10, 1, static_cast<std::uint8_t>(i), 1}), 9}));
  }
  EXPECT_EQ(accepted, Agent::kMaxRemoteCandidates);
}

// A peer's candidates cannot point this host's checks and punches at itself, at a link-local
// service (the cloud metadata address), nowhere or at many hosts; LAN and public addresses stay.
TEST(IceAgent, RemoteCandidatesOnNonRoutableAddressesAreDropped) {
  const char* dropped[] = {
      "127.0.0.1:9",
      "127.255.255.254:9",
      "[::1]:9",
      "169.254.169.254:80",
      "169.254.0.1:9",
      "[fe80::1]:9",
      "[febf::1]:9",
      "0.0.0.0:9",
      "0.1.2.3:9",
      "[::]:9",
      "255.255.255.255:9",
      "224.0.0.1:9",
      "239.255.255.250:9",
      "[ff02::1]:9",
      "[::ffff:127.0.0.1]:9",
      "[::ffff:169.254.169.254]:9",
  };
  const char* kept[] = {
      "10.0.0.9:9",  "172.16.0.1:9",    "192.168.1.20:9", "100.64.0.2:9",  "203.0.113.7:9",
      "[fd00::9]:9", "[2001:db8::9]:9", "[fec0::1]:9",    "169.253.0.1:9", "[::ffff:10.0.0.9]:9",
  };
  for (const char* kind : {"host", "srflx", "relay"}) {
    Agent a{Credentials::random()};
    ASSERT_TRUE(a.add_local_candidate(Candidate::host(sa("10.0.0.1:1"))));
    auto make = [&](const char* address) {
      auto c = Candidate::host(sa(address));
      if (std::string_view(kind) == "srflx")
        c = Candidate::server_reflexive(sa(address), c.address);
      if (std::string_view(kind) == "relay") c = Candidate::relayed(sa(address));
      return c;
    };
    for (const char* address : dropped)
      EXPECT_FALSE(a.add_remote_candidate(make(address))) << kind << " " << address;
    for (const char* address : kept)
      EXPECT_TRUE(a.add_remote_candidate(make(address))) << kind << " " << address;
    EXPECT_EQ(a.remote_candidates().size(), std::size(kept));
  }
}

// Agents on one machine's loopback (tests, a device talking to itself) still meet there: a
// loopback remote is kept while a local host candidate is on loopback too, and nothing else is.
TEST(IceAgent, LoopbackRemotesAreKeptOnlyBesideALoopbackHost) {
  Agent a{Credentials::random()};
  ASSERT_TRUE(a.add_local_candidate(Candidate::host(sa("127.0.0.1:1"))));
  EXPECT_TRUE(a.add_remote_candidate(Candidate::host(sa("127.0.0.1:2"))));
  EXPECT_TRUE(a.add_remote_candidate(Candidate::host(sa("[::1]:2"))));
  EXPECT_FALSE(a.add_remote_candidate(Candidate::host(sa("169.254.169.254:80"))));
  EXPECT_FALSE(a.add_remote_candidate(Candidate::host(sa("224.0.0.1:2"))));
  // A caller on loopback whose candidates are relayed only (TURN on this machine) says so.
  Agent relayed{Credentials::random()};
  EXPECT_FALSE(relayed.add_remote_candidate(Candidate::relayed(sa("127.0.0.1:3"))));
  relayed.set_loopback_remotes(true);
  EXPECT_TRUE(relayed.add_remote_candidate(Candidate::relayed(sa("127.0.0.1:3"))));
  EXPECT_FALSE(relayed.add_remote_candidate(Candidate::host(sa("169.254.169.254:80"))));
  Pair2 p({sa("127.0.0.1:1000")}, {sa("127.0.0.2:2000")});
  p.sim.run_for(3s);
  EXPECT_EQ(events_of<events::NominatedSend>(p.sim.node(0)).size(), 1u);
}

TEST(IceCredentials, RemoteOnesAreBoundedAndOfTheIceAlphabet) {
  const std::string u(4, 'u'), pw(22, 'p');
  EXPECT_TRUE(well_formed_remote(u, pw));
  EXPECT_TRUE(well_formed_remote(std::string(256, 'u'), std::string(256, 'p')));
  EXPECT_TRUE(well_formed_remote("Az9+", "abcdefghijklmnopqrst/+"));
  const std::pair<std::string, std::string> refused[] = {
      {"", pw},
      {"uuu", pw},
      {std::string(257, 'u'), pw},
      {std::string(70'000, 'u'), pw},
      {"uu u", pw},
      {std::string("uu\0u", 4), pw},
      {"uu:u", pw},
      {"uu-u", pw},
      {u, std::string(21, 'p')},
      {u, std::string(257, 'p')},
      {u, std::string(21, 'p') + "\xc3"},
      {u, ""},
  };
  for (const auto& [ufrag, pwd] : refused)
    EXPECT_FALSE(well_formed_remote(ufrag, pwd)) << ufrag.size() << " " << pwd.size();
  const auto ours = Credentials::random();
  EXPECT_TRUE(well_formed_remote(ours.ufrag, ours.pwd.reveal()));
}

TEST(IceAgent, DiscardedRelayedCandidateStopsItsChecks) {
  Pair2 p({sa("10.0.0.1:1")}, {sa("10.0.0.2:2")});
  auto relay = p.a.add_local_candidate(Candidate::relayed(sa("198.51.100.1:9")));
  ASSERT_TRUE(relay);
  EXPECT_TRUE(p.a.discard_local_candidate(sa("198.51.100.1:9")));
  p.sim.run_for(3s);
  for (const auto& t : p.sim.node(0).sent) EXPECT_NE(t.source, sa("198.51.100.1:9"));
  auto locals = p.a.local_candidates();
  EXPECT_TRUE(std::any_of(locals.begin(), locals.end(), [](auto& e) { return e.discarded; }));
}

// A relayed candidate whose allocation is lost: its pairs fail at once, so checking goes on with
// the others, and an agent left with nothing to check gives up now instead of after its timeouts.
TEST(IceAgent, DiscardingTheOnlyCandidateBeingCheckedDisconnectsAtOnce) {
  Agent a{Credentials::random()};
  Agent b{Credentials::random()};
  a.set_controlling(true);
  a.set_remote_credentials(b.local_credentials());
  ASSERT_TRUE(a.add_local_candidate(Candidate::relayed(sa("198.51.100.1:9"))));
  ASSERT_TRUE(a.add_remote_candidate(Candidate::host(sa("10.0.0.2:2"))));
  Sim sim;  // nobody answers
  auto& node = sim.add(a, {sa("198.51.100.1:9")});
  sim.run_for(200ms);
  ASSERT_EQ(a.state(), ConnectionState::Checking);
  ASSERT_FALSE(node.sent.empty());
  const auto sent = node.sent.size();
  const auto& last = node.sent.back();
  auto late = stun::Message::parse(last.bytes);
  ASSERT_TRUE(late);

  EXPECT_TRUE(a.discard_local_candidate(sa("198.51.100.1:9")));
  EXPECT_EQ(a.state(), ConnectionState::Disconnected);
  EXPECT_FALSE(a.poll_timeout());
  // A late success for the discarded check is not the agent's any more.
  EXPECT_FALSE(a.owns(*late));
  sim.run_for(10s);
  EXPECT_EQ(node.sent.size(), sent);
  EXPECT_FALSE(a.discard_local_candidate(sa("198.51.100.1:9")));
}

TEST(IceAgent, RestartWithNewCredentialsReportsThem) {
  Pair2 p({sa("10.0.0.1:1")}, {sa("10.0.0.2:2")});
  p.sim.run_for(2s);
  auto fresh = Credentials::random();
  p.a.set_local_credentials(fresh);
  p.sim.pump();
  auto changed = events_of<events::CredentialsChanged>(p.sim.node(0));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].credentials, fresh);
  EXPECT_EQ(p.a.state(), ConnectionState::New);
  EXPECT_TRUE(p.a.remote_candidates().empty());
}

TEST(IceCredentials, RandomOnesFitTheWireFormAndPrintRedacted) {
  auto c = Credentials::random();
  EXPECT_EQ(c.ufrag.size(), 8u);
  EXPECT_EQ(c.pwd.size(), 24u);
  EXPECT_EQ(c.ufrag.find(':'), std::string::npos);
  EXPECT_EQ(c.pwd.reveal().find(':'), std::string::npos);
  EXPECT_NE(c, Credentials::random());
  std::ostringstream os;
  os << c;
  EXPECT_EQ(os.str(), "Credentials { ufrag: [redacted], pwd: [redacted] }");
}

}  // namespace
}  // namespace ice

namespace ice {
namespace {

using test::sa;

// Mutated checks and answers from a peer that knows the credentials: nothing crashes, the
// state the peer can grow stays bounded, and the agent keeps answering.
TEST(IceAgent, SurvivesHostileTrafficWithinBounds) {
  Agent a{Credentials::random()};
  Agent b{Credentials::random()};
  a.set_controlling(true);
  a.set_remote_credentials(b.local_credentials());
  b.set_remote_credentials(a.local_credentials());
  a.add_local_candidate(Candidate::host(sa("10.0.0.1:1")));
  b.add_local_candidate(Candidate::host(sa("10.0.0.2:2")));
  a.add_remote_candidate(b.local_candidates()[0].candidate);
  b.add_remote_candidate(a.local_candidates()[0].candidate);
  Instant now = Instant{} + 1h;
  std::vector<std::vector<std::uint8_t>> seen;
  std::mt19937_64 rng(7);
  for (int round = 0; round < 3000; ++round) {
    now += 10ms;
    for (Agent* x : {&a, &b}) {
      if (auto t = x->poll_timeout(); t && *t <= now) x->handle_timeout(now);
    }
    while (auto t = a.poll_transmit()) {
      seen.push_back(t->bytes);
      if (auto m = stun::Message::parse(t->bytes))
        b.handle_stun(now, t->source, t->destination, *m);
    }
    while (auto t = b.poll_transmit()) {
      seen.push_back(t->bytes);
      if (seen.size() > 64) seen.erase(seen.begin());
      auto bytes = t->bytes;
      if (rng() % 2) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      // Datagrams from many spoofed sources.
      const SocketAddress from{stun::IpAddress::v4({10, 9, static_cast<std::uint8_t>(rng()), 1}),
                               static_cast<std::uint16_t>(1 + rng() % 60000)};
      if (auto m = stun::Message::parse(bytes)) {
        a.handle_stun(now, rng() % 4 ? t->source : from, t->destination, *m);
      }
    }
    // Replays of earlier messages, some from new addresses.
    if (!seen.empty()) {
      const auto& old = seen[rng() % seen.size()];
      if (auto m = stun::Message::parse(old)) {
        const SocketAddress from{stun::IpAddress::v4({10, 8, static_cast<std::uint8_t>(rng()), 1}),
                                 7};
        a.handle_stun(now, from, sa("10.0.0.1:1"), *m);
        b.handle_stun(now, from, sa("10.0.0.2:2"), *m);
      }
    }
    while (a.poll_event()) {
    }
    while (b.poll_event()) {
    }
  }
  EXPECT_LE(a.remote_candidates().size(), Agent::kMaxRemoteCandidates);
  EXPECT_LE(b.remote_candidates().size(), Agent::kMaxRemoteCandidates);
  EXPECT_LE(a.local_candidates().size(), Agent::kMaxLocalCandidates);
}

// Six bits per character from the low end of each word; a word's last four bits are never used,
// so the eleventh character comes from the next word.
TEST(RandomIceChars, DrawsSixBitsPerCharacterWordByWord) {
  const std::uint64_t words[] = {(1ULL << 6) | (62ULL << 12) | (63ULL << 54) | (0xFULL << 60), 25};
  std::size_t drawn = 0;
  const auto text = random_ice_chars(11, [&] { return words[drawn++]; });
  EXPECT_EQ(text, "AB+AAAAAA/Z");
  EXPECT_EQ(drawn, 2u);
  const auto credentials = Credentials::random();
  for (const auto& field : {credentials.ufrag, std::string(credentials.pwd.reveal())}) {
    for (char c : field)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/');
  }
  EXPECT_EQ(credentials.ufrag.size(), 8u);
  EXPECT_EQ(credentials.pwd.reveal().size(), 24u);
}

}  // namespace
}  // namespace ice
