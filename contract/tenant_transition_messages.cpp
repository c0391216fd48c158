/*
 * Encodes and decodes the messages and replies about a transition, and builds the two values that
 * have rules of their own. A cancel reply is first normalised against its status, then validated,
 * and decoding takes the same route as local construction. The stranded proof is derived by
 * checking a request against a snapshot and its envelope; a single mismatch yields no proof.
 * Elsewhere the readers and writers mirror each other key by key, so a key changed in one must
 * change in the other.
 */
#include "contract/tenant_transition_messages.h"

#include "contract/codecs.h"
#include "contract/unicode.h"

namespace orvane::contract {
namespace {

// Needs both the envelope and the durable mark. An empty persistence compares unequal to durable,
// so a snapshot without one, or with volatile_, gives false.
bool isDurablyTerminal(const TenantTransitionStatusSnapshot& status) {
  return status.terminal() &&
         status.terminalPersistence() == TenantTransitionTerminalPersistence::durable;
}

}  // namespace

TenantTransitionCancelReceipt TenantTransitionCancelReply::normalized(
    TenantTransitionCancelReceipt receipt,
    const std::optional<TenantTransitionStatusSnapshot>& status) {
  if (receipt != TenantTransitionCancelReceipt::accepted) return receipt;
  // A cancel accepted for a transition whose end is already durably recorded has nothing left to
  // cancel, so it is reported as settled. With a volatile_ terminal record the receipt stays
  // accepted.
  if (status && isDurablyTerminal(*status)) return TenantTransitionCancelReceipt::settled;
  return receipt;
}

// Expects a receipt that has been through normalized; the status must then bear out what the
// receipt claims.
bool TenantTransitionCancelReply::isValid(
    TenantTransitionCancelReceipt receipt,
    const std::optional<TenantTransitionStatusSnapshot>& status) {
  switch (receipt) {
    case TenantTransitionCancelReceipt::accepted:
      // A snapshot that does not show the cancel request would contradict the receipt, whatever
      // its phase.
      return status && status->cancelRequested();
    case TenantTransitionCancelReceipt::settled:
      return status && isDurablyTerminal(*status);
    case TenantTransitionCancelReceipt::notFound:
      return !status;
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new receipt is not handled.
  return false;
}

std::optional<TenantTransitionCancelReply> TenantTransitionCancelReply::make(
    TenantTransitionCancelReceipt receipt, std::optional<TenantTransitionStatusSnapshot> status) {
  // Normalising has to come before validation. Accepted with a durably terminal status whose
  // cancelRequested is false would be rejected as it stands, but becomes settled and passes.
  auto settledReceipt = normalized(receipt, status);
  if (!isValid(settledReceipt, status)) return std::nullopt;
  return TenantTransitionCancelReply(settledReceipt, std::move(status));
}

std::optional<AcceptedCaseCStrandedProof> AcceptedCaseCStrandedProof::make(
    const TenantTransitionRequest& request, const TenantTransitionStatusSnapshot& status) {
  using Checkpoint = TenantTransitionCheckpoint;
  // Both inputs must describe the same operation, otherwise the later comparisons would mix two
  // transitions.
  if (request.operationId != status.operationId()) return std::nullopt;
  if (request.provenance != TenantTransitionProvenance::acceptedCaseC || !request.handoffId) {
    return std::nullopt;
  }
  // Testing terminal() here is also what makes the dereference below valid.
  if (status.terminalPersistence() != TenantTransitionTerminalPersistence::durable ||
      !status.terminal()) {
    return std::nullopt;
  }
  const auto& envelope = *status.terminal();
  // Both bounds are exclusive, so checkpoints 1 to 4 qualify. At 0 the source was not yet
  // released, and at 5 the pointer was already committed to the target.
  bool strandedBetween = envelope.lastCheckpoint > Checkpoint::accepted &&
                         envelope.lastCheckpoint < Checkpoint::pointerCommitted;
  // An absent stabilization also counts as off target, because an empty optional differs from
  // committedTarget.
  bool settledOffTarget = envelope.stabilization != TenantTransitionStabilization::committedTarget;
  // The envelope has its own operation id, checked separately since the snapshot constructor does
  // not compare the two. The active account must still be the request's source account, and ids
  // are matched as Unicode text rather than bytes.
  if (envelope.operationId != request.operationId ||
      envelope.outcome != TenantTransitionTerminalOutcome::failed || !strandedBetween ||
      !unicodeEqual(envelope.targetAccountId, request.targetAccountId) ||
      !unicodeEqualOptional(envelope.activeAccountId, request.sourceAccountId) ||
      !settledOffTarget) {
    return std::nullopt;
  }
  // Takes the ids from the request, whose bytes may differ from the envelope's even though the
  // texts are equal.
  return AcceptedCaseCStrandedProof(request.sourceAccountId, request.targetAccountId);
}

bool operator==(const AcceptedCaseCStrandedProof& a, const AcceptedCaseCStrandedProof& b) {
  return unicodeEqualOptional(a.previousAccountId_, b.previousAccountId_) &&
         unicodeEqual(a.targetAccountId_, b.targetAccountId_);
}

// The Tag argument selects the overload, since C++ cannot overload on return type alone.
TenantTransitionStartMessage readJson(Tag<TenantTransitionStartMessage>, const JsonIn& json,
                                      Path& path) {
  ObjectReader object(json, path);
  return {object.required<TenantTransitionRequest>("request")};
}

void writeJson(JsonOut& out, const TenantTransitionStartMessage& message) {
  ObjectWriter object(out);
  object.put("request", message.request);
}

TenantTransitionStatusMessage readJson(Tag<TenantTransitionStatusMessage>, const JsonIn& json,
                                       Path& path) {
  ObjectReader object(json, path);
  return {object.required<Uuid>("operationId")};
}

void writeJson(JsonOut& out, const TenantTransitionStatusMessage& message) {
  ObjectWriter object(out);
  object.put("operationId", message.operationId);
}

// Has the same shape as the status message, a lone operationId, so the payload cannot tell the two
// apart; the caller's Tag decides.
TenantTransitionCancelMessage readJson(Tag<TenantTransitionCancelMessage>, const JsonIn& json,
                                       Path& path) {
  ObjectReader object(json, path);
  return {object.required<Uuid>("operationId")};
}

void writeJson(JsonOut& out, const TenantTransitionCancelMessage& message) {
  ObjectWriter object(out);
  object.put("operationId", message.operationId);
}

TenantTransitionReconcileMessage readJson(Tag<TenantTransitionReconcileMessage>, const JsonIn& json,
                                          Path& path) {
  ObjectReader object(json, path);
  auto operationId = object.required<Uuid>("operationId");
  return {operationId, object.optional<TenantTransitionRequest>("unsubmittedRequest")};
}

void writeJson(JsonOut& out, const TenantTransitionReconcileMessage& message) {
  ObjectWriter object(out);
  object.put("operationId", message.operationId);
  object.putOptional("unsubmittedRequest", message.unsubmittedRequest);
}

// A start reply must carry a snapshot, whereas status and reconcile replies may come without one.
TenantTransitionStartReply readJson(Tag<TenantTransitionStartReply>, const JsonIn& json,
                                    Path& path) {
  ObjectReader object(json, path);
  return {object.required<TenantTransitionStatusSnapshot>("status")};
}

void writeJson(JsonOut& out, const TenantTransitionStartReply& reply) {
  ObjectWriter object(out);
  object.put("status", reply.status);
}

TenantTransitionStatusReply readJson(Tag<TenantTransitionStatusReply>, const JsonIn& json,
                                     Path& path) {
  ObjectReader object(json, path);
  return {object.optional<TenantTransitionStatusSnapshot>("status")};
}

void writeJson(JsonOut& out, const TenantTransitionStatusReply& reply) {
  ObjectWriter object(out);
  object.putOptional("status", reply.status);
}

TenantTransitionReconcileReply readJson(Tag<TenantTransitionReconcileReply>, const JsonIn& json,
                                        Path& path) {
  ObjectReader object(json, path);
  return {object.optional<TenantTransitionStatusSnapshot>("status")};
}

void writeJson(JsonOut& out, const TenantTransitionReconcileReply& reply) {
  ObjectWriter object(out);
  object.putOptional("status", reply.status);
}

TenantTransitionCancelReply readJson(Tag<TenantTransitionCancelReply>, const JsonIn& json,
                                     Path& path) {
  ObjectReader object(json, path);
  auto receipt = object.required<TenantTransitionCancelReceipt>("receipt");
  auto status = object.optional<TenantTransitionStatusSnapshot>("status");
  // Going through make gives decoded replies the same guarantees as local ones. It can also change
  // the receipt: accepted with a durably terminal status decodes as settled.
  auto reply = TenantTransitionCancelReply::make(receipt, std::move(status));
  // The fault is reported at "receipt", although it lies in the pair. The dereference below relies
  // on failAt not returning.
  if (!reply) {
    object.failAt("receipt", DecodeError::Kind::dataCorrupted,
                  "invalid cancel receipt/status combination");
  }
  return std::move(*reply);
}

// No check is needed before writing, because the constructor is private and make has already
// validated the pair.
void writeJson(JsonOut& out, const TenantTransitionCancelReply& reply) {
  ObjectWriter object(out);
  object.put("receipt", reply.receipt());
  object.putOptional("status", reply.status());
}

ORVANE_CONTRACT_JSON(TenantTransitionCancelReceipt)
ORVANE_CONTRACT_JSON(TenantTransitionStartMessage)
ORVANE_CONTRACT_JSON(TenantTransitionStatusMessage)
ORVANE_CONTRACT_JSON(TenantTransitionCancelMessage)
ORVANE_CONTRACT_JSON(TenantTransitionReconcileMessage)
ORVANE_CONTRACT_JSON(TenantTransitionStartReply)
ORVANE_CONTRACT_JSON(TenantTransitionStatusReply)
ORVANE_CONTRACT_JSON(TenantTransitionCancelReply)
ORVANE_CONTRACT_JSON(TenantTransitionReconcileReply)

}  // namespace orvane::contract
