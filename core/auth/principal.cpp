/*
 * Decides whether a signed-in principal may use the enrolments bound to a management server. The
 * profile's stored binding is read and narrowed to the given authority, then its digest is
 * compared with one freshly computed from authority and principal, and a refusal is logged.
 * Nothing here writes a binding.
 */
#include "core/auth/principal.h"

#include <openssl/sha.h>

#include "lib/log/log.h"

namespace orvane::principal {

std::optional<std::string> owner_digest(std::string_view authority, std::string_view principal) {
  if (principal.empty()) return std::nullopt;
  std::string input;
  input.reserve(authority.size() + 1 + principal.size());
  input.append(authority);
  // The zero byte marks where the authority ends; without it "ab" with "c" and "a" with "bc" would
  // hash alike.
  input.push_back('\0');
  input.append(principal);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char byte : digest) {
    // High half first: the byte 0x3a gives '3', then 'a'.
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

auth::OwnerDecision evaluate_owner(const std::optional<std::string>& bound_digest,
                                   std::string_view authority, std::string_view principal) {
  const auto digest = owner_digest(authority, principal);
  // Without a principal nothing can be compared, so a bound owner gives Unavailable, while an
  // unbound server is still Owned.
  if (!digest) return bound_digest ? auth::OwnerDecision::Unavailable : auth::OwnerDecision::Owned;
  if (!bound_digest || *bound_digest == *digest) return auth::OwnerDecision::Owned;
  return auth::OwnerDecision::Mismatch;
}

}  // namespace orvane::principal

namespace orvane::auth {

void log_owner_guard_reject(std::string_view authority,
                            const std::optional<std::string>& bound_digest,
                            OwnerDecision decision) {
  if (decision == OwnerDecision::Owned) return;
  const char* reason = decision == OwnerDecision::Mismatch
                           ? "session principal does not own this server"
                           : "session principal unattestable against a bound owner";
  // substr keeps a digest shorter than eight characters whole instead of throwing.
  const std::string prefix = bound_digest ? bound_digest->substr(0, 8) : std::string("none");
  logging::logger("Core")->warn("owner guard rejected: {} authority={} owner_digest_prefix={}",
                                reason, authority, prefix);
}

OwnerDecision evaluate_profile_owner(const profile::OrvaneProfile* profile,
                                     std::string_view authority, std::string_view principal) {
  std::optional<std::string> bound;
  if (profile != nullptr) {
    auto binding = profile->read_owner_binding();
    // The outer check is for a failed read, the inner one further down for a binding that is
    // absent.
    if (!binding) {
      logging::logger("Core")->warn(
          "owner guard rejected: the profile's owner binding could not be read authority={}",
          authority);
      return OwnerDecision::Unavailable;
    }
    // A binding made for another authority counts as none, so the decision is then Owned.
    if (*binding && (*binding)->management_authority == authority)
      bound = (*binding)->owner_principal_digest;
  }
  const OwnerDecision decision = principal::evaluate_owner(bound, authority, principal);
  log_owner_guard_reject(authority, bound, decision);
  return decision;
}

}  // namespace orvane::auth
