/*
 * Maps the stored fence bytes to one start decision. Missing bytes let the start proceed, while
 * bytes that do not decode refuse it.
 */
#include "platform/provider/core/fence_gate.h"

namespace orvane::provider {

FenceGate::Decision FenceGate::decide(std::optional<std::span<const std::uint8_t>> bytes) {
  using contract::InstallationState;
  using contract::TombstoneKind;
  if (!bytes) return Proceed{};
  auto record = contract::FenceRecord::decode(*bytes);
  // The codec's own error never reaches the host.
  if (!record) return Refuse{"fence record undecodable"};
  // Tested before the tombstone, so an uninstalling installation is refused even when its record
  // also carries a signOut tombstone.
  if (record->installationState == InstallationState::uninstalling) {
    return Refuse{"installation is uninstalling"};
  }
  switch (record->tombstoneKind) {
    case TombstoneKind::reactivationPending:
      return ProceedAuthOnly{*record};
    case TombstoneKind::signOut:
      return ConsumeSignedOut{*record};
    case TombstoneKind::none:
    case TombstoneKind::uninstall:
      break;
  }
  return Proceed{};
}

}  // namespace orvane::provider
