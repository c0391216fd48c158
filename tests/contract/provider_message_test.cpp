/*
 * Checks the requests sent to the provider: their JSON form, the text used for logging and the
 * rules for delivering them cold. A fixture supplies one message per case in enumeration order,
 * and several tests walk that list and compare each message with a table. Two cases,
 * proveSecondFactor and proveSecurityKey, share one wire name, so decoding has to tell them apart
 * by the method member. The refusal tests fix error kinds and paths, and also check that error
 * text never repeats what was sent.
 */
#include <map>

#include <gtest/gtest.h>

#include "contract/provider_message.h"
#include "tests/contract/fixtures.h"
#include "tests/contract/test_util.h"

namespace orvane::contract {
namespace {

using testing::BadCase;
using Kind = DecodeError::Kind;
using MessageCase = ProviderMessage::Case;

// Dereferences the result without checking it, so pass only digits that make() accepts.
SecondFactorCodeDTO code(const char* digits) {
  return *SecondFactorCodeDTO::make(digits);
}

TEST(ProviderMessage, EveryCaseRoundTripsAndHidesArguments) {
  auto messages = testing::everyMessageCase();
  // The loop and the indexed lookups after it rely on the list being complete, so a wrong size
  // stops the test here.
  ASSERT_EQ(messages.size(), ProviderMessage::kCaseCount);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    // Position in the fixture list must equal the case number. A new case therefore has to be
    // added to the fixture at the same place as in the enumeration.
    EXPECT_EQ(message.messageCase(), static_cast<MessageCase>(i));
    auto text = encodeJson(message);
    // Searching backwards from position 0 can match only at the start of the text, so this
    // requires type to be the first member written.
    EXPECT_EQ(text.rfind(std::string(R"({"type":")") + std::string(message.typeName()) + "\"", 0),
              0u)
        << text;
    auto decoded = decodeJson<ProviderMessage>(text);
    // Stops before the dereference below, which needs a decoded value.
    ASSERT_TRUE(decoded.has_value()) << text << " -> " << decoded.error().message();
    EXPECT_EQ(*decoded, message) << text;
    EXPECT_EQ(encodeJson(*decoded), text);
    EXPECT_EQ(message.description(), "ProviderMessage." + std::string(message.typeName()));
    EXPECT_EQ(message.debugDescription().find("MARKER"), std::string::npos);
  }
  // The security key proof travels as "proveSecondFactor". The two cases still have to compare
  // unequal in memory, although their type names are the same.
  EXPECT_EQ(messages[static_cast<std::size_t>(MessageCase::proveSecurityKey)].typeName(),
            "proveSecondFactor");
  EXPECT_NE(messages[static_cast<std::size_t>(MessageCase::proveSecurityKey)],
            messages[static_cast<std::size_t>(MessageCase::proveSecondFactor)]);
}

TEST(ProviderMessage, WireShapes) {
  struct Row {
    const char* input;
    const char* encoded;  // what the decoded value writes back
  };
  // Input and output differ where decoding normalises: members a case does not use are dropped, an
  // absent or null intent becomes profileRegistration, missing transports become an empty list, an
  // unlisted enrolment method becomes "unknown", and operation ids are written in upper case.
  // Members are also put into a fixed order, whatever order they arrived in.
  const Row rows[] = {
      {R"({"type":"getStatus","key":"ignored","ids":7})", R"({"type":"getStatus"})"},
      {R"({"type":"beginSsoAuth","attemptId":"a"})",
       R"({"type":"beginSsoAuth","attemptId":"a","intent":"profileRegistration"})"},
      {R"({"type":"beginSsoAuth","attemptId":"a","intent":null})",
       R"({"type":"beginSsoAuth","attemptId":"a","intent":"profileRegistration"})"},
      {R"({"type":"selectNetworks","ids":[],"append":false})",
       R"({"type":"selectNetworks","ids":[],"append":false})"},
      {R"({"type":"confirmSecurityKeyEnrolment","stepUpId":"s","attemptId":"a","registrationId":"r","credential":"{}","name":"n"})",
       R"({"type":"confirmSecurityKeyEnrolment","stepUpId":"s","attemptId":"a","registrationId":"r","credential":"{}","name":"n","transports":[]})"},
      {R"({"type":"proveSecondFactor","stepUpId":"s","attemptId":"a","method":"securityKey","code":"{\"k\":1}"})",
       R"({"type":"proveSecondFactor","stepUpId":"s","attemptId":"a","method":"securityKey","code":"{\"k\":1}"})"},
      {R"({"type":"startSecondFactorEnrolment","stepUpId":"s","attemptId":"a","method":"yubikey"})",
       R"({"type":"startSecondFactorEnrolment","stepUpId":"s","attemptId":"a","method":"unknown"})"},
      {R"({"type":"setPreSharedKey","key":"k"})", R"({"type":"setPreSharedKey","key":"k"})"},
      {R"({"type":"tenantTransitionStatus","transition":{"operationId":"00000000-0000-4000-8000-00000000000a"}})",
       R"({"type":"tenantTransitionStatus","transition":{"operationId":"00000000-0000-4000-8000-00000000000A"}})"},
      {R"({"accountId":"acct","selectionId":"7","type":"selectTenant"})",
       R"({"type":"selectTenant","selectionId":"7","accountId":"acct"})"},
      {R"({"type":"reactivateTenant","selectionId":"","accountId":"acct"})",
       R"({"type":"reactivateTenant","selectionId":"","accountId":"acct"})"},
      {R"({"type":"switchTenant","accountId":"acct","selectionId":"ignored"})",
       R"({"type":"switchTenant","accountId":"acct"})"},
  };
  for (const auto& row : rows) {
    auto message = testing::decodeOk<ProviderMessage>(row.input);
    EXPECT_EQ(encodeJson(message), row.encoded);
  }
  // Refers to the securityKey proof by its position in the table, so a row inserted above it must
  // move this index.
  EXPECT_EQ(testing::decodeOk<ProviderMessage>(rows[5].input).messageCase(),
            MessageCase::proveSecurityKey);

