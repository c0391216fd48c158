/*
 * Pins the byte layout of values crossing between C++ and the core, with fixed hex strings as the
 * reference. Known values are written and lifted back, broken buffers must raise a particular
 * CoreInternalError case, and a few irregular inputs must still lift. The last test checks that
 * equality and hashing notice list order, absent values and the active alternative of a union.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/core_api/orvane_core.h"
#include "tests/platform/core_api/test_support.h"

namespace orvane::core_api {
namespace {

using testing::bufferOf;
using testing::bytesOf;
using testing::hexOf;

// Checks both directions against the same fixed hex, so a writer and reader that agreed on a wrong
// layout would still fail, which a plain round trip would not show.
template <typename T>
void golden(const T& value, std::string_view hex) {
  std::vector<std::uint8_t> written;
  Codec<T>::write(written, value);
  EXPECT_EQ(hexOf(written), hex);
  EXPECT_TRUE(liftValue<T>(bufferOf(hex)) == value) << hex;
}

TEST(PlatformBufferFormat, GoldenExamples) {
  // The tag byte 01 marks a present optional, then comes a four-byte big-endian byte count,
  // 00000002, and the text 6162. An absent optional is the single byte 00.
  golden(std::optional<std::string>("ab"), "01000000026162");
  golden(std::optional<std::string>(), "00");
  golden(std::vector<std::string>{"a", ""}, "00000002000000016100000000");
  // Enum and union indexes are four bytes and start at 1, so zero is never a valid case.
  // Reordering the cases would change the bytes.
  golden(SessionState::connecting, "00000002");
  golden(SessionState::needsLogin, "00000005");
  golden(ConnectionDiag{}, "0000000000");
  golden(std::vector<PeerInfo>{}, "00000000");
  golden(SelectionReceipt{{SelectionPersistence::persisted{}}, 0}, "0000000100000000");
  // Nested values follow each other without padding: union index 2, failure index 3, then the
  // record's own number 2.
  golden(
      SelectionReceipt{{SelectionPersistence::notPersisted{SelectionPersistFailure::tooLarge}}, 2},
      "000000020000000300000002");
  golden(NsGroupDiag{".", {}, false, true, 3}, "000000012e00000000000100000003");
  golden(SelectionSummary{3, false}, "0000000300");
  golden(SsoResumeCapability{true, true}, "0101");
  golden(TenantInfo{"a1", "", true}, "0000000261310000000001");
  golden(TenantChoices{7, {}}, "000000000000000700000000");
  // Here 600 is 00000258, placed between the absent optional's 00 and the final false, also 00.
  golden(PendingSecondFactor{SecondFactorOrigin::register_, std::nullopt, 600, false},
         "00000001000000025800");
  golden(SelectionMigrationChoice{SelectionMigrationChoice::importLegacy{"x"}},
         "000000020000000178");
  // The payload is itself optional: sent{8} writes index 1, tag 01 and 00000008, while the empty
  // throttled writes index 2 and tag 00.
  golden(SecondFactorCodeOutcome{SecondFactorCodeOutcome::sent{8}}, "000000010100000008");
  golden(SecondFactorCodeOutcome{SecondFactorCodeOutcome::throttled{}}, "0000000200");
  golden(
      SecondFactorConfirmation{SecondFactorConfirmation::securityKey{"r", "{}", std::nullopt, {}}},
      "000000020000000172000000027b7d0000000000");
  golden(SystemInfo{}, std::string(96, '0'));
}

TEST(PlatformBufferFormat, MalformedBuffersRaiseTheirCase) {
  using C = CoreInternalError::Case;
  struct Case {
    const char* name;
    std::function<void(CoreBuffer)> lift;
    std::string hex;
    C fault;
  };
  // Carries T as an ordinary argument, since a templated lambda has no convenient syntax for
  // explicit template arguments, and hides it behind one callable type for the table.
  auto as = []<typename T>(std::type_identity<T>) {
    return [](CoreBuffer b) { (void)liftValue<T>(b); };
  };
  // Each buffer breaks one rule. The first promises 5 bytes of text but holds 3; the last is a
  // complete Busy error with an empty message and one byte too many.
  const std::vector<Case> cases{
      {"string count past the end", as(std::type_identity<std::optional<std::string>>{}),
       "0100000005616263", C::bufferOverflow},
      {"truncated record", as(std::type_identity<SelectionReceipt>{}), "00000001000000",
       C::bufferOverflow},
      {"trailing byte", as(std::type_identity<SessionState>{}), "0000000100", C::incompleteData},
      {"optional tag 2", as(std::type_identity<std::optional<std::string>>{}), "02",
       C::unexpectedOptionalTag},
      {"enum index 0", as(std::type_identity<SessionState>{}), "00000000", C::unexpectedEnumCase},
      {"enum index past the last", as(std::type_identity<NetworkStatus>{}), "00000005",
       C::unexpectedEnumCase},
      {"union index past the last", as(std::type_identity<SecondFactorOutcome>{}), "00000008",
       C::unexpectedEnumCase},
      {"negative count", as(std::type_identity<std::vector<std::string>>{}), "ffffffff",
       C::bufferOverflow},
      {"oversized count", as(std::type_identity<std::vector<std::string>>{}), "7fffffff",
       C::bufferOverflow},
      {"error index 37", [](CoreBuffer b) { (void)liftOrvaneError(b); }, "0000002500000000",
       C::unexpectedEnumCase},
      {"error index 0", [](CoreBuffer b) { (void)liftOrvaneError(b); }, "0000000000000000",
       C::unexpectedEnumCase},
      {"error with bytes after its message", [](CoreBuffer b) { (void)liftOrvaneError(b); },
       "0000000c0000000000", C::incompleteData},
  };
  for (const auto& c : cases) {
    try {
      // Lifting has to throw. If it returns, ADD_FAILURE records the case by name and the loop
      // goes on to the next one.
      c.lift(bufferOf(c.hex));
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const CoreInternalError& e) {
      EXPECT_EQ(e.kind(), c.fault) << c.name;
    }
  }
}

TEST(PlatformBufferFormat, ReadsLenientlyWhereTheCoreIsStrict) {
  // Any non-zero byte is true, and ill-formed text is replaced rather than refused.
  EXPECT_EQ(liftValue<SsoResumeCapability>(bufferOf("0201")), (SsoResumeCapability{true, true}));
  // The byte c3 opens a two-byte sequence but 28 does not continue it, so only c3 is replaced and
  // the "(" survives.
  EXPECT_EQ(liftValue<std::optional<std::string>>(bufferOf("0100000003c32861")),
            std::optional<std::string>("\xEF\xBF\xBD(a"));
  // The cut-off sequence e2 82 yields one replacement character, not one per byte.
  EXPECT_EQ(decodeUtf8Lossy(bytesOf("61e282")), "a\xEF\xBF\xBD");
  const auto error = liftOrvaneError(bufferOf("0000000c00000002ff41"));
  EXPECT_EQ(error.kind(), OrvaneError::Case::Busy);
  // The literal is split because "A" is a hex digit and would otherwise be read as part of the
  // \xBD escape.
  EXPECT_EQ(error.message(),
            "\xEF\xBF\xBD"
            "A");
}

TEST(PlatformBufferFormat, EqualityAndHashFollowEveryFieldInOrder) {
  TunnelConfig a{"10.0.0.1/32", 1280, {"1.1.1.1", "8.8.8.8"}, {}, {}, {}};
  TunnelConfig b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<TunnelConfig>{}(a), std::hash<TunnelConfig>{}(b));
  // Swapping keeps the same elements, so only an order-aware comparison and hash can tell the two
  // records apart.
  std::swap(b.dns[0], b.dns[1]);
  EXPECT_NE(a, b);
  EXPECT_NE(std::hash<TunnelConfig>{}(a), std::hash<TunnelConfig>{}(b));
  // An absent number and a present 0 must stay distinct.
  const SecondFactorOutcome absent{SecondFactorOutcome::throttled{}};
  const SecondFactorOutcome zero{SecondFactorOutcome::throttled{0}};
  EXPECT_NE(absent, zero);
  EXPECT_NE(SecondFactorListOutcome{SecondFactorListOutcome::listed{}},
            SecondFactorListOutcome{SecondFactorListOutcome::unsupported{}});
  EXPECT_NE(OrvaneError(OrvaneError::Case::Busy, "a"), OrvaneError(OrvaneError::Case::Busy, "b"));
  // The set collapses the two errors only if both their hashes and their equality agree.
  std::unordered_set<OrvaneError, std::hash<OrvaneError>> errors{
      OrvaneError(OrvaneError::Case::Busy, "a"), OrvaneError(OrvaneError::Case::Busy, "a")};
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(OrvaneError(OrvaneError::Case::StorageMigration, "IoFailure").errorDescription(),
            "orvane::core_api::OrvaneError::StorageMigration(message: \"IoFailure\")");
}

}  // namespace
}  // namespace orvane::core_api
