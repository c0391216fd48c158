/*
 * Exercises the fake without special privileges: the order and content of its log, the move from
 * scripted answers to the socketpair fallback, and an answer held by a gate. The last test runs
 * configure_tunnel on a second thread, since the held call blocks until the test releases it.
 */
#include "tests/support/platform/fake_platform.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace support {
namespace {

using Kind = FakePlatform::CallKind;

vp::TunnelConfig tunnel() { return {"100.64.0.5/10", 1280, {}, {}, {"100.64.0.0/10"}, {}}; }

TEST(FakePlatformTest, RecordsEveryCallInOrder) {
  FakePlatform fake;
  fake.on_state_change(vp::SessionState::Connecting);
  fake.on_policy_verified();
  // One peer here and two networks below, so the sizes checked later tell the two lists apart.
  fake.on_peers_update({vp::PeerInfo{}});
  fake.on_networks_update({vp::NetworkInfo{}, vp::NetworkInfo{}});
  EXPECT_TRUE(fake.protect_socket(7));  // accepts by default without touching the socket

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].kind, Kind::StateChange);
  EXPECT_EQ(calls[0].state, vp::SessionState::Connecting);
  EXPECT_EQ(calls[1].kind, Kind::PolicyVerified);
  EXPECT_EQ(calls[2].peers.size(), 1u);
  EXPECT_EQ(calls[3].networks.size(), 2u);
  EXPECT_EQ(calls[4].fd, 7);
  EXPECT_TRUE(calls[4].protect_answer);

  fake.set_protect_mode(FakePlatform::ProtectMode::Refuse);
  EXPECT_FALSE(fake.protect_socket(8));
  // The log also holds the accepted call for descriptor 7, so the refusal is the last entry of
  // this kind.
  EXPECT_FALSE(fake.calls(Kind::ProtectSocket).back().protect_answer);
}

TEST(FakePlatformTest, TunnelAnswersFollowTheScript) {
  FakePlatform fake;
  fake.script_tunnel(FakePlatform::TunnelAnswer::failure(
      vp::PlatformError::configure_tunnel("scripted refusal")));
  const auto refused = fake.configure_tunnel(tunnel());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "scripted refusal");

  // With the script used up, a socketpair: what the caller writes, the fake's end reads.
  const auto fd = fake.configure_tunnel(tunnel());
  ASSERT_TRUE(fd.has_value());
  const char packet[] = "packet";
  // sizeof counts the terminating zero, so 7 bytes travel and the received buffer compares as a C
  // string.
  ASSERT_EQ(::write(*fd, packet, sizeof packet), static_cast<ssize_t>(sizeof packet));
  char got[16] = {};
  EXPECT_EQ(::read(fake.packet_peer_fd(), got, sizeof got), static_cast<ssize_t>(sizeof packet));
  EXPECT_STREQ(got, "packet");
  ::close(*fd);

  const auto configured = fake.calls(Kind::ConfigureTunnel);
  // The refused call counts too, because recording happens before the answer runs.
  ASSERT_EQ(configured.size(), 2u);
  EXPECT_EQ(configured[1].config, tunnel());
}

TEST(FakePlatformTest, HeldAnswerWaitsForTheTestAndIsRecordedOnArrival) {
  FakePlatform fake;
  std::promise<void> release;
  fake.script_tunnel(FakePlatform::TunnelAnswer::socketpair().held_until(release.get_future().share()));
  std::optional<tl::expected<std::int32_t, vp::PlatformError>> result;
  std::thread caller([&] { result = fake.configure_tunnel(tunnel()); });
  // Returns once the call is logged, which happens before it waits on the gate; result cannot have
  // been set yet.
  ASSERT_TRUE(fake.wait_for(Kind::ConfigureTunnel, 1));
  EXPECT_FALSE(result.has_value());  // the caller is still blocked: the thread is not joined yet
  release.set_value();
  // Joining before result is read again makes the other thread's write visible here.
  caller.join();
  ASSERT_TRUE(result.has_value() && result->has_value());
  ::close(**result);
}

}  // namespace
}  // namespace support
