/*
 * Builds the errors of a failed tunnel start and sorts errors into a TunnelState. The classifiers
 * first reduce an error to its underlying cause with normalizedUnderlyingError(), then ask
 * packetTunnelCode() for a sign-in code or engineFault() for a fault code and message. liveState()
 * chains these tests from the sign-in codes down to a general engine failure, and the first match
 * decides.
 */
#include "app/vpn/tunnel_start_errors.h"

#include <vector>

#include "app/core_client/core_client_error.h"

namespace orvane::app::TunnelStartErrors {

namespace {

PlatformError packetTunnelError(std::int64_t code, std::string description) {
  return PlatformError{std::string(packetTunnelDomain), code, std::move(description), {}, nullptr};
}

bool isBenignNetworkLoss(const PlatformError& error) {
  return error.domain == kVpnConnectionErrorDomain && (error.code == 2 || error.code == 3);
}

// The provider's engine failure codes that mean the user must sign in, as the "PacketTunnel"
// code that stands for each.
std::optional<std::int64_t> signInCodeOfEngineFailure(std::string_view code) {
  // Two engine codes share one result, 12, and NoActiveSession gives 11. Other codes give none and
  // are left to the general fault handling.
  if (code == "NeedsLogin" || code == "SessionExpired") return signInRequiredCode;
  if (code == "NoActiveSession") return notEnrolledCode;
  return std::nullopt;
}

}  // namespace

PlatformError notEnrolledStartError() {
  return packetTunnelError(notEnrolledCode, "VPN is not enrolled \u2014 sign in to connect");
}
PlatformError signInRequiredStartError() {
  return packetTunnelError(signInRequiredCode, "Session expired \u2014 sign in to reconnect");
}
PlatformError registrationRequiredStartError() {
  return packetTunnelError(registrationRequiredCode,
                           "Device registration expired \u2014 sign in to rejoin");
}
PlatformError engineFaultError(std::string code, std::string message) {
  auto error = packetTunnelError(engineFaultCode, std::move(message));
  // The fault's own code travels in user_info because the numeric code is 14 for every error built
  // here; engineFault() reads it back from there.
  error.user_info[std::string(faultCodeKey)] = std::move(code);
  return error;
}

PlatformError normalizedUnderlyingError(const PlatformError& error) {
  std::vector<const PlatformError*> visited;
  const PlatformError* current = &error;
  // Follows underlying errors only while the domain is that of a connection error, for at most
  // four steps: the fifth error of a longer chain is returned unexamined. The visited list ends a
  // chain that loops back on itself.
  for (int unwraps = 0; unwraps < 4; ++unwraps) {
    for (const auto* seen : visited) {
      if (seen == current) return *current;
    }
    visited.push_back(current);
    if (current->domain != kVpnConnectionErrorDomain || !current->underlying) break;
    current = current->underlying.get();
  }
  return *current;
}

std::pair<std::string, std::string> engineFault(const PlatformError& error) {
  if (auto it = error.user_info.find(std::string(faultCodeKey));
      it != error.user_info.end() && !it->second.empty()) {
    return {it->second, error.description};
  }
  // "OrvaneEngine.NeedsLogin" yields "NeedsLogin". The bare prefix has no code to cut out and
  // falls through to the domain and number form, as in "PacketTunnel:10".
  if (error.domain.starts_with(engineDomainPrefix) &&
      error.domain.size() > engineDomainPrefix.size()) {
    return {error.domain.substr(engineDomainPrefix.size()), error.description};
  }
  return {error.domain + ":" + std::to_string(error.code), error.description};
}

std::optional<std::int64_t> packetTunnelCode(const PlatformError& error) {
  if (error.domain == packetTunnelDomain) return error.code;
  // The domain's suffix decides here, not the numeric code: "OrvaneEngine.SessionExpired" gives
  // 12.
  if (error.domain.starts_with(engineDomainPrefix)) {
    return signInCodeOfEngineFailure(
        std::string_view(error.domain).substr(engineDomainPrefix.size()));
  }
  return std::nullopt;
}

bool matchesNotEnrolledStartError(const std::optional<PlatformError>& error) {
  if (!error) return false;
  return packetTunnelCode(normalizedUnderlyingError(*error)) == notEnrolledCode;
}

bool matchesRegistrationRequiredStartError(const std::optional<PlatformError>& error) {
  if (!error) return false;
  return packetTunnelCode(normalizedUnderlyingError(*error)) == registrationRequiredCode;
}

bool requiresSignIn(const std::optional<PlatformError>& error) {
  if (!error) return false;
  auto code = packetTunnelCode(normalizedUnderlyingError(*error));
  // The range covers 11, 12 and 13. It holds only while those constants stay consecutive, with 10
  // and 14 outside.
  return code && *code >= notEnrolledCode && *code <= registrationRequiredCode;
}

std::optional<contract::StorageMigrationReasonDTO> storageMigrationReason(
    const std::optional<PlatformError>& error) {
  if (!error) return std::nullopt;
  auto [code, message] = engineFault(normalizedUnderlyingError(*error));
  return CoreClientError::fromWire(code, message).storageMigrationReason();
}

contract::TunnelState liveState(const std::optional<PlatformError>& error,
                                DisconnectContext context) {
  using contract::TunnelState;
  if (!error) {
    // Without an error, a disconnect looked at afterwards counts as an ordinary one, while a start
    // attempt that ended this way is a failure.
    if (context == DisconnectContext::postHoc) return TunnelState::disconnected();
    return TunnelState::failed(TunnelState::FailureReason::engine(
        "START_FAILED", "The tunnel disconnected before connecting."));
  }
  auto normalized = normalizedUnderlyingError(*error);
  auto tunnelCode = packetTunnelCode(normalized);
  if (tunnelCode && *tunnelCode >= notEnrolledCode && *tunnelCode <= registrationRequiredCode) {
    return TunnelState::signInRequired();
  }
  // Tested after unwrapping, so a connection error with code 2 or 3 that wraps a sign-in failure
  // has already been handled as that failure.
  if (isBenignNetworkLoss(normalized)) return TunnelState::disconnected();
  auto [code, message] = engineFault(normalized);
  // This test still reads code and message, so they are moved out only in the last return.
  if (auto reason = CoreClientError::fromWire(code, message).storageMigrationReason()) {
    return TunnelState::failed(TunnelState::FailureReason::storageMigrationRequired(*reason));
  }
  return TunnelState::failed(TunnelState::FailureReason::engine(std::move(code), std::move(message)));
}

}  // namespace orvane::app::TunnelStartErrors
