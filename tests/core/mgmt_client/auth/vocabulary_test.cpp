// Settings conversions, token claims, error texts, wire decoding, request bytes and the text forms
// of every record that carries a secret.
#include <gtest/gtest.h>

#include "core/mgmt_client/auth/device.h"
#include "core/mgmt_client/auth/pkce.h"
#include "tests/core/mgmt_client/auth/auth_test_util.h"

namespace orvane::mgmt_client::auth {
namespace {

using namespace test;
namespace pb = orvane::control::v1;

pb::IdpClientSettings full_settings() {
  pb::IdpClientSettings s;
  s.set_oauth_client_id("client");
  s.set_oauth_client_secret("secret");
  s.set_token_audience("aud");
  s.set_device_code_url("https://idp.test/device");
  s.set_token_url("https://idp.test/token");
  s.set_requested_scopes("openid");
  s.set_authorize_url("https://idp.test/auth");
  s.add_callback_urls("http://127.0.0.1:53000/");
  return s;
}

TEST(AuthVocabulary, ConversionsReportTheFirstEmptyItemInOrder) {
  struct Case {
    bool pkce;
    std::function<void(pb::IdpClientSettings&)> change;
    const char* outcome;
  } cases[] = {
      {true, [](auto& s) { s.clear_oauth_client_id(); s.clear_token_url(); },
       "invalid PKCE authorization flow provider configuration: Client ID is empty"},
      {true, [](auto& s) { s.clear_token_url(); }, "invalid PKCE authorization flow provider configuration: Token Endpoint is empty"},
      {true, [](auto& s) { s.clear_authorize_url(); }, "invalid PKCE authorization flow provider configuration: Authorization Endpoint is empty"},
      {true, [](auto& s) { s.clear_requested_scopes(); }, "invalid PKCE authorization flow provider configuration: PKCE Auth Scopes is empty"},
      {true, [](auto& s) { s.clear_callback_urls(); }, "invalid PKCE authorization flow provider configuration: PKCE Redirect URLs is empty"},
      {true, [](auto& s) { s.clear_callback_urls(); s.add_callback_urls(""); }, "ok"},
      {true, [](auto& s) { s.clear_token_audience(); }, "ok"},
      {true, [](auto& s) { s.set_oauth_client_id(" "); }, "ok"},
      {false, [](auto& s) { s.clear_token_audience(); s.clear_oauth_client_id(); },
       "invalid device authorization flow provider configuration: Audience is empty"},
      {false, [](auto& s) { s.clear_oauth_client_id(); }, "invalid device authorization flow provider configuration: Client ID is empty"},
      {false, [](auto& s) { s.clear_token_url(); }, "invalid device authorization flow provider configuration: Token Endpoint is empty"},
      {false, [](auto& s) { s.clear_device_code_url(); }, "invalid device authorization flow provider configuration: Device Auth Endpoint is empty"},
      {false, [](auto& s) { s.clear_requested_scopes(); }, "invalid device authorization flow provider configuration: Device Auth Scopes is empty"},
  };
  for (const auto& c : cases) {
    auto s = full_settings();
    c.change(s);
    std::string got = "ok";
    if (c.pkce) {
      auto r = PkceProviderConfig::try_from(std::move(s));
      if (!r) got = r.error().message();
    } else {
      auto r = DeviceProviderConfig::try_from(std::move(s));
      if (!r) got = r.error().message();
    }
    EXPECT_EQ(got, c.outcome);
  }
}

TEST(AuthVocabulary, OfflineAccessIsOneExactWord) {
  const std::pair<const char*, bool> cases[] = {
      {"openid\toffline_access", true},   {" offline_access ", true},
      {"openid\r\noffline_access\f", true}, {"OFFLINE_ACCESS", false},
      {"offline_accessx", false},          {"openid offline_access\v", false},
      {"", false},
  };
  for (const auto& [scope, expected] : cases) {
    PkceProviderConfig config;
    config.scope = scope;
    EXPECT_EQ(config.has_offline_access_scope(), expected) << scope;
  }
}

TEST(AuthVocabulary, JwtPayloadReaders) {
  using E = JwtValidationError;
  struct Case {
    std::string token;
    const char* audience;
    std::optional<E> error;
  } cases[] = {
      {"", "a", E::Empty},
      {"." + b64url(R"({"aud":["x","a"]})"), "a", std::nullopt},
      {jwt(R"({"aud":"a"})"), "a", std::nullopt},
      {jwt(R"({"aud":"a"})"), "A", E::AudienceMismatch},
      {"no-dots-at-all", "a", E::InvalidPayload},
      {"h." + b64url(R"({"aud":"a"})") + "=", "a", E::InvalidPayload},
      {"h." + b64url("not json"), "a", E::InvalidPayload},
      {"h." + b64url(R"({"aud":"a"} x)"), "a", E::InvalidPayload},
      {jwt(R"(["aud"])"), "a", E::MissingAudience},
      {jwt(R"({"sub":"a"})"), "a", E::MissingAudience},
      {jwt(R"({"aud":5})"), "5", E::AudienceMismatch},
      {jwt(R"({"aud":[]})"), "a", E::AudienceMismatch},
      {jwt(R"({"aud":[1,{"a":"a"},"a"]})"), "a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_jwt(c.token, c.audience);
    EXPECT_EQ(r ? std::nullopt : std::optional<E>(r.error()), c.error) << c.token;
  }
  const auto t = jwt(R"({"exp":460,"iat":100,"f":1.5,"n":-1,"s":"7","big":18446744073709551615})");
  EXPECT_EQ(numeric_claim_from_jwt(t, "exp"), 460u);
  EXPECT_EQ(numeric_claim_from_jwt(t, "big"), UINT64_MAX);
  for (const char* name : {"f", "n", "s", "missing"}) EXPECT_FALSE(numeric_claim_from_jwt(t, name));
  EXPECT_EQ(string_claim_from_jwt(t, "s"), "7");
  EXPECT_FALSE(string_claim_from_jwt(t, "exp"));

  TokenInfo a, b;
  a.id_token.assign(t);
  EXPECT_EQ(a.id_token_lifetime(), std::chrono::seconds(360));
  a.id_token.assign(jwt(R"({"exp":100,"iat":100})"));
  EXPECT_FALSE(a.id_token_lifetime());
  a.id_token.assign(jwt(R"({"sid":"","iss":"https://idp"})"));
  b.id_token.assign(jwt(R"({"sid":""})"));
  EXPECT_FALSE(a.id_token_has_sid());
  EXPECT_FALSE(a.id_token_sid_matches(b));
  EXPECT_EQ(a.issuer(), "https://idp");
  a.id_token.assign(jwt(R"({"sid":"s1"})"));
  EXPECT_FALSE(a.id_token_sid_matches(b));
  b.id_token.assign(jwt(R"({"sid":"s1"})"));
  EXPECT_TRUE(a.id_token_sid_matches(b));
}

TEST(AuthVocabulary, ErrorTextsAndTheirLogForms) {
  struct Case {
    AuthError error;
    std::string message;
    std::string redacted;
  } cases[] = {
      {AuthError::invalid_json(IdpStage::DeviceToken, {"syntax error at byte 3"}),
       "invalid IdP device token request JSON response: syntax error at byte 3",
       "invalid IdP device token request JSON response"},
      {AuthError::callback_failed(std::make_error_code(std::errc::connection_reset)),
       "PKCE loopback callback failed: Connection reset by peer", "PKCE loopback callback failed"},
      {AuthError::http_status(IdpStage::DeviceToken, 503),
       "IdP device token request returned HTTP status 503",
       "IdP device token request returned HTTP status 503"},
      {AuthError::http({true, IdpHttpErrorKind::ResponseTooLarge}),
       "IdP HTTP response exceeded its size limit", "IdP HTTP response exceeded its size limit"},
      {AuthError::callback_rejected(CallbackRejection::ProviderError),
       "PKCE callback was rejected: provider error", "PKCE callback was rejected: provider error"},
      {AuthError::jwt(JwtValidationError::AudienceMismatch),
       "selected SSO token has an invalid audience", "selected SSO token has an invalid audience"},
      {AuthError::envelope(encryption::EnvelopeError::decrypt()),
       encryption::EnvelopeError::decrypt().message(),
       "management authorization envelope failed"},
      {AuthError::invalid_config_response(AuthFlowKind::Pkce, {"BrowserLoginConfig", "", "bad"}),
       "invalid encrypted PKCE authorization flow response protobuf: failed to decode "
       "BrowserLoginConfig: bad",
       "invalid encrypted PKCE authorization flow response"},
      {AuthError::of(AuthError::Kind::FlowExpired), "SSO authorization flow expired",
       "SSO authorization flow expired"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.redacted(), c.redacted);
  }
  EXPECT_TRUE(cases[0].error.source().has_value());
  EXPECT_FALSE(cases[2].error.source().has_value());
  EXPECT_THROW(AuthError::of(AuthError::Kind::Http), std::invalid_argument);
  EXPECT_EQ(RefreshError::invalid_grant().message(), "IdP rejected the refresh credential");
}

TEST(AuthVocabulary, TokenWireDecodingIsStrictAndQuotesNoInput) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"access_token":"a","expires_in":5,"other":[1,{"x":null}]})", nullptr},
      {" {} ", nullptr},
      {R"({"access_token":"SECRET","access_token":"b"})", "duplicate field `access_token`"},
      {R"({"id_token":null})", "invalid type: null, expected a string for field `id_token`"},
      {R"({"expires_in":"SECRET"})", "invalid type: a string, expected i64 for field `expires_in`"},
      {R"({"expires_in":1.5})", "invalid type: a floating point number, expected i64 for field `expires_in`"},
      {R"("SECRET")", "invalid type: a string, expected struct PkceTokenWire"},
      {R"([1])", "invalid type: a sequence, expected struct PkceTokenWire"},
      {R"({"access_token":"SECRET"} SECRET)", "syntax error at byte 27"},
      {"", "syntax error at byte 1"},
  };
  for (const auto& c : cases) {
    auto wire = parse_pkce_token_wire(c.body);
    if (!c.error) {
      EXPECT_TRUE(wire) << c.body;
      continue;
    }
    ASSERT_FALSE(wire) << c.body;
    EXPECT_EQ(wire.error().message, c.error);
    EXPECT_EQ(wire.error().message.find("SECRET"), std::string::npos);
  }
  auto nested = std::string(100, '[') + std::string(100, ']');
  EXPECT_FALSE(parse_pkce_token_wire(nested));
  auto none = parse_pkce_token_wire("{}");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->expires_in, 0);
  EXPECT_FALSE(device::parse_authorization_wire(R"({"interval":-1})"));
  EXPECT_FALSE(device::parse_authorization_wire(R"({"device_code":"a","device_code":"a"})"));
}

