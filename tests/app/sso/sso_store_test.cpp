/*
 * Drives SsoCredentialStore through sign-in, refresh, logout, cleanup and reinstallation. A
 * sign-in is a reservation followed by a save; the save yields a snapshot that the refresh calls
 * must present again, so the tests keep old snapshots and reservations to show that late callers
 * are refused. A logout raises the generation and leaves a core-clear claim, and a new save is
 * refused until that claim is consumed. Besides results, the tests compare the audit events, which
 * takeEvents() hands over and clears. The last test captures the sign-out fence through an
 * injected writer.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "contract/fence_record.h"
#include "contract/uuid.h"
#include "lib/files/files.h"
#include "tests/app/sso/sso_fixture.h"

namespace orvane::app::testing {
namespace {

using K = SsoStoreError::Kind;
using V = std::vector<std::string>;
// A distinctive text, so that searching for it in the files, the audit events and the fence bytes
// proves whether the credential leaked there.
const std::string kSecret = "PLANTED-SECRET-7f3a";

class SsoStoreTest : public SsoFixture {
 protected:
  // Runs a complete sign-in and returns the saved snapshot. It uses EXPECT because the ASSERT
  // macros compile only in functions that return void.
  SsoCredentialStore::Snapshot signIn(SsoCredentialStore& store, std::string_view cred) {
    auto reservation = store.reserveInteractiveAuthorization();
    EXPECT_TRUE(reservation);
    auto saved = store.save(asBytesView(cred), *reservation, "user@example.com");
    EXPECT_TRUE(saved) << saved.error().errorDescription();
    return *saved;
  }
};

TEST_F(SsoStoreTest, SaveReadRefreshAndReplace) {
  auto store = makeStore();
  // A missing credential is a successful read with an empty value, not an error. The read must not
  // create an authorization epoch either, which the last check of this block shows.
  EXPECT_FALSE(*store->read());
  EXPECT_EQ(takeEvents(), V{"read-missing"});
  EXPECT_FALSE(*items().readData(sso_account::authorizationEpoch));

  auto snap = signIn(*store, kSecret);
  EXPECT_EQ(takeEvents(), (V{"reservation-committed", "save-committed"}));
  EXPECT_EQ(*store->authorizationEpoch(), snap.authorizationEpoch);
  auto read = store->read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, snap);

  // A replacement is accepted only for a credential marked in flight; the same call succeeds once
  // the mark is set. While it is set, readers are refused, and the refresh keeps the epoch of the
  // sign-in.
  EXPECT_EQ(store->replace(snap, asBytesView("new")).error().kind, K::credentialChanged);
  ASSERT_TRUE(store->markRefreshInFlight(snap));
  EXPECT_EQ(store->read().error().kind, K::credentialInFlight);
  auto replaced = store->replace(snap, asBytesView("new"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->authorizationEpoch, snap.authorizationEpoch);
  ASSERT_TRUE(store->markRefreshInFlight(*replaced));
  ASSERT_TRUE(store->markRefreshQuarantined(*replaced));
  // Quarantine is not lifted by reporting the refresh as finished: the call fails and the
  // credential stays unreadable.
  EXPECT_EQ(store->markRefreshAvailable(*replaced).error().kind, K::credentialChanged);
  EXPECT_EQ(store->read().error().kind, K::credentialQuarantined);
  takeEvents();

  // The copy differs from the current snapshot only in its epoch, so the refusal must come from
  // the epoch, even though the item is quarantined as well.
  auto stale = *replaced;
  stale.authorizationEpoch = "OLD";
  EXPECT_EQ(store->markRefreshInFlight(stale).error().kind, K::staleAuthorizationEpoch);
  // Credential and reservation are both empty here, and the empty credential is what gets
  // reported.
  EXPECT_EQ(store->save({}, {}, "").error().kind, K::corruptCredential);
}

TEST_F(SsoStoreTest, ReservationsSupersedeAndRelease) {
  auto store = makeStore();
  auto first = *store->reserveInteractiveAuthorization();
  auto second = *store->reserveInteractiveAuthorization();
  // The second reservation has displaced the first. Releasing the displaced one succeeds and must
  // leave the second usable, as the save after it shows.
  EXPECT_EQ(store->save(asBytesView("a"), first, "").error().kind, K::reservationSuperseded);
  ASSERT_TRUE(store->releaseReservation(first));
  ASSERT_TRUE(store->save(asBytesView("b"), second, ""));
  // A successful save uses up its reservation, so presenting it again fails even with the same
  // credential.
  EXPECT_EQ(store->save(asBytesView("b"), second, "").error().kind, K::reservationSuperseded);
  auto third = *store->reserveInteractiveAuthorization();
  takeEvents();
  ASSERT_TRUE(store->releaseReservation(third));
  // Releasing twice is allowed, but the second call changes nothing and adds no event.
  ASSERT_TRUE(store->releaseReservation(third));
  EXPECT_EQ(takeEvents(), V{"reservation-released"});
}

TEST_F(SsoStoreTest, LogoutRotatesAndFencesCoreClear) {
  auto store = makeStore();
  // Logging out with nothing stored still counts: the generation goes from 0 to 1 and a claim is
  // left for the core to consume.
  auto empty = store->logout();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->physicalDeletionPending);
  EXPECT_EQ(empty->coreClearClaim.logoutGeneration, 1u);
  EXPECT_EQ(takeEvents(), (V{"core-clear-pending-set", "logout-epoch-committed-no-credential"}));
  ASSERT_TRUE(store->consumeCoreClear(empty->coreClearClaim));

  // Taken before the sign-in and the logout. A save with it later must fail as loggedOut, not
  // merely as superseded, although signIn has made a newer reservation in between.
  auto before = *store->reserveInteractiveAuthorization();
  auto snap = signIn(*store, kSecret);
  takeEvents();
  auto out = store->logout();
  ASSERT_TRUE(out);
  EXPECT_EQ(takeEvents(), (V{"core-clear-pending-set", "logout-credential-deleted"}));
  // The credential is already gone, but cleanup stays pending until the core-clear claim is
  // consumed.
  EXPECT_TRUE(*store->pendingSecureCleanup());
  EXPECT_FALSE(*store->read());
  EXPECT_EQ(store->save(asBytesView("x"), before, "").error().kind, K::loggedOut);
  EXPECT_EQ(store->markRefreshInFlight(snap).error().kind, K::staleAuthorizationEpoch);

  auto again = *store->logout();
  // This is the third logout of the test, after generations 1 and 2, and it replaces the claim of
  // the second.
  EXPECT_EQ(again.coreClearClaim.logoutGeneration, 3u);
  EXPECT_NE(again.coreClearClaim.operationID, out->coreClearClaim.operationID);
  takeEvents();
  ASSERT_TRUE(store->consumeCoreClear(out->coreClearClaim));
  // The generation is right but the operation is not. Both parts must match; a claim that is not
  // owned is reported as an event while the call succeeds, and the pending claim stays in place.
  ASSERT_TRUE(store->consumeCoreClear({3, "other"}));
  EXPECT_EQ(takeEvents(), (V{"core-clear-not-owned", "core-clear-not-owned"}));
  EXPECT_EQ(**store->pendingCoreClear(), again.coreClearClaim);
  ASSERT_TRUE(store->consumeCoreClear(again.coreClearClaim));
  EXPECT_FALSE(*store->pendingSecureCleanup());
  signIn(*store, "after");
}

TEST_F(SsoStoreTest, RefusedDeletionLeavesAFenceUntilRetried) {
  // Deletes fail while the flag is set; everything else goes through.
  struct RefusingDelete : SsoCredentialKeychain {
    explicit RefusingDelete(std::shared_ptr<host::storage::Keychain> k) : inner(std::move(k)) {}
    SsoResult<std::optional<secret::Bytes>> copyMatching(const SsoKeychainQuery& q) override {
      return inner.copyMatching(q);
    }
    SsoResult<void> add(const SsoKeychainQuery& q, std::span<const std::uint8_t> d,
                        std::string_view a) override {
      return inner.add(q, d, a);
    }
    SsoResult<void> update(const SsoKeychainQuery& q, std::span<const std::uint8_t> d) override {
      return inner.update(q, d);
    }
    SsoResult<void> deleteItem(const SsoKeychainQuery& q) override {
      if (refuse) return ssoFailure(K::temporarilyUnavailable);
      return inner.deleteItem(q);
    }
    SecuritySsoCredentialKeychain inner;
    bool refuse = false;
  };
  auto backend = std::make_shared<RefusingDelete>(memory_);
  auto store = makeStore(backend);
  signIn(*store, kSecret);
  backend->refuse = true;
  takeEvents();
  auto out = store->logout();
  ASSERT_TRUE(out);
  // The logout succeeds although the keychain refused the deletion. The fence it leaves makes read
  // fail with deletionPending, so the credential still lying in the keychain is not handed out.
  EXPECT_TRUE(out->physicalDeletionPending);
  EXPECT_EQ(takeEvents(), (V{"core-clear-pending-set", "logout-credential-deletion-pending"}));
  EXPECT_EQ(store->read().error().kind, K::deletionPending);
  backend->refuse = false;
  ASSERT_TRUE(store->retryCredentialDeletion());
  // The first event comes from the refused read above, the second from the retry.
  EXPECT_EQ(takeEvents(), (V{"read-deletion-pending", "retry-credential-deleted"}));
  EXPECT_FALSE(*store->read());

  // This reservation was made after the logout, and saving with it still fails, because the claim
  // has not been consumed. After consumeCoreClear the next sign-in goes through.
  auto refused = *store->reserveInteractiveAuthorization();
  EXPECT_EQ(store->save(asBytesView(kSecret), refused, "").error().kind, K::loggedOut);
  ASSERT_TRUE(store->consumeCoreClear(out->coreClearClaim));
  signIn(*store, kSecret);
  backend->refuse = true;
  takeEvents();
  // Deletes are refused again, yet invalidation succeeds: the credential ends up quarantined and
  // cannot be read.
  ASSERT_TRUE(store->invalidateCredential());
  EXPECT_EQ(takeEvents(), V{"credential-invalidated"});
  EXPECT_EQ(store->read().error().kind, K::credentialQuarantined);
}

TEST_F(SsoStoreTest, CorruptCoreClearFenceIsClearedAndGenerationLimits) {
  auto store = makeStore();
  // Built just to learn the name of the fence file that the store uses.
  AppGroupSsoCredentialCoordination c(containers_, std::string(kGroup), kService, exclusion_);
  // The temporary stream closes at the end of the statement, so the garbage is on disk before the
  // store looks for it.
  std::ofstream(container_ / c.coreClearFenceFileName()) << "garbage";
  EXPECT_FALSE(*store->pendingCoreClear());
  EXPECT_EQ(takeEvents(), V{"core-clear-fence-corrupt-cleared"});
  EXPECT_FALSE(std::filesystem::exists(container_ / c.coreClearFenceFileName()));

  auto kc = items();
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // A leading plus sign is accepted and a leading space is not. The last row is one above the
  // unsigned 64-bit maximum and must not wrap round to 0.
  for (const auto& [text, value] : std::vector<Case>{{"+5", 5},
                                                      {" 5", std::nullopt},
                                                      {"-1", std::nullopt},
                                                      {"18446744073709551616", std::nullopt}}) {
    ASSERT_TRUE(kc.upsertData(asBytesView(text), sso_account::logoutGeneration));
    auto g = store->logoutGeneration();
    if (value) {
      ASSERT_TRUE(g) << text;
      EXPECT_EQ(*g, *value) << text;
    } else {
      EXPECT_EQ(g.error().kind, K::corruptCredential) << text;
    }
  }
  ASSERT_TRUE(kc.upsertData(asBytesView("18446744073709551615"), sso_account::logoutGeneration));
  auto epoch = *store->authorizationEpoch();
  // The stored maximum can be read, but a logout needs the next number and there is none. It must
  // fail before changing anything: the epoch is the same afterwards and no cleanup is pending.
  EXPECT_EQ(store->logout().error().kind, K::corruptCredential);
  EXPECT_EQ(*store->authorizationEpoch(), epoch);
  EXPECT_FALSE(*store->pendingSecureCleanup());
}

TEST_F(SsoStoreTest, FirstRunAfterReinstallClearsOldItems) {
  {
    auto old = makeStore();
    signIn(*old, kSecret);
  }
  // Imitates a reinstallation, where the container file is lost but the keychain items survive.
  // The store clears those items on its first read and not in makeStore, since the events are
  // drained in between.
  std::filesystem::remove(container_ / kSsoInstallationIDFileName);
  auto store = makeStore();
  takeEvents();
  EXPECT_FALSE(*store->read());
  EXPECT_EQ(takeEvents(), (V{"installation-first-run-keychain-cleared", "read-missing"}));
  EXPECT_FALSE(*items().readData(sso_account::authorizationEpoch));
}

TEST_F(SsoStoreTest, PlainStoreSharedRegistryAndRedaction) {
  EXPECT_EQ(SsoCredentialStore::make("  ", kGroup, kService, host()).error().kind,
            K::invalidConfiguration);
  // Surrounding white space is trimmed from the configuration, so "svc\n" becomes "svc"; a value
  // of nothing but blanks, as above, is an invalid configuration.
  auto store = SsoCredentialStore::make(" TEAM.x ", kGroup, "svc\n", host());
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->service(), "svc");
  auto snap = signIn(**store, kSecret);
  std::ostringstream out;
  out << snap;
  EXPECT_EQ(out.str(), "SsoCredentialStore.Snapshot([redacted])");
  EXPECT_EQ(toString(snap), out.str());
  // Test failure messages print values through this path, so it has to be redacted like the stream
  // operator.
  EXPECT_EQ(::testing::PrintToString(snap), out.str());
  // Neither the records nor the audit carry the credential.
  for (auto& entry : std::filesystem::directory_iterator(container_)) {
    // Reads at most 1 MiB of a file; entries that cannot be read this way are skipped.
    auto content = files::read_capped(entry.path(), 1 << 20);
    if (content) {
      EXPECT_EQ(content->find(kSecret), std::string::npos) << entry.path();
    }
  }
  for (const auto& e : events) EXPECT_EQ(e.find(kSecret), std::string::npos);

  ::setenv("ORVANE_STATE_ROOT", (dir_ / "state").c_str(), 1);
  ::setenv("ORVANE_RUN_ROOT", (dir_ / "run").c_str(), 1);
  auto a = SsoCredentialStore::shared("TEAM.x", kGroup, kService);
  auto b = SsoCredentialStore::shared(" TEAM.x\t", std::string(kGroup) + "\n", kService);
  ASSERT_TRUE(a && b);
  // The texts differ in white space alone, so both calls must yield the same store object and not
  // two that work side by side.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(SsoCredentialStore::shared("\n", kGroup, kService).error().kind,
            K::invalidConfiguration);
}

}  // namespace
}  // namespace orvane::app::testing

namespace orvane::app::testing {
namespace {

// The logout leaves a sign-out tombstone that the provider's start gate decodes.
TEST_F(SsoStoreTest, LogoutWritesTheSignOutFence) {
  auto store = makeStore();
  std::vector<std::vector<std::uint8_t>> written;
  bool fail = false;
  // The writer keeps the encoded bytes, so the checks go through the same decoding as a reader of
  // the fence. It captures fail by reference, which lets the test switch it between logouts.
  store->setSignOutFenceWriter([&](const contract::FenceRecord& record) -> SsoResult<void> {
    if (fail) return ssoFailure(K::temporarilyUnavailable);
    written.push_back(record.encode());
    return {};
  });
  signIn(*store, kSecret);
  auto out = store->logout();
  ASSERT_TRUE(out);
  // One record for the sign-in and the logout together, so the sign-in must not write a fence.
  ASSERT_EQ(written.size(), 1u);
  auto fence = contract::FenceRecord::decode(written[0]);
  ASSERT_TRUE(fence);
  EXPECT_EQ(fence->tombstoneKind, contract::TombstoneKind::signOut);
  EXPECT_EQ(fence->installationState, contract::InstallationState::active);
  EXPECT_EQ(fence->authLogoutGeneration, out->coreClearClaim.logoutGeneration);
  EXPECT_TRUE(fence->pendingBits.contains(contract::FencePendingBits::signOutCleanup()));
  // Ties the fence to the claim: the same operation ID, as text in the claim and as raw bytes in
  // the record.
  EXPECT_EQ(fence->operationId, contract::Uuid::parse(out->coreClearClaim.operationID)->bytes());
  std::string bytes(written[0].begin(), written[0].end());
  EXPECT_EQ(bytes.find(kSecret), std::string::npos);

  // A fence that cannot be written fails the logout; the next logout writes a newer one.
  fail = true;
  EXPECT_EQ(store->logout().error().kind, K::temporarilyUnavailable);
  fail = false;
  auto again = store->logout();
  ASSERT_TRUE(again);
  // The failed attempt stored no record, so the last one belongs to the repeated logout. Its
  // generation must be above that of the first fence.
  auto newer = contract::FenceRecord::decode(written.back());
  EXPECT_EQ(newer->authLogoutGeneration, again->coreClearClaim.logoutGeneration);
  EXPECT_GT(newer->authLogoutGeneration, fence->authLogoutGeneration);
}

}  // namespace
}  // namespace orvane::app::testing
