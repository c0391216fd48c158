// Sign-in mode, the sign-in owner, browser sign-in attempts and tenants over the scripted core.
#include <thread>

#include "platform/provider/sign_in_claims.h"
#include "tests/platform/orchestrator/orchestrator_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider {
namespace {

using contract::TunnelState;
using testing::ScriptedAuthClient;
using testing::ScriptedProfile;

// Polls the condition every 2 ms of real time and gives up after 30 s, which bounds a hung run
// without slowing a passing one. The condition is tried before the deadline is looked at, so one
// that already holds returns true with no sleep. It runs on the calling test thread and may
// therefore use block_on itself, as the status checks below do. This is the real steady clock, not
// the scripted clock that some tests advance.
template <typename F>
bool eventually(F condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Puts two of the orchestrator's hooks, the underlay preparation and the placeholder network
// settings, under the test's control, so that a test can make either one hang or fail at the
// moment it needs.
class SignInTest : public OrchestratorTest {
 public:
  // Both start out answering success, so a test scripts them only when it wants something else.
  // They belong to the fixture and not to the scripted core, so their scripts and call counts
  // carry over when a test swaps the core halfway.
  ScriptedOp<std::monostate, Error> authUnderlay{std::monostate{}};
  ScriptedOp<std::monostate, Error> placeholder{std::monostate{}};

  void SetUp() override {
    // Assigned before the base SetUp is called; in the other order the base's first run would not
    // see these hooks.
    customize = [this](Orchestrator::Options& options) {
      options.hooks.prepareAuthUnderlay = [this]() -> boost::asio::awaitable<CoreResult<void>> {
        auto calling = authUnderlay.callAsync();
        auto r = co_await std::move(calling);
        // A scripted failure is passed on as the hook's own error, and a scripted success carries
        // no data, so its placeholder value is dropped for an empty result.
        if (!r) co_return tl::unexpected(r.error());
        co_return CoreResult<void>{};
      };
      options.hooks.applyPlaceholderNetworkSettings = [this]() -> boost::asio::awaitable<CoreResult<void>> {
        auto calling = placeholder.callAsync();
        auto r = co_await std::move(calling);
        if (!r) co_return tl::unexpected(r.error());
        co_return CoreResult<void>{};
      };
    };
    OrchestratorTest::SetUp();
  }
  // Registers the completion gate first and then runs the sign-in start to its end, so a test may
  // read the completion as soon as this returns, without polling.
  void startAuthMode() {
    orchestrator->beginStart(gate);
    runtime.block_on(orchestrator->startAuthMode("https://mgmt.example.test", false, "laptop"));
  }
  // The newest sign-in client the core has made, or null before the first. It is read from the
  // core and not from the orchestrator, so it still returns the client after a stop has discarded
  // the owner.
  std::shared_ptr<ScriptedAuthClient> owner() {
    auto clients = core->authClients();
    return clients.empty() ? nullptr : clients.back();
  }
  // Empty when the id is not that of the attempt the orchestrator currently keeps, which is how
  // the tests see that an attempt was replaced or cancelled.
  std::optional<SsoAttemptState> status(const std::string& id) {
    return runtime.block_on(orchestrator->getSsoStatus(id));
  }
};

TEST_F(SignInTest, SignInModeInstallsOneOwnerAndAnAttemptRunsToCompletion) {
  startAuthMode();
  ASSERT_EQ(completion.answered(), 1);
  EXPECT_FALSE(completion.error);
  EXPECT_EQ(placeholder.calls(), 1u);
  // Sign-in mode is a successful start whose tunnel still waits for a user: the completion carries
  // no error, yet the state asks for a sign-in.
  EXPECT_EQ(orchestrator->tunnelState(), TunnelState::signInRequired());
  auto client = owner();
  ASSERT_TRUE(client);
  EXPECT_EQ(orchestrator->authOwner().get(), client.get());

  // The sign-in client's own callbacks: no datapath, sockets of its generation only.
  auto configured = client->platform->configureTunnel({});
  ASSERT_FALSE(configured);
  EXPECT_EQ(errorCodeAndMessage(configured.error()).message, "auth session cannot configure datapath");
  // A connected state from the sign-in client must not pass for a connected tunnel, so the
  // published session state stays at needsLogin.
  client->platform->onStateChange(api::SessionState::connected);
  EXPECT_EQ(orchestrator->latest().sessionState, api::SessionState::needsLogin);

  // The hang is scripted before the begin, so the sign-in call stays inside the core and the
  // states on the way to completion can be observed one by one. Without it the attempt could
  // complete before the first status is read.
  client->sso.hang();
  EXPECT_TRUE(runtime.block_on(orchestrator->beginSsoAuth("a-1", "signIn")));
  ASSERT_TRUE(client->sso.waitForCalls(1));
  auto pending = status("a-1");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(std::holds_alternative<SsoAttemptState::PendingUrl>(pending->value));
  // The URL comes through the client's callback while the sign-in call is still waiting. It moves
  // the attempt from PendingUrl to AwaitingCallback, which hands the URL to whoever polls the
  // status.
  client->callbacks->openUrl("https://idp.example.test/authorize?state=x");
  auto awaiting = status("a-1");
  ASSERT_TRUE(awaiting && std::holds_alternative<SsoAttemptState::AwaitingCallback>(awaiting->value));
  EXPECT_EQ(std::get<SsoAttemptState::AwaitingCallback>(awaiting->value).url,
            "https://idp.example.test/authorize?state=x");
  client->sso.release();
  // The begin returned long before the sign-in ended, so completion is seen by polling the status
  // and not from a return value.
  ASSERT_TRUE(eventually([&] {
    auto s = status("a-1");
    return s && std::holds_alternative<SsoAttemptState::Completed>(s->value);
  }));
  auto done = std::get<SsoAttemptState::Completed>(status("a-1")->value);
  EXPECT_EQ(done.kind, "tenantSelectionRequired");
  EXPECT_EQ(done.email, "user@example.test");
  EXPECT_FALSE(status("other"));
}

// A sign-in that makes the device's first profile puts the device on the sign-in road, so a start
// that follows an unfinished sign-in asks for one again; a setup-key enrolment keeps its policy.
TEST_F(SignInTest, SignInModeOnAFreshDeviceRecordsTheSignInRoad) {
  // Returns the first line of the policy file. When the file is missing the read fails and the
  // text stays empty, which matches neither policy expected below.
  const auto policy = [&] {
    std::ifstream in(dir.path() / "session-org-policy");
    std::string text;
    std::getline(in, text);
    return text;
  };
  startAuthMode();
  ASSERT_EQ(completion.answered(), 1);
  EXPECT_EQ(policy(), "sso");

  // The fixture is taken down and set up again by hand to get a second device within one test. The
  // core is replaced in between, and the completion count and the gate are renewed because the
  // first start used them up. The test framework's own TearDown then pairs with this second SetUp.
  TearDown();
  core = std::make_shared<ScriptedCoreFactory>();
  completion.calls = 0;
  gate = completion.gate();
  SetUp();
  // The temporary stream closes at the end of the statement, so the policy is on disk before the
  // start reads it. Together with the legacy config it makes this a device that is already
  // enrolled.
  std::ofstream(dir.path() / "session-org-policy") << "setup-key";
  writeLegacyConfig();
  startAuthMode();
  ASSERT_EQ(completion.answered(), 1);
  EXPECT_EQ(policy(), "setup-key");
}

TEST_F(SignInTest, NewerAttemptCancelsTheOlderAndCancelOfAnotherIdChangesNothing) {
  startAuthMode();
  auto client = owner();
  ASSERT_TRUE(client);
  client->sso.hang();
  EXPECT_TRUE(runtime.block_on(orchestrator->beginSsoAuth("a-1", "signIn")));
  // Waiting until the first call is inside the core makes the next begin replace a running
  // attempt, not one that has yet to reach the core.
  ASSERT_TRUE(client->sso.waitForCalls(1));
  EXPECT_TRUE(runtime.block_on(orchestrator->beginSsoAuth("a-2", "signIn")));
  EXPECT_FALSE(status("a-1")) << "the older attempt is gone";
  ASSERT_TRUE(client->sso.waitForCalls(2));
  // Two calls were made and one still waits: the second attempt's. If the first had merely been
  // forgotten, the count would be 2.
  EXPECT_EQ(client->sso.waiting(), 1u) << "the older run was cancelled and drained";

  // The count is taken after both begins, because a begin resets the client's session too. The
  // checks below compare against this value, so they see what the cancels add: nothing for the
  // foreign id, one for a-2.
  auto clearsBefore = client->clear.calls();
  runtime.block_on(orchestrator->cancelSso("not-current"));
  EXPECT_TRUE(status("a-2"));
  EXPECT_EQ(client->clear.calls(), clearsBefore);
  runtime.block_on(orchestrator->cancelSso("a-2"));
  EXPECT_FALSE(status("a-2"));
  EXPECT_EQ(client->clear.calls(), clearsBefore + 1) << "cancelling clears the owner's session";
  EXPECT_EQ(client->sso.waiting(), 0u);
}

TEST_F(SignInTest, FailedSignInIsPolledAndStopDiscardsTheOwner) {
  startAuthMode();
  auto client = owner();
  ASSERT_TRUE(client);
  client->sso.fail(CoreError{"Authentication", "denied by the identity provider"});
  // The begin still succeeds although the sign-in is scripted to fail. It reports that the attempt
  // was taken, and the refusal itself arrives through the status with the core's code and message
  // unchanged.
  EXPECT_TRUE(runtime.block_on(orchestrator->beginSsoAuth("a-1", "signIn")));
  ASSERT_TRUE(eventually([&] {
    auto s = status("a-1");
    return s && std::holds_alternative<SsoAttemptState::Failed>(s->value);
  }));
  auto failed = std::get<SsoAttemptState::Failed>(status("a-1")->value);
  EXPECT_EQ(failed.code, "Authentication");
  EXPECT_EQ(failed.message, "denied by the identity provider");

  // Both values are read before the stop so that its effect shows as a difference: the generation
  // moves on by one and the session is cleared once more.
  auto generation = orchestrator->authOwnerGeneration();
  auto clears = client->clear.calls();
  EXPECT_TRUE(runtime.block_on(orchestrator->stopSession()));
  EXPECT_TRUE(orchestrator->authOwnerStopped());
  EXPECT_EQ(orchestrator->authOwnerGeneration(), generation + 1);
  EXPECT_FALSE(orchestrator->authOwner());
  EXPECT_EQ(client->clear.calls(), clears + 1);
  EXPECT_FALSE(status("a-1"));
  // The test's own pointer keeps the client alive after the orchestrator has let go of it, so a
  // late socket request from a discarded client can be played out here.
  EXPECT_FALSE(client->platform->protectSocket(5)) << "sockets of a stopped owner are refused";
  EXPECT_FALSE(runtime.block_on(orchestrator->beginSsoAuth("a-3", "signIn")));
  // Stopping with no owner left is a success and not an error, and it leaves the clear count where
  // the first stop put it.
  EXPECT_TRUE(runtime.block_on(orchestrator->stopSession())) << "a second stop completes";
  EXPECT_EQ(client->clear.calls(), clears + 1) << "no owner is cleared twice";
}

// Every way an attempt in progress ends, with the core answering as it does (a dropped call and a
// system error in the core both come back as Cancelled): its end is reported once, as it happens,
// and the claims that follow the reports hold nobody after it, so another member's begin is
// taken.
TEST_F(SignInTest, EveryEndOfAnAttemptInProgressIsReportedOnceAndHoldsNobody) {
  // One way for an attempt to end. Rows without a drive step end by the core's scripted answer
  // alone. The others hang the sign-in first, so that the step acts on an attempt still in
  // progress.
  struct Row {
    const char* name;
    std::function<void(ScriptedAuthClient&)> before;  // before the begin
    std::function<void()> drive;                       // once its call is in the core
    SignInEnd end;
  };
  // The drive steps reach the orchestrator through the fixture when they run, not when the table
  // is built. They therefore act on the instance made for their row, although the table is older
  // than that instance.
  const Row rows[] = {
      {"the identity provider refuses it",
       [](ScriptedAuthClient& c) { c.sso.fail(CoreError{"Authentication", "denied"}); }, {},
       SignInEnd::failed},
      {"a system error in the core",
       [](ScriptedAuthClient& c) { c.sso.fail(Error{Cancelled{}}); }, {}, SignInEnd::failed},
      {"its session cannot be reset",
       [](ScriptedAuthClient& c) { c.clear.fail(CoreError{"Internal", "reset failed"}); }, {},
       SignInEnd::failed},
      {"the organisations cannot be listed",
       [](ScriptedAuthClient& c) { c.listing.fail(CoreError{"Internal", "no listing"}); }, {},
       SignInEnd::failed},
      {"its user cancels it", [](ScriptedAuthClient& c) { c.sso.hang(); },
       [&] { runtime.block_on(orchestrator->cancelSso("a-1")); }, SignInEnd::cancelled},
      {"a newer begin", [](ScriptedAuthClient& c) { c.sso.hang(); },
       [&] { ASSERT_TRUE(runtime.block_on(orchestrator->beginSsoAuth("a-2", "signIn"))); },
       SignInEnd::superseded},
      {"the tunnel stops", [](ScriptedAuthClient& c) { c.sso.hang(); },
       [&] { ASSERT_TRUE(runtime.block_on(orchestrator->stopSession())); }, SignInEnd::superseded},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    core = std::make_shared<ScriptedCoreFactory>();
    SetUp();
    struct Seen {
      std::mutex mutex;
      std::vector<SignInReport> ends;
    };
    // Shared with the callback below, because the orchestrator holds that callback until the next
    // round's TearDown, after this loop body has ended. The mutex is there because reports may
    // arrive on the runtime's threads while the test reads the list.
    auto seen = std::make_shared<Seen>();
    support::TempDir folder("attempt-ends");
    auto claims = std::make_shared<SignInClaims>(
        ProviderFenceConsumer::ContainerDirectory{}, [path = folder.path()] { return path; });
    orchestrator->onSignInReported([seen, claims](const SignInReport& report) {
      // The claims hear the report before the end is recorded. Once the poll below sees an end,
      // the claims have already dealt with it, so asking them whether somebody is still held needs
      // no further wait. Recording first would open a race between the two.
      claims->reported(report);
      if (report.kind != SignInReport::Kind::ended) return;
      std::lock_guard guard(seen->mutex);
      seen->ends.push_back(report);
    });
    auto endsOf = [&](const std::string& id) {
      std::lock_guard guard(seen->mutex);
      std::vector<SignInEnd> out;
      for (const auto& r : seen->ends) {
        if (r.attemptId == std::optional<std::string>(id)) out.push_back(r.end);
      }
      return out;
    };
    startAuthMode();
    auto client = owner();
    ASSERT_TRUE(client);
    row.before(*client);
    constexpr uid_t kMember = 65534;
    constexpr uid_t kOther = 65533;
    // The claim is made through the callback handed to the begin, so the orchestrator decides when
    // the member takes hold of the attempt. The second uid merely has to differ from the first to
    // stand for another member.
    ASSERT_TRUE(runtime.block_on(orchestrator->beginClaimedSsoAuth(
        "a-1", "signIn", [&] { return claims->begin(kMember, "a-1"); })));
    if (row.drive) {
      // The step must find the sign-in call in the core; run earlier, it would test the end of an
      // attempt that had not properly begun.
      ASSERT_TRUE(client->sso.waitForCalls(1));
      row.drive();
    }
    ASSERT_TRUE(eventually([&] { return !endsOf("a-1").empty(); }));
    // Nothing more comes of it once the rest has settled.
    for (int i = 0; i < 5; ++i) runtime.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
    // The whole list is compared, so a second report of the same end would fail here: {failed,
    // failed} is not {failed}.
    EXPECT_EQ(endsOf("a-1"), std::vector<SignInEnd>{row.end});
    // The name is checked as well as the end, because a stop also ends as superseded but leaves no
    // successor, so that row must go on to the claim checks.
    if (row.end == SignInEnd::superseded && std::string(row.name) == "a newer begin") {
      continue;  // a-2 is the claims' now: nobody else's to take
    }
    EXPECT_FALSE(claims->live()) << "an ended attempt holds nobody";
    EXPECT_TRUE(claims->begin(kOther, "o-1"));
  }
}

// A failing placeholder ends the start with an error in place of a success. The domain is the
// core's code behind a fixed prefix, so "Platform" becomes "OrvaneEngine.Platform", and no
// half-built owner stays behind.
TEST_F(SignInTest, SignInModeFailureCompletesTheStartWithTheError) {
  placeholder.fail(CoreError{"Platform", "no tun"});
  startAuthMode();
  ASSERT_TRUE(completion.error);
  EXPECT_EQ(completion.error->domain, "OrvaneEngine.Platform");
  EXPECT_EQ(completion.error->description, "no tun");
  EXPECT_FALSE(orchestrator->authOwner());
}

// Recoveries: concurrent ones build one owner; a stop during the build discards it.
TEST_F(SignInTest, ConcurrentRecoveriesBuildOneOwnerAndStopDiscardsABuildInFlight) {
  core->store->current.answer(api::TenantInfo{"acct-1", "acme", true});
  core->freshAuthClients = true;
  authUnderlay.hang();
  // Runs on a thread of its own, since block_on would otherwise hold the test thread inside the
  // hanging hook with nobody left to release it.
  auto first = std::async(std::launch::async, [&] {
    return runtime.block_on(orchestrator->ensureInteractiveOwner());
  });
  ASSERT_TRUE(authUnderlay.waitForCalls(1));
  // A second caller does not queue behind the build in flight. It is told at once that a user is
  // needed, while the first caller still waits.
  EXPECT_EQ(runtime.block_on(orchestrator->ensureInteractiveOwner()), SsoRestoreOutcomeCode::interactiveRequired);
  authUnderlay.release();
  EXPECT_EQ(first.get(), SsoRestoreOutcomeCode::ownerReady);
  EXPECT_EQ(core->authClients().size(), 1u);
  EXPECT_EQ(runtime.block_on(orchestrator->ensureInteractiveOwner()), SsoRestoreOutcomeCode::ownerReady);
  EXPECT_EQ(core->authClients().size(), 1u) << "a live owner is kept";

  // Signed out: the block's own code, and no owner is built.
  admission = SsoAdmissionState::of(SsoAdmissionState::Case::signedOut);
  EXPECT_EQ(runtime.block_on(orchestrator->recoverSsoSession(SsoDemandCode::membershipList)),
            SsoRestoreOutcomeCode::signedOut);
  admission = SsoAdmissionState::makeActive({});

  TearDown();
  core = std::make_shared<ScriptedCoreFactory>();
  // The new core knows nothing of the answers given to the old one, so the current tenant has to
  // be scripted again.
  core->store->current.answer(api::TenantInfo{"acct-1", "acme", true});
  SetUp();
  authUnderlay.hang();
  auto building = std::async(std::launch::async, [&] {
    return runtime.block_on(orchestrator->recoverSsoSession(SsoDemandCode::foregroundSessionRecovery));
  });
  // Waits for the second call in total: the underlay script survived the core swap and already
  // counts the one build of the first half. Waiting for 1 would return at once, before this build
  // has begun.
  ASSERT_TRUE(authUnderlay.waitForCalls(2));
  // The stop completes while the build is still held in the hook. The release afterwards lets the
  // build find out that it has been overtaken.
  EXPECT_TRUE(runtime.block_on(orchestrator->stopSession()));
  authUnderlay.release();
  EXPECT_EQ(building.get(), SsoRestoreOutcomeCode::configurationFailure);
  // The underlay prepared after the stop began is refused, so no owner is built at all.
  EXPECT_TRUE(core->authClients().empty());
  EXPECT_FALSE(orchestrator->authOwner());
}

class TenantTest : public SignInTest {
 public:
  std::shared_ptr<ScriptedProfile> tenantProfile(const std::string& account) {
    return std::make_shared<ScriptedProfile>(dir.path() / "tenants" / (account + ".cfg"));
  }
  // Moves the scripted clock on by 150 ms before each check, for conditions that depend on the
  // orchestrator's own timed polling. Real waiting would not help there, as that polling follows
  // the scripted clock.
  void advanceUntil(const std::function<bool()>& condition) {
    ASSERT_TRUE(eventually([&] {
      clock->advance(std::chrono::milliseconds(150));
      return condition();
    }));
  }
};

TEST_F(TenantTest, ListingFallsBackToTheEnrolledSetAndSetupKeyListsNothing) {
  std::ofstream(dir.path() / "session-org-policy") << "setup-key";
  writeLegacyConfig();
  reconnect();
  auto a = runtime.block_on(orchestrator->listMyTenants());
  auto b = runtime.block_on(orchestrator->listMyTenants());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->tenants.empty());
  // An id of 36 characters, the length of a UUID in text form, marks a listing made on the device.
  // It is new for each listing, even when nothing is listed.
  EXPECT_EQ(a->selectionId.size(), 36u);
  EXPECT_NE(a->selectionId, b->selectionId);
  EXPECT_EQ(core->store->enrolled.calls(), 0u);
  EXPECT_EQ(runtime.block_on(orchestrator->currentTenant()).value(), std::nullopt);

  TearDown();
  std::filesystem::remove(dir.path() / "session-org-policy");
  core = std::make_shared<ScriptedCoreFactory>();
  SetUp();
  startAuthMode();
  core->store->enrolled.answer({api::TenantInfo{"acct-1", "acme", true}});
  // The failed remote listing is what brings in the enrolled set. The answer then has a locally
  // made id, whereas the remote one further down carries the core's number 42 as the text "42".
  owner()->listing.fail(CoreError{"SessionExpired", "no session"});
  auto local = runtime.block_on(orchestrator->listMyTenants());
  ASSERT_TRUE(local);
  ASSERT_EQ(local->tenants.size(), 1u);
  EXPECT_EQ(local->tenants.front().slug, "acme");
  EXPECT_EQ(local->selectionId.size(), 36u);

  owner()->listing.answer(api::TenantChoices{42, {api::TenantInfo{"acct-2", "beta", false}}});
  auto remote = runtime.block_on(orchestrator->listMyTenants());
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->selectionId, "42");
  EXPECT_EQ(remote->tenants.front().accountId, "acct-2");

