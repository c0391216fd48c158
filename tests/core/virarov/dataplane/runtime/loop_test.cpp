#include "core/virarov/dataplane/runtime/loop.h"

#include <gtest/gtest.h>

#include "tests/core/virarov/dataplane/runtime/node.h"

namespace orvane::virarov::io::runtime::test {
namespace {

TEST(DataPlaneLoop, EchoCrossesTwoDataPlanesOverLoopbackBothWays) {
  Node a("100.64.0.1"), b("100.64.0.2");
  pair_direct(a, b);
  a.start();
  b.start();
  // The first packet waits for the handshake inside the tunnel, so it arrives in any case.
  const auto request = pk::echo(a.address, b.address, false, 7, 1);
  a.kernel_send(request);
  const auto got = b.kernel_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, request);
  const auto reply = pk::echo(b.address, a.address, true, 7, 1);
  b.kernel_send(reply);
  const auto back = a.kernel_recv();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reply);
  EXPECT_TRUE(a.shared->handshake_completed(b.id));
  const auto ms = a.shared->last_handshake_at_ms(std::vector<std::string>{b.id});
  EXPECT_EQ(ms.size(), 1u);
}

TEST(DataPlaneLoop, StopsPromptlyWhileIdle) {
  Node a("100.64.0.1");
  a.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  a.loop->stop();
  EXPECT_FALSE(a.loop->running());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace orvane::virarov::io::runtime::test
