/*
 * Grants one network-settings effect at a time and hands its result to whoever waits for it. An
 * admission presents a ticket, takes the single slot in current_ or queues, and a run method then
 * calls the host and waits for its completion. The slot stays taken until that completion reaches
 * complete(), even when the waiter has already left with timedOut or retired; complete() then
 * wakes the queued admissions, which try again. Retirement closes admission and raises the
 * admission generation, so older tickets are refused. One mutex guards the shared state, and
 * waiters are woken with it released.
 */
#include "platform/orchestrator/network/settings_ledger.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/orchestrator/network/wait.h"

namespace orvane::provider {

using Outcome = NetworkSettingsEffectLedger::Outcome;

// One admitted run of the settings applier; the ledger's mutex guards its flags, outcome and
// callbacks. The outcome is what the waiter is told, while finished says that the host has
// answered. The two can come apart: after a time-out the outcome is set and finished stays false
// until the late answer.
class NetworkSettingsEffectLedger::Effect {
 public:
  explicit Effect(std::uint64_t g) : generation(g) {}
  const std::uint64_t generation;
  ClockSemaphore completion;
  // The asynchronous waiter's share of the completion signal.
  std::function<void()> completionNotify;
  bool signalled = false;
  std::optional<Outcome> outcome;
  bool finished = false;
  // True once nobody needs the completion signal: the waiter has its outcome, or joinOwnedEffect
  // has taken over through ownedWaiter.
  bool waiterConsumed = false;
  bool retired = false;
  std::function<void(Outcome)> ownedWaiter;
};

struct NetworkSettingsEffectLedger::BlockingWaiter {
  std::uint64_t id = 0;
  ClockSemaphore semaphore;
};
struct NetworkSettingsEffectLedger::AsyncWaiter {
  std::uint64_t id = 0;
  std::function<void()> resume;
};
struct NetworkSettingsEffectLedger::IdleWaiter {
  std::uint64_t id = 0;
  std::function<void(bool)> resume;
};

namespace {

// Signals an effect's completion to its one waiter, blocking or asynchronous. Lock released.
void signalCompletion(NetworkSettingsEffectLedger::Effect& effect, std::function<void()> notify) {
  effect.completion.signal();
  if (notify) notify();
}

// Resumes at most once, whoever comes first.
template <typename T>
std::function<void(T)> once(std::function<void(T)> resume) {
  // Shared by all copies of the returned function, so a timer and a completion holding separate
  // copies still resume the waiter a single time.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return [fired, resume = std::move(resume)](T value) {
    if (!fired->exchange(true)) resume(std::move(value));
  };
}

}  // namespace

const char* to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::applied: return "applied";
    case Outcome::failed: return "failed";
    case Outcome::timedOut: return "timedOut";
    case Outcome::blocked: return "blocked";
    case Outcome::retired: return "retired";
  }
  return "failed";
}

NetworkSettingsEffectLedger::NetworkSettingsEffectLedger(std::shared_ptr<const async::Clock> clock)
    : clock_(std::move(clock)) {}

NetworkSettingsEffectLedger::~NetworkSettingsEffectLedger() = default;

async::SteadyTime NetworkSettingsEffectLedger::deadlineAfter(double seconds) const {
  auto now = clock_->now();
  // Written as a negation so that NaN is caught along with zero and negative limits; all of them
  // give a deadline that is already due.
  if (!(seconds > 0)) return now;
  // Far beyond any session; keeps the conversion in range.
  seconds = std::min(seconds, 1e9);
  return now + std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(seconds));
}

bool NetworkSettingsEffectLedger::beginOwner() {
  std::lock_guard guard(lock_);
  // Stopping at kMax - 2 leaves room for two increments, this one and the one at retirement: from
  // kMax - 2 the owner gets kMax - 1, and its retirement reaches kMax, which reserveLocked refuses
  // as a ticket.
  if (closed_ || current_ || admissionGeneration_ > kMax - 2 || nextGeneration_ == kMax) return false;
  ++admissionGeneration_;
  return true;
}

bool NetworkSettingsEffectLedger::ownerAdmissible() const {
  std::lock_guard guard(lock_);
  return !closed_ && !current_ && admissionGeneration_ < kMax - 1 && nextGeneration_ < kMax;
}

NetworkSettingsEffectLedger::AdmissionTicket NetworkSettingsEffectLedger::ticket() const {
  std::lock_guard guard(lock_);
  return {admissionGeneration_};
}

