/*
 * Each asynchronous core call becomes a driver on its own strand of a shared two-thread pool.
 * start() creates the future, then pollCycle() parks the driver in the continuation map and polls;
 * the core's callback takes it out by handle and posts the answer back to the strand, where
 * onPoll() polls again or finishes. Cancellation is posted to the same strand, so the driver's own
 * fields need no lock, while CoreFutureOwner guards its state with a mutex.
 */
#include "platform/core_api/core_async.h"

#include <cstdio>

#include <boost/asio/cancellation_type.hpp>

namespace orvane::core_api {

boost::asio::thread_pool& sharedExecutor() {
  // Never destroyed: drivers may still be suspended on it when the process exits.
  static auto* pool = new boost::asio::thread_pool(2);
  return *pool;
}

HandleMap<std::shared_ptr<Continuation>>& continuationHandleMap() {
  static auto* map = new HandleMap<std::shared_ptr<Continuation>>();
  return *map;
}

extern "C" void orvaneContinuationCallback(std::uint64_t handle, std::int8_t pollResult) {
  std::shared_ptr<Continuation> continuation;
  try {
    // remove() takes the entry out, so a second callback with the same handle throws here and is
    // only printed, instead of resuming a driver twice or throwing into the core.
    continuation = continuationHandleMap().remove(handle);
  } catch (const CoreInternalError&) {
    std::printf("future continuation callback received an invalid handle: %llu\n",
                static_cast<unsigned long long>(handle));
    std::fflush(stdout);
    return;
  }
  continuation->resume(pollResult);
}

void CoreFutureOwner::cancel() {
  {
    std::lock_guard guard(stateLock_);
    if (state_ != State::live) return;
    state_ = State::cancelInFlight;
  }
  // Runs without the lock, under cancelInFlight. A release() that arrives meanwhile only sets
  // freeRequested_, and the free is made below once cancelFunc_ has returned.
  cancelFunc_(handle_);
  bool free_now = false;
  {
    std::lock_guard guard(stateLock_);
    if (state_ == State::cancelInFlight) {
      if (freeRequested_) {
        state_ = State::freed;
        free_now = true;
      } else {
        state_ = State::cancelled;
      }
    }
  }
  if (free_now) freeFunc_(handle_);
}

void CoreFutureOwner::release() {
  {
    std::lock_guard guard(stateLock_);
    switch (state_) {
      case State::live:
      case State::cancelled:
        state_ = State::freed;
        break;
      case State::cancelInFlight:
        freeRequested_ = true;
        return;
      case State::freed:
        return;
    }
  }
  freeFunc_(handle_);
}

CoreFutureOwner::State CoreFutureOwner::state() {
  std::lock_guard guard(stateLock_);
  return state_;
}

namespace detail {

// The continuation of one poll: hands the answer to the driver's strand.
class DriverContinuation final : public Continuation {
 public:
  explicit DriverContinuation(std::shared_ptr<DriverBase> driver) : driver_(std::move(driver)) {}
  void resume(std::int8_t pollResult) override {
    auto driver = std::move(driver_);
    boost::asio::post(driver->strand_, [driver, pollResult] { driver->onPoll(pollResult); });
  }

 private:
  std::shared_ptr<DriverBase> driver_;
};

DriverBase::DriverBase(std::function<CoreFuture()> futureFunc, PollFn pollFunc,
                       void (*freeFunc)(CoreFuture), void (*cancelFunc)(CoreFuture))
    : futureFunc_(std::move(futureFunc)),
      pollFunc_(pollFunc),
      freeFunc_(freeFunc),
      cancelFunc_(cancelFunc),
      strand_(boost::asio::make_strand(sharedExecutor())) {}

void DriverBase::start(bool cancelledBefore) {
  auto self = shared_from_this();
  boost::asio::post(strand_, [self, cancelledBefore] {
    ensureCoreInitialized();
    self->cancelRequested_ = cancelledBefore;
    self->future_ = self->futureFunc_();
    self->owner_ =
        std::make_unique<CoreFutureOwner>(self->future_, self->cancelFunc_, self->freeFunc_);
    self->pollCycle();
  });
}

void DriverBase::requestCancel() {
  auto self = shared_from_this();
  boost::asio::post(strand_, [self] {
    self->cancelRequested_ = true;
    // The hook is armed while a poll waits; a request between waits runs at the next arming.
    if (self->owner_ && !self->done_) self->owner_->cancel();
  });
}

void DriverBase::pollCycle() {
  // Arming the hook on a task that is cancelled already runs it at once.
  if (cancelRequested_) owner_->cancel();
  // The map entry holds the shared_ptr that keeps a waiting driver alive. It is inserted before
  // the poll so that an answer arriving before pollFunc_ returns finds it. Each round takes a new
  // handle, say 5 and then 7 if nothing else inserts in between.
  const std::uint64_t handle =
      continuationHandleMap().insert(std::make_shared<DriverContinuation>(shared_from_this()));
  pollFunc_(future_, &orvaneContinuationCallback, handle);
}

void DriverBase::onPoll(std::int8_t code) {
  if (code != ORVANE_FUTURE_READY) {
    pollCycle();
    return;
  }
  finish();
}

void DriverBase::finish() {
  done_ = true;
  // A throw is kept in failure_, so the future is still released and the awaiting task still gets
  // an outcome. Completing reads future_ and therefore comes before release().
  try {
    completeAndLift();
  } catch (...) {
    failure_ = std::current_exception();
  }
  owner_->release();
  deliver();
}

}  // namespace detail
}  // namespace orvane::core_api
