// The command line's writer of the installation fence in the saved provider configuration
// (the record the provider's start gate reads): the installation's own record at the first
// sign-in, the sign-out tombstone, and the way back in after a sign-out.
#pragma once

#include <optional>
#include <string>

#include "cmd/orvane/cli.h"
#include "contract/fence_record.h"

namespace orvane::cmd {

// The record in the installed configuration, when it holds one that decodes.
std::optional<contract::FenceRecord> installedFence(CommandSession& s);

// Leaves the installation's record (its own id, active, nothing pending) when there is none.
std::optional<std::string> ensureInstallationFence(CommandSession& s);

// Leaves the sign-out tombstone: the provider does not start on the old session.
std::optional<std::string> writeSignOutFence(CommandSession& s);

// The way back in after a sign-out, for a sign-in the user asked for: the tombstone becomes a
// pending reactivation, which admits a sign-in-mode start only (the provider then performs the
// sign-out's owed clean-up). Nothing changes without a sign-out tombstone.
std::optional<std::string> admitSignInAfterSignOut(CommandSession& s);

// After a sign-in that went through, or for a fresh enrolment with a setup key the user asked
// for: no tombstone, nothing pending.
std::optional<std::string> clearSignOutFence(CommandSession& s);

}  // namespace orvane::cmd
