/*
 * Finds the one physical link that sockets should leave by, watches it, and binds sockets to it. A
 * prepare starts a path monitor and a time limit; both report through monitorQueue_. Each path is
 * reduced to a candidate, looked up in the census and handed to applyResult, which makes the
 * protector active or, once the link differs, invalidated. snapshotLock_ guards the shared state,
 * and generation_ is the token by which late events of an earlier attempt are recognised and
 * ignored. After invalidated or stopped no further prepare succeeds, so a new protector is needed.
 */
#include "platform/orchestrator/network/exit_underlay_protector.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/tunnel/protection_mark.h"
#include "platform/orchestrator/network/serial_queue.h"
#include "platform/orchestrator/network/wait.h"

namespace orvane::provider {

const char* to_string(ExitUnderlayPhase phase) {
  switch (phase) {
    case ExitUnderlayPhase::idle: return "idle";
    case ExitUnderlayPhase::preparing: return "preparing";
    case ExitUnderlayPhase::active: return "active";
    case ExitUnderlayPhase::invalidated: return "invalidated";
    case ExitUnderlayPhase::stopped: return "stopped";
  }
  return "idle";
}

// These names are also the message text that error_mapping.cpp reports, so renaming one changes
// what is shown outside.
const char* to_string(ExitUnderlayProtectorError error) {
  switch (error) {
    case ExitUnderlayProtectorError::timeout: return "timeout";
    case ExitUnderlayProtectorError::stopped: return "stopped";
    case ExitUnderlayProtectorError::superseded: return "superseded";
  }
  return "stopped";
}

std::string describe(const std::optional<ExitUnderlayPathFacts>& facts) {
  if (!facts) return "none";
  std::string out = std::string("satisfied=") + (facts->satisfied ? "true" : "false") +
                    " wifi=" + (facts->usesWifi ? "true" : "false") +
                    " cellular=" + (facts->usesCellular ? "true" : "false") +
                    " wired=" + (facts->usesWired ? "true" : "false") + " interfaces=[";
  for (std::size_t i = 0; i < facts->interfaces.size(); ++i) {
    if (i) out += ",";
    out += facts->interfaces[i].name + ":" + host::to_string(facts->interfaces[i].kind);
  }
  return out + "]";
}

ExitUnderlayPathFacts pathFacts(const host::NetworkPath& path) {
  ExitUnderlayPathFacts facts;
  facts.satisfied = path.status == host::NetworkPath::Status::satisfied;
  facts.usesWifi = path.uses_wifi;
  facts.usesCellular = path.uses_cellular;
  facts.usesWired = path.uses_wired;
  for (const auto& item : path.interfaces) facts.interfaces.push_back({item.name, item.kind});
  return facts;
}

// Gives a candidate only when the path leaves no doubt. Wifi and wired in use together give none,
// and so do two wifi interfaces with different names; one wifi interface listed next to interfaces
// of other kinds is chosen.
std::optional<ExitUnderlaySelection::Candidate> ExitUnderlaySelection::choose(const ExitUnderlayPathFacts& facts) {
  if (!facts.satisfied) return std::nullopt;
  std::vector<ExitUnderlayLinkKind> kinds;
  if (facts.usesWifi) kinds.push_back(ExitUnderlayLinkKind::wifi);
  if (facts.usesCellular) kinds.push_back(ExitUnderlayLinkKind::cellular);
  if (facts.usesWired) kinds.push_back(ExitUnderlayLinkKind::wired);
  if (kinds.size() != 1) return std::nullopt;
  std::optional<std::string> name;
  for (const auto& item : facts.interfaces) {
    if (item.kind != kinds[0] || item.name.empty()) continue;
    // The same name listed twice is accepted; only a second, different name makes the choice
    // ambiguous.
    if (name && *name != item.name) return std::nullopt;
    name = item.name;
  }
  if (!name) return std::nullopt;
  return Candidate{*name, kinds[0]};
}

ExitUnderlayProtector::Options ExitUnderlayProtector::systemOptions(std::string queueLabel, std::string netns) {
  Options options;
  options.queueLabel = std::move(queueLabel);
  // A factory rather than a monitor, because each attempt in begin starts with a new one. netns is
  // captured by value since the call comes after this function has returned.
  options.makeMonitor = [netns] {
    return std::make_unique<host::RtnlPathMonitor>(host::RtnlPathMonitor::Options{
        netns, {host::LinkKind::other, host::LinkKind::loopback}});
  };
  options.census = std::make_shared<host::SystemInterfaceCensus>();
  options.bind = [](int fd, std::uint32_t index) { return host::mark_socket(fd, index, host::kProtectionMark); };
  return options;
}

std::shared_ptr<ExitUnderlayProtector> ExitUnderlayProtector::make(Options options,
                                                                   std::function<void()> onPathInvalidated) {
  return std::make_shared<ExitUnderlayProtector>(std::move(options), std::move(onPathInvalidated));
}

// Members are initialised in the order they are declared, and monitorQueue_ reads options_, so
// options_ must be declared before it.
ExitUnderlayProtector::ExitUnderlayProtector(Options options, std::function<void()> onPathInvalidated)
    : options_(std::move(options)),
      onPathInvalidated_(std::move(onPathInvalidated)),
      monitorQueue_(std::make_unique<SerialQueue>(options_.queueLabel)) {}

// Answers a prepare that is still waiting, so its coroutine does not hang. Queued callbacks hold
// only weak references, which can no longer be locked at this point.
ExitUnderlayProtector::~ExitUnderlayProtector() {
  std::shared_ptr<host::PathMonitor> monitor;
  std::function<void(Result)> pending;
  {
    std::lock_guard guard(snapshotLock_);
    ++generation_;
    phase_ = ExitUnderlayPhase::stopped;
    monitor = std::move(monitor_);
    pending = std::move(pendingPrepare_);
  }
  if (monitor) monitor->cancel();
  if (pending) pending(tl::unexpected(ExitUnderlayProtectorError::stopped));
}

// Reuses an active snapshot without waiting. When another prepare is in progress this call
// replaces it, and the earlier waiter gets superseded. The lock ends with its block, so it is not
// held across the co_await.
boost::asio::awaitable<ExitUnderlayProtector::Result> ExitUnderlayProtector::ensurePrepared(double timeoutSeconds) {
  {
    std::lock_guard guard(snapshotLock_);
    if (phase_ == ExitUnderlayPhase::active && snapshot_) co_return Result{};
    if (phase_ == ExitUnderlayPhase::invalidated || phase_ == ExitUnderlayPhase::stopped)
      co_return tl::unexpected(ExitUnderlayProtectorError::stopped);
  }
  auto result = co_await prepare(timeoutSeconds);
  co_return result;
}

boost::asio::awaitable<ExitUnderlayProtector::Result> ExitUnderlayProtector::prepare(double timeoutSeconds) {
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  // A cancellation that came before the slot is assigned below would not be delivered to it, so it
  // is looked for here first.
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    stop();
    co_return tl::unexpected(ExitUnderlayProtectorError::stopped);
  }
  std::weak_ptr<ExitUnderlayProtector> weak = weak_from_this();
  auto initiation = [this, weak, timeoutSeconds](auto handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    // The handler can only be moved, while std::function needs a copyable callable, hence the
    // shared pointer.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto fired = std::make_shared<std::atomic<bool>>(false);
    std::function<void(Result)> resume = [shared, executor, slot, fired](Result result) mutable {
      // A completion handler may run only once, so the first result wins and later ones are
      // dropped.
      if (fired->exchange(true)) return;
      // Posted, not called directly: begin calls resume while it holds snapshotLock_, and a
      // coroutine resumed inline could take that lock again.
      boost::asio::post(executor, [shared, slot, result]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(*shared)(result);
      });
    };
    if (slot.is_connected())
      slot.assign([weak](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) self->stop();
      });
    begin(timeoutSeconds, std::move(resume));
  };
  auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return result;
}

