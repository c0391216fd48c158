/*
 * Checks the gate that decides whether a network selection request may run and what is published
 * afterwards. An owner is admitted and a network list adopted, then a request is evaluated to a
 * rejection, a replay or a start. A start reserves the gate: its work runs against a scripted
 * client, the result is settled or abandoned, and finishWorker frees the gate again. A revision
 * counter runs through the tests: the first adopted list gives 1, a start 2 and a settlement 3, so
 * the revision string in a request is chosen for the state that request should meet.
 */
#include "platform/provider/core/selection_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "lib/async/runtime.h"
#include "tests/support/scripted_core/scripted_core.h"

namespace orvane::provider {
namespace {

namespace asio = boost::asio;
using testing::ScriptedSelectionClient;

// With this pair the gate lets gw4b take over as gateway; the swapped pair in DecisionRows turns
// that network down with signedQualificationPending.
const GatewayQualification kQualified{false, true};

NetworkInfo net(std::string name, std::string network, bool selected = false) {
  NetworkInfo n;
  n.name = std::move(name);
  n.network = std::move(network);
  n.selected = selected;
  return n;
}
// gw4 is the selected IPv4 default that a gateway replacement has to retire, gw4b the unselected
// one that can take its place, and gw6 the IPv6 default that is refused. office and lab are plain
// subnets, the first unselected and the second selected. Some tests also count on exactly five
// entries.
std::vector<NetworkInfo> sampleList() {
  return {net("office", "100.64.1.0/24"), net("gw4", "0.0.0.0/0", true), net("gw4b", "0.0.0.0/0"),
          net("gw6", "::/0"), net("lab", "100.64.2.0/24", true)};
}
NetworkMutation select(std::vector<std::string> ids, bool append = false) {
  return {NetworkMutation::Select{std::move(ids), append}};
}
// The three leading arguments are all strings, so a swapped pair still compiles. The revision
// stays text because the gate checks its spelling too: "1" passes where "01" is refused as not
// canonical.
SelectionRequestContext ctx(std::string op, std::string owner, std::string revision,
                            SelectionInteraction interaction = SelectionInteraction::generic) {
  return {std::move(op), std::move(owner), std::move(revision), interaction};
}
// Meant for Rejected and Replayed; on a Start, std::get throws std::bad_variant_access. Treat the
// result as living no longer than the evaluation: with a temporary argument, use it within the
// same full expression, as the EXPECT_EQ calls below do.
const SelectionOperation& receiptOf(const Evaluation& e) {
  if (const auto* r = std::get_if<Evaluation::Rejected>(&e.value)) return *r->publication.receipt;
  return *std::get<Evaluation::Replayed>(e.value).publication.receipt;
}

// The worker's runner for tests: runs the blocking call inline.
ProviderSelectionGate::Runner inlineRunner() {
  // Blocks whichever thread resumes the coroutine until op returns. A test that hangs a client
  // call therefore spawns the work and keeps its own thread free to release it.
  return [](std::function<tl::expected<void, Error>()> op) -> asio::awaitable<tl::expected<void, Error>> {
    co_return op();
  };
}

class GateTest : public ::testing::Test {
 public:
  std::shared_ptr<ProviderSelectionGate> gate = ProviderSelectionGate::make(kQualified);
  std::shared_ptr<ScriptedSelectionClient> client = std::make_shared<ScriptedSelectionClient>();
  async::Runtime runtime{"gate-test", 2};

