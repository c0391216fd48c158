/*
 * Passes the authorization URL and the result of one sign-in attempt to the coroutines that wait
 * for them, whichever side comes first. beginAttempt issues a number that deliveries and waits
 * must quote; a delivery completes a parked waiter or is buffered for a later wait. The bridge's
 * lock_ guards slots, buffers and attempt number, and each Waiter guards its own state; where both
 * are held, the bridge's is taken first. Deliveries, time limits and cancellations compete for a
 * waiter, its state lets one of them win, and continuations run with neither lock held.
 */
#include "app/signin/auth_hold_bridge.h"

#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/runtime/completion.h"

namespace orvane::app {

using Response = AuthHoldBridge::Response;

class AuthHoldBridge::Waiter {
 public:
  // A waiter goes from waiting to completed, either directly or through timeoutReserved, from
  // which it can also return to waiting. completed is final, and only the step that enters it may
  // resume the continuation.
  enum class State { waiting, timeoutReserved, completed };
  enum class Delivery { complete, queued, ignored };

  Waiter(std::uint64_t attempt, std::function<void(Response)> continuation)
      : attempt(attempt), continuation_(std::move(continuation)) {}

  // Const, so it can be read without the waiter's lock.
  const std::uint64_t attempt;

  Delivery acceptDelivery(const Response& r) {
    std::lock_guard guard(lock_);
    switch (state_) {
      case State::waiting:
        state_ = State::completed;
        return Delivery::complete;
      // A time limit is being claimed and its outcome is still open. The delivery is kept here
      // until finishTimeoutClaim decides between it and the timeout.
      case State::timeoutReserved:
        if (!queuedDelivery_) queuedDelivery_ = r;
        return Delivery::queued;
      case State::completed:
        break;
    }
    return Delivery::ignored;
  }

  // Step 2 of a time limit's action.
  bool reserveTimeout() {
    std::lock_guard guard(lock_);
    if (state_ != State::waiting) return false;
    state_ = State::timeoutReserved;
    return true;
  }

  // Settles a reserved limit. Claimed: the timeout response wins and a queued delivery is dropped.
  // Not claimed with a delivery queued: that delivery is the answer. Not claimed with nothing
  // queued: the waiter returns to waiting without a new limit, so a later delivery or a
  // cancellation has to end the wait.
  std::optional<Response> finishTimeoutClaim(bool claimed, const Response& timeoutResponse) {
    std::lock_guard guard(lock_);
    if (state_ != State::timeoutReserved) return std::nullopt;
    if (claimed) {
      state_ = State::completed;
      queuedDelivery_.reset();
      return timeoutResponse;
    }
    if (queuedDelivery_) {
      state_ = State::completed;
      return std::exchange(queuedDelivery_, std::nullopt);
    }
    state_ = State::waiting;
    return std::nullopt;
  }

  // Ends the wait even while a limit is reserved, and drops a queued delivery. It gives nullopt if
  // the waiter was already completed, which keeps the caller from resuming it a second time.
  std::optional<Response> forceCompletion(const Response& r) {
    std::lock_guard guard(lock_);
    if (state_ == State::completed) return std::nullopt;
    state_ = State::completed;
    queuedDelivery_.reset();
    return r;
  }

  // Call without a lock held, and only after one of the methods above granted the completion. The
  // continuation comes from awaitCallback, which posts to the coroutine's executor and does not
  // run the coroutine here.
  void resume(Response r) { continuation_(std::move(r)); }

