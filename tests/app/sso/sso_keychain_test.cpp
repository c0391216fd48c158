/*
 * Tests the keychain layer below the sign-in credential store, from the mapping of status codes to
 * store errors up to the read, add, upsert and delete operations of SsoKeychainItems. Most tests
 * share the fixture's in-memory keychain with the object under test, so they can plant, inspect or
 * remove items without going through it. RacingKeychain uses that sharing to change an item
 * between two steps of one upsert. The accessibility test builds a file keychain instead, because
 * it reads back the accessibility recorded with the item.
 */
#include <gtest/gtest.h>

#include "app/sso/sso_credential_keychain.h"
#include "tests/app/sso/sso_fixture.h"

namespace orvane::app::testing {
namespace {

using K = SsoStoreError::Kind;

TEST(SsoKeychainCheck, StatusTable) {
  struct Case {
    std::int32_t status;
    std::optional<SsoStoreError> error;
  };
  // Two codes share temporarilyUnavailable and one has missingEntitlement; the last three rows
  // keep their number through unexpected(), so a caller can still tell -25300 from -25299.
  for (auto [status, error] : std::vector<Case>{
           {0, std::nullopt},
           {-34018, SsoStoreError{K::missingEntitlement}},
           {-25308, SsoStoreError{K::temporarilyUnavailable}},
           {-25291, SsoStoreError{K::temporarilyUnavailable}},
           {-25300, SsoStoreError::unexpected(-25300)},
           {-25299, SsoStoreError::unexpected(-25299)},
           {-36, SsoStoreError::unexpected(-36)}}) {
    auto r = SecuritySsoCredentialKeychain::check(status);
    EXPECT_EQ(r.has_value(), !error) << status;
    if (error) {
      EXPECT_EQ(r.error(), *error) << status;
    }
  }
}

// Runs one scripted action on the keychain just before the next call of a kind, as another
// process would between two steps of an upsert.
class RacingKeychain : public SsoCredentialKeychain {
 public:
  // Both members must refer to the same keychain. inner_ copies the pointer before memory_ moves
  // it away, and that order comes from the member declarations below: with memory_ declared first,
  // inner_ would receive a null pointer.
  explicit RacingKeychain(std::shared_ptr<host::storage::fakes::MemoryKeychain> m)
      : inner_(m), memory_(std::move(m)) {}
  SsoResult<std::optional<secret::Bytes>> copyMatching(const SsoKeychainQuery& q) override {
    return inner_.copyMatching(q);
  }
  SsoResult<void> add(const SsoKeychainQuery& q, std::span<const std::uint8_t> d,
                      std::string_view a) override {
    // The exchange empties the hook before running it, so it fires for one add and a later add
    // passes through undisturbed.
    if (beforeAdd) std::exchange(beforeAdd, nullptr)(q);
    return inner_.add(q, d, a);
  }
  SsoResult<void> update(const SsoKeychainQuery& q, std::span<const std::uint8_t> d) override {
    ++updates;
    if (beforeSecondUpdate && updates == 2) std::exchange(beforeSecondUpdate, nullptr)(q);
    return inner_.update(q, d);
  }
  SsoResult<void> deleteItem(const SsoKeychainQuery& q) override { return inner_.deleteItem(q); }

  std::function<void(const SsoKeychainQuery&)> beforeAdd, beforeSecondUpdate;
  int updates = 0;

