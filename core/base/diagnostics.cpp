/*
 * Fills in only the core version and tenant block, leaving the snapshot's other fields as
 * constructed.
 */
#include "core/base/diagnostics.h"

namespace orvane {

types::Diagnostics minimal_diagnostics(std::optional<types::TenantBlockDiag> tenant_block) {
  types::Diagnostics snapshot;
  snapshot.build.core_version = std::string(kCoreVersion);
  snapshot.tenant_block = std::move(tenant_block);
  return snapshot;
}

}  // namespace orvane
