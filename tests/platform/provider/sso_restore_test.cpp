/*
 * Exercises restoring a session from a stored credential. ensure first looks for anything that
 * blocks a restore, then claims the credential in the store, runs the prepare hook and commits or
 * aborts what it prepared, ending in an outcome code. The store writes real files in a temporary
 * directory while the hooks are scripted, so a test can hold a prepare open and meanwhile change
 * the admission, cancel the attempt or send in a second caller. What the tests follow is the
 * credential's lifecycle: in flight while claimed, then available again, or quarantined when it
 * may have been used up.
 */
#include "platform/provider/core/sso_restore.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/async/runtime.h"
#include "tests/support/scripted_core/scripted_core.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider {
namespace {

namespace asio = boost::asio;
using Outcome = SsoRestoreOutcomeCode;
using Bytes = std::vector<std::uint8_t>;
using testing::ScriptedRestoreHooks;

// The second group repeats what storeCredential saves, so admission and stored credential agree
// when both get the same generation and epoch. Change the two together.
SsoAdmissionState active(std::uint64_t credentialGeneration, std::uint64_t epoch = 3) {
  return SsoAdmissionState::makeActive({{1, 2, epoch}, {Bytes(32, 7), credentialGeneration, 2, epoch}, 1});
}

class RestoreTest : public ::testing::Test {
 protected:
  // Must stay above store, whose initializer uses its path. The runtime is declared last and so
  // destroyed first, ahead of the store and coordinator its coroutines work with.
  support::TempDir dir{"sso-restore"};
  std::shared_ptr<SsoResumeCredentialStore> store =
      std::make_shared<SsoResumeCredentialStore>(dir.path(), std::make_shared<RealSsoStoreIO>());
  std::shared_ptr<SsoRestoreCoordinator> coordinator = SsoRestoreCoordinator::make();
  async::Runtime runtime{"restore-test", 2};

