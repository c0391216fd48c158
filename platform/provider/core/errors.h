// The errors that cross the provider's interfaces, and their one mapping to the (code, message)
// pair that replies and start errors carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvane::provider {

// A failure of the core, by the case name of its error and the message the core formatted.
struct CoreError {
  std::string caseName;
  std::string message;
  friend bool operator==(const CoreError&, const CoreError&) = default;
};

// The orchestrator's own refusals.
struct CoreAdapterError {
  enum class Kind { notImplemented, noActiveSession, noActiveTenant, busy };
  Kind kind = Kind::noActiveSession;
  std::string text;  // notImplemented only
  static CoreAdapterError noActiveSession() { return {Kind::noActiveSession, {}}; }
  friend bool operator==(const CoreAdapterError&, const CoreAdapterError&) = default;
};

struct SsoStoreError {
  enum class Kind {
    absent,
    lifecycleMismatch,
    generationMismatch,
    highWaterRollback,
    fenceStale,
    corruptRecord,
    oversize,
    ioFailure,
    lockUnavailable,
  };
  Kind kind = Kind::ioFailure;
  // Fixed text; never bytes, digests or paths.
  std::string_view text() const;
  friend bool operator==(const SsoStoreError&, const SsoStoreError&) = default;
};

// The waiting task was cancelled.
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};

// A selection worker found that its request no longer owns the gate.
struct SelectionRetired {
  friend bool operator==(const SelectionRetired&, const SelectionRetired&) = default;
};

// Anything else, by a fixed description.
struct OtherError {
  std::string description;
  friend bool operator==(const OtherError&, const OtherError&) = default;
};

using Error =
    std::variant<CoreError, CoreAdapterError, SsoStoreError, Cancelled, SelectionRetired, OtherError>;

struct CodeAndMessage {
  std::string code;
  std::string message;
  friend bool operator==(const CodeAndMessage&, const CodeAndMessage&) = default;
};

// Orchestrator refusals give their fixed pairs, core errors their case name and message, and
// everything else "Engine" with its description.
CodeAndMessage errorCodeAndMessage(const Error& error);

// The case name of a core error; none for every other error.
std::optional<std::string> coreCaseName(const Error& error);

}  // namespace orvane::provider
