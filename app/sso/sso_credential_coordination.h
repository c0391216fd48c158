// Coordination of the store's processes through the application group's container: one lock
// file, three pending-state records named after the store's namespace, and the installation
// identity that binds stored credentials to this installation.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/sso/sso_credential_records.h"
#include "host/storage/app_groups.h"

namespace orvane::app {

// Marks a file as left out of device backups. On this platform an extended attribute stands in
// for the resource value; a filesystem without user attributes keeps no backups of its own, so
// it counts as excluded.
class SsoBackupExclusion {
 public:
  virtual ~SsoBackupExclusion() = default;
  // True when the exclusion was set and reads back as set.
  virtual bool exclude(const std::filesystem::path& file);
};

inline constexpr std::string_view kSsoBackupExcludedXattr = "user.orvane.backup-excluded";
inline constexpr std::string_view kSsoLockFileName = ".orvane-sso-credential.lock";
inline constexpr std::string_view kSsoInstallationIDFileName = ".orvane-installation-id";

class SsoCredentialCoordinating {
 public:
  virtual ~SsoCredentialCoordinating() = default;
  virtual SsoResult<void> withLockBody(const std::function<SsoResult<void>()>& body) = 0;

  template <typename Body>
  auto withLock(Body body) -> decltype(body()) {
    using Result = decltype(body());
    std::optional<Result> out;
    auto locked = withLockBody([&]() -> SsoResult<void> {
      out.emplace(body());
      return {};
    });
    if (!locked) return tl::unexpected(locked.error());
    return std::move(*out);
  }

  virtual SsoResult<std::optional<SsoCredentialDeletionFence>> loadDeletionFence() = 0;
  virtual SsoResult<void> storeDeletionFence(const SsoCredentialDeletionFence& fence) = 0;
  virtual SsoResult<void> clearDeletionFence() = 0;
  virtual SsoResult<std::optional<SsoCoreClearFence>> loadCoreClearFence() = 0;
  virtual SsoResult<void> storeCoreClearFence(const SsoCoreClearFence& fence) = 0;
  virtual SsoResult<void> clearCoreClearFence() = 0;
  virtual SsoResult<std::optional<SsoInteractiveReservationRecord>> loadReservation() = 0;
  virtual SsoResult<void> storeReservation(const SsoInteractiveReservationRecord& record) = 0;
  virtual SsoResult<void> clearReservation() = 0;
};

class AppGroupSsoCredentialCoordination final : public SsoCredentialCoordinating {
 public:
  AppGroupSsoCredentialCoordination(host::storage::AppGroupContainers containers,
                                    std::string appGroupID, std::string_view ssoNamespace,
                                    std::shared_ptr<SsoBackupExclusion> exclusion = nullptr);

  SsoResult<void> withLockBody(const std::function<SsoResult<void>()>& body) override;

  SsoResult<std::optional<SsoCredentialDeletionFence>> loadDeletionFence() override;
  SsoResult<void> storeDeletionFence(const SsoCredentialDeletionFence& fence) override;
  SsoResult<void> clearDeletionFence() override;
  SsoResult<std::optional<SsoCoreClearFence>> loadCoreClearFence() override;
  SsoResult<void> storeCoreClearFence(const SsoCoreClearFence& fence) override;
  SsoResult<void> clearCoreClearFence() override;
  SsoResult<std::optional<SsoInteractiveReservationRecord>> loadReservation() override;
  SsoResult<void> storeReservation(const SsoInteractiveReservationRecord& record) override;
  SsoResult<void> clearReservation() override;

  const std::string& appGroupID() const { return appGroupID_; }
  const std::string& deletionFenceFileName() const { return deletionFenceFileName_; }
  const std::string& coreClearFenceFileName() const { return coreClearFenceFileName_; }
  const std::string& reservationFileName() const { return reservationFileName_; }

 private:
  SsoResult<std::filesystem::path> containerURL() const;
  SsoResult<std::optional<std::string>> loadRecord(const std::string& fileName);
  SsoResult<void> storeRecord(const std::string& bytes, const std::string& fileName);
  SsoResult<void> clearRecord(const std::string& fileName);

  host::storage::AppGroupContainers containers_;
  std::string appGroupID_;
  std::string deletionFenceFileName_;
  std::string coreClearFenceFileName_;
  std::string reservationFileName_;
  std::shared_ptr<SsoBackupExclusion> exclusion_;
};

struct SsoInstallationIdentity {
  std::string id;
  bool freshlyCreated = false;
  friend bool operator==(const SsoInstallationIdentity&,
                         const SsoInstallationIdentity&) = default;
};

// The identity file is created once as a whole file; racing processes adopt the winner's id.
SsoResult<SsoInstallationIdentity> loadOrCreateInstallationID(
    const host::storage::AppGroupContainers& containers, std::string_view appGroupID,
    SsoBackupExclusion& exclusion);

// Fail-closed: when the exclusion does not hold, the file is removed and the call fails.
SsoResult<void> applyBackupExclusion(SsoBackupExclusion& exclusion,
                                     const std::filesystem::path& file, bool failClosed);

// Lower-case hex SHA-256 of the namespace's bytes.
std::string ssoNamespaceHash(std::string_view ssoNamespace);

}  // namespace orvane::app
