/*
 * Exercises a profile against real files in a temporary directory: creating the device key,
 * reading stored members, sharing the save lock, and inspecting and resolving a selection
 * migration. Tests rewrite the file underneath an open profile and expect the next call to see the
 * new content. The migration tests replace the record store with a scripted fake. There an
 * inspection yields an id and the permitted choices, and a resolution must present that id
 * together with one of those choices.
 */
#include "core/profile/orvane_profile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/profile/endpoint.h"
#include "lib/secret/encoding.h"
#include "tests/support/profile/temp_dir.h"

namespace orvane::profile {
namespace {

namespace fs = std::filesystem;
using orvane::test::TempDir;

// The stream closes on return, so the content is flushed before the caller lets a profile read the
// file.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

Json file_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return Json::parse(out.str());
}

// Keeps the document's own member order, which the tests use to check where a key was inserted.
std::vector<std::string> members_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// With the default argument the profile gets a null record store, which is enough for tests that
// never touch selection migration.
std::shared_ptr<OrvaneProfile> open(const fs::path& path,
                                    std::shared_ptr<SelectionRecords> records = {}) {
  return OrvaneProfile::open(path, std::move(records)).value();
}

// A failed ASSERT here leaves only this helper; the calling test carries on.
void expect_device_key(const Json& value) {
  ASSERT_TRUE(value.is_string());
  const auto& text = value.get_ref<const std::string&>();
  ASSERT_EQ(text.size(), 44u);
  auto bytes = secret::base64_decode(text).value();
  ASSERT_EQ(bytes.size(), 32u);
  // Curve25519 private keys are clamped: the low three bits of the first byte are clear, and in
  // the last byte the top bit is clear and the next one set.
  EXPECT_EQ(bytes.data()[0] & 7, 0);
  EXPECT_EQ(bytes.data()[31] & 0x80, 0);
  EXPECT_EQ(bytes.data()[31] & 0x40, 0x40);
}

TEST(OrvaneProfile, EnsureDeviceIdentityCreatesTheKeyOnce) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  auto profile = open(path);
  // Opening a profile must not create the file; only ensuring the identity writes it.
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(profile->ensure_device_identity());
  const Json first = file_json(path);
  EXPECT_EQ(members_of(first), std::vector<std::string>{"PrivateKey"});
  expect_device_key(first["PrivateKey"]);
  // A second profile, reached through a differently spelled path, finds the existing key and
  // leaves the document as it was.
  ASSERT_TRUE(open(dir / "." / "orvane.cfg")->ensure_device_identity());
  EXPECT_EQ(file_json(path), first);
  EXPECT_EQ(profile->device_private_key_b64().value().reveal(), first["PrivateKey"]);
}

TEST(OrvaneProfile, EnsureDeviceIdentityFillsOrAppendsAndKeepsOtherMembers) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  // An empty key is filled in place, so PrivateKey stays between its neighbours; in the next
  // document it is missing and gets appended at the end.
  write_text(path, R"({"Foreign":{"x":[1,2]},"PrivateKey":"","ListenPort":51820})");
  ASSERT_TRUE(open(path)->ensure_device_identity());
  Json file = file_json(path);
  EXPECT_EQ(members_of(file), (std::vector<std::string>{"Foreign", "PrivateKey", "ListenPort"}));
  expect_device_key(file["PrivateKey"]);

  write_text(path, R"({"Foreign":1,"ListenPort":51820})");
  ASSERT_TRUE(open(path)->ensure_device_identity());
  file = file_json(path);
  EXPECT_EQ(members_of(file), (std::vector<std::string>{"Foreign", "ListenPort", "PrivateKey"}));

  // An unusable key is refused rather than replaced, since overwriting it would silently change
  // the device's identity. The last value is far shorter than the 44 characters a 32-byte key
  // needs.
  for (const char* broken :
       {R"({"PrivateKey":null})", R"({"PrivateKey":5})", R"({"PrivateKey":"c2hvcnQ="})"}) {
    SCOPED_TRACE(broken);
    write_text(path, broken);
    auto result = open(path)->ensure_device_identity();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "profile device identity has an invalid encoding");
    // Compares the raw text instead of parsed JSON, so even a pure reformatting of the refused
    // file would be noticed.
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, broken);
  }
}

