// Second-factor step-up over the scripted core: which refusals hold the sign-in, attempts one at a
// time with their outcomes converted from the core's answers, release and cancel, the resume
// credential persisted once a session is live again, and secrets kept out of the log.
#include <thread>

#include "contract/fence_record.h"
#include "platform/provider/core/fence_consumer.h"
#include "tests/platform/orchestrator/orchestrator_fixture.h"

namespace orvane::provider {
namespace {

using testing::ScriptedAuthClient;
using testing::ScriptedProfile;
using O = SecondFactorAttemptOutcome;

// Same bargain as any bounded poll here: tried at once, then every 2 ms of real time, and false
// after 30 s so that the caller's assertion reports the hang.
template <typename F>
bool becomes_true(F condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A hold as the core would report it, with 300 s left. The account may be empty, and the origin
// defaults to a tenant transition, the one kind the orchestrator keeps a step-up for.
api::PendingSecondFactor hold(std::optional<std::string> account,
                             api::SecondFactorOrigin origin = api::SecondFactorOrigin::tenantTransition) {
  return {origin, std::move(account), 300, false};
}

// Every core answer and the provider outcome it becomes.
TEST(StepUpConversion, EveryCoreAnswerBecomesItsOutcome) {
  using M = SecondFactorMethod;
  using AM = api::SecondFactorMethod;
  using R = api::SignInAgainReason;
  // Holds the converted outcome next to the expected one and the name it has on the wire. Checking
  // both matters because the plain outcomes share one type and differ by value, and it is the name
  // that clients read.
  struct Row {
    O converted;
    O expected;
    std::string_view wire;
  };
  // Some rows are less direct than the rest. A registered answer has no outcome of its own and
  // becomes a request to sign in again as unsupported. A throttled or sent answer without a number
  // stays without one and is not turned into 0. Lists of methods are converted entry by entry and
  // keep their order.
  const std::vector<Row> rows{
      {attemptOutcome(api::SecondFactorOutcome{api::SecondFactorOutcome::registered{}}), {outcome::SignInAgain{"unsupported"}}, "signInAgain"},
      {attemptOutcome(api::SecondFactorOutcome{api::SecondFactorOutcome::proved{}}), {outcome::Plain::proved}, "proved"},
      {attemptOutcome(api::SecondFactorOutcome{api::SecondFactorOutcome::codeInvalid{}}), {outcome::Plain::codeInvalid}, "codeInvalid"},
      {attemptOutcome(api::SecondFactorOutcome{api::SecondFactorOutcome::methodUnavailable{}}), {outcome::Plain::methodUnavailable}, "methodUnavailable"},
      {attemptOutcome(api::SecondFactorOutcome{api::SecondFactorOutcome::unavailable{}}), {outcome::Plain::unavailable}, "unavailable"},
      {attemptOutcome(api::SecondFactorOutcome{api::SecondFactorOutcome::throttled{30}}), {outcome::Throttled{30}}, "throttled"},
      {attemptOutcome(api::SecondFactorOutcome{api::SecondFactorOutcome::signInAgain{R::refusedAgain}}), {outcome::SignInAgain{"refusedAgain"}}, "signInAgain"},
      {attemptOutcome(api::SecondFactorCodeOutcome{api::SecondFactorCodeOutcome::sent{6}}), {outcome::Sent{6}}, "sent"},
      {attemptOutcome(api::SecondFactorCodeOutcome{api::SecondFactorCodeOutcome::sent{}}), {outcome::Sent{}}, "sent"},
      {attemptOutcome(api::SecondFactorCodeOutcome{api::SecondFactorCodeOutcome::methodUnavailable{}}), {outcome::Plain::methodUnavailable}, "methodUnavailable"},
      {attemptOutcome(api::SecondFactorCodeOutcome{api::SecondFactorCodeOutcome::throttled{}}), {outcome::Throttled{}}, "throttled"},
      {attemptOutcome(api::SecondFactorCodeOutcome{api::SecondFactorCodeOutcome::signInAgain{R::notPending}}), {outcome::SignInAgain{"notPending"}}, "signInAgain"},
      {attemptOutcome(api::SecondFactorListOutcome{api::SecondFactorListOutcome::listed{{AM::totp}, {AM::totp, AM::securityKey}}}),
       {outcome::Listed{{M::totp}, {M::totp, M::securityKey}}}, "listed"},
      {attemptOutcome(api::SecondFactorListOutcome{api::SecondFactorListOutcome::unsupported{}}), {outcome::Plain::unsupported}, "unsupported"},
      {attemptOutcome(api::SecondFactorListOutcome{api::SecondFactorListOutcome::signInAgain{R::sessionInvalid}}), {outcome::SignInAgain{"sessionInvalid"}}, "signInAgain"},
      {attemptOutcome(CoreSecondFactorEnrolmentOutcome{CoreSecondFactorEnrolmentOutcome::Totp{secret::String("otpauth://x"), secret::String("BASE32")}}),
       {outcome::TotpSetup{"otpauth://x", "BASE32"}}, "totpSetup"},
      {attemptOutcome(CoreSecondFactorEnrolmentOutcome{CoreSecondFactorEnrolmentOutcome::SecurityKey{"reg", "{\"c\":1}", "rp.test"}}),
       {outcome::KeyRegistration{"reg", "{\"c\":1}", "rp.test"}}, "keyRegistration"},
      {attemptOutcome(CoreSecondFactorEnrolmentOutcome{CoreSecondFactorEnrolmentOutcome::EmailArmed{{M::otpEmail}}}), {outcome::EmailArmed{{M::otpEmail}}}, "emailArmed"},
      {attemptOutcome(CoreSecondFactorEnrolmentOutcome{CoreSecondFactorEnrolmentOutcome::Plain::alreadySetUp}), {outcome::Plain::alreadySetUp}, "alreadySetUp"},
      {attemptOutcome(CoreSecondFactorEnrolmentOutcome{CoreSecondFactorEnrolmentOutcome::Plain::emailNotVerified}), {outcome::Plain::emailNotVerified}, "emailNotVerified"},
      {attemptOutcome(CoreSecondFactorEnrolmentOutcome{CoreSecondFactorEnrolmentOutcome::Plain::limitReached}), {outcome::Plain::limitReached}, "limitReached"},
      {attemptOutcome(CoreSecondFactorEnrolmentOutcome{CoreSecondFactorEnrolmentOutcome::Plain::unavailable}), {outcome::Plain::unavailable}, "unavailable"},
      {attemptOutcome(CoreSecondFactorEnrolmentOutcome{core_case::SignInAgain{R::serverFault}}), {outcome::SignInAgain{"serverFault"}}, "signInAgain"},
      {attemptOutcome(api::SecondFactorConfirmOutcome{api::SecondFactorConfirmOutcome::confirmed{{AM::securityKey}}}), {outcome::Confirmed{{M::securityKey}}}, "confirmed"},
      {attemptOutcome(api::SecondFactorConfirmOutcome{api::SecondFactorConfirmOutcome::keyRejected{}}), {outcome::Plain::keyRejected}, "keyRejected"},
      {attemptOutcome(api::SecondFactorConfirmOutcome{api::SecondFactorConfirmOutcome::keyNameTooLong{}}), {outcome::Plain::keyNameTooLong}, "keyNameTooLong"},
      {attemptOutcome(api::SecondFactorConfirmOutcome{api::SecondFactorConfirmOutcome::codeInvalid{}}), {outcome::Plain::codeInvalid}, "codeInvalid"},
      {attemptOutcome(api::SecondFactorConfirmOutcome{api::SecondFactorConfirmOutcome::throttled{5}}), {outcome::Throttled{5}}, "throttled"},
      {attemptOutcome(api::VerificationEmailOutcome{api::VerificationEmailOutcome::sent{"a@b.test"}}), {outcome::VerificationSent{"a@b.test"}}, "verificationSent"},
      {attemptOutcome(api::VerificationEmailOutcome{api::VerificationEmailOutcome::emailAlreadyVerified{}}), {outcome::Plain::emailAlreadyVerified}, "emailAlreadyVerified"},
      {attemptOutcome(api::VerificationEmailOutcome{api::VerificationEmailOutcome::signInAgain{R::unsupported}}), {outcome::SignInAgain{"unsupported"}}, "signInAgain"},
      {attemptOutcome(api::SecurityKeyChallengeOutcome{api::SecurityKeyChallengeOutcome::challenged{"{\"r\":2}", "rp.test"}}),
       {outcome::KeyChallenge{"{\"r\":2}", "rp.test"}}, "keyChallenge"},
      {attemptOutcome(api::SecurityKeyChallengeOutcome{api::SecurityKeyChallengeOutcome::unsupported{}}), {outcome::Plain::unsupported}, "unsupported"},
      {attemptOutcome(api::SecurityKeyChallengeOutcome{api::SecurityKeyChallengeOutcome::throttled{9}}), {outcome::Throttled{9}}, "throttled"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The rows have no names, so a failure is traced by its index in the table.
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].converted, rows[i].expected);
    EXPECT_EQ(rows[i].converted.wireName(), rows[i].wire);
  }
}

// Fixture with an active admission whose numbers agree with each other, so that resume credentials
// can really be stored, and with helpers that drive a selection into a second-factor refusal and
// follow the attempts after it.
class StepUpTest : public OrchestratorTest {
 public:
  std::array<std::uint8_t, 32> installationId{};
  SsoAdmissionState activeAdmission;
  std::optional<std::vector<std::uint8_t>> fenceRaw;