  // A totp proof whose code is not digits, and the method values a proof cannot use.
  auto oddProof =
      ProviderMessage::proveSecondFactor("s", "a", SecondFactorMethodDTO::securityKey, code("123"));
  // The method decides the case, not the factory that built the message: a digit code with method
  // securityKey goes out as proveSecondFactor and comes back as proveSecurityKey.
  EXPECT_EQ(testing::decodeOk<ProviderMessage>(encodeJson(oddProof)).messageCase(),
            MessageCase::proveSecurityKey);
  auto unknownProof =
      ProviderMessage::proveSecondFactor("s", "a", SecondFactorMethodDTO::unknown, code("123"));
  // An unknown method can be encoded but is refused on decoding, so this message has no round
  // trip.
  EXPECT_FALSE(decodeJson<ProviderMessage>(encodeJson(unknownProof)).has_value());
}

TEST(ProviderMessage, RefusesBadInput) {
  // An unfinished object shared by the proof rows; each of them adds the method or code and the
  // closing brace.
  const std::string prove = R"({"type":"proveSecondFactor","stepUpId":"s","attemptId":"a",)";
  // Proofs are stricter than enrolment: an unlisted method such as "sms" is refused here rather
  // than mapped to unknown. The name proveSecurityKey is not a valid type either, because that
  // case is only reachable through proveSecondFactor with method securityKey. Errors in nested
  // objects carry the full path, for example transition.operationId.
  const BadCase cases[] = {
      {R"({})", Kind::missingMember, "type"},
      {R"({"type":5})", Kind::typeMismatch, "type"},
      {R"({"type":"GetStatus"})", Kind::dataCorrupted, "type"},
      {R"({"type":"proveSecurityKey"})", Kind::dataCorrupted, "type"},
      {R"({"type":"selectNetworks","ids":["a"]})", Kind::missingMember, "append"},
      {R"({"type":"selectNetworks","ids":null,"append":true})", Kind::nullValue, "ids"},
      {R"({"type":"setLogLevel","level":3})", Kind::typeMismatch, "level"},
      {R"({"type":"beginSsoAuth","attemptId":"a","intent":"login"})", Kind::dataCorrupted,
       "intent"},
      {prove + R"("code":"123456"})", Kind::missingMember, "method"},
      {prove + R"("method":"totp","code":"{\"k\":1}"})", Kind::dataCorrupted, "code"},
      {prove + R"("method":"unknown","code":"1"})", Kind::dataCorrupted, "method"},
      {prove + R"("method":"sms","code":"1"})", Kind::dataCorrupted, "method"},
      {prove + R"("method":"securityKey","code":""})", Kind::dataCorrupted, "code"},
      {R"({"type":"commitPreferences","prefs":{"blockInbound":true}})", Kind::missingMember,
       "prefs.disableDns"},
      {R"({"type":"resolveSelectionMigration","inspectionId":"i","choice":{"type":"importLegacy"}})",
       Kind::missingMember, "choice.candidateId"},
      {R"({"type":"startTenantTransition"})", Kind::missingMember, "transition"},
      {R"({"type":"selectTenant","accountId":"a"})", Kind::missingMember, "selectionId"},
      {R"({"type":"reactivateTenant","selectionId":7,"accountId":"a"})", Kind::typeMismatch,
       "selectionId"},
      {R"({"type":"switchTenant","accountId":null})", Kind::nullValue, "accountId"},
      {R"({"type":"cancelTenantTransition","transition":{"operationId":"x"}})", Kind::dataCorrupted,
       "transition.operationId"},
  };
  for (const auto& c : cases) testing::expectRefused<ProviderMessage>(c);
  // "unknown" is a value the method type can hold, so this refusal comes from the proof's own
  // rule; the fixed wording tells it apart from an unrecognised value.
  auto unknownMethod = decodeJson<ProviderMessage>(prove + R"("method":"unknown","code":"1"})");
  EXPECT_EQ(unknownMethod.error().description, "A second factor is proved with a known method.");
}

