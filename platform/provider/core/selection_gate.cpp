/*
 * Lets one network mutation at a time run for the current datapath owner and publishes the outcome
 * under a rising revision. evaluate rejects, replays or starts a request; a started one goes
 * through runWork, then settle, and finishWorker ends it and wakes those waiting for the drain.
 * The shared state is guarded by lock_, which is not held during client calls, so owner, request
 * and revision are checked again afterwards. Until finishWorker runs, workerRunning_ blocks
 * further mutations, even for a new owner.
 */
#include "platform/provider/core/selection_gate.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "contract/unicode.h"
#include "lib/async/oneshot.h"

namespace orvane::provider {

namespace asio = boost::asio;
using contract::SelectionReceiptDTO;

namespace {

// The revision is not raised past this value. Wrapping to 0 would let requests made against old
// revisions match again.
constexpr std::uint64_t kMaxRevision = UINT64_MAX;

Error noSession() { return CoreAdapterError::noActiveSession(); }

bool isIPv4Default(const NetworkInfo& entry) { return contract::IPv4RoutePrefix::isDefault(entry.network); }
bool isIPv6Default(const NetworkInfo& entry) { return GatewayRouteClass::isIPv6Default(entry.network); }

// The pointer refers into snapshot, so it is valid only while that vector is unchanged. With
// duplicate names the first entry wins.
const NetworkInfo* match(const std::vector<NetworkInfo>& snapshot, const std::string& id) {
  for (const auto& entry : snapshot) {
    if (entry.name == id) return &entry;
  }
  return nullptr;
}

// Folds the receipts of one work item into one. The first is taken whole; later ones add their
// unrecognizedIds, so counts of 1 and 2 give 3.
void merge(std::optional<SelectionReceiptDTO>& merged, const SelectionReceiptDTO& next) {
  if (!merged) {
    merged = next;
    return;
  }
  // The first reason a selection was not persisted wins.
  if (merged->persistence.isPersisted()) merged->persistence = next.persistence;
  merged->unrecognizedIds = static_cast<std::uint32_t>(merged->unrecognizedIds + next.unrecognizedIds);
}

// The revision given here is the gate's own, not the requester's, so a rejected caller learns the
// current value.
SelectionOperation rejectedOperation(const std::string& operationId, const std::string& ownerToken,
                                     std::uint64_t revision, std::string code, std::string message) {
  return {operationId, ownerToken, std::to_string(revision), "settled", "rejected",
          std::move(code), std::move(message), std::nullopt};
}

}  // namespace

// One entry for each suspended waitForWorker. Whoever takes the entry out of drainWaiters_ under
// lock_, finishWorker or the timer, is the one that sends, so a waiter is answered once.
struct ProviderSelectionGate::DrainWaiter {
  std::uint64_t id = 0;
  async::OneshotSender<bool> continuation;
};

tl::expected<SelectionReceiptDTO, Error> MissingSelectionClient::selectNetworks(const std::vector<std::string>&, bool) {
  return tl::unexpected(noSession());
}
tl::expected<SelectionReceiptDTO, Error> MissingSelectionClient::deselectNetworks(const std::vector<std::string>&) {
  return tl::unexpected(noSession());
}
tl::expected<SelectionReceiptDTO, Error> MissingSelectionClient::deselectAllNetworks() {
  return tl::unexpected(noSession());
}
tl::expected<std::vector<NetworkInfo>, Error> MissingSelectionClient::networks() {
  return tl::unexpected(noSession());
}

// The whole payload counts, not just operationId: the same id with another mutation or revision is
// not a replay.
bool operator==(const ReplayIdentity& a, const ReplayIdentity& b) {
  return contract::unicodeEqual(a.operationId, b.operationId) &&
         contract::unicodeEqual(a.ownerToken, b.ownerToken) && a.revision == b.revision &&
         a.mutation == b.mutation && a.interaction == b.interaction;
}

// Starts a new owner at revision 0 with no networks, no retained result and no quarantine.
void ProviderSelectionGate::admitDatapath(const std::string& ownerToken) {
  std::lock_guard guard(lock_);
  ownerToken_ = ownerToken;
  revision_ = 0;
  networks_.clear();
  refreshError_.reset();
  // A running worker still belongs to the earlier request. Its pending entry stays until settle
  // finds the owner changed and clears it; meanwhile workerRunning_ makes evaluate answer Busy.
  if (!workerRunning_) {
    pending_.reset();
    pendingIdentity_.reset();
  }
  retained_.reset();
  quarantined_ = false;
}

void ProviderSelectionGate::revokeAdmission() {
  std::lock_guard guard(lock_);
  ownerToken_.reset();
  networks_.clear();
  refreshError_.reset();
  // With a worker running, the request's state is kept for settle, which then takes the stale path
  // because there is no owner.
  if (!workerRunning_) {
    pending_.reset();
    pendingIdentity_.reset();
    retained_.reset();
    quarantined_ = false;
  }
}

// Requires lock_ to be held. Leaves pending_ and retained_ alone, and the quarantine lasts until a
// new admission or a later revocation clears it.
void ProviderSelectionGate::revokeOwnerLocked() {
  ownerToken_.reset();
  quarantined_ = true;
  networks_.clear();
  refreshError_.reset();
}

// Requires lock_ to be held. At the maximum the revision stays as it is and the owner is revoked
// instead, so callers that must tell the two apart compare with kMaxRevision first.
void ProviderSelectionGate::publishRevisionLocked() {
  if (revision_ == kMaxRevision) {
    revokeOwnerLocked();
    return;
  }
  ++revision_;
}

// Returns false and changes nothing when the owner differs. It may publish while a mutation is in
// flight; settle notices if the revision moves during its own fetch and keeps this list.
bool ProviderSelectionGate::applyOwnerBoundNetworks(std::vector<NetworkInfo> networks,
                                                    const std::string& expectedOwner) {
  std::lock_guard guard(lock_);
  if (!ownerToken_ || *ownerToken_ != expectedOwner) return false;
  networks_ = std::move(networks);
  refreshError_.reset();
  publishRevisionLocked();
  return true;
}

// Fetches without the lock, then stores the list only if nothing was published meanwhile. If a
// mutation raises the revision from 5 to 6 during the fetch, the fetched list is dropped and the
// current state is returned.
NetworksPublication ProviderSelectionGate::refresh(ProviderSelectionClient& client,
                                                   const std::string& expectedOwner) {
  std::uint64_t r0 = 0;
  {
    std::lock_guard guard(lock_);
    if (!ownerToken_ || *ownerToken_ != expectedOwner) return makePublicationLocked(std::nullopt, std::nullopt);
    r0 = revision_;
  }
  auto fetched = client.networks();
  std::lock_guard guard(lock_);
  if (ownerToken_ && *ownerToken_ == expectedOwner && revision_ == r0) {
    if (fetched) {
      networks_ = std::move(*fetched);
      refreshError_.reset();
      publishRevisionLocked();
    } else if (networks_.empty()) {
      // The error is recorded only when there is no list to show; otherwise the earlier list stays
      // and refreshError_ is untouched.
      refreshError_ = errorCodeAndMessage(fetched.error()).message;
    }
  }
  return makePublicationLocked(std::nullopt, std::nullopt);
}

// Requires lock_ to be held. An operation passed in takes precedence, then the pending one, then
// the retained one.
SelectionMetadata ProviderSelectionGate::currentSelectionLocked(const std::optional<SelectionOperation>& operation) {
  SelectionMetadata m;
  m.protocolVersion = 1;
  m.ownerToken = ownerToken_;
  m.revision = std::to_string(revision_);
  m.gatewayAvailable = qualification_.qualified();
  if (!m.gatewayAvailable) m.unavailableReason = qualification_.unavailableReason();
  if (operation) {
    m.operation = operation;
  } else if (pending_) {
    m.operation = pending_;
  } else if (retained_ && ownerToken_ && *ownerToken_ == retained_->identity.ownerToken) {
    // A retained operation is shown only to the owner it ran for.
    m.operation = retained_->publication.selection.operation;
  }
  return m;
}

// Requires lock_ to be held. receipt answers the caller's own request, while metadataOperation
// overrides the operation shown in the selection; the two may differ.
NetworksPublication ProviderSelectionGate::makePublicationLocked(
    const std::optional<SelectionOperation>& receipt, const std::optional<SelectionOperation>& metadataOperation) {
  NetworksPublication p;
  p.networks.reserve(networks_.size());
  for (const auto& entry : networks_) p.networks.push_back(entry.resource());
  p.refreshError = refreshError_;
  p.selection = currentSelectionLocked(metadataOperation);
  p.receipt = receipt;
  return p;
}

// Turns a mutation into client work without changing the gate, judging ids against snapshot.
// Requires lock_ to be held.
Planned ProviderSelectionGate::planWorkLocked(const NetworkMutation& mutation,
                                              const SelectionRequestContext& context,
                                              const std::vector<NetworkInfo>& snapshot) {
  auto fail = [](std::string code, std::string message) {
    return Planned{Planned::Fail{std::move(code), std::move(message)}};
  };
  if (context.interaction == SelectionInteraction::replaceGateway) {
    const auto* select = std::get_if<NetworkMutation::Select>(&mutation.value);
    if (!select || !select->append || select->ids.size() != 1) {
      return fail("InvalidReplacement", "replaceGateway allows one IPv4 default with append=true");
    }
    const auto& target = select->ids.front();
    const auto* entry = match(snapshot, target);
    if (!entry) return fail("InvalidReplacement", "replaceGateway target is not in the current snapshot");
    // Tested before the IPv4 check so that an IPv6 default gets its own error code rather than
    // InvalidReplacement.
    if (isIPv6Default(*entry)) return fail("IPv6GatewayUnsupported", "IPv6 defaults are never selectable");
    if (!isIPv4Default(*entry)) return fail("InvalidReplacement", "replaceGateway requires a valid IPv4 default");
    if (!qualification_.qualified()) return fail("GatewayUnavailable", qualification_.unavailableReason());
    Work::ReplaceGateway work{target, {}};
    for (const auto& other : snapshot) {
      // Collects the other selected IPv4 defaults. With A and B selected and C as target, retiring
      // becomes A and B, which runWork deselects before it selects C.
      if (other.selected && other.name != target && isIPv4Default(other)) work.retiring.push_back(other.name);
    }
    return Planned{Work{std::move(work)}};
  }
  if (const auto* select = std::get_if<NetworkMutation::Select>(&mutation.value)) {
    for (const auto& id : select->ids) {
      const auto* entry = match(snapshot, id);
      // Ids not in the snapshot are not refused; they stay in select->ids and go to the client.
      if (!entry) continue;
      if (isIPv6Default(*entry)) return fail("IPv6GatewayUnsupported", "IPv6 defaults are never selectable");
      if (isIPv4Default(*entry) && !qualification_.qualified()) {
        return fail("GatewayUnavailable", qualification_.unavailableReason());
      }
    }
    return Planned{Work{Work::Select{select->ids, select->append}}};
  }
  if (const auto* deselect = std::get_if<NetworkMutation::Deselect>(&mutation.value)) {
    return Planned{Work{Work::Deselect{deselect->ids}}};
  }
  if (std::holds_alternative<NetworkMutation::SelectAll>(mutation.value)) {
    Work::SelectAllOrdinary work;
    for (const auto& entry : snapshot) {
      // Default routes are left out, so selecting all never switches on a gateway and needs no
      // qualification check.
      if (!isIPv4Default(entry) && !isIPv6Default(entry)) work.ids.push_back(entry.name);
    }
    return Planned{Work{std::move(work)}};
  }
  return Planned{Work{Work::DeselectAll{}}};
}

// Decides on a request in a single hold of lock_, so no other change can fall between the checks
// and the start. The order of the checks decides which error a request with several problems gets.
Evaluation ProviderSelectionGate::evaluate(const NetworkMutation& mutation,
                                           const std::optional<SelectionRequestContext>& context) {
  std::lock_guard guard(lock_);
  // Copied up front because revokeOwnerLocked clears networks_, and the overflow rejection below
  // still reports the list seen on entry.
  std::vector<contract::NetworkResource> entryNetworks;
  entryNetworks.reserve(networks_.size());
  for (const auto& entry : networks_) entryNetworks.push_back(entry.resource());

  auto reject = [&](const std::string& operationId, const std::string& ownerToken, std::string code,
                    std::string message) {
    NetworksPublication p;
    p.networks = entryNetworks;
    p.refreshError = refreshError_;
    p.selection = currentSelectionLocked(std::nullopt);
    p.receipt = rejectedOperation(operationId, ownerToken, revision_, std::move(code), std::move(message));
    return Evaluation{Evaluation::Rejected{std::move(p)}};
  };

  if (!context) {
    return reject("", ownerToken_.value_or(""), "MissingContext", "network mutations require operation context");
  }
  const auto& c = *context;
  if (c.operationId.empty()) return reject(c.operationId, c.ownerToken, "UnsupportedContext", "operationId is required");
  auto parsed = SelectionRequestContext::parseRevision(c.revision);
  if (!parsed) {
    return reject(c.operationId, c.ownerToken, "UnsupportedContext",
                  "revision must be a canonical UInt64 decimal string");
  }
  if (!ownerToken_) return reject(c.operationId, c.ownerToken, "StaleOwner", "no admitted datapath owner");
  if (c.ownerToken != *ownerToken_) {
    return reject(c.operationId, c.ownerToken, "StaleOwner", "owner token does not match the live datapath");
  }
  ReplayIdentity identity{c.operationId, c.ownerToken, *parsed, mutation, c.interaction};
  // Replays are looked for before the revision check. Starting a request raises the revision, so
  // an identical retry would otherwise fail as StaleRevision. pending_ and pendingIdentity_ are
  // set and cleared together, which makes the dereference valid.
  if (pending_ && contract::unicodeEqual(pendingIdentity_->operationId, c.operationId)) {
    if (*pendingIdentity_ == identity) {
      NetworksPublication p;
      p.networks = entryNetworks;
      p.refreshError = refreshError_;
      p.selection = currentSelectionLocked(std::nullopt);
      p.receipt = pending_;
      return Evaluation{Evaluation::Replayed{std::move(p)}};
    }
    return reject(c.operationId, c.ownerToken, "UnsupportedContext",
                  "operationId payload does not match the in-flight request");
  }
  // Answers with the publication saved at settlement, not with the present network list.
  if (retained_ && contract::unicodeEqual(retained_->identity.operationId, c.operationId)) {
    if (retained_->identity == identity) return Evaluation{Evaluation::Replayed{retained_->publication}};
    return reject(c.operationId, c.ownerToken, "UnsupportedContext",
                  "operationId payload does not match the retained request");
  }
  if (*parsed != revision_) {
    return reject(c.operationId, c.ownerToken, "StaleRevision", "revision does not match native publication");
  }
  // After a failed mutation pending_ and quarantined_ both stay set, so new requests get
  // Quarantined until the gate is admitted or revoked again.
  if (pending_ || quarantined_ || workerRunning_) {
    return reject(c.operationId, c.ownerToken, quarantined_ ? "Quarantined" : "Busy",
                  "a network mutation is already in flight or unsettled");
  }
  auto planned = planWorkLocked(mutation, c, networks_);
  if (auto* failed = std::get_if<Planned::Fail>(&planned.value)) {
    return reject(c.operationId, c.ownerToken, failed->code, failed->message);
  }
  // Checked before anything is marked pending, so no work starts without a revision to publish it
  // under.
  if (revision_ == kMaxRevision) {
    revokeOwnerLocked();
    NetworksPublication p;
    p.networks = entryNetworks;
    p.refreshError = std::nullopt;
    p.selection = currentSelectionLocked(std::nullopt);
    p.receipt = rejectedOperation(c.operationId, c.ownerToken, revision_, "RevisionOverflow",
                                  "publication revision overflow revoked admission");
    return Evaluation{Evaluation::Rejected{std::move(p)}};
  }
  // A request for revision 7 is pending as 8, and settle publishes 9 if nothing else is published
  // in between. The identity keeps the 7, so a retry of the same request still compares equal.
  ++revision_;
  pending_ = SelectionOperation{c.operationId, c.ownerToken, std::to_string(revision_), "pending", "pending",
                                std::nullopt, std::nullopt, std::nullopt};
  pendingIdentity_ = identity;
  workerRunning_ = true;
  return Evaluation{Evaluation::Start{std::move(identity), std::move(std::get<Work>(planned.value))}};
}

// Runs the work's client calls one after another through runner and stops at the first error;
// earlier calls are not undone. The result is empty when no call was needed.
asio::awaitable<tl::expected<std::optional<SelectionReceiptDTO>, Error>> ProviderSelectionGate::runWork(
    ReplayIdentity identity, Work work, std::shared_ptr<ProviderSelectionClient> client, Runner runner) {
  struct ReceiptCollector {
    std::mutex lock;
    std::optional<SelectionReceiptDTO> merged;
  };
  // Shared with each callable handed to runner, so the collector lives as long as any of them
  // does.
  auto collector = std::make_shared<ReceiptCollector>();
  using Call = std::function<tl::expected<SelectionReceiptDTO, Error>()>;
  auto step = [collector, runner](Call call) {
    return runner([collector, call = std::move(call)]() -> tl::expected<void, Error> {
      auto receipt = call();
      if (!receipt) return tl::unexpected(receipt.error());
      std::lock_guard guard(collector->lock);
      merge(collector->merged, *receipt);
      return {};
    });
  };
  using Result = tl::expected<std::optional<SelectionReceiptDTO>, Error>;
  auto c = client;
  std::vector<Call> calls;
  bool checkOwnerBeforeLast = false;
  std::visit(
      [&](auto& w) {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, Work::Select>) {
          calls.push_back([c, ids = w.ids, append = w.append] { return c->selectNetworks(ids, append); });
        } else if constexpr (std::is_same_v<W, Work::Deselect>) {
          calls.push_back([c, ids = w.ids] { return c->deselectNetworks(ids); });
        } else if constexpr (std::is_same_v<W, Work::SelectAllOrdinary>) {
          // With no ordinary networks there is no call, and the work succeeds without a receipt.
          if (!w.ids.empty()) calls.push_back([c, ids = w.ids] { return c->selectNetworks(ids, true); });
        } else if constexpr (std::is_same_v<W, Work::ReplaceGateway>) {
          if (!w.retiring.empty()) calls.push_back([c, ids = w.retiring] { return c->deselectNetworks(ids); });
          calls.push_back([c, target = w.target] { return c->selectNetworks({target}, true); });
          // Between deselecting the old gateways and selecting the new one the owner may change,
          // so ownership is checked again before that last call.
          checkOwnerBeforeLast = true;
        } else {
          calls.push_back([c] { return c->deselectAllNetworks(); });
        }
      },
      work.value);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (checkOwnerBeforeLast && i + 1 == calls.size()) {
      if (auto owned = requireStillOwner(identity); !owned) co_return Result(tl::unexpected(owned.error()));
    }
    auto running = step(std::move(calls[i]));
    auto done = co_await std::move(running);
    if (!done) co_return Result(tl::unexpected(done.error()));
  }
  std::lock_guard guard(collector->lock);
  co_return Result(collector->merged);
}

