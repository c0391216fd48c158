// Why stored route-selection data keeps the tunnel from running until a migration decision.
#pragma once

#include <array>
#include <string_view>

#include "contract/codec.h"
#include "contract/enum_text.h"

namespace orvane::contract {

enum class StorageMigrationReasonDTO {
  ambiguousScope,
  conflictingRecords,
  invalidData,
  staleInspection,
  ioFailure,
};

template <>
struct EnumText<StorageMigrationReasonDTO> {
  static constexpr std::array<std::string_view, 5> names{
      "AmbiguousScope", "ConflictingRecords", "InvalidData", "StaleInspection", "IoFailure"};
};

ORVANE_CONTRACT_DECLARE_JSON(StorageMigrationReasonDTO)

}  // namespace orvane::contract
