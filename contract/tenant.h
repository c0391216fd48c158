// The organisations an account may choose among, and the current one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "contract/codec.h"

namespace orvane::contract {

// Only enrolled appears in the text form; the other two members are redacted there.
struct TenantInfoDTO {
  std::string accountId;
  std::string slug;  // travels as "name"
  bool enrolled = false;

  const std::string& id() const { return accountId; }
  std::string description() const;
  std::string debugDescription() const { return description(); }
  bool operator==(const TenantInfoDTO&) const = default;
};

// The current tenant is a complete entry of its own, not an index into tenants. It can be absent,
// and nothing here requires it to match an element of the list.
struct TenantChoicesDTO {
  std::string selectionId;
  std::vector<TenantInfoDTO> tenants;
  std::optional<TenantInfoDTO> currentTenant;

  std::string description() const;
  std::string debugDescription() const { return description(); }
  bool operator==(const TenantChoicesDTO&) const = default;
};

ORVANE_CONTRACT_DECLARE_JSON(TenantInfoDTO)
ORVANE_CONTRACT_DECLARE_JSON(TenantChoicesDTO)

}  // namespace orvane::contract
