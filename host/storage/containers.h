// The provider's own container and the property-list files of user defaults.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "host/storage/app_groups.h"
#include "host/storage/host_roots.h"
#include "host/storage/property_value.h"

namespace orvane::host::storage {

// `<state>/orvane-desktop`, created 0700: the provider's configuration, tenants and sign-in files.
tl::expected<std::filesystem::path, std::error_code> provider_container(const HostRoots& roots);
// The same folder's path, made by nothing: for a question that must leave the state as it is.
std::filesystem::path provider_container_path(const HostRoots& roots);

// A defaults domain as one file of typed values. Every call reads the file, so writes of other
// processes show at once; writers are serialised by a lock file beside it.
class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}
  // `<state>/users/<uid>/defaults/<domain>.json`.
  static std::optional<UserDefaults> standard(const HostRoots& roots, uid_t user,
                                              std::string_view domain);
  // The app-group suite inside the group's container; none for an unprovisioned group.
  static std::optional<UserDefaults> suite(const AppGroupContainers& groups,
                                           std::string_view group_id);

  // Missing file or key: nothing. An unreadable file reads as empty.
  std::optional<PropertyValue> value(std::string_view key) const;
  PropertyDictionary dictionary() const;
  tl::expected<void, std::error_code> set(std::string_view key, PropertyValue value);
  tl::expected<void, std::error_code> remove(std::string_view key);

  const std::filesystem::path& file() const { return file_; }

 private:
  template <typename Change>
  tl::expected<void, std::error_code> modify(Change change);
  std::filesystem::path file_;
};

}  // namespace orvane::host::storage
