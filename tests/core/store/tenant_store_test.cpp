/*
 * Checks the tenant store against real files, locks and processes. Each test takes a private
 * directory, enrols tenants by writing their profile files directly, calls the store, then reads
 * the disk back. The state they share lies under the store's root, in the `active_tenant` pointer
 * and the `known_tenants` name cache, and in route-selection files beside the state base. A tenant
 * has to be enrolled before a switch to it can succeed, and forgetting one undoes its traces in
 * all of these places. Calls ending in `_inner` are compared with store error codes, the plain
 * ones with the converted errors.
 */
#include "core/store/tenant_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/store/digest.h"
#include "core/store/json_io.h"
#include "core/store/selection_store.h"
#include "tests/core/store/tenant_store_fixture.h"
#include "tests/support/child_process.h"

namespace orvane::store {
namespace {

using namespace test;
using E = TenantStoreError;

// Masks off the file type and the set-id and sticky bits, leaving what the octal expectations
// compare. A failed stat is recorded without stopping the test, and the zeroed struct then gives
// mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(TenantStore, ConstructionRefusalsAndModes) {
  support::TempDir dir{"orvane-tenants"};
  test::write_text(dir / "file", "x");
  const std::string state = (dir / "state" / "S").string();
  struct Case {
    std::string base;
    std::string state;
    E error;
  };
  // Each row spoils one path and keeps the other good, so the error names the culprit: a base
  // itself called `tenants` (with or without a trailing slash), a parent that is a regular file, a
  // byte that is not valid UTF-8, a root path, and a relative one.
  const Case cases[] = {
      {(dir / "tenants").string(), state, E::TenantBaseDirInvalid},
      {(dir / "tenants").string() + "/", state, E::TenantBaseDirInvalid},
      {(dir / "file" / "base").string(), state, E::TenantBaseDirInvalid},
      {(dir / "bad\xff").string(), state, E::TenantBaseDirInvalid},
      {(dir / "base").string(), "/", E::StateBasePathInvalid},
      {(dir / "base").string(), "S", E::StateBasePathInvalid},
      {(dir / "base").string(), (dir / "file" / "S").string(), E::StateBasePathInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " | " + c.state);
    auto opened = TenantStore::open(c.base, c.state);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
  // The same refusal through `create`, which turns the store's code into a general configuration
  // error.
  auto converted = TenantStore::create((dir / "tenants").string(), state);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error(), OrvaneError::Configuration("tenant base directory is invalid"));

