#include "core/virarov/engine/actor/engine_actor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvane::virarov::engine {
namespace {

namespace ev = event::engine_event;
namespace cmd = event::engine_command;

template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

struct Fixture {
  Fixture() {
    auto [tx, rx] = async::channel<event::EngineCommand>(256);
    commands = std::move(rx);
    auto [handle, a] = EngineActor::create(nullptr, std::move(tx));
    actor.emplace(std::move(a));
  }
  std::vector<event::EngineCommand> drain() {
    std::vector<event::EngineCommand> out;
    while (auto c = commands->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  std::optional<async::Receiver<event::EngineCommand>> commands;
  std::optional<EngineActor> actor;
};

TEST(EngineActor, NetworkChangedHintsAResetToTheRunnerAndThePump) {
  Fixture f;
  auto [hint_tx, hint_rx] = async::channel<session::SessionExit>(1024);
  f.actor->set_session_hint_sender(std::move(hint_tx));
  ASSERT_TRUE(run_sync(f.actor->handle_event(
      ev::Platform{event::PlatformInbound(event::platform_inbound::NetworkChanged{})})));
  const session::SessionExit want = session::exit_kind::Reset{"host network changed"};
  auto hint = hint_rx.try_recv();
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(*hint, want);
  const auto sent = f.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], event::EngineCommand(cmd::SessionHint{want}));
}

TEST(EngineActor, SelectionWithoutControlPlaneFailsTheCallerNotTheEvent) {
  Fixture f;
  ASSERT_TRUE(run_sync(f.actor->handle_event(ev::SelectRoutes{9, event::selection_op::SelectAll{}})));
  const auto sent = f.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], event::EngineCommand(cmd::SelectionApplied{
                         9, tl::unexpected(std::string("route selection requires a control plane"))}));
}

TEST(EngineActor, StartAndStopRunEveryStageInOrderAndReportStates) {
  Fixture f;
  auto stub = std::make_unique<lifecycle::StubSubsystems>();
  auto* stages = stub.get();
  f.actor->set_subsystems(std::move(stub));
  ASSERT_TRUE(run_sync(f.actor->handle_event(ev::Stop{})));  // before Start: nothing
  ASSERT_TRUE(run_sync(f.actor->handle_event(ev::Start{})));
  ASSERT_TRUE(run_sync(f.actor->handle_event(ev::Start{})));  // second Start: nothing
  ASSERT_TRUE(run_sync(f.actor->handle_event(ev::Stop{})));
  EXPECT_EQ(stages->started_stages.size(), 19u);
  EXPECT_EQ(stages->stopped_stages.size(), 13u);
  for (std::size_t i = 0; i < stages->started_stages.size(); ++i) {
    EXPECT_EQ(stages->started_stages[i], static_cast<lifecycle::StartStage>(i));
  }
  const auto sent = f.drain();
  ASSERT_EQ(sent.size(), 3u);
  using S = platform::SessionState;
  EXPECT_EQ(sent[0], event::EngineCommand(cmd::NotifyState{S::Connected}));
  EXPECT_EQ(sent[1], event::EngineCommand(cmd::NotifyState{S::Disconnecting}));
  EXPECT_EQ(sent[2], event::EngineCommand(cmd::NotifyState{S::Idle}));
  EXPECT_FALSE(f.actor->started());
}

TEST(EngineActor, ClosedCommandChannelEndsTheEventWithActorClosed) {
  Fixture f;
  f.commands.reset();
  auto r = run_sync(f.actor->handle_event(ev::Platform{event::PlatformInbound(
      event::platform_inbound::UpdatedHostDns{{*stun::IpAddress::parse("192.0.2.53")}})}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::ActorClosed>());
}

}  // namespace
}  // namespace orvane::virarov::engine