 private:
  std::function<void(Response)> continuation_;
  std::mutex lock_;
  State state_ = State::waiting;
  std::optional<Response> queuedDelivery_;
};

namespace {

Response errorResponse(const char* code, const char* message) {
  return contract::reply::Error{code, message};
}

// The default timer: a detached sleep whose handle nobody keeps, so an armed limit always fires.
void sleepThenRun(std::uint64_t nanoseconds, std::function<void()> action) {
  // One thread runs all the default limits, so an action that blocks, including its claimTimeout,
  // holds up the others.
  static boost::asio::thread_pool pool(1);
  auto timer = std::make_shared<boost::asio::steady_timer>(pool.get_executor());
  // The cap keeps the count within a signed 64-bit duration. Without it the largest unsigned value
  // would turn into -1 and fire at once; 2^62 nanoseconds is about 146 years.
  timer->expires_after(std::chrono::nanoseconds(
      std::min<std::uint64_t>(nanoseconds, std::uint64_t{1} << 62)));
  // The handler owns the timer it waits on; if the timer were destroyed at the end of this
  // function, the wait would be cancelled.
  timer->async_wait([timer, action = std::move(action)](const boost::system::error_code& ec) {
    if (!ec) action();
  });
}

// A null waiter stands for an empty slot, so callers can pass on whatever they took out.
void finish(const std::shared_ptr<AuthHoldBridge::Waiter>& waiter, const Response& r) {
  if (!waiter) return;
  if (auto out = waiter->forceCompletion(r)) waiter->resume(std::move(*out));
}

}  // namespace

AuthHoldBridge::AuthHoldBridge(TimeoutScheduler timeoutScheduler)
    : scheduleTimeout_(std::move(timeoutScheduler)) {}

std::shared_ptr<AuthHoldBridge> AuthHoldBridge::make() { return make(sleepThenRun); }

// The bridge has to be owned by a shared_ptr, because waits and limits call shared_from_this.
std::shared_ptr<AuthHoldBridge> AuthHoldBridge::make(TimeoutScheduler timeoutScheduler) {
  return std::make_shared<AuthHoldBridge>(std::move(timeoutScheduler));
}

const Response& AuthHoldBridge::cancelledResponse() {
  static const Response response =
      errorResponse(authipc::authCancelledCode, "Sign-in was cancelled.");
  return response;
}

Response AuthHoldBridge::busyResponse() {
  return errorResponse("Busy", "A sign-in wait is already in progress.");
}

std::uint64_t AuthHoldBridge::beginAttempt() {
  std::shared_ptr<Waiter> url, result;
  std::uint64_t attempt;
  {
    std::lock_guard guard(lock_);
    // Taking the old waiters out and clearing the buffers in the same locked step as the new
    // number keeps leftovers of the previous attempt from reaching the new one.
    url = std::exchange(urlWaiter_, nullptr);
    result = std::exchange(resultWaiter_, nullptr);
    bufferedURL_.reset();
    bufferedResult_.reset();
    closed_ = false;
    activeAttempt_ = nextAttempt_;
    ++nextAttempt_;
    attempt = activeAttempt_;
  }
  // The old waiters are finished only after the lock is released, so their continuations do not
  // run under it.
  finish(url, cancelledResponse());
  finish(result, cancelledResponse());
  return attempt;
}

// Call with lock_ held and a waiter in the slot. The function it returns must be run after the
// lock is released; an empty one means there is nobody to resume now.
std::function<void()> AuthHoldBridge::offerLocked(std::shared_ptr<Waiter>& slotWaiter,
                                                  Response response) {
  switch (slotWaiter->acceptDelivery(response)) {
    case Waiter::Delivery::complete: {
      auto waiter = std::exchange(slotWaiter, nullptr);
      return [waiter, response = std::move(response)]() mutable {
        waiter->resume(std::move(response));
      };
    }
    // The waiter stays in its slot, because the time limit's action looks for it there before it
    // settles the claim.
    case Waiter::Delivery::queued:
      return {};
    case Waiter::Delivery::ignored:
      slotWaiter.reset();
      return {};
  }
  return {};
}

void AuthHoldBridge::deliverAuthorizationUrl(std::string url, std::uint64_t attempt) {
  std::function<void()> resume;
  {
    std::lock_guard guard(lock_);
    // A delivery for a replaced or cancelled attempt is dropped: with attempt 2 active, a URL for
    // attempt 1 goes nowhere.
    if (closed_ || attempt != activeAttempt_) return;
    if (urlWaiter_ && urlWaiter_->attempt == attempt) {
      resume = offerLocked(urlWaiter_, contract::reply::AuthorizationUrl{std::move(url)});
    } else {
      bufferedURL_.emplace(attempt, std::move(url));
    }
  }
  if (resume) resume();
}

void AuthHoldBridge::deliverResult(Response response, std::uint64_t attempt) {
  std::function<void()> resume;
  {
    std::lock_guard guard(lock_);
    if (closed_ || attempt != activeAttempt_) return;
    if (urlWaiter_ && urlWaiter_->attempt == attempt) {
      // A result while the URL is still awaited ends that wait with the result.
      resume = offerLocked(urlWaiter_, std::move(response));
    } else if (resultWaiter_ && resultWaiter_->attempt == attempt) {
      resume = offerLocked(resultWaiter_, std::move(response));
    } else {
      bufferedResult_.emplace(attempt, std::move(response));
    }
  }
  if (resume) resume();
}

std::optional<Response> AuthHoldBridge::takeImmediateLocked(Slot slot, std::uint64_t attempt) {
  // A wait that quotes an outdated number gets the cancelled response at once and does not park.
  if (closed_ || attempt != activeAttempt_) return cancelledResponse();
  // A buffered result answers either slot and goes before a buffered URL, since a finished attempt
  // needs no browser. Taking it empties the buffer, so it is handed out once.
  if (bufferedResult_ && bufferedResult_->first == attempt) {
    Response r = std::move(bufferedResult_->second);
    bufferedResult_.reset();
    return r;
  }
  if (slot == Slot::url && bufferedURL_ && bufferedURL_->first == attempt) {
    std::string url = std::move(bufferedURL_->second);
    bufferedURL_.reset();
    return contract::reply::AuthorizationUrl{std::move(url)};
  }
  return std::nullopt;
}

boost::asio::awaitable<Response> AuthHoldBridge::awaitAuthorizationUrl(
    std::uint64_t attempt, std::uint64_t timeoutNanoseconds, ClaimTimeout claimTimeout) {
  auto wait = awaitSlot(Slot::url, attempt, timeoutNanoseconds, std::move(claimTimeout));
  Response r = co_await std::move(wait);
  co_return r;
}

boost::asio::awaitable<Response> AuthHoldBridge::awaitResult(std::uint64_t attempt,
                                                             std::uint64_t timeoutNanoseconds,
                                                             ClaimTimeout claimTimeout) {
  auto wait = awaitSlot(Slot::result, attempt, timeoutNanoseconds, std::move(claimTimeout));
  Response r = co_await std::move(wait);
  co_return r;
}

boost::asio::awaitable<Response> AuthHoldBridge::awaitSlot(Slot slot, std::uint64_t attempt,
                                                           std::uint64_t timeoutNanoseconds,
                                                           ClaimTimeout claimTimeout) {
  {
    std::unique_lock guard(lock_);
    auto immediate = takeImmediateLocked(slot, attempt);
    guard.unlock();
    if (immediate) co_return std::move(*immediate);
  }
  auto self = shared_from_this();
  auto start = [self, slot, attempt, timeoutNanoseconds,
                claimTimeout](std::function<void(Response)> complete) {
    auto waiter = std::make_shared<Waiter>(attempt, complete);
    std::optional<Response> answer;
    {
      std::lock_guard guard(self->lock_);
      // Looked up again because a delivery or a cancellation may have come in since the check
      // above released the lock. Lookup and parking share one locked step, so nothing can slip in
      // between them.
      answer = self->takeImmediateLocked(slot, attempt);
      if (!answer) {
        auto& parked = slot == Slot::url ? self->urlWaiter_ : self->resultWaiter_;
        // A slot holds one waiter. A second wait for it is answered as busy, and the first goes on
        // undisturbed.
        if (parked) {
          answer = busyResponse();
        } else {
          parked = waiter;
        }
      }
    }
    if (answer) {
      complete(std::move(*answer));
      return;
    }
    Response timeout =
        slot == Slot::url
            ? errorResponse(authipc::authUrlTimeoutCode,
                            "Timed out waiting for the sign-in browser. Tap Try again.")
            : errorResponse(authipc::ssoResultTimeoutCode,
                            "Sign-in did not finish. Tap Try again.");
    // Armed after the lock is released: a scheduler that runs its action at once would otherwise
    // block on lock_, which is not recursive.
    self->armTimeout(waiter, attempt, timeoutNanoseconds, std::move(timeout), slot, claimTimeout);
  };
  auto operation = awaitCallback<Response>(std::move(start));
  Response r = co_await std::move(operation);
  co_return r;
}

void AuthHoldBridge::armTimeout(std::shared_ptr<Waiter> waiter, std::uint64_t attempt,
                                std::uint64_t nanoseconds, Response timeoutResponse, Slot slot,
                                ClaimTimeout claimTimeout) {
  std::weak_ptr<AuthHoldBridge> weak = shared_from_this();
  // The waiter is held weakly too: a limit still armed when the default timer's pool is torn
  // down at exit must not be the last owner of a continuation bound to a finished event loop.
  // A waiter nobody else holds has left its slot, and whoever took it out finished it.
  std::weak_ptr<Waiter> weakWaiter = waiter;
  scheduleTimeout_(nanoseconds, [weak, weakWaiter = std::move(weakWaiter), attempt,
                                 timeoutResponse = std::move(timeoutResponse), slot,
                                 claimTimeout = std::move(claimTimeout)] {
    auto self = weak.lock();
    if (!self) return;
    auto waiter = weakWaiter.lock();
    if (!waiter) return;
    if (!waiter->reserveTimeout()) return;
    // Asked with no lock held, so the callback may call into the bridge; deliveries that arrive
    // meanwhile are queued. Without a callback the limit counts as claimed.
    bool claimed = claimTimeout ? claimTimeout() : true;
    std::optional<Response> r;
    {
      std::lock_guard guard(self->lock_);
      auto& parked = slot == Slot::url ? self->urlWaiter_ : self->resultWaiter_;
      // Gone from its slot: whoever took it out finishes it.
      if (parked == waiter && waiter->attempt == attempt) {
        r = waiter->finishTimeoutClaim(claimed, timeoutResponse);
        if (r) parked.reset();
      }
    }
    if (r) waiter->resume(std::move(*r));
  });
}

void AuthHoldBridge::cancel(std::optional<std::uint64_t> attempt) {
  std::shared_ptr<Waiter> url, result;
  {
    std::lock_guard guard(lock_);
    // Only a cancellation for the active attempt takes effect: with attempt 4 active, cancel(3)
    // does nothing, while nullopt cancels whichever is active.
    if (attempt && *attempt != activeAttempt_) return;
    closed_ = true;
    url = std::exchange(urlWaiter_, nullptr);
    result = std::exchange(resultWaiter_, nullptr);
    bufferedURL_.reset();
  }
  finish(url, cancelledResponse());
  finish(result, cancelledResponse());
}

void AuthHoldBridge::teardown() {
  cancel(std::nullopt);
  std::lock_guard guard(lock_);
  bufferedURL_.reset();
  bufferedResult_.reset();
  // nextAttempt_ is not reset, so numbering continues after a teardown; the bridge stays closed
  // until beginAttempt opens it again.
  activeAttempt_ = 0;
}

std::uint64_t AuthHoldBridge::activeAttempt() const {
  std::lock_guard guard(lock_);
  return activeAttempt_;
}

bool AuthHoldBridge::isClosed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

}  // namespace orvane::app