NetworkSettingsEffectLedger::Reserve NetworkSettingsEffectLedger::reserveLocked(
    bool reconciliation, std::uint64_t ticketGeneration, EffectPtr& out) {
  // An ordinary admission needs an open ledger, a reconciliation a closed one. A ticket taken at
  // generation 5 still carries 5 after a retirement has moved the ledger to 6, so it is refused
  // here.
  if (ticketGeneration == kMax || ticketGeneration != admissionGeneration_ ||
      (!reconciliation && closed_) || (reconciliation && !closed_) || nextGeneration_ == kMax)
    return Reserve::refused;
  if (current_ && !current_->finished) return Reserve::wait;
  current_.reset();
  ++nextGeneration_;
  current_ = std::make_shared<Effect>(nextGeneration_);
  out = current_;
  return Reserve::reserved;
}

NetworkSettingsEffectLedger::Admission NetworkSettingsEffectLedger::admitBlocking(
    AdmissionTicket ticket, bool reconciliation, double timeoutSeconds) {
  auto deadline = deadlineAfter(timeoutSeconds);
  for (;;) {
    std::shared_ptr<BlockingWaiter> waiter;
    {
      std::lock_guard guard(lock_);
      EffectPtr effect;
      switch (reserveLocked(reconciliation, ticket.generation, effect)) {
        case Reserve::reserved: return effect;
        case Reserve::refused: return nullptr;
        case Reserve::wait: break;
      }
      // Registered under the same lock as the failed reservation, so a completion cannot fall
      // between the check and the registration.
      waiter = std::make_shared<BlockingWaiter>();
      waiter->id = ++nextWaiterId_;
      admissionSemaphores_.push_back(waiter);
    }
    // A wake-up grants nothing: several waiters may be woken for one free slot, and the losers
    // queue again under a new id with the same deadline. After a retirement the retry ends in
    // refused.
    if (waiter->semaphore.waitUntil(*clock_, deadline)) continue;
    std::lock_guard guard(lock_);
    std::erase_if(admissionSemaphores_, [&](const auto& w) { return w->id == waiter->id; });
    return nullptr;
  }
}

NetworkSettingsEffectLedger::Completion NetworkSettingsEffectLedger::completionFor(
    const EffectPtr& effect) {
  // Weak, so that a completion kept by the host does not keep the ledger alive; a call after the
  // ledger is gone does nothing.
  std::weak_ptr<NetworkSettingsEffectLedger> weak = weak_from_this();
  return [weak, effect](std::optional<std::string> error) {
    if (auto ledger = weak.lock()) ledger->complete(effect, error);
  };
}

std::pair<std::uint64_t, Outcome> NetworkSettingsEffectLedger::runBlocking(const EffectPtr& effect,
                                                                           double timeoutSeconds,
                                                                           const Apply& apply) {
  auto deadline = deadlineAfter(timeoutSeconds);
  apply(completionFor(effect));
  bool signalled = effect->completion.waitUntil(*clock_, deadline);
  std::lock_guard guard(lock_);
  // A result that arrived between the end of the wait and this lock wins over timedOut.
  if (!signalled && !effect->outcome) effect->outcome = Outcome::timedOut;
  effect->waiterConsumed = true;
  return {effect->generation, effect->outcome.value_or(Outcome::failed)};
}

boost::asio::awaitable<NetworkSettingsEffectLedger::Admission> NetworkSettingsEffectLedger::admitAsync(
    AdmissionTicket ticket, bool reconciliation, double timeoutSeconds) {
  auto deadline = deadlineAfter(timeoutSeconds);
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<NetworkSettingsEffectLedger> weak = weak_from_this();
  // 0: retry, 1: admitted, 2: not admitted.
  for (;;) {
    if (timedOut->load()) co_return nullptr;
    EffectPtr admitted;
    auto start = [&](std::function<void(int)> resume) {
      std::unique_lock guard(lock_);
      switch (reserveLocked(reconciliation, ticket.generation, admitted)) {
        // Unlocked before resuming, because the resumed coroutine may enter the ledger again and
        // the mutex is not recursive.
        case Reserve::reserved: guard.unlock(); resume(1); return;
        case Reserve::refused: guard.unlock(); resume(2); return;
        case Reserve::wait: break;
      }
      if (timedOut->load()) {
        guard.unlock();
        resume(2);
        return;
      }
      auto waiter = std::make_shared<AsyncWaiter>();
      waiter->id = ++nextWaiterId_;
      waiter->resume = [resume] { resume(0); };
      admissionContinuations_.push_back(waiter);
      guard.unlock();
      auto id = waiter->id;
      // The timer is not cancelled when a completion comes first. Whoever removes the waiter from
      // the list resumes it; each round takes a new id, so a timer from an earlier round finds
      // nothing and leaves a later waiter alone.
      runAfter(clock_, deadline, [weak, timedOut, id] {
        auto ledger = weak.lock();
        if (!ledger) return;
        std::unique_lock inner(ledger->lock_);
        auto& list = ledger->admissionContinuations_;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w->id == id; });
        if (it == list.end()) return;
        auto found = *it;
        list.erase(it);
        // Resuming with 0 means retry, so this flag is what turns the wake-up into a refusal at
        // the top of the loop.
        timedOut->store(true);
        inner.unlock();
        found->resume();
      });
    };
    int step = co_await suspendUntil<int>(std::move(start));
    if (step == 1) co_return admitted;
    if (step == 2) co_return nullptr;
  }
}

