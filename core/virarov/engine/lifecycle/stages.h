// The fixed, named stages that bring a generation's data plane up and tear it down. What a stage
// does belongs to the installed subsystems; the order and the failure form are fixed here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/virarov/engine/events/error.h"

namespace orvane::virarov::lifecycle {

using Result = tl::expected<void, error::Error>;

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

// A stage's failure: the stage's name and the inner error's whole message.
error::Error stage_failed(std::string_view stage, const error::Error& inner);

// Every start stage in order; the first failure ends the run.
boost::asio::awaitable<Result> run_start(EngineSubsystems& subsystems);
// Every stop stage in order, AwaitPeerRemoval through the waiter; the first failure ends it.
boost::asio::awaitable<Result> run_stop(EngineSubsystems& subsystems, PeerRemovalWaiter& waiter);

}  // namespace orvane::virarov::lifecycle
