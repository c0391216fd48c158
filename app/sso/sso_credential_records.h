// The SSO credential store's vocabulary (its error and audit events) and every record it
// persists: the credential envelope in the keychain and three coordination files in the
// application group's container. The envelope holds the credential, so it has its own writer
// and a strict reader that work on wiping buffers; the coordination records go through JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lib/secret/secret.h"

namespace orvane::app {

struct SsoStoreError {
  enum class Kind {
    unexpectedStatus,
    invalidConfiguration,
    temporarilyUnavailable,
    missingEntitlement,
    corruptCredential,
    unsupportedCredentialVersion,
    installationMismatch,
    staleAuthorizationEpoch,
    credentialChanged,
    credentialInFlight,
    credentialQuarantined,
    deletionPending,
    reservationSuperseded,
    loggedOut,
  };
  Kind kind;
  // The keychain status; meaningful for unexpectedStatus only.
  std::int32_t status = 0;

  static SsoStoreError unexpected(std::int32_t status) {
    return {Kind::unexpectedStatus, status};
  }
  std::string errorDescription() const;
  friend bool operator==(const SsoStoreError& a, const SsoStoreError& b) {
    return a.kind == b.kind && (a.kind != Kind::unexpectedStatus || a.status == b.status);
  }
};

template <typename T>
using SsoResult = tl::expected<T, SsoStoreError>;

inline tl::unexpected<SsoStoreError> ssoFailure(SsoStoreError::Kind kind) {
  return tl::unexpected(SsoStoreError{kind});
}

enum class SsoAuditEvent {
  coreClearFenceCorruptCleared,
  readMissing,
  readAvailable,
  readDeletionPending,
  readStaleEpochDeleted,
  readStaleEpochDeletionPending,
  readStaleEpochCredentialChanged,
  readInstallationMismatchDeleted,
  readInstallationMismatchDeletionPending,
  readInstallationMismatchCredentialChanged,
  readInFlight,
  readQuarantined,
  saveCommitted,
  refreshMarkedInFlight,
  refreshMarkedAvailable,
  refreshMarkedQuarantined,
  replacementCommitted,
  reservationCommitted,
  reservationReleased,
  reservationSuperseded,
  credentialInvalidated,
  migratedV2Quarantined,
  logoutEpochCommittedWithoutCredential,
  logoutCredentialDeleted,
  logoutCredentialNotOwned,
  logoutCredentialDeletionPending,
  retryCredentialDeleted,
  retryCredentialNotOwned,
  coreClearPendingSet,
  coreClearConsumed,
  coreClearNotOwned,
  installationFirstRunKeychainCleared,
  backupExclusionUnverified,
};
inline constexpr int kSsoAuditEventCount = 33;

std::string_view rawValue(SsoAuditEvent event);
std::optional<SsoAuditEvent> ssoAuditEventFromRaw(std::string_view raw);

// Keychain account names of the store's three items.
namespace sso_account {
inline constexpr std::string_view credential = "sso-resume-credential";
inline constexpr std::string_view authorizationEpoch = "sso-authorization-epoch";
inline constexpr std::string_view logoutGeneration = "sso-logout-generation";
}  // namespace sso_account

struct StoredEnvelope {
  enum class State { available, inFlight, quarantined };
  std::int64_t version = 3;
  std::string installationID;
  std::string authorizationEpoch;
  std::uint64_t logoutGeneration = 0;
  std::string principalHint;
  State state = State::available;
  secret::Bytes credential;
  friend bool operator==(const StoredEnvelope&, const StoredEnvelope&) = default;
};

struct StoredEnvelopeV2 {
  enum class State { available, inFlight };
  std::int64_t version = 2;
  std::string installationID;
  std::string authorizationEpoch;
  State state = State::available;
  secret::Bytes credential;
  friend bool operator==(const StoredEnvelopeV2&, const StoredEnvelopeV2&) = default;
};

std::string_view rawValue(StoredEnvelope::State state);

struct SsoCredentialDeletionFence {
  std::int64_t version = 1;
  std::string staleAuthorizationEpoch;
  std::string committedAuthorizationEpoch;
  std::string credentialDigest;  // raw digest bytes; base64 in the file
  friend bool operator==(const SsoCredentialDeletionFence&,
                         const SsoCredentialDeletionFence&) = default;
};

struct SsoCoreClearFence {
  std::int64_t version = 1;
  std::uint64_t logoutGeneration = 0;
  std::string operationID;
  friend bool operator==(const SsoCoreClearFence&, const SsoCoreClearFence&) = default;
};

struct SsoInteractiveReservationRecord {
  std::int64_t version = 1;
  std::string reservationID;
  std::uint64_t derivedFromLogoutGeneration = 0;
  std::string candidateEpoch;
  std::optional<std::string> principalHint;
  friend bool operator==(const SsoInteractiveReservationRecord&,
                         const SsoInteractiveReservationRecord&) = default;
};

// The envelope codec. Every buffer that holds encoded bytes is a wiping one.
secret::Bytes encodeEnvelope(const StoredEnvelope& envelope);
// The "version" key alone; other keys are skipped whatever they hold.
SsoResult<std::int64_t> probeEnvelopeVersion(std::span<const std::uint8_t> bytes);
SsoResult<StoredEnvelope> decodeStoredEnvelope(std::span<const std::uint8_t> bytes);
SsoResult<StoredEnvelopeV2> decodeStoredEnvelopeV2(std::span<const std::uint8_t> bytes);

// The coordination records: compact JSON in key order; a decode failure is corruptCredential.
std::string encodeRecord(const SsoCredentialDeletionFence& fence);
std::string encodeRecord(const SsoCoreClearFence& fence);
std::string encodeRecord(const SsoInteractiveReservationRecord& reservation);
SsoResult<SsoCredentialDeletionFence> decodeDeletionFence(std::string_view bytes);
SsoResult<SsoCoreClearFence> decodeCoreClearFence(std::string_view bytes);
SsoResult<SsoInteractiveReservationRecord> decodeReservation(std::string_view bytes);

// A fence may be acted on only when it is version 1, names two different non-empty epochs and
// carries a SHA-256 digest.
SsoResult<void> validate(const SsoCredentialDeletionFence& fence);

// The 36-character upper-case text of a new random UUID.
std::string randomUUIDText();
// SHA-256 of `bytes`, 32 raw bytes.
std::string sha256(std::span<const std::uint8_t> bytes);
bool isValidUtf8(std::string_view text);

inline std::span<const std::uint8_t> asBytesView(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace orvane::app
