// The one error type of the core API: 36 cases whose order is the wire index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/api_types.h"
#include "core/base/orvane_error_case.h"

namespace orvane {

class OrvaneError {
 public:
  // The cases are generated from the interface description, as the other side's are.
  using Case = OrvaneErrorCase;
  static constexpr std::int32_t kCaseCount = kOrvaneErrorCaseCount;

  // A case without payload. The six text cases and StorageMigration have their own makers.
  explicit OrvaneError(Case kind);

  static OrvaneError Configuration(std::string message);
  static OrvaneError Authentication(std::string message);
  static OrvaneError Management(std::string message);
  static OrvaneError Signal(std::string message);
  static OrvaneError Platform(std::string message);
  static OrvaneError Session(std::string message);
  static OrvaneError StorageMigration(state_namespace::StorageMigrationReason reason);
  static OrvaneError Panic() { return OrvaneError(Case::Panic); }

  Case kind() const { return kind_; }
  std::int32_t index() const { return static_cast<std::int32_t>(kind_); }
  // The payload text of the six text cases; empty for the others.
  const std::string& message() const { return message_; }
  std::optional<state_namespace::StorageMigrationReason> reason() const { return reason_; }

  // The text that crosses the boundary as the error's message.
  std::string display() const;
  // The case with its payload, for the core's own logs.
  std::string debug() const;

  bool operator==(const OrvaneError&) const = default;

 private:
  OrvaneError(Case kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Case kind_;
  std::string message_;
  std::optional<state_namespace::StorageMigrationReason> reason_;
};

std::string_view case_name(OrvaneError::Case kind);
bool carries_message(OrvaneError::Case kind);

}  // namespace orvane
