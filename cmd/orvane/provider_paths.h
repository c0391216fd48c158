#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/config/tenant_config.h"

namespace orvane::cmd {

// The provider executable for the tenant's bundle, with its arguments: the one installed beside
// this executable, or the one in the build tree's layout; empty when neither can run.
std::map<std::string, std::vector<std::string>> provider_commands(const app::TenantConfig& config);

}  // namespace orvane::cmd
