/*
 * Pins down the byte format in which values cross the foreign-function boundary. Helpers lower a
 * value to hex and lift it back, and the golden tests demand exact bytes in both directions.
 * Further tests fix the order of enum and union variants, the exact text for malformed input, and
 * the ownership and size rules of the buffers. Integers are big-endian, strings and lists start
 * with a 4-byte count, optionals with a tag byte, and variants with a 4-byte index counted from 1.
 */
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/ffi/api_codec.h"
#include "core/ffi/call.h"
#include "core/ffi/core_buffer.h"
#include "lib/secret/encoding.h"

namespace orvane::ffi {
namespace {

using namespace types;

std::vector<std::uint8_t> bytes(std::string_view hex) {
  auto decoded = secret::hex_decode(hex);
  EXPECT_TRUE(decoded.has_value()) << hex;
  return std::vector<std::uint8_t>(decoded->span().begin(), decoded->span().end());
}

// The hex text is a copy, so the buffer can be released before returning; view only looks into the
// buffer and must be used before that.
template <typename T>
std::string encode(const T& value) {
  CoreBuffer b = lower(value);
  std::string hex = secret::hex_encode(view(b));
  release_buffer(b);
  return hex;
}

// The new buffer is handed over to lift and not released here, unlike the one in encode.
template <typename T>
LiftResult<T> decode(std::string_view hex) {
  return lift<T>(copy_into_buffer(bytes(hex)));
}

// Each example crosses in both directions: the value writes exactly these bytes, and these
// bytes read back to the value.
template <typename T>
void golden(const T& value, std::string_view hex) {
  EXPECT_EQ(encode(value), hex);
  auto back = decode<T>(hex);
  // A fatal assertion leaves only this helper, so the calling test goes on to its next example.
  ASSERT_TRUE(back.has_value()) << hex << ": " << back.error().text;
  EXPECT_TRUE(*back == value) << hex;
}

TEST(BufferFormat, GoldenExamples) {
  // Tag 01, count 00000002, then the two letters 61 62. An absent value is the single byte 00.
  golden(std::optional<std::string>("ab"), "01000000026162");
  golden(std::optional<std::string>(), "00");
  // Count 2, then "a" as length 1 and 61, then the empty string as a bare length 0.
  golden(std::vector<std::string>{"a", ""}, "00000002000000016100000000");
  // Connecting is the second state and is written as 2; index 0 is not used.
  golden(SessionState::Connecting, "00000002");
  golden(IceCandidateKind::PeerReflexive, "00000003");
  golden(SessionState::NeedsLogin, "00000005");
  golden(std::string(), "00000000");
  golden(std::vector<PeerInfo>{}, "00000000");
  // Five absent optionals, one byte each.
  golden(ConnectionDiag{}, "0000000000");
  golden(SelectionReceipt{{SelectionPersistence::Persisted{}}, 0}, "0000000100000000");
  // Index 2 for NotPersisted, its payload 3 for TooLarge, then the receipt's own number 2. A
  // variant without payload, such as Persisted above, is just its index.
  golden(
      SelectionReceipt{{SelectionPersistence::NotPersisted{SelectionPersistFailure::TooLarge}}, 2},
      "000000020000000300000002");
  golden(SelectionReceipt{{SelectionPersistence::Persisted{}}, 3}, "0000000100000003");
  golden(
      SelectionReceipt{{SelectionPersistence::NotPersisted{SelectionPersistFailure::TooLarge}}, 0},
      "000000020000000300000000");
  golden(
      SelectionPersistence{SelectionPersistence::NotPersisted{SelectionPersistFailure::TooLarge}},
      "0000000200000003");
  // Reads as the string ".", an empty list, false, true and 3; a bool takes one byte.
  golden(NsGroupDiag{".", {}, false, true, 3}, "000000012e00000000000100000003");
  golden(state_namespace::SelectionSummary{3, false}, "0000000300");
  golden(auth::SsoResumeCapability{true, true}, "0101");
  golden(tenant_list::TenantInfo{"a1", "", true}, "0000000261310000000001");
  // The 7 takes eight bytes, while the list count after it takes four.
  golden(tenant_list::TenantChoices{7, {}}, "000000000000000700000000");
  // Register is 1, the absent optional is 00, 600 is 0x258 in four bytes, and false is 00.
  golden(
      step_up::PendingSecondFactor{step_up::SecondFactorOrigin::Register, std::nullopt, 600, false},
      "00000001000000025800");
  golden(
      state_namespace::SelectionMigrationChoice{
          state_namespace::SelectionMigrationChoice::ImportLegacy{"x"}},
      "000000020000000178");
  // Sent carries an optional number, so tag 01 stands between the index and the 8. Throttled
  // without a value ends in 00.
  golden(step_up::SecondFactorCodeOutcome{step_up::SecondFactorCodeOutcome::Sent{8}},
         "000000010100000008");
  golden(step_up::SecondFactorCodeOutcome{step_up::SecondFactorCodeOutcome::Throttled{}},
         "0000000200");
  // Index 2, "r", the two characters "{}" as 7b7d, an absent optional and an empty list. The last
  // two make up the five zero bytes.
  golden(step_up::SecondFactorConfirmation{step_up::SecondFactorConfirmation::SecurityKey{
             "r", "{}", std::nullopt, {}}},
         "00000002000000017200000002"
         "7b7d"
         "0000000000");
  // Twelve empty strings, each a 4-byte zero count and so eight hex digits.
  golden(SystemInfo{}, std::string(12 * 8, '0'));
  golden(TunnelConfig{"", 0, {}, {}, {}, {}, {}},
         "00000000"
         "00000000"
         "00000000"
         "00000000"
         "00000000"
         "00000000"
         "00000000");
}

// Fully populated records with a distinct value in every field, so that two fields of one type
// swapped in the declaration show up as different bytes.
TEST(BufferFormat, RecordFieldsCrossInTheirDeclaredOrder) {
  // The numbers 1 to 5 and the different letters tell apart neighbours of the same type, which
  // would otherwise swap unseen. Optional fields show their 01 tag: "k" is written without one,
  // "1" with one.
  PeerInfo peer{"k",
                "1",
                "f",
                PeerConnectionStatus::Connecting,
                PeerManagementPresenceStatus::Offline,
                {"r"},
                1,
                2,
                ActiveTransport::CustomRelay,
                IceCandidateKind::Relayed,
                IceCandidateKind::ServerReflexive,
                "l",
                "m",
                3,
                4,
                5};
  golden(peer,
         "000000016b"
         "010000000131"
         "010000000166"
         "00000002"
         "00000003"
         "000000010000000172"
         "010000000000000001"
         "010000000000000002"
         "0100000002"
         "0100000004"
         "0100000002"
         "01000000016c"
         "01000000016d"
         "010000000000000003"
         "010000000000000004"
         "010000000000000005");
  // The nested list is written in place: one entry named "d", which holds a list of its own with
  // the single string "i".
  golden(NetworkInfo{"n", "w", "p", NetworkStatus::Idle, true, {{"d", {"i"}}}},
         "000000016e"
         "0000000177"
         "010000000170"
         "00000002"
         "01"
         "00000001"
         "0000000164"
         "00000001"
         "0000000169");
  // All twelve fields are strings, so the compiler would accept any swap; only the letters in
  // sequence reveal it.
  golden(SystemInfo{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
         "0000000161"
         "0000000162"
         "0000000163"
         "0000000164"
         "0000000165"
         "0000000166"
         "0000000167"
         "0000000168"
         "0000000169"
         "000000016a"
         "000000016b"
         "000000016c");
  // The 9 takes eight bytes without a tag, and AcceptedCaseC is the third provenance, hence 3.
  golden(auth::TenantEnrolmentRequest{"o", 9, "s", "t",
                                      auth::TenantTransitionProvenance::AcceptedCaseC, "h"},
         "000000016f"
         "0000000000000009"
         "010000000173"
         "0000000174"
         "00000003"
         "010000000168");
  // The two choices are listed as 3 and then 1 on purpose: a list keeps the order it was given and
  // is not sorted by index.
  golden(
      state_namespace::SelectionMigrationInspection{
          "i",
          "a",
          "c",
          state_namespace::SelectionMigrationStatus::Conflict,
          state_namespace::SelectionRecordState::Valid,
          state_namespace::SelectionSummary{1, true},
          {{"x", {2, false}}},
          4,
          {state_namespace::SelectionMigrationChoiceKind::ResetToDeselectAll,
           state_namespace::SelectionMigrationChoiceKind::KeepCanonical}},
      "0000000169"
      "0000000161"
      "0000000163"
      "00000003"
      "00000002"
      "010000000101"
      "00000001"
      "0000000178"
      "0000000200"
      "00000004"
      "00000002"
      "00000003"
      "00000001");
  // Covers the present-but-empty cases: an optional bool holding false is 0100, and an optional
  // list without entries is 0100000000, both different from an absent 00. The signed -1 crosses as
  // ffffffff. Neighbouring numbers differ in width, with 1 in eight bytes and the 2 after it in
  // four.
  Diagnostics diagnostics{{"v"},
                          {MgmtState::BackingOff, 1, 2, SignalState::Dead, 3, 4},
                          {SessionState::NeedsLogin, 5, "p", -1, "e"},
                          HostDnsDiag{{"d"}, 6, true},
                          false,
                          std::vector<NsGroupDiag>{},
                          TenantBlockDiag{TenantBlockReason::NoActivePlan, std::nullopt}};
  golden(diagnostics,
         "0000000176"
         "0100000002"
         "010000000000000001"
         "0100000002"
         "0100000003"
         "010000000000000003"
         "010000000000000004"
         "0100000005"
         "010000000000000005"
         "010000000170"
         "01ffffffff"
         "010000000165"
         "01"
         "000000010000000164"
         "010000000000000006"
         "01"
         "0100"
         "0100000000"
         "010000000200");
}

// Walks the wire indexes 1 to count and joins the names with spaces, so one string shows both the
// order and the number of variants.
template <typename E>
std::string variants_of(std::int32_t count) {
  std::string out;
  for (std::int32_t i = 1; i <= count; ++i) {
    if (i != 1) out += ' ';
    out += variant_name(static_cast<E>(i));
  }
  return out;
}

// Cuts a qualified type name down to the part after the last "::", so a nested
// SelectionPersistence::Persisted becomes "Persisted". The types passed in must therefore be
// nested in a class or namespace.
std::string short_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, so it must go back through std::free. On failure
  // the pointer is null, the deleter is not run, and the mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> full(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 ? full.get() : type.name();
  return name.substr(name.rfind("::") + 2);
}

// Does for a union what variants_of does for an enum. U must have a std::variant member called
// value, and its alternatives are listed in declaration order.
template <typename U>
std::string alternatives_of() {
  using V = decltype(U::value);
  std::string out;
  // The fold over the comma operator runs from left to right, which keeps the names in index
  // order.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((out += (I == 0 ? "" : " ") + short_name(typeid(std::variant_alternative_t<I, V>))), ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  return out;
}

// The wire index of a variant is its declaration position: a reordering anywhere silently
// changes the meaning of every value on the other side.
TEST(BufferFormat, VariantsKeepTheirWireOrder) {
  using namespace state_namespace;
  using namespace step_up;
  // Each pair holds the order found in the declarations and the order the other side expects. A
  // new variant belongs at the end, since inserting one earlier shifts the index of those after
  // it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {variants_of<ActiveTransport>(kVariantCountActiveTransport), "Ice CustomRelay Unknown"},
      {variants_of<IceCandidateKind>(kVariantCountIceCandidateKind),
       "Host ServerReflexive PeerReflexive Relayed"},
      {variants_of<MgmtState>(kVariantCountMgmtState), "Connected BackingOff Disconnected Unknown"},
      {variants_of<NetworkStatus>(kVariantCountNetworkStatus), "Unknown Idle Connecting Connected"},
      {variants_of<PeerConnectionStatus>(kVariantCountPeerConnectionStatus),
       "Idle Connecting Connected"},
      {variants_of<PeerManagementPresenceStatus>(kVariantCountPeerManagementPresenceStatus),
       "Unknown Online Offline"},
      {variants_of<auth::RegisterOutcome>(auth::kVariantCountRegisterOutcome),
       "OrdinaryLogin InteractiveRegistration TenantSelectionRequired"},
      {variants_of<SelectionMigrationChoiceKind>(kVariantCountSelectionMigrationChoiceKind),
       "KeepCanonical ImportLegacy ResetToDeselectAll"},
      {variants_of<SelectionMigrationStatus>(kVariantCountSelectionMigrationStatus),
       "Ready AttributionRequired Conflict InvalidData"},
      {variants_of<SelectionPersistFailure>(kVariantCountSelectionPersistFailure),
       "Locked Io TooLarge NotConfigured"},
      {variants_of<SelectionRecordState>(kVariantCountSelectionRecordState),
       "Absent Valid Invalid"},
      {variants_of<SessionState>(kVariantCountSessionState),
       "Idle Connecting Connected Disconnecting NeedsLogin"},
      {variants_of<SignInAgainReason>(kVariantCountSignInAgainReason),
       "NotPending SessionInvalid Unsupported ServerFault RefusedAgain"},
      {variants_of<SignalState>(kVariantCountSignalState), "Connected Connecting Dead Unknown"},
      {variants_of<StorageMigrationReason>(kVariantCountStorageMigrationReason),
       "AmbiguousScope ConflictingRecords InvalidData StaleInspection IoFailure"},
      {variants_of<TenantBlockReason>(kVariantCountTenantBlockReason), "Suspended NoActivePlan"},
      {variants_of<auth::TenantTransitionProvenance>(auth::kVariantCountTenantTransitionProvenance),
       "InAppSwitch SilentJoin AcceptedCaseC InitialSignIn"},
      {variants_of<SecondFactorMethod>(kVariantCountSecondFactorMethod),
       "Totp OtpEmail SecurityKey"},
      {variants_of<SecondFactorOrigin>(kVariantCountSecondFactorOrigin),
       "Register TenantTransition"},
      {variants_of<SecondFactorReleaseOutcome>(kVariantCountSecondFactorReleaseOutcome),
       "Released NotPending NotReleasable"},
      {alternatives_of<SelectionMigrationChoice>(),
       "KeepCanonical ImportLegacy ResetToDeselectAll"},
      {alternatives_of<SelectionPersistence>(), "Persisted NotPersisted"},
      {alternatives_of<SecondFactorConfirmation>(), "Totp SecurityKey"},
      {alternatives_of<SecondFactorOutcome>(),
       "Registered Proved CodeInvalid Throttled MethodUnavailable Unavailable SignInAgain"},
      {alternatives_of<SecondFactorCodeOutcome>(),
       "Sent Throttled MethodUnavailable Unavailable SignInAgain"},
      {alternatives_of<SecurityKeyChallengeOutcome>(),
       "Challenged Throttled MethodUnavailable Unsupported Unavailable SignInAgain"},
      {alternatives_of<SecondFactorListOutcome>(), "Listed Unsupported Unavailable SignInAgain"},
      {alternatives_of<SecondFactorEnrolmentOutcome>(),
       "Totp SecurityKey EmailArmed AlreadySetUp EmailNotVerified LimitReached MethodUnavailable "
       "Unsupported Unavailable SignInAgain"},
      {alternatives_of<SecondFactorConfirmOutcome>(),
       "Confirmed CodeInvalid KeyRejected KeyNameTooLong Throttled MethodUnavailable Unsupported "
       "Unavailable SignInAgain"},
      {alternatives_of<VerificationEmailOutcome>(),
       "Sent EmailAlreadyVerified Throttled Unsupported Unavailable SignInAgain"},
  };
  // Uses a non-fatal check so that one run reports every list that differs.
  for (const auto& [declared, wire] : cases) EXPECT_EQ(declared, wire);
}

TEST(BufferFormat, MalformedBuffersGiveTheExactFault) {
  struct Case {
    const char* name;
    // Returns bool in place of the lifted value, so that cases for different types fit into one
    // table.
    std::function<LiftResult<bool>(std::string_view)> lift_as;
    std::string hex;
    // In UTF-8 faults the index counts from the start of the string, not of the buffer: in 01
    // 00000002 61 e2 the cut sequence begins at index 1.
    std::string fault;
  };
  // Takes the type as a std::type_identity argument, so it is deduced and the call needs no
  // explicit template syntax. Only the error of the lift is passed on; a success becomes true.
  auto as = []<typename T>(std::type_identity<T>) {
    return [](std::string_view hex) -> LiftResult<bool> {
      auto v = decode<T>(hex);
      if (!v) return tl::unexpected(v.error());
      return true;
    };
  };
  // The byte counts in the messages are what is left against what is needed. In 01 00000005 616263
  // three bytes remain for a string of five, giving 3 < 5. The sequence count 7fffffff is itself
  // valid, so the fault appears only when the first element needs a 4-byte length and 0 bytes
  // remain. Counts with the top bit set are negative and fail earlier, in the conversion.
  const std::vector<Case> cases{
      {"string count past the end", as(std::type_identity<std::optional<std::string>>{}),
       "0100000005616263", "not enough bytes remaining in buffer (3 < 5)"},
      {"truncated integer", as(std::type_identity<SelectionReceipt>{}), "00000001000000",
       "not enough bytes remaining in buffer (3 < 4)"},
      {"empty buffer for an enum", as(std::type_identity<SessionState>{}), "",
       "not enough bytes remaining in buffer (0 < 4)"},
      {"trailing byte", as(std::type_identity<SessionState>{}), "0000000100",
       "junk data left in buffer after lifting (count: 1)"},
      {"bool other than 0 or 1", as(std::type_identity<auth::SsoResumeCapability>{}), "0102",
       "unexpected byte for Boolean"},
      {"optional tag 2", as(std::type_identity<std::optional<std::string>>{}), "02",
       "unexpected tag byte for Option"},
      {"enum index 0", as(std::type_identity<SessionState>{}), "00000000",
       "Invalid SessionState enum value: 0"},
      {"enum index past the last", as(std::type_identity<NetworkStatus>{}), "00000005",
       "Invalid NetworkStatus enum value: 5"},
      {"negative enum index", as(std::type_identity<SessionState>{}), "ffffffff",
       "Invalid SessionState enum value: -1"},
      {"union index past the last", as(std::type_identity<SelectionPersistence>{}), "00000003",
       "Invalid SelectionPersistence enum value: 3"},
      {"negative string count", as(std::type_identity<std::optional<std::string>>{}), "01ffffffff",
       "out of range integral type conversion attempted"},
      {"negative sequence count", as(std::type_identity<std::vector<std::string>>{}), "80000000",
       "out of range integral type conversion attempted"},
      {"oversized sequence count", as(std::type_identity<std::vector<std::string>>{}), "7fffffff",
       "not enough bytes remaining in buffer (0 < 4)"},
      {"invalid utf-8", as(std::type_identity<std::optional<std::string>>{}), "0100000002c328",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"cut utf-8", as(std::type_identity<std::optional<std::string>>{}), "010000000261e2",
       "incomplete utf-8 byte sequence from index 1"},
      {"bad third byte", as(std::type_identity<std::optional<std::string>>{}), "0100000003e28228",
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"surrogate", as(std::type_identity<std::optional<std::string>>{}), "0100000003eda080",
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"nested record field", as(std::type_identity<std::vector<NetworkInfo>>{}),
       "00000001"
       "00000000"
       "00000000"
       "00"
       "00000007",
       "Invalid NetworkStatus enum value: 7"},
  };
  // A case that is wrongly accepted ends the test, because there would be no error text to
  // compare.
  for (const auto& c : cases) {
    auto result = c.lift_as(c.hex);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text, c.fault) << c.name;
  }
}

