/*
 * Turns state, peer, network and address reports into jobs that carry a lease, a lane number and a
 * snapshot generation, and hands them to a callback scheduler. Handles share one lease, which
 * holds the last reported state and the generation; a worker claims the lease around each
 * delivery. An ordinary report calls its cache hook and is queued under the generation lock, while
 * a terminal report is awaited until it is delivered or its deadline passes. Advancing the
 * generation or dropping the last handle pulls queued jobs back out and unwinds the states they
 * would have reported. Where both locks are needed, state is taken before generation.
 */
#include "core/virarov/engine/dispatcher/platform_dispatcher.h"

#include <limits>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/virarov/engine/scheduler/fatal.h"
#include "lib/async/detail/wait_list.h"
#include "lib/async/named_mutex.h"
#include "lib/async/oneshot.h"
#include "lib/async/time.h"
#include "lib/log/log.h"

namespace orvane::virarov::engine {

using namespace boost::asio::experimental::awaitable_operators;
using model::platform::SessionState;

namespace {

std::atomic<std::uint64_t> next_lease_id{1};

// Hands out ids by compare-and-swap instead of a plain increment, so the maximum is caught before
// the counter could wrap and repeat an id. With the counter at 1, the caller gets 1 and leaves 2.
// A failed exchange reloads current, so the exhaustion check runs again on the fresh value.
std::uint64_t take_lease_id() {
  auto current = next_lease_id.load();
  for (;;) {
    if (current == std::numeric_limits<std::uint64_t>::max()) {
      fatal("platform dispatcher lease id exhausted");
    }
    if (next_lease_id.compare_exchange_weak(current, current + 1)) return current;
  }
}

void warn_queue_full(std::string_view kind) {
  logging::logger("Core")->warn("platform callback queue full; dropping newest callback kind={}",
                                kind);
}

}  // namespace

// Holders are dispatcher handles; in-flight callbacks are jobs a worker is delivering. The lease
// task ends when both are 0.
struct LeaseLifetime {
  std::mutex mutex;  // "dispatcher lease state"; no foreign code runs under it
  // Starts at 1 for the handle that spawn_with_cache builds; copies add to it. It is counted apart
  // from the lease's shared_ptr because queued jobs own the lease too and must not count as
  // handles.
  std::size_t holders = 1;
  std::size_t in_flight = 0;
  async::detail::WaitList waiters;
};

class DispatcherLease final : public CallbackLease {
 public:
  DispatcherLease(std::shared_ptr<model::platform::Platform> platform,
                  std::function<void(const std::string&, const std::string&)> deliver_local,
                  std::uint64_t id, CallbackScheduler& scheduler,
                  std::shared_ptr<const async::Clock> clock)
      : platform(std::move(platform)),
        deliver_local_address(std::move(deliver_local)),
        lifetime(std::make_shared<LeaseLifetime>()),
        id(id),
        scheduler(scheduler),
        clock(std::move(clock)) {}

  // Refuses once the last handle is gone, so a job still queued at that moment cannot start. Check
  // and increment share one lock, so the lease task cannot see both counts at 0 while a claim is
  // being granted.
  bool try_claim() override {
    std::lock_guard lock(lifetime->mutex);
    if (lifetime->holders == 0) return false;
    ++lifetime->in_flight;
    return true;
  }
  // Pairs with a successful try_claim. Whichever comes last, this or the final handle's
  // destructor, finds both counts at 0 and wakes the lease task.
  void give_back_claim() override {
    std::lock_guard lock(lifetime->mutex);
    --lifetime->in_flight;
    if (lifetime->in_flight == 0 && lifetime->holders == 0) lifetime->waiters.notify_all();
  }
  std::uint64_t snapshot_generation() override { return *generation.lock(); }
  // Local addresses go to the embedding layer's function, the other three kinds to the platform.
  void deliver(const PlatformCallback& callback) override {
    callback.visit(model::Overloaded{
        [&](const callback::StateChange& c) { platform->on_state_change(c.state); },
        [&](const callback::PeersUpdate& c) { platform->on_peers_update(c.peers); },
        [&](const callback::NetworksUpdate& c) { platform->on_networks_update(c.networks); },
        [&](const callback::LocalAddressUpdate& c) { deliver_local_address(c.fqdn, c.address); },
    });
  }
  // Restores the earlier state only while the undelivered one is still the last recorded. If
  // Connected was followed by Disconnecting, reverting the Connected job changes nothing, because
  // the newer report has replaced it.
  void revert_state_if_needed(const PlatformCallback& callback,
                              std::optional<SessionState> revert) override {
    const auto* change = callback.get_if<callback::StateChange>();
    if (!change || !revert) return;
    auto last = state.lock();
    if (*last == change->state) *last = *revert;
  }

