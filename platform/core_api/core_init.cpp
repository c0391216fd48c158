/*
 * Compares the core library with the interface this side was built for, once per process, and
 * registers the callback tables if they agree. The first caller of ensureCoreInitialized() does
 * the work inside call_once while concurrent callers wait; each caller then reads the stored
 * result, and a mismatch ends the process.
 */
#include "platform/core_api/core_init.h"

#include <atomic>
#include <mutex>

#include "core/ffi/orvane_client_core.h"
#include "platform/core_api/api_checksums.h"
#include "platform/core_api/callback_interfaces.h"
#include "platform/core_api/core_call.h"

namespace orvane::core_api {

InitializationResult checkCoreContract(std::uint32_t (*contract_version)(),
                                       std::span<const ChecksumEntry> checksums) {
  if (contract_version() != kContractVersion) return InitializationResult::contractVersionMismatch;
  for (const auto& entry : checksums) {
    if (entry.function() != entry.expected) return InitializationResult::apiChecksumMismatch;
  }
  return InitializationResult::ok;
}

void failInitialization(InitializationResult result) {
  if (result == InitializationResult::contractVersionMismatch) {
    fatalError(
        "the core library's contract version does not match this build; clean and rebuild the "
        "project");
  }
  fatalError(
      "an API checksum of the core library does not match this build; clean and rebuild the "
      "project");
}

void ensureCoreInitialized() {
  static std::once_flag once;
  static std::atomic<InitializationResult> result{InitializationResult::ok};
  std::call_once(once, [] {
    const auto checked = checkCoreContract(&orvane_client_core_contract_version, kApiChecksums);
    // This still runs inside call_once, so the registration must not come back to
    // ensureCoreInitialized(), directly or through makeCoreCall(): it would wait for itself.
    if (checked == InitializationResult::ok) registerCallbackTables();
    result.store(checked, std::memory_order_release);
  });
  const auto outcome = result.load(std::memory_order_acquire);
  if (outcome != InitializationResult::ok) failInitialization(outcome);
}

}  // namespace orvane::core_api