TEST(AuthVocabulary, RequestBytesOnTheWire) {
  EXPECT_EQ(endpoint_authority("idp.test", std::nullopt), "idp.test");
  EXPECT_EQ(endpoint_authority("idp.test", 443), "idp.test");
  EXPECT_EQ(endpoint_authority("idp.test", 8443), "idp.test:8443");
  EXPECT_EQ(endpoint_authority("::1", 8443), "[::1]:8443");
  EXPECT_EQ(endpoint_authority("[::1]", std::nullopt), "[::1]");

  IdpRequest request;
  request.add_field("a b", "x&y");
  request.add_field("é", "*-._~");
  EXPECT_EQ(encode_form(request.form_fields).reveal(), "a+b=x%26y&%C3%A9=*-._%7E");
  request = std::move(request).with_basic_auth("user", "pa:ss word");
  const auto body = encode_form(request.form_fields);
  const auto wire = build_http1_request("/t?q=1", "idp.test", request, body.reveal());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(wire.data()), wire.size()),
            "POST /t?q=1 HTTP/1.1\r\nhost: idp.test\r\n"
            "content-type: application/x-www-form-urlencoded\r\ncontent-length: 24\r\n"
            "authorization: Basic dXNlcjpwYTpzcyB3b3Jk\r\n\r\na+b=x%26y&%C3%A9=*-._%7E");
  IdpRequest empty;
  const auto bare = build_http1_request("/", "h", empty, "");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bare.data()), bare.size()),
            "POST / HTTP/1.1\r\nhost: h\r\ncontent-type: application/x-www-form-urlencoded\r\n"
            "content-length: 0\r\n\r\n");

  secret::Bytes sink;
  std::vector<std::uint8_t> big(IDP_RESPONSE_LIMIT - 1);
  ASSERT_TRUE(append_idp_response_chunk(sink, big));
  const std::uint8_t two[2] = {1, 2};
  auto over = append_idp_response_chunk(sink, two);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), IdpHttpError::submitted(IdpHttpErrorKind::ResponseTooLarge));
  EXPECT_EQ(sink.size(), IDP_RESPONSE_LIMIT - 1);
  EXPECT_TRUE(append_idp_response_chunk(sink, {two, 1}));
}

