// The one-time check, before the first flat call, that the core was built from the same
// interface as this side.
#pragma once

#include <cstdint>
#include <span>

namespace orvane::core_api {

inline constexpr std::uint32_t kContractVersion = 30;

struct ChecksumEntry {
  const char* name;
  std::uint16_t (*function)();
  std::uint16_t expected;
};

enum class InitializationResult { ok, contractVersionMismatch, apiChecksumMismatch };

// Compares the contract version, then every checksum in order; the first difference decides.
InitializationResult checkCoreContract(std::uint32_t (*contract_version)(),
                                       std::span<const ChecksumEntry> checksums);

// Runs the check once per process and registers the callback tables when it passes; a
// mismatch stops the process. Every flat call starts with it.
void ensureCoreInitialized();

// Stops the process with the message for a failed check.
[[noreturn]] void failInitialization(InitializationResult result);

}  // namespace orvane::core_api
