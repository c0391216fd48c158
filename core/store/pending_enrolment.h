// Durable records of staged tenant enrolments, one per operation id, replaced by a small receipt
// once the operation's profile is committed, so that a repeated request is recognised as done.
// Every operation here runs with the tenant store's lock held by its caller; `dir` is the store's
// "tenants" directory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/store/json_io.h"
#include "lib/secret/secret.h"

namespace orvane::store {

enum class EnrolmentPhase { PreparedBeforeRegister, RegisterDispatched, OwnerVerifiedRegisterSucceeded };

// "preparedBeforeRegister", "registerDispatched" or "ownerVerifiedRegisterSucceeded".
std::string_view phase_name(EnrolmentPhase phase);

using Uint128 = unsigned __int128;

struct PendingEnrolment {
  std::string operation_id;
  std::string fingerprint;
  std::string target_account_id;
  std::string display_name;
  std::string authority_digest;
  std::string owner_digest;
  Uint128 selection_generation = 0;
  std::uint64_t selection_id = 0;
  secret::String private_key;
  bool legacy_origin = false;
  EnrolmentPhase phase = EnrolmentPhase::PreparedBeforeRegister;

  friend bool operator==(const PendingEnrolment&, const PendingEnrolment&) = default;
};

// "PendingEnrolment { phase: RegisterDispatched, operation_id: <redacted>, binding: <redacted>,
// target: <redacted>, private_key: <redacted> }".
std::string log_form(const PendingEnrolment& record);

struct EnrolmentReceipt {
  std::string fingerprint;
  std::string target_account_id;
  std::string owner_digest;
  bool legacy_origin = false;
  friend bool operator==(const EnrolmentReceipt&, const EnrolmentReceipt&) = default;
};

struct OperationLookup {
  enum class Kind { NotFound, Pending, Receipt };
  Kind kind = Kind::NotFound;
  std::optional<PendingEnrolment> pending;
  std::optional<EnrolmentReceipt> receipt;

  static OperationLookup not_found() { return {}; }
  static OperationLookup of(PendingEnrolment record) {
    return {Kind::Pending, std::move(record), std::nullopt};
  }
  static OperationLookup of(EnrolmentReceipt receipt) {
    return {Kind::Receipt, std::nullopt, std::move(receipt)};
  }
  friend bool operator==(const OperationLookup&, const OperationLookup&) = default;
};

namespace pending_enrolment {

// I/O: a file or directory operation failed. Unreadable: a record or receipt that is not valid,
// sits under another operation's name or contradicts what it must agree with. Conflict: the
// operation id or another operation contradicts the inputs.
enum class RecordError { Io, Unreadable, Conflict };

std::filesystem::path per_op_pending_path(const std::filesystem::path& dir,
                                          std::string_view operation_id);
std::filesystem::path receipt_path(const std::filesystem::path& dir, std::string_view operation_id);
std::filesystem::path singleton_path(const std::filesystem::path& dir);

std::string bytes_hex(const std::array<std::uint8_t, 32>& digest);
std::string authority_digest(std::string_view authority);

// Decimal digits with at most one leading '+', up to 2^128 - 1.
std::optional<Uint128> parse_generation(std::string_view text);
std::string generation_text(Uint128 value);

tl::expected<void, RecordError> ensure_pending_dir(const std::filesystem::path& dir);
tl::expected<std::optional<json_io::Json>, RecordError> read_json_optional(
    const std::filesystem::path& path);
tl::expected<PendingEnrolment, RecordError> parse_pending(json_io::Json& value);
tl::expected<EnrolmentReceipt, RecordError> parse_receipt(const json_io::Json& value);
std::optional<std::string> serialize_pending(const PendingEnrolment& record);
bool path_hash_matches(std::string_view operation_id, const std::filesystem::path& path);
bool bindings_agree(const PendingEnrolment& a, const PendingEnrolment& b);

tl::expected<void, RecordError> write_per_op_pending(const std::filesystem::path& dir,
                                                     const PendingEnrolment& record);
tl::expected<void, RecordError> remove_per_op_pending(const std::filesystem::path& dir,
                                                      std::string_view operation_id);
tl::expected<void, RecordError> remove_singleton(const std::filesystem::path& dir);
tl::expected<void, RecordError> remove_singleton_if_matches(const std::filesystem::path& dir,
                                                            std::string_view operation_id);
tl::expected<std::vector<std::pair<std::filesystem::path, PendingEnrolment>>, RecordError>
scan_pending_records(const std::filesystem::path& dir);
tl::expected<void, RecordError> migrate_singleton_locked(const std::filesystem::path& dir);
tl::expected<OperationLookup, RecordError> lookup_after_migration(const std::filesystem::path& dir,
                                                                  std::string_view operation_id);
tl::expected<OperationLookup, RecordError> lookup(const std::filesystem::path& dir,
                                                  std::string_view operation_id);
tl::expected<void, RecordError> publish_receipt_and_clear(const std::filesystem::path& dir,
                                                          const PendingEnrolment& record);

}  // namespace pending_enrolment
}  // namespace orvane::store
