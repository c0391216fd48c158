/*
 * Takes the subsystems through a fixed sequence of start or stop stages, one at a time, and ends
 * at the first failure. A stage's numeric value is both its place in the run and its index into
 * the name table, so enums, counts and tables must change together. Stopping hands one stage to a
 * separate waiter, whose one-shot form turns a signal, the loss of its sender or a timeout into a
 * Result.
 */
#include "core/virarov/engine/lifecycle/stages.h"

#include <string>

#include "lib/async/select.h"
#include "lib/async/time.h"

namespace orvane::virarov::engine::lifecycle {

namespace {
// Entries must follow the enum's order: CreateFirewall has the value 9 and reads the tenth entry.
// A missing entry still compiles and leaves an empty name at the end.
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
  // The cast relies on enumerators that start at 0 without gaps. One added at the end without
  // raising the count would be left out of the run.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<StartStage>(i);
  return out;
}
std::array<StopStage, kStopStageCount> stop_stages() {
  std::array<StopStage, kStopStageCount> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<StopStage>(i);
  return out;
}
std::string_view name(StartStage stage) {
  // There is no range check, so the value must be a declared enumerator.
  return kStartNames[static_cast<std::size_t>(stage)];
}
std::string_view name(StopStage stage) {
  return kStopNames[static_cast<std::size_t>(stage)];
}

std::string log_form(StartStage stage) {
  return std::string(name(stage));
}
std::string log_form(StopStage stage) {
  return std::string(name(stage));
}

boost::asio::awaitable<Result> StubSubsystems::start_stage(StartStage stage) {
  // An asio awaitable starts suspended, so the stage is recorded when the call is awaited, not
  // when it is made.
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

std::pair<std::shared_ptr<OneshotPeerRemoval>, OneshotPeerRemoval::Signal>
OneshotPeerRemoval::create(std::chrono::nanoseconds timeout,
                           std::shared_ptr<const async::Clock> clock) {
  if (!clock) clock = async::SystemClock::shared();
  auto [sender, receiver] = async::oneshot<Removed>();
  auto waiter =
      std::make_shared<OneshotPeerRemoval>(std::move(receiver), timeout, std::move(clock));
  return {std::move(waiter), std::move(sender)};
}

OneshotPeerRemoval::OneshotPeerRemoval(async::OneshotReceiver<Removed> signal,
                                       std::chrono::nanoseconds timeout,
                                       std::shared_ptr<const async::Clock> clock)
    : lock_(async::channel<char>(1)),
      signal_(std::move(signal)),
      timeout_(timeout),
      clock_(std::move(clock)) {}

namespace {
model::error::Error removal_failed(const char* reason) {
  // run_stop wraps this once more through stage_failed, so its caller sees the stage name with
  // this error's message as the reason.
  return model::error::Lifecycle{"AwaitPeerRemoval", reason};
}

// Gives the lock's token back however the wait ends, a cancelled one included.
class TokenRelease {
 public:
  explicit TokenRelease(async::Receiver<char>& out) : out_(out) {}
  TokenRelease(const TokenRelease&) = delete;
  TokenRelease& operator=(const TokenRelease&) = delete;
  // Taking the token out makes room in the channel, which lets the next queued caller's send
  // finish.
  ~TokenRelease() { (void)out_.try_recv(); }

 private:
  async::Receiver<char>& out_;
};
}  // namespace

boost::asio::awaitable<Result> OneshotPeerRemoval::wait_removed() {
  const char token = 0;
  // Both ends live here, so the send only waits for the current holder.
  (void)co_await lock_.first.send(token);
  // Built only once the token is in the channel; a caller cancelled while still queueing therefore
  // never removes the holder's token.
  TokenRelease release(lock_.second);
  if (!signal_) co_return tl::unexpected(removal_failed("peer removal already awaited"));
  async::OneshotReceiver<Removed> signal = std::move(*signal_);
  // A moved-from optional still holds a value, so the reset is what marks the signal as used. It
  // stays used even if this wait times out or is cancelled.
  signal_.reset();

  const async::SteadyTime now = clock_->now();
  const auto limit = std::chrono::duration_cast<async::SteadyTime::duration>(timeout_);
  // Compares by subtraction because now + limit could overflow. With 5 ticks left before the
  // clock's maximum and a limit of 10, the test fails and no deadline is formed.
  if (limit <= async::SteadyTime::max() - now) {
    const async::Deadline deadline(clock_, now + limit);
    co_await async::select(signal, deadline);
    // Readiness decides, not which side ended the select, so a signal that arrives together with
    // the deadline still counts.
    if (!signal.ready()) co_return tl::unexpected(removal_failed("peer removal wait timed out"));
  } else {
    // A deadline past the clock's range: wait without one.
    co_await signal.wait_ready();
  }
  // Ready also covers a sender released without firing; only a received value means the peers are
  // gone.
  if (!signal.try_receive())
    co_return tl::unexpected(removal_failed("peer removal signal dropped"));
  co_return Result{};
}

model::error::Error stage_failed(std::string_view stage, const model::error::Error& inner) {
  return model::error::Lifecycle{std::string(stage), inner.message()};
}

boost::asio::awaitable<Result> run_start(EngineSubsystems& subsystems) {
  for (StartStage stage : start_stages()) {
    Result r = co_await subsystems.start_stage(stage);
    // Stages that already succeeded are not undone here.
    if (!r) co_return tl::unexpected(stage_failed(name(stage), r.error()));
  }
  co_return Result{};
}

boost::asio::awaitable<Result> run_stop(EngineSubsystems& subsystems, PeerRemovalWaiter& waiter) {
  for (StopStage stage : stop_stages()) {
    // No co_await inside a conditional expression: g++ 12 destroys its result twice.
    Result r;
    // The subsystems never get this stage from run_stop: after a full run StubSubsystems has
    // recorded 13 of the 14.
    if (stage == StopStage::AwaitPeerRemoval) {
      r = co_await waiter.wait_removed();
    } else {
      r = co_await subsystems.stop_stage(stage);
    }
    // A timed-out peer removal therefore leaves CloseResources and the two stages after it unrun.
    if (!r) co_return tl::unexpected(stage_failed(name(stage), r.error()));
  }
  co_return Result{};
}

}  // namespace orvane::virarov::engine::lifecycle