  void storeCredential(std::uint64_t generation, std::uint64_t epoch = 3) {
    ASSERT_TRUE(store->saveOwnerBound(Bytes{'c', 'r'}, {Bytes(32, 7), generation, 2, epoch}, std::nullopt, true));
  }
  // Returns a future at once, so a test can act while the attempt hangs in prepare; calling get()
  // on it directly makes the call synchronous. Keep hooks alive until the future is ready.
  std::future<Outcome> ensure(SsoAdmissionState admission, ScriptedRestoreHooks& hooks) {
    return asio::co_spawn(runtime.strand(),
                          coordinator->ensure(SsoDemandCode::membershipList, std::move(admission), store,
                                              hooks.hooks()),
                          asio::use_future);
  }
  std::optional<SsoRestoreStoring::Snapshot> snapshot() { return *store->snapshot(); }
};

TEST_F(RestoreTest, EmptyStoreNeedsTheUserAndWritesNothing) {
  ScriptedRestoreHooks hooks(active(1));
  EXPECT_EQ(ensure(active(1), hooks).get(), Outcome::interactiveRequired);
  // Looking for a credential must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(store->envelopeURL()));
  EXPECT_EQ(hooks.prepare.calls(), 0u);
}

TEST_F(RestoreTest, ConcurrentEnsuresShareOneClaimAndOnePrepare) {
  storeCredential(1);
  ScriptedRestoreHooks hooks(active(1));
  hooks.prepare.hang();
  auto first = ensure(active(1), hooks);
  ASSERT_TRUE(hooks.prepare.waitForCalls(1));
  auto second = ensure(active(1), hooks);
  // The second caller joins the attempt in flight: still one prepare.
  EXPECT_EQ(snapshot()->lifecycle, SsoLifecycle::inFlight);
  hooks.prepare.release();
  EXPECT_EQ(first.get(), Outcome::restored);
  EXPECT_EQ(second.get(), Outcome::restored);
  EXPECT_EQ(hooks.prepare.calls(), 1u);
  EXPECT_EQ(coordinator->lastAttemptId(), 1u);
  EXPECT_EQ(hooks.prepared->commits, 1);
  // The refresh replaces the credential: generation 1 went in, and 2 is stored as available.
  EXPECT_EQ(*snapshot(), (SsoRestoreStoring::Snapshot{2, SsoLifecycle::available}));
  EXPECT_EQ(hooks.prepareInputs.front(), (Bytes{'c', 'r'}));

  // The same epoch again asks only whether the owner is current.
  std::filesystem::remove(store->envelopeURL());
  EXPECT_EQ(ensure(active(2), hooks).get(), Outcome::restored);
  hooks.ownerCurrent = false;
  EXPECT_EQ(ensure(active(2), hooks).get(), Outcome::superseded);
  EXPECT_EQ(hooks.prepare.calls(), 1u);
}

// Only a failure known to come before submission hands the credential back for another try. The
// others quarantine it, since the grant may have been used. The generation stays 1 throughout,
// because no refreshed credential arrived.
TEST_F(RestoreTest, PrepareFailuresSettleTheCredential) {
  struct Case {
    const char* caseName;
    SsoLifecycle after;
    Outcome outcome;
  };
  std::vector<Case> cases{
      {"SsoResumeNotSubmitted", SsoLifecycle::available, Outcome::retryablePreSubmit},
      {"SsoResumePossiblySubmitted", SsoLifecycle::quarantined, Outcome::interactiveRequiredDegraded},
      {"SsoResumeInvalidGrant", SsoLifecycle::quarantined, Outcome::interactiveRequiredInvalid},
      {"SsoResumeBindingMismatch", SsoLifecycle::quarantined, Outcome::interactiveRequiredBindingMismatch},
      {"Management", SsoLifecycle::quarantined, Outcome::degraded},
  };
  for (const auto& c : cases) {
    // Puts a usable generation 1 back after the previous case, which may have left it quarantined.
    // The coordinator is new as well, so no earlier attempt is remembered.
    storeCredential(1);
    auto local = SsoRestoreCoordinator::make();
    ScriptedRestoreHooks hooks(active(1));
    hooks.prepare.fail(testing::coreError(c.caseName));
    auto result = asio::co_spawn(runtime.strand(),
                                 local->ensure(SsoDemandCode::selectTenant, active(1), store, hooks.hooks()),
                                 asio::use_future)
                      .get();
    EXPECT_EQ(result, c.outcome) << c.caseName;
    EXPECT_EQ(*snapshot(), (SsoRestoreStoring::Snapshot{1, c.after})) << c.caseName;
  }
}

// The refresh itself succeeds, so its credential is kept: 4 becomes 5 and is available. Only the
// prepared session is dropped, by an abort without a commit, because it belongs to epoch 3 and the
// admission has moved to 9.
TEST_F(RestoreTest, EpochChangeDuringPrepareSupersedesAndKeepsTheRefreshedCredential) {
  storeCredential(4);
  ScriptedRestoreHooks hooks(active(4));
  hooks.prepare.hang();
  auto result = ensure(active(4), hooks);
  ASSERT_TRUE(hooks.prepare.waitForCalls(1));
  // Has to come before the release, so that the check after prepare meets the new epoch.
  hooks.setAdmission(active(4, 9));
  hooks.prepare.release();
  EXPECT_EQ(result.get(), Outcome::superseded);
  EXPECT_EQ(hooks.prepared->aborts, 1);
  EXPECT_EQ(hooks.prepared->commits, 0);
  EXPECT_EQ(*snapshot(), (SsoRestoreStoring::Snapshot{5, SsoLifecycle::available}));
}

TEST_F(RestoreTest, CommitFailureIsDegraded) {
  storeCredential(1);
  ScriptedRestoreHooks hooks(active(1));
  hooks.prepared->commitError = testing::coreError("Session");
  EXPECT_EQ(ensure(active(1), hooks).get(), Outcome::degraded);
  // A prepared session whose commit fails is still aborted, so it is not left half finished.
  EXPECT_EQ(hooks.prepared->aborts, 1);
}

TEST_F(RestoreTest, BlocksComeBeforeEverything) {
  storeCredential(1);
  ScriptedRestoreHooks hooks(active(1));
  coordinator->setRestoreBlockedUntilInteractive();
  EXPECT_EQ(ensure(active(1), hooks).get(), Outcome::interactiveRequired);
  // The interactive block is still set here, yet the answer is signedOut: a blocking admission
  // state wins over the flag.
  EXPECT_EQ(ensure(SsoAdmissionState::of(SsoAdmissionState::Case::signedOut), hooks).get(), Outcome::signedOut);
  // Recording a restored epoch also lifts the interactive block.
  coordinator->markRestoredEpoch(SsoRestoreCoordinator::EpochKey::from(*active(1).active));
  EXPECT_FALSE(coordinator->restoreBlockedUntilInteractive());
  EXPECT_EQ(hooks.prepare.calls(), 0u);
  using C = SsoAdmissionState::Case;
  std::vector<std::pair<C, Outcome>> blocks{{C::signedOut, Outcome::signedOut},
                                            {C::disconnectPending, Outcome::disconnectPending},
                                            {C::fenceIndeterminate, Outcome::fenceIndeterminate},
                                            {C::uninstalling, Outcome::uninstalling},
                                            {C::reactivationPending, Outcome::reactivationPending},
                                            {C::configurationFailure, Outcome::configurationFailure}};
  for (auto [kind, outcome] : blocks) EXPECT_EQ(SsoRestoreCoordinator::blocked(SsoAdmissionState::of(kind)), outcome);
  EXPECT_EQ(SsoRestoreCoordinator::blocked(active(1)), std::nullopt);
}

TEST_F(RestoreTest, InvalidateCancelsAndAwaitsTheAttempt) {
  storeCredential(1);
  ScriptedRestoreHooks hooks(active(1));
  hooks.prepare.hang();
  auto result = ensure(active(1), hooks);
  ASSERT_TRUE(hooks.prepare.waitForCalls(1));
  runtime.block_on(coordinator->invalidate());
  // invalidate returns only after the cancelled prepare has gone, so no hook is still waiting at
  // this point.
  EXPECT_EQ(hooks.prepare.waiting(), 0u);
  // A cancelled refresh may have been submitted: quarantined, never replayed.
  EXPECT_EQ(result.get(), Outcome::interactiveRequiredDegraded);
  EXPECT_EQ(snapshot()->lifecycle, SsoLifecycle::quarantined);
  // A later call finds the quarantine in the store and gives the same answer instead of submitting
  // the credential again.
  EXPECT_EQ(ensure(active(1), hooks).get(), Outcome::interactiveRequiredDegraded);
}

// An attempt is shared only by callers with the same credential generation. Generation 2 does not
// join the attempt for 1 but cancels it and starts attempt 2.
TEST_F(RestoreTest, ANewCredentialGenerationReplacesTheAttemptInFlight) {
  storeCredential(1);
  ScriptedRestoreHooks hooks(active(1));
  hooks.prepare.hang();
  auto first = ensure(active(1), hooks);
  ASSERT_TRUE(hooks.prepare.waitForCalls(1));
  ScriptedRestoreHooks other(active(2));
  auto second = ensure(active(2), other);
  // prepare has not been released yet, so this result can only come from the cancellation.
  EXPECT_EQ(first.get(), Outcome::interactiveRequiredDegraded);  // cancelled
  EXPECT_EQ(coordinator->lastAttemptId(), 2u);
  // The second attempt finds the first one's credential quarantined.
  EXPECT_EQ(second.get(), Outcome::interactiveRequiredDegraded);
  hooks.prepare.release();
}

TEST_F(RestoreTest, TenantMfaRetirementQuarantinesTheCredential) {
  storeCredential(1);
  // Captures nothing. A coroutine lambda's captures live in the lambda object and not in the
  // coroutine frame, so any state added here would have to outlive the call.
  auto owner = []() -> asio::awaitable<bool> { co_return true; };
  auto retired = runtime.block_on(coordinator->retireAfterTenantMfaRefusal(active(1), store, owner));
  EXPECT_EQ(retired, SsoRestoreCoordinator::TenantMfaRetirement::quarantined);
  ScriptedRestoreHooks hooks(active(1));
  EXPECT_EQ(ensure(active(1), hooks).get(), Outcome::interactiveRequiredDegraded);
  auto gone = []() -> asio::awaitable<bool> { co_return false; };
  // The same call with an owner check that answers false reports ownerReplaced instead of
  // quarantined.
  EXPECT_EQ(runtime.block_on(coordinator->retireAfterTenantMfaRefusal(active(1), store, gone)),
            SsoRestoreCoordinator::TenantMfaRetirement::ownerReplaced);
  EXPECT_TRUE(coordinator->restoreBlockedUntilInteractive());
}

TEST(SsoRestoreCodes, WireForms) {
  EXPECT_EQ(parseSsoRestoreOutcomeCode("restored"), Outcome::restored);
  EXPECT_EQ(parseSsoRestoreOutcomeCode("Restored"), std::nullopt);
  // Takes each outcome through its name and back, relying on the values running from 0 to 15
  // without gaps. An outcome added after them is tested only if the limit is raised.
  for (int i = 0; i < 16; ++i) {
    auto code = static_cast<Outcome>(i);
    EXPECT_EQ(parseSsoRestoreOutcomeCode(wireName(code)), code);
  }
  EXPECT_EQ(parseSsoDemandCode("membershipList"), SsoDemandCode::membershipList);
  EXPECT_EQ(parseSsoDemandCode("MembershipList"), std::nullopt);
  EXPECT_EQ(wireName(SsoDemandCode::reactivateTenant), "reactivateTenant");
  using K = SsoStoreError::Kind;
  // Nine store errors fold into six outcomes: a stale fence counts as a binding mismatch like a
  // wrong generation, an oversize record as a configuration failure like a corrupt one, and a lock
  // that cannot be had as a storage failure.
  std::vector<std::pair<K, Outcome>> table{{K::absent, Outcome::interactiveRequired},
                                           {K::lifecycleMismatch, Outcome::interactiveRequiredDegraded},
                                           {K::generationMismatch, Outcome::interactiveRequiredBindingMismatch},
                                           {K::highWaterRollback, Outcome::superseded},
                                           {K::fenceStale, Outcome::interactiveRequiredBindingMismatch},
                                           {K::corruptRecord, Outcome::configurationFailure},
                                           {K::oversize, Outcome::configurationFailure},
                                           {K::ioFailure, Outcome::storageFailure},
                                           {K::lockUnavailable, Outcome::storageFailure}};
  for (auto [kind, outcome] : table) EXPECT_EQ(SsoRestoreCoordinator::ssoRestoreOutcome(SsoStoreError{kind}), outcome);
  // A bare cancellation maps to degraded, unlike one that hits a running prepare, which ends as
  // interactiveRequiredDegraded because the credential is quarantined.
  EXPECT_EQ(SsoRestoreCoordinator::ssoRestoreOutcome(Cancelled{}), Outcome::degraded);
}

}  // namespace
}  // namespace orvane::provider
