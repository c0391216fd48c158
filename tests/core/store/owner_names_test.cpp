/*
 * Checks three things the tenant store derives from its files: which owner digest a server's
 * profiles carry, which display names the known_tenants cache holds, and whether a server has an
 * enrolled profile. The tests put profiles under the fixture's tenants directory, call the store,
 * then read the files back to see what changed and what stayed. Servers are passed as host and
 * port while profiles hold a full URL, so each lookup also relies on the two forms matching.
 */
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/store/digest.h"
#include "core/store/tenant_store.h"
#include "tests/core/store/tenant_store_fixture.h"

namespace orvane::store {
namespace {

using namespace test;

constexpr std::string_view kMgmtServer = "mgmt.example:443";
constexpr std::string_view kMgmtUrl = "https://mgmt.example:443";
constexpr std::string_view kOtherUrl = "https://other.example:443";

// The NUL between the parts keeps pairs apart: without it "ab" with "c" would hash the same as "a"
// with "bc".
std::string digest_of(std::string_view authority, std::string_view principal) {
  return digest::sha256_hex(std::string(authority) + '\0' + std::string(principal));
}

TEST(OwnerBinding, BoundDigestOfAServer) {
  TenantStoreFixture f;
  fs::remove_all(f.root / "tenants");
  // A missing tenants directory is a successful lookup with no digest, not an error.
  EXPECT_EQ(f.store->bound_owner_digest_for(kMgmtServer).value(), std::nullopt);
  f.enrol("a", "", kMgmtUrl, "d1");
  f.enrol("b", "", kMgmtUrl, "d1");
  f.enrol("c", "", kMgmtUrl);                   // unbound: no effect
  f.enrol("d", "", kOtherUrl, "d2");            // another server
  test::write_text(f.root / "tenants" / "broken.cfg", "not json");  // skipped
  EXPECT_EQ(f.store->bound_owner_digest_for(kMgmtServer).value(), "d1");
  // The profiles of one server now carry both d1 and d3, so the lookup fails instead of picking
  // one.
  f.enrol("e", "", kMgmtUrl, "d3");
  EXPECT_EQ(f.store->bound_owner_digest_for(kMgmtServer).error().text(),
            "tenant store lookup failed");
}

TEST(OwnerBinding, LegacyStampBindsOnlyUnboundProfilesOfTheServer) {
  TenantStoreFixture f;
  fs::remove_all(f.root / "tenants");
  EXPECT_EQ(f.store->stamp_legacy_owner(kMgmtServer, "alice").value(),
            (LegacyStampSummary{0, 0, 0}));
  f.enrol("unbound", "U", kMgmtUrl);
  f.enrol("empty", "E", kMgmtUrl, "");
  {
    auto text = read_text(f.profile_of("empty")).value();
    // The last brace closes the outer object, so replacing it appends a member. The profile then
    // has the owner key with empty text, which must be stamped just like a profile without the
    // key.
    text.replace(text.rfind('}'), 1, ",\n    \"OwnerPrincipalDigest\": \"\"\n}");
    test::write_text(f.profile_of("empty"), text);
  }
  f.enrol("other-owner", "O", kMgmtUrl, "someone-else");
  f.enrol("other-server", "S", kOtherUrl);
  test::write_text(f.root / "tenants" / ".cfg", "not json");
  const auto summary = f.store->stamp_legacy_owner(kMgmtServer, "alice").value();
  EXPECT_EQ(summary, (LegacyStampSummary{2, 2, 1}));
  const std::string expected = digest_of(kMgmtServer, "alice");
  for (auto id : {"unbound", "empty"}) {
    auto document = config_of(f.profile_of(id));
    EXPECT_EQ(document["OwnerPrincipalDigest"], expected) << id;
    // Stamping rewrites the profile, so a field it has no business with must survive.
    EXPECT_EQ(document["SelectedAccountID"], id);
  }
  EXPECT_EQ(config_of(f.profile_of("other-owner"))["OwnerPrincipalDigest"], "someone-else");
  EXPECT_FALSE(config_of(f.profile_of("other-server")).contains("OwnerPrincipalDigest"));
}

TEST(OwnerBinding, AnEmptyPrincipalStampsNothingAndTakesNoLock) {
  TenantStoreFixture f;
  f.enrol("unbound", "U", kMgmtUrl);
  auto held = f.store->lock_store();
  ASSERT_TRUE(held);
  // The call runs on another thread because the store lock is held here: a stamp that waited for
  // it would otherwise hang the test.
  auto stamped = std::async(std::launch::async,
                            [&] { return f.store->stamp_legacy_owner(kMgmtServer, ""); });
  // The outcome is kept and checked after the lock is released. An ASSERT here would return early
  // and destroy the future first, whose destructor waits for the task while the lock is still
  // held.
  const bool finished = stamped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  { auto released = std::move(*held); }
  EXPECT_TRUE(finished);
  EXPECT_EQ(stamped.get().value(), (LegacyStampSummary{0, 0, 0}));
}

TEST(KnownTenants, MergeKeepsOrderAndReportsEnrolment) {
  TenantStoreFixture f;
  f.enrol("a");
  const fs::path names = f.root / "known_tenants";
  // Missing cache: created.
  auto merged = f.store->merge_membership_names({{"a", "Alpha"}, {"z", "Zed"}}).value();
  // The flags follow the order of the memberships passed in: "a" has a profile, "z" has none.
  EXPECT_EQ(merged.enrolled, (std::vector<bool>{true, false}));
  EXPECT_FALSE(merged.names_not_persisted);
  EXPECT_EQ(read_text(names),
            python_json(R"({"a": "Alpha", "z": "Zed"})", "indent=2, ensure_ascii=False"));

  test::write_text(names, R"({"b":"Beta","a":"Old","n":3})");
  ASSERT_TRUE(f.store->merge_membership_names({{"a", "Ålpha \"1\""}}));
  // "a" gets its new name in its old position between "b" and "n", and the non-string value 3 is
  // kept.
  EXPECT_EQ(read_text(names), python_json(R"({"b": "Beta", "a": "Ålpha \"1\"", "n": 3})",
                                          "indent=2, ensure_ascii=False"));
  const auto before = read_text(names);
  ASSERT_TRUE(f.store->merge_membership_names({}));
  EXPECT_EQ(read_text(names), before);
  // A damaged cache is replaced by the listed memberships.
  test::write_text(names, R"({"a":"x","a":"y"})");
  // The repeated key "a" is what makes this cache damaged, so neither of its values is carried
  // over.
  ASSERT_TRUE(f.store->merge_membership_names({{"q", "Q"}}));
  EXPECT_EQ(read_text(names), python_json(R"({"q": "Q"})", "indent=2"));
  EXPECT_EQ(f.store->merge_membership_names({}).value().enrolled.size(), 0u);
  test::write_text(names, "{}");
  ASSERT_TRUE(f.store->merge_membership_names({}));
  EXPECT_EQ(read_text(names), "{}");

