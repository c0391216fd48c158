/*
 * Checks that a demultiplexer finds the right agent for a datagram when many agents share one
 * local address. The first test runs twenty agent pairs on a hand-advanced clock: messages from
 * the far side are parsed and routed before an agent handles them, while replies go straight to
 * the known partner. The second feeds in messages that belong to no agent and expects a null
 * result.
 */
#include <gtest/gtest.h>

#include <memory>

#include "lib/ice/demux.h"
#include "lib/stun/builder.h"
#include "lib/stun/crypto.h"
#include "tests/lib/ice/sim.h"

namespace ice {
namespace {

using test::sa;

// Many agents behind one socket: every datagram is parsed once, routed by the demultiplexer,
// and each pair of agents still connects.
TEST(IceDemux, RoutesRequestsAndResponsesAmongManyAgents) {
  constexpr int kPeers = 20;
  std::vector<std::unique_ptr<Agent>> ours, theirs;
  Demux demux;
  const auto shared = sa("10.0.0.1:51820");
  for (int i = 0; i < kPeers; ++i) {
    ours.push_back(std::make_unique<Agent>(Credentials::random()));
    theirs.push_back(std::make_unique<Agent>(Credentials::random()));
    auto& a = *ours.back();
    auto& b = *theirs.back();
    a.set_controlling(true);
    a.set_remote_credentials(b.local_credentials());
    b.set_remote_credentials(a.local_credentials());
    a.add_local_candidate(Candidate::host(shared));
    const SocketAddress remote{stun::IpAddress::v4({10, 0, 1, static_cast<std::uint8_t>(i + 1)}),
                               static_cast<std::uint16_t>(4000 + i)};
    b.add_local_candidate(Candidate::host(remote));
    a.add_remote_candidate(b.local_candidates()[0].candidate);
    b.add_remote_candidate(a.local_candidates()[0].candidate);
    // The demultiplexer gets a raw pointer, while ours keeps ownership. Since ours is declared
    // before demux, the agents are still alive when demux is destroyed.
    demux.insert(&a);
  }
  Instant now = Instant{} + 1h;
  std::size_t parsed = 0;
  std::size_t unrouted = 0;
  // 200 steps of 10 ms give each pair two simulated seconds to finish.
  for (int step = 0; step < 200; ++step) {
    for (int i = 0; i < kPeers; ++i) {
      for (Agent* x : {ours[i].get(), theirs[i].get()}) {
        if (auto t = x->poll_timeout(); t && *t <= now) x->handle_timeout(now);
      }
      while (auto t = theirs[i]->poll_transmit()) {
        auto m = stun::Message::parse(t->bytes);
        ++parsed;
        Agent* target = demux.route(*m);
        if (!target) {
          ++unrouted;
          continue;
        }
        // The destination is the same for all pairs, so it cannot tell the agents apart; the
        // choice must rest on the message itself.
        EXPECT_EQ(target, ours[i].get());
        target->handle_stun(now, t->source, t->destination, *m);
      }
      while (auto t = ours[i]->poll_transmit()) {
        auto m = stun::Message::parse(t->bytes);
        theirs[i]->handle_stun(now, t->source, t->destination, *m);
      }
    }
    now += 10ms;
  }
  // Keeps the next check from passing merely because nothing was sent.
  EXPECT_GT(parsed, static_cast<std::size_t>(kPeers));
  EXPECT_EQ(unrouted, 0u);
  for (int i = 0; i < kPeers; ++i) {
    EXPECT_EQ(ours[i]->state(), ConnectionState::Completed) << i;
    EXPECT_EQ(theirs[i]->state(), ConnectionState::Completed) << i;
  }
  demux.erase(ours[0].get());
  EXPECT_EQ(demux.size(), static_cast<std::size_t>(kPeers - 1));
}

// Each message lacks a link to the one registered agent: the request names "unknown" instead of
// "known", the indication has no username, and the response carries a random transaction id that
// the agent never sent.
TEST(IceDemux, UnknownTrafficRoutesNowhere) {
  Agent a{Credentials{"known", secret::String("p")}};
  Demux demux;
  demux.insert(&a);
  stun::MessageBuilder req(stun::method::kBinding, stun::Class::Request,
                           stun::random_transaction_id());
  req.add_text(stun::attr::kUsername, "unknown:x");
  stun::MessageBuilder bare(stun::method::kBinding, stun::Class::Indication,
                            stun::random_transaction_id());
  stun::MessageBuilder resp(stun::method::kBinding, stun::Class::Success,
                            stun::random_transaction_id());
  for (auto* b : {&req, &bare, &resp})
    EXPECT_EQ(demux.route(*stun::Message::parse(b->bytes())), nullptr);
}

}  // namespace
}  // namespace ice
