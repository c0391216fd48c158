/*
 * Checks how a tenant enrolment survives on disk from staging to the committed profile. An
 * operation is staged as a pending record, advanced through its phases, and then either discarded
 * or published, which writes the profile and leaves a receipt in place of the record. The tests
 * drive the store's methods and, to set up states that a crash would leave, write the same files
 * directly or from a forked child that kills itself. Lookups and repeated calls must then repair
 * those states without changing what was already committed. The last test takes names of great
 * length through the selection files.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "core/profile/endpoint.h"
#include "core/store/digest.h"
#include "core/store/pending_enrolment.h"
#include "core/store/selection_store.h"
#include "core/store/tenant_store.h"
#include "lib/files/files.h"
#include "tests/core/store/tenant_store_fixture.h"
#include "tests/support/child_process.h"

namespace orvane::store {
namespace {

using namespace test;
using E = TenantStoreError;
using Kind = OperationLookup::Kind;
namespace pe = pending_enrolment;

// The two constants name one server: publication takes both the URL and the host with port, and
// compares the latter with the digest that record() stores.
constexpr std::string_view kServer = "mgmt.example:443";
constexpr std::string_view kUrl = "https://mgmt.example:443";

// Builds a record whose fingerprint and key follow from the operation id: "op1" gives "fp-op1" and
// "key-op1". Target, server, owner, generation 7 and selection id 9 stay the same unless a test
// changes them, so two records from here describe the same tenant under different operations.
PendingEnrolment record(std::string op, std::string target = "acct",
                        EnrolmentPhase phase = EnrolmentPhase::PreparedBeforeRegister) {
  PendingEnrolment r;
  r.operation_id = std::move(op);
  r.fingerprint = "fp-" + r.operation_id;
  r.target_account_id = std::move(target);
  r.display_name = "Display";
  r.authority_digest = pe::authority_digest(kServer);
  r.owner_digest = "owner-x";
  r.selection_generation = 7;
  r.selection_id = 9;
  r.private_key = secret::String("key-" + r.operation_id);
  r.phase = phase;
  return r;
}

// `tenants` is initialised from `store`, which the base class has already built by then.
struct EnrolmentFixture : TenantStoreFixture {
  fs::path tenants = store->tenants_dir();
  fs::path pending_of(std::string_view op) const { return pe::per_op_pending_path(tenants, op); }
};

TEST(PendingRecord, FilesAreNamedByTheDigestOfTheOperationId) {
  EnrolmentFixture f;
  ASSERT_TRUE(pe::write_per_op_pending(f.tenants, record("a")));
  ASSERT_TRUE(pe::write_per_op_pending(f.tenants, record("b")));
  EXPECT_EQ(f.pending_of("a").filename(), digest::sha256_hex("a") + ".json");
  EXPECT_EQ(pe::scan_pending_records(f.tenants).value().size(), 2u);
  // The scan counts records, not directory entries: a file with a foreign name is skipped and not
  // reported as damage.
  test::write_text(f.pending_of("a").parent_path() / "notes.txt", "x");
  EXPECT_EQ(pe::scan_pending_records(f.tenants).value().size(), 2u);
  // A record copied under another operation's name makes the scan and that lookup unreadable.
  fs::copy_file(f.pending_of("a"), f.pending_of("c"));
  EXPECT_EQ(pe::scan_pending_records(f.tenants).error(), pe::RecordError::Unreadable);
  EXPECT_EQ(f.store->enrolment_operation("c").error(), E::PendingEnrolmentUnreadable);
  // A lookup opens the file of its own operation, so the bad copy under "c" does not stop "b" from
  // being read, although the scan of the directory fails.
  EXPECT_EQ(f.store->enrolment_operation("b").value().kind, Kind::Pending);
  // With the directory gone the scan gives an empty list, not an error, as it must for a store
  // where nothing was ever staged.
  fs::remove_all(f.tenants / "enrolment-operations");
  EXPECT_TRUE(pe::scan_pending_records(f.tenants).value().empty());
}

TEST(PendingRecord, ReadingRulesTable) {
  // `head` ends in a comma, so it becomes a JSON object only together with a case's tail.
  const std::string head =
      R"({"schemaVersion":1,"operationId":"a","fingerprint":"f","targetAccountId":"t","displayName":"d","authorityDigest":"h","ownerDigest":"o",)";
  const std::string key = R"("privateKey":"k",)";
  struct Case {
    std::string tail;
    bool readable;
  };
  // The first row is the readable one and the others each break one thing in it. The generation is
  // a decimal string for a 128-bit number: a leading plus is accepted, but a minus, an exponent, a
  // plus without digits and 2^128, one more than fits, are refused. A selection id of 0, a phase
  // in the wrong letter case and a missing private key are refused as well.
  const Case cases[] = {
      {R"("selectionGeneration":"+42","selectionId":3,)" + key + R"("phase":"registerDispatched"})",
       true},
      {R"("selectionGeneration":"-1","selectionId":3,)" + key + R"("phase":"registerDispatched"})",
       false},
      {R"("selectionGeneration":"1e3","selectionId":3,)" + key + R"("phase":"registerDispatched"})",
       false},
      {R"("selectionGeneration":"340282366920938463463374607431768211456","selectionId":3,)" +
           key + R"("phase":"registerDispatched"})",
       false},
      {R"("selectionGeneration":"+","selectionId":3,)" + key + R"("phase":"registerDispatched"})",
       false},
      {R"("selectionGeneration":"1","selectionId":0,)" + key + R"("phase":"registerDispatched"})",
       false},
      {R"("selectionGeneration":"1","selectionId":3,)" + key + R"("phase":"RegisterDispatched"})",
       false},
      {R"("selectionGeneration":"1","selectionId":3,"phase":"registerDispatched"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    // The value() call needs each row to be well-formed JSON, so a refusal can come only from
    // parse_pending.
    auto json = json_io::parse_strict(head + c.tail).value();
    EXPECT_EQ(pe::parse_pending(json).has_value(), c.readable);
  }
  auto version2 = json_io::parse_strict(R"({"schemaVersion":2})").value();
  EXPECT_FALSE(pe::parse_pending(version2));

  // "+42" reads as 42 and is written back as 42; a missing "legacyOrigin" is written as false.
  auto json = json_io::parse_strict(head + cases[0].tail).value();
  auto parsed = pe::parse_pending(json).value();
  EXPECT_EQ(parsed.selection_generation, 42u);
  EXPECT_FALSE(parsed.legacy_origin);
  EXPECT_EQ(pe::serialize_pending(parsed),
            head + R"("selectionGeneration":"42","selectionId":3,"privateKey":"k","legacyOrigin":false,"phase":"registerDispatched"})");
  // All 128 bits set is 2^128 - 1, the largest generation and one less than the number refused in
  // the table.
  EXPECT_EQ(pe::generation_text(~static_cast<Uint128>(0)), "340282366920938463463374607431768211455");
  // The text meant for logs must not contain the private key, which is "k" here.
  EXPECT_EQ(log_form(parsed).find("\"k\""), std::string::npos);
}

TEST(PendingRecord, InterruptedPublicationAndLegacyRecordsHeal) {
  EnrolmentFixture f;
  // A receipt beside its record (killed before the record was removed): the lookup removes it.
  const auto r = record("op", "acct", EnrolmentPhase::OwnerVerifiedRegisterSucceeded);
  ASSERT_TRUE(pe::write_per_op_pending(f.tenants, r));
  // SIGKILL ends the child at once, with no destructors or exit handlers, so the disk holds the
  // receipt and the record together, as after a real crash. The receipt's fingerprint, target and
  // owner match what record("op") produces; that match lets the lookup trust the receipt and drop
  // the record.
  auto child = support::Child::fork([&](support::Child::Progress&) {
    test::write_text(pe::receipt_path(f.tenants, "op"),
                     R"({"schemaVersion":1,"fingerprint":"fp-op","targetAccountId":"acct","ownerDigest":"owner-x","legacyOrigin":false})");
    ::raise(SIGKILL);
    return 0;
  });
  child.wait();
  EXPECT_EQ(f.store->enrolment_operation("op").value().kind, Kind::Receipt);
  EXPECT_FALSE(fs::exists(f.pending_of("op")));
  // With a different fingerprint the pair is unreadable.
  auto other = r;
  // The receipt from the step before is still there with "fp-op", so this record now contradicts
  // it. The lookup reports that and does not pick one of the two.
  other.fingerprint = "changed";
  ASSERT_TRUE(pe::write_per_op_pending(f.tenants, other));
  EXPECT_EQ(f.store->enrolment_operation("op").error(), E::PendingEnrolmentUnreadable);

  // The legacy singleton record moves to its per-operation file.
  const auto legacy = record("legacy");
  test::write_text(pe::singleton_path(f.tenants), pe::serialize_pending(legacy).value());
  auto found = f.store->enrolment_operation("legacy").value();
  ASSERT_EQ(found.kind, Kind::Pending);
  // The whole record is compared, so moving it to the new file must not lose or alter a field.
  EXPECT_EQ(*found.pending, legacy);
  EXPECT_FALSE(fs::exists(pe::singleton_path(f.tenants)));
  // A later phase in the legacy record carries its phase, generation and id over.
  auto later = legacy;
  // The per-operation file from the step before still holds the first phase with generation 7 and
  // id 9. The lookup has to merge the two, and the record that is further along wins with 99 and
  // 100.
  later.phase = EnrolmentPhase::OwnerVerifiedRegisterSucceeded;
  later.selection_generation = 99;
  later.selection_id = 100;
  test::write_text(pe::singleton_path(f.tenants), pe::serialize_pending(later).value());
  EXPECT_EQ(*f.store->enrolment_operation("legacy").value().pending, later);
}

TEST(Staging, IdempotentPerOperationAndConsistentAcrossOperations) {
  EnrolmentFixture f;
  f.enrol("enrolled");
  EXPECT_EQ(f.store->create_pending_enrolment(record("x", "enrolled")).error(), E::AlreadyEnrolled);
  // The refusal must come before the write: a record left behind would hold a private key for an
  // operation that was never accepted.
  EXPECT_FALSE(fs::exists(f.tenants / "enrolment-operations" / "pending" /
                          (digest::sha256_hex("x") + ".json")));

  const auto first = record("op1");
  EXPECT_EQ(*f.store->create_pending_enrolment(first).value().pending, first);
  auto again = first;
  // Staging again with the same fingerprint is a replay: the stored key is returned and the new
  // one ignored, so a retry keeps using the key it may already have registered.
  again.private_key = secret::String("newer-key");
  EXPECT_EQ(f.store->create_pending_enrolment(again).value().pending->private_key,
            first.private_key);
  // The same operation id with a different fingerprint is a different request, so it is a conflict
  // and not a replay.
  auto changed = first;
  changed.fingerprint = "other";
  EXPECT_EQ(f.store->create_pending_enrolment(changed).error(), E::TenantOperationConflict);

  // A second operation for the same target, server and owner shares the first key.
  auto second = record("op2");
  EXPECT_EQ(f.store->create_pending_enrolment(second).value().pending->private_key,
            first.private_key);
  // The same server with another owner.
  auto rival = record("op3", "elsewhere");
  rival.owner_digest = "owner-y";
  EXPECT_EQ(f.store->create_pending_enrolment(rival).error(), E::TenantOperationConflict);
}

TEST(Advancing, PhasesNeverGoBack) {
  EnrolmentFixture f;
  // Updating an operation that was never staged is an error; the update does not create the
  // record.
  EXPECT_EQ(f.store->update_pending_enrolment(record("none")).error(),
            E::PendingEnrolmentUnreadable);
  ASSERT_TRUE(f.store->create_pending_enrolment(record("op")));
  auto done = record("op", "acct", EnrolmentPhase::OwnerVerifiedRegisterSucceeded);
  done.selection_generation = 50;
  done.selection_id = 51;
  ASSERT_TRUE(f.store->update_pending_enrolment(done));
  // This late update carries an earlier phase and, from record(), generation 7 and id 9. The
  // stored phase, 50 and 51 must survive as a group, while the display name is still taken from
  // the update.
  auto stale = record("op", "acct", EnrolmentPhase::RegisterDispatched);
  stale.display_name = "Renamed";
  auto kept = f.store->update_pending_enrolment(stale).value().pending.value();
  EXPECT_EQ(kept.phase, EnrolmentPhase::OwnerVerifiedRegisterSucceeded);
  EXPECT_EQ(kept.selection_generation, 50u);
  EXPECT_EQ(kept.selection_id, 51u);
  EXPECT_EQ(kept.display_name, "Renamed");
  // What the update returned must equal what a fresh lookup reads, so the merge happened on disk
  // and not just in the returned value.
  EXPECT_EQ(*f.store->enrolment_operation("op").value().pending, kept);
}

// A registration management refused outright ends its operation: the record and its key go, and
// another owner may then stage on the same server. Nothing else is touched.
TEST(Discarding, ARefusedOperationLeavesNothingAndFreesTheServer) {
  EnrolmentFixture f;
  auto refused = record("op", "acct", EnrolmentPhase::RegisterDispatched);
  ASSERT_TRUE(f.store->create_pending_enrolment(record("op")));
  // The operation is moved to the dispatched phase first, so the record passed to the discard
  // agrees with the stored one.
  ASSERT_TRUE(f.store->update_pending_enrolment(refused));
  // A legacy singleton of the same operation goes with it.
  ASSERT_TRUE(files::write_atomic(f.tenants / ".pending-enrolment.json",
                                  *files::read_capped(f.pending_of("op"), 1 << 16), 0600));
  ASSERT_TRUE(f.store->discard_refused_enrolment(refused));
  EXPECT_FALSE(fs::exists(f.pending_of("op")));
  EXPECT_FALSE(fs::exists(f.tenants / ".pending-enrolment.json"));
  EXPECT_EQ(f.store->enrolment_operation("op").value().kind, Kind::NotFound);
  // The same server with another owner would be a conflict while "op" was pending, so this success
  // shows that its hold on the server is gone. The table below works on this record.
  auto rival = record("op2");
  rival.owner_digest = "owner-y";
  EXPECT_TRUE(f.store->create_pending_enrolment(rival));

  // Absent, or already published: nothing to do, nothing changed.
  EXPECT_TRUE(f.store->discard_refused_enrolment(record("never")));
  // A discard deletes a key, so it must name exactly the stored operation and a phase in which
  // nothing has been confirmed. The first two rows pass a record that differs from the stored one
  // in one field.
  struct Row {
    const char* label;
    std::function<void(PendingEnrolment&)> change;
  } rows[] = {
      {"other key", [](auto& r) { r.private_key = secret::String("other"); }},
      {"other fingerprint", [](auto& r) { r.fingerprint = "other"; }},
      {"verified", [](auto& r) { r.phase = EnrolmentPhase::OwnerVerifiedRegisterSucceeded; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto stored = record("op2");
    stored.owner_digest = "owner-y";
    row.change(stored);
    // Here the store is advanced first, so that record and store agree and the phase alone causes
    // the refusal. The row stays last because phases do not go back: the rows before it need "op2"
    // unverified.
    if (stored.phase == EnrolmentPhase::OwnerVerifiedRegisterSucceeded) {
      ASSERT_TRUE(f.store->update_pending_enrolment(stored));
    }
    // The bytes are compared before and after, so a refused discard that rewrote the record would
    // be noticed too.
    const auto before = files::read_capped(f.pending_of("op2"), 1 << 16);
    EXPECT_EQ(f.store->discard_refused_enrolment(stored).error(), E::TenantOperationConflict);
    EXPECT_EQ(files::read_capped(f.pending_of("op2"), 1 << 16), before);
  }
}

TEST(Publishing, CommitsTheProfileOnceAndHealsEveryCrashPoint) {
  EnrolmentFixture f;
  auto r = record("op", "acct", EnrolmentPhase::OwnerVerifiedRegisterSucceeded);
  ASSERT_TRUE(f.store->create_pending_enrolment(record("op")));
  ASSERT_TRUE(f.store->update_pending_enrolment(r));

  // Refused before any file is touched.
  auto early = r;
  early.phase = EnrolmentPhase::RegisterDispatched;
  EXPECT_EQ(f.store->publish_consumed_enrolment(early, kUrl, kServer).error(),
            E::TenantOperationConflict);
  EXPECT_EQ(f.store->publish_consumed_enrolment(r, kUrl, "other:443").error(),
            E::TenantOperationConflict);
  EXPECT_FALSE(fs::exists(f.profile_of("acct")));

  // The route selection of the new tenant starts empty; archives stay.
  const auto scope = SelectionScope::make(f.store->state_namespace(), std::string(kServer), "acct");
  const fs::path canonical = state_namespace::canonical_path(scope);
  // An archive is the selection file's name with ".invalid-" and 16 hex digits added. Publication
  // must tell it from the live files, which it clears so that the new tenant does not inherit an
  // older selection.
  const fs::path archive = canonical.string() + ".invalid-0123456789abcdef";
  for (const fs::path& p : {canonical, state_namespace::record_path(scope),
                            state_namespace::legacy_path(scope), archive}) {
    test::write_text(p, "{}");
  }
  auto profile = f.store->publish_consumed_enrolment(r, kUrl, kServer);
  ASSERT_TRUE(profile);
  EXPECT_FALSE(fs::exists(canonical));
  EXPECT_FALSE(fs::exists(state_namespace::legacy_path(scope)));
  EXPECT_TRUE(fs::exists(archive));
  const auto document = config_of(f.profile_of("acct"));
  // The keys are compared as an ordered list, so both the set of members and their order in the
  // written profile are fixed.
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"PrivateKey", "ManagementURL", "SelectedAccountID",
                                            "TenantName", "OwnerPrincipalDigest"}));
  EXPECT_EQ(document["PrivateKey"], "key-op");
  // Publishing enrols the tenant but does not make it the active one.
  EXPECT_FALSE(fs::exists(f.root / "active_tenant"));
  EXPECT_EQ(f.store->enrolment_operation("op").value().kind, Kind::Receipt);
  // Publishing again returns the committed profile; staging again returns the receipt.
  EXPECT_TRUE(f.store->publish_consumed_enrolment(r, kUrl, kServer));
  // The record is gone by now, so staging must look for a receipt as well; otherwise a late retry
  // would start a finished enrolment over again.
  EXPECT_EQ(f.store->create_pending_enrolment(record("op")).value().kind, Kind::Receipt);

  // Killed between commit and receipt: the next publication finds the matching profile and only
  // writes the receipt.
  auto r2 = record("op2", "acct2", EnrolmentPhase::OwnerVerifiedRegisterSucceeded);
  ASSERT_TRUE(pe::write_per_op_pending(f.tenants, r2));
  // The child commits the profile with the values that r2 holds (account, display name, key,
  // server and owner) and dies before a receipt exists. If they differed, the next publication
  // would find a foreign profile and refuse it.
  auto child = support::Child::fork([&](support::Child::Progress&) {
    auto url = profile::url_object_value(kUrl).value();
    if (!f.store->commit_profile_locked(f.profile_of("acct2"), "acct2", "Display",
                                        "key-op2", url, std::string("owner-x"))) {
      return 1;
    }
    ::raise(SIGKILL);
    return 0;
  });
  // A child ended by a signal is reported as 128 plus the signal number. A failed commit returns 1
  // instead, so this also proves that the profile was written.
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  const auto committed = read_text(f.profile_of("acct2"));
  ASSERT_TRUE(f.store->publish_consumed_enrolment(r2, kUrl, kServer));
  // The receipt step must leave the committed profile as it is, byte for byte.
  EXPECT_EQ(read_text(f.profile_of("acct2")), committed);
  EXPECT_EQ(f.store->enrolment_operation("op2").value().kind, Kind::Receipt);
}

TEST(Publishing, ExistingProfilesTable) {
  struct Case {
    std::string_view name;
    std::function<void(EnrolmentFixture&)> setup;
    std::optional<E> error;
    bool replaced;
  };
  // Publication may replace a profile only when the account and server match and no owner is
  // recorded, even if the old key differs. An owner or key that disagrees with the record, or a
  // file that can't be parsed, is a conflict. In the last row the account id inside the file
  // decides, not the file's name.
  const Case cases[] = {
      {"same account and server without an owner",
       [](EnrolmentFixture& f) { f.enrol("acct", "Old", kUrl, "", "old-key"); }, {}, true},
      {"another owner",
       [](EnrolmentFixture& f) { f.enrol("acct", "Old", kUrl, "owner-y", "key-op"); },
       E::TenantOperationConflict, false},
      {"another key", [](EnrolmentFixture& f) { f.enrol("acct", "Old", kUrl, "owner-x", "k2"); },
       E::TenantOperationConflict, false},
      {"damaged",
       [](EnrolmentFixture& f) { test::write_text(f.profile_of("acct"), "not json"); },
       E::TenantOperationConflict, false},
      {"another account with the same profile name",
       [](EnrolmentFixture& f) {
         write_profile(f.profile_of("acct"), "a.c.c.t", kUrl, "Other");
       },
       E::ProfileOwnedByOtherAccount, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnrolmentFixture f;
    auto r = record("op", "acct", EnrolmentPhase::OwnerVerifiedRegisterSucceeded);
    // The record is written straight to its file and the profile is set up after it. Staging
    // refuses an account that is already enrolled, so going through publication alone keeps that
    // check out of the table.
    ASSERT_TRUE(pe::write_per_op_pending(f.tenants, r));
    c.setup(f);
    const auto before = read_text(f.profile_of("acct"));
    auto published = f.store->publish_consumed_enrolment(r, kUrl, kServer);
    EXPECT_EQ(published.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(published.error(), *c.error);
    }
    // Compares the text of the file, so in the refused rows the old profile, even the damaged one,
    // must keep its bytes.
    EXPECT_EQ(read_text(f.profile_of("acct")) != before, c.replaced);
  }
}

TEST(LongNames, ALongAccountWithALongAuthorityWorksEndToEnd) {
  TenantStoreFixture f;
  const std::string account(64, 'a');
  const std::string authority = std::string(55, 'h') + ":4430";  // 60 bytes
  const auto scope = SelectionScope::make(f.store->state_namespace(), authority, account);
  auto store = FileSelectionStore::for_scope(scope);
  // File systems commonly allow 255 bytes for one name. The selection file must leave room for
  // what is added to it later: ".invalid-" and 16 digits take 25 bytes, within the 33 kept free
  // here.
  EXPECT_LE(store->path().filename().string().size() + 33, 255u);
  ASSERT_TRUE(store->save({{"r1"}, false}));
  EXPECT_EQ(store->load().value(),
            (virarov::model::selection_store::PersistedSelection{{"r1"}, false}));

  // Import: a legacy record too long to exist reads as missing; with an empty account it exists.
  EXPECT_EQ(state_namespace::assess(scope).value().legacy_state, SelectionRecordState::Absent);

  // Reset with archive.
  test::write_text(store->path(), "nope");
  auto damaged = state_namespace::assess(scope).value();
  ASSERT_EQ(damaged.status, SelectionMigrationStatus::InvalidData);
  ASSERT_TRUE(state_namespace::apply_choice(scope, damaged, "id",
                                            {SelectionMigrationChoiceKind::ResetToDeselectAll, ""}));
  // After a reset the selection is the cautious one, with everything deselected, since the damaged
  // record can't say what the user had chosen.
  EXPECT_EQ(store->load().value()->deselect_all, true);
  // The archive name is built from the digest taken during the assessment, before the reset
  // replaced the file.
  const fs::path archive = state_namespace::archive_name(store->path(), damaged.canonical_digest);
  EXPECT_TRUE(fs::exists(f.state_dir / archive));

  // Import of the tuple's legacy record when the account is empty.
  const auto unscoped = SelectionScope::make(f.store->state_namespace(), authority, "");
  // "deselect_all" is left out on purpose: a legacy record may lack it and still be importable.
  test::write_text(state_namespace::legacy_path(unscoped), R"({"deselected":["l"]})");
  auto legacy = state_namespace::assess(unscoped).value();
  ASSERT_EQ(legacy.status, SelectionMigrationStatus::AttributionRequired);
  // The import must name its candidate by the id derived from this assessment and scope, which
  // ties the choice to the bytes that were inspected.
  ASSERT_TRUE(state_namespace::apply_choice(
      unscoped, legacy, "id",
      {SelectionMigrationChoiceKind::ImportLegacy, state_namespace::candidate_id(legacy, unscoped)}));
  EXPECT_EQ(FileSelectionStore::for_scope(unscoped)->load().value()->deselected,
            std::set<std::string>{"l"});

  // Forget removes the whole family in its fixed form.
  f.enrol(account);
  ASSERT_TRUE(f.store->forget_tenant(account));
  EXPECT_FALSE(fs::exists(store->path()));
  EXPECT_FALSE(fs::exists(state_namespace::record_path(scope)));
  EXPECT_FALSE(fs::exists(f.state_dir / archive));
}

}  // namespace
}  // namespace orvane::store