void ExitUnderlayProtector::begin(double timeoutSeconds, std::function<void(Result)> resume) {
  std::function<void(Result)> earlier;
  std::uint64_t token;
  {
    std::lock_guard guard(snapshotLock_);
    if (phase_ == ExitUnderlayPhase::invalidated || phase_ == ExitUnderlayPhase::stopped) {
      resume(tl::unexpected(ExitUnderlayProtectorError::stopped));
      return;
    }
    // ensurePrepared returns success for an active protector, but a direct prepare on one fails
    // and leaves the current snapshot untouched.
    if (phase_ == ExitUnderlayPhase::active) {
      resume(tl::unexpected(ExitUnderlayProtectorError::superseded));
      return;
    }
    // The new token makes the previous attempt's paths and time limit stale.
    token = ++generation_;
    earlier = std::move(pendingPrepare_);
    pendingPrepare_ = std::move(resume);
    phase_ = ExitUnderlayPhase::preparing;
    snapshot_.reset();
  }
  if (earlier) earlier(tl::unexpected(ExitUnderlayProtectorError::superseded));
  startMonitor(token);
  scheduleTimeLimit(token, timeoutSeconds);
}

void ExitUnderlayProtector::startMonitor(std::uint64_t token) {
  std::shared_ptr<host::PathMonitor> monitor =
      options_.makeMonitor ? options_.makeMonitor() : std::unique_ptr<host::PathMonitor>();
  // Without a monitor the attempt stays pending until the time limit that begin schedules next.
  if (!monitor) return;
  std::shared_ptr<host::PathMonitor> previous;
  {
    std::lock_guard guard(snapshotLock_);
    // A stop or a newer begin may have run since begin released the lock; the new monitor is then
    // dropped without being started.
    if (token != generation_ || phase_ == ExitUnderlayPhase::stopped) return;
    previous = std::exchange(monitor_, monitor);
  }
  if (previous) previous->cancel();
  std::weak_ptr<ExitUnderlayProtector> weak = weak_from_this();
  monitor->start([weak, token](const host::NetworkPath& path) {
    auto self = weak.lock();
    if (!self) return;
    // Moves the path onto the queue that the time limit also uses, so the two are handled one
    // after the other. The token travels along to show which attempt the path belongs to.
    self->monitorQueue_->async([weak, token, path] {
      if (auto protector = weak.lock()) protector->handlePath(path, token);
    });
  });
}