  admission = SsoAdmissionState::of(SsoAdmissionState::Case::signedOut);
  // The remote listing would still answer here, so the refusal comes from the admission state
  // alone.
  auto refused = runtime.block_on(orchestrator->listMyTenants());
  ASSERT_FALSE(refused);
  EXPECT_EQ(errorCodeAndMessage(refused.error()).code, "NoActiveSession");
}

TEST_F(TenantTest, SelectionIdsAreCheckedBeforeTheStoreOpens) {
  startAuthMode();
  auto client = owner();
  ASSERT_TRUE(client);
  // The ids must be whole decimal numbers that fit 64 unsigned bits. 18446744073709551616 is 2 to
  // the power of 64, one too many, and the last entry has the form of a locally made listing id,
  // which cannot be selected with.
  for (const char* bad : {"", "+", "42a", "-1", "18446744073709551616", "7B0C0E1A-0000-4000-8000-000000000000"}) {
    SCOPED_TRACE(bad);
    auto r = runtime.block_on(orchestrator->selectTenant(bad, "acct-2"));
    ASSERT_FALSE(r);
    EXPECT_EQ(errorCodeAndMessage(r.error()).message, "invalid selectionId");
  }
  EXPECT_TRUE(client->selections.empty());
  // The core is made to refuse, so a well-formed id shows itself by getting this error in place of
  // the parsing one, and no datapath has to be started.
  client->select.fail(CoreError{"TenantMfaRequired", "second factor required"});
  // A sign is accepted where the value still fits: "+42" becomes 42 and "-0" becomes 0. The last
  // entry is the largest 64-bit value.
  for (const char* good : {"+42", "-0", "18446744073709551615"}) {
    auto r = runtime.block_on(orchestrator->selectTenant(good, "acct-2"));
    ASSERT_FALSE(r);
    EXPECT_EQ(errorCodeAndMessage(r.error()).code, "TenantMfaRequired");
  }
  EXPECT_EQ(client->selections, (std::vector<std::uint64_t>{42, 0, 18446744073709551615ull}));
  EXPECT_TRUE(core->clients().empty()) << "a refused selection starts nothing";
}