 private:
  SecuritySsoCredentialKeychain inner_;
  std::shared_ptr<host::storage::fakes::MemoryKeychain> memory_;
};

class SsoKeychainItemsTest : public SsoFixture {};

TEST_F(SsoKeychainItemsTest, PrimitivesOnMissingAndPresentItems) {
  auto kc = items();
  EXPECT_FALSE(*kc.readData(sso_account::credential));
  EXPECT_TRUE(kc.deleteData(sso_account::credential));
  EXPECT_FALSE(*kc.deleteDataIfEqual(asBytesView("x"), sso_account::credential));
  ASSERT_TRUE(kc.upsertData(asBytesView("abc"), sso_account::credential));
  EXPECT_EQ(memory_->copy_matching(kc.query(sso_account::credential)).value(), "abc");
  // A plain add never overwrites: on an existing item it fails with -25299 and "abc" stays, which
  // the comparisons below rely on.
  EXPECT_EQ(kc.addData(asBytesView("x"), sso_account::credential).error(),
            SsoStoreError::unexpected(-25299));
  EXPECT_FALSE(*kc.deleteDataIfEqual(asBytesView("abd"), sso_account::credential));
  EXPECT_TRUE(*kc.readData(sso_account::credential));
  EXPECT_TRUE(*kc.deleteDataIfEqual(asBytesView("abc"), sso_account::credential));
  EXPECT_FALSE(*kc.readData(sso_account::credential));
}

TEST_F(SsoKeychainItemsTest, SynchronisableTwinIsInvisible) {
  auto kc = items();
  auto q = kc.query(sso_account::credential);
  // The planted item differs from the one under test in this flag alone. Reading, deleting and
  // upserting must all miss it, so it still holds "cloud" at the end.
  q.synchronizable = true;
  ASSERT_EQ(memory_->add(q, "cloud", "x"), 0);
  EXPECT_FALSE(*kc.readData(sso_account::credential));
  EXPECT_TRUE(kc.deleteData(sso_account::credential));
  ASSERT_TRUE(kc.upsertData(asBytesView("local"), sso_account::credential));
  EXPECT_EQ(memory_->copy_matching(q).value(), "cloud");
}

TEST_F(SsoKeychainItemsTest, UpsertAgainstOtherWriters) {
  auto racing = std::make_shared<RacingKeychain>(memory_);
  SsoKeychainItems kc(racing, std::string(kService), std::string(kAccess));
  racing->beforeAdd = [&](const SsoKeychainQuery& q) { memory_->add(q, "theirs", "other"); };
  ASSERT_TRUE(kc.upsertData(asBytesView("ours"), sso_account::credential));
  EXPECT_EQ(memory_->copy_matching(kc.query(sso_account::credential)).value(), "ours");
  // Their add set the accessibility; our update keeps it (the file keychain records it).
  ASSERT_TRUE(kc.deleteData(sso_account::credential));

  // The second hook fires when the counter is exactly 2, so the updates counted during the first
  // upsert have to be forgotten.
  racing->updates = 0;
  racing->beforeAdd = [&](const SsoKeychainQuery& q) { memory_->add(q, "theirs", "other"); };
  racing->beforeSecondUpdate = [&](const SsoKeychainQuery& q) { memory_->remove(q); };
  // The first update finds nothing, the add then collides with "theirs", and the second update
  // finds that item removed again. The upsert reports this last status, -25300, instead of
  // starting another round.
  EXPECT_EQ(kc.upsertData(asBytesView("ours"), sso_account::credential).error(),
            SsoStoreError::unexpected(-25300));
}

TEST_F(SsoKeychainItemsTest, AddUsesThisDeviceAccessibilityAndUpdateKeepsIt) {
  host::HostRoots roots{dir_ / "run", dir_ / "state"};
  auto file = std::make_shared<host::storage::FileKeychain>(roots, ::getuid());
  SsoKeychainItems kc(std::make_shared<SecuritySsoCredentialKeychain>(file),
                      std::string(kService), std::string(kAccess));
  ASSERT_TRUE(kc.upsertData(asBytesView("a"), sso_account::credential));
  // The second upsert goes through update, which takes no accessibility argument, so the value
  // checked next must have survived from the first add.
  ASSERT_TRUE(kc.upsertData(asBytesView("b"), sso_account::credential));
  EXPECT_EQ(file->accessibility(kc.query(sso_account::credential)).value(),
            host::storage::kAccessibleAfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(**kc.readData(sso_account::credential), bytesOf("b"));
}

TEST_F(SsoKeychainItemsTest, ForcedStatusesReachCallers) {
  auto kc = items();
  for (auto [status, kind] : std::vector<std::pair<std::int32_t, K>>{
           {-25308, K::temporarilyUnavailable},
           {-25291, K::temporarilyUnavailable},
           {-34018, K::missingEntitlement},
           {-36, K::unexpectedStatus}}) {
    memory_->force_status(status);
    EXPECT_EQ(kc.readData(sso_account::credential).error().kind, kind);
    EXPECT_EQ(kc.upsertData(asBytesView("x"), sso_account::credential).error().kind, kind);
    EXPECT_EQ(kc.deleteData(sso_account::credential).error().kind, kind);
  }
  memory_->force_status(std::nullopt);
}

}  // namespace
}  // namespace orvane::app::testing