// The token alone is not enough: the pending request must also still be this one, since a drain
// may have cleared it.
tl::expected<void, Error> ProviderSelectionGate::requireStillOwner(const ReplayIdentity& identity) {
  std::lock_guard guard(lock_);
  if (ownerToken_ && *ownerToken_ == identity.ownerToken && pendingIdentity_ && *pendingIdentity_ == identity) {
    return {};
  }
  return tl::unexpected(Error{SelectionRetired{}});
}

// Requires lock_ to be held. Clears the pending entry only if it is this request's, so a newer
// request is left alone. The receipt says unknown, because client calls may already have taken
// effect, and carries the revision the request was made against.
NetworksPublication ProviderSelectionGate::stalePublicationLocked(const ReplayIdentity& identity) {
  if (pendingIdentity_ && *pendingIdentity_ == identity) {
    pending_.reset();
    pendingIdentity_.reset();
  }
  SelectionOperation op{identity.operationId, identity.ownerToken, std::to_string(identity.revision),
                        "unknown", "unknown", std::string("StaleOwner"),
                        std::string("owner retired before settlement"), std::nullopt};
  return makePublicationLocked(op, std::nullopt);
}

// Takes lock_ itself, which is why settle releases its guard before calling it.
NetworksPublication ProviderSelectionGate::abandonStaleLocked(const ReplayIdentity& identity) {
  std::lock_guard guard(lock_);
  return stalePublicationLocked(identity);
}

