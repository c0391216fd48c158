// A store operation killed after each of its keychain writes in turn: a forked process runs it
// over the item files with a keychain that kills the process after write N; a fresh store then
// finds either the state before or after, or the recognised intermediate state the next
// operations repair, and never a credential readable under an epoch it was not saved with.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/app/sso/sso_fixture.h"
#include "tests/support/child_process.h"

namespace orvane::app::testing {
namespace {

using namespace std::chrono_literals;
using K = SsoStoreError::Kind;
using Snapshot = SsoCredentialStore::Snapshot;

// Forwards to the item files and kills this process right after its `killAfter`-th write.
class KillingKeychain final : public SsoCredentialKeychain {
 public:
  KillingKeychain(std::shared_ptr<SsoCredentialKeychain> inner, int killAfter)
      : inner_(std::move(inner)), killAfter_(killAfter) {}
  SsoResult<std::optional<secret::Bytes>> copyMatching(const SsoKeychainQuery& query) override {
    return inner_->copyMatching(query);
  }
  SsoResult<void> add(const SsoKeychainQuery& query, std::span<const std::uint8_t> data,
                      std::string_view accessible) override {
    return wrote(inner_->add(query, data, accessible));
  }
  SsoResult<void> update(const SsoKeychainQuery& query, std::span<const std::uint8_t> data) override {
    return wrote(inner_->update(query, data));
  }
  SsoResult<void> deleteItem(const SsoKeychainQuery& query) override {
    return wrote(inner_->deleteItem(query));
  }

 private:
  SsoResult<void> wrote(SsoResult<void> result) {
    if (result && ++writes_ == killAfter_) ::raise(SIGKILL);
    return result;
  }
  std::shared_ptr<SsoCredentialKeychain> inner_;
  int killAfter_;
  int writes_ = 0;
};

std::string error(K kind) { return "error:" + std::to_string(static_cast<int>(kind)); }

class SsoCrashTest : public SsoFixture {
 protected:
  std::shared_ptr<SsoCredentialKeychain> files() {
    return std::make_shared<SecuritySsoCredentialKeychain>(
        std::make_shared<host::storage::FileKeychain>(host::HostRoots{dir_ / "run", dir_ / "state"},
                                                     ::getuid()));
  }
  Snapshot signIn(SsoCredentialStore& store, std::string_view credential) {
    auto reservation = store.reserveInteractiveAuthorization();
    EXPECT_TRUE(reservation);
    auto saved = store.save(asBytesView(credential), *reservation, "user@example.com");
    EXPECT_TRUE(saved);
    return *saved;
  }
  // Runs `operation` in a forked process whose keychain kills it after write `n`; true when the
  // process was killed, false when the operation ran to its end.
  bool killedAfter(int n, const std::function<void(SsoCredentialStore&)>& operation) {
    auto child = support::Child::fork([&](support::Child::Progress&) {
      auto store = makeStore(std::make_shared<KillingKeychain>(files(), n));
      operation(*store);
      return 0;
    });
    auto status = child.wait(30s);
    EXPECT_TRUE(status == 0 || status == 128 + SIGKILL) << "write " << n;
    return status == 128 + SIGKILL;
  }
  // A fresh store's read, as a credential text or an error kind.
  std::string readText() {
    auto read = makeStore(files())->read();
    if (!read) return "error:" + std::to_string(static_cast<int>(read.error().kind));
    if (!*read) return "none";
    const auto& bytes = (*read)->credential;
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) + "@" +
           (*read)->authorizationEpoch;
  }
};

// Each row starts from a fresh device, so each N sees the same starting state.
TEST_F(SsoCrashTest, SaveKilledAfterEachWriteLeavesOldNewOrARetryableState) {
  bool sawHalfSaved = false;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    auto store = makeStore(files());
    auto old = signIn(*store, "OLD-CREDENTIAL");
    auto reservation = *store->reserveInteractiveAuthorization();
    bool killed = killedAfter(n, [&](SsoCredentialStore& s) {
      (void)s.save(asBytesView("NEW-CREDENTIAL"), reservation, "user@example.com");
    });
    auto seen = readText();
    const auto before = "OLD-CREDENTIAL@" + old.authorizationEpoch;
    const auto after = "NEW-CREDENTIAL@" + reservation.candidateEpoch;
    if (seen == error(K::staleAuthorizationEpoch)) {
      // The envelope went in, the epoch did not: the same sign-in saves again.
      ASSERT_TRUE(killed);
      sawHalfSaved = true;
      ASSERT_TRUE(makeStore(files())->save(asBytesView("NEW-CREDENTIAL"), reservation, "u"));
      seen = readText();
    }
    EXPECT_TRUE(seen == before || seen == after) << seen;
    if (!killed) {
      EXPECT_EQ(seen, after);
      EXPECT_EQ(n, 3);  // the envelope, then the epoch
      EXPECT_TRUE(sawHalfSaved);
      break;
    }
    // The next device: clear this one's files.
    std::filesystem::remove_all(dir_ / "state");
    std::filesystem::remove_all(dir_ / "run");
    container_ = *containers_.provision(kGroup);
  }
}

