// The thin layer between the SSO credential store and the keychain: generic-password items
// addressed by service, account and access group, never synchronisable, readable after the
// first unlock on this device only; keychain statuses become store errors in one place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/sso/sso_credential_records.h"
#include "host/storage/keychain.h"
#include "lib/secret/secret.h"

namespace orvane::app {

using SsoKeychainQuery = host::storage::KeychainQuery;

class SsoCredentialKeychain {
 public:
  virtual ~SsoCredentialKeychain() = default;
  // The item's bytes, or nothing when no item matches.
  virtual SsoResult<std::optional<secret::Bytes>> copyMatching(const SsoKeychainQuery& query) = 0;
  virtual SsoResult<void> add(const SsoKeychainQuery& query, std::span<const std::uint8_t> data,
                              std::string_view accessible) = 0;
  virtual SsoResult<void> update(const SsoKeychainQuery& query,
                                 std::span<const std::uint8_t> data) = 0;
  virtual SsoResult<void> deleteItem(const SsoKeychainQuery& query) = 0;
};

// Over the host keychain (on this platform the per-user item files).
class SecuritySsoCredentialKeychain final : public SsoCredentialKeychain {
 public:
  explicit SecuritySsoCredentialKeychain(std::shared_ptr<host::storage::Keychain> keychain)
      : keychain_(std::move(keychain)) {}

  static SsoResult<void> check(std::int32_t status);

  SsoResult<std::optional<secret::Bytes>> copyMatching(const SsoKeychainQuery& query) override;
  SsoResult<void> add(const SsoKeychainQuery& query, std::span<const std::uint8_t> data,
                      std::string_view accessible) override;
  SsoResult<void> update(const SsoKeychainQuery& query,
                         std::span<const std::uint8_t> data) override;
  SsoResult<void> deleteItem(const SsoKeychainQuery& query) override;

 private:
  std::shared_ptr<host::storage::Keychain> keychain_;
};

// The store's primitives on its three items: one service and access group, an account each.
class SsoKeychainItems {
 public:
  SsoKeychainItems(std::shared_ptr<SsoCredentialKeychain> backend, std::string service,
                   std::string accessGroup)
      : backend_(std::move(backend)), service_(std::move(service)),
        accessGroup_(std::move(accessGroup)) {}

  SsoKeychainQuery query(std::string_view account) const;
  SsoResult<std::optional<secret::Bytes>> readData(std::string_view account);
  // unexpectedStatus -25299 when the item exists.
  SsoResult<void> addData(std::span<const std::uint8_t> data, std::string_view account);
  SsoResult<void> upsertData(std::span<const std::uint8_t> data, std::string_view account);
  // A missing item counts as deleted.
  SsoResult<void> deleteData(std::string_view account);
  // True when the item held exactly `data` and was deleted.
  SsoResult<bool> deleteDataIfEqual(std::span<const std::uint8_t> data, std::string_view account);

 private:
  std::shared_ptr<SsoCredentialKeychain> backend_;
  std::string service_;
  std::string accessGroup_;
};

}  // namespace orvane::app