// Publishes the result of a finished request together with a freshly fetched network list.
// Ownership is checked before and after the fetch, because lock_ is free while the client is
// asked.
NetworksPublication ProviderSelectionGate::settle(const ReplayIdentity& identity, ProviderSelectionClient& client,
                                                  Settlement settlement) {
  auto stillOwns = [&] {
    return pendingIdentity_ && *pendingIdentity_ == identity && ownerToken_ && *ownerToken_ == identity.ownerToken;
  };
  std::uint64_t r0 = 0;
  {
    std::unique_lock guard(lock_);
    if (!stillOwns()) {
      guard.unlock();
      return abandonStaleLocked(identity);
    }
    r0 = revision_;
  }
  auto fetched = client.networks();
  std::lock_guard guard(lock_);
  if (!stillOwns()) return stalePublicationLocked(identity);
  // If something was published during the fetch, that newer list is kept and the fetched one
  // dropped; the request still settles.
  if (revision_ == r0) {
    if (fetched) {
      networks_ = std::move(*fetched);
      refreshError_.reset();
    } else {
      refreshError_ = errorCodeAndMessage(fetched.error()).message;
    }
  }
  SelectionOperation op;
  op.operationId = identity.operationId;
  op.ownerToken = identity.ownerToken;
  if (auto* failed = std::get_if<Settlement::Failed>(&settlement.value)) {
    auto [code, message] = errorCodeAndMessage(failed->error);
    // networks_ already holds the list fetched above if that fetch succeeded, so the failure is
    // judged against the state after the calls.
    op.outcome = classifyFailure(code, identity.mutation, networks_);
    quarantined_ = true;
    publishRevisionLocked();
    op.revision = std::to_string(revision_);
    op.state = "unknown";
    op.errorCode = code;
    op.message = message;
    // Stays pending with its identity, so an identical retry is answered with this outcome instead
    // of running again.
    pending_ = op;
  } else {
    // Read before publishing, because afterwards a revision that just reached the maximum looks
    // the same as one that could not rise. Going from the maximum minus one is still an ordinary
    // success.
    bool overflow = revision_ == kMaxRevision;
    publishRevisionLocked();
    op.revision = std::to_string(revision_);
    if (overflow) {
      op.state = "unknown";
      op.outcome = "unknown";
      op.errorCode = "RevisionOverflow";
      op.message = "publication revision overflow revoked admission";
    } else {
      op.state = "settled";
      op.outcome = "applied";
      op.receipt = std::get<Settlement::Succeeded>(settlement.value).receipt;
    }
    pending_.reset();
    pendingIdentity_.reset();
  }
  // On success pending_ is already empty, so op is passed explicitly; otherwise the selection
  // would show the previously retained operation.
  auto publication = makePublicationLocked(op, op);
  // Only the latest settled request is kept, so an older one can no longer be replayed.
  retained_ = Retained{identity, publication};
  return publication;
}

