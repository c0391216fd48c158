// The login client's exchanges against a scripted service: time limits on the manual clock, the
// identity-provider configuration calls, and the checks on second-factor requests and replies.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/mgmt_client/login.h"
#include "tests/core/mgmt_client/service_double.h"

namespace orvane::mgmt_client {
namespace {

using namespace test_double;
using login::SecondFactorMethod;
using namespace std::chrono_literals;

// Members are built in declaration order, so the clock and the device key must stay above the
// service and the client that take them. The client and the tests hold the same service object,
// which lets a test script answers and then read what was received. GoogleTest builds a fresh
// fixture for each test, so changed answers, counts and limits don't leak.
struct Exchanges : ::testing::Test {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  encryption::PrivateKey device = encryption::PrivateKey::generate();
  std::shared_ptr<Double> service = std::make_shared<Double>(device.public_key());
  login::Client client{service, device, clock};

  // A scripted hang waits on the same manual clock as the client's time limits, so one advance
  // moves both and pending() counts both.
  Exchanges() { service->hang_on = clock; }

  // Replaces the earlier answer for the method, so a loop can call it once per case. An answer
  // isn't used up by a call: ConfirmPicksTheSealerOfTheMethod confirms twice on one.
  void answer(const std::string& method, const google::protobuf::MessageLite& reply) {
    service->answers[method] = {reply.SerializeAsString()};
  }
  // The method must have been called before, as at() throws for an unknown name. The record is
  // returned by value and so stays the same when later calls are received.
  Received last(const std::string& method) { return service->received.at(method).back(); }
  static secret::String token(std::string_view text = "id-token") { return secret::String(text); }
};

// The message of a failed operation, "ok" on success.
template <typename T, typename E>
std::string outcome(const tl::expected<T, E>& result) {
  // Reducing a result to text lets operations with different value types share one table and one
  // comparison.
  return result ? "ok" : result.error().message();
}

using Operation = std::function<std::string(const login::Client&)>;

// Runs one call per row against a service that hangs, and checks from both sides of the limit that
// the call ends exactly there and names its own method and limit.
TEST_F(Exchanges, EveryTimedCallGivesUpAtItsOwnLimit) {
  // The request is sealed inside the callback because the server key is known only once the client
  // passes it in. It stands outside the table just to keep the rows short.
  const Operation list_tenants = [](const login::Client& c) {
    return outcome(run(c.list_my_tenants_with([&](const encryption::PublicKey& server) {
      return login::encrypt_list_my_tenants_request(server, c.private_key(), token());
    })));
  };
  struct Case {
    const char* method;
    std::chrono::seconds limit;
    Operation operation;
  } cases[] = {
      {"Authenticate", 10s, [](auto& c) { return outcome(run(c.login_or_register({}))); }},
      {"ListTenants", 10s, list_tenants},
      {"ListSecondFactors", 20s,
       [](auto& c) { return outcome(run(c.list_second_factors(token()))); }},
      {"ProveSecondFactor", 20s,
       [](auto& c) {
         return outcome(
             run(c.prove_second_factor_with(token(), SecondFactorMethod::Totp, token("1"))));
       }},
      {"ChallengeSecurityKey", 20s,
       [](auto& c) { return outcome(run(c.challenge_security_key(token()))); }},
      {"SendSecondFactorCode", 20s,
       [](auto& c) { return outcome(run(c.send_second_factor_code(token()))); }},
      {"SendVerificationEmail", 20s,
       [](auto& c) { return outcome(run(c.send_verification_email(token()))); }},
      {"StartSecondFactorEnrolment", 20s,
       [](auto& c) {
         return outcome(run(c.start_second_factor_enrolment(token(), SecondFactorMethod::Totp)));
       }},
      {"ConfirmSecondFactorEnrolment", 20s,
       [](auto& c) { return outcome(run(c.confirm_totp_enrolment(token(), token("1")))); }},
      {"GetBrowserLoginConfig", 2s,
       [](auto& c) { return outcome(run(c.get_pkce_authorization_config())); }},
      {"GetDeviceCodeConfig", 2s,
       [](auto& c) { return outcome(run(c.get_device_authorization_config())); }},
  };
  for (const auto& c : cases) {
    // The three parts are the reply, an optional refusal status and the hang flag. With the flag
    // set the call stays open, so the empty reply plays no part.
    service->answers[c.method] = {"", std::nullopt, true};
    // The operation blocks until the clock moves, and this thread is the one that moves it, so the
    // call has to run on another thread.
    auto pending = std::async(std::launch::async, [&] { return c.operation(client); });
    // The call's own hang and its timer.
    ASSERT_TRUE(clock->wait_for_pending(2)) << c.method;
    // Stops one millisecond short, at 9.999s for a 10s limit. Both waits must be registered before
    // this, since a timer set after the advance would count from the later time.
    clock->advance(c.limit - 1ms);
    EXPECT_EQ(clock->pending(), 2u) << c.method << " gave up early";
    clock->advance(1ms);
    // get() waits for the worker, so the next case starts with no call in flight. The count is in
    // whole seconds, giving for example "management ListTenants RPC timed out after 10s".
    EXPECT_EQ(pending.get(), "management " + std::string(c.method) + " RPC timed out after " +
                                 std::to_string(c.limit.count()) + "s");
  }
}

TEST_F(Exchanges, LimitBeyondTheClockMeansNoDeadline) {
  // This is the largest value the type holds, so adding it to a clock reading above zero would
  // overflow. The call must then run without a deadline instead of expiring at once.
  client.second_factor_timeout = std::chrono::nanoseconds::max();
  answer("SendSecondFactorCode", pb::SendSecondFactorCodeResponse());
  EXPECT_EQ(outcome(run(client.send_second_factor_code(token()))), "ok");
}

// Login and registration both use Authenticate, so the number of requests received shows whether
// registration was tried: one means the client stopped after the refused login, two means it went
// on to register.
TEST_F(Exchanges, RegistrationFollowsOnlyAPlainPermissionDenied) {
  using K = ClientError::Kind;
  const auto denied = rpc::Status::make(rpc::StatusCode::PermissionDenied, "register");
  // With a token, a blank or malformed setup key doesn't matter and the nil UUID is sent. Without
  // one, a blank key gives RegistrationRequired and a malformed key InvalidSetupKey. The last two
  // rows hold a valid key, so it is the status alone that stops them.
  struct Case {
    const char* setup_key;
    const char* jwt;
    rpc::StatusCode first;
    std::optional<K> error;  // none: registered
    std::string enrollment_key;
  } cases[] = {
      {" \t ", " jwt.value\n", rpc::StatusCode::PermissionDenied, std::nullopt,
       std::string(login::kNilUuid)},
      {"not-a-uuid", "jwt.value", rpc::StatusCode::PermissionDenied, std::nullopt,
       std::string(login::kNilUuid)},
      {"{67E55044-10B1-426F-9247-BB680E5FE0C8}", "", rpc::StatusCode::PermissionDenied,
       std::nullopt, "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"  ", " ", rpc::StatusCode::PermissionDenied, K::RegistrationRequired, ""},
      {"not-a-uuid", "", rpc::StatusCode::PermissionDenied, K::InvalidSetupKey, ""},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", "", rpc::StatusCode::Unauthenticated, K::Rpc, ""},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", "", rpc::StatusCode::Unavailable, K::Rpc, ""},
  };
  for (const auto& c : cases) {
    // The request counts below are per case, so records of the case before must go.
    service->received.clear();
    // A single refusal is queued: the login attempt takes it, and a registration that follows is
    // answered normally.
    service->login_refusals = {rpc::Status::make(c.first, "no")};
    login::LoginParameters parameters;
    parameters.setup_key.assign(c.setup_key);
    parameters.jwt_token.assign(c.jwt);
    // The padding shows that the account id is trimmed as well; "acct" is expected in the request.
    parameters.account_id = " acct ";
    // This local hides the outcome helper for the rest of the loop body.
    auto outcome = run(client.login_or_register(parameters));
    // Indexing makes an empty list if nothing was received, so a missing request shows up as a
    // wrong size and not as an exception.
    const auto& sent = service->received["Authenticate"];
    if (c.error) {
      ASSERT_FALSE(outcome) << c.setup_key;
      EXPECT_EQ(outcome.error().kind(), *c.error) << c.setup_key;
      EXPECT_EQ(sent.size(), 1u) << c.setup_key;
      continue;
    }
    ASSERT_TRUE(outcome) << c.setup_key << ": " << outcome.error().message();
    EXPECT_EQ(outcome->kind, login::LoginOutcome::Kind::Registered);
    ASSERT_EQ(sent.size(), 2u);
    pb::AuthenticateRequest second;
    // Index 0 is the refused login and index 1 the registration built from the parameters.
    ASSERT_TRUE(second.ParseFromString(sent[1].plaintext));
    EXPECT_EQ(second.enrollment_key(), c.enrollment_key) << c.setup_key;
    // Testing the raw text for emptiness is enough here, because the row whose token is a lone
    // space expects an error and has already left through continue.
    EXPECT_EQ(second.identity_token(), std::string(c.jwt).empty() ? "" : "jwt.value");
    EXPECT_EQ(second.account_id(), "acct");
    // The token travels inside the sealed body of this request; unlike the second-factor calls, it
    // isn't repeated as metadata.
    EXPECT_TRUE(sent[1].metadata.empty());
  }
  // Calling the builder directly with neither key nor token gives the same error without any
  // exchange.
  EXPECT_EQ(
      client.encrypt_sso_register_request(service->server.public_key(), {}, "").error().kind(),
      K::RegistrationRequired);
}

TEST_F(Exchanges, LoginReplyAndServerKeyAreChecked) {
  // The principal id may have up to 1024 bytes; one more makes the whole reply invalid. The first
  // pair spells out its type because the list takes its element type from it.
  for (auto [bytes, accepted] : {std::pair{1024, true}, {1025, false}}) {
    pb::AuthenticateResponse reply;
    reply.set_user_principal_id(std::string(static_cast<std::size_t>(bytes), 'u'));
    answer("Authenticate", reply);
    EXPECT_EQ(outcome(run(client.login_or_register({}))),
              accepted ? "ok" : "invalid encrypted LoginResponse");
  }
  // 43 characters, and a valid text of 31 bytes.
  for (auto text : {std::string(43, 'A'), std::string(40, 'A') + "AA=="}) {
    // 43 is not a multiple of four, so the first text isn't complete padded base64. The second has
    // 44 characters, or 11 groups of 3 bytes less 2 for the padding, which gives 31 and leaves its
    // length as the fault.
    service->key_text = text;
    auto key = run(client.get_server_public_key());
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().kind(), ClientError::Kind::InvalidServerKey) << text;
  }
}

// A complete block that both flows accept. Tests copy it and clear one field, so that a refusal or
// a fallback can be traced to that field.
pb::IdpClientSettings full_settings() {
  pb::IdpClientSettings s;
  s.set_oauth_client_id("client");
  s.set_oauth_client_secret("secret");
  s.set_idp_domain("idp.example");
  s.set_token_audience("audience");
  s.set_device_code_url("https://idp.example/device");
  s.set_token_url("https://idp.example/token");
  s.set_requested_scopes("openid email");
  s.set_authorize_url("https://idp.example/authorize");
  s.add_callback_urls("http://127.0.0.1:53000/");
  s.set_prefer_id_token(true);
  s.set_skip_login_prompt(true);
  s.set_prompt_options(1);
  return s;
}

TEST_F(Exchanges, ProviderConfigurationsArriveSealedAndConverted) {
  pb::BrowserLoginConfig browser;
  *browser.mutable_client_settings() = full_settings();
  answer("GetBrowserLoginConfig", browser);
  auto pkce = run(client.get_pkce_authorization_config());
  ASSERT_TRUE(pkce) << pkce.error().message();
  EXPECT_EQ(pkce->client_id.reveal(), "client");
  EXPECT_EQ(pkce->authorization_endpoint, "https://idp.example/authorize");
  EXPECT_EQ(pkce->redirect_urls, std::vector<std::string>{"http://127.0.0.1:53000/"});
  EXPECT_TRUE(pkce->use_id_token && pkce->disable_prompt_login);
  EXPECT_EQ(pkce->login_flag, 1u);
  // The field-less request seals to nonce and tag alone, and carries no token metadata.
  EXPECT_EQ(last("GetBrowserLoginConfig").sealed_bytes, 40u);
  EXPECT_TRUE(last("GetBrowserLoginConfig").metadata.empty());

  pb::DeviceCodeConfig code;
  // The kind is given as a raw number, and the conversion below still succeeds with it.
  code.set_idp_kind(static_cast<pb::IdpKind>(7));
  *code.mutable_client_settings() = full_settings();
  // Missing scopes fall back to "openid" in the device flow, whereas the browser flow refuses
  // them, as ProviderConfigurationRefusals shows.
  code.mutable_client_settings()->clear_requested_scopes();
  answer("GetDeviceCodeConfig", code);
  auto device_flow = run(client.get_device_authorization_config());
  ASSERT_TRUE(device_flow) << device_flow.error().message();
  EXPECT_EQ(device_flow->scope, "openid");
  EXPECT_EQ(device_flow->domain, "idp.example");
  EXPECT_EQ(device_flow->device_auth_endpoint, "https://idp.example/device");
  // Two configuration calls fetched the server key twice, so the key isn't kept from one call to
  // the next.
  EXPECT_EQ(service->key_calls, 2);
}

// Both flows share one settings message but need different fields: the browser flow insists on
// scopes and redirect URLs, the device flow on an audience. The full text is compared so that each
// fault names its flow and field.
TEST_F(Exchanges, ProviderConfigurationRefusals) {
  pb::BrowserLoginConfig no_scopes;
  *no_scopes.mutable_client_settings() = full_settings();
  no_scopes.mutable_client_settings()->clear_requested_scopes();
  pb::BrowserLoginConfig no_redirects;
  *no_redirects.mutable_client_settings() = full_settings();
  no_redirects.mutable_client_settings()->clear_callback_urls();
  pb::DeviceCodeConfig no_audience;
  *no_audience.mutable_client_settings() = full_settings();
  no_audience.mutable_client_settings()->clear_token_audience();
  struct Case {
    bool pkce;
    // An empty reply is a valid message with no fields, so it fails for the absent settings and
    // not in decoding. In the last row 0x0A is field 1 with wire type 2, which an enum can't have.
    std::string reply;
    std::string text;
  } cases[] = {
      {true, "", "management PKCE authorization flow response omitted provider configuration"},
      {false, "", "management device authorization flow response omitted provider configuration"},
      {true, no_scopes.SerializeAsString(),
       "invalid PKCE authorization flow provider configuration: PKCE Auth Scopes is empty"},
      {true, no_redirects.SerializeAsString(),
       "invalid PKCE authorization flow provider configuration: PKCE Redirect URLs is empty"},
      {false, no_audience.SerializeAsString(),
       "invalid device authorization flow provider configuration: Audience is empty"},
      {false, "\x0A\x01\x00",
       "invalid encrypted device authorization flow response protobuf: failed to decode "
       "DeviceCodeConfig.idp_kind: wrong wire type"},
  };
  for (const auto& c : cases) {
    service->answers[c.pkce ? "GetBrowserLoginConfig" : "GetDeviceCodeConfig"] = {c.reply};
    const auto text = c.pkce ? outcome(run(client.get_pkce_authorization_config()))
                             : outcome(run(client.get_device_authorization_config()));
    EXPECT_EQ(text, c.text);
  }
  // The second part makes the call fail with a status, so the empty reply is not looked at.
  service->answers["GetDeviceCodeConfig"] = {
      "", rpc::Status::make(rpc::StatusCode::Unavailable, "down")};
  auto refused = run(client.get_device_authorization_config());
  ASSERT_FALSE(refused);
  // A failed call is kept as a ClientError inside the configuration error, so callers can still
  // reach it. The redacted form names the status and drops the server's word "down".
  ASSERT_NE(refused.error().client_error(), nullptr);
  EXPECT_EQ(refused.error().redacted(), "management RPC failed with status Unavailable");
}

TEST_F(Exchanges, EnrolmentAndChallengeRepliesAreCheckedAtTheirEdges) {
  // One string at the 1024-byte limit and one just past it, shared by the secret, registration id
  // and relying party cases.
  const std::string k1024(1024, 'k'), k1025(1025, 'k');
  auto totp = [](std::string uri, std::string secret) {
    pb::StartSecondFactorEnrolmentResponse r;
    r.mutable_totp()->set_uri(std::move(uri));
    r.mutable_totp()->set_secret(std::move(secret));
    return r;
  };
  auto key = [](std::string id, std::string options, std::string party) {
    pb::StartSecondFactorEnrolmentResponse r;
    r.mutable_security_key()->set_registration_id(std::move(id));
    r.mutable_security_key()->set_creation_options(std::move(options));
    r.mutable_security_key()->set_relying_party_id(std::move(party));
    return r;
  };
  // The call is made for its effect: it selects the email arm with nothing in it. Without it the
  // message would equal the "no enrolment" case, which is refused.
  pb::StartSecondFactorEnrolmentResponse email;
  email.mutable_otp_email();
  struct Case {
    const char* label;
    pb::StartSecondFactorEnrolmentResponse reply;
    bool accepted;
  } cases[] = {
      {"bare otpauth uri", totp("otpauth://", "s"), true},
      {"uri 1025", totp("otpauth://" + std::string(1015, 'u'), "s"), false},
      {"foreign scheme", totp("otpauth:/x" + std::string(10, 'u'), "s"), false},
      {"secret 1024", totp("otpauth://x", k1024), true},
      {"secret 1025", totp("otpauth://x", k1025), false},
      {"no secret", totp("otpauth://x", ""), false},
      {"key", key("r", "{}", "example.com"), true},
      {"registration 1024", key(k1024, "{}", "example.com"), true},
      {"registration 1025", key(k1025, "{}", "example.com"), false},
      {"no registration", key("", "{}", "example.com"), false},
      {"party 1024", key("r", "{}", k1024), true},
      {"party 1025", key("r", "{}", k1025), false},
      {"no party", key("r", "{}", ""), false},
      {"no options", key("r", "", "example.com"), false},
      {"options not UTF-8", key("r", "\xC3", "example.com"), false},
      {"options 65536", key("r", std::string(65'536, 'o'), "example.com"), true},
      {"options 65537", key("r", std::string(65'537, 'o'), "example.com"), false},
      {"email without factors", email, true},
      {"no enrolment", pb::StartSecondFactorEnrolmentResponse(), false},
  };
  // The request asks for a security key in all rows, yet valid TOTP and email replies pass too, so
  // the reply's kind isn't matched against the requested method.
  for (const auto& c : cases) {
    answer("StartSecondFactorEnrolment", c.reply);
    auto started =
        run(client.start_second_factor_enrolment(token(), SecondFactorMethod::SecurityKey));
    EXPECT_EQ(outcome(started), c.accepted ? "ok" : "invalid encrypted second-factor response")
        << c.label;
  }
  answer("StartSecondFactorEnrolment", key("reg-1", "{\"c\":1}", "example.com"));
  auto enrolment =
      run(client.start_second_factor_enrolment(token(), SecondFactorMethod::SecurityKey));
  const auto& sk = std::get<login::SecurityKeyEnrolment>(*enrolment);
  EXPECT_EQ(sk.registration_id, "reg-1");
  EXPECT_EQ(sk.creation_options, "{\"c\":1}");
  // The registration id appears just as a presence flag and the options as a size, 7 bytes for
  // {"c":1}, while the relying party is printed in full.
  EXPECT_EQ(login::debug(*enrolment),
            "SecurityKey { registration_id_present: true, creation_options_bytes: 7, "
            "relying_party_id: \"example.com\" }");

  // A challenge reply has the same 1024-byte party limit and also needs options. In the last row
  // the party is fine, so the empty options cause the refusal.
  for (auto [party, options, accepted] : {std::tuple{std::string("rp"), std::string("{}"), true},
                                          {k1024, "{}", true},
                                          {k1025, "{}", false},
                                          {"rp", "", false}}) {
    pb::ChallengeSecurityKeyResponse challenge;
    challenge.set_relying_party_id(party);
    challenge.set_request_options(options);
    answer("ChallengeSecurityKey", challenge);
    EXPECT_EQ(outcome(run(client.challenge_security_key(token()))),
              accepted ? "ok" : "invalid encrypted second-factor response")
        << party.size();
  }
}

TEST_F(Exchanges, SealersRefuseMissingInputsBeforeEncoding) {
  const auto server = service->server.public_key();
  const auto& key = device;
  using Sealer = std::function<login::Sealed(secret::String)>;
  // Each entry fixes the other inputs to acceptable values and leaves the token open, so that one
  // loop can vary the token alone.
  const Sealer sealers[] = {
      [&](auto t) { return login::encrypt_list_second_factors_request(server, key, t); },
      [&](auto t) { return login::encrypt_challenge_security_key_request(server, key, t); },
      [&](auto t) { return login::encrypt_send_verification_email_request(server, key, t); },
      [&](auto t) { return login::encrypt_send_second_factor_code_request(server, key, t); },
      [&](auto t) {
        return login::encrypt_start_second_factor_enrolment_request(server, key, t,
                                                                    SecondFactorMethod::Totp);
      },
      [&](auto t) {
        return login::encrypt_prove_second_factor_request(server, key, t, SecondFactorMethod::Totp,
                                                          token("1"));
      },
      [&](auto t) { return login::encrypt_prove_security_key_request(server, key, t, token("a")); },
      [&](auto t) {
        return login::encrypt_confirm_totp_enrolment_request(server, key, t, token());
      },
      [&](auto t) { return login::encrypt_list_my_tenants_request(server, key, t); },
  };
  for (const auto& seal : sealers) {
    // Sealing with a good token first proves the other inputs are accepted, which leaves the empty
    // token as the cause of the refusal on the next line.
    EXPECT_TRUE(seal(token()));
    EXPECT_EQ(seal(token("")).error().kind(), ClientError::Kind::RequestBuild);
  }
  // A security key can't be proved with a typed code; that method has its own sealer, which in
  // turn refuses an empty assertion below.
  EXPECT_EQ(login::encrypt_prove_second_factor_request(server, key, token(),
                                                       SecondFactorMethod::SecurityKey, token("1"))
                .error()
                .kind(),
            ClientError::Kind::RequestBuild);
  EXPECT_EQ(
      login::encrypt_prove_security_key_request(server, key, token(), token("")).error().kind(),
      ClientError::Kind::RequestBuild);

  // An empty code is sealed as it is.
  auto sealed = login::encrypt_prove_second_factor_request(server, key, token(),
                                                           SecondFactorMethod::OtpEmail, token(""));
  ASSERT_TRUE(sealed);
  // Opening with the server's private key and the device's public key shows that the envelope was
  // sealed for this server by this device.
  auto opened = proto::open(*sealed, device.public_key(), service->server);
  ASSERT_TRUE(opened);
  pb::ProveSecondFactorRequest request;
  ASSERT_TRUE(request.ParseFromArray(opened->data(), static_cast<int>(opened->size())));
  EXPECT_EQ(request.method(), pb::SECOND_FACTOR_METHOD_OTP_EMAIL);
  EXPECT_EQ(request.code(), "");
  EXPECT_EQ(request.identity_token(), "id-token");
  // The sender key is readable on the envelope without opening it, and the protocol version is
  // left at zero.
  EXPECT_EQ(sealed->sender_key(), device.public_key().to_base64());
  EXPECT_EQ(sealed->protocol_version(), 0u);
}

TEST_F(Exchanges, ConfirmPicksTheSealerOfTheMethod) {
  pb::ConfirmSecondFactorEnrolmentResponse confirmed;
  // The repeated 3 checks that duplicates are dropped. The result keeps the order of first
  // appearance, SecurityKey then Totp, and isn't sorted by number.
  for (int v : {3, 1, 3}) confirmed.add_factors(static_cast<pb::SecondFactorMethod>(v));
  answer("ConfirmSecondFactorEnrolment", confirmed);

  // The third value is empty and the request still goes out, while an empty registration id or
  // credential is refused further down.
  login::SecurityKeyRegistration registration{
      secret::String("reg-1"), secret::String("{\"cred\":1}"), secret::String(""), {"usb", "nfc"}};
  // The token holds a space and a tilde, the two ends of printable ASCII, and must arrive
  // unchanged. The code is passed along to show that the security-key path leaves it out.
  auto factors = run(client.confirm_second_factor_enrolment_with(
      token("tok ~id"), SecondFactorMethod::SecurityKey, token("ignored"), registration));
  ASSERT_TRUE(factors) << factors.error().message();
  EXPECT_EQ(*factors, (std::vector<SecondFactorMethod>{SecondFactorMethod::SecurityKey,
                                                       SecondFactorMethod::Totp}));
  // This copy stays with the first request, while the lambda below parses the latest one afresh at
  // each use, so after the second confirmation the two differ.
  auto sent = last("ConfirmSecondFactorEnrolment");
  auto request = [&] {
    pb::ConfirmSecondFactorEnrolmentRequest r;
    r.ParseFromString(last("ConfirmSecondFactorEnrolment").plaintext);
    return r;
  };
  EXPECT_EQ(request().method(), pb::SECOND_FACTOR_METHOD_SECURITY_KEY);
  EXPECT_EQ(request().code(), "");
  EXPECT_EQ(request().registration_id(), "reg-1");
  EXPECT_EQ(request().credential(), "{\"cred\":1}");
  EXPECT_EQ(request().transports_size(), 2);
  EXPECT_EQ(request().identity_token(), "tok ~id");
  // The token is sent twice, in the sealed body and as metadata, and both must match.
  EXPECT_EQ(sent.metadata, (rpc::Metadata{{"x-id-token", "tok ~id"}}));

  // The TOTP path works with an empty registration, because it takes the code and sends no
  // registration fields.
  ASSERT_TRUE(run(client.confirm_second_factor_enrolment_with(token(), SecondFactorMethod::Totp,
                                                              token("123456"), {})));
  EXPECT_EQ(request().method(), pb::SECOND_FACTOR_METHOD_TOTP);
  EXPECT_EQ(request().code(), "123456");
  EXPECT_EQ(request().registration_id(), "");

  // Missing registration data or token: refused before anything is sent.
  const auto calls = service->received["ConfirmSecondFactorEnrolment"].size();
  // Changes copies, so each refusal starts from a complete registration and a good token and has
  // one thing missing.
  auto without = [&](auto change) {
    auto r = registration;
    auto t = token();
    change(r, t);
    return run(client.confirm_second_factor_enrolment_with(
                   std::move(t), SecondFactorMethod::SecurityKey, {}, std::move(r)))
        .error()
        .kind();
  };
  EXPECT_EQ(without([](auto& r, auto&) { r.registration_id = secret::String(""); }),
            ClientError::Kind::RequestBuild);
  EXPECT_EQ(without([](auto& r, auto&) { r.credential = secret::String(""); }),
            ClientError::Kind::RequestBuild);
  EXPECT_EQ(without([](auto&, auto& t) { t = secret::String(""); }),
            ClientError::Kind::RequestBuild);
  // The count taken before the three refusals hasn't moved, so they happened before any request
  // left.
  EXPECT_EQ(service->received["ConfirmSecondFactorEnrolment"].size(), calls);
}

}  // namespace
}  // namespace orvane::mgmt_client
