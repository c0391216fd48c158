/*
 * Translates a process-lock probe into provider terms, passing on a pid only when the lock is
 * held.
 */
#include "host/vpn/provider_lock.h"

#include "host/ipc/process_lock.h"

namespace orvane::host::vpn {

ProviderLockState probe_provider_lock(const std::filesystem::path& lock_file) {
  auto seen = ipc::probe_lock(lock_file);
  switch (seen.holder) {
    case ipc::LockState::Holder::none:
      return {ProviderLockState::Holder::none, std::nullopt};
    case ipc::LockState::Holder::held:
      return {ProviderLockState::Holder::provider, seen.pid};
    // Falls to the last return, so an undecided probe is not taken for a free channel.
    case ipc::LockState::Holder::unknown:
      break;
  }
  return {ProviderLockState::Holder::unknown, std::nullopt};
}

}  // namespace orvane::host::vpn
