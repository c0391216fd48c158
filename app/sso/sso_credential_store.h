// The desktop application's store of its single sign-on resume credential. Every operation is a
// short transaction over three keychain items and three records in the application group's
// container, run one at a time per store object and under the container's cross-process lock,
// so a crash between two writes leaves a state the next operation recognises and repairs.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/sso/sso_credential_coordination.h"
#include "app/sso/sso_credential_keychain.h"
#include "app/sso/sso_credential_records.h"
#include "contract/fence_record.h"
#include "host/storage/app_groups.h"
#include "host/storage/keychain.h"
#include "lib/secret/secret.h"

namespace orvane::app {

// Runs the store's operations one at a time; blocks the caller until its operation has run.
// The application's runtime may stand in for this one.
class SsoSerialExecutor {
 public:
  virtual ~SsoSerialExecutor() = default;
  virtual void execute(const std::function<void()>& operation) = 0;
};

class MutexSsoSerialExecutor final : public SsoSerialExecutor {
 public:
  void execute(const std::function<void()>& operation) override {
    std::lock_guard lock(mutex_);
    operation();
  }

 private:
  std::mutex mutex_;
};

// Where the plain initialiser finds the keychain and the application-group containers.
struct SsoStoreHost {
  std::shared_ptr<host::storage::Keychain> keychain;
  host::storage::AppGroupContainers containers;
  std::shared_ptr<SsoBackupExclusion> exclusion;
  static SsoStoreHost forCurrentUser();
};

class SsoCredentialStore {
 public:
  using StoreError = SsoStoreError;
  using AuditEvent = SsoAuditEvent;
  using InstallationIdentity = SsoInstallationIdentity;

  struct Snapshot {
    secret::Bytes credential;
    std::string authorizationEpoch;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  struct Reservation {
    std::string reservationID;
    std::uint64_t derivedFromLogoutGeneration = 0;
    std::string candidateEpoch;
    friend bool operator==(const Reservation&, const Reservation&) = default;
  };
  struct CoreClearClaim {
    std::uint64_t logoutGeneration = 0;
    std::string operationID;
    friend bool operator==(const CoreClearClaim&, const CoreClearClaim&) = default;
  };
  struct LogoutResult {
    bool physicalDeletionPending = false;
    CoreClearClaim coreClearClaim;
    friend bool operator==(const LogoutResult&, const LogoutResult&) = default;
  };

  using InstallationIdentityProvider = std::function<SsoResult<InstallationIdentity>()>;
  using AuditSink = std::function<void(AuditEvent)>;

  // The store over the host's keychain and the application group's container.
  static SsoResult<std::shared_ptr<SsoCredentialStore>> make(std::string_view accessGroup,
                                                            std::string_view appGroupID,
                                                            std::string_view service);
  static SsoResult<std::shared_ptr<SsoCredentialStore>> make(std::string_view accessGroup,
                                                            std::string_view appGroupID,
                                                            std::string_view service,
                                                            const SsoStoreHost& host);
  // A store from ready-made parts; the identifiers are trimmed and checked as above.
  static SsoResult<std::shared_ptr<SsoCredentialStore>> make(
      std::string_view accessGroup, std::string_view service,
      std::shared_ptr<SsoCredentialKeychain> backend,
      std::shared_ptr<SsoCredentialCoordinating> coordination,
      InstallationIdentityProvider installationIdentityProvider, AuditSink audit,
      std::shared_ptr<SsoSerialExecutor> executor = nullptr);

  // The process's one store for these identifiers (compared trimmed).
  static SsoResult<std::shared_ptr<SsoCredentialStore>> shared(std::string_view accessGroup,
                                                              std::string_view appGroupID,
                                                              std::string_view service);

  // The sink of the plain initialiser: one notice line per event.
  static AuditSink logAuditSink();

