// The start, status, cancel and reconcile exchanges of a tenant transition, the cancel
// receipt's reconciliation and the stranded-handoff proof.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "contract/codec.h"
#include "contract/enum_text.h"
#include "contract/tenant_transition.h"

namespace orvane::contract {

enum class TenantTransitionCancelReceipt { accepted, settled, notFound };

template <>
struct EnumText<TenantTransitionCancelReceipt> {
  static constexpr std::array<std::string_view, 3> names{"accepted", "settled", "notFound"};
};

struct TenantTransitionStartMessage {
  TenantTransitionRequest request;
  bool operator==(const TenantTransitionStartMessage&) const = default;
};

struct TenantTransitionStatusMessage {
  Uuid operationId;
  bool operator==(const TenantTransitionStatusMessage&) const = default;
};

struct TenantTransitionCancelMessage {
  Uuid operationId;
  bool operator==(const TenantTransitionCancelMessage&) const = default;
};

struct TenantTransitionReconcileMessage {
  Uuid operationId;
  std::optional<TenantTransitionRequest> unsubmittedRequest;
  bool operator==(const TenantTransitionReconcileMessage&) const = default;
};

struct TenantTransitionStartReply {
  TenantTransitionStatusSnapshot status;
  bool operator==(const TenantTransitionStartReply&) const = default;
};

struct TenantTransitionStatusReply {
  std::optional<TenantTransitionStatusSnapshot> status;
  bool operator==(const TenantTransitionStatusReply&) const = default;
};

struct TenantTransitionReconcileReply {
  std::optional<TenantTransitionStatusSnapshot> status;
  bool operator==(const TenantTransitionReconcileReply&) const = default;
};

// A cancel receipt reconciled with the transition's status; no reply contradicts its status.
class TenantTransitionCancelReply {
 public:
  // Normalises the receipt against the status; no reply for a combination that stays invalid.
  static std::optional<TenantTransitionCancelReply> make(
      TenantTransitionCancelReceipt receipt, std::optional<TenantTransitionStatusSnapshot> status);

  TenantTransitionCancelReceipt receipt() const { return receipt_; }
  const std::optional<TenantTransitionStatusSnapshot>& status() const { return status_; }
  bool operator==(const TenantTransitionCancelReply&) const = default;

 private:
  // Only an accepted receipt changes, into settled, once the status is durably terminal.
  static TenantTransitionCancelReceipt normalized(
      TenantTransitionCancelReceipt receipt,
      const std::optional<TenantTransitionStatusSnapshot>& status);
  static bool isValid(TenantTransitionCancelReceipt receipt,
                      const std::optional<TenantTransitionStatusSnapshot>& status);

  TenantTransitionCancelReply(TenantTransitionCancelReceipt receipt,
                              std::optional<TenantTransitionStatusSnapshot> status)
      : receipt_(receipt), status_(std::move(status)) {}
  TenantTransitionCancelReceipt receipt_;
  std::optional<TenantTransitionStatusSnapshot> status_;
};

// Proof that a transition from an accepted case-C handoff failed for good between releasing
// the previous account and committing the target.
class AcceptedCaseCStrandedProof {
 public:
  static std::optional<AcceptedCaseCStrandedProof> make(
      const TenantTransitionRequest& request, const TenantTransitionStatusSnapshot& status);

  const std::optional<std::string>& previousAccountId() const { return previousAccountId_; }
  const std::string& targetAccountId() const { return targetAccountId_; }
  friend bool operator==(const AcceptedCaseCStrandedProof&, const AcceptedCaseCStrandedProof&);

 private:
  AcceptedCaseCStrandedProof(std::optional<std::string> previous, std::string target)
      : previousAccountId_(std::move(previous)), targetAccountId_(std::move(target)) {}
  std::optional<std::string> previousAccountId_;
  std::string targetAccountId_;
};

ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionCancelReceipt)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionStartMessage)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionStatusMessage)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionCancelMessage)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionReconcileMessage)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionStartReply)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionStatusReply)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionCancelReply)
ORVANE_CONTRACT_DECLARE_JSON(TenantTransitionReconcileReply)

}  // namespace orvane::contract
