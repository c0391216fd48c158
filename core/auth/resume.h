// The SSO resume credential: after a browser sign-in the facade can hand the host an opaque
// credential (a compact JSON envelope holding the provider's refresh token and what binds it to
// one management server, one provider client and one owner). The host keeps the bytes in
// device-bound secure storage; a later facade restores the session from them without a browser.
// Every buffer that holds the envelope or the refresh token is wiped when released.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "core/auth/session_state.h"
#include "core/base/object_ref.h"
#include "core/base/orvane_error.h"
#include "core/mgmt_client/auth/auth.h"
#include "core/profile/orvane_profile.h"
#include "lib/secret/secret.h"

namespace orvane::auth {

inline constexpr std::size_t kMaxResumeCredentialBytes = 16384;

class SsoResumeCredential {
 public:
  explicit SsoResumeCredential(secret::Bytes bytes) : bytes_(std::move(bytes)) {}

  // 1 to 16,384 bytes, else SsoResumeBindingMismatch; the content is checked by the restore.
  static tl::expected<ObjectRef<SsoResumeCredential>, OrvaneError> from_bytes(
      std::span<const std::uint8_t> bytes);

  const secret::Bytes& bytes() const { return bytes_; }
  // Marks the credential as having started a refresh; false when it already had.
  bool mark_submitted() { return !submitted_.exchange(true); }
  // Only when the restore proved its request never left the device.
  void reset_submitted() { submitted_.store(false); }
  bool submitted() const { return submitted_.load(); }
  std::string debug() const { return "SsoResumeCredential([redacted])"; }

 private:
  secret::Bytes bytes_;
  std::atomic<bool> submitted_{false};
};

// The decoded envelope; the refresh token is wiped when released.
struct SsoResumeEnvelope {
  std::uint8_t version = 0;
  std::string management_authority;
  std::string client_id;
  std::string audience;
  std::string token_endpoint;
  std::string issuer;
  std::string owner_digest;
  secret::String refresh_token;
};

// Compact UTF-8 JSON, members in the fixed order, "version" as the bare number 1.
secret::Bytes write_resume_envelope(const SsoResumeEnvelope& envelope);
// Strict: an object (any member order, unknown members skipped) or an array of the eight
// values; no repeated or missing member, no trailing content but white space.
std::optional<SsoResumeEnvelope> read_resume_envelope(std::span<const std::uint8_t> bytes);

// Runs at the end of an interactive sign-in; writes both switches and moves the refresh token
// out of `token` when material results. `config` is the browser configuration, when one was
// fetched.
std::optional<SsoResumeMaterial> capture_resume_material(
    mgmt_client::auth::TokenInfo& token, const mgmt_client::auth::PkceProviderConfig* config,
    const std::string& authority, std::atomic<bool>& scope_switch,
    std::atomic<bool>& refresh_switch);
// Replaces the cell's content; a poisoned cell fails with Panic.
tl::expected<void, OrvaneError> publish_resume_material(ResumeCell& cell,
                                                        std::optional<SsoResumeMaterial> material);
tl::expected<ObjectRef<SsoResumeCredential>, OrvaneError> encode_resume_credential(
    const SsoResumeMaterial& material, const profile::OrvaneProfile* profile);

}  // namespace orvane::auth

namespace orvane {
template <>
const ObjectKind& object_kind<auth::SsoResumeCredential>();
}