// Yields "partial" when at least one requested id is listed in snapshot, whatever its selected
// flag. For ids a and b with only b listed, the answer is "partial"; the mutations without ids
// give "unknown".
std::string ProviderSelectionGate::classifyFailure(const std::string& code, const NetworkMutation& mutation,
                                                   const std::vector<NetworkInfo>& snapshot) {
  if (code == "Configuration") return "configurationFailed";
  const std::vector<std::string>* ids = nullptr;
  if (const auto* s = std::get_if<NetworkMutation::Select>(&mutation.value)) ids = &s->ids;
  if (const auto* d = std::get_if<NetworkMutation::Deselect>(&mutation.value)) ids = &d->ids;
  if (ids) {
    for (const auto& id : *ids) {
      if (match(snapshot, id)) return "partial";
    }
  }
  return "unknown";
}

// Ends the worker's run and releases those waiting for it. The waiters are moved out under the
// lock and answered after it is released, so a resumed waiter can take lock_ at once.
void ProviderSelectionGate::finishWorker() {
  std::vector<std::shared_ptr<DrainWaiter>> taken;
  {
    std::lock_guard guard(lock_);
    workerRunning_ = false;
    taken.swap(drainWaiters_);
  }
  for (auto& waiter : taken) waiter->continuation.send(true);
}

