// The names of every route-selection artifact, built by appending text to the namespace's base.
// A tuple whose names would not fit a file name takes a fixed-length form of the same family, so
// that a long authority or account id never blocks its records for good.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::store::selection_path {

inline constexpr std::string_view kRecordTail = ".route-selection.json";
inline constexpr std::string_view kMigrationTail = ".route-selection.migration.json";
inline constexpr std::string_view kArchiveMarker = ".route-selection.json.invalid-";
inline constexpr std::size_t kArchiveTailLength = 46;
// ".tmp." + a process id of up to 7 digits + "." + a 64-bit sequence number.
inline constexpr std::size_t kLongestTemporarySuffix = 33;
inline constexpr std::size_t kMaxFileName = 255;

// Two lowercase hex digits per byte.
std::string hex_encode(std::string_view text);

// base + [".tenant." + hex(account)] + ".route-selection.json", on the path itself.
std::filesystem::path selection_state_path(const std::filesystem::path& base,
                                           std::string_view account_id);

// base + ".endpoint." + hex(authority).
std::string endpoint_scoped_base(std::string_view base_text, std::string_view authority);

// 46 bytes: ".route-selection.json.invalid-" and 16 lowercase hex digits.
bool is_archive_tail(std::string_view tail);

// The final-name stem of a tuple's endpoint-scoped family (its canonical record, migration record
// and their archives): base name + ".endpoint." + hex(authority) + [".tenant." + hex(account)],
// or, when the migration record's name with the longest temporary suffix would pass 255 bytes,
// base name + ".endpoint-sha256." + sha256(authority) + [".tenant-sha256." + sha256(account)].
std::string scoped_stem(std::string_view base_name, std::string_view authority,
                        std::string_view account_id);

// A name of the endpoint-scoped families of one account, in either form: the endpoint part (the
// hex of an authority, or of its SHA-256 in the fixed form) and what follows the tenant part.
struct ScopedName {
  bool fixed_form = false;
  std::string_view endpoint;
  std::string_view tail;
};
// `name` is base name + an endpoint part + the account's tenant part + a tail the caller checks;
// the endpoint part must be non-empty lowercase hex of even length up to 1,024 characters (64
// in the fixed form).
std::optional<ScopedName> split_scoped_name(std::string_view name, std::string_view base_name,
                                            std::string_view account_id,
                                            std::string_view required_tail = {});

// Lowercase hex of even length, 1 to 1,024 characters.
bool is_endpoint_hex(std::string_view text);

}  // namespace orvane::store::selection_path
