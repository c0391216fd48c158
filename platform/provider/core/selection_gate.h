// The one holder of the published network list and its selection stamp: admits one datapath
// owner, adopts the core's lists under a revision that never wraps, decides every versioned
// selection request and drives its single mutation worker to a settlement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "platform/provider/core/errors.h"
#include "platform/provider/core/selection_records.h"

namespace orvane::provider {

// Both conditions must hold before a gateway counts as qualified. The defaults describe the
// unready state, so an instance nobody has filled in is not qualified.
struct GatewayQualification {
  bool signedQualificationPending = true;
  bool dnsPolicyResolved = false;
  bool qualified() const { return !signedQualificationPending && dnsPolicyResolved; }
  // Meaningful only while qualified() is false, because it returns a reason in any case. A pending
  // qualification is named first: with both conditions unmet the answer is
  // "signedQualificationPending", and the DNS reason shows once that one has cleared.
  std::string unavailableReason() const {
    return signedQualificationPending ? "signedQualificationPending" : "unresolvedDnsPolicy";
  }
  friend bool operator==(const GatewayQualification&, const GatewayQualification&) = default;
};

// The gate's way to the core client: each call blocks and may fail.
class ProviderSelectionClient {
 public:
  // Virtual because implementations are held and destroyed through this base type, as in the
  // shared_ptr that runWork takes.
  virtual ~ProviderSelectionClient() = default;
  virtual tl::expected<contract::SelectionReceiptDTO, Error> selectNetworks(
      const std::vector<std::string>& ids, bool append) = 0;
  virtual tl::expected<contract::SelectionReceiptDTO, Error> deselectNetworks(
      const std::vector<std::string>& ids) = 0;
  virtual tl::expected<contract::SelectionReceiptDTO, Error> deselectAllNetworks() = 0;
  virtual tl::expected<std::vector<NetworkInfo>, Error> networks() = 0;
};

// Stands in when no core client exists: every call fails with the no-active-session error.
class MissingSelectionClient final : public ProviderSelectionClient {
 public:
  tl::expected<contract::SelectionReceiptDTO, Error> selectNetworks(const std::vector<std::string>&,
                                                                    bool) override;
  tl::expected<contract::SelectionReceiptDTO, Error> deselectNetworks(
      const std::vector<std::string>&) override;
  tl::expected<contract::SelectionReceiptDTO, Error> deselectAllNetworks() override;
  tl::expected<std::vector<NetworkInfo>, Error> networks() override;
};

// Holds the full content of a request, mutation included, so that two requests with the same
// operation id but different ids to select can be told apart. The revision is a number here, while
// SelectionRequestContext carries it as text.
struct ReplayIdentity {
  std::string operationId;
  std::string ownerToken;
  std::uint64_t revision = 0;
  NetworkMutation mutation;
  SelectionInteraction interaction = SelectionInteraction::generic;
  friend bool operator==(const ReplayIdentity& a, const ReplayIdentity& b);
};

// The concrete job for the worker. SelectAllOrdinary lists its ids although
// NetworkMutation::SelectAll has none, so the set has to be fixed before the work starts and does
// not follow later changes of the list.
struct Work {
  struct Select {
    std::vector<std::string> ids;
    bool append = false;
  };
  struct Deselect {
    std::vector<std::string> ids;
  };
  struct SelectAllOrdinary {
    std::vector<std::string> ids;
  };
  struct ReplaceGateway {
    std::string target;
    std::vector<std::string> retiring;
  };
  struct DeselectAll {};
  std::variant<Select, Deselect, SelectAllOrdinary, ReplaceGateway, DeselectAll> value;
};

// Planning ends in a job or in a code with a message. A refusal is thus an ordinary value, and no
// core call is needed to report it.
struct Planned {
  struct Fail {
    std::string code;
    std::string message;
  };
  std::variant<Work, Fail> value;
};

// Rejected and Replayed already hold the publication to answer with. Start is the one case that
// leads to work, and it carries the identity and the job that runWork takes.
struct Evaluation {
  struct Rejected {
    NetworksPublication publication;
  };
  struct Replayed {
    NetworksPublication publication;
  };
  struct Start {
    ReplayIdentity identity;
    Work work;
  };
  std::variant<Rejected, Replayed, Start> value;
};

// How a piece of work ended, as handed to settle. The receipt is optional even on success,
// matching the optional inside runWork's result, so code reading Succeeded must allow for its
// absence.
struct Settlement {
  struct Succeeded {
    std::optional<contract::SelectionReceiptDTO> receipt;
  };
  struct Failed {
    Error error;
  };
  std::variant<Succeeded, Failed> value;
};

// Instances live in a shared_ptr, which enable_shared_from_this needs; the private constructor
// leaves make() as the way in. Members ending in Locked expect the caller to hold the lock from
// lock() already.
class ProviderSelectionGate : public std::enable_shared_from_this<ProviderSelectionGate> {
 public:
  // Runs one blocking operation away from the orchestrator's executor and waits for it.
  using Runner = std::function<boost::asio::awaitable<tl::expected<void, Error>>(
      std::function<tl::expected<void, Error>()>)>;