// Returns true once no worker runs and false when the limit passes first. Without a limit it waits
// until finishWorker.
asio::awaitable<bool> ProviderSelectionGate::waitForWorker(std::optional<double> limitSeconds) {
  auto [sender, receiver] = async::oneshot<bool>();
  std::uint64_t id = 0;
  {
    std::lock_guard guard(lock_);
    // Checked in the same hold of lock_ that registers the waiter, so finishWorker cannot slip in
    // between and leave it unanswered.
    if (!workerRunning_) co_return true;
    id = ++nextWaiterId_;
    drainWaiters_.push_back(std::make_shared<DrainWaiter>(DrainWaiter{id, std::move(sender)}));
  }
  std::shared_ptr<asio::steady_timer> timer;
  if (limitSeconds) {
    auto executor = co_await asio::this_coro::executor;
    timer = std::make_shared<asio::steady_timer>(executor);
    // A negative limit counts as zero, so the timer expires at once.
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(std::max(0.0, *limitSeconds))));
    std::weak_ptr<ProviderSelectionGate> weak = weak_from_this();
    // Holds the gate weakly so the timer does not keep it alive. The error code is ignored because
    // cancel also runs this handler, and by then the waiter is gone from the list.
    timer->async_wait([weak, id](const boost::system::error_code&) {
      auto gate = weak.lock();
      if (!gate) return;
      std::shared_ptr<DrainWaiter> found;
      {
        std::lock_guard guard(gate->lock_);
        auto& list = gate->drainWaiters_;
        auto it = std::find_if(list.begin(), list.end(), [id](const auto& w) { return w->id == id; });
        if (it == list.end()) return;
        found = *it;
        list.erase(it);
      }
      found->continuation.send(false);
    });
  }
  auto receiving = receiver.receive();
  auto result = co_await std::move(receiving);
  if (timer) timer->cancel();
  co_return result.value_or(false);
}