TEST(ProviderMessage, KindVocabulary) {
  auto kinds = allCases<ProviderMessage::Kind>();
  // Guards the fixed positions read below, front, 45 and back.
  ASSERT_EQ(kinds.size(), 49u);
  EXPECT_EQ(rawValue(kinds.front()), "getStatus");
  // Later kinds are appended, so no earlier case changes its number.
  EXPECT_EQ(static_cast<int>(MessageCase::getSsoStatus), 46);
  EXPECT_EQ(rawValue(kinds[45]), "getSsoStatus");
  EXPECT_EQ(rawValue(kinds.back()), "switchTenant");
  EXPECT_EQ(enumFromRaw<ProviderMessage::Kind>("proveSecurityKey"), std::nullopt);
  // Raw names are case-sensitive: "keepalive" finds nothing, while the real name is "keepAlive".
  EXPECT_EQ(enumFromRaw<ProviderMessage::Kind>("keepalive"), std::nullopt);
  EXPECT_EQ(encodeJson(ProviderMessage::Kind::keepAlive), R"("keepAlive")");
}

TEST(DeliveryPolicy, Table) {
  // Nanoseconds in one second. The limits need 64 bits: 335 seconds is 335,000,000,000, far beyond
  // a 32-bit integer.
  constexpr std::uint64_t s = 1'000'000'000;
  // Cold-safe cases and their limits; every other case is not cold-safe.
  const std::map<MessageCase, std::uint64_t> cold = {
      {MessageCase::probeSso, 15 * s},
      {MessageCase::beginSsoAuth, 45 * s},
      {MessageCase::awaitSsoResult, 335 * s},
      {MessageCase::cancelSso, 10 * s},
      {MessageCase::listMyTenants, 45 * s},
      {MessageCase::tenantTransitionStatus, 10 * s},
      {MessageCase::cancelTenantTransition, 10 * s},
      {MessageCase::reconcileTenantTransition, 10 * s},
      {MessageCase::clearSsoSessionIfCurrent, 10 * s},
      {MessageCase::ssoSessionRemainingSeconds, 10 * s},
      {MessageCase::inspectSelectionMigration, 10 * s},
      {MessageCase::resolveSelectionMigration, 10 * s},
      {MessageCase::keepAlive, 10 * s},
      {MessageCase::getSecondFactorStepUp, 10 * s},
      {MessageCase::proveSecondFactor, 10 * s},
      {MessageCase::proveSecurityKey, 10 * s},
      {MessageCase::sendSecondFactorCode, 10 * s},
      {MessageCase::cancelSecondFactor, 10 * s},
      {MessageCase::listSecondFactors, 10 * s},
      {MessageCase::startSecondFactorEnrolment, 10 * s},
      {MessageCase::confirmTotpEnrolment, 10 * s},
      {MessageCase::confirmSecurityKeyEnrolment, 10 * s},
      {MessageCase::sendVerificationEmail, 10 * s},
      {MessageCase::challengeSecurityKey, 10 * s},
      {MessageCase::releaseSecondFactor, 10 * s},
      {MessageCase::getSsoStatus, 10 * s},
  };
  // A map silently drops a second entry with the same key, so the count catches a case listed
  // twice as well as one added or removed.
  ASSERT_EQ(cold.size(), 26u);
  for (const auto& message : testing::everyMessageCase()) {
    // A case missing from the table must report that it is not cold-safe and give no timeout. A
    // new message is therefore held to the restrictive answer until a row is added for it.
    auto row = cold.find(message.messageCase());
    bool coldSafe = row != cold.end();
    EXPECT_EQ(message.isColdSafe(), coldSafe) << message.typeName();
    EXPECT_EQ(message.coldSafeTimeoutNanoseconds(),
              coldSafe ? std::optional<std::uint64_t>(row->second) : std::nullopt)
        << message.typeName();
    // Only resolving a selection migration needs the quiescent scope; inspecting one is cold-safe
    // too but does not.
    EXPECT_EQ(message.requiresQuiescentScope(),
              message.messageCase() == MessageCase::resolveSelectionMigration);
  }
  // Ties the message's limit to the shared sign-in constant, so changing one without the other
  // fails here even if the table row is edited.
  EXPECT_EQ(ProviderMessage::beginSsoAuth("a", {}).coldSafeTimeoutNanoseconds(),
            AuthIPC::authorizationUrlTimeoutNanoseconds);
}

