/*
 * Compares tenant transition values, judges whether the evidence of a finished transition holds
 * together, and converts all of it to JSON and back. A terminal envelope can check itself, and a
 * status snapshot checks its envelope against its own id, phase, checkpoint and disposition.
 * Reading a snapshot runs these checks and refuses contradictory data, whereas building one in
 * code does not, so such a caller has to ask hasConsistentTerminalEvidence itself.
 */
#include "contract/tenant_transition.h"

#include "contract/codecs.h"
#include "contract/unicode.h"

namespace orvane::contract {
namespace {

// Shared by both refusals in the snapshot reader, so the message does not tell which check failed.
constexpr std::string_view kInconsistentEvidence = "inconsistent transition terminal evidence";

}  // namespace

// The selection and account ids are compared through the unicode helpers and not with ==, so a
// defaulted operator could not replace this one. A new member has to be added by hand, or two
// requests that differ in it will count as equal.
bool operator==(const TenantTransitionRequest& a, const TenantTransitionRequest& b) {
  return a.operationId == b.operationId && unicodeEqualOptional(a.selectionId, b.selectionId) &&
         unicodeEqualOptional(a.sourceAccountId, b.sourceAccountId) &&
         unicodeEqual(a.targetAccountId, b.targetAccountId) && a.mechanism == b.mechanism &&
         a.provenance == b.provenance && a.handoffId == b.handoffId;
}

// Follows the same rule: the two account ids go through the unicode helpers, the rest through ==.
// An absent active account is handled by the optional variant.
bool operator==(const TenantTransitionTerminalEnvelope& a,
                const TenantTransitionTerminalEnvelope& b) {
  return a.operationId == b.operationId && a.outcome == b.outcome &&
         a.lastCheckpoint == b.lastCheckpoint && a.targetDisposition == b.targetDisposition &&
         a.failure == b.failure && unicodeEqual(a.targetAccountId, b.targetAccountId) &&
         unicodeEqualOptional(a.activeAccountId, b.activeAccountId) &&
         a.stabilization == b.stabilization;
}

// Every outcome needs a target account and a stabilization; what else is asked depends on whether
// the transition was committed.
bool TenantTransitionTerminalEnvelope::isWellFormed() const {
  if (targetAccountId.empty() || !stabilization) return false;
  // A commit must have reached pointerCommitted, left the target as the active account, stabilized
  // on the target and recorded no failure. The active account is tested for presence before it is
  // dereferenced.
  if (outcome == TenantTransitionTerminalOutcome::committed) {
    return lastCheckpoint == TenantTransitionCheckpoint::pointerCommitted && activeAccountId &&
           unicodeEqual(*activeAccountId, targetAccountId) &&
           *stabilization == TenantTransitionStabilization::committedTarget && !failure;
  }
  // Any other outcome must have stopped before the pointer was committed. The comparison relies on
  // the order of the checkpoints, so a new one must be placed on the correct side of
  // pointerCommitted. Failure and active account are not examined here.
  return lastCheckpoint < TenantTransitionCheckpoint::pointerCommitted;
}

// Persistence is kept only together with a terminal envelope and is dropped otherwise. The last
// initializer tests the member terminal_, because the parameter has been moved from by then.
// Members are initialized in the order of their declaration, so terminal_ must stay declared
// before terminalPersistence_.
TenantTransitionStatusSnapshot::TenantTransitionStatusSnapshot(
    Uuid operationId, TenantTransitionPhase phase, TenantTransitionProgress progress,
    std::optional<TargetEnrolmentDisposition> targetDisposition,
    std::optional<TenantTransitionTerminalEnvelope> terminal, bool cancelRequested,
    std::optional<TenantTransitionFailure> originalFailure,
    std::optional<TenantTransitionTerminalPersistence> persistence)
    : operationId_(operationId),
      phase_(phase),
      progress_(progress),
      targetDisposition_(targetDisposition),
      terminal_(std::move(terminal)),
      cancelRequested_(cancelRequested),
      originalFailure_(originalFailure),
      terminalPersistence_(terminal_ ? persistence : std::nullopt) {}

// Answers for both cases: a snapshot without an envelope must not claim the terminal phase, and
// one with an envelope must agree with it.
bool TenantTransitionStatusSnapshot::hasConsistentTerminalEvidence() const {
  if (!terminal_) {
    return phase_ != TenantTransitionPhase::terminal && !terminalPersistence_;
  }
  // The envelope must repeat this snapshot's operation, checkpoint and disposition. Its own form
  // is checked only when persistence is given: a committed envelope that also names a failure
  // passes without persistence and fails with it.
  return phase_ == TenantTransitionPhase::terminal && terminal_->operationId == operationId_ &&
         terminal_->lastCheckpoint == progress_.checkpoint &&
         terminal_->targetDisposition == targetDisposition_ &&
         (!terminalPersistence_ || terminal_->isWellFormed());
}

TenantTransitionCheckpoint readJson(Tag<TenantTransitionCheckpoint>, const JsonIn& json,
                                    Path& path) {
  // The type is tested first, so text in place of a number is reported as a type mismatch, while a
  // number that matches no checkpoint is reported as corrupt data two steps later.
  if (!json.isNumber()) fail(path, DecodeError::Kind::typeMismatch);
  auto value = readJson(Tag<std::int64_t>{}, json, path);
  auto checkpoint = checkpointFromRaw(value);
  if (!checkpoint) corrupt(path, "Cannot initialize the checkpoint from an unknown value.");
  return *checkpoint;
}

// Checkpoints travel as integers and not as texts, so their raw values are part of the format and
// must not be renumbered.
void writeJson(JsonOut& out, TenantTransitionCheckpoint checkpoint) {
  out.integer(rawValue(checkpoint));
}

// The selection, source account and handoff may be absent; the other four members are required.
TenantTransitionRequest readJson(Tag<TenantTransitionRequest>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  TenantTransitionRequest request;
  request.operationId = object.required<Uuid>("operationId");
  request.selectionId = object.optional<std::string>("selectionId");
  request.sourceAccountId = object.optional<std::string>("sourceAccountId");
  request.targetAccountId = object.required<std::string>("targetAccountId");
  request.mechanism = object.required<TenantTransitionMechanism>("mechanism");
  request.provenance = object.required<TenantTransitionProvenance>("provenance");
  request.handoffId = object.optional<Uuid>("handoffId");
  return request;
}

void writeJson(JsonOut& out, const TenantTransitionRequest& request) {
  ObjectWriter object(out);
  object.put("operationId", request.operationId);
  object.putOptional("selectionId", request.selectionId);
  object.putOptional("sourceAccountId", request.sourceAccountId);
  object.put("targetAccountId", request.targetAccountId);
  object.put("mechanism", request.mechanism);
  object.put("provenance", request.provenance);
  object.putOptional("handoffId", request.handoffId);
}

TenantTransitionProgress readJson(Tag<TenantTransitionProgress>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  auto sequence = object.required<std::uint64_t>("sequence");
  return TenantTransitionProgress{sequence,
                                  object.required<TenantTransitionCheckpoint>("checkpoint")};
}

void writeJson(JsonOut& out, const TenantTransitionProgress& progress) {
  ObjectWriter object(out);
  object.put("sequence", progress.sequence);
  object.put("checkpoint", progress.checkpoint);
}

// Only the members are read here. Nothing calls isWellFormed, so a caller that reads an envelope
// on its own has to do that itself; inside a snapshot it happens through the evidence check.
TenantTransitionTerminalEnvelope readJson(Tag<TenantTransitionTerminalEnvelope>, const JsonIn& json,
                                          Path& path) {
  ObjectReader object(json, path);
  TenantTransitionTerminalEnvelope envelope;
  envelope.operationId = object.required<Uuid>("operationId");
  envelope.outcome = object.required<TenantTransitionTerminalOutcome>("outcome");
  envelope.lastCheckpoint = object.required<TenantTransitionCheckpoint>("lastCheckpoint");
  envelope.targetDisposition = object.optional<TargetEnrolmentDisposition>("targetDisposition");
  envelope.failure = object.optional<TenantTransitionFailure>("failure");
  envelope.targetAccountId = object.required<std::string>("targetAccountId");
  envelope.activeAccountId = object.optional<std::string>("activeAccountId");
  envelope.stabilization = object.optional<TenantTransitionStabilization>("stabilization");
  return envelope;
}

void writeJson(JsonOut& out, const TenantTransitionTerminalEnvelope& envelope) {
  ObjectWriter object(out);
  object.put("operationId", envelope.operationId);
  object.put("outcome", envelope.outcome);
  object.put("lastCheckpoint", envelope.lastCheckpoint);
  object.putOptional("targetDisposition", envelope.targetDisposition);
  object.putOptional("failure", envelope.failure);
  object.put("targetAccountId", envelope.targetAccountId);
  object.putOptional("activeAccountId", envelope.activeAccountId);
  object.putOptional("stabilization", envelope.stabilization);
}

// Builds the snapshot twice: first from the members that count as evidence, to judge them, and
// then in full. The first one receives a copy of the envelope, since the original is still needed
// for the test below and for the result.
TenantTransitionStatusSnapshot readJson(Tag<TenantTransitionStatusSnapshot>, const JsonIn& json,
                                        Path& path) {
  ObjectReader object(json, path);
  auto operationId = object.required<Uuid>("operationId");
  auto phase = object.required<TenantTransitionPhase>("phase");
  auto progress = object.required<TenantTransitionProgress>("progress");
  auto disposition = object.optional<TargetEnrolmentDisposition>("targetDisposition");
  auto terminal = object.optional<TenantTransitionTerminalEnvelope>("terminal");
  auto persistence = object.optional<TenantTransitionTerminalPersistence>("terminalPersistence");
  // The evidence is judged before the remaining members are read.
  TenantTransitionStatusSnapshot evidence(operationId, phase, progress, disposition, terminal,
                                          false, std::nullopt, persistence);
  // This has to look at the local values. The constructor drops persistence when there is no
  // envelope, so a running phase with persistence but no terminal would leave evidence that looks
  // consistent.
  if (persistence && !terminal) {
    object.failAt("terminal", DecodeError::Kind::dataCorrupted, kInconsistentEvidence);
  }
  // Covers the remaining contradictions, such as a terminal phase without an envelope or an
  // envelope for another operation. The error is placed at "terminal" even if a different member
  // is the odd one.
  if (!evidence.hasConsistentTerminalEvidence()) {
    object.failAt("terminal", DecodeError::Kind::dataCorrupted, kInconsistentEvidence);
  }
  // A missing flag counts as false, although writeJson always writes it. Neither this member nor
  // originalFailure plays a part in the evidence check, so both can wait until it has passed.
  bool cancelRequested = object.optionalOr<bool>("cancelRequested", false);
  auto originalFailure = object.optional<TenantTransitionFailure>("originalFailure");
  // This is the last use of the envelope, so it can be moved now.
  return TenantTransitionStatusSnapshot(operationId, phase, progress, disposition,
                                        std::move(terminal), cancelRequested, originalFailure,
                                        persistence);
}

void writeJson(JsonOut& out, const TenantTransitionStatusSnapshot& snapshot) {
  ObjectWriter object(out);
  object.put("operationId", snapshot.operationId());
  object.put("phase", snapshot.phase());
  object.put("progress", snapshot.progress());
  object.putOptional("targetDisposition", snapshot.targetDisposition());
  object.putOptional("terminal", snapshot.terminal());
  object.put("cancelRequested", snapshot.cancelRequested());
  object.putOptional("originalFailure", snapshot.originalFailure());
  object.putOptional("terminalPersistence", snapshot.terminalPersistence());
}

// Comes after the definitions above and includes the checkpoint, which has its own integer form,
// beside the enums that have no reader or writer written out here.
ORVANE_CONTRACT_JSON(TenantTransitionMechanism)
ORVANE_CONTRACT_JSON(TenantTransitionProvenance)
ORVANE_CONTRACT_JSON(TargetEnrolmentDisposition)
ORVANE_CONTRACT_JSON(TenantTransitionPhase)
ORVANE_CONTRACT_JSON(TenantTransitionFailure)
ORVANE_CONTRACT_JSON(TenantTransitionStabilization)
ORVANE_CONTRACT_JSON(TenantTransitionTerminalOutcome)
ORVANE_CONTRACT_JSON(TenantTransitionTerminalPersistence)
ORVANE_CONTRACT_JSON(TenantTransitionCheckpoint)
ORVANE_CONTRACT_JSON(TenantTransitionRequest)
ORVANE_CONTRACT_JSON(TenantTransitionProgress)
ORVANE_CONTRACT_JSON(TenantTransitionTerminalEnvelope)
ORVANE_CONTRACT_JSON(TenantTransitionStatusSnapshot)

}  // namespace orvane::contract
