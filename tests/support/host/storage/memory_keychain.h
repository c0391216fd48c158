// The keychain in memory, for tests of code above it: the same statuses as the file keychain,
// and a status a test can force on the next calls (an unavailable keychain, a missing
// entitlement).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "host/storage/keychain.h"

namespace orvane::host::storage::fakes {

// Answers keychain calls from a locked map whose key is built from four query fields. Each
// operation looks at the forced status first, and while one is set it returns that status without
// reading or changing the items. Otherwise the result of the map operation is turned into a
// keychain status.
class MemoryKeychain final : public Keychain {
 public:
  tl::expected<std::string, std::int32_t> copy_matching(const KeychainQuery& q) override {
    std::lock_guard lock(mutex_);
    if (forced_) return tl::unexpected(*forced_);
    auto it = items_.find(key(q));
    if (it == items_.end()) return tl::unexpected(keychain_status::item_not_found);
    return it->second.second;
  }
  std::int32_t add(const KeychainQuery& q, std::string_view data,
                   std::string_view accessible) override {
    std::lock_guard lock(mutex_);
    if (forced_) return *forced_;
    // try_emplace leaves an existing item as it was, so a second add with the same key reports
    // duplicate_item and keeps the first bytes.
    auto [it, added] = items_.try_emplace(key(q), std::string(accessible), std::string(data));
    return added ? keychain_status::success : keychain_status::duplicate_item;
  }
  std::int32_t update(const KeychainQuery& q, std::string_view data) override {
    std::lock_guard lock(mutex_);
    if (forced_) return *forced_;
    auto it = items_.find(key(q));
    if (it == items_.end()) return keychain_status::item_not_found;
    // Only the bytes change; the accessibility given to add stays.
    it->second.second = std::string(data);
    return keychain_status::success;
  }
  std::int32_t remove(const KeychainQuery& q) override {
    std::lock_guard lock(mutex_);
    if (forced_) return *forced_;
    return items_.erase(key(q)) ? keychain_status::success : keychain_status::item_not_found;
  }

  // The status applies to every later call until it is replaced; passing nullopt brings the stored
  // items back.
  void force_status(std::optional<std::int32_t> status) {
    std::lock_guard lock(mutex_);
    forced_ = status;
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string, bool>;
  static Key key(const KeychainQuery& q) {
    // Two queries that differ only in synchronizable name two separate items.
    return {q.access_group, q.service, q.account, q.synchronizable};
  }
  std::mutex mutex_;
  std::optional<std::int32_t> forced_;
  std::map<Key, std::pair<std::string, std::string>> items_;  // accessibility, bytes
};

}  // namespace orvane::host::storage::fakes