  const std::shared_ptr<model::platform::Platform> platform;
  const std::function<void(const std::string&, const std::string&)> deliver_local_address;
  const std::shared_ptr<LeaseLifetime> lifetime;
  const std::uint64_t id;
  // Held by reference, so a scheduler passed in the options must outlive the lease and every job
  // that still holds it.
  CallbackScheduler& scheduler;
  const std::shared_ptr<const async::Clock> clock;
  // The last state reported, delivered or not. Take this lock before generation's, as notify_state
  // does; the opposite order could deadlock.
  async::Mutex<SessionState> state{"dispatcher state", SessionState::Idle};
  async::Mutex<std::uint64_t> generation{"dispatcher snapshot generation", std::uint64_t{0}};
};

namespace {

// Removed jobs never ran: unwind their state reports newest first, then settle terminal ones.
void settle_removed(std::vector<CallbackJob>& removed, std::string_view reason) {
  // Order matters. With Idle recorded and Connecting then Connected queued, newest first goes
  // Connected to Connecting to Idle. Oldest first would skip the Connecting job and end at
  // Connecting, which the host never saw.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    CallbackScheduler::revert_job_state(*it);
  }
  for (auto& job : removed) {
    CallbackScheduler::complete_terminal(job, TerminalDelivery::not_delivered(std::string(reason)));
  }
}

// Holds the lifetime and not the lease, so waiting here does not keep the platform object alive.
boost::asio::awaitable<void> lease_task(std::shared_ptr<LeaseLifetime> lifetime) {
  auto* raw = lifetime.get();
  co_await raw->waiters.wait(
      raw->mutex, [raw] { return raw->holders == 0 && raw->in_flight == 0; }, lifetime);
}

}  // namespace

std::pair<PlatformDispatcher, async::Task<void>> PlatformDispatcher::spawn_with_cache(
    const boost::asio::any_io_executor& executor,
    std::shared_ptr<model::platform::Platform> platform, model::platform::PlatformCacheHooks hooks,
    DispatcherOptions options) {
  CallbackScheduler& scheduler = options.scheduler ? *options.scheduler : GlobalDispatcher::get();
  auto clock = options.clock ? options.clock : async::SystemClock::shared();
  // Copies the address function out of hooks before hooks itself is moved into the dispatcher
  // below.
  auto lease = std::make_shared<DispatcherLease>(std::move(platform), hooks.deliver_local_address,
                                                 take_lease_id(), scheduler, std::move(clock));
  auto task = async::spawn(executor, lease_task(lease->lifetime));
  return {PlatformDispatcher(std::move(lease), std::move(hooks)), std::move(task)};
}

std::pair<PlatformDispatcher, async::Task<void>> PlatformDispatcher::spawn(
    const boost::asio::any_io_executor& executor,
    std::shared_ptr<model::platform::Platform> platform, DispatcherOptions options) {
  return spawn_with_cache(executor, std::move(platform), {}, std::move(options));
}

// Does not raise the holder count: it takes over the initial 1, so it may be used only once per
// lease.
PlatformDispatcher::PlatformDispatcher(std::shared_ptr<DispatcherLease> lease,
                                       model::platform::PlatformCacheHooks hooks)
    : lease_(std::move(lease)), hooks_(std::move(hooks)) {}

// The source must still own a lease; a moved-from handle has none to lock.
PlatformDispatcher::PlatformDispatcher(const PlatformDispatcher& other)
    : lease_(other.lease_), hooks_(other.hooks_) {
  std::lock_guard lock(lease_->lifetime->mutex);
  ++lease_->lifetime->holders;
}

// The parameter is already a copy or a moved handle, so after the swap its destructor releases the
// old lease's holder. Self-assignment works the same way.
PlatformDispatcher& PlatformDispatcher::operator=(PlatformDispatcher other) noexcept {
  std::swap(lease_, other.lease_);
  std::swap(hooks_, other.hooks_);
  return *this;
}

PlatformDispatcher::~PlatformDispatcher() {
  // A moved-from handle has no lease and gives up no holder.
  if (!lease_) return;
  auto& lifetime = *lease_->lifetime;
  {
    std::lock_guard lock(lifetime.mutex);
    if (--lifetime.holders > 0) return;
    // With a callback still running, give_back_claim does the waking instead.
    if (lifetime.in_flight == 0) lifetime.waiters.notify_all();
  }
  const auto lane = lease_->id;
  // Runs outside the lifetime mutex, since removal and settling call into the scheduler. Our
  // lease_ member keeps the lease valid until the destructor ends.
  auto removed = lease_->scheduler.remove_jobs(
      [lane](const CallbackJob& job) { return job.lane == lane; });
  settle_removed(removed, "lease closed");
}