// The pointer moves only once the new datapath connected, and of two selections only the second
// commits.
TEST_F(TenantTest, PointerCommitsAfterConnectedAndOnlyForTheLatestSelection) {
  startAuthMode();
  auto client = owner();
  ASSERT_TRUE(client);
  client->select.answer(std::shared_ptr<CoreProfile>(tenantProfile("acct-a")));
  ASSERT_TRUE(runtime.block_on(orchestrator->selectTenant("1", "acct-a")));
  // The second choice comes in through the other entry point, which shows that both replace each
  // other's unfinished work.
  client->select.answer(std::shared_ptr<CoreProfile>(tenantProfile("acct-b")));
  ASSERT_TRUE(runtime.block_on(orchestrator->reactivateTenant("2", "acct-b")));
  ASSERT_EQ(core->clients().size(), 2u);
  EXPECT_EQ(core->clients().front()->retireOp.calls(), 1u) << "the first datapath was retired";
  EXPECT_TRUE(core->store->switched().empty()) << "nothing moves before the datapath connects";
  EXPECT_EQ(orchestrator->orgPolicy(), SessionOrgPolicy::sso);

  // Only the newer datapath reports connected. The commit itself then needs the clock to move,
  // because it waits for readiness by polling.
  core->clients().back()->platform->onStateChange(api::SessionState::connected);
  advanceUntil([&] { return !core->store->switched().empty(); });
  // The stale first commit gives up on its own poll; give it rounds to show it would not move.
  for (int i = 0; i < 5; ++i) runtime.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
  EXPECT_EQ(core->store->switched(), std::vector<std::string>{"acct-b"});
}

