/*
 * Runs the data plane's start, stop and reconfigure calls against a scripted platform and checks
 * which descriptors stay open afterwards. The platform hands out one end of a socketpair as the
 * tunnel device, and the test keeps the far end, where a close shows up as end of file. A request
 * takes a reservation and then asks the platform; its result is installed unless a newer
 * reservation or a stop overtook it. The device, the shared UDP socket and the stage logs are read
 * through the locked handles.
 */
#include "core/virarov/dataplane/runtime/subsystems.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/platform/fake_platform.h"

namespace orvane::virarov::dataplane::runtime {
namespace {

using engine::lifecycle::StartStage;
using engine::lifecycle::StopStage;
using protect_audit::SocketClass;
using support::FakePlatform;

// Port 0 lets the system choose a free port, so binds do not collide on a fixed number.
const auto kLoopback = *net::SocketAddress::parse("127.0.0.1:0");
const model::platform::TunnelConfig kConfig{.address = "100.64.0.1/16", .mtu = 1280};

// Socketpair answers whose far ends the test keeps, to see when a handed-out end was closed.
struct Pairs {
  // The answer captures `this`, so the Pairs object must outlive any call of it. Pairs are
  // numbered in the order the platform runs the answers, not the order they were scripted.
  FakePlatform::TunnelAnswer answer() {
    return {[this](FakePlatform&, const model::platform::TunnelConfig&)
                -> tl::expected<std::int32_t, model::platform::PlatformError> {
              int fds[2];
              if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
              far.push_back(fds[1]);
              return fds[0];
            },
            std::nullopt};
  }
  // True when the data plane closed its end of pair `i`.
  bool closed(std::size_t i) const {
    char byte;
    // End of file reads as 0. While the other end is open and silent, MSG_DONTWAIT makes recv
    // return -1 instead of blocking.
    return ::recv(far[i], &byte, 1, MSG_DONTWAIT) == 0;
  }
  ~Pairs() {
    for (int fd : far) ::close(fd);
  }
  std::vector<int> far;
};

// Members initialise in this order: `platform` has to exist before `subsystems` is built from it.
struct SubsystemsFixture : ::testing::Test {
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  DataPlaneSubsystems subsystems{platform, kLoopback};
  Pairs pairs;
};

TEST_F(SubsystemsFixture, AResultOvertakenByANewerReservationIsSupersededAndClosed) {
  std::promise<void> gate;
  // The gate holds the first platform answer back until the test has taken a second reservation.
  platform->script_tunnel(pairs.answer().held_until(gate.get_future().share()));
  platform->script_tunnel(pairs.answer());
  auto reconfigurer = subsystems.reconfigurer();
  const auto first = reconfigurer.reserve();
  // apply_reserved blocks on the held answer, so it needs a thread of its own.
  auto pending = std::async(std::launch::async, [&] {
    return reconfigurer.apply_reserved(kConfig, std::nullopt, first);
  });
  // Without this wait the second reservation could come before the platform was asked, and there
  // might be no pair 0 to close.
  ASSERT_TRUE(platform->wait_for(FakePlatform::CallKind::ConfigureTunnel, 1));
  const auto second = reconfigurer.reserve();
  gate.set_value();
  const auto stale = pending.get();
  ASSERT_TRUE(stale);
  // Being overtaken is a successful result with its own outcome, not an error; the descriptor that
  // arrived too late must still be closed.
  EXPECT_EQ(*stale, TunnelApplyOutcome::Superseded);
  EXPECT_TRUE(pairs.closed(0));
  EXPECT_FALSE(subsystems.handles()->lock()->tun);

  const auto fresh = reconfigurer.apply_reserved(kConfig, std::nullopt, second);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, TunnelApplyOutcome::Applied);
  EXPECT_TRUE(subsystems.handles()->lock()->tun);
  EXPECT_FALSE(pairs.closed(1));

  // A newer device replaces it: the old one is shut down.
  platform->script_tunnel(pairs.answer());
  // This is the third answer to run, so its device is pair 2, and installing it closes pair 1.
  ASSERT_TRUE(subsystems.reconfigure_tunnel(kConfig));
  EXPECT_TRUE(pairs.closed(1));
  EXPECT_FALSE(pairs.closed(2));
}

TEST_F(SubsystemsFixture, StopStagesSupersedeAndCreateWgInterfaceRearms) {
  platform->script_tunnel(pairs.answer());
  ASSERT_TRUE(subsystems.reconfigure_tunnel(kConfig));
  auto reconfigurer = subsystems.reconfigurer();
  // Reserved before the stop, so the stop stage alone makes it stale; no newer reservation is
  // involved.
  const auto reserved = reconfigurer.reserve();
  ASSERT_TRUE(subsystems.run_stop_stage(StopStage::CloseConnMgr));
  EXPECT_EQ(*reconfigurer.apply_reserved(kConfig, std::nullopt, reserved),
            TunnelApplyOutcome::Superseded);
  // The direct call has no outcome to return, so the same overtaking comes back as a Transient
  // error.
  const auto refused = subsystems.reconfigure_tunnel(kConfig);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            model::error::Error(model::error::Transient{"tunnel configuration superseded"}));

