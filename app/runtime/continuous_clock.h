// The clock of the application's waits: it only moves forward and keeps counting while the
// machine sleeps (CLOCK_BOOTTIME), so a deadline set before a suspend is not stretched by it.
#pragma once

#include <memory>

#include "lib/async/clock.h"

namespace orvane::app {

class ContinuousClock final : public async::Clock {
 public:
  async::SteadyTime now() const override;
  async::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  static std::shared_ptr<async::Clock> shared();
};

}  // namespace orvane::app