boost::asio::awaitable<std::pair<std::uint64_t, Outcome>> NetworkSettingsEffectLedger::waitForEffect(
    EffectPtr effect, double timeoutSeconds, Apply apply) {
  auto deadline = deadlineAfter(timeoutSeconds);
  // The host may answer inside apply, before a waiter is registered; signalled then makes the wait
  // below end at once.
  apply(completionFor(effect));
  auto start = [&](std::function<void(bool)> resume) {
    auto resumeOnce = once<bool>(std::move(resume));
    {
      std::unique_lock guard(lock_);
      if (!effect->signalled) {
        effect->completionNotify = [resumeOnce] { resumeOnce(true); };
        guard.unlock();
        runAfter(clock_, deadline, [resumeOnce] { resumeOnce(false); });
        return;
      }
    }
    resumeOnce(true);
  };
  bool signalled = co_await suspendUntil<bool>(std::move(start));
  std::lock_guard guard(lock_);
  effect->completionNotify = nullptr;
  if (!signalled && !effect->outcome) effect->outcome = Outcome::timedOut;
  effect->waiterConsumed = true;
  co_return std::pair{effect->generation, effect->outcome.value_or(Outcome::failed)};
}

boost::asio::awaitable<Outcome> NetworkSettingsEffectLedger::joinOwnedEffect(EffectPtr effect, Apply apply) {
  apply(completionFor(effect));
  auto start = [&](std::function<void(Outcome)> resume) {
    std::unique_lock guard(lock_);
    // An outcome may exist already: the host answered inside apply, or a retirement came before
    // this registration and set retired.
    if (!effect->outcome && !effect->finished) {
      effect->ownedWaiter = std::move(resume);
      effect->waiterConsumed = true;
      return;
    }
    effect->waiterConsumed = true;
    auto outcome = effect->outcome.value_or(Outcome::failed);
    guard.unlock();
    resume(outcome);
  };
  auto outcome = co_await suspendUntil<Outcome>(std::move(start));
  co_return outcome;
}

void NetworkSettingsEffectLedger::complete(const EffectPtr& effect, const std::optional<std::string>& error) {
  std::unique_lock guard(lock_);
  if (effect->finished) return;
  effect->finished = true;
  // An outcome set earlier is kept. If a 30 s wait ended with timedOut and the host succeeds after
  // 40 s, the outcome stays timedOut and this call just frees the slot.
  if (!effect->outcome)
    effect->outcome = effect->retired ? Outcome::retired : error ? Outcome::failed : Outcome::applied;
  if (current_ == effect) current_.reset();
  // The lists are emptied under the lock and their waiters resumed after it, so a timer that fires
  // in between finds its id gone and does not resume the waiter again.
  auto idle = std::move(idleWaiters_);
  idleWaiters_.clear();
  auto blocking = std::move(admissionSemaphores_);
  admissionSemaphores_.clear();
  auto async = std::move(admissionContinuations_);
  admissionContinuations_.clear();
  auto owned = std::move(effect->ownedWaiter);
  effect->ownedWaiter = nullptr;
  bool consumed = effect->waiterConsumed;
  auto outcome = *effect->outcome;
  std::function<void()> notify;
  if (!consumed) {
    effect->signalled = true;
    notify = std::move(effect->completionNotify);
    effect->completionNotify = nullptr;
  }
  guard.unlock();
  if (owned) owned(outcome);
  if (!consumed) signalCompletion(*effect, std::move(notify));
  for (auto& w : idle) w->resume(true);
  for (auto& w : blocking) w->semaphore.signal();
  for (auto& w : async) w->resume();
}

// Wakes the queued admissions without offering a slot. Their retry ends in refused because
// retireLocked has already moved the generation past their tickets or, at kMax, because that value
// is refused as a ticket.
void NetworkSettingsEffectLedger::rejectAdmissionWaitersLocked(std::unique_lock<std::mutex>& lock) {
  auto blocking = std::move(admissionSemaphores_);
  admissionSemaphores_.clear();
  auto async = std::move(admissionContinuations_);
  admissionContinuations_.clear();
  lock.unlock();
  for (auto& w : blocking) w->semaphore.signal();
  for (auto& w : async) w->resume();
  lock.lock();
}

