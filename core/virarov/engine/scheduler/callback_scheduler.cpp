/*
 * Runs queued host callbacks on a fixed set of threads, at most one at a time for each lane. A
 * worker takes the earliest job whose lane is idle, marks the lane active, checks the job's lease
 * and generation, makes the call, then reports the outcome and frees the lane. Jobs and active
 * lanes are shared under lock_, and idle workers sleep on idle_. Coroutines wait on a version
 * counter instead, which rises when a job leaves the queue or a lane is freed; they must read it
 * before they look at the queue.
 */
#include "core/virarov/engine/scheduler/callback_scheduler.h"

#include <fmt/format.h>

#include <mutex>
#include "core/virarov/model/platform/log_form.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/virarov/engine/scheduler/fatal.h"
#include "lib/async/thread_name.h"
#include "lib/async/time.h"
#include "lib/log/log.h"

namespace orvane::virarov::engine {

using namespace boost::asio::experimental::awaitable_operators;

std::string log_form(const TerminalDelivery& value) {
  switch (value.kind) {
    case TerminalDelivery::Kind::Delivered:
      return "Delivered";
    case TerminalDelivery::Kind::Panicked:
      return "Panicked";
    case TerminalDelivery::Kind::NotDelivered:
      break;
  }
  return fmt::format("NotDelivered({})", model::quoted(value.reason));
}

// Wakes every asynchronous waiter whenever the scheduler makes progress; waiters remember the
// version they saw before their last look, so no wake-up between look and wait is lost.
struct CallbackScheduler::Notify {
  // Separate from the scheduler's lock_, which is already released wherever this one is taken.
  std::mutex mutex;
  std::uint64_t version = 0;
  async::detail::WaitList waiters;
};

CallbackScheduler::CallbackScheduler(std::size_t workers)
    : notify_(std::make_shared<Notify>()) {
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      // The thread may run before the constructor returns. That works because workers_ is the last
      // member declared, so the lock, queue and condition variable it uses already exist.
      workers_.emplace_back([this, i] { worker_loop(i); });
    } catch (const std::system_error&) {
      // An exception leaving the constructor would destroy threads that are still joinable, which
      // terminates the process without this message.
      fatal("platform dispatcher thread spawn");
    }
  }
}

CallbackScheduler::~CallbackScheduler() {
  {
    auto guard = lock_.lock_ignoring_poison();
    // Set under the lock so that a worker cannot check the flag, miss the change and then sleep
    // through the notification.
    queue_.stopping = true;
  }
  idle_.notify_all();
  // Waits for a callback already in progress; jobs still queued are not run.
  for (auto& worker : workers_) worker.join();
}

std::uint64_t CallbackScheduler::progress_version() {
  std::lock_guard lock(notify_->mutex);
  return notify_->version;
}

void CallbackScheduler::wake_async_waiters() {
  std::lock_guard lock(notify_->mutex);
  ++notify_->version;
  notify_->waiters.notify_all();
}

boost::asio::awaitable<void> CallbackScheduler::wait_progress(std::uint64_t seen,
                                                              async::SteadyTime deadline,
                                                              const async::Clock& clock) {
  auto notify = notify_;
  // With seen at 7, a bump to 8 before the wait begins already satisfies the condition. The shared
  // pointer goes along so the counter outlives the scheduler if need be.
  auto changed = notify->waiters.wait(
      notify->mutex, [raw = notify.get(), seen] { return raw->version != seen; }, notify);
  // Ends on whichever comes first and does not say which, so callers look at the queue and the
  // clock again.
  co_await (std::move(changed) || async::sleep_until(clock, deadline));
}

bool CallbackScheduler::try_enqueue(CallbackJob& job) {
  {
    auto guard = lock_.lock();
    // Tested before the move, so a refused job is still whole and can be tried again. Running jobs
    // have left the list and do not count: four busy workers and a full queue make 68 jobs.
    if (queue_.jobs.size() >= kQueueCapacity) return false;
    queue_.jobs.push_back(std::move(job));
  }
  idle_.notify_one();
  return true;
}

bool CallbackScheduler::try_enqueue_terminal(CallbackJob& job, async::SteadyTime deadline) {
  {
    auto guard = lock_.lock();
    if (queue_.jobs.size() >= kQueueCapacity) return false;
    // Read under the lock, right before queueing. A time equal to the deadline is already too
    // late.
    if (!job.clock || job.clock->now() >= deadline) return false;
    queue_.jobs.push_back(std::move(job));
  }
  idle_.notify_one();
  return true;
}

boost::asio::awaitable<bool> CallbackScheduler::enqueue_terminal(CallbackJob& job,
                                                                 async::SteadyTime deadline) {
  auto clock = job.clock;
  for (;;) {
    // Read before the attempt: a slot freed between a failed attempt and a later read would go
    // unnoticed, and the wait could last until the deadline.
    const auto seen = progress_version();
    if (try_enqueue_terminal(job, deadline)) co_return true;
    if (clock->now() >= deadline) co_return false;
    co_await wait_progress(seen, deadline, *clock);
  }
}

bool CallbackScheduler::lane_active(std::uint64_t lane) {
  auto guard = lock_.lock();
  return queue_.active_lanes.contains(lane);
}

boost::asio::awaitable<bool> CallbackScheduler::wait_for_lane_settled(
    std::uint64_t lane, async::SteadyTime deadline, std::shared_ptr<const async::Clock> clock) {
  for (;;) {
    const auto seen = progress_version();
    // Only a running job keeps a lane active; jobs of the lane that are still queued do not.
    if (!lane_active(lane)) co_return true;
    if (clock->now() >= deadline) co_return !lane_active(lane);
    co_await wait_progress(seen, deadline, *clock);
  }
}

