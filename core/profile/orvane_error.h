// The part of the core API's single error type that the profile and the preferences raise. The
// client facade owns the full type; these kinds, texts and display forms are the ones it carries.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace orvane::profile {

enum class StorageMigrationReason {
  AmbiguousScope,
  ConflictingRecords,
  InvalidData,
  StaleInspection,
  IoFailure,
};

// "AmbiguousScope" and its like: the reason's name, as the error's display shows it.
std::string_view reason_name(StorageMigrationReason reason);

struct OrvaneError {
  enum class Kind { Configuration, StorageMigration, Panic };

  Kind kind = Kind::Configuration;
  // The fixed English text of a `Configuration` error; never a path, key or endpoint.
  std::string text;
  StorageMigrationReason reason = StorageMigrationReason::InvalidData;

  static OrvaneError configuration(std::string_view text) {
    return {Kind::Configuration, std::string(text), {}};
  }
  static OrvaneError storage_migration(StorageMigrationReason reason) {
    return {Kind::StorageMigration, {}, reason};
  }
  static OrvaneError panic() { return {Kind::Panic, {}, {}}; }

  // "invalid configuration: {text}", the reason's name, or the contained-panic sentence.
  std::string display() const;

  friend bool operator==(const OrvaneError&, const OrvaneError&) = default;
};

std::ostream& operator<<(std::ostream& os, const OrvaneError& error);

// The configuration texts of the profile, the preferences and the URL values.
namespace texts {
inline constexpr std::string_view kMalformed = "profile configuration is malformed";
inline constexpr std::string_view kInvalid = "profile configuration is invalid";
inline constexpr std::string_view kUnreadable = "profile configuration could not be read";
inline constexpr std::string_view kUnencodable = "profile configuration could not be encoded";
inline constexpr std::string_view kUnwritable = "profile configuration could not be written";
inline constexpr std::string_view kInvalidType = "stored preference has an invalid JSON type";
inline constexpr std::string_view kInvalidEndpoint = "endpoint preference is invalid";
inline constexpr std::string_view kStateUnavailable = "preference state is unavailable";
inline constexpr std::string_view kIdentityEncoding =
    "profile device identity has an invalid encoding";
inline constexpr std::string_view kIdentityMissing = "profile device identity is not initialized";
inline constexpr std::string_view kPreSharedKeyEncoding =
    "committed pre-shared key has an invalid encoding";
inline constexpr std::string_view kManagementMissing = "committed management preference is missing";
inline constexpr std::string_view kAccountIdType = "profile SelectedAccountID has an invalid type";
inline constexpr std::string_view kStateBaseRequired = "state base path is required";
inline constexpr std::string_view kStateBaseInvalid = "state base path is invalid";
inline constexpr std::string_view kStateBaseUnavailable = "state base directory is unavailable";
inline constexpr std::string_view kChoiceNotPermitted =
    "migration choice is not permitted for this inspection";
}  // namespace texts

}  // namespace orvane::profile
