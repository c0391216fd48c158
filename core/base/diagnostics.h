// The diagnostics snapshot the host sees while no session generation has published one.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/api_types.h"

namespace orvane {

inline constexpr std::string_view kCoreVersion = "0.1.0";

// The build, the tenant block being waited out if any, and nothing else.
types::Diagnostics minimal_diagnostics(std::optional<types::TenantBlockDiag> tenant_block);

}  // namespace orvane
