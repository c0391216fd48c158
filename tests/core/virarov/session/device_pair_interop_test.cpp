// Two whole devices, each a real session in its own network namespace, find each other through
// their management maps and the rendezvous service, connect by ICE, and carry ping and TCP
// between their TUN devices; then both stop cleanly.
#include <gtest/gtest.h>

#include "tests/support/session/device_pair.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;
using Call = support::FakePlatform::CallKind;
using support::session_pair::DevicePair;
using support::session_pair::PairOptions;

std::vector<model::platform::SessionState> states(const support::FakePlatform& platform) {
  std::vector<model::platform::SessionState> out;
  for (const auto& call : platform.calls(Call::StateChange)) out.push_back(*call.state);
  return out;
}

void carry_and_stop(DevicePair& pair) {
  pair.start(pair.a());
  pair.start(pair.b());
  ASSERT_TRUE(pair.a().platform->wait_for(Call::ConfigureTunnel, 1, 60s));
  ASSERT_TRUE(pair.b().platform->wait_for(Call::ConfigureTunnel, 1, 60s));

  EXPECT_TRUE(pair.ping_until(pair.a(), pair.b(), 60s)) << "no ping answer from b";
  EXPECT_TRUE(pair.ping_until(pair.b(), pair.a(), 30s)) << "no ping answer from a";
  std::string failure;
  EXPECT_TRUE(pair.tcp_transfer(pair.a(), pair.b(), 4 << 20, 60s, &failure)) << failure;
  EXPECT_TRUE(pair.tcp_transfer(pair.b(), pair.a(), 1 << 20, 60s, &failure)) << failure;

  for (auto* device : {&pair.a(), &pair.b()}) {
    auto result = pair.stop(*device);
    EXPECT_TRUE(result) << device->name << ": " << (result ? "" : result.error().message());
    EXPECT_FALSE(device->session->control().has_engine());
    auto seen = states(*device->platform);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), model::platform::SessionState::Idle);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), model::platform::SessionState::Idle), 1);
  }
}

TEST(DevicePair, ConnectDirectlyByIceAndCarryPingAndTcp) {
  if (auto reason = DevicePair::skip_reason(false)) GTEST_SKIP() << *reason;
  DevicePair pair(PairOptions{"direct"});
  carry_and_stop(pair);
}

TEST(DevicePair, ConnectThroughTurnWhenOneSideIsNattedAndDirectPathsAreBlocked) {
  if (auto reason = DevicePair::skip_reason(true)) GTEST_SKIP() << *reason;
  DevicePair pair(PairOptions{"relay", true});
  carry_and_stop(pair);
}

// No UDP crosses between the devices and there is no TURN server: the home relay both logins
// name (TLS) carries WireGuard.
TEST(DevicePair, ConnectThroughTheHomeRelayWhenNoUdpCrosses) {
  if (auto reason = DevicePair::skip_reason(false)) GTEST_SKIP() << *reason;
  PairOptions options;
  options.hint = "relsrv";
  options.relay_server = true;
  DevicePair pair(options);
  ASSERT_NE(pair.relay(), nullptr);
  carry_and_stop(pair);
  EXPECT_GT(pair.relay()->forwarded_frames(), 0u);
}

}  // namespace
}  // namespace orvane::virarov::session
