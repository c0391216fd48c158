/*
 * Checks how a route selection kept under an older file name is brought over to the canonical
 * file, and how damaged selections are repaired. An assessment compares both files and the
 * migration record, and gives a status with the choices it permits; a choice is then applied
 * together with the inspection id of that assessment. The tests do this through the
 * state_namespace functions or through a profile, which wraps the same steps. The migration record
 * is the shared state: it notes an intended repair before the files change and marks it committed
 * afterwards, so that a later inspection can finish a repair cut short.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/profile/orvane_profile.h"
#include "core/store/selection_path.h"
#include "core/store/selection_store.h"
#include "core/store/state_namespace.h"
#include "tests/core/store/store_fixture.h"
#include "tests/support/child_process.h"

namespace orvane::store {
namespace {

using namespace test;
using Choice = SelectionMigrationChoiceKind;
using Status = SelectionMigrationStatus;
using state_namespace::MigrationPhase;

// Both are valid but differ in the list and in the flag, so that together they form a conflict.
// They are also written in the exact form that the store produces.
constexpr std::string_view kValidA = R"({"deselected":["a"],"deselect_all":false})";
constexpr std::string_view kValidB = R"({"deselected":["b"],"deselect_all":true})";

// The paths are derived from one scope, so a test can write a file by hand and know that the
// assessment of that scope will read it.
struct MigrationFixture : NamespaceFixture {
  SelectionScope scope = SelectionScope::make(ns, "mgmt.example:443", "acct");
  fs::path canonical = state_namespace::canonical_path(scope);
  fs::path legacy = state_namespace::legacy_path(scope);
  fs::path record = state_namespace::record_path(scope);
  // Another management server's migration record for the same account.
  fs::path other_record =
      state_namespace::record_path(SelectionScope::make(ns, "other.example:443", "acct"));

  Assessment assess() { return state_namespace::assess(scope).value(); }
  std::string id(const Assessment& a) { return state_namespace::inspection_id(a, scope, {}); }
};

TEST(SelectionMigration, AssessmentTable) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> canonical;
    std::optional<std::string_view> legacy;
    bool claimed_elsewhere;
    Status status;
    std::vector<Choice> choices;
    bool candidate;
  };
  // A choice is offered only where there is something to decide. With a valid legacy record beside
  // a damaged canonical one, import is offered and reset is not; reset appears when no valid
  // record is left. The equal records differ in bytes, because the second lacks "deselect_all",
  // but that reads as false, so their meaning is the same and the status is Ready.
  const Case cases[] = {
      {"nothing", {}, {}, false, Status::Ready, {}, false},
      {"legacy only", {}, kValidA, false, Status::AttributionRequired, {Choice::ImportLegacy}, true},
      {"legacy claimed by another server", {}, kValidA, true, Status::Ready, {}, false},
      {"conflict", kValidA, kValidB, false, Status::Conflict,
       {Choice::KeepCanonical, Choice::ImportLegacy}, true},
      {"equal records", kValidA, R"({"deselected":["a"]})", false, Status::Ready, {}, true},
      {"canonical not json", "nope", {}, false, Status::InvalidData, {Choice::ResetToDeselectAll},
       false},
      {"invalid canonical, valid legacy", "nope", kValidA, false, Status::InvalidData,
       {Choice::ImportLegacy}, true},
      {"invalid legacy only", {}, "[]", false, Status::InvalidData, {Choice::ResetToDeselectAll},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationFixture f;
    if (c.canonical) write_text(f.canonical, *c.canonical);
    if (c.legacy) write_text(f.legacy, *c.legacy);
    // A record of another server that names the legacy file as its source claims that file, even
    // while its repair is still pending. The legacy selection then belongs to that server and is
    // no longer offered here.
    if (c.claimed_elsewhere) {
      ASSERT_TRUE(state_namespace::write_migration_record(
          f.other_record,
          {"x", {}, state_namespace::MigrationSource{f.legacy.filename().string(), "d"},
           MigrationPhase::RepairPending}));
    }
    const Assessment a = f.assess();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.permitted_choices, c.choices);
    EXPECT_EQ(a.candidate.has_value(), c.candidate);
    // A legacy record that can't be used, being claimed or invalid, is left out of the assessment
    // just as the candidate is.
    EXPECT_EQ(a.legacy.has_value(), c.candidate);
  }
}

// The profile has the same account and server as `scope`, so what it does through its own
// interface lands in the files whose paths the base fixture knows.
struct ProfileMigrationFixture : MigrationFixture {
  std::shared_ptr<profile::OrvaneProfile> profile;
  std::string base = state_base.string();
  ProfileMigrationFixture() {
    write_profile(dir / "p.cfg", "acct", "https://mgmt.example:443");
    profile = profile::OrvaneProfile::open(dir / "p.cfg", std::make_shared<FileSelectionRecords>())
                  .value();
  }
};

TEST(SelectionMigration, ImportingTheLegacyRecordThroughTheProfile) {
  ProfileMigrationFixture f;
  write_text(f.legacy, kValidB);
  auto inspection = f.profile->inspect_selection_migration(f.base).value();
  EXPECT_EQ(inspection.status, Status::AttributionRequired);
  ASSERT_EQ(inspection.candidates.size(), 1u);
  EXPECT_EQ(inspection.candidates[0].candidate_id.size(), 32u);
  // The summary counts the deselected entries and carries the flag: kValidB has one entry, "b",
  // and deselect_all set.
  EXPECT_EQ(inspection.candidates[0].summary, (profile::SelectionSummary{1, true}));
  // Inspecting changes nothing here, so a second inspection must give the same id; otherwise no
  // choice could be confirmed with the id shown before.
  EXPECT_EQ(inspection.inspection_id,
            f.profile->inspect_selection_migration(f.base)->inspection_id);

  // A choice that was not offered changes nothing.
  auto refused = f.profile->resolve_selection_migration(f.base, inspection.inspection_id,
                                                        {Choice::ResetToDeselectAll, ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "migration choice is not permitted for this inspection");
  EXPECT_FALSE(fs::exists(f.canonical));
  EXPECT_FALSE(fs::exists(f.record));
  // A candidate id that is not the offered one is stale.
  EXPECT_EQ(f.profile
                ->resolve_selection_migration(f.base, inspection.inspection_id,
                                              {Choice::ImportLegacy, "0123"})
                .error()
                .reason,
            StorageMigrationReason::StaleInspection);

  const SelectionMigrationChoice import{Choice::ImportLegacy,
                                        inspection.candidates[0].candidate_id};
  ASSERT_TRUE(f.profile->resolve_selection_migration(f.base, inspection.inspection_id, import));
  // The import copies the record byte for byte and leaves the legacy file in place.
  EXPECT_EQ(read_text(f.canonical), kValidB);
  EXPECT_EQ(read_text(f.legacy), kValidB);
  auto record = state_namespace::read_migration_record(f.record).value().record.value();
  EXPECT_EQ(record.phase, MigrationPhase::Committed);
  EXPECT_EQ(record.inspection_id, inspection.inspection_id);
  // The committed record names the legacy file as its source. This is the claim that keeps another
  // server from importing the same file.
  EXPECT_EQ(record.source->name, f.legacy.filename().string());
  const auto bytes = read_text(f.record);
  // Repeating the confirmed choice succeeds and writes nothing.
  ASSERT_TRUE(f.profile->resolve_selection_migration(f.base, inspection.inspection_id, import));
  EXPECT_EQ(read_text(f.record), bytes);
  EXPECT_EQ(f.profile->inspect_selection_migration(f.base)->status, Status::Ready);
}

TEST(SelectionMigration, KeepCanonicalSettlesAConflict) {
  MigrationFixture f;
  write_text(f.canonical, kValidA);
  write_text(f.legacy, kValidB);
  const Assessment a = f.assess();
  ASSERT_EQ(a.status, Status::Conflict);
  // Keeping the canonical record doesn't alter it; what settles the conflict is that the decision
  // is remembered, so the next assessment does not ask again.
  ASSERT_TRUE(state_namespace::apply_choice(f.scope, a, f.id(a), {Choice::KeepCanonical, ""}));
  EXPECT_EQ(read_text(f.canonical), kValidA);
  EXPECT_EQ(f.assess().status, Status::Ready);
}

TEST(SelectionMigration, ResetArchivesTheDamagedRecordAndDeselectsAll) {
  MigrationFixture f;
  write_text(f.canonical, "nope");
  const Assessment a = f.assess();
  ASSERT_TRUE(
      state_namespace::apply_choice(f.scope, a, f.id(a), {Choice::ResetToDeselectAll, ""}));
  // The archive is named after its contents: the first 16 hex digits of the digest over the tag
  // "bytes" and the damaged text. The test works this out independently of archive_name.
  const std::string suffix = state_namespace::sha256_hex({"bytes", "nope"}).substr(0, 16);
  EXPECT_EQ(read_text(f.canonical.string() + ".invalid-" + suffix), "nope");
  EXPECT_EQ(read_text(f.canonical), R"({"deselected":[],"deselect_all":true})");
  const auto record = state_namespace::read_migration_record(f.record)->record.value();
  EXPECT_EQ(record.phase, MigrationPhase::Committed);
  ASSERT_EQ(record.archives.size(), 1u);
  EXPECT_EQ(record.archives[0].from, f.canonical.filename().string());
  // Nothing was imported, so the record lists the archived file but has no source.
  EXPECT_FALSE(record.source);
  EXPECT_EQ(f.assess().status, Status::Ready);
}

TEST(SelectionMigration, KilledAfterTheRepairIntentIsCompletedByTheNextInspection) {
  ProfileMigrationFixture f;
  write_text(f.canonical, "nope");
  const Assessment a = f.assess();
  // Worked out before the fork, so that the parent and the child agree on the archive name.
  const std::string archive = state_namespace::archive_name(f.canonical, a.canonical_digest);
  auto child = support::Child::fork([&](support::Child::Progress&) {
    // This is the record a repair writes before it touches the selection file: which file moves to
    // which archive name, and no source, which means the result is a reset. The child dies here,
    // with the intent on disk and nothing moved.
    state_namespace::MigrationRecord intent{
        f.id(a), {{f.canonical.filename().string(), archive}}, {}, MigrationPhase::RepairPending};
    if (!state_namespace::write_migration_record(f.record, intent)) return 1;
    ::raise(SIGKILL);
    return 0;
  });
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  EXPECT_EQ(read_text(f.canonical), "nope");
  // The inspection itself finishes the repair: it finds the pending record, archives the damaged
  // file and writes the selection that deselects everything, so Ready is reported without a new
  // choice.
  auto inspection = f.profile->inspect_selection_migration(f.base);
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->status, Status::Ready);
  EXPECT_EQ(read_text(f.state_dir / archive), "nope");
  EXPECT_EQ(read_text(f.canonical), R"({"deselected":[],"deselect_all":true})");
}

// The record damaged again after its archive name was taken: by the same bytes (a second
// identical damage) the damaged copy is dropped; by other bytes it is archived under a fresh
// name. Either way the repair completes and the profile is usable again.
TEST(SelectionMigration, ATakenArchiveNameStillCompletesTheRepair) {
  struct Case {
    std::string_view name;
    std::string_view taken_by;
    std::vector<std::string> archived;
  };
  // The lists hold the contents of the archives left at the end, in sorted order because directory
  // order is not fixed. With the same bytes one archive is enough; with other bytes "old" must
  // survive beside "nope".
  const Case cases[] = {
      {"same bytes", "nope", {"nope"}},
      {"other bytes", "old", {"nope", "old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileMigrationFixture f;
    write_text(f.canonical, "nope");
    const Assessment a = f.assess();
    // Occupies the very name that the repair will want, since that name depends just on the file
    // name and the digest of "nope".
    write_text(f.state_dir / state_namespace::archive_name(f.canonical, a.canonical_digest),
               c.taken_by);
    ASSERT_TRUE(
        state_namespace::apply_choice(f.scope, a, f.id(a), {Choice::ResetToDeselectAll, ""}));
    EXPECT_EQ(read_text(f.canonical), R"({"deselected":[],"deselect_all":true})");
    EXPECT_EQ(state_namespace::read_migration_record(f.record)->record->phase,
              MigrationPhase::Committed);
    std::vector<std::string> archived;
    const std::string prefix = f.canonical.filename().string() + ".invalid-";
    for (const auto& entry : fs::directory_iterator(f.state_dir)) {
      const std::string name = entry.path().filename().string();
      // rfind with position 0 tests for a prefix, so the selection file and the migration record
      // are skipped.
      if (name.rfind(prefix, 0) != 0) continue;
      // A fresh name must still have the usual archive ending, or the code that recognises
      // archives by their tail would miss it.
      EXPECT_TRUE(selection_path::is_archive_tail(
          std::string_view(name).substr(name.size() - selection_path::kArchiveTailLength)))
          << name;
      archived.push_back(read_text(entry.path()).value());
    }
    std::sort(archived.begin(), archived.end());
    EXPECT_EQ(archived, c.archived);
    EXPECT_EQ(f.profile->inspect_selection_migration(f.base)->status, Status::Ready);
  }
}

TEST(SelectionMigration, MigrationRecordsReadTable) {
  MigrationFixture f;
  const std::string good =
      R"({"version":1,"phase":"committed","inspection_id":"i","source":null,"archives":[]})";
  struct Case {
    std::string_view name;
    std::string text;
    bool parses;
  };
  // The rows hold the reader to a strict form: the version must be the integer 1, members may not
  // repeat, "archives" must be present and its names may not leave the directory, while "source"
  // may be absent. The last row pads the good record with spaces to 65,537 bytes, one over the
  // limit; it stays valid JSON, so its size alone is the reason for refusal.
  const Case cases[] = {
      {"good", good, true},
      {"source absent",
       R"({"version":1,"phase":"repair_pending","inspection_id":"i","archives":[]})", true},
      {"version 2", R"({"version":2,"phase":"committed","inspection_id":"i","archives":[]})", false},
      {"version 1.0",
       R"({"version":1.0,"phase":"committed","inspection_id":"i","archives":[]})", false},
      {"repeated member",
       R"({"version":1,"version":1,"phase":"committed","inspection_id":"i","archives":[]})", false},
      {"archives absent", R"({"version":1,"phase":"committed","inspection_id":"i"})", false},
      {"archive outside the directory",
       R"({"version":1,"phase":"repair_pending","inspection_id":"i","archives":[{"from":"../x","to":"y"}]})",
       false},
      {"oversized", good + std::string(65'537 - good.size(), ' '), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(f.record, c.text);
    auto read = state_namespace::read_migration_record(f.record);
    // A record that can't be parsed is not a read error: the call succeeds with an empty `record`
    // and still gives a digest.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->record.has_value(), c.parses);
    // Up to the limit the digest covers the text even if it does not parse, so a change in a
    // damaged record is still noticed. Beyond it a fixed digest stands for the record, whatever
    // its text.
    EXPECT_EQ(read->digest, c.text.size() > 65'536 ? state_namespace::sha256_hex({"record-invalid"})
                                                   : state_namespace::sha256_hex({"record", c.text}));
  }
  const state_namespace::MigrationRecord record{
      "id", {{"a", "b"}}, state_namespace::MigrationSource{"n", "d"}, MigrationPhase::Committed};
  // Python's json module gives the expected bytes, so member order, compact separators and
  // unescaped text are fixed by an independent writer.
  EXPECT_EQ(state_namespace::serialize_migration_record(record),
            python_json(R"({"version": 1, "phase": "committed", "inspection_id": "id", "source": {"name": "n", "digest": "d"}, "archives": [{"from": "a", "to": "b"}]})",
                        "separators=(',', ':'), ensure_ascii=False"));
}

TEST(SelectionMigration, InspectionIdFollowsEveryByteOfTheRecords) {
  MigrationFixture f;
  write_text(f.canonical, kValidA);
  write_text(f.record,
             R"({"version":1,"phase":"committed","inspection_id":"i","source":null,"archives":[]})");
  const std::string first = f.id(f.assess());
  EXPECT_EQ(first, f.id(f.assess()));
  // One letter of the stored record changes, "i" to "j", and the selection stays as it was. The id
  // must change even so, or a choice made against the earlier state would still be accepted.
  write_text(f.record,
             R"({"version":1,"phase":"committed","inspection_id":"j","source":null,"archives":[]})");
  EXPECT_NE(first, f.id(f.assess()));
  profile::ConnectionDigest other{};
  other[0] = 1;
  // The connection digest goes into the id too: the same files inspected for another connection
  // give another id.
  EXPECT_NE(f.id(f.assess()), state_namespace::inspection_id(f.assess(), f.scope, other));
}

TEST(SelectionMigration, AdmissionRecordsAnEqualLegacyRecordOnce) {
  MigrationFixture f;
  write_text(f.canonical, kValidA);
  write_text(f.legacy, kValidA);
  const Assessment a = f.assess();
  ASSERT_EQ(a.status, Status::Ready);
  FileSelectionRecords records;
  // Equal records need no choice, but the legacy file still has to be tied to this server.
  // Committing the attribution writes it down as the source, with the digest of its bytes.
  ASSERT_TRUE(records.commit_attribution(f.scope, a, f.id(a)));
  const auto written = read_text(f.record);
  ASSERT_TRUE(written);
  auto record = state_namespace::parse_migration_record(*written).value();
  EXPECT_EQ(record.source, (state_namespace::MigrationSource{f.legacy.filename().string(),
                                                             a.legacy_digest}));
  const Assessment again = f.assess();
  // The second commit finds the source already recorded and must leave the record unchanged,
  // although the inspection id passed to it comes from a new assessment.
  ASSERT_TRUE(records.commit_attribution(f.scope, again, f.id(again)));
  EXPECT_EQ(read_text(f.record), written);
}

TEST(SelectionMigration, ArchiveNames) {
  // Digests are cut to 16 digits, so the trailing "99" is dropped.
  EXPECT_EQ(state_namespace::archive_name("/d/X.route-selection.json", "0123456789abcdef99"),
            "X.route-selection.json.invalid-0123456789abcdef");
  EXPECT_EQ(state_namespace::archive_name("/d/.route-selection.json", "0123456789abcdef"),
            ".route-selection.json.invalid-0123456789abcdef");
  // A file without the usual ending gets it added, so an archive name has the same tail whatever
  // the source was called.
  EXPECT_EQ(state_namespace::archive_name("/d/odd", "0123456789abcdef"),
            "odd.route-selection.json.invalid-0123456789abcdef");
  // "short" has fewer than 16 digits, so the suffix is taken from a digest of the tag "archive"
  // and the file name instead; the tail keeps its fixed length.
  EXPECT_EQ(state_namespace::archive_name("/d/X.route-selection.json", "short"),
            "X.route-selection.json.invalid-" +
                state_namespace::sha256_hex({"archive", "X.route-selection.json"}).substr(0, 16));
}

}  // namespace
}  // namespace orvane::store