void PlatformDispatcher::dispatch_job(CallbackJob job) {
  if (!lease_->scheduler.try_enqueue(job)) warn_queue_full(kind_name(job.callback));
}

void PlatformDispatcher::notify_state(SessionState state) {
  auto last = lease_->state.lock();
  notify_state_locked(*last, state);
}

// The caller holds the state lock and passes the guarded value as last. The previous state travels
// in the job, so a job that never runs can be unwound.
void PlatformDispatcher::notify_state_locked(SessionState& last, SessionState state) {
  auto generation = lease_->generation.lock();
  hooks_.state(state);
  const auto previous = last;
  last = state;
  CallbackJob job{.callback = callback::StateChange{state},
                  .clock = lease_->clock,
                  .lease = lease_,
                  .lane = lease_->id,
                  .generation = *generation,
                  .revert_state = previous};
  if (!lease_->scheduler.try_enqueue(job)) {
    last = previous;  // so a later identical state is reported again
    warn_queue_full("state");
  }
}

void PlatformDispatcher::notify_peers(const std::vector<model::platform::PeerInfo>& peers) {
  // Held through both the hook and the queuing, so an advance falls wholly before or after this
  // report. Otherwise the cache could be filled in one epoch and the job stamped with another.
  auto generation = lease_->generation.lock();
  hooks_.peers(peers);
  dispatch_at_generation(callback::PeersUpdate{peers}, *generation);
}

void PlatformDispatcher::notify_peers(std::vector<model::platform::PeerInfo>&& peers) {
  auto generation = lease_->generation.lock();
  // The hook must read the snapshot before the next line moves it away.
  hooks_.peers(peers);
  dispatch_at_generation(callback::PeersUpdate{std::move(peers)}, *generation);
}

void PlatformDispatcher::notify_networks(
    const std::vector<model::platform::NetworkInfo>& networks) {
  auto generation = lease_->generation.lock();
  hooks_.networks(networks);
  dispatch_at_generation(callback::NetworksUpdate{networks}, *generation);
}

void PlatformDispatcher::notify_local_address(const std::string& fqdn,
                                              const std::string& address) {
  auto generation = lease_->generation.lock();
  hooks_.store_local_address(fqdn, address);
  dispatch_at_generation(callback::LocalAddressUpdate{fqdn, address}, *generation);
}

// Releases the generation lock before queuing, unlike the notify methods, so the generation may
// advance in between; the job keeps the number read here.
void PlatformDispatcher::dispatch(PlatformCallback callback) {
  const auto generation = *lease_->generation.lock();
  dispatch_at_generation(std::move(callback), generation);
}

void PlatformDispatcher::dispatch_at_generation(PlatformCallback callback,
                                                std::uint64_t generation) {
  dispatch_job(CallbackJob{.callback = std::move(callback),
                           .clock = lease_->clock,
                           .lease = lease_,
                           .lane = lease_->id,
                           .generation = generation});
}

void PlatformDispatcher::notify_stopped() {
  // One lock spans both reports, so no other state can slip between Disconnecting and Idle. If the
  // queue refuses Disconnecting, the state falls back and Idle is still tried.
  auto last = lease_->state.lock();
  switch (*last) {
    case SessionState::Connecting:
    case SessionState::Connected:
      notify_state_locked(*last, SessionState::Disconnecting);
      notify_state_locked(*last, SessionState::Idle);
      break;
    case SessionState::Disconnecting:
      notify_state_locked(*last, SessionState::Idle);
      break;
    case SessionState::Idle:
    case SessionState::NeedsLogin:
      break;
  }
}

void PlatformDispatcher::advance_snapshot_generation() {
  std::uint64_t current = 0;
  {
    auto generation = lease_->generation.lock();
    if (*generation == std::numeric_limits<std::uint64_t>::max()) {
      fatal("dispatcher snapshot generation exhausted");
    }
    current = ++*generation;
    // Called under the generation lock, so no notify method can update the cache between the new
    // number and the new epoch.
    hooks_.new_epoch();
  }
  const auto lane = lease_->id;
  // Going from 4 to 5 removes this lane's jobs numbered 4 or lower; reports already queued at 5
  // stay. The generation lock is released first because settling may take the state lock, which
  // comes earlier in the lock order.
  auto removed = lease_->scheduler.remove_jobs([lane, current](const CallbackJob& job) {
    return job.lane == lane && job.generation < current;
  });
  settle_removed(removed, "generation superseded");
}

