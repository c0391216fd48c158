// Generic-password items of the keychain, kept per user and access group as 0600 files in 0700
// folders under `<state>/users/<uid>/keychain/<access group>/`, each named by the SHA-256 of its
// service and account. The backend answers with the platform's status codes, so the adapter
// above maps them exactly as it would the platform's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "host/storage/host_roots.h"

namespace orvane::host::storage {

namespace keychain_status {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t param = -50;
inline constexpr std::int32_t io = -36;
inline constexpr std::int32_t duplicate_item = -25299;
inline constexpr std::int32_t item_not_found = -25300;
inline constexpr std::int32_t decode = -26275;
}  // namespace keychain_status

struct KeychainQuery {
  std::string service;
  std::string account;
  std::string access_group;
  // Synchronisable items live apart from this device's own; a query sees only its kind.
  bool synchronizable = false;
};

inline constexpr std::string_view kAccessibleAfterFirstUnlockThisDeviceOnly =
    "AfterFirstUnlockThisDeviceOnly";

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's bytes, or item_not_found.
  virtual tl::expected<std::string, std::int32_t> copy_matching(const KeychainQuery& query) = 0;
  // duplicate_item when the item exists.
  virtual std::int32_t add(const KeychainQuery& query, std::string_view data,
                           std::string_view accessible) = 0;
  // Replaces the bytes and keeps the accessibility; item_not_found when absent.
  virtual std::int32_t update(const KeychainQuery& query, std::string_view data) = 0;
  // item_not_found when absent.
  virtual std::int32_t remove(const KeychainQuery& query) = 0;
};

class FileKeychain final : public Keychain {
 public:
  FileKeychain(const HostRoots& roots, uid_t user);
  static FileKeychain for_current_user();

  tl::expected<std::string, std::int32_t> copy_matching(const KeychainQuery& query) override;
  std::int32_t add(const KeychainQuery& query, std::string_view data,
                   std::string_view accessible) override;
  std::int32_t update(const KeychainQuery& query, std::string_view data) override;
  std::int32_t remove(const KeychainQuery& query) override;

  // The item's file (it need not exist); empty for a query that cannot name one.
  std::filesystem::path item_path(const KeychainQuery& query) const;
  // The accessibility an item was added with.
  tl::expected<std::string, std::int32_t> accessibility(const KeychainQuery& query);

 private:
  std::filesystem::path base_;
};

}  // namespace orvane::host::storage