void ExitUnderlayProtector::scheduleTimeLimit(std::uint64_t token, double timeoutSeconds) {
  // A negative limit becomes 0. The upper bound keeps the conversion from overflowing: 1e9 seconds
  // are 1e18 nanoseconds, below the 64-bit limit of about 9.2e18.
  double seconds = std::clamp(timeoutSeconds, 0.0, 1e9);
  auto deadline = options_.clock->now() +
                  std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(seconds));
  std::weak_ptr<ExitUnderlayProtector> weak = weak_from_this();
  runAfter(options_.clock, deadline, [weak, token] {
    auto self = weak.lock();
    if (!self) return;
    self->monitorQueue_->async([weak, token] {
      auto protector = weak.lock();
      if (!protector) return;
      std::function<void(Result)> pending;
      std::shared_ptr<host::PathMonitor> monitor;
      {
        std::lock_guard guard(protector->snapshotLock_);
        // An attempt that became active, was replaced or was stopped no longer matches, so its
        // time limit does nothing.
        if (token != protector->generation_ || protector->phase_ != ExitUnderlayPhase::preparing) return;
        protector->generation_ = token + 1;
        // Back to idle and not stopped, so a later prepare may try again after a timeout.
        protector->phase_ = ExitUnderlayPhase::idle;
        protector->snapshot_.reset();
        pending = std::move(protector->pendingPrepare_);
        monitor = std::move(protector->monitor_);
      }
      if (monitor) monitor->cancel();
      if (pending) pending(tl::unexpected(ExitUnderlayProtectorError::timeout));
    });
  });
}

void ExitUnderlayProtector::handlePath(const host::NetworkPath& path, std::uint64_t token) {
  auto facts = pathFacts(path);
  {
    std::lock_guard guard(snapshotLock_);
    // Recorded before any token test, so lastFacts shows the latest handled path even if it is
    // stale or gives no candidate.
    lastFacts_ = facts;
  }
  std::optional<ExitUnderlaySnapshot> result;
  if (auto candidate = ExitUnderlaySelection::choose(facts); candidate && options_.census)
    result = options_.census->snapshot(candidate->name, candidate->kind);
  applyResult(std::move(result), token);
}

