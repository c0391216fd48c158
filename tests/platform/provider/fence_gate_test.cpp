/*
 * Checks the fence rules without a channel or a running provider. The gate tests turn encoded
 * records into decisions; the consumer tests take the signed-out case further and compare the
 * files left in a temporary folder. The credential store and the consumer work on that same
 * folder, so the order of calls matters: the credential is saved first, then the fence is
 * consumed.
 */
#include "platform/provider/core/fence_gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/provider/core/fence_consumer.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider {
namespace {

using contract::FenceRecord;
using contract::InstallationState;
using contract::TombstoneKind;

// Revision 1, generation 2 and epoch 3 differ, and the operation id runs from 0xc0 to 0xcf, so
// swapped fields or shifted bytes show up in the acknowledgement.
FenceRecord record(TombstoneKind tombstone, InstallationState state = InstallationState::active,
                   std::uint8_t pending = 0) {
  FenceRecord r;
  r.installationId.fill(0x42);
  r.installationRevision = 1;
  r.installationState = state;
  r.authLogoutGeneration = 2;
  r.activeAuthEpoch = 3;
  for (std::size_t i = 0; i < 16; ++i) r.operationId[i] = static_cast<std::uint8_t>(0xc0 + i);
  r.tombstoneKind = tombstone;
  r.pendingBits = contract::FencePendingBits{pending};
  return r;
}

// Goes through encode, so each decision also covers decoding. The span only borrows `bytes`, which
// ends with this call, so a decision must carry its own copy of the record.
FenceGate::Decision decide(const FenceRecord& r) {
  auto bytes = r.encode();
  return FenceGate::decide(std::span<const std::uint8_t>(bytes));
}

TEST(FenceGate, Decisions) {
  EXPECT_EQ(FenceGate::decide(std::nullopt), FenceGate::Decision(FenceGate::Proceed{}));
  // An absent record lets the start proceed, but a present one with no bytes is refused: empty
  // does not mean "no fence".
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(FenceGate::decide(std::span<const std::uint8_t>(empty)),
            FenceGate::Decision(FenceGate::Refuse{"fence record undecodable"}));
  std::vector<std::uint8_t> three{'O', 'V', 'F'};
  EXPECT_EQ(FenceGate::decide(std::span<const std::uint8_t>(three)),
            FenceGate::Decision(FenceGate::Refuse{"fence record undecodable"}));

  // Both the state and the tombstone would stop a start here. The uninstalling state wins, so the
  // record is refused and not handed on for consumption.
  auto uninstalling = record(TombstoneKind::signOut, InstallationState::uninstalling);
  EXPECT_EQ(decide(uninstalling), FenceGate::Decision(FenceGate::Refuse{"installation is uninstalling"}));
  EXPECT_EQ(decide(record(TombstoneKind::uninstall)), FenceGate::Decision(FenceGate::Proceed{}));
  EXPECT_EQ(decide(record(TombstoneKind::none)), FenceGate::Decision(FenceGate::Proceed{}));
  // Pending bits 7 do not change the decision, but they must come back unchanged in the record it
  // carries.
  auto reactivation = record(TombstoneKind::reactivationPending, InstallationState::active, 7);
  EXPECT_EQ(decide(reactivation), FenceGate::Decision(FenceGate::ProceedAuthOnly{reactivation}));
  auto signOut = record(TombstoneKind::signOut);
  EXPECT_EQ(decide(signOut), FenceGate::Decision(FenceGate::ConsumeSignedOut{signOut}));
}

TEST(FenceGateError, ReachesTheHostWithItsDomainCodeAndText) {
  FenceGateError error{"signed out"};
  EXPECT_EQ(FenceGateError::kDomain, "OrvaneTunnel.FenceGateError");
  EXPECT_EQ(FenceGateError::kCode, 1);
  EXPECT_EQ(error.description(), "fence gate refused tunnel start: signed out");
}

class FenceConsumerTest : public ::testing::Test {
 protected:
  support::TempDir dir{"fence-consumer"};
  // The consumer asks for its folder through a callback that can fail. This one always succeeds;
  // the missing-container test passes one that does not.
  ProviderFenceConsumer::ContainerDirectory container = [this]() -> tl::expected<std::filesystem::path, FileSystemError> {
    return dir.path();
  };
  // A missing file reads as an empty vector, so a test that means "absent" checks with exists
  // instead.
  std::vector<std::uint8_t> read(const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(FenceConsumerTest, RaisesTheMarkDeletesTheCredentialAndAcknowledges) {
  SsoResumeCredentialStore store(dir.path(), std::make_shared<RealSsoStoreIO>());
  ASSERT_TRUE(store.saveOwnerBound(std::vector<std::uint8_t>{1, 2, 3},
                                   {std::vector<std::uint8_t>(32, 9), 1, 2, 3}, std::nullopt, false));
  // Claiming the credential first shows that consumption deletes one already in use, not only one
  // still available.
  ASSERT_TRUE(store.claimAvailable({std::vector<std::uint8_t>(32, 9), 1, 2, 3}, {0, 0, 0}));  // inFlight
  auto r = record(TombstoneKind::signOut);
  ASSERT_TRUE(ProviderFenceConsumer::consumeSignedOutFence(r, container));
  EXPECT_FALSE(std::filesystem::exists(store.envelopeURL()));
  // Layout of the acknowledgement: magic at 0–3, then revision, generation and epoch as
  // little-endian 8-byte numbers at 4, 12 and 20, then the operation id at 28–43. Only the low
  // byte of each number is set, as the values are 1, 2 and 3.
  std::vector<std::uint8_t> expected(44, 0);
  const char magic[] = "OVA1";
  for (int i = 0; i < 4; ++i) expected[i] = static_cast<std::uint8_t>(magic[i]);
  expected[4] = 1;
  expected[12] = 2;
  expected[20] = 3;
  for (std::size_t i = 0; i < 16; ++i) expected[28 + i] = r.operationId[i];
  EXPECT_EQ(read("sso-resume.ack"), expected);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sso-resume.ack").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read("sso-resume.highwater"), encodeHighWater({1, 2, 3}));
  // Consuming the same record again is accepted.
  EXPECT_TRUE(ProviderFenceConsumer::consumeSignedOutFence(r, container));
}

TEST_F(FenceConsumerTest, RollbackChangesNothingAndWritesNoAcknowledgement) {
  SsoResumeCredentialStore store(dir.path(), std::make_shared<RealSsoStoreIO>());
  // Raises the mark to generation 3, so the record's generation 2 is behind it. This has to come
  // before the save, because consuming a fence deletes the stored credential.
  ASSERT_TRUE(store.consumeFenceDeletingCredential({1, 3, 3}));
  ASSERT_TRUE(store.saveOwnerBound(std::vector<std::uint8_t>{1}, {std::vector<std::uint8_t>(32, 9), 1, 3, 3},
                                   std::nullopt, false));
  auto mark = read("sso-resume.highwater");
  auto envelope = read("sso-resume.envelope");
  auto result = ProviderFenceConsumer::consumeSignedOutFence(record(TombstoneKind::signOut), container);
  ASSERT_FALSE(result);
  EXPECT_EQ(std::get<SsoStoreError>(result.error()).kind, SsoStoreError::Kind::highWaterRollback);
  EXPECT_EQ(read("sso-resume.highwater"), mark);
  EXPECT_EQ(read("sso-resume.envelope"), envelope);
  // An acknowledgement would claim that the sign-out was carried out, so a refused record must not
  // leave one.
  EXPECT_FALSE(std::filesystem::exists(dir / "sso-resume.ack"));
}

TEST(FenceConsumer, DiagnosisLineNamesRelationsNeverValues) {
  RollbackDiagnosis d;
  d.markPresent = true;
  d.generationBehind = true;
  EXPECT_EQ(ProviderFenceConsumer::diagnosisLine(d),
            "fence consume high-water rollback: markPresent=true revisionBehind=false "
            "generationBehind=true epochBehind=false envelope=absent");
  // The two relations differ, so a line that swapped generation and epoch would not match. Without
  // an envelope the line ends at "envelope=absent" and none of these fields appear.
  d.envelope = RollbackDiagnosis::Envelope{SsoLifecycle::inFlight, Relation::less, Relation::greater, false};
  EXPECT_EQ(ProviderFenceConsumer::diagnosisLine(d),
            "fence consume high-water rollback: markPresent=true revisionBehind=false "
            "generationBehind=true epochBehind=false envelope=present lifecycle=inFlight "
            "generationRelation=less epochRelation=greater digestMatchesCurrentRecord=false");
}

// The callback's own error comes back as the FileSystemError alternative, which callers can tell
// apart from a SsoStoreError such as a rollback.
TEST(FenceConsumer, MissingContainerLeavesTheStoreUntouched) {
  auto result = ProviderFenceConsumer::consumeSignedOutFence(
      record(TombstoneKind::signOut),
      []() -> tl::expected<std::filesystem::path, FileSystemError> { return tl::unexpected(FileSystemError{"no"}); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<FileSystemError>(result.error()));
}

}  // namespace
}  // namespace orvane::provider