  // Brings a fresh gate to revision 1, which is why a first request after it carries "1".
  // Admission has to come first, since a list for an owner that is not admitted is refused. A
  // failing ASSERT leaves only this helper, not the test that called it.
  void admitWithList(const std::string& owner = "owner-1") {
    gate->admitDatapath(owner);
    ASSERT_TRUE(gate->applyOwnerBoundNetworks(sampleList(), owner));
  }
  // The routing's order: evaluate, run, settle or abandon, finish.
  NetworksPublication drive(const NetworkMutation& mutation, const std::optional<SelectionRequestContext>& context) {
    auto evaluation = gate->evaluate(mutation, context);
    // Neither a rejection nor a replay has started a worker, so both return without finishWorker.
    if (auto* r = std::get_if<Evaluation::Rejected>(&evaluation.value)) return r->publication;
    if (auto* r = std::get_if<Evaluation::Replayed>(&evaluation.value)) return r->publication;
    auto start = std::get<Evaluation::Start>(evaluation.value);
    auto ran = runtime.block_on(gate->runWork(start.identity, start.work, client, inlineRunner()));
    NetworksPublication publication;
    // A result and an ordinary failure both go through settle, which gets the client again to
    // re-read the list. Work stopped because its owner was retired goes to abandonStaleLocked
    // instead, which needs no client.
    if (ran) {
      publication = gate->settle(start.identity, *client, Settlement{Settlement::Succeeded{*ran}});
    } else if (std::holds_alternative<SelectionRetired>(ran.error())) {
      publication = gate->abandonStaleLocked(start.identity);
    } else {
      publication = gate->settle(start.identity, *client, Settlement{Settlement::Failed{ran.error()}});
    }
    // Settling alone does not free the gate: until this call a new request is still answered Busy.
    gate->finishWorker();
    return publication;
  }
};

// Walks the rejections in order of precedence. Each request is built to get past the checks of the
// rows before it, so that the expected code can only come from its own row. Row 6 is a replay, not
// a rejection, and is covered by the next test.
TEST_F(GateTest, DecisionRows) {
  struct Row {
    int row;
    std::function<void(GateTest&)> setup;
    NetworkMutation mutation;
    std::optional<SelectionRequestContext> context;
    std::string code;
    std::string message;
  };
  // Leaves op-1 in flight with the gate at revision 2. Row 7 then reuses op-1 for other ids and is
  // refused for its payload although its revision "1" is stale by now: the operation id is
  // compared before the revision.
  auto pendingSetup = [](GateTest& t) {
    t.admitWithList();
    ASSERT_TRUE(std::holds_alternative<Evaluation::Start>(
        t.gate->evaluate(select({"office"}), ctx("op-1", "owner-1", "1")).value));
  };
  // Ends at revision 3 with op-1 finished but remembered, so reusing its id for lab meets the
  // retained request instead of being judged as a new one.
  auto settledSetup = [](GateTest& t) {
    t.admitWithList();
    t.drive(select({"office"}), ctx("op-1", "owner-1", "1"));
  };
  // The failing select makes the settlement quarantine the gate. Adoption, start and settlement
  // bring the revision to 3, so row 11 sends "3" here to get past the revision check of row 10.
  auto quarantinedSetup = [](GateTest& t) {
    t.admitWithList();
    t.client->select.fail(testing::coreError("Management"));
    t.drive(select({"office"}), ctx("op-1", "owner-1", "1"));
  };
  auto unqualified = [](GateTest& t) {
    t.gate = ProviderSelectionGate::make(GatewayQualification{true, false});
    t.admitWithList();
  };
  auto admitted = [](GateTest& t) { t.admitWithList(); };
  std::vector<Row> rows{
      {1, admitted, select({"office"}), std::nullopt, "MissingContext", "network mutations require operation context"},
      {2, admitted, select({"office"}), ctx("", "owner-1", "1"), "UnsupportedContext", "operationId is required"},
      {3, admitted, select({"office"}), ctx("op", "owner-1", "01"), "UnsupportedContext",
       "revision must be a canonical UInt64 decimal string"},
      {4, [](GateTest&) {}, select({"office"}), ctx("op", "owner-1", "0"), "StaleOwner", "no admitted datapath owner"},
      {5, admitted, select({"office"}), ctx("op", "owner-2", "1"), "StaleOwner",
       "owner token does not match the live datapath"},
      {7, pendingSetup, select({"lab"}), ctx("op-1", "owner-1", "1"), "UnsupportedContext",
       "operationId payload does not match the in-flight request"},
      {9, settledSetup, select({"lab"}), ctx("op-1", "owner-1", "1"), "UnsupportedContext",
       "operationId payload does not match the retained request"},
      {10, admitted, select({"office"}), ctx("op", "owner-1", "7"), "StaleRevision",
       "revision does not match native publication"},
      {11, pendingSetup, select({"lab"}), ctx("op-2", "owner-1", "2"), "Busy",
       "a network mutation is already in flight or unsettled"},
      {11, quarantinedSetup, select({"lab"}), ctx("op-2", "owner-1", "3"), "Quarantined",
       "a network mutation is already in flight or unsettled"},
      {12, admitted, select({"gw6"}), ctx("op", "owner-1", "1"), "IPv6GatewayUnsupported",
       "IPv6 defaults are never selectable"},
      {12, unqualified, select({"gw4b"}), ctx("op", "owner-1", "1"), "GatewayUnavailable",
       "signedQualificationPending"},
      {12, admitted, select({"gw4b", "lab"}, false), ctx("op", "owner-1", "1", SelectionInteraction::replaceGateway),
       "InvalidReplacement", "replaceGateway allows one IPv4 default with append=true"},
      {12, admitted, select({"nowhere"}, true), ctx("op", "owner-1", "1", SelectionInteraction::replaceGateway),
       "InvalidReplacement", "replaceGateway target is not in the current snapshot"},
      {12, admitted, select({"office"}, true), ctx("op", "owner-1", "1", SelectionInteraction::replaceGateway),
       "InvalidReplacement", "replaceGateway requires a valid IPv4 default"},
      {13, [](GateTest& t) { t.admitWithList(); t.gate->setRevisionForTesting(UINT64_MAX); }, select({"office"}),
       ctx("op", "owner-1", "18446744073709551615"), "RevisionOverflow",
       "publication revision overflow revoked admission"},
  };
  for (const auto& row : rows) {
    // Rows leave pending, quarantined or revoked state behind, so each starts from a fresh gate
    // and client. A setup may swap in a gate of its own, which is why the state to compare with is
    // read only after it.
    gate = ProviderSelectionGate::make(kQualified);
    client = std::make_shared<ScriptedSelectionClient>();
    row.setup(*this);
    auto before = gate->inspect();
    auto evaluation = gate->evaluate(row.mutation, row.context);
    ASSERT_TRUE(std::holds_alternative<Evaluation::Rejected>(evaluation.value)) << "row " << row.row;
    const auto& publication = std::get<Evaluation::Rejected>(evaluation.value).publication;
    const auto& op = *publication.receipt;
    EXPECT_EQ(op.errorCode, row.code) << "row " << row.row;
    EXPECT_EQ(op.message, row.message) << "row " << row.row;
    EXPECT_EQ(op.state, "settled");
    EXPECT_EQ(op.outcome, "rejected");
    // A rejection reports the gate's revision and not the one asked for: row 10 sends "7" and gets
    // "1" back.
    EXPECT_EQ(op.revision, std::to_string(before.revision)) << "row " << row.row;
    EXPECT_FALSE(op.receipt);
    // The one rejection in the table that changes the gate. The request matches UINT64_MAX, but a
    // start would need one more, so admission is revoked and the gate quarantined instead of the
    // counter wrapping to 0.
    if (row.row == 13) {
      EXPECT_EQ(publication.networks.size(), 5u);  // from before the revocation
      EXPECT_FALSE(publication.selection.ownerToken);
      EXPECT_TRUE(gate->inspect().quarantined);
    } else {
      auto after = gate->inspect();
      EXPECT_EQ(after.revision, before.revision) << "row " << row.row;
      EXPECT_EQ(after.ownerToken, before.ownerToken) << "row " << row.row;
    }
    // There is no context to take an owner from, so the receipt falls back to the admitted one.
    if (row.row == 1) {
      EXPECT_EQ(op.ownerToken, before.ownerToken.value_or(""));
    }
  }
}

// op-1 goes on quoting its original revision "1" while the gate moves to 2 and 3. A repeat is
// recognised by its id and payload, so the old number does not make it stale; op-3 quotes the same
// "1" under a new id and is refused.
TEST_F(GateTest, ReplaysAndTheStartedOperation) {
  admitWithList();
  auto started = gate->evaluate(select({"office"}), ctx("op-1", "owner-1", "1"));
  ASSERT_TRUE(std::holds_alternative<Evaluation::Start>(started.value));
  EXPECT_EQ(gate->inspect().revision, 2u);
  // Row 6: the running request repeated.
  auto repeat = gate->evaluate(select({"office"}), ctx("op-1", "owner-1", "1"));
  ASSERT_TRUE(std::holds_alternative<Evaluation::Replayed>(repeat.value));
  EXPECT_EQ(receiptOf(repeat).state, "pending");
  EXPECT_EQ(receiptOf(repeat).revision, "2");
  // Against the publication from before the start: stale.
  EXPECT_EQ(receiptOf(gate->evaluate(select({"lab"}), ctx("op-3", "owner-1", "1"))).errorCode, "StaleRevision");

  auto identity = std::get<Evaluation::Start>(started.value).identity;
  auto ran = runtime.block_on(gate->runWork(identity, std::get<Evaluation::Start>(started.value).work, client, inlineRunner()));
  ASSERT_TRUE(ran);
  auto settled = gate->settle(identity, *client, Settlement{Settlement::Succeeded{*ran}});
  EXPECT_EQ(settled.receipt->state, "settled");
  EXPECT_EQ(settled.receipt->outcome, "applied");
  EXPECT_EQ(settled.receipt->revision, "3");
  EXPECT_EQ(settled.selection.operation, settled.receipt);
  // Before the worker finishes: the repeat gets the retained publication, a new request Busy.
  EXPECT_EQ(receiptOf(gate->evaluate(select({"lab"}), ctx("op-2", "owner-1", "3"))).errorCode, "Busy");
  gate->finishWorker();
  // A list adopted after the settlement must not leak into the replay, which has to equal the
  // settled publication as a whole.
  ASSERT_TRUE(gate->applyOwnerBoundNetworks(sampleList(), "owner-1"));
  auto replayed = gate->evaluate(select({"office"}), ctx("op-1", "owner-1", "1"));
  ASSERT_TRUE(std::holds_alternative<Evaluation::Replayed>(replayed.value));
  EXPECT_EQ(std::get<Evaluation::Replayed>(replayed.value).publication, settled);
}

// The sixteen ids differ, so none can pass for a replay. All quote revision "1" and the winner
// moves the gate to 2, so a loser may be turned down as stale or as busy. Any other answer would
// leave the second count below 15.
TEST_F(GateTest, SixteenConcurrentEvaluationsStartOneWorker) {
  admitWithList();
  std::atomic<int> starts{0};
  std::atomic<int> busy{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto e = gate->evaluate(select({"office"}), ctx("op-" + std::to_string(i), "owner-1", "1"));
      if (std::holds_alternative<Evaluation::Start>(e.value)) ++starts;
      else if (receiptOf(e).errorCode == "Busy" || receiptOf(e).errorCode == "StaleRevision") ++busy;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(busy, 15);
}

// The owner goes while the select call is under way. That call still completes, so runWork returns
// a result and the retirement shows only at settle.
TEST_F(GateTest, OwnerRevokedMidCallIsStaleOwnerWithoutQuarantine) {
  admitWithList();
  client->select.hang();
  auto e = gate->evaluate(select({"office"}), ctx("op-1", "owner-1", "1"));
  auto start = std::get<Evaluation::Start>(e.value);
  auto worker = asio::co_spawn(runtime.strand(), gate->runWork(start.identity, start.work, client, inlineRunner()),
                               asio::use_future);
  // Without this wait the revocation could overtake the client call, and the test would no longer
  // cover an owner lost in the middle of it.
  ASSERT_TRUE(client->select.waitForCalls(1));
  gate->revokeAdmission();
  client->select.release();
  auto ran = worker.get();
  ASSERT_TRUE(ran);
  auto publication = gate->settle(start.identity, *client, Settlement{Settlement::Succeeded{*ran}});
  gate->finishWorker();
  EXPECT_EQ(publication.receipt->errorCode, "StaleOwner");
  EXPECT_EQ(publication.receipt->message, "owner retired before settlement");
  // The receipt carries 1, the revision the request named, while the gate stays at the 2 set by
  // the start.
  EXPECT_EQ(publication.receipt->revision, "1");
  auto after = gate->inspect();
  EXPECT_FALSE(after.quarantined);
  EXPECT_EQ(after.revision, 2u);
}

// Replacing a gateway takes two client calls, deselecting gw4 and then selecting gw4b. Admitting
// owner-2 while the first one hangs stops the work before the second, so the log holds a single
// call.
TEST_F(GateTest, ReplaceGatewayStoppedByRetirementLeavesTheTargetUnselected) {
  admitWithList();
  client->deselect.hang();
  auto e = gate->evaluate(select({"gw4b"}, true), ctx("op-1", "owner-1", "1", SelectionInteraction::replaceGateway));
  auto start = std::get<Evaluation::Start>(e.value);
  const auto& work = std::get<Work::ReplaceGateway>(start.work.value);
  // Worked out from the adopted list: gw4 is its only selected IPv4 default. lab is selected too,
  // but it is no default route and stays as it is.
  EXPECT_EQ(work.retiring, std::vector<std::string>{"gw4"});
  auto worker = asio::co_spawn(runtime.strand(), gate->runWork(start.identity, start.work, client, inlineRunner()),
                               asio::use_future);
  ASSERT_TRUE(client->deselect.waitForCalls(1));
  gate->admitDatapath("owner-2");
  client->deselect.release();
  auto ran = worker.get();
  ASSERT_FALSE(ran);
  EXPECT_TRUE(std::holds_alternative<SelectionRetired>(ran.error()));
  EXPECT_EQ(client->log().size(), 1u);
  EXPECT_EQ(gate->abandonStaleLocked(start.identity).receipt->errorCode, "StaleOwner");
  gate->finishWorker();
}

// With the same Management error, a request naming one listed and one unlisted network ends as
// partial, while one naming just an unlisted network, or deselecting everything, ends as unknown.
// The receipt's state reads unknown in all four cases, so the outcome is what tells them apart.
TEST_F(GateTest, FailuresAreClassifiedAndQuarantine) {
  struct Case {
    NetworkMutation mutation;
    std::string code;
    std::string outcome;
  };
  std::vector<Case> cases{
      {select({"office", "ghost"}), "Management", "partial"},
      {select({"ghost"}), "Management", "unknown"},
      {{NetworkMutation::DeselectAll{}}, "Management", "unknown"},
      {select({}), "Configuration", "configurationFailed"},
  };
  for (const auto& c : cases) {
    gate = ProviderSelectionGate::make(kQualified);
    client = std::make_shared<ScriptedSelectionClient>();
    client->select.fail(testing::coreError(c.code, "refused"));
    client->deselectAll.fail(testing::coreError(c.code, "refused"));
    admitWithList();
    // Settling reads the list again through the client, so this answer has to be scripted before
    // the request is driven.
    client->list.answer(sampleList());
    auto publication = drive(c.mutation, ctx("op-1", "owner-1", "1"));
    EXPECT_EQ(publication.receipt->state, "unknown");
    EXPECT_EQ(publication.receipt->outcome, c.outcome);
    EXPECT_EQ(publication.receipt->errorCode, c.code);
    EXPECT_EQ(publication.receipt->message, "refused");
    EXPECT_TRUE(gate->inspect().quarantined);
    // The failed request repeated is answered as the pending one.
    auto repeat = gate->evaluate(c.mutation, ctx("op-1", "owner-1", "1"));
    ASSERT_TRUE(std::holds_alternative<Evaluation::Replayed>(repeat.value));
    EXPECT_EQ(receiptOf(repeat).outcome, c.outcome);
    // Quotes "3", the revision after adoption, start and failed settlement, so that the quarantine
    // and not a stale revision refuses it.
    EXPECT_EQ(receiptOf(gate->evaluate(select({"lab"}), ctx("op-9", "owner-1", "3"))).errorCode, "Quarantined");
  }
}

// The client fails twice: in the work, which gives the receipt its NoActiveSession code, and in
// the list read during settle, which fills refreshError. The failed read does not keep the request
// from being settled.
TEST_F(GateTest, NoLiveClientSettlesAsFailedWithNoActiveSession) {
  admitWithList();
  auto missing = std::make_shared<MissingSelectionClient>();
  auto e = gate->evaluate(select({"office"}), ctx("op-1", "owner-1", "1"));
  auto start = std::get<Evaluation::Start>(e.value);
  auto ran = runtime.block_on(gate->runWork(start.identity, start.work, missing, inlineRunner()));
  ASSERT_FALSE(ran);
  auto publication = gate->settle(start.identity, *missing, Settlement{Settlement::Failed{ran.error()}});
  gate->finishWorker();
  EXPECT_EQ(publication.receipt->errorCode, "NoActiveSession");
  EXPECT_EQ(publication.refreshError, "No active core session is running.");
}

// gw4b replaces gw4, so two receipts are merged: the deselect was not persisted and has 2
// unrecognized ids, the select was persisted and has 3. The earlier failure must survive the later
// success, and the counts give 2 + 3 = 5.
TEST_F(GateTest, ReceiptsMergeFirstFailureWinsAndCountsAdd) {
  admitWithList();
  contract::SelectionReceiptDTO notPersisted{
      contract::SelectionPersistenceDTO::notPersisted(contract::SelectionPersistFailureDTO::io), 2};
  client->deselect.answer(notPersisted);
  client->select.answer(contract::SelectionReceiptDTO{contract::SelectionPersistenceDTO::persisted(), 3});
  auto publication = drive(select({"gw4b"}, true), ctx("op-1", "owner-1", "1", SelectionInteraction::replaceGateway));
  ASSERT_TRUE(publication.receipt->receipt);
  EXPECT_FALSE(publication.receipt->receipt->isPersisted());
  EXPECT_EQ(publication.receipt->receipt->persistence.reason(), contract::SelectionPersistFailureDTO::io);
  EXPECT_EQ(publication.receipt->receipt->unrecognizedIds, 5u);
}

// Selecting all passes over default routes, and this list holds nothing else, so there is nothing
// to send. The request still counts as applied, but without a core receipt, as no call produced
// one.
TEST_F(GateTest, SelectAllOverDefaultsOnlyMakesNoCoreCall) {
  gate->admitDatapath("owner-1");
  ASSERT_TRUE(gate->applyOwnerBoundNetworks({net("gw4", "0.0.0.0/0"), net("gw6", "::/0")}, "owner-1"));
  auto publication = drive({NetworkMutation::SelectAll{}}, ctx("op-1", "owner-1", "1"));
  EXPECT_TRUE(client->log().empty());
  EXPECT_EQ(publication.receipt->outcome, "applied");
  EXPECT_FALSE(publication.receipt->receipt);
}

TEST_F(GateTest, RefreshAndAdoption) {
  // Refused because no owner is admitted yet; the second refusal below is for a token that differs
  // from the admitted one.
  EXPECT_FALSE(gate->applyOwnerBoundNetworks(sampleList(), "owner-1"));
  gate->admitDatapath("owner-1");
  EXPECT_FALSE(gate->applyOwnerBoundNetworks(sampleList(), "other"));
  client->list.fail(testing::coreError("Session", "read failed"));
  auto empty = gate->refresh(*client, "owner-1");
  EXPECT_EQ(empty.refreshError, "read failed");
  // A failed read is reported in the publication and does not move the revision.
  EXPECT_EQ(gate->inspect().revision, 0u);
  ASSERT_TRUE(gate->applyOwnerBoundNetworks(sampleList(), "owner-1"));
  auto kept = gate->refresh(*client, "owner-1");
  EXPECT_FALSE(kept.refreshError);
  EXPECT_EQ(kept.networks.size(), 5u);
  EXPECT_EQ(gate->inspect().revision, 1u);
  // Adoption at the last revision revokes instead of wrapping.
  gate->setRevisionForTesting(UINT64_MAX);
  // Returns true although the same call revokes the owner, so a true result alone does not prove
  // that the owner is still admitted.
  EXPECT_TRUE(gate->applyOwnerBoundNetworks(sampleList(), "owner-1"));
  auto after = gate->inspect();
  EXPECT_FALSE(after.ownerToken);
  EXPECT_TRUE(after.quarantined);
}

// No work is run here. The gate counts a worker from the Start until finishWorker, and that alone
// keeps a drain waiting. With no worker a drain returns true at once, and when its limit passes
// first it returns false.
TEST_F(GateTest, DrainWaitsForTheWorkerOrItsLimit) {
  EXPECT_TRUE(runtime.block_on(gate->revokeAndDrain(std::nullopt)));
  admitWithList();
  ASSERT_TRUE(std::holds_alternative<Evaluation::Start>(gate->evaluate(select({"office"}), ctx("op", "owner-1", "1")).value));
  EXPECT_FALSE(runtime.block_on(gate->revokeAndDrain(0.01)));
  // A drain that gives up must take itself off the count, or the loop below would see a waiter
  // before the second drain has registered.
  EXPECT_EQ(gate->inspect().drainWaiters, 0u);
  // Spawned, because this thread still has to call finishWorker. The loop that follows holds it
  // back until the drain is registered, so the worker finishes under a waiting drain and not
  // before it.
  auto waiting = asio::co_spawn(runtime.strand(), gate->revokeAndDrain(std::nullopt), asio::use_future);
  while (gate->inspect().drainWaiters == 0) std::this_thread::yield();
  gate->finishWorker();
  EXPECT_TRUE(waiting.get());
  // The started request was never settled, yet the finished drain leaves neither a pending
  // operation nor a quarantine.
  auto after = gate->inspect();
  EXPECT_FALSE(after.hasPending);
  EXPECT_FALSE(after.quarantined);
}

}  // namespace
}  // namespace orvane::provider
