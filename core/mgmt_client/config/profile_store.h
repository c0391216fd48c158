// Several named configuration profiles under one base directory: one configuration file per
// profile, one state file per profile name and a pointer to the active profile.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "core/mgmt_client/config/config_error.h"
#include "core/mgmt_client/config/opaque_config.h"

namespace orvane::mgmt_client::config {

struct ActiveProfile {
  std::string name;
  std::string username;  // ignored for the default profile

  static ActiveProfile default_profile() { return {"default", ""}; }
  tl::expected<void, ConfigError> validate() const;
  friend bool operator==(const ActiveProfile&, const ActiveProfile&) = default;
};

struct ProfileState {
  std::string email;
  friend bool operator==(const ProfileState&, const ProfileState&) = default;
};

// `ProfileState { email: "[redacted]" }`: the address is never shown.
std::ostream& operator<<(std::ostream& os, const ProfileState& state);

class ProfileStore {
 public:
  explicit ProfileStore(std::filesystem::path base_dir) : base_dir_(std::move(base_dir)) {}

  const std::filesystem::path& base_dir() const { return base_dir_; }

  tl::expected<std::filesystem::path, ConfigError> profile_path(const ActiveProfile& profile) const;
  tl::expected<std::filesystem::path, ConfigError> profile_state_path(
      const ActiveProfile& profile) const;
  std::filesystem::path active_profile_path() const;

  tl::expected<OpaqueConfig, ConfigError> read_profile(const ActiveProfile& profile) const;
  // Merges into the existing file, as every configuration write does.
  tl::expected<void, ConfigError> write_profile(const ActiveProfile& profile,
                                                const OpaqueConfig& config) const;
  tl::expected<ProfileState, ConfigError> read_profile_state(const ActiveProfile& profile) const;
  // Replaces the whole state file.
  tl::expected<void, ConfigError> write_profile_state(const ActiveProfile& profile,
                                                      const ProfileState& state) const;
  // A missing pointer file reads as the default profile.
  tl::expected<ActiveProfile, ConfigError> read_active_profile() const;
  tl::expected<void, ConfigError> write_active_profile(const ActiveProfile& profile) const;
  tl::expected<std::pair<ActiveProfile, OpaqueConfig>, ConfigError> read_active_config() const;
  tl::expected<void, ConfigError> write_active_config(const OpaqueConfig& config) const;

 private:
  std::filesystem::path base_dir_;
};

}  // namespace orvane::mgmt_client::config