TEST(AuthVocabulary, TextFormsNeverShowPlantedSecrets) {
  const std::string marker = "PLANTED-MARKER";
  auto settings = full_settings();
  for (auto* field : {settings.mutable_oauth_client_id(), settings.mutable_oauth_client_secret(),
                      settings.mutable_token_audience(), settings.mutable_token_url(),
                      settings.mutable_authorize_url(), settings.mutable_requested_scopes(),
                      settings.mutable_device_code_url(), settings.mutable_idp_domain()})
    *field = marker;
  auto copy = settings;
  auto pkce = PkceProviderConfig::try_from(std::move(settings));
  auto device = DeviceProviderConfig::try_from(std::move(copy));
  ASSERT_TRUE(pkce && device);
  EXPECT_EQ(pkce->debug(),
            "PkceProviderConfig { client_id: \"[redacted]\", client_secret: \"[redacted]\", "
            "audience: \"[redacted]\", token_endpoint: \"[redacted]\", authorization_endpoint: "
            "\"[redacted]\", scope: \"[redacted]\", redirect_urls: 1, use_id_token: false, "
            "disable_prompt_login: false, login_flag: 0 }");
  TokenInfo tokens;
  tokens.access_token.assign(marker);
  tokens.refresh_token.assign(marker);
  tokens.id_token.assign(marker);
  tokens.email.emplace(marker);
  IdpRequest request;
  request.endpoint.assign(marker);
  request.add_field(marker, marker);
  request.add_field("code", marker);
  request.add_field("code_verifier", marker);
  request = std::move(request).with_basic_auth(marker, marker);
  IdpResponse response = reply(200, marker);
  DeviceAuthorizationInfo info;
  info.device_code.assign(marker);
  info.user_code.assign(marker);
  PkceAuthorization authorization{*pkce, nullptr};
  const std::string forms[] = {
      pkce->debug(),     device->debug(),  tokens.debug(), request.debug(), response.debug(),
      info.debug(),      authorization.debug(),
      DeviceAuthorization{*device, nullptr}.debug(),
  };
  for (const auto& form : forms) EXPECT_EQ(form.find(marker), std::string::npos) << form;
  EXPECT_NE(request.debug().find("form_fields: 3"), std::string::npos);
  EXPECT_NE(tokens.debug().find("email: Some(\"[redacted]\")"), std::string::npos);
}

}  // namespace
}  // namespace orvane::mgmt_client::auth
