/*
 * Admits owners by ticket: beginOwner and ownerAdmissible share one test under the lock, and close
 * moves the ticket on once more so that earlier ones no longer match.
 */
#include "platform/orchestrator/settings_ledger.h"

namespace orvane::provider {

bool NetworkSettingsEffectLedger::admissibleLocked() const {
  // Leaves room for two more steps: a begin at kMax - 2 gives kMax - 1, and a close after it gives
  // kMax without wrapping.
  return !closed_ && !effectInFlight_ && admissionGeneration_ <= kMax - 2 && nextGeneration_ != kMax;
}

bool NetworkSettingsEffectLedger::beginOwner() {
  std::lock_guard guard(lock_);
  if (!admissibleLocked()) return false;
  ++admissionGeneration_;
  return true;
}

bool NetworkSettingsEffectLedger::ownerAdmissible() const {
  std::lock_guard guard(lock_);
  return admissibleLocked();
}

void NetworkSettingsEffectLedger::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  if (admissionGeneration_ != kMax) ++admissionGeneration_;
}

void NetworkSettingsEffectLedger::setEffectInFlight(bool inFlight) {
  std::lock_guard guard(lock_);
  effectInFlight_ = inFlight;
}

std::uint64_t NetworkSettingsEffectLedger::admissionGeneration() const {
  std::lock_guard guard(lock_);
  return admissionGeneration_;
}

}  // namespace orvane::provider
