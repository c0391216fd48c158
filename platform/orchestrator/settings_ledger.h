// The ledger that serialises tunnel network-settings effects. This stage holds the admission
// state the datapath start tests and the owner's admission ticket; effects come later.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>

namespace orvane::provider {

class NetworkSettingsEffectLedger {
 public:
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

  // True (and the admission ticket moves on) when a new owner may begin.
  bool beginOwner();
  // The same test, without taking a ticket.
  bool ownerAdmissible() const;
  // Closes admission for good: every earlier ticket is stale.
  void close();

  // Test hooks for the admission state.
  void setEffectInFlight(bool inFlight);
  std::uint64_t admissionGeneration() const;

 private:
  bool admissibleLocked() const;
  mutable std::mutex lock_;
  std::uint64_t nextGeneration_ = 0;
  bool effectInFlight_ = false;
  bool closed_ = false;
  std::uint64_t admissionGeneration_ = 0;
};

}  // namespace orvane::provider
