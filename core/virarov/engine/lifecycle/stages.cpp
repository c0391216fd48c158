#include "core/virarov/engine/lifecycle/stages.h"

#include <string>

namespace orvane::virarov::lifecycle {

namespace {
constexpr std::string_view kStartNames[kStartStageCount] = {
    "DeriveContext",       "NewWgIface",          "StartFlowManager",
    "StartRosenpass",      "StartStateManager",   "ReadInitialSettings",
    "NewDnsServer",        "InitRouteManager",    "CreateWgInterface",
    "CreateFirewall",      "WgInterfaceUp",       "CreateAcl",
    "InitializeDns",       "ConfigureIce",        "StartConnMgr",
    "StartSrWatcher",      "ReceiveSignalEvents", "ReceiveManagementEvents",
    "StartNetworkMonitor",
};
constexpr std::string_view kStopNames[kStopStageCount] = {
    "CloseConnMgr",     "StopNetworkMonitor", "StopDnsServer",    "CloseIngressGateway",
    "StopRouteManager", "StopDnsForwarder",   "CloseSrWatcher",   "ResetStatus",
    "RemoveAllPeers",   "CancelContext",      "AwaitPeerRemoval", "CloseResources",
    "CloseFlowManager", "StopStateManager",
};
}  // namespace

std::array<StartStage, kStartStageCount> start_stages() {
  std::array<StartStage, kStartStageCount> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<StartStage>(i);
  return out;
}
std::array<StopStage, kStopStageCount> stop_stages() {
  std::array<StopStage, kStopStageCount> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<StopStage>(i);
  return out;
}
std::string_view name(StartStage stage) {
  return kStartNames[static_cast<std::size_t>(stage)];
}
std::string_view name(StopStage stage) {
  return kStopNames[static_cast<std::size_t>(stage)];
}

boost::asio::awaitable<Result> StubSubsystems::start_stage(StartStage stage) {
  started_stages.push_back(stage);
  co_return Result{};
}
boost::asio::awaitable<Result> StubSubsystems::stop_stage(StopStage stage) {
  stopped_stages.push_back(stage);
  co_return Result{};
}
boost::asio::awaitable<Result> ImmediatePeerRemoval::wait_removed() {
  co_return Result{};
}

error::Error stage_failed(std::string_view stage, const error::Error& inner) {
  return error::Lifecycle{std::string(stage), inner.message()};
}

boost::asio::awaitable<Result> run_start(EngineSubsystems& subsystems) {
  for (StartStage stage : start_stages()) {
    Result r = co_await subsystems.start_stage(stage);
    if (!r) co_return tl::unexpected(stage_failed(name(stage), r.error()));
  }
  co_return Result{};
}

boost::asio::awaitable<Result> run_stop(EngineSubsystems& subsystems, PeerRemovalWaiter& waiter) {
  for (StopStage stage : stop_stages()) {
    Result r = stage == StopStage::AwaitPeerRemoval ? co_await waiter.wait_removed()
                                                    : co_await subsystems.stop_stage(stage);
    if (!r) co_return tl::unexpected(stage_failed(name(stage), r.error()));
  }
  co_return Result{};
}

}  // namespace orvane::virarov::lifecycle