  // The good paths work after the refusals. Only the state base's parent and `S.lock` appear: `S`
  // is a prefix for sibling file names and is not created itself.
  auto store = TenantStore::open((dir / "base").string(), state).value();
  EXPECT_EQ(mode_of(dir / "base"), 0700u);
  EXPECT_EQ(mode_of(dir / "base" / "tenants"), 0700u);
  EXPECT_EQ(mode_of(dir / "base" / ".tenant-store.lock"), 0600u);
  EXPECT_EQ(mode_of(dir / "state"), 0700u);
  EXPECT_EQ(mode_of(dir / "state" / "S.lock"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "state" / "S"));
}

TEST(TenantStore, AccountIdsAreCheckedBeforeAnythingElse) {
  TenantStoreFixture f;
  // Two different refusals: an empty or 65-byte id is invalid as given, while "..." and "./" lose
  // every character to sanitizing and leave no file name.
  const std::pair<std::string, E> cases[] = {
      {"", E::AccountIdInvalid},
      {std::string(65, 'a'), E::AccountIdInvalid},
      {"...", E::AccountIdSanitizesEmpty},
      {"./", E::AccountIdSanitizesEmpty},
  };
  for (const auto& [id, error] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(f.store->open_tenant_profile_inner(id).error(), error);
    EXPECT_EQ(f.store->switch_tenant_inner(id).error(), error);
    EXPECT_EQ(f.store->forget_tenant_inner(id).error(), error);
  }
  // Dots and slashes are dropped, not replaced; non-ASCII letters, underscores and hyphens stay.
  EXPECT_EQ(tenant_store::sanitize_profile_name("Acme.Corp/1"), "AcmeCorp1");
  EXPECT_EQ(tenant_store::sanitize_profile_name("tëst_ü-1"), "tëst_ü-1");
}

// Sanitizing is not one-to-one: "a.b" and "ab" both give the file name for "ab". The path alone
// therefore proves nothing, and the account id stored in the profile decides. Switching treats the
// mismatch as not enrolled, while forgetting reports the other owner and must leave that owner's
// file in place.
TEST(TenantStore, APathSharedByTwoIdsBelongsToItsOwnAccount) {
  TenantStoreFixture f;
  f.enrol("ab", "Ab");
  EXPECT_EQ(f.profile_of("a.b"), f.profile_of("ab"));
  EXPECT_FALSE(f.store->is_enrolled("a.b").value());
  EXPECT_TRUE(f.store->is_enrolled("ab").value());
  EXPECT_EQ(f.store->switch_tenant_inner("a.b").error(), E::NotEnrolled);
  EXPECT_EQ(f.store->switch_tenant("a.b").error(), OrvaneError(OrvaneError::Case::NotEnrolled));
  EXPECT_EQ(f.store->forget_tenant_inner("a.b").error(), E::ProfileOwnedByOtherAccount);
  EXPECT_EQ(f.store->forget_tenant("a.b").error().display(),
            OrvaneError::Configuration("tenant profile path is owned by a different account")
                .display());
  EXPECT_TRUE(fs::exists(f.profile_of("ab")));
  EXPECT_FALSE(fs::exists(f.root / "active_tenant"));
}

TEST(TenantStore, SwitchCommitsThePointerOnceAndCurrentTenantReadsIt) {
  TenantStoreFixture f;
  f.enrol("acct-1", "Profile Name");
  // Run before any pointer exists, so a refused switch that wrote one would show up as a new file.
  EXPECT_EQ(f.store->switch_tenant_inner("nobody").error(), E::NotEnrolled);
  EXPECT_FALSE(fs::exists(f.root / "active_tenant"));
  EXPECT_FALSE(f.store->current_tenant().value());

  auto profile = f.store->switch_tenant("acct-1");
  ASSERT_TRUE(profile);
  EXPECT_EQ((*profile)->selected_account_id().value(), "acct-1");
  // Compared with python3's own output, so indentation, spacing and key order all count, not just
  // the parsed value.
  EXPECT_EQ(read_text(f.root / "active_tenant"),
            python_json(R"({"account_id": "acct-1"})", "indent=2, ensure_ascii=False"));
  EXPECT_EQ(f.store->current_tenant().value(), (TenantInfo{"acct-1", "Profile Name", true}));

  // Switching to the active account writes nothing.
  struct stat before {};
  ::stat((f.root / "active_tenant").c_str(), &before);
  ASSERT_TRUE(f.store->switch_tenant("acct-1"));
  struct stat after {};
  ::stat((f.root / "active_tenant").c_str(), &after);
  // Replacing the file by rename would give it another inode number.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // The cached name wins over the profile's.
  test::write_text(f.root / "known_tenants", R"({"acct-1": "Cached"})");
  EXPECT_EQ(f.store->current_tenant().value()->name, "Cached");
}

TEST(TenantStore, DamagedPointersReadAsNoActiveTenant) {
  TenantStoreFixture f;
  f.enrol("acct-1");
  // The account is enrolled, so the pointer alone is at fault. The repeated key is refused even
  // though both values agree, and "..." is a string that sanitizes to nothing. Each reads as an
  // empty value, not as an error.
  const std::string_view pointers[] = {
      R"({"account_id": 7})",
      "not json",
      R"({"account_id": "acct-1", "account_id": "acct-1"})",
      R"({"account_id": null})",
      R"(["acct-1"])",
      R"({"account_id": "..."})",
  };
  for (auto pointer : pointers) {
    SCOPED_TRACE(pointer);
    test::write_text(f.root / "active_tenant", pointer);
    EXPECT_EQ(f.store->current_tenant_inner().value(), std::nullopt);
  }
  // A pointer naming a profile deleted behind the store's back: none, and the file stays.
  test::write_text(f.root / "active_tenant", R"({"account_id": "gone"})");
  EXPECT_EQ(f.store->current_tenant_inner().value(), std::nullopt);
  EXPECT_EQ(read_text(f.root / "active_tenant"), R"({"account_id": "gone"})");
}

TEST(TenantStore, ListingSkipsWhatDoesNotResolveAndSortsByBytes) {
  TenantStoreFixture f;
  // A missing `tenants` directory lists as empty and is not an error.
  fs::remove_all(f.root / "tenants");
  EXPECT_TRUE(f.store->list_enrolled_tenants().value().empty());
  f.enrol("acct", "A");
  f.enrol("Beta", "B");
  f.enrol("cached", "Profile");
  // The entry "other" has a number for a name and no profile; it must neither be listed nor spoil
  // the entry for "cached".
  test::write_text(f.root / "known_tenants", R"({"cached": "From cache", "other": 1})");
  // "TenantName" a number and no cached name: passed over with a warning.
  f.enrol("numeric");
  {
    auto text = read_text(f.profile_of("numeric")).value();
    // The 16 is the length of the text searched for, `"TenantName": ""`, so exactly the empty name
    // is swapped for a number.
    text.replace(text.find(R"("TenantName": "")"), 16, R"("TenantName": 5)");
    test::write_text(f.profile_of("numeric"), text);
  }
  test::write_text(f.root / "tenants" / "notes.txt", "x");
  fs::create_directories(f.root / "tenants" / "enrolment-operations");
  auto listed = f.store->list_enrolled_tenants().value();
  std::vector<std::string> ids;
  for (const auto& t : listed) ids.push_back(t.account_id + "=" + t.name);
  // Byte order puts "Beta" first, as 'B' (0x42) is below 'a' (0x61); ignoring case would put
  // "acct" first.
  EXPECT_EQ(ids, (std::vector<std::string>{"Beta=B", "acct=A", "cached=From cache"}));
}

TEST(TenantStore, ForgetRemovesTheAccountsFilesOnly) {
  TenantStoreFixture f;
  f.enrol("ab", "Ab");
  f.enrol("other", "Other");
  ASSERT_TRUE(f.store->switch_tenant("ab"));
  test::write_text(f.root / "known_tenants", R"({"ab": "Ab", "x": "X", "other": "Other"})");
  const std::string S = "S";
  // The flag says whether the file must be gone. 6162 is "ab" in hex, and 616263 is "abc", which a
  // mere prefix match would wrongly take. Kept as well are names with a non-hex endpoint (XYZ), an
  // odd number of digits (0a1), upper-case digits in the suffix, or a migration file without an
  // endpoint.
  const std::pair<std::string, bool> files[] = {
      {S + ".tenant.6162.route-selection.json", true},
      {S + ".tenant.6162.route-selection.json.invalid-0123456789abcdef", true},
      {S + ".endpoint.0a1b.tenant.6162.route-selection.json", true},
      {S + ".endpoint.0a1b.tenant.6162.route-selection.migration.json", true},
      {S + ".endpoint.0a1b.tenant.6162.route-selection.json.invalid-0123456789abcdef", true},
      {S + ".endpoint-sha256." + std::string(64, 'c') + ".tenant-sha256." +
           digest::sha256_hex("ab") + ".route-selection.migration.json",
       true},
      {S + ".tenant.6162.route-selection.migration.json", false},
      {S + ".endpoint.XYZ.tenant.6162.route-selection.json", false},
      {S + ".endpoint.0a1.tenant.6162.route-selection.json", false},
      {S + ".tenant.616263.route-selection.json", false},
      {S + ".endpoint.0a1b.tenant.6162.route-selection.json.invalid-0123456789ABCDEF", false},
      {S + ".lock", false},
  };
  for (const auto& [name, gone] : files) test::write_text(f.state_dir / name, "{}");
  ASSERT_TRUE(f.store->forget_tenant("ab"));
  for (const auto& [name, gone] : files) {
    EXPECT_EQ(fs::exists(f.state_dir / name), !gone) << name;
  }
  EXPECT_FALSE(fs::exists(f.profile_of("ab")));
  EXPECT_TRUE(fs::exists(f.profile_of("other")));
  // Forgetting the active tenant keeps the pointer file and sets its id to null.
  EXPECT_EQ(read_text(f.root / "active_tenant"),
            python_json(R"({"account_id": None})", "indent=2, ensure_ascii=False"));
  // The last entry takes the removed entry's place.
  EXPECT_EQ(read_text(f.root / "known_tenants"),
            python_json(R"({"other": "Other", "x": "X"})", "indent=2, ensure_ascii=False"));
  EXPECT_FALSE(f.store->current_tenant().value());
  // An account with nothing stored is forgotten without change.
  EXPECT_TRUE(f.store->forget_tenant("never"));
}

TEST(TenantStore, LockFilesAreClosedToOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as nobody";
  TenantStoreFixture f;
  // Only the lock files' own modes stand in the way.
  for (const fs::path& p : {f.dir.path(), f.root, f.state_dir}) fs::permissions(p, fs::perms(0755));
  for (const fs::path& lock : {f.root / ".tenant-store.lock", fs::path(f.state_dir / "S.lock")}) {
    SCOPED_TRACE(lock);
    auto as_nobody = support::run_command(
        {"runuser", "-u", "nobody", "--", "flock", "-n", lock.string(), "true"});
    EXPECT_FALSE(as_nobody.ok()) << as_nobody.output;
    // Root can take the same lock, which shows it was free and that nobody's failure came from the
    // file's mode.
    EXPECT_TRUE(support::run_command({"flock", "-n", lock.string(), "true"}).ok());
  }
}

TEST(TenantStore, OperationsWaitForAnotherProcessHoldingTheStoreLock) {
  TenantStoreFixture f;
  f.enrol("acct-1", "One");
  const fs::path lock = f.root / ".tenant-store.lock";
  // With `--no-fork`, flock becomes the sleep process itself. Otherwise a child would inherit the
  // descriptor, and killing the parent would leave the lock held.
  auto holder = support::Child::spawn({"flock", "--no-fork", "-x", lock.string(), "sleep", "60"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Probes until a non-blocking attempt fails, which means the holder has the lock; starting the
  // switch sooner could let it win.
  while (support::run_command({"flock", "-n", lock.string(), "true"}).ok()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto switched = std::async(std::launch::async, [&] { return f.store->switch_tenant("acct-1"); });
  // It cannot finish while the lock is held.
  EXPECT_EQ(switched.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  holder.kill();
  ASSERT_TRUE(switched.get());
  EXPECT_EQ(f.store->current_tenant().value()->account_id, "acct-1");
}

TEST(TenantStore, ConcurrentProcessesKeepThePointerParseable) {
  TenantStoreFixture f;
  f.enrol("a");
  f.enrol("b");
  const std::string base = f.base.string();
  const std::string state = f.state_base.string();
  // Each child opens its own store from the paths, since a file description inherited across fork
  // would share its flock. The exit codes tell which step failed.
  auto switcher = support::Child::fork([&](support::Child::Progress&) {
    auto store = TenantStore::open(base, state);
    if (!store) return 1;
    for (int i = 0; i < 40; ++i) {
      if (!(*store)->switch_tenant(i % 2 ? "a" : "b")) return 2;
    }
    return 0;
  });
  auto forgetter = support::Child::fork([&](support::Child::Progress&) {
    auto store = TenantStore::open(base, state);
    if (!store) return 1;
    for (int i = 0; i < 40; ++i) {
      // Written anew each round because the forget below deletes it, and the switch needs an
      // enrolled tenant. The other child may move the pointer between the two calls, and the
      // forget must succeed even so.
      write_profile((*store)->profile_path("c"), "c", "https://mgmt.example:443");
      if (!(*store)->switch_tenant("c")) return 2;
      if (!(*store)->forget_tenant("c")) return 3;
    }
    return 0;
  });
  // Reads without taking the store lock, so a half-written pointer would fail to parse here. A
  // missing file is fine, as neither child may have switched yet, and a null id is what forgetting
  // the active tenant leaves. A failed ASSERT leaves only this lambda, not the test.
  auto check = [&] {
    if (auto text = read_text(f.root / "active_tenant")) {
      auto parsed = json_io::parse_strict(*text);
      ASSERT_TRUE(parsed && parsed->is_object()) << *text;
      const auto& id = (*parsed)["account_id"];
      ASSERT_TRUE(id.is_null() || id.is_string());
    }
  };
  while (switcher.running() || forgetter.running()) check();
  EXPECT_EQ(switcher.wait(), 0);
  EXPECT_EQ(forgetter.wait(), 0);
  // Once more after both have exited, so the final state is checked even if the loop never saw it.
  check();
}

}  // namespace
}  // namespace orvane::store