TEST_F(SsoCrashTest, LogoutKilledAfterEachWriteIsRepairedByTheNextOperations) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    auto store = makeStore(files());
    auto old = signIn(*store, "OLD-CREDENTIAL");
    auto generation = *store->logoutGeneration();
    bool killed = killedAfter(n, [](SsoCredentialStore& s) { (void)s.logout(); });

    auto fresh = makeStore(files());
    EXPECT_EQ(*fresh->logoutGeneration(), generation + 1);
    auto claim = fresh->pendingCoreClear();
    ASSERT_TRUE(claim && *claim);
    EXPECT_EQ((*claim)->logoutGeneration, generation + 1);
    EXPECT_TRUE(*fresh->pendingSecureCleanup());
    auto epoch = *fresh->authorizationEpoch();
    auto seen = readText();
    if (epoch == old.authorizationEpoch) {
      // Only the generation was written: the credential is still the old epoch's.
      EXPECT_EQ(seen, "OLD-CREDENTIAL@" + old.authorizationEpoch);
    } else {
      // Committed: the old credential is never readable under the new epoch.
      EXPECT_TRUE(seen == error(K::deletionPending) || seen == "none") << seen;
      ASSERT_TRUE(fresh->retryCredentialDeletion());
      EXPECT_EQ(readText(), "none");
    }
    // A save under a reservation from before the sign-out is refused, whatever was reached.
    EXPECT_EQ(fresh->save(asBytesView("X"), SsoCredentialStore::Reservation{"r", generation, "e"}, "")
                  .error()
                  .kind,
              K::loggedOut);
    ASSERT_TRUE(fresh->consumeCoreClear(**claim));
    if (!killed) {
      EXPECT_EQ(n, 4);  // the generation, the epoch, the old credential's deletion
      break;
    }
    std::filesystem::remove_all(dir_ / "state");
    std::filesystem::remove_all(dir_ / "run");
    container_ = *containers_.provision(kGroup);
  }
}

TEST_F(SsoCrashTest, InvalidateKilledAfterEachWriteNeverLeavesAUsableCredential) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    auto store = makeStore(files());
    signIn(*store, "OLD-CREDENTIAL");
    bool killed = killedAfter(n, [](SsoCredentialStore& s) { (void)s.invalidateCredential(); });
    auto seen = readText();
    EXPECT_TRUE(seen == error(K::credentialQuarantined) || seen == "none") << seen;
    if (!killed) {
      EXPECT_EQ(seen, "none");
      EXPECT_EQ(n, 3);  // the quarantined envelope, then its deletion
      break;
    }
    std::filesystem::remove_all(dir_ / "state");
    std::filesystem::remove_all(dir_ / "run");
    container_ = *containers_.provision(kGroup);
  }
}

}  // namespace
}  // namespace orvane::app::testing