// Removes the owner first, so no new mutation starts, then waits for the running worker. The
// result is false if it did not finish within the limit.
asio::awaitable<bool> ProviderSelectionGate::revokeAndDrain(std::optional<double> limitSeconds) {
  bool running = false;
  {
    std::lock_guard guard(lock_);
    ownerToken_.reset();
    networks_.clear();
    refreshError_.reset();
    running = workerRunning_;
  }
  bool drained = true;
  if (running) {
    auto waiting = waitForWorker(limitSeconds);
    drained = co_await std::move(waiting);
  }
  std::lock_guard guard(lock_);
  // A new owner may have been admitted during the wait; its state must not be wiped. After a
  // timeout the pending entry goes too, so the late worker settles as stale.
  if (!ownerToken_) {
    pending_.reset();
    pendingIdentity_.reset();
    retained_.reset();
    quarantined_ = false;
    networks_.clear();
    refreshError_.reset();
  }
  co_return drained;
}

auto ProviderSelectionGate::inspect() -> Inspection {
  std::lock_guard guard(lock_);
  return {ownerToken_, revision_, quarantined_, workerRunning_, pending_.has_value(), retained_.has_value(),
          drainWaiters_.size()};
}

// Changes the revision alone; owner, networks and pending work stay as they are.
void ProviderSelectionGate::setRevisionForTesting(std::uint64_t revision) {
  std::lock_guard guard(lock_);
  revision_ = revision;
}

}  // namespace orvane::provider