  ASSERT_TRUE(subsystems.run_stop_stage(StopStage::CloseResources));
  EXPECT_TRUE(pairs.closed(0));
  EXPECT_FALSE(subsystems.handles()->lock()->udp);

  // A new start re-applies the recorded configuration, without a reader.
  platform->script_tunnel(pairs.answer());
  ASSERT_TRUE(subsystems.run_start_stage(StartStage::CreateWgInterface));
  {
    // The block releases the handles before reconfigure_tunnel below, which has to store its new
    // device behind the same lock.
    auto handles = subsystems.handles()->lock();
    ASSERT_TRUE(handles->tun);
    EXPECT_EQ(handles->tun->reader_state(), tun::unix::ReaderState::NotStarted);
    EXPECT_EQ(handles->stop_log, (std::vector{StopStage::CloseConnMgr, StopStage::CloseResources}));
    EXPECT_EQ(handles->start_log, std::vector{StartStage::CreateWgInterface});
  }
  // The same call failed after CloseConnMgr; the start stage makes new requests valid again.
  EXPECT_TRUE(subsystems.reconfigure_tunnel(kConfig)) << "current again";
}

TEST_F(SubsystemsFixture, PlatformAndAdoptionFailuresSurface) {
  platform->script_tunnel(FakePlatform::TunnelAnswer::failure(
      model::platform::PlatformError::configure_tunnel("refused")));
  const auto refused = subsystems.reconfigure_tunnel(kConfig);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<model::error::Platform>());
  // 9999 is not negative, so it passes as a descriptor number, but no such descriptor is expected
  // to be open and adoption fails. A platform refusal stays a Platform error, while this one
  // becomes Transient.
  platform->script_tunnel(
      {[](FakePlatform&, const model::platform::TunnelConfig&)
           -> tl::expected<std::int32_t, model::platform::PlatformError> { return 9999; },
       std::nullopt});
  const auto bad = subsystems.reconfigure_tunnel(kConfig);
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().is<model::error::Transient>());
  EXPECT_TRUE(
      bad.error().get_if<model::error::Transient>()->text.starts_with("tun adopt failed: "));
}

TEST_F(SubsystemsFixture, SharedSocketIsBoundOnceAndCountedOnlyWhenProtected) {
  ASSERT_TRUE(subsystems.run_start_stage(StartStage::WgInterfaceUp));
  const auto first = subsystems.handles()->lock()->udp;
  ASSERT_TRUE(first);
  EXPECT_EQ(subsystems.audit()->hits(SocketClass::IceSharedUdp), 1u);
  // Running the stage again must find the bound socket and leave both it and the count of 1 alone.
  ASSERT_TRUE(subsystems.run_start_stage(StartStage::WgInterfaceUp));
  EXPECT_EQ(subsystems.handles()->lock()->udp, first) << "no second bind";
  EXPECT_EQ(subsystems.audit()->hits(SocketClass::IceSharedUdp), 1u);

  // A refused protection fails the rebind and keeps the socket in place.
  platform->set_protect_mode(FakePlatform::ProtectMode::Refuse);
  // The replacement has to be protected before it takes the old socket's place, so a refusal
  // leaves the old one in use.
  const auto rebound = subsystems.udp_rebinder().rebind();
  ASSERT_FALSE(rebound);
  EXPECT_TRUE(rebound.error().get_if<model::error::Transient>()->text.starts_with(
      "network-change UDP rebind failed: "));
  EXPECT_EQ(subsystems.handles()->lock()->udp, first);
  EXPECT_EQ(subsystems.audit()->hits(SocketClass::IceSharedUdp), 1u);

  platform->set_protect_mode(FakePlatform::ProtectMode::Accept);
  const auto replaced = subsystems.udp_rebinder().rebind();
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, first);
  EXPECT_EQ(subsystems.handles()->lock()->udp, *replaced);
  // One hit from the first start, none from the repeated start or the refused rebind, and one from
  // this rebind make 2.
  EXPECT_EQ(subsystems.audit()->hits(SocketClass::IceSharedUdp), 2u);
}

TEST(DataPlaneSubsystems, WgInterfaceUpFailsAsALifecycleErrorWhenTheBindFails) {
  auto platform = std::make_shared<FakePlatform>();
  DataPlaneSubsystems subsystems(platform, *net::SocketAddress::parse("192.0.2.1:0"));
  const auto r = subsystems.run_start_stage(StartStage::WgInterfaceUp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), model::error::Error(model::error::Lifecycle{
                           "WgInterfaceUp", "protected shared UDP preparation failed"}));
}

}  // namespace
}  // namespace orvane::virarov::dataplane::runtime