TEST(DeliveryPolicy, ColdDeliveryWaitsAtMostTheRequestsLimit) {
  constexpr std::uint64_t s = 1'000'000'000;
  struct Row {
    ProviderMessage message;
    std::optional<std::uint64_t> requested;
    std::optional<std::uint64_t> wait;
  };
  // The wait is the smaller of the requested time and the message's own limit: 60 s against 10 s
  // gives 10 s, and 5 s stays 5 s. With no request the limit applies. getStatus is not cold-safe,
  // so it gets no wait even when 60 s is requested.
  const Row rows[] = {
      {ProviderMessage::keepAlive(), 60 * s, 10 * s},
      {ProviderMessage::keepAlive(), 5 * s, 5 * s},
      {ProviderMessage::keepAlive(), std::nullopt, 10 * s},
      {ProviderMessage::awaitSsoResult("a"), std::nullopt, 335 * s},
      {ProviderMessage::getStatus(), 60 * s, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.message.coldDeliveryTimeoutNanoseconds(row.requested), row.wait)
        << row.message.typeName();
  }
}

TEST(ProviderMessage, RefusalsNeverQuoteTheInput) {
  const std::string prove = R"({"type":"proveSecondFactor","stepUpId":"s","attemptId":"a",)";
  // Each input puts the marker where a careless error could echo it: in a bad code, an unlisted
  // method, a value of the wrong type, JSON cut off in mid-string, an unknown type, and a name
  // next to an empty credential.
  const std::string inputs[] = {
      prove + R"("method":"totp","code":"MARKER"})",
      prove + R"("method":"MARKER","code":"1"})",
      R"({"type":"setPreSharedKey","key":["MARKER"]})",
      R"({"type":"setPreSharedKey","key":"MARKER)",
      R"({"type":"MARKER"})",
      R"({"type":"confirmSecurityKeyEnrolment","stepUpId":"s","attemptId":"a","registrationId":"r","credential":"","name":"MARKER"})",
  };
  for (const auto& input : inputs) {
    auto refused = decodeJson<ProviderMessage>(input);
    // The error may be read only after a refusal, so an accepted input has to end the test here.
    ASSERT_FALSE(refused.has_value()) << input;
    // Both the full message and the redacted form are checked, because the full one must not quote
    // input either.
    EXPECT_EQ(refused.error().message().find("MARKER"), std::string::npos);
    EXPECT_EQ(refused.error().redacted().find("MARKER"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::contract