boost::asio::awaitable<TerminalDelivery> PlatformDispatcher::dispatch_terminal_state(
    SessionState state, async::SteadyTime deadline) {
  std::uint64_t generation = 0;
  SessionState previous = SessionState::Idle;
  {
    // Both locks end with this block, before the first suspension, so no lock is held while
    // waiting.
    auto last = lease_->state.lock();
    generation = *lease_->generation.lock();
    hooks_.state(state);
    previous = *last;
    *last = state;
  }
  auto [sender, receiver] = async::oneshot<TerminalDelivery>();
  CallbackJob job{
      .terminal = std::make_unique<async::OneshotSender<TerminalDelivery>>(std::move(sender)),
      .callback = callback::StateChange{state},
      .deadline = deadline,
      .clock = lease_->clock,
      .lease = lease_,
      .lane = lease_->id,
      .generation = generation,
      .revert_state = previous};
  // One absolute deadline covers admission and delivery: if admission uses 3 of 5 seconds, 2
  // remain for the callback.
  const bool admitted = co_await lease_->scheduler.enqueue_terminal(job, deadline);
  if (!admitted) {
    CallbackScheduler::revert_job_state(job);
    co_return TerminalDelivery::not_delivered("admission deadline exceeded");
  }
  auto clock = lease_->clock;
  auto report = receiver.wait_ready();
  auto expiry = async::sleep_until(*clock, deadline);
  // Races readiness only; the report itself is taken afterwards with try_receive. Index 1 means
  // the sleep finished first.
  const auto first = co_await (std::move(report) || std::move(expiry));
  if (first.index() == 1) co_return TerminalDelivery::not_delivered("delivery deadline exceeded");
  auto received = receiver.try_receive();
  if (!received) co_return TerminalDelivery::not_delivered("delivery channel closed");
  co_return std::move(*received);
}

boost::asio::awaitable<TerminalDelivery> PlatformDispatcher::dispatch_terminal(
    SessionState state, async::SteadyTime deadline) {
  auto delivery = co_await dispatch_terminal_state(state, deadline);
  co_return delivery;
}

boost::asio::awaitable<std::vector<TerminalDelivery>> PlatformDispatcher::dispatch_terminal_stopped(
    async::SteadyTime deadline) {
  std::vector<TerminalDelivery> reports;
  // Settling comes first because queued state jobs may still be reverted, which would change the
  // state the switch below reads.
  const bool settled =
      co_await lease_->scheduler.wait_for_lane_settled(lease_->id, deadline, lease_->clock);
  if (!settled) {
    reports.push_back(TerminalDelivery::not_delivered("lane settlement deadline exceeded"));
    co_return reports;
  }
  std::vector<SessionState> states;
  switch (*lease_->state.lock()) {
    case SessionState::Connecting:
    case SessionState::Connected:
      states = {SessionState::Disconnecting, SessionState::Idle};
      break;
    case SessionState::Disconnecting:
      states = {SessionState::Idle};
      break;
    case SessionState::Idle:
    case SessionState::NeedsLogin:
      break;
  }
  // Each report is awaited before the next is queued, so Idle cannot overtake Disconnecting, and
  // Idle is tried even if Disconnecting failed. An empty result means there was nothing to report.
  for (const auto state : states) {
    auto delivery = co_await dispatch_terminal_state(state, deadline);
    reports.push_back(std::move(delivery));
  }
  co_return reports;
}

std::uint64_t PlatformDispatcher::lease_id() const { return lease_->id; }
// The lock is released on return, so the value may already be outdated when the caller uses it.
std::uint64_t PlatformDispatcher::snapshot_generation() const { return *lease_->generation.lock(); }
SessionState PlatformDispatcher::last_state() const { return *lease_->state.lock(); }
const async::Clock& PlatformDispatcher::clock() const { return *lease_->clock; }

std::string log_form(const PlatformDispatcher&) { return "PlatformDispatcher"; }

namespace testing {
// The counter is shared by the whole process, so the value also affects dispatchers spawned later.
void set_next_lease_id(std::uint64_t value) { next_lease_id.store(value); }
void set_snapshot_generation(PlatformDispatcher& dispatcher, std::uint64_t value) {
  *dispatcher.lease_->generation.lock() = value;
}
}  // namespace testing

}  // namespace orvane::virarov::engine
