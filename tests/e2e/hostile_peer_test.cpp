// A device of the organisation that misbehaves with its own valid key: what it sends its peers
// through the rendezvous service must not stop their connection management.
#include <gtest/gtest.h>

#include "tests/e2e/kit.h"

namespace e2e {
// Its own namespace: the cases of every file compile as one program.
namespace hostile_peer_cases {
namespace {

constexpr const char* kDropped = "dropping an offer or answer from peer";
constexpr const char* kFreshStream = "signal stream connected reconnected=false";

// c's offers carry a 70,000-character ufrag. a, already up, drops them (naming c) in the
// generation it runs, and still connects to b, started afterwards, and to c itself by its own
// offers (c's answers are sound).
TEST(E2eHostilePeer, OffersWithAnOversizedUfragLeaveTheOtherDevicesConnecting) {
  ORVANE_REQUIRE_NETNS("turnserver");
  Kit kit;
  kit.start_device("a");
  ASSERT_TRUE(kit.wait_status(
      "a",
      [](const json& s) {
        return s.value("state", "") == "Connected" && s.value("tunnel_configured", 0) >= 1;
      },
      120s))
      << kit.why("a");
  kit.start_device("c", std::nullopt, {"--offer-ufrag-chars", "70000"});
  ASSERT_TRUE(kit.wait_status(
      "c", [](const json& s) { return Kit::connected_to(s, Kit::address_of("a")); }, 120s))
      << kit.why("c");
  // Bounded in real time: c offers again on every guard tick until a path is up.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (kit.device_output("a").find(kDropped) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a never saw c's offer\n"
                                                          << kit.why("a") << "\n"
                                                          << kit.device_output("c");
    std::this_thread::sleep_for(100ms);
  }
  kit.start_device("b");
  for (const auto& [from, to] : {std::pair{"a", "b"}, {"b", "a"}, {"a", "c"}, {"b", "c"}}) {
    EXPECT_TRUE(kit.wait_ping(from, Kit::address_of(to), 120s)) << from << " -> " << to << "\n"
                                                                << kit.why(from);
  }
  // c's offers never ended a's generation: each generation opens a rendezvous stream of its own.
  const auto out = kit.device_output("a");
  std::size_t generations = 0;
  for (auto at = out.find(kFreshStream); at != std::string::npos;
       at = out.find(kFreshStream, at + 1))
    ++generations;
  EXPECT_EQ(generations, 1u) << kit.why("a");
  // The refusal names the peer, never what it sent.
  EXPECT_EQ(kit.device_output("a").find(std::string(64, 'u')), std::string::npos);
  for (const auto* d : {"a", "b", "c"}) EXPECT_EQ(kit.stop_device(d), 0) << kit.device_output(d);
  EXPECT_EQ(kit.stop_services(), 0);
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace hostile_peer_cases
}  // namespace e2e
