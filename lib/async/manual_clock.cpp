/*
 * Keeps simulated time and wakes waiters on the thread that changes it. A change updates the time
 * under `mutex`, then takes `dispatch`, collects the due alarms and the observers into a local
 * list and runs them with `mutex` released, so callbacks may call the clock again. An alarm's id
 * passes from `alarm_index` to `running` in one locked step, which lets a cancel either stop its
 * callback beforehand or wait for its end. Where both locks are needed, `dispatch` comes before
 * `mutex`.
 */
#include "lib/async/manual_clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace async {

namespace {

using Callback = std::shared_ptr<std::function<void()>>;

// Exists from the moment a callback is collected until it ends or is skipped; `thread` means
// something only once `started` is set.
struct Running {
  std::thread::id thread;
  bool started = false;
  bool cancelled = false;
};

}  // namespace

struct ManualClock::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Serialises wake-ups, so that callbacks of two advancing threads never interleave; recursive
  // because a callback may itself advance the clock.
  std::recursive_mutex dispatch;
  SteadyTime steady;
  WallTime wall;
  // Starts at 1 because a Registration uses 0 for holding nothing.
  std::uint64_t next_id = 1;
  std::multimap<SteadyTime, std::pair<std::uint64_t, Callback>> alarms;
  // Multimap iterators stay valid until their own element is erased, so an alarm can be cancelled
  // by id without a search by deadline.
  std::map<std::uint64_t, decltype(alarms)::iterator> alarm_index;
  std::map<std::uint64_t, Callback> observers;
  std::map<std::uint64_t, Running> running;

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    if (auto it = alarm_index.find(id); it != alarm_index.end()) {
      alarms.erase(it->second);
      alarm_index.erase(it);
      changed.notify_all();
      return;
    }
    observers.erase(id);
    auto it = running.find(id);
    if (it == running.end()) return;
    it->second.cancelled = true;
    changed.notify_all();
    const auto self = std::this_thread::get_id();
    // A callback not yet started will be skipped by `run`, and one on this thread cannot be waited
    // for, since it is the caller; otherwise this blocks, so the caller must not hold a lock the
    // callback needs.
    changed.wait(lock, [&] {
      auto r = running.find(id);
      return r == running.end() || !r->second.started || r->second.thread == self;
    });
  }

  bool active(std::uint64_t id) const {
    std::lock_guard lock(mutex);
    // A collected alarm has left the index, so it counts as inactive even while its callback still
    // runs.
    return alarm_index.contains(id) || observers.contains(id);
  }

  // Runs one collected callback unless it was cancelled in the meantime.
  void run(std::uint64_t id, const Callback& callback) {
    {
      // Testing `cancelled` and setting `started` under one lock leaves a concurrent cancel no gap
      // between them.
      std::lock_guard lock(mutex);
      auto& entry = running[id];
      if (entry.cancelled) {
        running.erase(id);
        changed.notify_all();
        return;
      }
      entry.started = true;
      entry.thread = std::this_thread::get_id();
    }
    try {
      (*callback)();
    } catch (...) {
      // Needed on an exception too, or a cancel waiting on another thread would never wake.
      finish(id);
      throw;
    }
    finish(id);
  }

  void finish(std::uint64_t id) {
    std::lock_guard lock(mutex);
    running.erase(id);
    changed.notify_all();
  }
};

ManualClock::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

ManualClock::Registration& ManualClock::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The registration held so far is cancelled first; merely overwriting it would leave its
    // callback armed.
    cancel();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ManualClock::Registration::cancel() noexcept {
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->cancel(id_);
  id_ = 0;
  state_.reset();
}

bool ManualClock::Registration::active() const noexcept {
  if (id_ == 0) return false;
  auto state = state_.lock();
  return state && state->active(id_);
}

ManualClock::ManualClock()
    : ManualClock(SteadyTime{} + std::chrono::hours(1),
                  WallTime{} + std::chrono::seconds(1767225600)) {}

ManualClock::ManualClock(SteadyTime steady_start, WallTime wall_start)
    : state_(std::make_shared<State>()) {
  state_->steady = steady_start;
  state_->wall = wall_start;
}

ManualClock::~ManualClock() = default;

SteadyTime ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

void ManualClock::advance(Duration by) {
  if (by < Duration::zero()) throw std::invalid_argument("manual clock cannot go backwards");
  SteadyTime steady;
  {
    std::lock_guard lock(state_->mutex);
    state_->steady += by;
    state_->wall += std::chrono::duration_cast<WallTime::duration>(by);
    steady = state_->steady;
  }
  notify_after_change(steady);
}

void ManualClock::advance_to(SteadyTime to) {
  Duration by;
  {
    std::lock_guard lock(state_->mutex);
    by = to - state_->steady;
  }
  // With the clock at 10 s, a target of 7 s gives -3 s, which `advance` rejects.
  advance(by);
}

void ManualClock::set_wall(WallTime to) {
  SteadyTime steady;
  {
    std::lock_guard lock(state_->mutex);
    state_->wall = to;
    steady = state_->steady;
  }
  // Steady time is unchanged; the call is there for the observers.
  notify_after_change(steady);
}

void ManualClock::notify_after_change(SteadyTime steady) {
  std::lock_guard dispatch(state_->dispatch);
  std::vector<std::pair<std::uint64_t, Callback>> due;
  {
    std::lock_guard lock(state_->mutex);
    // Includes deadlines equal to the current time: at 5 s, alarms for 3 s and 5 s are due and one
    // for 6 s stays.
    auto end = state_->alarms.upper_bound(steady);
    for (auto it = state_->alarms.begin(); it != end; ++it) {
      due.push_back(it->second);
      state_->alarm_index.erase(it->second.first);
      state_->running.emplace(it->second.first, Running{});
    }
    state_->alarms.erase(state_->alarms.begin(), end);
    for (const auto& [id, callback] : state_->observers) {
      // An observer that advances the clock from inside its callback is not re-entered.
      if (state_->running.emplace(id, Running{}).second) due.emplace_back(id, callback);
    }
    state_->changed.notify_all();
  }
  for (const auto& [id, callback] : due) state_->run(id, callback);
}

ManualClock::Registration ManualClock::call_at(SteadyTime deadline,
                                               std::function<void()> wake) const {
  auto callback = std::make_shared<std::function<void()>>(std::move(wake));
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    if (deadline > state_->steady) {
      auto it = state_->alarms.emplace(deadline, std::make_pair(id, callback));
      state_->alarm_index.emplace(id, it);
      state_->changed.notify_all();
      return Registration(state_, id);
    }
  }
  (*callback)();
  // Id 0 gives an inactive registration, as the callback has already run.
  return Registration(state_, 0);
}

ManualClock::Registration ManualClock::on_change(std::function<void()> changed) const {
  std::lock_guard lock(state_->mutex);
  const auto id = state_->next_id++;
  state_->observers.emplace(id, std::make_shared<std::function<void()>>(std::move(changed)));
  return Registration(state_, id);
}

std::size_t ManualClock::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->alarms.size();
}

bool ManualClock::wait_for_pending(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Counts alarms only; observers do not raise it.
  return state_->changed.wait_for(lock, limit, [&] { return state_->alarms.size() >= count; });
}

}  // namespace async
