// A clock that moves only when a test moves it. Code under test that waits on a Clock registers
// with it (directly through `call_at`, or through the timers of this library) and is woken when
// the test advances time past its deadline, so no test has to sleep for real.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "lib/async/clock.h"

namespace async {

class ManualClock final : public Clock {
 public:
  struct State;

  // Cancels its registration when destroyed. Once `cancel` returns, the callback is not running
  // and will not run (unless `cancel` is called from inside that very callback).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { cancel(); }

    void cancel() noexcept;
    // False once cancelled or fired (for `call_at`), or when the clock is gone.
    bool active() const noexcept;

   private:
    friend class ManualClock;
    Registration(std::weak_ptr<State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // Starts at a fixed, reproducible point: one hour after the steady epoch and
  // 2026-01-01T00:00:00Z.
  ManualClock();
  ManualClock(SteadyTime steady_start, WallTime wall_start);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SteadyTime now() const override;
  WallTime wall_now() const override;

  // Moves steady and wall time forward together, then wakes every waiter whose deadline has been
  // reached, in deadline order, on this thread. Time jumps: a waiter sees the final time, never
  // the intermediate ones. A negative step is a programming fault (std::invalid_argument).
  void advance(Duration by);
  // Moves steady time (and wall time by the same amount) to `to`; never backwards.
  void advance_to(SteadyTime to);
  // Sets calendar time alone; it may jump backwards, as a real calendar clock can.
  void set_wall(WallTime to);

  // Calls `wake` once steady time reaches `deadline`: at once on this thread when it already has,
  // otherwise on the thread that advances the clock, outside the clock's lock.
  [[nodiscard]] Registration call_at(SteadyTime deadline, std::function<void()> wake) const;
  // Calls `changed` after every change of steady or wall time, on the changing thread.
  [[nodiscard]] Registration on_change(std::function<void()> changed) const;

  // Number of `call_at` registrations still waiting.
  std::size_t pending() const;
  // Blocks (in real time, at most `limit`) until at least `count` registrations are waiting, so
  // that a test advances time only once the code under test has started to wait. False on
  // time-out.
  bool wait_for_pending(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void notify_after_change(SteadyTime steady);
  std::shared_ptr<State> state_;
};

}  // namespace async
