/*
 * Carries credential reads and writes from account names down to the host keychain and turns its
 * statuses into store errors. One layer builds a query from a fixed service and access group plus
 * an account; the layer below runs it and maps the status. Item-not-found and duplicate-item come
 * up from writes as unexpected statuses with their number kept, and the upper layer matches on
 * those numbers to choose its next step.
 */
#include "app/sso/sso_credential_keychain.h"

namespace orvane::app {

namespace st = host::storage::keychain_status;
using Kind = SsoStoreError::Kind;

namespace {
constexpr std::int32_t kMissingEntitlement = -34018;
constexpr std::int32_t kInteractionNotAllowed = -25308;
constexpr std::int32_t kNoSuchKeychain = -25291;

std::string_view asText(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

bool isStatus(const SsoStoreError& e, std::int32_t status) {
  return e == SsoStoreError::unexpected(status);
}
}  // namespace

// Several statuses can share one kind: an interaction refusal and an absent keychain both read as
// temporarily unavailable, so a caller cannot tell them apart.
SsoResult<void> SecuritySsoCredentialKeychain::check(std::int32_t status) {
  switch (status) {
    case st::success:
      return {};
    case kMissingEntitlement:
      return ssoFailure(Kind::missingEntitlement);
    case kInteractionNotAllowed:
    case kNoSuchKeychain:
      return ssoFailure(Kind::temporarilyUnavailable);
    default:
      // Item-not-found and duplicate-item end here with their code intact. upsertData and
      // deleteData compare against exactly this error, so giving either status its own kind would
      // break them.
      return tl::unexpected(SsoStoreError::unexpected(status));
  }
}

SsoResult<std::optional<secret::Bytes>> SecuritySsoCredentialKeychain::copyMatching(
    const SsoKeychainQuery& query) {
  auto found = keychain_->copy_matching(query);
  if (!found) {
    if (found.error() == st::item_not_found) return std::nullopt;
    if (auto checked = check(found.error()); !checked) return tl::unexpected(checked.error());
    // An error that carries the success status passes check, so it is turned into a failure here
    // instead of looking like a missing item.
    return ssoFailure(Kind::corruptCredential);
  }
  secret::Bytes bytes(asBytesView(*found));
  // The keychain's own copy is overwritten once its bytes are in the secret buffer, so the
  // credential does not linger in that string.
  secret::wipe(found->data(), found->size());
  return std::optional<secret::Bytes>(std::move(bytes));
}

SsoResult<void> SecuritySsoCredentialKeychain::add(const SsoKeychainQuery& query,
                                                   std::span<const std::uint8_t> data,
                                                   std::string_view accessible) {
  return check(keychain_->add(query, asText(data), accessible));
}

SsoResult<void> SecuritySsoCredentialKeychain::update(const SsoKeychainQuery& query,
                                                      std::span<const std::uint8_t> data) {
  return check(keychain_->update(query, asText(data)));
}

SsoResult<void> SecuritySsoCredentialKeychain::deleteItem(const SsoKeychainQuery& query) {
  return check(keychain_->remove(query));
}

SsoKeychainQuery SsoKeychainItems::query(std::string_view account) const {
  return SsoKeychainQuery{service_, std::string(account), accessGroup_, false};
}

SsoResult<std::optional<secret::Bytes>> SsoKeychainItems::readData(std::string_view account) {
  return backend_->copyMatching(query(account));
}

SsoResult<void> SsoKeychainItems::addData(std::span<const std::uint8_t> data,
                                          std::string_view account) {
  return backend_->add(query(account), data, host::storage::kAccessibleAfterFirstUnlockThisDeviceOnly);
}

SsoResult<void> SsoKeychainItems::upsertData(std::span<const std::uint8_t> data,
                                             std::string_view account) {
  auto updated = backend_->update(query(account), data);
  // Not-found is the one update error that leads to an add; other failures go straight back to the
  // caller.
  if (updated || !isStatus(updated.error(), st::item_not_found)) return updated;
  auto added = addData(data, account);
  if (added || !isStatus(added.error(), st::duplicate_item)) return added;
  // Another writer created the item between the two calls: ours replaces it.
  return backend_->update(query(account), data);
}

SsoResult<void> SsoKeychainItems::deleteData(std::string_view account) {
  auto deleted = backend_->deleteItem(query(account));
  if (!deleted && isStatus(deleted.error(), st::item_not_found)) return {};
  return deleted;
}

// A missing item and differing bytes both give false, while a failed read or delete gives an
// error. An item that vanishes after the comparison still gives true, because deleteData accepts
// not-found.
SsoResult<bool> SsoKeychainItems::deleteDataIfEqual(std::span<const std::uint8_t> data,
                                                    std::string_view account) {
  auto current = readData(account);
  if (!current) return tl::unexpected(current.error());
  if (!*current || !secret::equal((*current)->span(), data)) return false;
  if (auto deleted = deleteData(account); !deleted) return tl::unexpected(deleted.error());
  return true;
}

}  // namespace orvane::app
