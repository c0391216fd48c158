/*
 * Checks the JSON coding of the tenant transition types and the rules that tie their fields
 * together. The coding tests push literal JSON through the shared helpers, expecting either the
 * same text back or a refusal of a given kind at a given path. The snapshot, cancel and proof
 * tests start from one committed envelope, change chosen fields and wrap the result with
 * terminalSnapshot, so a table row can vary one condition. Snapshots are judged by encoding and
 * decoding them again, cancel replies by both the factory and the decoder, and proofs by their
 * factory alone. The tests share just constants and builders that return fresh values, so they do
 * not depend on their order.
 */
#include <functional>

#include <gtest/gtest.h>

#include "contract/tenant_transition.h"
#include "contract/tenant_transition_messages.h"
#include "tests/contract/test_util.h"

namespace orvane::contract {
namespace {

using testing::BadCase;
using Kind = DecodeError::Kind;
using Checkpoint = TenantTransitionCheckpoint;
using Outcome = TenantTransitionTerminalOutcome;
using Persistence = TenantTransitionTerminalPersistence;
using Receipt = TenantTransitionCancelReceipt;

// This id has no letters, so it survives a round trip unchanged even though the encoder writes ids
// in upper case.
constexpr const char* kOp = "00000000-0000-4000-8000-000000000001";
constexpr const char* kOther = "00000000-0000-4000-8000-000000000002";

// The parse result is dereferenced unchecked, so kOp must stay a well-formed UUID.
Uuid op() {
  return *Uuid::parse(kOp);
}

// The operation id, checkpoint and disposition appear both outside and inside "terminal" and must
// agree, or the decoder refuses the text. Members stand in the order the encoder writes them,
// because the round trip compares whole texts.
constexpr const char* kCommitted =
    R"({"operationId":"00000000-0000-4000-8000-000000000001","phase":"terminal","progress":{"sequence":5,"checkpoint":5},"targetDisposition":"reusedEnrolled","terminal":{"operationId":"00000000-0000-4000-8000-000000000001","outcome":"committed","lastCheckpoint":5,"targetDisposition":"reusedEnrolled","targetAccountId":"acct-b","activeAccountId":"acct-b","stabilization":"committedTarget"},"cancelRequested":false,"terminalPersistence":"durable"})";
// ReadingOrderAndDefaults edits this text by searching for exact fragments, so the spelling and
// spacing of "phase" and "cancelRequested" matter there too.
constexpr const char* kRunning =
    R"({"operationId":"00000000-0000-4000-8000-000000000001","phase":"running","progress":{"sequence":0,"checkpoint":0},"cancelRequested":false})";

TEST(TenantTransitionRequest, Coding) {
  testing::expectRoundTrip<TenantTransitionRequest>(
      R"({"operationId":"00000000-0000-4000-8000-000000000001","sourceAccountId":"acct-a","targetAccountId":"acct-b","mechanism":"reuseEnrolled","provenance":"inAppSwitch"})");
  // An empty targetAccountId is accepted and kept. The handoffId is already in upper case, since a
  // lower-case one would come back changed and fail the text comparison.
  testing::expectRoundTrip<TenantTransitionRequest>(
      R"({"operationId":"00000000-0000-4000-8000-000000000001","selectionId":"s","targetAccountId":"","mechanism":"stageEnrolment","provenance":"inAppSwitch","handoffId":"ABCDEF00-0000-4000-8000-0000000000FF"})");
  // This input cannot round-trip: the id is rewritten in upper case and the null selectionId is
  // left out of the output, so the encoded text is compared with a separate expectation.
  auto lower = testing::decodeOk<TenantTransitionRequest>(
      R"({"operationId":"abcdef00-0000-4000-8000-0000000000ff","selectionId":null,"targetAccountId":"b","mechanism":"reuseEnrolled","provenance":"silentJoin"})");
  EXPECT_EQ(
      encodeJson(lower),
      R"({"operationId":"ABCDEF00-0000-4000-8000-0000000000FF","targetAccountId":"b","mechanism":"reuseEnrolled","provenance":"silentJoin"})");
  // Canonically equivalent texts are equal: precomposed and decomposed e-acute.
  auto decomposed = lower;
  // Five bytes here against six in the decomposed form (e, then 0xCC 0x81), so a plain byte
  // comparison would call the two requests different.
  lower.targetAccountId = "caf\xc3\xa9";
  decomposed.targetAccountId = "cafe\xcc\x81";
  EXPECT_EQ(lower, decomposed);

  // A valid start that ends in a comma; each row appends the remaining members and the closing
  // brace. With the id and target good, the failure can come only from the part the row adds.
  const std::string head = std::string(R"({"operationId":")") + kOp + R"(","targetAccountId":"b",)";
  // An absent required member is missingMember, while a string with an unusable value is
  // dataCorrupted. Enum names are matched with their case, so "ReuseEnrolled" fails, and an
  // optional handoffId must still be well formed when present: "x" is refused, not dropped.
  const BadCase cases[] = {
      {R"({"targetAccountId":"b","mechanism":"reuseEnrolled","provenance":"silentJoin"})",
       Kind::missingMember, "operationId"},
      {R"({"operationId":"not-a-uuid","targetAccountId":"b","mechanism":"reuseEnrolled","provenance":"silentJoin"})",
       Kind::dataCorrupted, "operationId"},
      {R"({"operationId":"00000000-0000-4000-8000-00000000000g","targetAccountId":"b","mechanism":"reuseEnrolled","provenance":"silentJoin"})",
       Kind::dataCorrupted, "operationId"},
      {head + R"("mechanism":"ReuseEnrolled","provenance":"silentJoin"})", Kind::dataCorrupted,
       "mechanism"},
      {head + R"("mechanism":"reuseEnrolled","provenance":"silent"})", Kind::dataCorrupted,
       "provenance"},
      {head + R"("mechanism":"reuseEnrolled","provenance":"silentJoin","handoffId":"x"})",
       Kind::dataCorrupted, "handoffId"},
  };
  for (const auto& c : cases) testing::expectRefused<TenantTransitionRequest>(c);
}

TEST(TenantTransitionVocabulary, CheckpointsAndFailures) {
  EXPECT_TRUE(Checkpoint::sourceReleased < Checkpoint::policyVerified);
  EXPECT_TRUE(Checkpoint::pointerCommitted >= Checkpoint::pointerCommitted);
  // The sequence is 2^64 - 1, the largest unsigned 64-bit value. Passing it through a double would
  // round it to 2^64, and a signed 64-bit integer could not hold it.
  testing::expectRoundTrip<TenantTransitionProgress>(
      R"({"sequence":18446744073709551615,"checkpoint":5})");
  EXPECT_EQ(
      testing::decodeOk<TenantTransitionProgress>(R"({"sequence":0,"checkpoint":0})").checkpoint,
      Checkpoint::accepted);
  // Checkpoints travel as integers. The value 5 decodes above, so 6 tests the first number past
  // it. A number outside the range is dataCorrupted, whereas the case's name as a string is a
  // typeMismatch.
  const BadCase cases[] = {
      {R"({"sequence":0,"checkpoint":6})", Kind::dataCorrupted, "checkpoint"},
      {R"({"sequence":0,"checkpoint":-1})", Kind::dataCorrupted, "checkpoint"},
      {R"({"sequence":0,"checkpoint":"accepted"})", Kind::typeMismatch, "checkpoint"},
      {R"({"sequence":-1,"checkpoint":0})", Kind::dataCorrupted, "sequence"},
  };
  for (const auto& c : cases) testing::expectRefused<TenantTransitionProgress>(c);
  // The checkpoint is the same on both sides, so the inequality rests on the sequence alone.
  EXPECT_NE((TenantTransitionProgress{1, Checkpoint::accepted}),
            (TenantTransitionProgress{2, Checkpoint::accepted}));

  // A failure name that is not recognised decodes as engineFailure instead of being refused,
  // unlike the mechanism and provenance above. The leniency covers the text only: a number is
  // still a typeMismatch.
  EXPECT_EQ(testing::decodeOk<TenantTransitionFailure>(R"("quotaExceeded")"),
            TenantTransitionFailure::engineFailure);
  EXPECT_EQ(decodeJson<TenantTransitionFailure>("3").error().kind, Kind::typeMismatch);
  auto failures = allCases<TenantTransitionFailure>();
  // ASSERT ends the test on a wrong size, so the index 15 below is not read from a shorter list.
  ASSERT_EQ(failures.size(), 16u);
  // Two fixed positions pin the order of the list: a case inserted before either one shifts it and
  // fails here.
  EXPECT_EQ(failures[2], TenantTransitionFailure::busy);
  EXPECT_EQ(failures[15], TenantTransitionFailure::tenantNoActivePlan);
}

// The baseline that the tables bend: target and active account match, there is no failure, and the
// stabilization fits the committed outcome. The fields are filled by position, and the two
// adjacent "acct-b" values are target then active, so a change in the struct's member order must
// be followed here.
TenantTransitionTerminalEnvelope committedEnvelope() {
  return {op(),
          Outcome::committed,
          Checkpoint::pointerCommitted,
          TargetEnrolmentDisposition::reusedEnrolled,
          std::nullopt,
          "acct-b",
          "acct-b",
          TenantTransitionStabilization::committedTarget};
}

// Progress and disposition are taken from the envelope, so those two pairs agree by construction;
// a test that needs them to differ must build the snapshot directly. The operation id is not taken
// from the envelope but is op() throughout, so an envelope with another id yields a mismatched
// snapshot.
TenantTransitionStatusSnapshot terminalSnapshot(TenantTransitionTerminalEnvelope envelope,
                                                std::optional<Persistence> persistence,
                                                bool cancelRequested = false) {
  // Both values are read before the envelope is moved into the result.
  TenantTransitionProgress progress{5, envelope.lastCheckpoint};
  auto disposition = envelope.targetDisposition;
  return {op(),
          TenantTransitionPhase::terminal,
          progress,
          disposition,
          std::move(envelope),
          cancelRequested,
          std::nullopt,
          persistence};
}

// Snapshots are built in memory (the encoder checks nothing) and judged by the decoder.
bool accepted(const TenantTransitionStatusSnapshot& snapshot) {
  auto decoded = decodeJson<TenantTransitionStatusSnapshot>(encodeJson(snapshot));
  // A refusal must also carry this path and description. Without that check, a row expected to be
  // inconsistent could pass because of an unrelated decoding error. The expectations do not stop
  // the test, so the verdict is still returned to the table.
  if (!decoded) {
    EXPECT_EQ(decoded.error().path, "terminal");
    EXPECT_EQ(decoded.error().description, "inconsistent transition terminal evidence");
  }
  return decoded.has_value();
}

TEST(TenantTransitionSnapshot, TerminalEvidence) {
  testing::expectRoundTrip<TenantTransitionStatusSnapshot>(kCommitted);
  testing::expectRoundTrip<TenantTransitionStatusSnapshot>(kRunning);
  const auto durable = Persistence::durable;
  // Each call starts from a new committed envelope, so changes made for one row do not reach
  // another.
  auto with = [](auto change) {
    auto envelope = committedEnvelope();
    change(envelope);
    return envelope;
  };
  struct Row {
    const char* name;
    TenantTransitionStatusSnapshot snapshot;
    bool consistent;
  };
  // Built first through the helper only to borrow its progress and disposition. The assignment
  // below reads them from the old value before replacing it, leaving the envelope's id as the one
  // thing that differs.
  auto otherOp = terminalSnapshot(committedEnvelope(), durable);
  otherOp = {op(),
             TenantTransitionPhase::terminal,
             otherOp.progress(),
             otherOp.targetDisposition(),
             with([](auto& e) { e.operationId = *Uuid::parse(kOther); }),
             false,
             {},
             durable};
  // The envelope's id ends in "a" and the snapshot's in "A". They name the same operation, so the
  // row expects acceptance.
  auto lowerCase = committedEnvelope();
  lowerCase.operationId = *Uuid::parse("00000000-0000-4000-8000-00000000000a");
  auto caseMix = TenantTransitionStatusSnapshot(
      *Uuid::parse("00000000-0000-4000-8000-00000000000A"), TenantTransitionPhase::terminal,
      {5, Checkpoint::pointerCommitted}, TargetEnrolmentDisposition::reusedEnrolled, lowerCase,
      false, {}, durable);
  // The snapshot says dataPlaneConnected while its envelope says pointerCommitted. It is
  // constructed directly because terminalSnapshot would copy the envelope's checkpoint and hide
  // the gap.
  auto checkpointGap = TenantTransitionStatusSnapshot(
      op(), TenantTransitionPhase::terminal, {5, Checkpoint::dataPlaneConnected},
      TargetEnrolmentDisposition::reusedEnrolled, committedEnvelope(), false, {}, durable);
  // A disposition present outside and absent inside counts as a difference, just as two unequal
  // values would.
  auto dispositionGap = TenantTransitionStatusSnapshot(
      op(), TenantTransitionPhase::terminal, {5, Checkpoint::pointerCommitted},
      TargetEnrolmentDisposition::reusedEnrolled,
      with([](auto& e) { e.targetDisposition.reset(); }), false, {}, durable);
  // Still claims a committed outcome, but with an early checkpoint, an empty target and no
  // stabilization. It appears in two rows: accepted without persistence, refused when marked
  // durable. So the checks on the outcome's evidence depend on persistence being present.
  auto loose = with([](auto& e) {
    e.lastCheckpoint = Checkpoint::accepted;
    e.targetAccountId = "";
    e.stabilization.reset();
  });
  // A failed outcome is consistent here because the checkpoint lies before the commit and the
  // source was retained; the active account may then be absent. The "failed at commit" row changes
  // the outcome alone, keeps pointerCommitted and committedTarget, and is refused.
  auto failedBefore = with([](auto& e) {
    e.outcome = Outcome::failed;
    e.lastCheckpoint = Checkpoint::dataPlaneConnected;
    e.stabilization = TenantTransitionStabilization::sourceRetained;
    e.activeAccountId.reset();
  });
  // Phase and envelope go together: a terminal phase without an envelope and a running phase with
  // one are both refused. The later committed rows each break a single condition of a durable
  // commit: the active account, the absence of a failure, or the stabilization.
  const Row rows[] = {
      {"committed durable", terminalSnapshot(committedEnvelope(), durable), true},
      {"terminal without envelope",
       {op(), TenantTransitionPhase::terminal, {}, {}, std::nullopt, false, {}, {}},
       false},
      {"running with envelope",
       {op(),
        TenantTransitionPhase::running,
        {5, Checkpoint::pointerCommitted},
        TargetEnrolmentDisposition::reusedEnrolled,
        committedEnvelope(),
        false,
        {},
        {}},
       false},
      {"envelope for another operation", otherOp, false},
      {"same id in either case", caseMix, true},
      {"checkpoint differs", checkpointGap, false},
      {"disposition differs", dispositionGap, false},
      {"loose envelope without persistence", terminalSnapshot(loose, std::nullopt), true},
      {"loose envelope with persistence", terminalSnapshot(loose, durable), false},
      {"committed without active account",
       terminalSnapshot(with([](auto& e) { e.activeAccountId.reset(); }), durable), false},
      {"committed to another account",
       terminalSnapshot(with([](auto& e) { e.activeAccountId = "acct-c"; }), durable), false},
      {"committed with a failure",
       terminalSnapshot(with([](auto& e) { e.failure = TenantTransitionFailure::busy; }), durable),
       false},
      {"committed but source retained",
       terminalSnapshot(
           with([](auto& e) { e.stabilization = TenantTransitionStabilization::sourceRetained; }),
           durable),
       false},
      {"failed at commit",
       terminalSnapshot(with([](auto& e) { e.outcome = Outcome::failed; }), durable), false},
      {"failed before commit", terminalSnapshot(failedBefore, durable), true},
  };
  // The row's name is streamed into the message, since the bare booleans would not tell which row
  // failed.
  for (const auto& row : rows) EXPECT_EQ(accepted(row.snapshot), row.consistent) << row.name;
}

TEST(TenantTransitionSnapshot, ReadingOrderAndDefaults) {
  // The counts 17 and 23 below are the exact lengths of the fragments being replaced. If kRunning
  // no longer contained a fragment, find would return npos and replace would throw
  // std::out_of_range.
  auto broken = std::string(kRunning);
  broken.replace(broken.find(R"("phase":"running")"), 17, R"("phase":"terminal")");
  broken.replace(broken.find(R"("cancelRequested":false)"), 23, R"("cancelRequested":"yes")");
  // The text has two faults, a terminal phase without an envelope and a string for
  // cancelRequested. The error names "terminal", so the evidence is checked before cancelRequested
  // is read.
  testing::expectRefused<TenantTransitionStatusSnapshot>({broken, Kind::dataCorrupted, "terminal"});
  // The second fault on its own is reported, which shows that the text above really held both and
  // that the order decided between them.
  auto typeOnly = std::string(kRunning);
  typeOnly.replace(typeOnly.find(R"("cancelRequested":false)"), 23, R"("cancelRequested":"yes")");
  testing::expectRefused<TenantTransitionStatusSnapshot>(
      {typeOnly, Kind::typeMismatch, "cancelRequested"});

  // A null cancelRequested reads as false, and an unrecognised originalFailure falls back to
  // engineFailure, so neither makes the snapshot fail.
  auto bare = testing::decodeOk<TenantTransitionStatusSnapshot>(
      std::string(R"({"operationId":")") + kOp +
      R"(","phase":"running","progress":{"sequence":0,"checkpoint":0},"cancelRequested":null,"originalFailure":"newCode"})");
  EXPECT_FALSE(bare.cancelRequested());
  EXPECT_EQ(bare.originalFailure(), TenantTransitionFailure::engineFailure);
  // The default is written out as false, unlike optional members, which are omitted when empty.
  EXPECT_NE(encodeJson(bare).find(R"("cancelRequested":false)"), std::string::npos);

  // Persistence describes a terminal envelope, so the constructor drops it when there is none:
  // volatile_ goes in and the getter returns nothing. The next check shows it is kept when an
  // envelope is present.
  TenantTransitionStatusSnapshot noEnvelope(op(), TenantTransitionPhase::running, {}, {}, {}, false,
                                            {}, Persistence::volatile_);
  EXPECT_FALSE(noEnvelope.terminalPersistence().has_value());
  EXPECT_EQ(terminalSnapshot(committedEnvelope(), Persistence::volatile_).terminalPersistence(),
            Persistence::volatile_);
  // Snapshots that differ only in persistence are unequal, and so are those below that differ only
  // in the envelope's active account. These are in-memory comparisons, so the decoder's
  // consistency rules play no part.
  EXPECT_NE(terminalSnapshot(committedEnvelope(), Persistence::volatile_),
            terminalSnapshot(committedEnvelope(), Persistence::durable));
  auto otherActive = committedEnvelope();
  otherActive.activeAccountId = "x";
  EXPECT_NE(terminalSnapshot(otherActive, {}), terminalSnapshot(committedEnvelope(), {}));
}

TEST(TenantTransitionCancel, ReceiptTable) {
  // No envelope and the cancelling phase, whatever the flag, so cancelRequested alone separates
  // the two rows that use it.
  auto pending = [](bool cancelRequested) {
    return TenantTransitionStatusSnapshot(op(), TenantTransitionPhase::cancelling, {}, {}, {},
                                          cancelRequested, {}, {});
  };
  // The outcome, checkpoint and stabilization are changed together because the status is also
  // embedded in JSON below. It has to decode as a consistent snapshot, or the reply would fail on
  // its status rather than on the receipt.
  auto ended = [](std::optional<Persistence> persistence, bool cancelRequested) {
    auto envelope = committedEnvelope();
    envelope.outcome = Outcome::cancelled;
    envelope.lastCheckpoint = Checkpoint::sourceReleased;
    envelope.stabilization = TenantTransitionStabilization::sourceRetained;
    return terminalSnapshot(envelope, persistence, cancelRequested);
  };
  using Status = std::optional<TenantTransitionStatusSnapshot>;
  using Cell = std::optional<Receipt>;  // none: refused
  // Each cell holds the receipt the reply should end up with when the receipt named by that column
  // is given. It can differ from the one given, and an empty cell means the pair is refused.
  struct Row {
    const char* shape;
    Status status;
    Cell accepted, settled, notFound;
  };
  // A durable end turns both accepted and settled into settled, whatever the cancel flag says. For
  // any other status, accepted holds only if a cancel was requested, and settled is refused. A
  // volatile end and an unpersisted one behave alike, and notFound is valid only without a status.
  const Row rows[] = {
      {"none", std::nullopt, {}, {}, Receipt::notFound},
      {"running, cancel requested", pending(true), Receipt::accepted, {}, {}},
      {"running, no cancel", pending(false), {}, {}, {}},
      {"durable, cancel requested",
       ended(Persistence::durable, true),
       Receipt::settled,
       Receipt::settled,
       {}},
      {"durable, no cancel",
       ended(Persistence::durable, false),
       Receipt::settled,
       Receipt::settled,
       {}},
      {"volatile, cancel requested",
       ended(Persistence::volatile_, true),
       Receipt::accepted,
       {},
       {}},
      {"volatile, no cancel", ended(Persistence::volatile_, false), {}, {}, {}},
      {"unpersisted, cancel requested", ended(std::nullopt, true), Receipt::accepted, {}, {}},
      {"unpersisted, no cancel", ended(std::nullopt, false), {}, {}, {}},
  };
  for (const auto& row : rows) {
    // Pairs each given receipt with its column, so the nine rows yield 27 combinations, each tried
    // through the factory and the decoder.
    const std::pair<Receipt, Cell> cells[] = {{Receipt::accepted, row.accepted},
                                              {Receipt::settled, row.settled},
                                              {Receipt::notFound, row.notFound}};
    for (const auto& [given, expected] : cells) {
      auto reply = TenantTransitionCancelReply::make(given, row.status);
      EXPECT_EQ(reply.has_value(), expected.has_value()) << row.shape << " " << rawValue(given);
      // The mismatch was already reported above; the guard keeps the comparison from dereferencing
      // an empty value.
      if (reply && expected) {
        EXPECT_EQ(reply->receipt(), *expected) << row.shape;
      }

      // The JSON is assembled by hand because a refused pair has no reply object to encode, and
      // because an encoded reply would carry the rewritten receipt rather than the given one.
      std::string text = std::string(R"({"receipt":")") + std::string(rawValue(given)) + "\"";
      // The comma belongs to the optional member, so the row without a status produces a plain
      // {"receipt":"notFound"}.
      if (row.status) text += R"(,"status":)" + encodeJson(*row.status);
      text += "}";
      auto decoded = decodeJson<TenantTransitionCancelReply>(text);
      EXPECT_EQ(decoded.has_value(), expected.has_value()) << row.shape << " " << rawValue(given);
      if (decoded) {
        EXPECT_EQ(decoded->receipt(), *expected);
      } else {
        // Pins the refusal to the receipt rule, so a status that failed to decode would not count
        // as an expected refusal.
        EXPECT_EQ(decoded.error().path, "receipt");
        EXPECT_EQ(decoded.error().description, "invalid cancel receipt/status combination");
      }
    }
  }
  auto durable = ended(Persistence::durable, false);
  EXPECT_EQ(TenantTransitionCancelReply::make(Receipt::accepted, durable),
            TenantTransitionCancelReply::make(Receipt::settled, durable));
  // The empty status object lacks its required members as well, yet the error names the receipt,
  // so the receipt is examined first.
  testing::expectRefused<TenantTransitionCancelReply>(
      {R"({"receipt":"cancelled","status":{}})", Kind::dataCorrupted, "receipt"});
  // The decoder applies the same rewrite as the factory: accepted with a durable end comes back
  // out as settled.
  auto rewritten = decodeJson<TenantTransitionCancelReply>(R"({"receipt":"accepted","status":)" +
                                                           encodeJson(durable) + "}");
  ASSERT_TRUE(rewritten.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // receipt must be the first member.
  EXPECT_EQ(encodeJson(*rewritten).rfind(R"({"receipt":"settled")", 0), 0u);
}

TEST(TenantTransitionMessages, Coding) {
  // The unknown member "extra" is ignored on reading and absent from the output, and the id is
  // normalised to upper case.
  auto status = testing::decodeOk<TenantTransitionStatusMessage>(
      R"({"operationId":"abcdef00-0000-4000-8000-0000000000ff","extra":1})");
  EXPECT_EQ(encodeJson(status), R"({"operationId":"ABCDEF00-0000-4000-8000-0000000000FF"})");
  auto reconcile = testing::decodeOk<TenantTransitionReconcileMessage>(
      std::string(R"({"operationId":")") + kOp + R"(","unsubmittedRequest":null})");
  EXPECT_EQ(encodeJson(reconcile), std::string(R"({"operationId":")") + kOp + R"("})");
  // For these two replies an absent status and a null one are both valid and encode as an empty
  // object. The start reply at the end of the test requires its status.
  EXPECT_EQ(encodeJson(testing::decodeOk<TenantTransitionStatusReply>("{}")), "{}");
  EXPECT_EQ(encodeJson(testing::decodeOk<TenantTransitionReconcileReply>(R"({"status":null})")),
            "{}");
  testing::expectRoundTrip<TenantTransitionStartReply>(std::string(R"({"status":)") + kRunning +
                                                       "}");
  testing::expectRoundTrip<TenantTransitionCancelMessage>(std::string(R"({"operationId":")") + kOp +
                                                          "\"}");
  // The second id is one digit short in its last group, so it is a string of the right type with a
  // bad value.
  const BadCase cases[] = {
      {"{}", Kind::missingMember, "operationId"},
      {R"({"operationId":"00000000-0000-4000-8000-00000000001"})", Kind::dataCorrupted,
       "operationId"},
  };
  for (const auto& c : cases) testing::expectRefused<TenantTransitionStatusMessage>(c);
  testing::expectRefused<TenantTransitionStartReply>({"{}", Kind::missingMember, "status"});
}

TEST(AcceptedCaseCStrandedProof, Conditions) {
  // Every condition the proof needs from the request holds here: the acceptedCaseC provenance, a
  // handoff id, and the same operation and target as the envelope below. Each row then takes
  // something away from this state.
  TenantTransitionRequest request{op(),
                                  std::nullopt,
                                  "acct-a",
                                  "acct-b",
                                  TenantTransitionMechanism::stageEnrolment,
                                  TenantTransitionProvenance::acceptedCaseC,
                                  op()};
  // A failure after the source was released but before the commit, with the request's source as
  // the active account. The target stays "acct-b" from the baseline, which matches the request.
  auto envelope = committedEnvelope();
  envelope.outcome = Outcome::failed;
  envelope.lastCheckpoint = Checkpoint::sourceReleased;
  envelope.activeAccountId = "acct-a";
  envelope.stabilization = TenantTransitionStabilization::sourceRestoredDisconnected;
  auto proof =
      AcceptedCaseCStrandedProof::make(request, terminalSnapshot(envelope, Persistence::durable));
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->previousAccountId(), "acct-a");
  EXPECT_EQ(proof->targetAccountId(), "acct-b");

  // The change receives the request, envelope and persistence by reference, so a row can alter any
  // of them; the parameters it leaves alone stay unnamed.
  struct Row {
    const char* name;
    std::function<void(TenantTransitionRequest&, TenantTransitionTerminalEnvelope&,
                       std::optional<Persistence>&)>
        change;
    bool proves;
  };
  // Checkpoints sourceReleased and dataPlaneConnected prove, while accepted and pointerCommitted
  // do not. The stabilization may be missing but must not be committedTarget. Source and active
  // account must match, and two absent ones count as a match: clearing both still proves, clearing
  // either one does not.
  const Row rows[] = {
      {"as is", [](auto&, auto&, auto&) {}, true},
      {"data plane connected",
       [](auto&, auto& e, auto&) { e.lastCheckpoint = Checkpoint::dataPlaneConnected; }, true},
      {"no stabilization", [](auto&, auto& e, auto&) { e.stabilization.reset(); }, true},
      {"no source on either side",
       [](auto& r, auto& e, auto&) {
         r.sourceAccountId.reset();
         e.activeAccountId.reset();
       },
       true},
      {"source only in request", [](auto&, auto& e, auto&) { e.activeAccountId.reset(); }, false},
      {"active only in envelope", [](auto& r, auto&, auto&) { r.sourceAccountId.reset(); }, false},
      {"at accepted", [](auto&, auto& e, auto&) { e.lastCheckpoint = Checkpoint::accepted; },
       false},
      {"at commit", [](auto&, auto& e, auto&) { e.lastCheckpoint = Checkpoint::pointerCommitted; },
       false},
      {"settled on target",
       [](auto&, auto& e, auto&) {
         e.stabilization = TenantTransitionStabilization::committedTarget;
       },
       false},
      {"cancelled", [](auto&, auto& e, auto&) { e.outcome = Outcome::cancelled; }, false},
      {"in-app switch",
       [](auto& r, auto&, auto&) { r.provenance = TenantTransitionProvenance::inAppSwitch; },
       false},
      {"no handoff", [](auto& r, auto&, auto&) { r.handoffId.reset(); }, false},
      {"volatile", [](auto&, auto&, auto& p) { p = Persistence::volatile_; }, false},
      {"unpersisted", [](auto&, auto&, auto& p) { p.reset(); }, false},
      {"other operation", [](auto&, auto& e, auto&) { e.operationId = *Uuid::parse(kOther); },
       false},
      {"other target", [](auto&, auto& e, auto&) { e.targetAccountId = "acct-z"; }, false},
  };
  for (const auto& row : rows) {
    // Request, envelope and persistence are copied afresh for each row, so no change carries over
    // to the next.
    auto r = request;
    auto e = envelope;
    std::optional<Persistence> p = Persistence::durable;
    row.change(r, e, p);
    // The snapshot goes to the factory without being encoded, so the decoder cannot reject it
    // first and the refusal must come from make itself. In the "other operation" row
    // terminalSnapshot keeps op() outside, so only the envelope's id is foreign.
    EXPECT_EQ(AcceptedCaseCStrandedProof::make(r, terminalSnapshot(e, p)).has_value(), row.proves)
        << row.name;
  }
}

}  // namespace
}  // namespace orvane::contract