void NetworkSettingsEffectLedger::retireLocked(std::unique_lock<std::mutex>& lock) {
  // Both changes come before the lock is first released below, so code that runs in between
  // already meets a closed ledger.
  closed_ = true;
  if (admissionGeneration_ != kMax) ++admissionGeneration_;
  // The slot is not cleared: the waiter is told retired at once, while the host's call may still
  // be running. The local copy keeps the effect alive while the lock is released.
  if (auto effect = current_) {
    effect->retired = true;
    if (!effect->finished && !effect->outcome) {
      if (effect->ownedWaiter) {
        effect->outcome = Outcome::retired;
        auto owned = std::move(effect->ownedWaiter);
        effect->ownedWaiter = nullptr;
        lock.unlock();
        owned(Outcome::retired);
        lock.lock();
      } else if (!effect->waiterConsumed) {
        effect->outcome = Outcome::retired;
        effect->waiterConsumed = true;
        effect->signalled = true;
        auto notify = std::move(effect->completionNotify);
        effect->completionNotify = nullptr;
        lock.unlock();
        signalCompletion(*effect, std::move(notify));
        lock.lock();
      }
    }
  }
  rejectAdmissionWaitersLocked(lock);
}

void NetworkSettingsEffectLedger::close() {
  std::unique_lock guard(lock_);
  retireLocked(guard);
}

boost::asio::awaitable<bool> NetworkSettingsEffectLedger::retireAndDrain(std::optional<double> timeoutSeconds) {
  {
    // The scope ends the lock before the coroutine suspends; holding it would block the completion
    // that ends the wait.
    std::unique_lock guard(lock_);
    retireLocked(guard);
  }
  auto idle = co_await waitUntilIdle(timeoutSeconds);
  co_return idle;
}

boost::asio::awaitable<bool> NetworkSettingsEffectLedger::waitUntilIdle(std::optional<double> timeoutSeconds) {
  std::weak_ptr<NetworkSettingsEffectLedger> weak = weak_from_this();
  auto start = [&](std::function<void(bool)> resume) {
    std::unique_lock guard(lock_);
    if (!current_ || current_->finished) {
      current_.reset();
      guard.unlock();
      resume(true);
      return;
    }
    auto waiter = std::make_shared<IdleWaiter>();
    waiter->id = ++nextWaiterId_;
    waiter->resume = std::move(resume);
    idleWaiters_.push_back(waiter);
    guard.unlock();
    if (!timeoutSeconds) return;
    auto id = waiter->id;
    runAfter(clock_, deadlineAfter(*timeoutSeconds), [weak, id] {
      auto ledger = weak.lock();
      if (!ledger) return;
      std::unique_lock inner(ledger->lock_);
      auto& list = ledger->idleWaiters_;
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w->id == id; });
      if (it == list.end()) return;
      auto found = *it;
      list.erase(it);
      inner.unlock();
      // The effect still holds the slot, so reopenAdmission will leave the ledger closed until the
      // host answers.
      found->resume(false);
    });
  };
  auto idle = co_await suspendUntil<bool>(std::move(start));
  co_return idle;
}

void NetworkSettingsEffectLedger::reopenAdmission() {
  std::lock_guard guard(lock_);
  if (!closed_ || admissionGeneration_ == kMax) return;
  if (current_ && !current_->finished) return;
  current_.reset();
  closed_ = false;
}

std::uint64_t NetworkSettingsEffectLedger::admissionGeneration() const {
  std::lock_guard guard(lock_);
  return admissionGeneration_;
}

bool NetworkSettingsEffectLedger::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

bool NetworkSettingsEffectLedger::hasCurrentEffect() const {
  std::lock_guard guard(lock_);
  return current_ != nullptr;
}

std::size_t NetworkSettingsEffectLedger::admissionWaiterCount() const {
  std::lock_guard guard(lock_);
  return admissionSemaphores_.size() + admissionContinuations_.size();
}

std::size_t NetworkSettingsEffectLedger::idleWaiterCount() const {
  std::lock_guard guard(lock_);
  return idleWaiters_.size();
}

std::uint64_t NetworkSettingsEffectLedger::effectGeneration(const EffectPtr& effect) const {
  return effect ? effect->generation : 0;
}

void NetworkSettingsEffectLedger::setEffectInFlight(bool inFlight) {
  EffectPtr planted;
  {
    std::lock_guard guard(lock_);
    if (inFlight) {
      if (current_ && !current_->finished) return;
      ++nextGeneration_;
      current_ = std::make_shared<Effect>(nextGeneration_);
      current_->waiterConsumed = true;
      return;
    }
    planted = current_;
  }
  // Called after the lock is released, because complete() takes it itself.
  if (planted) complete(planted, std::nullopt);
}

void NetworkSettingsEffectLedger::setCountersForTesting(std::uint64_t nextGeneration,
                                                        std::uint64_t admissionGeneration) {
  std::lock_guard guard(lock_);
  nextGeneration_ = nextGeneration;
  admissionGeneration_ = admissionGeneration;
}

}  // namespace orvane::provider
