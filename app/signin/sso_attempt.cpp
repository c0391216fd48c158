/*
 * Fixes a sign-in attempt's outcome once and runs its body in a single slot that stays taken until
 * an operation frees it. The attempt's own lock guards its state, so the first claim from any
 * thread wins; URL and result go to the hold under the attempt's id. The admission's state is
 * guarded by its strand instead: the awaitable operations hop there through onStrand, and the
 * private helpers expect to be there already. The body's completion posts back to the strand and
 * wakes joiners, but leaves the slot taken. Ending an attempt therefore runs claim, signal, join,
 * give way, clear.
 */
#include "app/signin/sso_attempt.h"

#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/runtime/completion.h"
#include "lib/async/hop.h"

namespace orvane::app {

namespace asio = boost::asio;

// The only way out is from pending, and check and change share one lock, so of two racing claims
// one gets true. After a success, claim(cancelled) returns false and the state stays success.
bool SSOAttempt::claim(TerminalState to) {
  std::lock_guard guard(lock_);
  if (terminalState_ != TerminalState::pending) return false;
  terminalState_ = to;
  return true;
}

// The flag is only carried into the returned claim; the attempt does not store it. Nothing is
// delivered here: the winner follows up with deliverClaimedResult.
std::optional<SSOAttempt::SuccessClaim> SSOAttempt::claimSuccess(bool retainsTenantSession) {
  if (!claim(TerminalState::success)) return std::nullopt;
  return SuccessClaim{retainsTenantSession};
}

// Returns false, handing nothing over, once the attempt is settled. The hold is called with lock_
// held, so that call must not re-enter this attempt on the same thread: the mutex is not
// recursive.
bool SSOAttempt::recordAndDeliverAuthorizationUrl(const std::string& url) {
  std::lock_guard guard(lock_);
  if (terminalState_ != TerminalState::pending) return false;
  authorizationURLRecorded_ = true;
  // Under the attempt's lock, so a claim cannot slip between the check and the hand-over.
  hold->deliverAuthorizationUrl(url, id);
  return true;
}

// Claims and delivers in one step: an ok response settles the attempt as success, any other case
// as failure. The lock can be dropped before the hand-over because the state is already terminal,
// so a second caller returns early.
void SSOAttempt::deliverResult(contract::ProviderResponse response) {
  {
    std::lock_guard guard(lock_);
    if (terminalState_ != TerminalState::pending) return;
    terminalState_ = response.responseCase() == contract::ProviderResponse::Case::ok
                         ? TerminalState::success
                         : TerminalState::failure;
  }
  hold->deliverResult(std::move(response), id);
}

// Checks no state, so it is for a caller whose own claim returned true. deliverResult would drop
// the response here, as the attempt is no longer pending.
void SSOAttempt::deliverClaimedResult(contract::ProviderResponse response) {
  hold->deliverResult(std::move(response), id);
}

// A snapshot that another thread may outdate at once; to act on the outcome, make a claim and use
// its return value.
bool SSOAttempt::isPending() const { return terminalState() == TerminalState::pending; }
bool SSOAttempt::isCancelled() const { return terminalState() == TerminalState::cancelled; }
bool SSOAttempt::hasAuthorizationURLEvidence() const {
  std::lock_guard guard(lock_);
  return authorizationURLRecorded_;
}
SSOAttempt::TerminalState SSOAttempt::terminalState() const {
  std::lock_guard guard(lock_);
  return terminalState_;
}

// The task that runs one attempt's body.
struct SSOAttemptAdmission::Task {
  // Kept for the body's whole run: a coroutine lambda's captures live in the callable.
  Body body;
  // Set by the first cancellation request and not reset, so later requests for this task do
  // nothing.
  std::atomic<bool> cancelRequested{false};
  // On the body's executor.
  asio::cancellation_signal signal;
  // Tells a cancellation posted late that the body has ended. A plain bool is enough because the
  // completion handler and the emit both run on the body's executor, one at a time.
  bool bodyReturned = false;
  // On the admission's strand.
  bool done = false;
  // One callback for each operation suspended in waitForTask, called once when the task is done.
  std::vector<std::function<void()>> joiners;
};

namespace {

// Wraps a plain function as a coroutine. An awaitable starts suspended, so fn runs when it is
// awaited, not when runNow is called; taking fn by value keeps it alive in the coroutine frame
// until then.
template <typename T>
asio::awaitable<T> runNow(std::function<T()> fn) {
  if constexpr (std::is_void_v<T>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}

}  // namespace

SSOAttemptAdmission::SSOAttemptAdmission(asio::any_io_executor executor,
                                         std::shared_ptr<AuthHoldBridge> hold,
                                         std::shared_ptr<LiveSSOAttemptMirror> mirror)
    : bodyExecutor_(executor),
      strand_(asio::make_strand(executor)),
      hold_(std::move(hold)),
      mirror_(std::move(mirror)) {}

// The operations call shared_from_this, so the admission must be owned by a shared_ptr, as it is
// when made here.
std::shared_ptr<SSOAttemptAdmission> SSOAttemptAdmission::make(
    asio::any_io_executor executor, std::shared_ptr<AuthHoldBridge> hold,
    std::shared_ptr<LiveSSOAttemptMirror> mirror) {
  return std::make_shared<SSOAttemptAdmission>(std::move(executor), std::move(hold),
                                               std::move(mirror));
}

// op() itself runs on the caller's executor, before the hop, and must only build a suspended
// coroutine. Admission state may be touched inside that coroutine, not in op.
template <typename T, typename Op>
asio::awaitable<T> SSOAttemptAdmission::onStrand(Op op) {
  // Named before awaiting: GCC 12 destroys some temporaries of a co_await expression twice.
  asio::awaitable<T> body = op();
  asio::any_io_executor target = strand_;
  auto hopped = async::hop<T>(std::move(target), std::move(body));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(hopped);
  } else {
    T value = co_await std::move(hopped);
    co_return value;
  }
}

// Compares the object, not its id or client; a null attempt is not live even when the slot is
// empty.
bool SSOAttemptAdmission::isLive(const SSOAttemptRef& attempt) const {
  return attempt && liveAttempt_ == attempt;
}

// Slot, task and mirror change together. A late clear for an old attempt does nothing, so it
// cannot evict a successor.
void SSOAttemptAdmission::clearIfLiveNow(const SSOAttemptRef& attempt) {
  if (!isLive(attempt)) return;
  liveAttempt_.reset();
  liveTask_.reset();
  mirror_->write(nullptr);
}

// Emitting is posted because the signal belongs to the body's executor while callers are on the
// strand. The handler shares ownership of the task, so the signal outlives a clear that happens in
// between.
void SSOAttemptAdmission::requestCancellation(const std::shared_ptr<Task>& task) {
  if (!task || task->cancelRequested.exchange(true)) return;
  asio::post(bodyExecutor_, [task] {
    if (!task->bodyReturned) task->signal.emit(asio::cancellation_type::terminal);
  });
}

// The claim comes before the side effects: if a result has already settled the attempt, this
// returns false and neither the hold nor the body is disturbed.
bool SSOAttemptAdmission::claimCancellationNow(const SSOAttemptRef& attempt) {
  if (!isLive(attempt)) return false;
  if (!attempt->claim(SSOAttempt::TerminalState::cancelled)) return false;
  hold_->cancel(attempt->id);
  requestCancellation(liveTask_);
  return true;
}

// A finished task must return at once, since its joiners have already been called and a new one
// would wait for ever. For the same reason a body must not join its own attempt: done is set only
// after the body returns.
asio::awaitable<void> SSOAttemptAdmission::waitForTask(std::shared_ptr<Task> task) {
  if (!task || task->done) co_return;
  auto operation = awaitCallback<bool>([task](std::function<void(bool)> complete) {
    task->joiners.push_back([complete] { complete(true); });
  });
  co_await std::move(operation);
}

// Requeues the caller behind the handlers already waiting on the strand, so that operations
// resumed by the same task's end can run before the slot is cleared.
asio::awaitable<void> SSOAttemptAdmission::giveWay() {
  auto posted = asio::post(strand_, asio::use_awaitable);
  co_await std::move(posted);
}

// Frees the slot whether or not the claim succeeds; the result says only whether this call did the
// cancelling. When a success was claimed first, the body gets no signal from here and is waited
// for until it ends by itself.
asio::awaitable<bool> SSOAttemptAdmission::retire(SSOAttemptRef attempt) {
  bool claimed = claimCancellationNow(attempt);
  if (isLive(attempt)) {
    auto wait = waitForTask(liveTask_);
    co_await std::move(wait);
  }
  auto yield = giveWay();
  co_await std::move(yield);
  // Both waits let other operations in, which may have cleared this attempt and begun another, so
  // liveness is checked again.
  clearIfLiveNow(attempt);
  co_return claimed;
}

asio::awaitable<SSOAttemptRef> SSOAttemptAdmission::liveAttempt() {
  auto self = shared_from_this();
  auto strandOp = onStrand<SSOAttemptRef>(
      [self] { return runNow<SSOAttemptRef>([self] { return self->liveAttempt_; }); });
  co_return co_await std::move(strandOp);
}

// Stays true after the body has returned, until some operation clears the attempt.
asio::awaitable<bool> SSOAttemptAdmission::isOccupied() {
  auto self = shared_from_this();
  auto strandOp = onStrand<bool>(
      [self] { return runNow<bool>([self] { return self->liveAttempt_ != nullptr; }); });
  co_return co_await std::move(strandOp);
}

// The order of the checks matters: a recorded cancellation is used up even when the slot is busy,
// and the overflow flag refuses clients before the slot is looked at.
asio::awaitable<SSOAttemptAdmission::BeginResult> SSOAttemptAdmission::beginResult(
    std::string clientId, Body body) {
  auto self = shared_from_this();
  auto op = [self, clientId = std::move(clientId), body = std::move(body)]() mutable {
    return runNow<BeginResult>([self, clientId, body]() -> BeginResult {
      // Erasing makes the record good for one refusal: after a cancellation for client "a", its
      // first begin is refused and its second can start.
      if (self->preAdmissionCancellations_.erase(clientId) > 0)
        return {BeginResult::Kind::cancelledBeforeAdmission, nullptr};
      // Past the limit some cancelled clients were not recorded, so they cannot be told from the
      // others, and every begin is refused until the reset.
      if (self->preAdmissionCancellationOverflowed_)
        return {BeginResult::Kind::cancelledBeforeAdmission, nullptr};
      if (self->liveAttempt_) return {BeginResult::Kind::busy, nullptr};
      auto attempt = std::make_shared<SSOAttempt>(self->hold_->beginAttempt(), clientId,
                                                  self->hold_);
      auto task = std::make_shared<Task>();
      // Slot, task and mirror are filled before the body is spawned, so a body that looks up the
      // live attempt finds its own.
      self->liveAttempt_ = attempt;
      self->liveTask_ = task;
      self->mirror_->write(attempt);
      task->body = body;
      asio::awaitable<void> run = task->body(attempt);
      auto strand = self->strand_;
      // Binding the handler to the body's executor keeps bodyReturned and the signal on one
      // executor; binding the slot is what lets the emit reach the coroutine.
      asio::co_spawn(
          self->bodyExecutor_, std::move(run),
          asio::bind_executor(
              self->bodyExecutor_,
              asio::bind_cancellation_slot(task->signal.slot(), [task, strand](std::exception_ptr) {
                // A body's own failure is its business; the admission only learns that it ended.
                task->bodyReturned = true;
                // Releases whatever the callable captured as soon as the body ends, though joiners
                // or the slot may still hold the task.
                task->body = nullptr;
                asio::post(strand, [task] {
                  task->done = true;
                  // The list is detached before it is walked, and done is already true, so a
                  // waiter arriving now returns without adding itself.
                  auto joiners = std::exchange(task->joiners, {});
                  for (auto& j : joiners) j();
                });
              })));
      return {BeginResult::Kind::started, attempt};
    });
  };
  auto strandOp = onStrand<BeginResult>(std::move(op));
  co_return co_await std::move(strandOp);
}

// Both refusals become null; a caller that must tell busy from cancelled uses beginResult.
asio::awaitable<SSOAttemptRef> SSOAttemptAdmission::begin(std::string clientId, Body body) {
  auto op = beginResult(std::move(clientId), std::move(body));
  BeginResult r = co_await std::move(op);
  co_return r.kind == BeginResult::Kind::started ? r.attempt : nullptr;
}

// Lets a cancellation that overtakes its own begin take effect later. A matching live attempt is
// returned untouched, for the caller to cancel; otherwise the client is recorded and null comes
// back, even when another client's attempt is live.
asio::awaitable<SSOAttemptRef> SSOAttemptAdmission::liveAttemptOrRecordPreAdmissionCancellation(
    std::string clientId) {
  auto self = shared_from_this();
  auto strandOp = onStrand<SSOAttemptRef>([self, clientId] {
    return runNow<SSOAttemptRef>([self, clientId]() -> SSOAttemptRef {
      if (self->liveAttempt_ && self->liveAttempt_->clientId == clientId)
        return self->liveAttempt_;
      if (self->preAdmissionCancellations_.contains(clientId)) return nullptr;
      // With 256 clients recorded, a 257th distinct one is not stored but sets the flag. A
      // repeated client has returned above and cannot cause this. Records used up later do not
      // lower the flag.
      if (self->preAdmissionCancellations_.size() >= preAdmissionCancellationLimit) {
        self->preAdmissionCancellationOverflowed_ = true;
      } else {
        self->preAdmissionCancellations_.insert(clientId);
      }
      return nullptr;
    });
  });
  co_return co_await std::move(strandOp);
}

// Also forgets the recorded cancellations, so those clients can be admitted again.
asio::awaitable<void> SSOAttemptAdmission::resetPreAdmissionCancellations() {
  auto self = shared_from_this();
  auto strandOp = onStrand<void>([self] {
    return runNow<void>([self] {
      self->preAdmissionCancellations_.clear();
      self->preAdmissionCancellationOverflowed_ = false;
    });
  });
  co_await std::move(strandOp);
}

asio::awaitable<bool> SSOAttemptAdmission::preAdmissionCancellationOverflowed() {
  auto self = shared_from_this();
  auto strandOp = onStrand<bool>([self] {
    return runNow<bool>([self] { return self->preAdmissionCancellationOverflowed_; });
  });
  co_return co_await std::move(strandOp);
}

// Neither cancels nor waits: a body still running goes on after its slot is freed.
asio::awaitable<void> SSOAttemptAdmission::clearIfLive(SSOAttemptRef attempt) {
  auto self = shared_from_this();
  auto strandOp = onStrand<void>(
      [self, attempt] { return runNow<void>([self, attempt] { self->clearIfLiveNow(attempt); }); });
  co_await std::move(strandOp);
}

// Returns without waiting for the body; the attempt stays live, and new ones are busy, until it is
// cleared.
asio::awaitable<bool> SSOAttemptAdmission::claimCancellation(SSOAttemptRef attempt) {
  auto self = shared_from_this();
  auto strandOp = onStrand<bool>([self, attempt] {
    return runNow<bool>([self, attempt] { return self->claimCancellationNow(attempt); });
  });
  co_return co_await std::move(strandOp);
}

// For a caller that has already tried the claim on the attempt itself. The body is signalled
// either way, the hold only if the claim was won; the result means the attempt was live, not that
// it was cancelled.
asio::awaitable<bool> SSOAttemptAdmission::signalClaimedCancellation(SSOAttemptRef attempt,
                                                                     bool cancellationClaimed) {
  auto self = shared_from_this();
  auto strandOp = onStrand<bool>([self, attempt, cancellationClaimed] {
    return runNow<bool>([self, attempt, cancellationClaimed] {
      if (!self->isLive(attempt)) return false;
      if (cancellationClaimed) self->hold_->cancel(attempt->id);
      self->requestCancellation(self->liveTask_);
      return true;
    });
  });
  co_return co_await std::move(strandOp);
}

asio::awaitable<void> SSOAttemptAdmission::joinAfterCancellation(SSOAttemptRef attempt) {
  auto self = shared_from_this();
  auto strandOp = onStrand<void>([self, attempt]() -> asio::awaitable<void> {
    // The inner lambda takes parameters instead of captures so that the coroutine frame owns them;
    // captures would die with the lambda before the coroutine ran.
    return [](std::shared_ptr<SSOAttemptAdmission> self,
              SSOAttemptRef attempt) -> asio::awaitable<void> {
      if (self->isLive(attempt)) {
        auto wait = self->waitForTask(self->liveTask_);
        co_await std::move(wait);
      }
    }(self, attempt);
  });
  co_await std::move(strandOp);
}

// Requests no cancellation itself: without an earlier request it waits for the body's natural end.
asio::awaitable<void> SSOAttemptAdmission::joinAndClearAfterCancellation(SSOAttemptRef attempt) {
  auto self = shared_from_this();
  auto strandOp = onStrand<void>([self, attempt]() -> asio::awaitable<void> {
    return [](std::shared_ptr<SSOAttemptAdmission> self,
              SSOAttemptRef attempt) -> asio::awaitable<void> {
      if (self->isLive(attempt)) {
        auto wait = self->waitForTask(self->liveTask_);
        co_await std::move(wait);
      }
      {
        auto yield = self->giveWay();
        co_await std::move(yield);
      }
      self->clearIfLiveNow(attempt);
    }(self, attempt);
  });
  co_await std::move(strandOp);
}

asio::awaitable<bool> SSOAttemptAdmission::cancelAndClear(SSOAttemptRef attempt) {
  auto self = shared_from_this();
  auto strandOp = onStrand<bool>([self, attempt] { return self->retire(attempt); });
  co_return co_await std::move(strandOp);
}

asio::awaitable<void> SSOAttemptAdmission::endAndClear(SSOAttemptRef attempt) {
  auto self = shared_from_this();
  auto strandOp = onStrand<bool>([self, attempt] { return self->retire(attempt); });
  co_await std::move(strandOp);
}

// Unlike joinAndClearAfterCancellation, this returns at once for an attempt that is not live,
// without giving way.
asio::awaitable<void> SSOAttemptAdmission::joinAndClear(SSOAttemptRef attempt) {
  auto self = shared_from_this();
  auto strandOp = onStrand<void>([self, attempt]() -> asio::awaitable<void> {
    return [](std::shared_ptr<SSOAttemptAdmission> self,
              SSOAttemptRef attempt) -> asio::awaitable<void> {
      if (!self->isLive(attempt)) co_return;
      auto wait = self->waitForTask(self->liveTask_);
      co_await std::move(wait);
      {
        auto yield = self->giveWay();
        co_await std::move(yield);
      }
      self->clearIfLiveNow(attempt);
    }(self, attempt);
  });
  co_await std::move(strandOp);
}

asio::awaitable<void> SSOAttemptAdmission::endLiveIfAny() {
  auto self = shared_from_this();
  auto strandOp = onStrand<bool>([self]() -> asio::awaitable<bool> {
    return [](std::shared_ptr<SSOAttemptAdmission> self) -> asio::awaitable<bool> {
      if (!self->liveAttempt_) co_return false;
      // The attempt is fixed here, so one begun while this operation waits is not ended in its
      // place.
      SSOAttemptRef live = self->liveAttempt_;
      auto op = self->retire(live);
      co_return co_await std::move(op);
    }(self);
  });
  co_await std::move(strandOp);
}

// Empty means no attempt is live. True follows a request to the body's task; a claim made directly
// on the attempt does not show here.
asio::awaitable<std::optional<bool>> SSOAttemptAdmission::isLiveRegisterCancelled() {
  auto self = shared_from_this();
  auto strandOp = onStrand<std::optional<bool>>([self] {
    return runNow<std::optional<bool>>([self]() -> std::optional<bool> {
      if (!self->liveAttempt_) return std::nullopt;
      return self->liveTask_->cancelRequested.load();
    });
  });
  co_return co_await std::move(strandOp);
}

}  // namespace orvane::app