  SsoResult<std::string> authorizationEpoch();
  SsoResult<std::uint64_t> logoutGeneration();
  SsoResult<std::optional<Snapshot>> read();
  SsoResult<Reservation> reserveInteractiveAuthorization();
  SsoResult<void> releaseReservation(const Reservation& reservation);
  SsoResult<Snapshot> save(std::span<const std::uint8_t> credential,
                           const Reservation& reservation, std::string_view principalHint);
  SsoResult<void> invalidateCredential();
  SsoResult<void> markRefreshInFlight(const Snapshot& snapshot);
  SsoResult<void> markRefreshAvailable(const Snapshot& snapshot);
  SsoResult<void> markRefreshQuarantined(const Snapshot& snapshot);
  SsoResult<Snapshot> replace(const Snapshot& snapshot, std::span<const std::uint8_t> credential);
  SsoResult<LogoutResult> logout();
  // Where a logout leaves its sign-out tombstone for the tunnel provider (the provider
  // configuration's fence record). Without one, the provider would still start on the old
  // credential after a sign-out. A failed write fails the logout; its rotation stays committed
  // and the core-clear claim stays pending, so a retried logout writes the fence again.
  using SignOutFenceWriter = std::function<SsoResult<void>(const contract::FenceRecord&)>;
  void setSignOutFenceWriter(SignOutFenceWriter writer) { signOutFenceWriter_ = std::move(writer); }
  SsoResult<bool> pendingSecureCleanup();
  SsoResult<std::optional<CoreClearClaim>> pendingCoreClear();
  SsoResult<void> consumeCoreClear(const CoreClearClaim& claim);
  SsoResult<void> retryCredentialDeletion();

  const std::string& accessGroup() const { return accessGroup_; }
  const std::string& service() const { return service_; }

  // Envelope checks, run under the lock by the operations; public for their tests.
  SsoResult<StoredEnvelope> decodeEnvelope(std::span<const std::uint8_t> bytes);
  SsoResult<StoredEnvelope> migrateV2Envelope(std::span<const std::uint8_t> bytes);
  SsoResult<StoredEnvelope> requireEnvelope(const Snapshot& snapshot, StoredEnvelope::State state);

  SsoCredentialStore(std::string accessGroup, std::string service,
                     std::shared_ptr<SsoCredentialKeychain> backend,
                     std::shared_ptr<SsoCredentialCoordinating> coordination,
                     InstallationIdentityProvider provider, AuditSink audit,
                     std::shared_ptr<SsoSerialExecutor> executor);

 private:
  struct RotationResult {
    bool physicalDeletionPending = false;
    std::string committedEpoch;
    std::uint64_t committedGeneration = 0;
    std::string operationID;
  };

  template <typename Body>
  auto serialLocked(Body body) -> decltype(body());
  template <typename Body>
  auto serial(Body body) -> decltype(body());

  SsoResult<void> ensureInstallationBindingLocked();
  SsoResult<std::string> authorizationEpochLocked();
  SsoResult<std::uint64_t> logoutGenerationLocked();
  SsoResult<bool> deletionFenceOwnsCurrentCredential();
  SsoResult<void> transition(const Snapshot& snapshot, StoredEnvelope::State from,
                             StoredEnvelope::State to);
  SsoResult<void> verifiedWrite(const StoredEnvelope& envelope,
                                const std::function<SsoResult<void>()>& extra,
                                const std::optional<std::string>& recheckEpoch);
  SsoResult<bool> deleteCredential(const SsoCredentialDeletionFence& fence);
  SsoResult<RotationResult> rotateAuthorization();
  SsoResult<std::optional<Snapshot>> readLocked();
  SsoResult<Snapshot> saveLocked(std::span<const std::uint8_t> credential,
                                 const Reservation& reservation, std::string_view principalHint);
  SsoResult<void> invalidateLocked();
  SsoResult<Snapshot> replaceLocked(const Snapshot& snapshot,
                                    std::span<const std::uint8_t> credential);
  void report(AuditEvent event) const { audit_(event); }

  std::string accessGroup_;
  std::string service_;
  SsoKeychainItems items_;
  std::shared_ptr<SsoCredentialCoordinating> coordination_;
  InstallationIdentityProvider installationIDProvider_;
  SignOutFenceWriter signOutFenceWriter_;
  AuditSink audit_;
  std::shared_ptr<SsoSerialExecutor> executor_;
  bool installationBindingVerified_ = false;
};

// Both text forms of a snapshot: "SsoCredentialStore.Snapshot([redacted])".
std::string toString(const SsoCredentialStore::Snapshot& snapshot);
std::ostream& operator<<(std::ostream& os, const SsoCredentialStore::Snapshot& snapshot);
void PrintTo(const SsoCredentialStore::Snapshot& snapshot, std::ostream* os);

// White space and line breaks trimmed from both ends.
std::string_view trimSsoIdentifier(std::string_view text);

}  // namespace orvane::app
