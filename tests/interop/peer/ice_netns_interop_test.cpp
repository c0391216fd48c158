// Two ICE drivers across two namespaces: a host path and a RelayOnly path through coturn, each
// proven by a WireGuard ping.
#include <chrono>

#include <gtest/gtest.h>

#include "tests/interop/peer/ice_pair.h"
#include "tests/support/netns.h"

namespace orvane::virarov {
namespace {

using namespace std::chrono_literals;
using ice_pair::run_pair;
using ice_pair::SideResult;

TEST(IceNetnsInterop, HostPathCarriesAWireGuardPing) {
  ORVANE_REQUIRE_NETNS();
  SideResult a, b;
  run_pair(false, a, b);
  for (const auto* r : {&a, &b}) {
    ASSERT_TRUE(r->ready);
    EXPECT_EQ(r->ready->priority, model::event::ConnPriority::IceP2p);
    EXPECT_FALSE(r->ready->relayed);
    EXPECT_TRUE(r->pong);
  }
  EXPECT_EQ(a.ready->endpoint.ip.to_string(), "198.18.0.2");
}

TEST(IceNetnsInterop, RelayOnlyPathWaitsTheHoldDownAndCarriesAPingThroughCoturn) {
  ORVANE_REQUIRE_NETNS("turnserver");
  SideResult a, b;
  run_pair(true, a, b);
  for (const auto* r : {&a, &b}) {
    ASSERT_TRUE(r->ready);
    EXPECT_EQ(r->ready->priority, model::event::ConnPriority::IceTurn);
    EXPECT_TRUE(r->ready->relayed);
    ASSERT_TRUE(r->ready->local_turn);
    EXPECT_GE(r->ready_at - r->started, 2s);
    EXPECT_TRUE(r->pong);
  }
}

}  // namespace
}  // namespace orvane::virarov
