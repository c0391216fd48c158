/*
 * Maps profiles to files below one base directory and reads and writes them. A profile is
 * validated before its name goes into a path, and one read from the pointer file passes the same
 * check. Configurations travel as OpaqueConfig documents and are merged on write, while the state
 * and pointer files are small records that decode_record reads and replace_file overwrites whole.
 * The active-config calls first resolve the pointer and then work on the profile it names.
 */
#include "core/mgmt_client/config/profile_store.h"

#include <array>
#include <ostream>

#include <nlohmann/json.hpp>

#include "core/mgmt_client/config/exact_file.h"
#include "lib/files/files.h"

namespace orvane::mgmt_client::config {
namespace fs = std::filesystem;

namespace {

// default_profile() and the file name in profile_path spell this name out again; all three have to
// agree.
constexpr std::string_view kDefaultName = "default";
constexpr std::string_view kActiveProfileFile = "active_profile.json";

// Reads the named text fields of a record stored as an object (other members ignored) or as an
// array holding exactly the fields in order.
template <std::size_t N>
tl::expected<std::array<std::string, N>, ConfigError> decode_record(
    std::string_view bytes, std::string_view record, const std::array<std::string_view, N>& names) {
  auto parsed = parse_json(bytes);
  if (!parsed) return tl::unexpected(ConfigError::json(parsed.error().message()));
  std::array<std::string, N> out;
  const std::string expected = "expected struct " + std::string(record);
  if (parsed->is_array()) {
    // In the array form the position decides the field, so the order of names is part of the
    // format: for name and username, ["work", "ann"] gives name work and username ann, while one
    // or three elements are refused.
    if (parsed->size() != N) {
      return tl::unexpected(ConfigError::json("invalid length " + std::to_string(parsed->size()) +
                                              ", " + expected + " with " + std::to_string(N) +
                                              " elements"));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!(*parsed)[i].is_string()) {
        return tl::unexpected(ConfigError::json("invalid type for field `" + std::string(names[i]) +
                                                "`, expected a string"));
      }
      out[i] = (*parsed)[i].template get<std::string>();
    }
    return out;
  }
  if (!parsed->is_object()) return tl::unexpected(ConfigError::json("invalid type, " + expected));
  // Each named field must be present, even a username that the default profile then ignores. The
  // messages built here carry field names, not values.
  for (std::size_t i = 0; i < N; ++i) {
    auto found = parsed->find(std::string(names[i]));
    if (found == parsed->end()) {
      return tl::unexpected(ConfigError::json("missing field `" + std::string(names[i]) + "`"));
    }
    if (!found->is_string()) {
      return tl::unexpected(ConfigError::json("invalid type for field `" + std::string(names[i]) +
                                              "`, expected a string"));
    }
    out[i] = found->template get<std::string>();
  }
  return out;
}

tl::expected<void, ConfigError> replace_file(const fs::path& path, const Json& record) {
  // Serialised first, so a record that cannot be written as JSON fails before the file is opened.
  auto bytes = write_json(record);
  if (!bytes) return tl::unexpected(ConfigError::json(bytes.error().message()));
  auto transaction = ExactFile::open(path).transaction();
  return transaction.write_bytes(*bytes);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ProfileState&) {
  return os << "ProfileState { email: \"[redacted]\" }";
}

// The name becomes part of a file name, so even the default one passes the character check. Its
// username is not checked, as no path uses it. For other profiles only success counts here;
// profile_path sanitises again to get the text.
tl::expected<void, ConfigError> ActiveProfile::validate() const {
  if (name.empty() || !only_name_characters(name)) {
    return tl::unexpected(ConfigError::invalid_name("profile name"));
  }
  if (name != kDefaultName) {
    if (auto sanitized = sanitized_username(username); !sanitized) {
      return tl::unexpected(sanitized.error());
    }
  }
  return {};
}

// A profile named work whose username sanitises to ann maps to ann/work.json under the base
// directory; the default profile maps to default.json there, whatever its username.
tl::expected<fs::path, ConfigError> ProfileStore::profile_path(const ActiveProfile& profile) const {
  if (auto valid = profile.validate(); !valid) return tl::unexpected(valid.error());
  if (profile.name == kDefaultName) return base_dir_ / "default.json";
  auto user = sanitized_username(profile.username);
  if (!user) return tl::unexpected(user.error());
  return base_dir_ / *user / (profile.name + ".json");
}

tl::expected<fs::path, ConfigError> ProfileStore::profile_state_path(
    const ActiveProfile& profile) const {
  if (auto valid = profile.validate(); !valid) return tl::unexpected(valid.error());
  // The username does not enter this path: work gives work.state.json and default gives
  // default.state.json, both directly in the base directory.
  return base_dir_ / (profile.name + ".state.json");
}

fs::path ProfileStore::active_profile_path() const {
  return base_dir_ / kActiveProfileFile;
}

tl::expected<OpaqueConfig, ConfigError> ProfileStore::read_profile(
    const ActiveProfile& profile) const {
  auto path = profile_path(profile);
  if (!path) return tl::unexpected(path.error());
  // read_file keeps the snapshot that lets a later write_profile merge only the caller's changes.
  // A missing file is an error here, unlike a missing pointer file.
  return OpaqueConfig::read_file(*path);
}

tl::expected<void, ConfigError> ProfileStore::write_profile(const ActiveProfile& profile,
                                                            const OpaqueConfig& config) const {
  auto path = profile_path(profile);
  if (!path) return tl::unexpected(path.error());
  auto transaction = ExactFile::open(*path).transaction();
  // Hands over the document rather than its bytes, since a merge needs the record of set keys,
  // which to_vec leaves out.
  return transaction.write(config);
}

tl::expected<ProfileState, ConfigError> ProfileStore::read_profile_state(
    const ActiveProfile& profile) const {
  auto path = profile_state_path(profile);
  if (!path) return tl::unexpected(path.error());
  auto bytes = files::read_capped(*path, kMaxConfigFileBytes);
  if (!bytes) return tl::unexpected(ConfigError::io(*path, bytes.error().message()));
  auto fields = decode_record<1>(*bytes, "ProfileState", {"email"});
  if (!fields) return tl::unexpected(fields.error());
  return ProfileState{std::move((*fields)[0])};
}

tl::expected<void, ConfigError> ProfileStore::write_profile_state(const ActiveProfile& profile,
                                                                  const ProfileState& state) const {
  auto path = profile_state_path(profile);
  if (!path) return tl::unexpected(path.error());
  Json record = Json::object();
  record["email"] = state.email;
  return replace_file(*path, record);
}

tl::expected<ActiveProfile, ConfigError> ProfileStore::read_active_profile() const {
  const fs::path path = active_profile_path();
  auto bytes = files::read_capped(path, kMaxConfigFileBytes);
  if (!bytes) {
    // Only absence means the default profile. Other read failures are reported, so an unreadable
    // pointer does not silently switch the profile; an empty file fails later, in the JSON reader.
    if (bytes.error().kind == files::Error::Kind::NotFound) return ActiveProfile::default_profile();
    return tl::unexpected(ConfigError::io(path, bytes.error().message()));
  }
  auto fields = decode_record<2>(*bytes, "ActiveProfile", {"name", "username"});
  if (!fields) return tl::unexpected(fields.error());
  ActiveProfile profile{std::move((*fields)[0]), std::move((*fields)[1])};
  if (auto valid = profile.validate(); !valid) return tl::unexpected(valid.error());
  return profile;
}

tl::expected<void, ConfigError> ProfileStore::write_active_profile(
    const ActiveProfile& profile) const {
  // Refuses what read_active_profile would refuse later. The username is stored as given;
  // profile_path sanitises it at each use.
  if (auto valid = profile.validate(); !valid) return tl::unexpected(valid.error());
  Json record = Json::object();
  record["name"] = profile.name;
  record["username"] = profile.username;
  return replace_file(active_profile_path(), record);
}

tl::expected<std::pair<ActiveProfile, OpaqueConfig>, ConfigError> ProfileStore::read_active_config()
    const {
  auto active = read_active_profile();
  if (!active) return tl::unexpected(active.error());
  auto config = read_profile(*active);
  if (!config) return tl::unexpected(config.error());
  // The profile comes back with its configuration so that a caller can write to the same one
  // through write_profile; write_active_config reads the pointer anew and follows a switch made in
  // between.
  return std::make_pair(std::move(*active), std::move(*config));
}

tl::expected<void, ConfigError> ProfileStore::write_active_config(
    const OpaqueConfig& config) const {
  auto active = read_active_profile();
  if (!active) return tl::unexpected(active.error());
  return write_profile(*active, config);
}

}  // namespace orvane::mgmt_client::config
