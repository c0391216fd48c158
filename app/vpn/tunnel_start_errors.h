// The vocabulary of a tunnel start: the option keys and values the application writes, and the
// errors of a failed start or an unexpected disconnect with their classification into a
// `TunnelState`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/core_client/app_error.h"
#include "contract/storage_migration_reason.h"
#include "contract/tunnel_state.h"

namespace orvane::app {

namespace TunnelStartOptions {
inline constexpr std::string_view setupKey = "setupKey";
inline constexpr std::string_view deviceName = "deviceName";
inline constexpr std::string_view authMode = "authMode";
// The provider enters sign-in mode only for exactly this value.
inline constexpr std::string_view authModeEnabled = "true";
}  // namespace TunnelStartOptions

namespace TunnelStartErrors {

inline constexpr std::string_view packetTunnelDomain = "PacketTunnel";
inline constexpr std::int64_t missingStartOptionsCode = 10;
inline constexpr std::int64_t notEnrolledCode = 11;
inline constexpr std::int64_t signInRequiredCode = 12;
inline constexpr std::int64_t registrationRequiredCode = 13;
inline constexpr std::int64_t engineFaultCode = 14;
inline constexpr std::string_view faultCodeKey = "OrvaneFaultCode";
// The provider's failed starts: "OrvaneEngine." and the failure's code, numeric code 0.
inline constexpr std::string_view engineDomainPrefix = "OrvaneEngine.";

enum class DisconnectContext { startAttempt, postHoc };

PlatformError notEnrolledStartError();
PlatformError signInRequiredStartError();
PlatformError registrationRequiredStartError();
PlatformError engineFaultError(std::string code, std::string message);

bool matchesNotEnrolledStartError(const std::optional<PlatformError>& error);
bool matchesRegistrationRequiredStartError(const std::optional<PlatformError>& error);
bool requiresSignIn(const std::optional<PlatformError>& error);
std::optional<contract::StorageMigrationReasonDTO> storageMigrationReason(
    const std::optional<PlatformError>& error);
contract::TunnelState liveState(const std::optional<PlatformError>& error,
                                DisconnectContext context);

// Exposed for tests.
PlatformError normalizedUnderlyingError(const PlatformError& error);
std::pair<std::string, std::string> engineFault(const PlatformError& error);
// The "PacketTunnel" code an error stands for (11 to 13 for the provider's sign-in failures
// too), or none.
std::optional<std::int64_t> packetTunnelCode(const PlatformError& error);

}  // namespace TunnelStartErrors

}  // namespace orvane::app
