// A tenant transition: its request, its vocabulary, its status snapshots and terminal record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contract/codec.h"
#include "contract/enum_text.h"
#include "contract/uuid.h"

namespace orvane::contract {

// Describes one tenant transition as plain values: the request that starts it, the progress and
// phase reported while it runs, and the envelope that closes it. Request, snapshot and envelope
// each carry an operation id, which lets separately received records be matched. A snapshot embeds
// its progress and, once there is one, its terminal envelope. Enums travel as the texts in the
// EnumText tables, except checkpoints, which travel as integers. Building these values does not
// validate them, so the consistency tests are separate calls.
enum class TenantTransitionMechanism { reuseEnrolled, reactivateEnrolled, stageEnrolment };
enum class TenantTransitionProvenance { inAppSwitch, silentJoin, acceptedCaseC, initialSignIn };
enum class TargetEnrolmentDisposition { reusedEnrolled, stagedEnrolment };
enum class TenantTransitionPhase {
  running,
  cancelling,
  activeTenantCommitIndeterminate,
  terminal,
  physicalStabilizationIndeterminate,
};
enum class TenantTransitionFailure {
  sessionExpired,
  staleSelection,
  busy,
  notEnrolled,
  registrationRequired,
  accessDenied,
  storageMigrationRequired,
  principalMismatch,
  principalUnavailable,
  readinessFailed,
  sourceRestoreFailed,
  engineFailure,
  tenantMfaRequired,
  tenantMfaSetupRequired,
  tenantSuspended,
  tenantNoActivePlan,
};
enum class TenantTransitionStabilization {
  committedTarget,
  sourceRetained,
  sourceRestoredDisconnected,
  noSourceRetained,
};
enum class TenantTransitionTerminalOutcome { committed, failed, cancelled, reconfirmationRequired };
// `volatile` is a keyword of the language, hence the trailing underscore.
enum class TenantTransitionTerminalPersistence { durable, volatile_ };

// Ordered steps; the values are the wire integers and compare in passing order.
enum class TenantTransitionCheckpoint : std::int64_t {
  accepted = 0,
  sourceReleased = 1,
  targetProfileReady = 2,
  policyVerified = 3,
  dataPlaneConnected = 4,
  pointerCommitted = 5,
};

constexpr std::int64_t rawValue(TenantTransitionCheckpoint checkpoint) {
  return static_cast<std::int64_t>(checkpoint);
}
// Casting any integer to this enum is legal because its underlying type is fixed, so the bounds
// are what keep unnamed values out. A raw 5 becomes pointerCommitted, while -1 and 6 give nullopt.
// The upper bound must grow with the enum.
constexpr std::optional<TenantTransitionCheckpoint> checkpointFromRaw(std::int64_t value) {
  if (value < 0 || value > 5) return std::nullopt;
  return static_cast<TenantTransitionCheckpoint>(value);
}

// Names are tied to enumerators by position alone: "stageEnrolment", third here, belongs to the
// third enumerator. Inserting or reordering on one side only would shift texts onto the wrong
// values; the same holds for the tables that follow.
template <>
struct EnumText<TenantTransitionMechanism> {
  static constexpr std::array<std::string_view, 3> names{"reuseEnrolled", "reactivateEnrolled",
                                                         "stageEnrolment"};
};
template <>
struct EnumText<TenantTransitionProvenance> {
  static constexpr std::array<std::string_view, 4> names{"inAppSwitch", "silentJoin",
                                                         "acceptedCaseC", "initialSignIn"};
};
template <>
struct EnumText<TargetEnrolmentDisposition> {
  static constexpr std::array<std::string_view, 2> names{"reusedEnrolled", "stagedEnrolment"};
};
template <>
struct EnumText<TenantTransitionPhase> {
  static constexpr std::array<std::string_view, 5> names{
      "running", "cancelling", "activeTenantCommitIndeterminate", "terminal",
      "physicalStabilizationIndeterminate"};
};
template <>
struct EnumText<TenantTransitionFailure> {
  // The size is fixed at 16, one name per enumerator. An extra name fails to compile, but a
  // missing one compiles and leaves an empty string_view at the end.
  static constexpr std::array<std::string_view, 16> names{"sessionExpired",
                                                          "staleSelection",
                                                          "busy",
                                                          "notEnrolled",
                                                          "registrationRequired",
                                                          "accessDenied",
                                                          "storageMigrationRequired",
                                                          "principalMismatch",
                                                          "principalUnavailable",
                                                          "readinessFailed",
                                                          "sourceRestoreFailed",
                                                          "engineFailure",
                                                          "tenantMfaRequired",
                                                          "tenantMfaSetupRequired",
                                                          "tenantSuspended",
                                                          "tenantNoActivePlan"};
  // A failure code that a newer peer adds is never a decoding error.
  static constexpr TenantTransitionFailure fallback = TenantTransitionFailure::engineFailure;
};
template <>
struct EnumText<TenantTransitionStabilization> {
  static constexpr std::array<std::string_view, 4> names{
      "committedTarget", "sourceRetained", "sourceRestoredDisconnected", "noSourceRetained"};
};
template <>
struct EnumText<TenantTransitionTerminalOutcome> {
  static constexpr std::array<std::string_view, 4> names{"committed", "failed", "cancelled",
                                                         "reconfirmationRequired"};
};
template <>
struct EnumText<TenantTransitionTerminalPersistence> {
  // The wire text has no underscore, so here it differs from the enumerator's spelling.
  static constexpr std::array<std::string_view, 2> names{"durable", "volatile"};
};

// Texts of these records compare as Unicode strings: canonically equivalent texts are equal.
struct TenantTransitionRequest {
  Uuid operationId;
  std::optional<std::string> selectionId;
  // May be absent. The stranded proof expects the envelope's activeAccountId to equal it.
  std::optional<std::string> sourceAccountId;
  std::string targetAccountId;
  TenantTransitionMechanism mechanism = TenantTransitionMechanism::reuseEnrolled;
  TenantTransitionProvenance provenance = TenantTransitionProvenance::inAppSwitch;
  // Optional for the struct itself, yet the stranded proof refuses a request of acceptedCaseC
  // provenance that lacks it.
  std::optional<Uuid> handoffId;