  // Uses new instead of std::make_shared, which could not reach the private constructor.
  static std::shared_ptr<ProviderSelectionGate> make(GatewayQualification qualification) {
    return std::shared_ptr<ProviderSelectionGate>(new ProviderSelectionGate(qualification));
  }

  // The gate's lock, for callers of the ...Locked operations.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(lock_); }

  void admitDatapath(const std::string& ownerToken);
  void revokeAdmission();
  bool applyOwnerBoundNetworks(std::vector<NetworkInfo> networks, const std::string& expectedOwner);
  // The client's calls block, so the calling thread must be one that may wait. There is no error
  // return; NetworksPublication::refreshError is the field that can carry a failed fetch.
  NetworksPublication refresh(ProviderSelectionClient& client, const std::string& expectedOwner);
  NetworksPublication makePublicationLocked(const std::optional<SelectionOperation>& receipt,
                                            const std::optional<SelectionOperation>& metadataOperation);
  SelectionMetadata currentSelectionLocked(const std::optional<SelectionOperation>& operation);
  void publishRevisionLocked();
  // The context is optional, so a request without one is a case of its own and must not be
  // dereferenced unchecked.
  Evaluation evaluate(const NetworkMutation& mutation, const std::optional<SelectionRequestContext>& context);
  Planned planWorkLocked(const NetworkMutation& mutation, const SelectionRequestContext& context,
                         const std::vector<NetworkInfo>& snapshot);

  // The worker.
  boost::asio::awaitable<tl::expected<std::optional<contract::SelectionReceiptDTO>, Error>> runWork(
      ReplayIdentity identity, Work work, std::shared_ptr<ProviderSelectionClient> client, Runner runner);
  tl::expected<void, Error> requireStillOwner(const ReplayIdentity& identity);
  NetworksPublication settle(const ReplayIdentity& identity, ProviderSelectionClient& client,
                             Settlement settlement);
  NetworksPublication abandonStaleLocked(const ReplayIdentity& identity);
  // Static, so it reads none of the gate's state: the caller supplies the list against which the
  // failure is judged.
  static std::string classifyFailure(const std::string& code, const NetworkMutation& mutation,
                                     const std::vector<NetworkInfo>& snapshot);
  void finishWorker();
  // True when the worker ended (or none ran); false when the limit passed first.
  boost::asio::awaitable<bool> waitForWorker(std::optional<double> limitSeconds);
  boost::asio::awaitable<bool> revokeAndDrain(std::optional<double> limitSeconds);

  // For the orchestrator and tests.
  struct Inspection {
    std::optional<std::string> ownerToken;
    std::uint64_t revision = 0;
    bool quarantined = false;
    bool workerRunning = false;
    bool hasPending = false;
    bool hasRetained = false;
    std::size_t drainWaiters = 0;
  };
  Inspection inspect();
  // Test seam: sets the revision counter (to exercise its exhaustion).
  void setRevisionForTesting(std::uint64_t revision);

 private:
  explicit ProviderSelectionGate(GatewayQualification qualification) : qualification_(qualification) {}
  // Declared without a body here, which suffices because the header holds waiters through
  // shared_ptr.
  struct DrainWaiter;
  NetworksPublication stalePublicationLocked(const ReplayIdentity& identity);
  void revokeOwnerLocked();

  // A std::mutex is not recursive: a thread that holds it through lock() must not call a member
  // that takes it again.
  std::mutex lock_;
  std::optional<std::string> ownerToken_;
  std::uint64_t revision_ = 0;
  std::vector<NetworkInfo> networks_;
  std::optional<std::string> refreshError_;
  std::optional<SelectionOperation> pending_;
  // Kept beside pending_ because a SelectionOperation records neither the mutation nor the
  // interaction, and both belong to the comparison with a repeated request.
  std::optional<ReplayIdentity> pendingIdentity_;
  struct Retained {
    ReplayIdentity identity;
    NetworksPublication publication;
  };
  // Room for one finished request with its answer. Storing another replaces it, so older requests
  // cannot be answered from here.
  std::optional<Retained> retained_;
  bool quarantined_ = false;
  bool workerRunning_ = false;
  std::vector<std::shared_ptr<DrainWaiter>> drainWaiters_;
  std::uint64_t nextWaiterId_ = 0;
  // Fixed at construction; a changed qualification needs a new gate.
  const GatewayQualification qualification_;
};

}  // namespace orvane::provider
