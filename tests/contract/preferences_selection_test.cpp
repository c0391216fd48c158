/*
 * Pins the JSON and text forms of stored preferences, the engine log level, the receipt for a
 * saved selection and the messages for migrating an older selection. Valid text is decoded and
 * encoded again, while tables of bad input fix the error kind and member path of each refusal. The
 * log level has two entry points that treat unknown text differently: one falls back to a default
 * and the other refuses. The receipt and inspection tests also fix the exact description strings,
 * including which parts are replaced by a redaction mark.
 */
#include <gtest/gtest.h>

#include "contract/preferences.h"
#include "contract/selection_migration.h"
#include "contract/selection_receipt.h"
#include "tests/contract/test_util.h"

namespace orvane::contract {
namespace {

using testing::BadCase;
using Kind = DecodeError::Kind;

// Holds the preference members except lazyConnectionEnabled, so it shows what happens when that
// one is absent. It is also spliced into larger objects below, so it must stay a complete JSON
// object.
constexpr const char* kPrefsNoLazy =
    R"({"blockInbound":false,"disableDns":false,"disableClientRoutes":false,"disableServerRoutes":true,"disableFirewall":false,"serverSshAllowed":false,"rosenpassEnabled":true,"rosenpassPermissive":false})";

TEST(Preferences, Coding) {
  testing::expectRoundTrip<PreferencesSnapshotDTO>(
      R"({"committed":{"blockInbound":false,"disableDns":false,"disableClientRoutes":false,"disableServerRoutes":true,"disableFirewall":false,"serverSshAllowed":false,"rosenpassEnabled":true,"rosenpassPermissive":false,"lazyConnectionEnabled":false},"preSharedKeySet":true,"managementUrl":"","adminUrl":""})");
  // The missing lazyConnectionEnabled decodes as false and is then written out explicitly, so text
  // without it does not survive a round trip unchanged.
  auto prefs = testing::decodeOk<AdvancedPrefsDTO>(kPrefsNoLazy);
  EXPECT_FALSE(prefs.lazyConnectionEnabled);
  EXPECT_NE(encodeJson(prefs).find(R"("lazyConnectionEnabled":false)"), std::string::npos);
  auto snapshot = testing::decodeOk<PreferencesSnapshotDTO>(
      std::string(R"({"committed":)") + kPrefsNoLazy +
      R"(,"applied":null,"preSharedKeySet":false,"managementUrl":"m","adminUrl":"a"})");
  // A null applied means that no applied preferences are known. That must stay distinct from an
  // applied block equal to the committed one, which the inequality below checks.
  EXPECT_FALSE(snapshot.applied.has_value());
  auto applied = snapshot;
  applied.applied = prefs;
  EXPECT_NE(snapshot, applied);

  // The outer object is left open on purpose: each row that uses it adds the remaining members and
  // the closing brace.
  const std::string committed = std::string(R"({"committed":)") + kPrefsNoLazy;
  // An empty applied object is not treated like null: it is decoded in full and fails on its first
  // missing member. For the required preSharedKeySet, null has its own error kind, separate from a
  // missing member.
  const BadCase cases[] = {
      {R"({"committed":{"disableDns":false}})", Kind::missingMember, "committed.blockInbound"},
      {committed + R"(,"preSharedKeySet":false,"adminUrl":""})", Kind::missingMember,
       "managementUrl"},
      {committed + R"(,"preSharedKeySet":false,"managementUrl":""})", Kind::missingMember,
       "adminUrl"},
      {committed + R"(,"applied":{},"preSharedKeySet":false,"managementUrl":"","adminUrl":""})",
       Kind::missingMember, "applied.blockInbound"},
      {committed + R"(,"preSharedKeySet":null,"managementUrl":"","adminUrl":""})", Kind::nullValue,
       "preSharedKeySet"},
  };
  for (const auto& c : cases) testing::expectRefused<PreferencesSnapshotDTO>(c);
}

TEST(EngineLogLevel, ResolvedAndTitles) {
  struct Row {
    std::optional<std::string_view> stored;
    EngineLogLevel level;
  };
  // Stored text is matched exactly, with no trimming or case folding. Absent, empty, "INFO",
  // "warning" and "debug " with a trailing space fall back to info, so a damaged setting still
  // yields a usable level.
  const Row rows[] = {
      {std::nullopt, EngineLogLevel::info}, {"", EngineLogLevel::info},
      {"INFO", EngineLogLevel::info},       {"warning", EngineLogLevel::info},
      {"debug ", EngineLogLevel::info},     {"debug", EngineLogLevel::debug},
      {"error", EngineLogLevel::error},
  };
  for (const auto& row : rows) EXPECT_EQ(EngineLogLevels::resolved(row.stored), row.level);
  EXPECT_EQ(displayTitle(EngineLogLevel::trace), "Trace");
  EXPECT_EQ(EngineLogLevels::appGroupDefaultsKey, "orvane.engineLogLevel");
  // The list starts with error, so code that shows it in order depends on this sequence.
  EXPECT_EQ(EngineLogLevels::allCases.front(), EngineLogLevel::error);
  // JSON decoding has no fallback: "Info" is refused here, although resolved() would turn the same
  // text into info.
  EXPECT_FALSE(decodeJson<EngineLogLevel>(R"("Info")").has_value());
  EXPECT_EQ(testing::decodeOk<EngineLogLevel>(R"("info")"), EngineLogLevel::info);
}

TEST(SelectionReceipt, CodingAndText) {
  testing::expectRoundTrip<SelectionReceiptDTO>(
      R"({"persistence":{"type":"notPersisted","reason":"Locked"},"unrecognizedIds":2})");
  EXPECT_EQ(encodeJson(SelectionReceiptDTO::clean()),
            R"({"persistence":{"type":"persisted"},"unrecognizedIds":0})");
  // A reason next to "persisted" is ignored, and the result equals a plain persisted value. Only
  // notPersisted reads that member.
  EXPECT_EQ(testing::decodeOk<SelectionPersistenceDTO>(R"({"type":"persisted","reason":"Locked"})"),
            SelectionPersistenceDTO::persisted());
  EXPECT_EQ(SelectionReceiptDTO::clean().description(),
            "SelectionReceipt(persisted,unrecognizedIds:0)");
  // The failure appears under its wire spelling, "Locked", not under the enumerator's name.
  SelectionReceiptDTO locked{
      SelectionPersistenceDTO::notPersisted(SelectionPersistFailureDTO::locked), 3};
  EXPECT_EQ(locked.description(), "SelectionReceipt(notPersisted(Locked),unrecognizedIds:3)");

  struct Flags {
    SelectionReceiptDTO receipt;
    bool persisted;
    bool warning;
  };
  // Either condition raises the warning: a selection that was not persisted, or at least one
  // unrecognised id. The first row was saved and still warns because its count is 1.
  const Flags flags[] = {
      {{SelectionPersistenceDTO::persisted(), 1}, true, true},
      {{SelectionPersistenceDTO::notPersisted(SelectionPersistFailureDTO::io), 0}, false, true},
      {SelectionReceiptDTO::clean(), true, false},
  };
  for (const auto& row : flags) {
    EXPECT_EQ(row.receipt.isPersisted(), row.persisted);
    EXPECT_EQ(row.receipt.hasWarning(), row.warning);
  }
  EXPECT_NE(SelectionPersistenceDTO::notPersisted(SelectionPersistFailureDTO::io),
            SelectionPersistenceDTO::notPersisted(SelectionPersistFailureDTO::tooLarge));

  // The count is an unsigned 32-bit number: 4294967296 is one past the largest value and is
  // refused, as is -1. A reason is required for notPersisted and is case-sensitive, so "locked"
  // fails where "Locked" passes.
  const BadCase cases[] = {
      {R"({"persistence":{"type":"notPersisted"},"unrecognizedIds":0})", Kind::missingMember,
       "persistence.reason"},
      {R"({"persistence":{"type":"notPersisted","reason":"locked"},"unrecognizedIds":0})",
       Kind::dataCorrupted, "persistence.reason"},
      {R"({"persistence":"persisted","unrecognizedIds":0})", Kind::typeMismatch, "persistence"},
      {R"({"persistence":{"type":"persisted"},"unrecognizedIds":4294967296})", Kind::dataCorrupted,
       "unrecognizedIds"},
      {R"({"persistence":{"type":"persisted"},"unrecognizedIds":-1})", Kind::dataCorrupted,
       "unrecognizedIds"},
  };
  for (const auto& c : cases) testing::expectRefused<SelectionReceiptDTO>(c);
  // The largest 32-bit value itself must still be accepted, which fixes the exact edge of the
  // range tested above.
  EXPECT_TRUE(decodeJson<SelectionReceiptDTO>(
                  R"({"persistence":{"type":"persisted"},"unrecognizedIds":4294967295})")
                  .has_value());
}

// Shared by the coding test and the text test. Its single candidate and two permitted choices
// determine the exact description expected below, so a change here must be matched there.
constexpr const char* kInspection =
    R"({"inspectionId":"i-1","managementAuthority":"m-1","accountId":"a-1","status":"attributionRequired","canonical":"absent","candidates":[{"candidateId":"c-1","summary":{"deselectedCount":2,"deselectAll":false}}],"invalidArtifactCount":0,"permittedChoices":["importLegacy","resetToDeselectAll"]})";

TEST(SelectionMigration, Coding) {
  testing::expectRoundTrip<SelectionMigrationInspectionDTO>(kInspection);
  for (const char* text : {R"({"type":"importLegacy","candidateId":"c-1"})",
                           R"({"type":"keepCanonical"})", R"({"type":"resetToDeselectAll"})"}) {
    testing::expectRoundTrip<SelectionMigrationChoiceDTO>(text);
  }
  // keepCanonical never reads candidateId, so even a value of the wrong type does not cause a
  // refusal.
  EXPECT_EQ(
      testing::decodeOk<SelectionMigrationChoiceDTO>(R"({"type":"keepCanonical","candidateId":7})"),
      SelectionMigrationChoiceDTO::keepCanonical());
  // Equality looks at the candidate as well as the kind, so two imports of different candidates
  // are different choices.
  EXPECT_NE(SelectionMigrationChoiceDTO::importLegacy("a"),
            SelectionMigrationChoiceDTO::importLegacy("b"));
  EXPECT_EQ(SelectionMigrationChoiceDTO::importLegacy("x").kind(),
            SelectionMigrationChoiceKindDTO::importLegacy);

  const BadCase choices[] = {
      {R"({"type":"importLegacy"})", Kind::missingMember, "candidateId"},
      {R"({"type":"import"})", Kind::dataCorrupted, "type"},
  };
  for (const auto& c : choices) testing::expectRefused<SelectionMigrationChoiceDTO>(c);

  // Ends with a comma, so each row continues the same object and has to close it.
  const std::string base = R"({"inspectionId":"i","managementAuthority":"m","accountId":"a",)";
  // A fractional count is corrupt data, not a type mismatch, because 1.5 is a number but not a
  // whole one. The paths name both the list index and the nested member.
  const BadCase inspections[] = {
      {base +
           R"("status":"InvalidData","canonical":"absent","candidates":[],"invalidArtifactCount":0,"permittedChoices":[]})",
       Kind::dataCorrupted, "status"},
      {base +
           R"("status":"ready","canonical":"absent","invalidArtifactCount":0,"permittedChoices":[]})",
       Kind::missingMember, "candidates"},
      {base +
           R"("status":"ready","canonical":"absent","candidates":[{"candidateId":"c","summary":{"deselectedCount":1.5,"deselectAll":true}}],"invalidArtifactCount":0,"permittedChoices":[]})",
       Kind::dataCorrupted, "candidates[0].summary.deselectedCount"},
      {base +
           R"("status":"ready","canonical":"absent","candidates":[],"invalidArtifactCount":0,"permittedChoices":["import"]})",
       Kind::dataCorrupted, "permittedChoices[0]"},
  };
  for (const auto& c : inspections) testing::expectRefused<SelectionMigrationInspectionDTO>(c);
  // The lower-case spelling passes where "InvalidData" failed above. A null canonicalSummary is
  // accepted even though canonical is "valid", so decoding does not check these two members
  // against each other.
  EXPECT_TRUE(
      decodeJson<SelectionMigrationInspectionDTO>(
          base +
          R"("status":"invalidData","canonical":"valid","canonicalSummary":null,"candidates":[],"invalidArtifactCount":0,"permittedChoices":[]})")
          .has_value());
}

TEST(SelectionMigration, TextFormHidesIdentifiers) {
  auto inspection = testing::decodeOk<SelectionMigrationInspectionDTO>(kInspection);
  // The candidates are reduced to their number, and the inspection, authority and account ids are
  // left out of the text altogether. Choices are printed with a module and type prefix, which is
  // part of the fixed format.
  EXPECT_EQ(inspection.description(),
            "SelectionMigrationInspectionDTO(status: attributionRequired, canonical: absent, "
            "candidates: <1 redacted>, invalidArtifactCount: 0, permittedChoices: "
            "[OrvaneContract.SelectionMigrationChoiceKindDTO.importLegacy, "
            "OrvaneContract.SelectionMigrationChoiceKindDTO.resetToDeselectAll])");
  // Only three members are set, so this also shows what a default inspection prints: no candidates
  // and an invalid artifact count of 0.
  SelectionMigrationInspectionDTO ready;
  ready.status = SelectionMigrationStatusDTO::ready;
  ready.canonical = SelectionRecordStateDTO::valid;
  ready.permittedChoices = {SelectionMigrationChoiceKindDTO::keepCanonical};
  EXPECT_EQ(ready.description(),
            "SelectionMigrationInspectionDTO(status: ready, canonical: valid, candidates: <0 "
            "redacted>, invalidArtifactCount: 0, permittedChoices: "
            "[OrvaneContract.SelectionMigrationChoiceKindDTO.keepCanonical])");
}

}  // namespace
}  // namespace orvane::contract
