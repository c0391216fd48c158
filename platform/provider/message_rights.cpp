/*
 * Holds a compile-time table that maps a request's type text to the right its sender needs, and
 * answers lookups in it. messageRight scans for a single type, while messageRights exposes the
 * whole table as a view. Both results point into the same constant array, which lasts as long as
 * the program, so callers may keep them and read them from several threads without a lock.
 */
#include "platform/provider/message_rights.h"

#include <array>

namespace orvane::provider {

namespace {

constexpr Right member = Right::member;
constexpr Right setup = Right::setup;

// Rows are filled by position: type, right, change, answersUnchanged. A row that stops early takes
// the struct's defaults, so selectNetworks has a refusal text but answersUnchanged false, while
// desktopSelectionV1 sets it to true. The array's length is deduced, so a new row needs no count.
// Keep each type unique.
constexpr std::array kRights = std::to_array<MessageRight>({
    // Reads.
    {"getStatus", member},
    {"getPeers", member},
    {"getPeerSessionSnapshot", member},
    {"getNetworks", member},
    {"getMemoryStats", member},
    {"diagnostics", member},
    {"getPreferences", member},
    {"currentTenant", member},
    {"inspectSelectionMigration", member},
    {"tenantTransitionStatus", member},
    {"ssoSessionRemainingSeconds", member},
    {"keepAlive", member},
    // The member's own sign-in: whose attempt, hold and stored credential it acts on is checked
    // where it is handled.
    {"probeSso", member},
    {"beginSsoAuth", member},
    {"awaitSsoResult", member},
    {"getSsoStatus", member},
    {"cancelSso", member},
    {"authenticateSso", member},
    {"listMyTenants", member},
    {"selectTenant", member},
    {"reactivateTenant", member},
    {"switchTenant", member},
    {"recoverSsoSession", member},
    {"ensureInteractiveOwner", member},
    // The member's own second factor.
    {"getSecondFactorStepUp", member},
    {"proveSecondFactor", member},
    {"sendSecondFactorCode", member},
    {"cancelSecondFactor", member},
    {"listSecondFactors", member},
    {"startSecondFactorEnrolment", member},
    {"confirmTotpEnrolment", member},
    {"confirmSecurityKeyEnrolment", member},
    {"sendVerificationEmail", member},
    {"challengeSecurityKey", member},
    {"releaseSecondFactor", member},
    // The device's setup.
    {"commitPreferences", setup, "change the device's preferences", true},
    {"setLogLevel", setup, "change the provider's log level", true},
    {"desktopSelectionV1", setup, "change the device's route selection", true},
    {"selectNetworks", setup, "change the device's route selection"},
    {"deselectNetworks", setup, "change the device's route selection"},
    {"selectAllNetworks", setup, "change the device's route selection"},
    {"deselectAllNetworks", setup, "change the device's route selection"},
    {"resolveSelectionMigration", setup, "resolve the route selection's migration"},
    {"setPreSharedKey", setup, "set the device's pre-shared key"},
    {"clearPreSharedKey", setup, "clear the device's pre-shared key"},
    {"resetSso", setup, "reset the device's sign-in"},
    {"clearSsoSession", setup, "clear the device's stored sign-in"},
    {"clearSsoSessionIfCurrent", setup, "clear the device's stored sign-in"},
    {"startTenantTransition", setup, "move the device into another organisation"},
    {"cancelTenantTransition", setup, "cancel the device's move into another organisation"},
    {"reconcileTenantTransition", setup, "settle the device's move into another organisation"},
    {"forgetTenant", setup, "forget an organisation the device was enrolled in"},
});

}  // namespace

std::span<const MessageRight> messageRights() {
  return kRights;
}

// Compares the whole text, case included, so "getstatus" does not match "getStatus". The scan
// returns the first match. A null result means the type has no row, and must be tested for before
// the right is read.
const MessageRight* messageRight(std::string_view type) {
  for (const auto& entry : kRights) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

}  // namespace orvane::provider
