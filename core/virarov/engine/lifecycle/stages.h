// The fixed, named stages that bring a generation's data plane up and tear it down. What a stage
// does belongs to the installed subsystems; the order and the failure form are fixed here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/virarov/model/events/error.h"
#include "lib/async/channel.h"
#include "lib/async/clock.h"
#include "lib/async/oneshot.h"

namespace orvane::virarov::engine::lifecycle {

using Result = tl::expected<void, model::error::Error>;

enum class StartStage : std::uint8_t {
  DeriveContext,
  NewWgIface,
  StartFlowManager,
  StartRosenpass,
  StartStateManager,
  ReadInitialSettings,
  NewDnsServer,
  InitRouteManager,
  CreateWgInterface,
  CreateFirewall,
  WgInterfaceUp,
  CreateAcl,
  InitializeDns,
  ConfigureIce,
  StartConnMgr,
  StartSrWatcher,
  ReceiveSignalEvents,
  ReceiveManagementEvents,
  StartNetworkMonitor,
};
enum class StopStage : std::uint8_t {
  CloseConnMgr,
  StopNetworkMonitor,
  StopDnsServer,
  CloseIngressGateway,
  StopRouteManager,
  StopDnsForwarder,
  CloseSrWatcher,
  ResetStatus,
  RemoveAllPeers,
  CancelContext,
  AwaitPeerRemoval,
  CloseResources,
  CloseFlowManager,
  StopStateManager,
};
inline constexpr std::size_t kStartStageCount = 19;
inline constexpr std::size_t kStopStageCount = 14;

std::array<StartStage, kStartStageCount> start_stages();
std::array<StopStage, kStopStageCount> stop_stages();
std::string_view name(StartStage stage);
std::string_view name(StopStage stage);
// The case name, as logs print it.
std::string log_form(StartStage stage);
std::string log_form(StopStage stage);

class EngineSubsystems {
 public:
  virtual ~EngineSubsystems() = default;
  virtual boost::asio::awaitable<Result> start_stage(StartStage stage) = 0;
  virtual boost::asio::awaitable<Result> stop_stage(StopStage stage) = 0;
};

class PeerRemovalWaiter {
 public:
  virtual ~PeerRemovalWaiter() = default;
  virtual boost::asio::awaitable<Result> wait_removed() = 0;
};

// Records the stages it is asked to run and succeeds.
class StubSubsystems final : public EngineSubsystems {
 public:
  boost::asio::awaitable<Result> start_stage(StartStage stage) override;
  boost::asio::awaitable<Result> stop_stage(StopStage stage) override;
  std::vector<StartStage> started_stages;
  std::vector<StopStage> stopped_stages;
};

class ImmediatePeerRemoval final : public PeerRemovalWaiter {
 public:
  boost::asio::awaitable<Result> wait_removed() override;
};

// Waits for the announcement that every peer is gone, once, within `timeout`. The sending end
// of the signal goes to whoever makes that announcement; firing or releasing it settles the wait.
class OneshotPeerRemoval final : public PeerRemovalWaiter {
 public:
  struct Removed {};
  using Signal = async::OneshotSender<Removed>;

  // The system clock when `clock` is null.
  static std::pair<std::shared_ptr<OneshotPeerRemoval>, Signal> create(
      std::chrono::nanoseconds timeout, std::shared_ptr<const async::Clock> clock = nullptr);

  // Fails with "peer removal already awaited" after the first call, "peer removal signal
  // dropped" or "peer removal wait timed out". A second caller queues behind the first.
  boost::asio::awaitable<Result> wait_removed() override;

  OneshotPeerRemoval(async::OneshotReceiver<Removed> signal, std::chrono::nanoseconds timeout,
                     std::shared_ptr<const async::Clock> clock);

 private:
  // One holder at a time: the holder's token fills a channel of one.
  std::pair<async::Sender<char>, async::Receiver<char>> lock_;
  std::optional<async::OneshotReceiver<Removed>> signal_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<const async::Clock> clock_;
};

// A stage's failure: the stage's name and the inner error's whole message.
model::error::Error stage_failed(std::string_view stage, const model::error::Error& inner);

// Every start stage in order; the first failure ends the run.
boost::asio::awaitable<Result> run_start(EngineSubsystems& subsystems);
// Every stop stage in order, AwaitPeerRemoval through the waiter; the first failure ends it.
boost::asio::awaitable<Result> run_stop(EngineSubsystems& subsystems, PeerRemovalWaiter& waiter);

}  // namespace orvane::virarov::engine::lifecycle