void CallbackScheduler::release_lane(std::uint64_t lane) {
  bool another = false;
  {
    auto guard = lock_.lock();
    // Erased before the scan so that this lane's own queued jobs count as runnable.
    queue_.active_lanes.erase(lane);
    // The worker freeing the lane looks for its next job before it waits again, so a sleeping
    // one is woken only when jobs of two idle lanes can run: waking it for nothing cost a
    // wake-up per delivered report.
    std::optional<std::uint64_t> first;
    // With no lane active, queued lanes 7, 7, 9 wake a second worker for 9, while 7, 7 leave the
    // work to the one freeing the lane.
    for (const auto& job : queue_.jobs) {
      if (queue_.active_lanes.contains(job.lane)) continue;
      if (!first) {
        first = job.lane;
      } else if (job.lane != *first) {
        another = true;
        break;
      }
    }
  }
  if (another) idle_.notify_one();
  wake_async_waiters();
}

std::vector<CallbackJob> CallbackScheduler::remove_jobs(
    const std::function<bool(const CallbackJob&)>& matches) {
  std::vector<CallbackJob> removed;
  {
    auto guard = lock_.lock();
    for (auto it = queue_.jobs.begin(); it != queue_.jobs.end();) {
      // The predicate runs under the lock, so it must not call back into the scheduler.
      if (matches(*it)) {
        removed.push_back(std::move(*it));
        it = queue_.jobs.erase(it);
      } else {
        ++it;
      }
    }
  }
  idle_.notify_all();
  wake_async_waiters();
  // The jobs come back unsettled: reverting their state and completing their terminal senders is
  // left to the caller.
  return removed;
}

std::size_t CallbackScheduler::queued() {
  auto guard = lock_.lock();
  return queue_.jobs.size();
}

void CallbackScheduler::revert_job_state(CallbackJob& job) {
  // The recorded state lives behind the lease, so once that is gone there is nothing to revert.
  if (auto lease = job.lease.lock()) lease->revert_state_if_needed(job.callback, job.revert_state);
}

void CallbackScheduler::complete_terminal(CallbackJob& job, TerminalDelivery outcome) {
  if (job.terminal) job.terminal->send(std::move(outcome));
}

void CallbackScheduler::worker_loop(std::size_t index) {
  async::set_thread_name(fmt::format("orvane-platform-callbacks-{}", index));
  for (;;) {
    CallbackJob job;
    {
      auto guard = lock_.lock();
      std::list<CallbackJob>::iterator selected;
      // The predicate leaves its find in selected, which stays valid because the lock is still
      // held on return. With lanes 3, 3, 5 queued and 3 active, it picks the job of lane 5.
      guard.wait(idle_, [&] {
        if (queue_.stopping) return true;
        // The earliest queued job of an idle lane: each lane stays strictly sequential.
        for (selected = queue_.jobs.begin(); selected != queue_.jobs.end(); ++selected) {
          if (!queue_.active_lanes.contains(selected->lane)) return true;
        }
        return false;
      });
      if (queue_.stopping) return;
      if (selected == queue_.jobs.end()) fatal("selected callback job must exist");
      job = std::move(*selected);
      queue_.jobs.erase(selected);
      // Done in the same hold of the lock as the removal; otherwise another worker could start the
      // lane's next job in between.
      queue_.active_lanes.insert(job.lane);
    }
    // A slot has just come free, so a waiting enqueue_terminal can try again.
    wake_async_waiters();

    auto lease = job.lease.lock();
    if (!lease) {
      release_lane(job.lane);
      complete_terminal(job, TerminalDelivery::not_delivered("lease gone"));
      continue;
    }
    if (!lease->try_claim()) {
      // No claim was obtained, so none is given back here; the exits further down must each return
      // theirs.
      lease->revert_state_if_needed(job.callback, job.revert_state);
      release_lane(job.lane);
      complete_terminal(job, TerminalDelivery::not_delivered("lease closed"));
      continue;
    }
    // A job queued under generation 4 is dropped here once the lease reports 5.
    if (lease->snapshot_generation() != job.generation) {
      lease->revert_state_if_needed(job.callback, job.revert_state);
      release_lane(job.lane);
      lease->give_back_claim();
      complete_terminal(job, TerminalDelivery::not_delivered("generation superseded"));
      continue;
    }
    TerminalDelivery outcome = TerminalDelivery::delivered();
    try {
      lease->deliver(job.callback);
      // Checked after the call, so a late report is counted as not delivered although the host has
      // already received it.
      if (job.deadline && job.clock && job.clock->now() >= *job.deadline) {
        outcome = TerminalDelivery::not_delivered("delivery deadline exceeded");
      }
    } catch (...) {
      // The payload may carry host input; only the kind is logged.
      logging::logger("Core")->error("platform callback panicked kind={}", kind_name(job.callback));
      lease->revert_state_if_needed(job.callback, job.revert_state);
      outcome = TerminalDelivery::panicked();
    }
    // Sent while the lane is still active, so whoever sees the lane settle after a delivery finds
    // the outcome already sent.
    complete_terminal(job, std::move(outcome));
    lease->give_back_claim();
    release_lane(job.lane);
  }
}

// A local static is initialised once even when threads race for the first call. Destroying it at
// exit would join the workers and hang on a callback that does not return.
CallbackScheduler& GlobalDispatcher::get() {
  // Never destroyed: workers may still run while the process exits.
  static CallbackScheduler* scheduler = new CallbackScheduler(CallbackScheduler::kWorkers);
  return *scheduler;
}

}  // namespace orvane::virarov::engine
