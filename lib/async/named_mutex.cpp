/*
 * Issues guards that set the poison flag when an exception unwinds them.
 */
#include "lib/async/named_mutex.h"

namespace async {

NamedMutex::Guard::~Guard() {
  if (!lock_.owns_lock()) return;
  // Compared with the count at creation, so a guard taken during unwinding (1, still 1) does not
  // poison.
  if (std::uncaught_exceptions() > exceptions_) {
    owner_->poisoned_.store(true, std::memory_order_release);
  }
}

NamedMutex::Guard NamedMutex::lock() {
  std::unique_lock lock(mutex_);
  if (poisoned()) throw PoisonedLock(name_);
  return Guard(*this, std::move(lock));
}

NamedMutex::Guard NamedMutex::lock_ignoring_poison() {
  return Guard(*this, std::unique_lock(mutex_));
}

}  // namespace async
