#include "platform/orchestrator/latest_state.h"

#include "contract/enum_text.h"
#include "contract/storage_migration_reason.h"

namespace orvane::provider {

contract::TunnelState effectiveTunnelState(const LatestState& latest) {
  using contract::TunnelState;
  if (latest.terminalError) {
    const auto& [code, message] = *latest.terminalError;
    if (code == "NeedsLogin") return TunnelState::signInRequired();
    if (code == kStorageMigrationCode) {
      if (auto reason = contract::enumFromRaw<contract::StorageMigrationReasonDTO>(message)) {
        return TunnelState::failed(TunnelState::FailureReason::storageMigrationRequired(*reason));
      }
    }
    return TunnelState::failed(TunnelState::FailureReason::engine(code, message));
  }
  switch (latest.sessionState) {
    case CoreSessionState::idle: return TunnelState::disconnected();
    case CoreSessionState::connecting: return TunnelState::connecting();
    case CoreSessionState::connected: return TunnelState::connected(latest.connectedSince);
    case CoreSessionState::disconnecting: return TunnelState::disconnecting();
    case CoreSessionState::needsLogin: return TunnelState::signInRequired();
  }
  return TunnelState::disconnected();
}

}  // namespace orvane::provider
