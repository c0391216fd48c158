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
constexpr const char* kDroppedPastCap = "-byte signal message from a sender claiming peer";
constexpr const char* kStreamLost = "signal stream disconnected";

// Each generation opens a rendezvous stream of its own.
std::size_t generations(const std::string& output) {
  std::size_t n = 0;
  for (auto at = output.find(kFreshStream); at != std::string::npos;
       at = output.find(kFreshStream, at + 1))
    ++n;
  return n;
}

// c's offers and answers carry a 70,000-character ufrag. a, already up, drops them (naming c),
// and a, b and d, started afterwards, connect to one another, each in the generation it started.
// d's first offers and answers are padded past the receivers' stream cap: whoever gets them drops
// each alone, keeps its rendezvous stream (no second open, no disconnect) and answers d's next.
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
  // Bounded in real time: c offers again on every guard tick while it has no path.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (kit.device_output("a").find(kDropped) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a never saw c's offer\n"
                                                          << kit.why("a") << "\n"
                                                          << kit.device_output("c");
    std::this_thread::sleep_for(100ms);
  }
  kit.start_device("b");
  kit.start_device("d", std::nullopt, {"--oversized-signals", "3"});
  for (const auto& [from, to] : {std::pair{"a", "b"}, {"b", "a"}, {"a", "d"}, {"d", "b"}}) {
    EXPECT_TRUE(kit.wait_ping(from, Kit::address_of(to), 120s)) << from << " -> " << to << "\n"
                                                                << kit.why(from);
  }
  const auto dropped = [&](const char* d) {
    return kit.device_output(d).find(kDroppedPastCap) != std::string::npos;
  };
  EXPECT_TRUE(dropped("a") || dropped("b")) << "no receiver dropped d's padded messages\n"
                                            << kit.device_output("d");
  for (const auto* d : {"a", "b", "d"}) {
    EXPECT_EQ(generations(kit.device_output(d)), 1u) << kit.why(d);
    EXPECT_EQ(kit.device_output(d).find(kStreamLost), std::string::npos) << kit.why(d);
    // The refusal names the peer, never what it sent.
    EXPECT_EQ(kit.device_output(d).find(std::string(64, 'u')), std::string::npos);
  }
  for (const auto* d : {"a", "b", "c", "d"})
    EXPECT_EQ(kit.stop_device(d), 0) << kit.device_output(d);
  EXPECT_EQ(kit.stop_services(), 0);
  EXPECT_EQ(kit.secrets_in_logs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace hostile_peer_cases
}  // namespace e2e