// Each tenant commit reports once what became of the sign-in it put to use: the completed
// attempt it came from while that attempt's sign-in is the owner's, none once the attempt was
// cancelled, and not stored when nothing could be exported (no active fence here).
TEST_F(TenantTest, EveryCommitReportsTheAttemptWhoseSignInItPutToUse) {
  std::mutex mutex;
  std::vector<SignInCommit> reports;
  orchestrator->onSignInCommitted([&](const SignInCommit& commit) {
    std::lock_guard guard(mutex);
    reports.push_back(commit);
  });
  // Returns a copy taken under the lock, so the caller can index it while further commits may
  // still arrive.
  auto reported = [&] {
    std::lock_guard guard(mutex);
    return reports;
  };
  startAuthMode();
  auto client = owner();
  ASSERT_TRUE(client);
  ASSERT_TRUE(runtime.block_on(orchestrator->beginSsoAuth("a-1", "signIn")));
  ASSERT_TRUE(eventually([&] {
    auto s = status("a-1");
    return s && std::holds_alternative<SsoAttemptState::Completed>(s->value);
  }));
  // The count is the running total of reports, not the number for this commit: 1 after the first
  // call and 2 after the second.
  auto commitOnce = [&](const std::string& account, std::size_t count) {
    client->select.answer(std::shared_ptr<CoreProfile>(tenantProfile(account)));
    ASSERT_TRUE(runtime.block_on(orchestrator->selectTenant("1", account)));
    core->clients().back()->platform->onStateChange(api::SessionState::connected);
    advanceUntil([&] { return reported().size() == count; });
  };
  commitOnce("acct-a", 1);
  EXPECT_FALSE(reported()[0].stored);
  EXPECT_EQ(reported()[0].attemptId, std::optional<std::string>("a-1"));

  // Cancelling works on a completed attempt too. The tenant can still be selected afterwards, but
  // its commit no longer names an attempt.
  runtime.block_on(orchestrator->cancelSso("a-1"));
  commitOnce("acct-b", 2);
  EXPECT_FALSE(reported()[1].attemptId);
}

