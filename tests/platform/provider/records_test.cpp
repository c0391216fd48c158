/*
 * Checks the provider's small value types one by one, with no running provider: selection records
 * and their JSON, second-factor outcomes and their wire names, the error to code and message
 * mapping, bundle identifiers, and the choice of hostname. Inputs go straight into static
 * functions, encoders and comparisons, and the results are compared exactly. The tests share no
 * state, so their order does not matter. The JSON and code strings are wire text, so a changed
 * expectation here means a changed protocol.
 */
#include <gtest/gtest.h>

#include "platform/provider/core/errors.h"
#include "platform/provider/core/selection_records.h"
#include "platform/provider/core/step_up.h"
#include "platform/provider/core/tunnel_identity.h"

namespace orvane::provider {
namespace {

// A revision has one accepted spelling: plain ASCII digits without a sign, white space or leading
// zero, within 64 bits. 18446744073709551615 is the largest value that fits; one more gives no
// value instead of wrapping round to 0.
TEST(SelectionRecords, ParseRevision) {
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"007", std::nullopt},
      {"00", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {"42", 42},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(SelectionRequestContext::parseRevision(text), expected) << text;
  }
}

// What counts is an IPv6 address with the prefix written exactly as /0. The address bits may be
// set, as in 2001:db8::/0, but a zone such as %en0, a prefix of 00 or a second slash disqualifies
// the text.
TEST(SelectionRecords, IPv6Default) {
  for (const char* yes : {"::/0", "2001:db8::/0"}) EXPECT_TRUE(GatewayRouteClass::isIPv6Default(yes)) << yes;
  for (const char* no : {"::/00", "::/0/0", "::", "0.0.0.0/0", "/0", "fe80::1%en0/0"}) {
    EXPECT_FALSE(GatewayRouteClass::isIPv6Default(no)) << no;
  }
}

// Selection records write a missing value as an explicit null, yet a reader also takes a member
// that is left out. The encoded text is compared whole, so member order counts too.
TEST(SelectionRecords, AbsentOptionalsAreWrittenAsNull) {
  SelectionOperation op{"op", "owner", "3", "settled", "applied", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(encodeSelectionJson(op),
            R"({"operationId":"op","ownerToken":"owner","revision":"3","state":"settled","outcome":"applied",)"
            R"("errorCode":null,"message":null,"receipt":null})");
  // Apart from the revision these are the defaults: protocol version 1, no owner and no gateway.
  SelectionMetadata meta;
  meta.revision = "0";
  EXPECT_EQ(encodeSelectionJson(meta),
            R"({"protocolVersion":1,"ownerToken":null,"revision":"0","gatewayAvailable":false,)"
            R"("unavailableReason":null,"operation":null})");
  // errorCode, message and receipt are left out of this text and still decode to the same empty
  // optionals that op holds.
  auto decoded = decodeSelectionJson<SelectionOperation>(
      R"({"operationId":"op","ownerToken":"owner","revision":"3","state":"settled","outcome":"applied"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, op);
  auto meta2 = decodeSelectionJson<SelectionMetadata>(encodeSelectionJson(meta));
  ASSERT_TRUE(meta2);
  EXPECT_EQ(*meta2, meta);
}

// Decoding checks the presence and type of members and the exact spelling of interaction, but not
// the revision's digits: "x" passes here and is left for parseRevision to refuse, while the number
// 1 fails for not being a string.
TEST(SelectionRecords, ContextDecoding) {
  std::vector<std::pair<std::string, bool>> cases{
      {R"({"operationId":"a","ownerToken":"o","revision":"1","interaction":"generic"})", true},
      {R"({"operationId":"a","ownerToken":"o","revision":"x","interaction":"replaceGateway"})", true},
      {R"({"operationId":"a","ownerToken":"o","revision":"1"})", false},
      {R"({"operationId":"a","ownerToken":"o","revision":"1","interaction":"Generic"})", false},
      {R"({"operationId":"a","ownerToken":"o","revision":1,"interaction":"generic"})", false},
      {R"({"operationId":null,"ownerToken":"o","revision":"1","interaction":"generic"})", false},
  };
  for (const auto& [text, ok] : cases) {
    EXPECT_EQ(decodeSelectionJson<SelectionRequestContext>(text).has_value(), ok) << text;
  }
}

// The order of the selected ids and the append flag are both part of a mutation's identity, so the
// same ids in another order make a different mutation.
TEST(SelectionRecords, EqualityIsCanonicalAndOrdered) {
  NetworkMutation ab{NetworkMutation::Select{{"a", "b"}, false}};
  NetworkMutation ba{NetworkMutation::Select{{"b", "a"}, false}};
  NetworkMutation abAppend{NetworkMutation::Select{{"a", "b"}, true}};
  EXPECT_FALSE(ab == ba);
  EXPECT_FALSE(ab == abAppend);
  // "é" precomposed and decomposed are one text.
  SelectionRequestContext nfc{"caf\xc3\xa9", "o", "1", SelectionInteraction::generic};
  // The bytes differ: c3 a9 is U+00E9, while e followed by cc 81 is U+0065 with the combining
  // accent U+0301. Comparing bytes would call these two requests different.
  SelectionRequestContext nfd{"cafe\xcc\x81", "o", "1", SelectionInteraction::generic};
  EXPECT_EQ(nfc, nfd);
}

TEST(StepUpRecords, WireNamesAndParsers) {
  using namespace outcome;
  // The outcomes with a payload come first, then the bare Plain values. The name depends on the
  // alternative alone, so empty or arbitrary payloads serve here.
  std::vector<std::pair<SecondFactorAttemptOutcome, std::string>> cases{
      {{Sent{4}}, "sent"},
      {{Throttled{}}, "throttled"},
      {{SignInAgain{"whatever"}}, "signInAgain"},
      {{Listed{}}, "listed"},
      {{TotpSetup{"otpauth://x", "s"}}, "totpSetup"},
      {{KeyRegistration{}}, "keyRegistration"},
      {{EmailArmed{}}, "emailArmed"},
      {{Confirmed{}}, "confirmed"},
      {{VerificationSent{}}, "verificationSent"},
      {{KeyChallenge{}}, "keyChallenge"},
      {{Plain::proved}, "proved"},
      {{Plain::codeInvalid}, "codeInvalid"},
      {{Plain::methodUnavailable}, "methodUnavailable"},
      {{Plain::unavailable}, "unavailable"},
      {{Plain::busy}, "busy"},
      {{Plain::alreadySetUp}, "alreadySetUp"},
      {{Plain::emailNotVerified}, "emailNotVerified"},
      {{Plain::limitReached}, "limitReached"},
      {{Plain::unsupported}, "unsupported"},
      {{Plain::keyRejected}, "keyRejected"},
      {{Plain::keyNameTooLong}, "keyNameTooLong"},
      {{Plain::emailAlreadyVerified}, "emailAlreadyVerified"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(value.wireName(), name);
  // Both parsers match the whole text exactly: another letter case or a trailing space gives no
  // value.
  EXPECT_EQ(parseSecondFactorMethod("totp"), SecondFactorMethod::totp);
  EXPECT_EQ(parseSecondFactorMethod("TOTP"), std::nullopt);
  EXPECT_EQ(SecondFactorRelease::fromRaw("notReleasable"), SecondFactorRelease::Outcome::notReleasable);
  EXPECT_EQ(SecondFactorRelease::fromRaw("notReleasable "), std::nullopt);
  // An attempt without an outcome must not equal one that is proved. The extra parentheses keep
  // the commas inside the braces from splitting the macro's arguments.
  EXPECT_NE((SecondFactorAttempt{"a", std::nullopt}), (SecondFactorAttempt{"a", SecondFactorAttemptOutcome{Plain::proved}}));
}

// A core error passes its own code and message through. An adapter error takes its code from its
// kind, and its message from a fixed text for noActiveTenant and busy but from the given detail
// for notImplemented. Other errors share the code Engine.
TEST(Errors, CodeAndMessage) {
  EXPECT_EQ(errorCodeAndMessage(CoreError{"SessionExpired", "gone"}), (CodeAndMessage{"SessionExpired", "gone"}));
  EXPECT_EQ(errorCodeAndMessage(CoreAdapterError{CoreAdapterError::Kind::noActiveTenant, {}}),
            (CodeAndMessage{"NoActiveTenant", "No tenant is currently active."}));
  EXPECT_EQ(errorCodeAndMessage(CoreAdapterError{CoreAdapterError::Kind::busy, {}}).message,
            "The datapath is still owned; disconnect before rewriting saved selections.");
  EXPECT_EQ(errorCodeAndMessage(CoreAdapterError{CoreAdapterError::Kind::notImplemented, "x"}),
            (CodeAndMessage{"NotImplemented", "x"}));
  EXPECT_EQ(errorCodeAndMessage(OtherError{"d"}), (CodeAndMessage{"Engine", "d"}));
}

TEST(TunnelIdentity, BundleIdentifiers) {
  EXPECT_TRUE(TunnelIdentity::bundleID().ends_with(".tunnel"));
  EXPECT_EQ(TunnelIdentity::hostBundleID() + ".tunnel", TunnelIdentity::bundleID());
  EXPECT_EQ(TunnelIdentity::configurationID(), TunnelIdentity::hostBundleID() + ".network-extension");
}

TEST(HostnameSync, ChoosesAndInstalls) {
  EXPECT_EQ(HostnameSync::firstLabel("mac-17.local"), "mac-17");
  // The empty label before the dot is skipped, so the result is "local" and not an empty name.
  EXPECT_EQ(HostnameSync::firstLabel(".local"), "local");
  EXPECT_EQ(HostnameSync::firstLabel("   "), std::nullopt);
  // A no-break space and a line separator are white space too.
  EXPECT_EQ(HostnameSync::trim("\xc2\xa0 Desk\xe2\x80\xa8\n"), "Desk");
  EXPECT_EQ(HostnameSync::trim("caf\xc3\xa9"), "caf\xc3\xa9");
  std::vector<std::string> installed;
  // Builds the name sources in the order computer name, a middle source that has nothing, host
  // name, and last the installer. The two names are captured by value because the returned
  // functions outlive this call's parameters.
  auto sources = [&](std::optional<std::string> computer, std::optional<std::string> host, bool failing = false) {
    return HostnameSync::Sources{[computer] { return computer; }, [] { return std::optional<std::string>(); },
                                 [host] { return host; },
                                 [&installed, failing](const std::string& name) -> std::optional<std::string> {
                                   // Recorded before the failure is returned, so a refused
                                   // installation also shows in the list.
                                   installed.push_back(name);
                                   if (failing) return std::string("refused");
                                   return std::nullopt;
                                 }};
  };
  EXPECT_EQ(HostnameSync::sync(std::string("  Desk 1 \n"), sources("Mac", "h.local")), "Desk 1");
  // A blank given name counts as none, so the computer name is next, trimmed as well.
  EXPECT_EQ(HostnameSync::sync(std::string("   "), sources(" Mac ", "h.local")), "Mac");
  EXPECT_EQ(HostnameSync::sync(std::nullopt, sources(std::nullopt, "build-7.local")), "build-7");
  // The installer refuses, yet the chosen name is still returned.
  EXPECT_EQ(HostnameSync::sync(std::nullopt, sources(std::nullopt, "build-7.local", true)), "build-7");
  EXPECT_EQ(HostnameSync::sync(std::nullopt, sources(std::nullopt, " ")), std::nullopt);
  // Five calls but four installations: the call that found no usable name installed nothing.
  EXPECT_EQ(installed, (std::vector<std::string>{"Desk 1", "Mac", "build-7", "build-7"}));
}

}  // namespace
}  // namespace orvane::provider