// Threads of this process and a forked process race on a missing file: one key is written and
// every caller ends up with it.
TEST(OrvaneProfile, EnsureDeviceIdentityRaceWritesOneKey) {
  for (int round = 0; round < 10; ++round) {
    // Each round needs a fresh directory, because the race exists only while the file is missing.
    TempDir dir;
    const auto path = dir / "orvane.cfg";
    // The first pipe holds the child back until the parent writes a byte; the second brings the
    // child's key back.
    int go[2];
    int report[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    // Fork before starting threads: the child gets only the calling thread, so a lock held by
    // another thread at that moment would stay locked in it forever.
    const pid_t child = fork();
    if (child == 0) {
      char byte = 0;
      bool ok = read(go[0], &byte, 1) == 1;
      auto profile = OrvaneProfile::open(path);
      ok = ok && profile && (*profile)->ensure_device_identity().has_value();
      std::string key =
          ok ? std::string((*profile)->device_private_key_b64().value().reveal()) : "";
      // The write stands before "&& ok" so that it runs in either case, while an earlier failure
      // still reaches the exit code.
      ok = write(report[1], key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ok;
      // _exit skips destructors and exit handlers, so the child neither runs the TempDir
      // destructor nor flushes output buffers copied from the parent.
      _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // Sized before the threads start, so each one writes its own element without a lock; the
    // vector grows only after they are joined.
    std::vector<std::string> keys(4);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (std::size_t t = 0; t < keys.size(); ++t) {
      threads.emplace_back([&, t] {
        auto profile = open(path);
        // Every thread opens its own profile first, then spins until all four are ready, so that
        // the calls start close together.
        ++ready;
        while (ready.load() < static_cast<int>(keys.size())) std::this_thread::yield();
        ASSERT_TRUE(profile->ensure_device_identity());
        keys[t] = std::string(profile->device_private_key_b64().value().reveal());
      });
    }
    ASSERT_EQ(write(go[1], "g", 1), 1);
    for (auto& thread : threads) thread.join();
    int status = 0;
    // The exit status is checked before reading. This process still holds the pipe's write end
    // open, so reading after a child that sent nothing would block instead of reporting the end.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char buf[64] = {};
    ASSERT_EQ(read(report[0], buf, sizeof buf), 44);
    keys.emplace_back(buf, 44);
    for (int fd : {go[0], go[1], report[0], report[1]}) close(fd);

    const std::string stored = file_json(path)["PrivateKey"];
    for (const auto& key : keys) EXPECT_EQ(key, stored) << "round " << round;
  }
}

TEST(OrvaneProfile, ReadingOperations) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  auto profile = open(path);
  EXPECT_EQ(profile->device_private_key_b64().error().text,
            "profile device identity is not initialized");
  EXPECT_FALSE(profile->selected_account_id().value().has_value());
  EXPECT_FALSE(profile->bound_owner_binding().has_value());

  Json file = Json::object();
  // The authority is normalised: the host becomes lower case, the trailing dot and the path go,
  // and the default port is added, giving "mgmt.example.com:443".
  file["ManagementURL"] = url_object_value("https://MGMT.example.com./x").value();
  file["PrivateKey"] = "";
  file["SelectedAccountID"] = "acct-1";
  file["OwnerPrincipalDigest"] = "digest";
  write_text(path, file.dump());
  // An empty stored key gives the same error as a missing file.
  EXPECT_EQ(profile->device_private_key_b64().error().text,
            "profile device identity is not initialized");
  EXPECT_EQ(profile->selected_account_id().value(), "acct-1");
  const auto binding = profile->bound_owner_binding().value();
  EXPECT_EQ(binding.management_authority, "mgmt.example.com:443");
  EXPECT_EQ(binding.owner_principal_digest, "digest");

  // An empty account id reads as no account, and a digest of the wrong type as no binding. An
  // account id of the wrong type, tried below, is an error instead.
  file["SelectedAccountID"] = "";
  file["OwnerPrincipalDigest"] = 3;
  write_text(path, file.dump());
  EXPECT_FALSE(profile->selected_account_id().value().has_value());
  EXPECT_FALSE(profile->bound_owner_binding().has_value());
  file["SelectedAccountID"] = 7;
  write_text(path, file.dump());
  EXPECT_EQ(profile->selected_account_id().error().text,
            "profile SelectedAccountID has an invalid type");
}

TEST(OrvaneProfile, ProfilesOfOneFileShareTheSaveLockAndPreferences) {
  TempDir dir;
  auto a = open(dir / "orvane.cfg");
  auto b = open(dir / "." / "orvane.cfg");
  // Both spellings of the path must lead to one lock object; with two locks, saves to the same
  // file could overlap.
  EXPECT_EQ(a->save_lock(), b->save_lock());
  EXPECT_NE(a->save_lock(), open(dir / "other.cfg")->save_lock());
  EXPECT_EQ(a->preferences(), a->preferences());
  // The lock can also be found from the file's transaction key alone, without a profile.
  EXPECT_EQ(shared_save_lock(a->preferences()->exact_file().transaction_key()), a->save_lock());
}

// Answers from fields that the test sets and counts the calls. Applying a choice changes the
// assessment and the revision, so later inspections see the migration as done.
class FakeSelectionRecords : public SelectionRecords {
 public:
  tl::expected<void, StorageMigrationReason> complete_pending_repair(
      const SelectionScope&) override {
    ++repairs;
    return {};
  }
  tl::expected<Assessment, StorageMigrationReason> assess(const SelectionScope& scope) override {
    last_scope_authority = scope.management_authority;
    last_scope_account = scope.account_id;
    // A configured failure takes precedence over the assessment and stays in force until the test
    // clears it.
    if (assess_failure) return tl::unexpected(*assess_failure);
    return assessment;
  }
  std::string inspection_id(const Assessment&, const SelectionScope&,
                            const ConnectionDigest& fingerprint) override {
    // With revision 0 and a first fingerprint byte of 17 the id is "inspection-0-17". A new
    // revision gives a new id, which makes earlier ones outdated.
    return "inspection-" + std::to_string(revision) + "-" + std::to_string(fingerprint[0]);
  }
  std::string candidate_id(std::string_view name, const SelectionScope&) override {
    return "candidate:" + std::string(name);
  }
  tl::expected<void, StorageMigrationReason> apply_choice(
      const SelectionScope&, const Assessment&, std::string_view id,
      const SelectionMigrationChoice&) override {
    ++applied;
    // The recomputed id no longer equals the one just used, so that id is kept in migration, where
    // a repeated resolution can still be matched to it.
    ++revision;
    assessment.status = SelectionMigrationStatus::Ready;
    assessment.migration = Assessment::Migration{true, std::string(id)};
    assessment.permitted_choices.clear();
    return {};
  }

  Assessment assessment;
  std::optional<StorageMigrationReason> assess_failure;
  int revision = 0;
  int repairs = 0;
  int applied = 0;
  std::string last_scope_authority;
  std::string last_scope_account;
};

struct MigrationFixture {
  // Declared first and therefore destroyed last, after the profile that uses files in it.
  TempDir dir;
  std::shared_ptr<FakeSelectionRecords> records = std::make_shared<FakeSelectionRecords>();
  std::shared_ptr<OrvaneProfile> profile;
  std::string state_base;

  MigrationFixture() {
    Json file = Json::object();
    file["ManagementURL"] = url_object_value("https://Mgmt.example.com").value();
    file["SelectedAccountID"] = "acct";
    write_text(dir / "orvane.cfg", file.dump());
    profile = open(dir / "orvane.cfg", records);
    // The "state" directory is deliberately not created here; building the selection scope has to
    // do that.
    state_base = (dir / "state" / "ns").string();
    records->assessment.status = SelectionMigrationStatus::AttributionRequired;
    records->assessment.canonical = SelectionRecordState::Valid;
    // Larger than 32 bits can hold, to check that the summary is capped and does not wrap.
    records->assessment.canonical_record = {5'000'000'000ULL, false};
    records->assessment.legacy = Assessment::Legacy{"legacy.json", {2, true}};
    records->assessment.invalid_artifact_count = 3;
    // Resetting is left out, so the resolve test has a choice that must be refused.
    records->assessment.permitted_choices = {SelectionMigrationChoiceKind::KeepCanonical,
                                             SelectionMigrationChoiceKind::ImportLegacy};
  }
};

TEST(OrvaneProfile, InspectSelectionMigrationReportsTheAssessment) {
  MigrationFixture f;
  const auto inspection = f.profile->inspect_selection_migration(f.state_base).value();
  EXPECT_EQ(f.records->repairs, 1);
  EXPECT_EQ(inspection.management_authority, "mgmt.example.com:443");
  EXPECT_EQ(inspection.account_id, "acct");
  EXPECT_EQ(inspection.status, SelectionMigrationStatus::AttributionRequired);
  EXPECT_EQ(inspection.canonical, SelectionRecordState::Valid);
  // 5,000,000,000 is capped at 4,294,967,295, the largest 32-bit value; wrapping would have given
  // 705,032,704.
  EXPECT_EQ(inspection.canonical_summary, (SelectionSummary{4294967295u, false}));
  ASSERT_EQ(inspection.candidates.size(), 1u);
  EXPECT_EQ(inspection.candidates[0],
            (SelectionMigrationCandidate{"candidate:legacy.json", {2, true}}));
  EXPECT_EQ(inspection.invalid_artifact_count, 3u);
  EXPECT_EQ(inspection.permitted_choices, f.records->assessment.permitted_choices);
  // The lock file lies beside the namespace path, named by adding ".lock" to it.
  EXPECT_TRUE(fs::exists(f.dir / "state" / "ns.lock"));

  // The record values are still set, but a summary is given only for a canonical record that is
  // valid.
  f.records->assessment.canonical = SelectionRecordState::Invalid;
  EXPECT_FALSE(f.profile->inspect_selection_migration(f.state_base)->canonical_summary);
  f.records->assess_failure = StorageMigrationReason::ConflictingRecords;
  auto failed = f.profile->inspect_selection_migration(f.state_base);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            OrvaneError::storage_migration(StorageMigrationReason::ConflictingRecords));
  EXPECT_EQ(failed.error().display(), "ConflictingRecords");
}

TEST(OrvaneProfile, ResolveSelectionMigrationChecksTheInspectionAndChoice) {
  MigrationFixture f;
  const auto inspection = f.profile->inspect_selection_migration(f.state_base).value();
  // The inspection id is current, so the refusal comes from the choice alone, and nothing reaches
  // the record store.
  const SelectionMigrationChoice reset{SelectionMigrationChoiceKind::ResetToDeselectAll, ""};
  EXPECT_EQ(f.profile->resolve_selection_migration(f.state_base, inspection.inspection_id, reset)
                .error()
                .text,
            "migration choice is not permitted for this inspection");
  EXPECT_EQ(f.records->applied, 0);

  // The candidate id has to be the one the inspection reported, not the bare record name.
  const SelectionMigrationChoice import{SelectionMigrationChoiceKind::ImportLegacy,
                                        "candidate:legacy.json"};
  ASSERT_TRUE(
      f.profile->resolve_selection_migration(f.state_base, inspection.inspection_id, import));
  EXPECT_EQ(f.records->applied, 1);
  // Repeating the applied resolution succeeds without change; an older id is stale.
  ASSERT_TRUE(
      f.profile->resolve_selection_migration(f.state_base, inspection.inspection_id, import));
  EXPECT_EQ(f.records->applied, 1);
  EXPECT_EQ(
      f.profile->resolve_selection_migration(f.state_base, "inspection-stale", import).error(),
      OrvaneError::storage_migration(StorageMigrationReason::StaleInspection));
}

TEST(OrvaneProfile, SelectionScopeRefusesUnusableStateBasePaths) {
  MigrationFixture f;
  struct Case {
    std::string path;
    const char* text;
  };
  // A regular file where a directory is needed, so the state directory below it cannot be created.
  write_text(f.dir / "plainfile", "x");
  // Blank text counts as missing. "/" names nothing inside a directory and "ns" has no directory
  // part, so both are invalid.
  const Case cases[] = {
      {"", "state base path is required"},
      {"  \t ", "state base path is required"},
      {"/", "state base path is invalid"},
      {"ns", "state base path is invalid"},
      {(f.dir / "plainfile" / "ns").string(), "state base directory is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto scope = f.profile->selection_scope(c.path);
    ASSERT_FALSE(scope.has_value());
    EXPECT_EQ(scope.error().text, c.text);
  }
  const auto [scope, fingerprint] = f.profile->selection_scope(f.state_base).value();
  // Only the directory part is resolved through symbolic links; the last component is appended as
  // given. canonical() needs an existing directory, so this also shows that selection_scope()
  // created it.
  EXPECT_EQ(scope.state_namespace->path(), fs::canonical(f.dir / "state") / "ns");
  EXPECT_EQ(fingerprint, f.profile->preferences()->connection_fingerprint().value());

  Json file = file_json(f.dir / "orvane.cfg");
  // The same host over plain http: the value is stored in the proper object form, yet the scope
  // refuses it.
  file["ManagementURL"] = go_profile_url("http://Mgmt.example.com").value().to_json();
  write_text(f.dir / "orvane.cfg", file.dump());
  EXPECT_EQ(f.profile->selection_scope(f.state_base).error().text,
            "endpoint preference is invalid");
}

}  // namespace
}  // namespace orvane::profile
