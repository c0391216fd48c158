/*
 * Hands out one shared real clock, created on first use.
 */
#include "lib/async/clock.h"

namespace async {

std::shared_ptr<Clock> SystemClock::shared() {
  static const auto instance = std::make_shared<SystemClock>();
  return instance;
}

}  // namespace async
