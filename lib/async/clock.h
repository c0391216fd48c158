// Injectable time. Every component with a time limit takes a Clock; tests use ManualClock and
// never sleep for real.
#pragma once

#include <chrono>
#include <memory>

namespace async {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual SteadyTime now() const = 0;
  // Calendar time, for dates that are stored or sent.
  virtual WallTime wall_now() const = 0;
};

// The real clocks.
class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  static std::shared_ptr<Clock> shared();
};

}  // namespace async
