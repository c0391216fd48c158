/*
 * Keeps the pending calls that the host drives by handle: start, poll until Ready, complete, free.
 * Each state is shared between the registry and the calls working on it, while the work's resolver
 * holds only a weak reference, so slow work does not keep a freed future alive. An outcome stored
 * by resolve goes to complete_future or is discarded. The registry lock and a state's lock are not
 * held together, and callbacks and aborts run with neither held, since they may come back into
 * these functions and the mutexes are not recursive.
 */
#include "core/ffi/core_future.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/ffi/call.h"
#include "core/ffi/core_buffer.h"

namespace orvane::ffi {
namespace {

struct FutureState {
  explicit FutureState(FutureKind k) : kind(k) {}

  const FutureKind kind;
  std::mutex lock;
  std::optional<FutureOutcome> outcome;
  // Makes polls answer Ready, but a result that arrives before completion is still kept and
  // delivered.
  bool cancelled = false;
  bool completed = false;
  bool freed = false;
  // Stays true after the outcome was taken or dropped, so an empty outcome alone does not mean the
  // work still runs.
  bool work_done = false;
  ContinuationCallback callback = nullptr;
  std::uint64_t callback_data = 0;
  std::function<void()> abort;
  FutureStart lazy_start;  // until the first poll takes it
};

struct Pending {
  ContinuationCallback callback = nullptr;
  std::uint64_t data = 0;
  void fire(std::int8_t code) const {
    if (callback != nullptr) callback(data, code);
  }
};

// Call with s.lock held and fire the result after unlocking. Clearing the pointer keeps a stored
// continuation from firing twice.
Pending take_callback(FutureState& s) {
  Pending p{s.callback, s.callback_data};
  s.callback = nullptr;
  return p;
}

// An outcome nobody will take: its buffers and any object reference it carries go now.
void discard(const FutureOutcome& outcome) {
  if (outcome.buffer.data != nullptr) release_buffer(outcome.buffer);
  if (outcome.error.data != nullptr) release_buffer(outcome.error);
  if (outcome.release_bits != nullptr) outcome.release_bits(outcome.bits);
}

// Live futures by handle. A handle is a serial number that is never issued twice, not an
// address: after a free, the allocator may give the same memory to a newer future, and a stale
// handle must still name nothing.
struct Registry {
  std::mutex lock;
  std::unordered_map<CoreFuture, std::shared_ptr<FutureState>> live;
  CoreFuture next = 1;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// The returned share keeps the state alive even if another thread frees the future right after.
std::shared_ptr<FutureState> find(CoreFuture future) {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.live.find(future);
  return it == r.live.end() ? nullptr : it->second;
}

void resolve(const std::weak_ptr<FutureState>& weak, FutureOutcome outcome) {
  auto state = weak.lock();
  if (!state) {
    discard(outcome);
    return;
  }
  Pending pending;
  {
    std::unique_lock guard(state->lock);
    state->work_done = true;
    if (state->freed || state->completed || state->outcome) {
      guard.unlock();
      discard(outcome);
      return;
    }
    state->outcome = outcome;
    pending = take_callback(*state);
  }
  // A wake never says Ready: the next poll finds the outcome.
  pending.fire(ORVANE_FUTURE_WAKE);
}

FutureOutcome unexpected(std::string_view text) {
  return {ORVANE_CALL_UNEXPECTED_ERROR, 0, {}, lower_string(text)};
}

}  // namespace

CoreFuture start_future(FutureKind kind, const FutureStart& start) {
  auto state = std::make_shared<FutureState>(kind);
  CoreFuture handle = 0;
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    // 2^64 starts cannot happen in a process's life; should it, reuse would be worse than a stop.
    if (r.next == 0) std::abort();
    handle = r.next++;
    r.live.emplace(handle, state);
  }
  std::weak_ptr<FutureState> weak = state;
  std::function<void()> abort;
  try {
    // If start resolves inline, the outcome is stored with no callback to wake, and the host's
    // first poll answers Ready.
    abort = start([weak](FutureOutcome outcome) { resolve(weak, std::move(outcome)); });
  } catch (...) {
    note_contained_panic();
    resolve(weak, {ORVANE_CALL_ERROR, 0, {}, lower_error(OrvaneError::Panic())});
  }
  std::lock_guard guard(state->lock);
  state->abort = std::move(abort);
  return handle;
}

CoreFuture start_future_on_first_poll(FutureKind kind, FutureStart start) {
  auto state = std::make_shared<FutureState>(kind);
  state->lazy_start = std::move(start);
  auto& r = registry();
  std::lock_guard guard(r.lock);
  if (r.next == 0) std::abort();
  const CoreFuture handle = r.next++;
  r.live.emplace(handle, std::move(state));
  return handle;
}

namespace {

// Runs a lazily started future's work; its abort is kept unless the future went away meanwhile.
void run_lazy_start(const std::shared_ptr<FutureState>& state, const FutureStart& start) {
  std::weak_ptr<FutureState> weak = state;
  std::function<void()> abort;
  try {
    abort = start([weak](FutureOutcome outcome) { resolve(weak, std::move(outcome)); });
  } catch (...) {
    note_contained_panic();
    resolve(weak, {ORVANE_CALL_ERROR, 0, {}, lower_error(OrvaneError::Panic())});
  }
  bool abort_now = false;
  {
    std::lock_guard guard(state->lock);
    // The future was completed or freed while start was running, when no abort was stored yet for
    // those calls to run, so running it falls to this function. A mere cancel is not tested,
    // because the complete or free that follows it aborts.
    if ((state->freed || state->completed) && !state->work_done) {
      abort_now = true;
    } else {
      state->abort = abort;
    }
  }
  if (abort_now && abort) abort();
}

}  // namespace

void poll_future(CoreFuture future, FutureKind kind, ContinuationCallback callback,
                 std::uint64_t data) {
  auto state = find(future);
  if (!state || state->kind != kind) {
    // Let the driver go on to complete, which reports the fault.
    callback(data, ORVANE_FUTURE_READY);
    return;
  }
  Pending replaced;
  {
    std::unique_lock guard(state->lock);
    if (!state->outcome && !state->cancelled && !state->completed) {
      // A newer poll displaces the older continuation, which gets a Wake rather than being
      // dropped. The new one is stored before the lazy work starts, so work that resolves inline
      // finds it and fires Wake, and the next poll answers Ready.
      replaced = take_callback(*state);
      state->callback = callback;
      state->callback_data = data;
      FutureStart start = std::move(state->lazy_start);
      // A moved-from std::function has an unspecified value; clearing it makes sure that the work
      // starts only once.
      state->lazy_start = nullptr;
      guard.unlock();
      replaced.fire(ORVANE_FUTURE_WAKE);
      if (start) run_lazy_start(state, start);
      return;
    }
  }
  callback(data, ORVANE_FUTURE_READY);
}

FutureOutcome complete_future(CoreFuture future, FutureKind kind) {
  auto state = find(future);
  if (!state) return unexpected("future is no longer live");
  if (state->kind != kind) return unexpected("future completed with the wrong result kind");
  std::function<void()> abort;
  FutureOutcome result{ORVANE_CALL_CANCELLED, 0, {}, {}};
  {
    std::lock_guard guard(state->lock);
    if (state->completed) return result;
    // From here resolve discards a late outcome, and free_future does not abort a second time.
    state->completed = true;
    // An outcome that exists is delivered even after a cancel: its effects already happened.
    if (state->outcome) {
      result = *state->outcome;
      // The caller now owns the buffers and any object reference; the reset leaves free_future
      // nothing to discard.
      state->outcome.reset();
    } else if (!state->work_done) {
      abort = state->abort;
    }
  }
  if (abort) abort();
  if (result.code == ORVANE_CALL_CANCELLED) result.error = empty_buffer();
  return result;
}

// Only wakes the waiting continuation with Ready; work already started runs on until
// complete_future or free_future aborts it.
void cancel_future(CoreFuture future, FutureKind kind) {
  auto state = find(future);
  if (!state || state->kind != kind) return;
  Pending pending;
  {
    std::lock_guard guard(state->lock);
    if (state->freed) return;
    state->cancelled = true;
    pending = take_callback(*state);
  }
  pending.fire(ORVANE_FUTURE_READY);
}

void free_future(CoreFuture future, FutureKind kind) {
  std::shared_ptr<FutureState> state;
  {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.live.find(future);
    if (it == r.live.end() || it->second->kind != kind) return;
    state = std::move(it->second);
    // Once erased, later calls with this handle find nothing, and a second free returns early.
    r.live.erase(it);
  }
  Pending pending;
  std::function<void()> abort;
  std::optional<FutureOutcome> left;
  FutureStart unstarted;
  {
    std::lock_guard guard(state->lock);
    state->freed = true;
    state->cancelled = true;
    pending = take_callback(*state);
    if (!state->work_done && !state->completed) abort = state->abort;
    left = std::move(state->outcome);
    // Moving from an optional leaves it engaged, so the reset is what empties it.
    state->outcome.reset();
    unstarted = std::move(state->lazy_start);
    state->lazy_start = nullptr;
  }
  // Destroyed outside the lock because what the closure captured may run code of its own when
  // released.
  unstarted = nullptr;
  pending.fire(ORVANE_FUTURE_READY);
  if (abort) abort();
  if (left) discard(*left);
}

std::size_t live_future_count() {
  auto& r = registry();
  std::lock_guard guard(r.lock);
  return r.live.size();
}

}  // namespace orvane::ffi