// The orchestrator, which runs the attempts, reports each one's end as it happens, on every road a
// completed sign-in takes, with the core answering as it does (no seconds of a session once it
// has ended, no hold once it has lapsed): nothing is left for anyone to find out later.
TEST_F(TenantTest, EveryEndOfACompletedSignInIsReportedAsItHappens) {
  using Kind = SignInReport::Kind;
  struct Seen {
    std::mutex mutex;
    std::vector<SignInReport> reports;
    std::vector<SignInCommit> commits;
  };
  auto seen = std::make_shared<Seen>();
  // The end reported of "a-1", by a report or a commit; none yet.
  auto endOf = [&]() -> std::optional<SignInEnd> {
    // A sign-in ends in one of two ways: a report of its end, or a commit that used it, which
    // counts as stored or unstored. Both lists are therefore searched, and an empty result means
    // it is still open.
    std::lock_guard guard(seen->mutex);
    for (const auto& r : seen->reports) {
      if (r.kind == Kind::ended && r.attemptId == std::optional<std::string>("a-1")) return r.end;
    }
    for (const auto& c : seen->commits) {
      if (c.attemptId == std::optional<std::string>("a-1"))
        return c.stored ? SignInEnd::stored : SignInEnd::unstored;
    }
    return std::nullopt;
  };
  auto phases = [&] {
    std::lock_guard guard(seen->mutex);
    std::vector<Kind> out;
    for (const auto& r : seen->reports) {
      if (r.attemptId == std::optional<std::string>("a-1")) out.push_back(r.kind);
    }
    return out;
  };
  auto settle = [&] {
    // Passes five empty coroutines through the runtime, which gives work that a clock step has
    // made ready a chance to run before the test looks.
    for (int i = 0; i < 5; ++i) runtime.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
  };
  const auto hold = api::PendingSecondFactor{api::SecondFactorOrigin::tenantTransition, "acct-2", 60, false};
  const Error down = CoreError{"Configuration", "datapath underlay unavailable"};
  struct Row {
    const char* name;
    // Drives the completed sign-in to its end; true once it has been driven there.
    std::function<void()> drive;
    SignInEnd end;
  };
  const Row rows[] = {
      {"not put to use, it lapses after its wait",
       [&] {
         clock->advance(std::chrono::minutes(9));
         settle();
         EXPECT_FALSE(endOf()) << "it waits ten minutes";
         clock->advance(std::chrono::minutes(1));
       },
       SignInEnd::expired},
      {"its session ends before its wait does",
       [&] {
         // Set before it completes: the core's seconds left of the session it gave.
         clock->advance(std::chrono::seconds(29));
         settle();
         EXPECT_FALSE(endOf());
         // Emptied before the last second passes: 29 s and 1 s make up the 30 s given at the
         // start, so the check due then finds the session over.
         owner()->remaining.reset();  // the core's answer once a session has ended
         clock->advance(std::chrono::seconds(1));
       },
       SignInEnd::expired},
      {"a switch to the enrolled organisation puts it to use",
       [&] {
         core->store->switching.answer(tenantProfile("acct-1"));
         // No connected state is played in, unlike for a selection: a switch commits before its
         // datapath starts, so its report comes without one.
         ASSERT_TRUE(runtime.block_on(orchestrator->switchTenant("acct-1")));
       },
       SignInEnd::unstored},
      {"a switch whose session cannot start",
       [&] {
         core->store->switching.answer(tenantProfile("acct-1"));
         underlay.fail(down);
         ASSERT_FALSE(runtime.block_on(orchestrator->switchTenant("acct-1")));
       },
       SignInEnd::failed},
      {"a selection whose session cannot start",
       [&] {
         owner()->select.answer(tenantProfile("acct-1"));
         underlay.fail(down);
         ASSERT_FALSE(runtime.block_on(orchestrator->selectTenant("1", "acct-1")));
       },
       SignInEnd::failed},
      {"its hold for a second factor lapses",
       [&] {
         owner()->setHold(hold);
         owner()->select.fail(CoreError{"TenantMfaSetupRequired", "second factor needed"});
         ASSERT_FALSE(runtime.block_on(orchestrator->selectTenant("2", "acct-2")));
         EXPECT_EQ(phases(), (std::vector<Kind>{Kind::completed, Kind::held}));
         // Past the completed sign-in's own wait: the hold's life governs it now.
         clock->advance(std::chrono::seconds(59));
         settle();
         EXPECT_FALSE(endOf());
         owner()->setHold(std::nullopt);  // the core holds nothing once the hold has lapsed
         clock->advance(std::chrono::seconds(1));
       },
       SignInEnd::expired},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    core = std::make_shared<ScriptedCoreFactory>();
    SetUp();
    {
      std::lock_guard guard(seen->mutex);
      seen->reports.clear();
      seen->commits.clear();
    }
    orchestrator->onSignInReported([seen](const SignInReport& report) {
      std::lock_guard guard(seen->mutex);
      seen->reports.push_back(report);
    });
    orchestrator->onSignInCommitted([seen](const SignInCommit& commit) {
      std::lock_guard guard(seen->mutex);
      seen->commits.push_back(commit);
    });
    startAuthMode();
    ASSERT_TRUE(owner());
    // Set before the begin, because the sign-in's life is worked out from it on completion.
    if (std::string(row.name) == "its session ends before its wait does") owner()->remaining = 30;
    ASSERT_TRUE(runtime.block_on(orchestrator->beginSsoAuth("a-1", "signIn")));
    ASSERT_TRUE(eventually([&] { return !phases().empty(); }));
    EXPECT_EQ(phases().front(), Kind::completed);
    row.drive();
    ASSERT_TRUE(eventually([&] {
      settle();
      return endOf().has_value();
    }));
    EXPECT_EQ(endOf(), row.end);
    // The two rows that lapse without a hold also keep their attempt readable, now as failed, so a
    // client that polls late learns how it ended.
    if (row.end == SignInEnd::expired && std::string(row.name).find("hold") == std::string::npos) {
      auto state = status("a-1");
      ASSERT_TRUE(state);
      EXPECT_TRUE(std::holds_alternative<SsoAttemptState::Failed>(state->value));
    }
    // The underlay script outlives the core swap, so the failure set by one row would spoil the
    // start of the next.
    underlay.answer(std::monostate{});
  }
}

TEST_F(TenantTest, SwitchCommitsFirstAndFailureStopsNothing) {
  writeLegacyConfig();
  std::ofstream(dir.path() / "session-org-policy") << "sso";
  core->store->current.answer(api::TenantInfo{"acct-1", "acme", true});
  reconnect();
  ASSERT_EQ(core->clients().size(), 1u);
  // The switch is refused before the running datapath is touched, so the zero retirements below
  // mean the user keeps the old connection.
  core->store->switching.fail(CoreError{"Configuration", "tenant not enrolled"});
  auto refused = runtime.block_on(orchestrator->switchTenant("acct-x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(core->clients().front()->retireOp.calls(), 0u);

  core->store->switching.answer(std::shared_ptr<CoreProfile>(tenantProfile("acct-2")));
  ASSERT_TRUE(runtime.block_on(orchestrator->switchTenant("acct-2")));
  // The list holds what the store was asked to switch to, so the refused account appears in it as
  // well.
  EXPECT_EQ(core->store->switched(), (std::vector<std::string>{"acct-x", "acct-2"}));
  ASSERT_EQ(core->clients().size(), 2u);
  EXPECT_EQ(core->clients().front()->retireOp.calls(), 1u);
}

}  // namespace
}  // namespace orvane::provider
