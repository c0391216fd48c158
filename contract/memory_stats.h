// The provider process's memory figures.
#pragma once

#include <cstdint>

#include "contract/codec.h"

namespace orvane::contract {

// The zeros are only starting values: readJson requires all three members, so an incomplete
// message does not pass as zeros.
struct MemoryStatsDTO {
  std::uint64_t footprintBytes = 0;
  std::uint64_t availableBytes = 0;
  std::uint64_t residentBytes = 0;

  bool operator==(const MemoryStatsDTO&) const = default;
};

ORVANE_CONTRACT_DECLARE_JSON(MemoryStatsDTO)

}  // namespace orvane::contract