  // Declared rather than defaulted because std::string compares bytes. An e with acute accent can
  // be one code point (UTF-8 C3 A9) or a plain e plus a combining accent (65 CC 81); a defaulted
  // operator would call those two ids different.
  friend bool operator==(const TenantTransitionRequest&, const TenantTransitionRequest&);
};

struct TenantTransitionProgress {
  std::uint64_t sequence = 0;
  TenantTransitionCheckpoint checkpoint = TenantTransitionCheckpoint::accepted;
  // Both fields count: the same checkpoint under a different sequence is a different progress.
  bool operator==(const TenantTransitionProgress&) const = default;
};

struct TenantTransitionTerminalEnvelope {
  Uuid operationId;
  // A default envelope reads as failed at accepted, so an outcome that was not filled in cannot
  // pass for a commit.
  TenantTransitionTerminalOutcome outcome = TenantTransitionTerminalOutcome::failed;
  TenantTransitionCheckpoint lastCheckpoint = TenantTransitionCheckpoint::accepted;
  std::optional<TargetEnrolmentDisposition> targetDisposition;
  std::optional<TenantTransitionFailure> failure;
  std::string targetAccountId;
  std::optional<std::string> activeAccountId;
  // An empty value equals none of the enumerators, so comparing it with committedTarget gives
  // false.
  std::optional<TenantTransitionStabilization> stabilization;

  // What a terminal record kept by the producer must state.
  bool isWellFormed() const;
  friend bool operator==(const TenantTransitionTerminalEnvelope&,
                         const TenantTransitionTerminalEnvelope&);
};

// Has getters but no setters, so a change of state is expressed by replacing the whole snapshot.
class TenantTransitionStatusSnapshot {
 public:
  // Yields a running transition at accepted with sequence 0, no cancel request and no envelope.
  TenantTransitionStatusSnapshot() = default;
  // Checks nothing; a terminal persistence is kept only together with an envelope.
  TenantTransitionStatusSnapshot(Uuid operationId, TenantTransitionPhase phase,
                                 TenantTransitionProgress progress,
                                 std::optional<TargetEnrolmentDisposition> targetDisposition,
                                 std::optional<TenantTransitionTerminalEnvelope> terminal,
                                 bool cancelRequested,
                                 std::optional<TenantTransitionFailure> originalFailure,
                                 std::optional<TenantTransitionTerminalPersistence> persistence);

  const Uuid& operationId() const { return operationId_; }
  TenantTransitionPhase phase() const { return phase_; }
  const TenantTransitionProgress& progress() const { return progress_; }
  std::optional<TargetEnrolmentDisposition> targetDisposition() const { return targetDisposition_; }
  // Returns a reference into the snapshot, so it must not outlive it, and the optional has to be
  // tested before it is dereferenced.
  const std::optional<TenantTransitionTerminalEnvelope>& terminal() const { return terminal_; }
  bool cancelRequested() const { return cancelRequested_; }
  std::optional<TenantTransitionFailure> originalFailure() const { return originalFailure_; }
  std::optional<TenantTransitionTerminalPersistence> terminalPersistence() const {
    return terminalPersistence_;
  }

  // Whether the terminal evidence hangs together, as every decoded snapshot's does.
  bool hasConsistentTerminalEvidence() const;

  // Members compare with their own operators, so the envelope's account texts still compare as
  // Unicode although this operator is defaulted.
  bool operator==(const TenantTransitionStatusSnapshot&) const = default;

 private:
  Uuid operationId_;
  TenantTransitionPhase phase_ = TenantTransitionPhase::running;
  TenantTransitionProgress progress_;
  std::optional<TargetEnrolmentDisposition> targetDisposition_;
  std::optional<TenantTransitionTerminalEnvelope> terminal_;
  // Kept apart from phase_: the validation of an accepted cancel receipt reads this flag and not
  // the phase.
  bool cancelRequested_ = false;
  std::optional<TenantTransitionFailure> originalFailure_;
  std::optional<TenantTransitionTerminalPersistence> terminalPersistence_;
};

// These come after the EnumText specialisations because a specialisation must be declared before
// the first use that would instantiate it.
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionMechanism)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionProvenance)
ORVANE_CONTRACT_DECLARE_JSON(TargetEnrolmentDisposition)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionPhase)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionFailure)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionStabilization)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionTerminalOutcome)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionTerminalPersistence)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionCheckpoint)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionRequest)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionProgress)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionTerminalEnvelope)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionStatusSnapshot)

}  // namespace orvane::contract