  // An id of 65 bytes fails the merge before anything is written.
  auto refused = f.store->merge_membership_names({{"q", "New"}, {std::string(65, 'x'), "X"}});
  EXPECT_FALSE(refused);
  EXPECT_EQ(read_text(names), "{}");
}

TEST(EnrolledSlot, ProfilesOfTheServer) {
  TenantStoreFixture f;
  fs::remove_all(f.root / "tenants");
  EXPECT_FALSE(f.store->has_enrolled_slot_for_authority(kMgmtServer).value());
  f.enrol("a", "", kOtherUrl);
  // A file named ".cfg" alone has no extension here.
  test::write_text(f.root / "tenants" / ".cfg", "not json");
  EXPECT_FALSE(f.store->has_enrolled_slot_for_authority(kMgmtServer).value());
  f.enrol("b", "", kMgmtUrl);
  EXPECT_TRUE(f.store->has_enrolled_slot_for_authority(kMgmtServer).value());
  fs::remove(f.profile_of("b"));
  write_profile(f.root / "tenants" / "0-first.cfg", "", kMgmtUrl);
  // The server's only profile now has an empty account ID, and the answer is an error, not a plain
  // false.
  EXPECT_EQ(f.store->has_enrolled_slot_for_authority(kMgmtServer).error(),
            TenantStoreError::ProfileUnreadable);
}

}  // namespace
}  // namespace orvane::store