  void SetUp() override {
    installationId.fill(7);
    // The admission carries the digest of the installation id and not the id itself. The pending
    // fence record used further down carries the plain id, so both are derived from this one
    // array.
    auto digest = sha256(installationId);
    SsoAdmissionState::Active active;
    // Revision 3, logout generation 4 and auth epoch 5. The last two are repeated in the
    // generations below and must stay equal to them, since a credential is bound to both.
    active.fence = {3, 4, 5};
    active.generations.installationDigest.assign(digest.begin(), digest.end());
    active.generations.authLogoutGeneration = 4;
    active.generations.activeAuthEpoch = 5;
    activeAdmission = SsoAdmissionState::makeActive(active);
    // The fixture's current admission starts as a copy, so a test can change it and later put the
    // kept one back.
    admission = activeAdmission;
    customize = [this](Orchestrator::Options& options) {
      options.hooks.fenceRecordRaw = [this] {
        // The lock is needed because the orchestrator calls this hook from the runtime while a
        // test may be changing the record.
        std::lock_guard guard(hostMutex);
        return fenceRaw;
      };
    };
    OrchestratorTest::SetUp();
  }
  // A selection that never connected still polls for readiness; let it give up before the stop.
  void TearDown() override {
    clock->advance(std::chrono::seconds(31));
    OrchestratorTest::TearDown();
  }
  void startAuthMode() {
    orchestrator->beginStart(gate);
    runtime.block_on(orchestrator->startAuthMode("https://mgmt.example.test", false, "laptop"));
  }
  // Comes from the core's list of clients, so after a stop it still gives the retired one, whose
  // call counts can then be checked.
  std::shared_ptr<ScriptedAuthClient> owner() {
    auto clients = core->authClients();
    return clients.empty() ? nullptr : clients.back();
  }
  std::shared_ptr<CoreProfile> tenantProfile(const std::string& account) {
    return std::make_shared<ScriptedProfile>(dir.path() / "tenants" / (account + ".cfg"));
  }
  // Runs tenant acct-1's datapath, then has the core refuse acct-2 for a missing second factor.
  void refuseWithHold(std::optional<api::PendingSecondFactor> pending, const std::string& code = "TenantMfaSetupRequired") {
    // The hold is in place before the selection fails, because the orchestrator looks for it when
    // it handles the refusal. Whether a step-up results depends on the code and on how the hold
    // matches acct-2, the account this helper asks for.
    owner()->setHold(std::move(pending));
    owner()->select.fail(CoreError{code, "second factor needed"});
    auto refused = runtime.block_on(orchestrator->selectTenant("2", "acct-2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(errorCodeAndMessage(refused.error()).code, code);
  }
  void runFirstTenant() {
    startAuthMode();
    owner()->select.answer(tenantProfile("acct-1"));
    ASSERT_TRUE(runtime.block_on(orchestrator->selectTenant("1", "acct-1")));
    // Names acct-1 as the current tenant once its datapath has been started. A later release
    // answers with this account, as the one the user falls back to.
    core->store->current.answer(api::TenantInfo{"acct-1", "acme", true});
  }
  SecondFactorStepUpStatus status() { return runtime.block_on(orchestrator->secondFactorStepUpStatus()); }
  SecondFactorStart begin(const std::string& stepUp, const std::string& attempt, SecondFactorWork work) {
    return runtime.block_on(orchestrator->beginSecondFactorAttempt(stepUp, attempt, std::move(work)));
  }
  // Waits until the named attempt is the one on record and has an outcome, then returns that
  // outcome. An attempt that was replaced or still runs does not match, so after the time limit
  // the failed expectation is recorded and the result is empty.
  std::optional<SecondFactorAttemptOutcome> finished(const std::string& attempt) {
    std::optional<SecondFactorAttemptOutcome> out;
    EXPECT_TRUE(becomes_true([&] {
      auto s = status();
      if (!s.attempt || s.attempt->id != attempt || !s.attempt->outcome) return false;
      out = s.attempt->outcome;
      return true;
    }));
    return out;
  }
  // Opens a new store over the same directory, so it reads what is on disk and not what the
  // orchestrator remembers. A failed read is recorded as a test failure, while an empty result
  // without one means that nothing is stored.
  std::optional<SsoRestoreStoring::Snapshot> stored() {
    SsoResumeCredentialStore store(dir.path(), std::make_shared<RealSsoStoreIO>());
    auto snapshot = store.snapshot();
    EXPECT_TRUE(snapshot);
    return snapshot ? *snapshot : std::nullopt;
  }
};

TEST_F(StepUpTest, SetUpRefusalHoldsTheSignInAndAttemptsRunOneAtATime) {
  runFirstTenant();
  refuseWithHold(hold("acct-2"));
  EXPECT_EQ(core->clients().size(), 1u) << "the refused selection leaves acct-1's datapath running";
  EXPECT_EQ(core->clients().front()->retireOp.calls(), 0u);

  auto pending = status();
  EXPECT_TRUE(pending.pending);
  // The id counts the step-ups and has nothing to do with the selection id, which was 2 here.
  EXPECT_EQ(pending.stepUpId, "1");
  EXPECT_EQ(pending.accountId, "acct-2");
  EXPECT_EQ(pending.expiresInSeconds, 300u);
  EXPECT_FALSE(pending.attempt);

  // Keeps the first attempt running, so that the refusals of a second attempt and of a release can
  // be seen.
  owner()->listFactors.hang();
  EXPECT_EQ(begin("1", "a1", {SecondFactorWork::List{}}), SecondFactorStart::started);
  ASSERT_TRUE(owner()->listFactors.waitForCalls(1));
  EXPECT_EQ(begin("1", "a2", {SecondFactorWork::SendCode{}}), SecondFactorStart::busy);
  EXPECT_EQ(runtime.block_on(orchestrator->releaseSecondFactor("1")).outcome, SecondFactorRelease::Outcome::busy);
  EXPECT_EQ(status().attempt, (SecondFactorAttempt{"a1", std::nullopt}));
  // The id is checked before the question whether something runs: with a1 still in the core, a
  // foreign step-up gets notPending and not busy.
  EXPECT_EQ(begin("7", "a3", {SecondFactorWork::List{}}), SecondFactorStart::notPending) << "another step-up's id";

  // The answer is set before the release, so the waiting call returns this listing and not an
  // earlier script's.
  owner()->listFactors.answer(
      api::SecondFactorListOutcome{api::SecondFactorListOutcome::listed{{api::SecondFactorMethod::totp}, {api::SecondFactorMethod::totp}}});
  owner()->listFactors.release();
  EXPECT_EQ(finished("a1"), (O{outcome::Listed{{SecondFactorMethod::totp}, {SecondFactorMethod::totp}}}));

  // A finished attempt is replaced by the next one; the core receives the confirmation unchanged.
  EXPECT_EQ(begin("1", "a4",
                  {SecondFactorWork::ConfirmSecurityKey{"reg-1", secret::String("{\"id\":1}"), std::nullopt, {}}}),
            SecondFactorStart::started);
  EXPECT_EQ(finished("a4"), (O{outcome::Confirmed{}}));
  // The core keeps what it was handed, which lets the test compare it field by field. The missing
  // name and the empty transports must arrive as missing and empty, not filled in on the way.
  ASSERT_EQ(owner()->confirmations.size(), 1u);
  const auto& key = std::get<CoreSecondFactorConfirmation::SecurityKey>(owner()->confirmations.front().value);
  EXPECT_EQ(key.registrationId, "reg-1");
  EXPECT_EQ(key.credentialJson.reveal(), "{\"id\":1}");
  EXPECT_FALSE(key.name);
  EXPECT_TRUE(key.transports.empty());

  // The release names the tenant that is still running, acct-1, and not acct-2, for which the
  // factor was wanted.
  EXPECT_EQ(runtime.block_on(orchestrator->releaseSecondFactor("1")),
            (SecondFactorRelease{SecondFactorRelease::Outcome::released, "acct-1"}));
  EXPECT_EQ(owner()->releases, 1u);
  // Equal to a default status, so the id and the finished attempt are gone as well, not just the
  // pending flag.
  EXPECT_EQ(status(), SecondFactorStepUpStatus{});
  EXPECT_EQ(runtime.block_on(orchestrator->releaseSecondFactor("1")).outcome, SecondFactorRelease::Outcome::notPending);
}

// Which refusals hold the sign-in: only a set-up refusal with a matching tenant-transition hold.
TEST_F(StepUpTest, OnlyAMatchingSetUpRefusalIsHeld) {
  // The last field counts the cancels the orchestrator sends to the core while it handles the
  // refusal. A hold that comes with the right code but belongs to something else is dropped there.
  // With other codes the hold is left alone and nothing is cancelled.
  struct Row {
    const char* name;
    std::string code;
    std::optional<api::PendingSecondFactor> hold;
    bool held;
    std::size_t cancels;
  };
  const std::vector<Row> rows{
      {"plain second-factor refusal", "TenantMfaRequired", hold("acct-2"), false, 0},
      {"other refusal", "PermissionDenied", hold("acct-2"), false, 0},
      {"no hold", "TenantMfaSetupRequired", std::nullopt, false, 0},
      {"hold for another tenant", "TenantMfaSetupRequired", hold("acct-9"), false, 1},
      {"hold of a registration", "TenantMfaSetupRequired", hold("acct-2", api::SecondFactorOrigin::register_), false, 1},
      {"hold without account", "TenantMfaSetupRequired", hold(std::nullopt), true, 0},
      {"matching hold", "TenantMfaSetupRequired", hold("acct-2"), true, 0},
  };
  startAuthMode();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One owner serves the whole table, so its count is compared with the value at the start of
    // the row. The comparison also has to come before the cancel at the end, which adds one of its
    // own for a held row.
    auto before = owner()->holdCancels();
    refuseWithHold(row.hold, row.code);
    auto s = status();
    EXPECT_EQ(s.pending, row.held);
    EXPECT_EQ(owner()->holdCancels() - before, row.cancels);
    if (row.held) {
      // For the hold without an account this value can only come from the selection, which asked
      // for acct-2.
      EXPECT_EQ(s.accountId, "acct-2");
    }
    // Clears the way for the next row. Where nothing was held the id is empty, matches no step-up
    // and changes nothing.
    runtime.block_on(orchestrator->cancelSecondFactor(s.stepUpId.value_or("")));
  }
}

TEST_F(StepUpTest, FailedAttemptDropsTheHoldAndIdsOfOlderRecordsDoNothing) {
  startAuthMode();
  refuseWithHold(hold("acct-2"));
  EXPECT_EQ(status().stepUpId, "1");
  EXPECT_FALSE(status().accountId == std::nullopt);

  // Busy from the core is an outcome of its own and keeps the hold.
  owner()->sendCode.fail(CoreError{"Busy", "another call runs"});
  ASSERT_EQ(begin("1", "b1", {SecondFactorWork::SendCode{}}), SecondFactorStart::started);
  EXPECT_EQ(finished("b1"), (O{outcome::Plain::busy}));
  EXPECT_TRUE(status().pending);

  // Unlike busy, another core error ends the step-up: the outcome is signInAgain with the reason
  // "failed", whatever the core's own code was.
  owner()->prove.fail(CoreError{"Network", "unreachable"});
  ASSERT_EQ(begin("1", "b2", {SecondFactorWork::Prove{SecondFactorMethod::totp, secret::String("123456")}}),
            SecondFactorStart::started);
  EXPECT_EQ(finished("b2"), (O{outcome::SignInAgain{"failed"}}));
  EXPECT_EQ(owner()->holdCancels(), 1u) << "a failed attempt drops the core's hold";
  // Read twice, because reading must not use the result up. A client that asks again still finds
  // the id and the outcome of b2, although nothing is pending and no time is left.
  for (int i = 0; i < 2; ++i) {
    auto lapsed = status();
    EXPECT_FALSE(lapsed.pending);
    EXPECT_EQ(lapsed.stepUpId, "1");
    EXPECT_FALSE(lapsed.expiresInSeconds);
    EXPECT_EQ(lapsed.attempt, (SecondFactorAttempt{"b2", O{outcome::SignInAgain{"failed"}}}));
  }
  EXPECT_EQ(begin("1", "b3", {SecondFactorWork::List{}}), SecondFactorStart::notPending) << "nothing left to prove";

  // Successive records count up; cancel and release with an older id do nothing.
  refuseWithHold(hold("acct-2"));
  EXPECT_EQ(status().stepUpId, "2");
  runtime.block_on(orchestrator->cancelSecondFactor("1"));
  EXPECT_EQ(runtime.block_on(orchestrator->releaseSecondFactor("1")).outcome, SecondFactorRelease::Outcome::notPending);
  EXPECT_TRUE(status().pending);
  runtime.block_on(orchestrator->cancelSecondFactor("2"));
  EXPECT_FALSE(status().pending);
  // One cancel came from the failed attempt and one from cancelling step-up 2. The calls with the
  // old id added none, or this would be higher.
  EXPECT_EQ(owner()->holdCancels(), 2u);
  refuseWithHold(hold("acct-2"));
  // Ids go on counting after a cancel and are not used again, so a late call with an old id cannot
  // hit a newer step-up.
  EXPECT_EQ(status().stepUpId, "3");

  // An accepted selection ends the step-up; so does a replaced owner.
  owner()->select.answer(tenantProfile("acct-2"));
  // The 3 is the selection id and equals the step-up id by coincidence; it is the accepted
  // selection that ends the step-up.
  ASSERT_TRUE(runtime.block_on(orchestrator->selectTenant("3", "acct-2")));
  EXPECT_EQ(status(), SecondFactorStepUpStatus{});
}

TEST_F(StepUpTest, StopRetiresTheOwnerAndWithItTheStepUp) {
  startAuthMode();
  refuseWithHold(hold("acct-2"));
  ASSERT_TRUE(status().pending);
  EXPECT_TRUE(runtime.block_on(orchestrator->stopSession()));
  EXPECT_EQ(status(), SecondFactorStepUpStatus{});
  EXPECT_EQ(begin("1", "c1", {SecondFactorWork::List{}}), SecondFactorStart::notPending);
  // The retired client is still at hand through the core, and its zero calls show that the refused
  // begin stopped in the orchestrator.
  EXPECT_EQ(owner()->listFactors.calls(), 0u);
}

// The resume credential of a session that is live again is stored under the fence's binding.
TEST_F(StepUpTest, ReleaseAndPointerCommitPersistTheResumeCredential) {
  // Captured from the start, since the checks below search the whole text for the lines written on
  // the way.
  CapturedLog log;
  runFirstTenant();
  refuseWithHold(hold("acct-2"));
  // The bytes the core gives out as the resume credential. This script stays in force for the
  // release and for the later commit, so both have something to store.
  owner()->exportOp.answer(secret::Bytes(std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_EQ(runtime.block_on(orchestrator->releaseSecondFactor("1")).outcome, SecondFactorRelease::Outcome::released);
  // Read without polling: the release returns after the credential has been written.
  auto first = stored();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->credentialGeneration, 1u);
  EXPECT_NE(log.text().find("second-factor release: resume credential persisted gen=1"), std::string::npos);

  // The pointer commit after connected stores generation n+1.
  owner()->select.answer(tenantProfile("acct-3"));
  ASSERT_TRUE(runtime.block_on(orchestrator->selectTenant("4", "acct-3")));
  // Plays the connected state of the newest datapath, which the pointer commit waits for before
  // the second credential is stored.
  core->clients().back()->platform->onStateChange(api::SessionState::connected);
  // The line is logged just after the store is written: wait for both.
  ASSERT_TRUE(becomes_true([&] {
    // The commit polls on the scripted clock, so it gets nowhere unless the time is moved inside
    // the loop.
    clock->advance(std::chrono::milliseconds(150));
    auto s = stored();
    return s && s->credentialGeneration == 2 &&
           log.text().find("selectTenant: resume credential persisted gen=2") != std::string::npos;
  }));

  // The core has nothing to export: the stored credential stays.
  owner()->exportOp.answer(std::nullopt);
  refuseWithHold(hold("acct-2"));
  // This is step-up 2 although a selection was accepted in between: the end of a step-up does not
  // set the count back.
  ASSERT_EQ(runtime.block_on(orchestrator->releaseSecondFactor("2")).outcome, SecondFactorRelease::Outcome::released);
  EXPECT_NE(log.text().find("second-factor release: core exported no resume credential"), std::string::npos);
  EXPECT_EQ(stored()->credentialGeneration, 2u);
}

TEST_F(StepUpTest, PendingReactivationStoresUnderTheNextEpochAndOtherFencesStoreNothing) {
  CapturedLog log;
  startAuthMode();
  owner()->exportOp.answer(secret::Bytes(std::vector<std::uint8_t>{9, 9}));
  contract::FenceRecord record;
  // The same id, revision, logout generation and epoch as in the fixture's admission, now in the
  // encoded form that the fence hook hands out.
  record.installationId = installationId;
  record.installationRevision = 3;
  record.authLogoutGeneration = 4;
  record.activeAuthEpoch = 5;
  // Pairs an admission state and the raw fence with the log line that the release must then write.
  struct Row {
    const char* name;
    SsoAdmissionState::Case admission;
    std::optional<std::vector<std::uint8_t>> fence;
    std::string line;
  };
  const std::vector<Row> rows{
      {"signed out", SsoAdmissionState::Case::signedOut, record.encode(), "no active fence — credential export skipped"},
      {"undecodable pending fence", SsoAdmissionState::Case::reactivationPending, std::vector<std::uint8_t>(82, 0xff),
       "unreadable pending fence — credential export skipped"},
      {"no pending fence", SsoAdmissionState::Case::reactivationPending, std::nullopt,
       "unreadable pending fence — credential export skipped"},
      {"pending reactivation", SsoAdmissionState::Case::reactivationPending, record.encode(),
       "resume credential persisted gen=1"},
  };
  // Each row's refusal opens a new step-up, so the id to release goes up from 1 to 4 with the
  // rows.
  std::uint64_t stepUp = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The selection is refused while the admission is still the active one. The row's state is put
    // in place afterwards, so it bears on the release alone.
    refuseWithHold(hold("acct-2"));
    {
      // The admission and the fence are changed together under the lock, so the orchestrator
      // cannot see the new one of the one with the old one of the other.
      std::lock_guard guard(hostMutex);
      admission = SsoAdmissionState::of(row.admission);
      fenceRaw = row.fence;
    }
    // The release succeeds in all four rows. Storing the credential comes on top of it, and having
    // no usable fence does not keep the user from going back.
    ASSERT_EQ(runtime.block_on(orchestrator->releaseSecondFactor(std::to_string(++stepUp))).outcome,
              SecondFactorRelease::Outcome::released);
    EXPECT_NE(log.text().find("second-factor release: " + row.line), std::string::npos);
    std::lock_guard guard(hostMutex);
    // Puts the active admission back for the next row's refusal.
    admission = activeAdmission;
  }
  auto bytes = RealSsoStoreIO().read(dir.path() / "sso-resume.envelope", 1 << 20);
  // Two things are checked: that the read itself worked, and that there was a file to read.
  ASSERT_TRUE(bytes && *bytes);
  auto envelope = SsoResumeEnvelope::decode(**bytes);
  ASSERT_TRUE(envelope);
  // The pending record says epoch 5 and the envelope says 6. Stored under 5, the credential would
  // no longer match once the reactivation is accepted.
  EXPECT_EQ(envelope->activeAuthEpoch, 6u) << "the reactivation about to be accepted moves the epoch on";
  EXPECT_EQ(envelope->authLogoutGeneration, 4u);
  // Still the first generation, which shows that the three rows before stored nothing.
  EXPECT_EQ(envelope->credentialGeneration, 1u);
}

// A stored credential restores the session once per epoch; a held step-up blocks restores. The
// restored sign-in takes the place of a completed attempt's, which is then no attempt's at all.
TEST_F(StepUpTest, RecoveryRestoresFromTheStoredCredentialUnlessAStepUpIsHeld) {
  // Stands in for a restore that the core has prepared. It counts its commits and offers new
  // credential bytes to replace the used ones. The count is atomic because the commit may run on a
  // runtime thread while the test reads it.
  class Prepared final : public SsoPreparedRestore {
   public:
    std::atomic<int> commits{0};
    std::vector<std::uint8_t> replacementCredentialBytes() override { return {4, 5, 6}; }
    tl::expected<void, Error> commit() override {
      ++commits;
      return {};
    }
    void abort() override {}
  };
  startAuthMode();
  SsoResumeCredentialStore store(dir.path(), std::make_shared<RealSsoStoreIO>());
  const auto& active = *admission.active;
  SsoGenerations generations = active.generations;
  // The credential is saved as generation 1 under the generations and the fence of the active
  // admission, so the orchestrator accepts it as its own and the next one stored is 2.
  generations.credentialGeneration = 1;
  ASSERT_TRUE(store.saveOwnerBound(std::vector<std::uint8_t>{1, 2, 3}, generations, active.fence, true));

  // The hold is set in the core alone, with no refused selection before it. That is enough to
  // block the restore, which stops before it asks the core to prepare anything.
  owner()->setHold(hold("acct-2"));
  EXPECT_EQ(runtime.block_on(orchestrator->recoverSsoSession(SsoDemandCode::foregroundSessionRecovery)),
            SsoRestoreOutcomeCode::interactiveRequired);
  EXPECT_EQ(owner()->prepareOp.calls(), 0u);
  EXPECT_EQ(stored()->credentialGeneration, 1u) << "the stored credential is untouched";

  owner()->setHold(std::nullopt);
  // Completes a sign-in first, so that there is an attempt for the restored session to displace.
  ASSERT_TRUE(runtime.block_on(orchestrator->beginSsoAuth("a-1", "signIn")));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto completed = [&] {
    auto s = runtime.block_on(orchestrator->getSsoStatus("a-1"));
    return s && std::holds_alternative<SsoAttemptState::Completed>(s->value);
  };
  while (!completed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(completed());
  auto prepared = std::make_shared<Prepared>();
  owner()->prepareOp.answer(prepared);
  EXPECT_EQ(runtime.block_on(orchestrator->recoverSsoSession(SsoDemandCode::membershipList)),
            SsoRestoreOutcomeCode::restored);
  EXPECT_EQ(prepared->commits.load(), 1);
  // The completed attempt is no longer known, because the session now in use is the restored one
  // and not the one that attempt brought.
  EXPECT_FALSE(runtime.block_on(orchestrator->getSsoStatus("a-1")));
  EXPECT_EQ(stored()->credentialGeneration, 2u) << "the rotated credential replaced the used one";
  // The second call answers restored as well, from what was done before: the core is not asked
  // again, and the used credential is not spent twice.
  EXPECT_EQ(runtime.block_on(orchestrator->recoverSsoSession(SsoDemandCode::membershipList)),
            SsoRestoreOutcomeCode::restored);
  EXPECT_EQ(owner()->prepareOp.calls(), 1u) << "an epoch is restored once";
}

// A stop ends the restore in flight: its caller has a refusal while the restore's own work still
// hangs (so it was the stop that ended it), and the stored credential stays as it was.
TEST_F(StepUpTest, AStopEndsARestoreInFlight) {
  startAuthMode();
  SsoResumeCredentialStore store(dir.path(), std::make_shared<RealSsoStoreIO>());
  const auto& active = *admission.active;
  SsoGenerations generations = active.generations;
  generations.credentialGeneration = 1;
  ASSERT_TRUE(
      store.saveOwnerBound(std::vector<std::uint8_t>{1, 2, 3}, generations, active.fence, true));
  // Holds the restore inside the core, so that the stop meets it halfway.
  owner()->prepareOp.hang();
  auto recovering = std::async(std::launch::async, [&] {
    return runtime.block_on(orchestrator->recoverSsoSession(SsoDemandCode::membershipList));
  });
  ASSERT_TRUE(owner()->prepareOp.waitForCalls(1));
  // The stop has its own thread so that the test can put a limit on it. Called directly, a stop
  // that waited for the hanging restore would block the test for good.
  auto stopping =
      std::async(std::launch::async, [&] { return runtime.block_on(orchestrator->stopSession()); });
  // Both results are taken while the restore's work still hangs, and only then is it released.
  // After the release they would prove nothing, as the restore could have ended by itself.
  const bool stopped = stopping.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool answered = recovering.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Comes before the expectations and the calls to get, so that both threads can finish even when
  // the stop did not do its part.
  owner()->prepareOp.release();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(answered) << "the restore in flight outlived the stop";
  // The exact refusal is left open; what counts is that the caller is not told of a restore that
  // did not happen.
  EXPECT_NE(recovering.get(), SsoRestoreOutcomeCode::restored);
  EXPECT_TRUE(stopping.get());
  EXPECT_EQ(stored()->credentialGeneration, 1u) << "the stored credential is untouched";
}

TEST_F(StepUpTest, SecretsNeverReachTheLog) {
  CapturedLog log;
  startAuthMode();
  refuseWithHold(hold("acct-2"));
  // The planted texts share one word, so a single search at the end covers the setup URI, the
  // setup secret and both codes.
  owner()->enrol.answer(CoreSecondFactorEnrolmentOutcome{
      CoreSecondFactorEnrolmentOutcome::Totp{secret::String("otpauth://PLANTED-URI"), secret::String("PLANTEDSECRET")}});
  ASSERT_EQ(begin("1", "d1", {SecondFactorWork::StartEnrolment{SecondFactorMethod::totp}}), SecondFactorStart::started);
  // The secrets do reach the caller, who has to show them to the user. It is the log that must not
  // have them.
  EXPECT_EQ(finished("d1"), (O{outcome::TotpSetup{"otpauth://PLANTED-URI", "PLANTEDSECRET"}}));
  ASSERT_EQ(begin("1", "d2", {SecondFactorWork::ConfirmTotp{secret::String("PLANTED-CODE-1")}}), SecondFactorStart::started);
  EXPECT_TRUE(finished("d2"));
  ASSERT_EQ(begin("1", "d3", {SecondFactorWork::Prove{SecondFactorMethod::totp, secret::String("PLANTED-CODE-2")}}),
            SecondFactorStart::started);
  EXPECT_TRUE(finished("d3"));
  // Shows that the code went through to the core unchanged, so its absence from the log is not due
  // to its having been lost on the way.
  EXPECT_EQ(owner()->provedCodes, std::vector<std::string>{"PLANTED-CODE-2"});
  auto text = log.text();
  // Proves that the log was captured and that the attempts do write to it. Without this the next
  // check would also pass on an empty log.
  EXPECT_NE(text.find("second-factor attempt finished outcome=totpSetup"), std::string::npos) << text;
  EXPECT_EQ(text.find("PLANTED"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvane::provider