// Decides by phase what a result means. While preparing, no result means keep waiting. While
// active, an equal snapshot changes nothing, and a missing or different one invalidates for good;
// since begin refuses that phase, the invalidation callback runs at most once per protector.
void ExitUnderlayProtector::applyResult(std::optional<ExitUnderlaySnapshot> result, std::uint64_t token) {
  std::function<void(Result)> pending;
  bool invalidated = false;
  {
    std::lock_guard guard(snapshotLock_);
    if (token != generation_) return;
    if (phase_ == ExitUnderlayPhase::preparing) {
      if (!result) return;
      phase_ = ExitUnderlayPhase::active;
      snapshot_ = std::move(result);
      pending = std::move(pendingPrepare_);
    } else if (phase_ == ExitUnderlayPhase::active) {
      if (result && snapshot_ && *result == *snapshot_) return;
      phase_ = ExitUnderlayPhase::invalidated;
      snapshot_.reset();
      invalidated = true;
    } else {
      return;
    }
  }
  // Both callbacks run after the lock is released, so they may call back into the protector, for
  // example stop.
  if (pending) pending(Result{});
  if (invalidated && onPathInvalidated_) onPathInvalidated_();
}

bool ExitUnderlayProtector::isPrepared() const {
  std::lock_guard guard(snapshotLock_);
  return phase_ == ExitUnderlayPhase::active && snapshot_.has_value();
}

// Works on the caller's thread and returns true only if the same snapshot was in force before and
// after the bind.
bool ExitUnderlayProtector::protect(int fd) {
  ExitUnderlaySnapshot used;
  std::uint64_t token;
  {
    std::lock_guard guard(snapshotLock_);
    if (phase_ != ExitUnderlayPhase::active || !snapshot_) return false;
    used = *snapshot_;
    token = generation_;
  }
  // Asks again instead of relying on the stored snapshot, because the interface may have changed
  // before the monitor reported it.
  auto fresh = options_.census ? options_.census->snapshot(used.name, used.kind) : std::nullopt;
  if (!fresh || *fresh != used) {
    // An empty result with the current token invalidates the protector; if the attempt has been
    // replaced, the token no longer matches and nothing happens.
    applyResult(std::nullopt, token);
    return false;
  }
  // A failed bind concerns this socket only and leaves the protector active.
  if (!options_.bind || !options_.bind(fd, used.index)) return false;
  std::lock_guard guard(snapshotLock_);
  return generation_ == token && phase_ == ExitUnderlayPhase::active && snapshot_ && *snapshot_ == used;
}

// Final, and harmless to repeat: a second call finds no monitor and no waiter left. Both are moved
// out under the lock and dealt with after it, as a waiter's callback must not run while the lock
// is held.
void ExitUnderlayProtector::stop() {
  std::function<void(Result)> pending;
  std::shared_ptr<host::PathMonitor> monitor;
  {
    std::lock_guard guard(snapshotLock_);
    ++generation_;
    phase_ = ExitUnderlayPhase::stopped;
    snapshot_.reset();
    pending = std::move(pendingPrepare_);
    monitor = std::move(monitor_);
  }
  if (monitor) monitor->cancel();
  if (pending) pending(tl::unexpected(ExitUnderlayProtectorError::stopped));
}

ExitUnderlayPhase ExitUnderlayProtector::phase() const {
  std::lock_guard guard(snapshotLock_);
  return phase_;
}

// Holds a value only while the phase is active; the other transitions clear it.
std::optional<ExitUnderlaySnapshot> ExitUnderlayProtector::snapshot() const {
  std::lock_guard guard(snapshotLock_);
  return snapshot_;
}

// Not cleared by stop or a timeout, so the last path can still be read afterwards.
std::optional<ExitUnderlayPathFacts> ExitUnderlayProtector::lastFacts() const {
  std::lock_guard guard(snapshotLock_);
  return lastFacts_;
}

}  // namespace orvane::provider