TEST(BufferFormat, WholeStringArgumentsAreRawCheckedUtf8) {
  // A string passed as a whole argument has no length prefix; the buffer's own length marks its
  // end, so 6162 is all of "ab".
  auto ok = lift_string(copy_into_buffer(bytes("6162")));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "ab");
  // Zero bytes are a valid argument and not a missing one.
  EXPECT_TRUE(lift_string(empty_buffer()).has_value());
  // 61 is fine and ff can never start a sequence, so the fault is at index 1.
  auto bad = lift_string(copy_into_buffer(bytes("61ff")));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(BufferFormat, PlainArgumentsFailInTheExportedFrameWithTheirName) {
  EXPECT_TRUE(lift_bool("enabled", 1));
  EXPECT_FALSE(lift_bool("enabled", 0));
  CallStatus status{};
  // The failed conversion must not leave exported as an exception; it arrives as a status code
  // with the message in error_buf.
  exported(&status, [] { return lift_bool("enabled", 2); });
  ASSERT_EQ(status.code, ORVANE_CALL_UNEXPECTED_ERROR);
  // Built from pointer and length, since the text in the buffer is not taken to end in a zero
  // byte.
  std::string message(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.len);
  EXPECT_EQ(message, "Failed to convert arg 'enabled':\nunexpected byte for Boolean");
  release_buffer(status.error_buf);
  // Clears the status before its second use, as it still points to the buffer just released.
  status = {};
  // An ordinary exception is reported by a fixed text, so its own message stays on this side.
  exported(&status, []() -> int { throw std::runtime_error("payload that must not cross"); });
  message.assign(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.len);
  EXPECT_EQ(message, "Unknown panic!");
  release_buffer(status.error_buf);
}

TEST(BufferFormat, BufferInvariantsAreChecked) {
  // A null pointer is refused when the buffer claims capacity, and so is a length above the
  // capacity. The second buffer points at a local variable, so the check has to throw before any
  // memory is freed.
  EXPECT_THROW(release_buffer(CoreBuffer{4, 0, nullptr}), Panic);
  std::uint8_t byte = 0;
  EXPECT_THROW(release_buffer(CoreBuffer{1, 2, &byte}), Panic);
  // Results always carry a non-null pointer, also when empty.
  CoreBuffer empty = lower(std::vector<PeerInfo>{});
  EXPECT_NE(empty.data, nullptr);
  release_buffer(empty);
  // The one-byte buffer is handed over to reserve_buffer, and only the returned one is released.
  // The 100 bytes are room beyond the current content, not a total, and the content must survive
  // the growth.
  CoreBuffer grown = reserve_buffer(copy_into_buffer(bytes("01")), 100);
  EXPECT_GE(grown.capacity - grown.len, 100u);
  EXPECT_EQ(secret::hex_encode(view(grown)), "01");
  release_buffer(grown);
}

}  // namespace
}  // namespace orvane::ffi
