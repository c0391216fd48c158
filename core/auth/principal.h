// The owner guard: the enrolments a device holds on one management server belong to one user,
// identified by an owner digest over the server's authority and the user principal that the
// management service attests. Every sign-in on that server is checked against the bound owner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/profile/orvane_profile.h"

namespace orvane::auth {

enum class OwnerDecision : std::uint8_t { Owned = 0, Mismatch = 1, Unavailable = 2 };

// Logs a refusal at warning level with the first eight digits of the bound digest only.
void log_owner_guard_reject(std::string_view authority,
                            const std::optional<std::string>& bound_digest, OwnerDecision decision);

// A profile whose file exists but cannot be read or parsed gives Unavailable: the guard fails
// closed rather than treating an unreadable binding as none.
OwnerDecision evaluate_profile_owner(const profile::OrvaneProfile* profile,
                                     std::string_view authority, std::string_view principal);

}  // namespace orvane::auth

namespace orvane::principal {

// 64 lower-case hex digits of SHA-256(authority || 0x00 || principal); none for an empty
// principal.
std::optional<std::string> owner_digest(std::string_view authority, std::string_view principal);
auth::OwnerDecision evaluate_owner(const std::optional<std::string>& bound_digest,
                                   std::string_view authority, std::string_view principal);

}  // namespace orvane::principal
