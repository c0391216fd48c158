// Sign-in against real peers: the fake management service hands out provider configurations
// naming npm oidc-provider (HTTPS with a test CA); the test plays the browser by following the
// URL given to `open_url`, and the user by approving the code given to `show_device_code`.
// Refresh tokens rotate, so reusing one gives a real "invalid_grant".
#include <unistd.h>

#include <thread>

#include "core/auth/resume.h"
#include "lib/url/url.h"
#include "tests/core/auth/auth_fixture.h"
#include "tests/core/mgmt_client/auth/auth_test_util.h"
#include "tests/support/free_port.h"
#include "tests/support/idp/idp_peers.h"

namespace orvane::auth::test {
namespace {

using C = OrvaneError::Case;

class SignIn : public FacadeFixture {
 protected:
  static void SetUpTestSuite() {
    exact_hold = new support::ReservedPort();
    auto started = support::idp::OidcIdp::start(
        {{"orvane", "", {"http://127.0.0.1/callback"}},
         {"orvane-exact", "", {exact_redirect()}, /*exact_ports=*/true}});
    if (!started) GTEST_SKIP() << started.error();
    idp = std::move(*started).release();
    auto scripted = support::idp::ScriptedHttps::start();
    if (scripted) silent = std::move(*scripted).release();
  }
  static void TearDownTestSuite() {
    delete idp;
    delete silent;
    delete exact_hold;
    idp = nullptr;
    silent = nullptr;
    exact_hold = nullptr;
  }
  static inline support::idp::OidcIdp* idp = nullptr;
  static inline support::idp::ScriptedHttps* silent = nullptr;
  // The one redirect the client "orvane-exact" may use, port and all; held for the suite.
  static inline support::ReservedPort* exact_hold = nullptr;
  static std::string exact_redirect() {
    return "http://127.0.0.1:" + std::to_string(exact_hold->port()) + "/callback";
  }

  void SetUp() override {
    if (!idp) GTEST_SKIP() << "oidc-provider did not start";
    extra_roots = idp->ca_pem() + (silent ? silent->ca_pem() : "");
    write_config();
    redirect_port = redirect_hold.port();
    browser_config();
    device_config();
    mgmt.on("Authenticate", [this](mgmt_test::Exchange& e) {
      auto sent = e.request<pb::AuthenticateRequest>();
      std::lock_guard lock(mutex);
      if (sent.identity_token().empty()) {
        if (!registered) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "unknown device");
      } else if (register_refusal) {
        return *register_refusal;
      } else {
        registered = true;
      }
      pb::AuthenticateResponse reply;
      reply.set_user_principal_id("user-1");
      e.reply(reply);
      return grpc::Status::OK;
    });
    callbacks->on_open = [this](const std::string& url) {
      if (url.rfind(idp->authorization_endpoint(), 0) != 0) return;
      std::lock_guard lock(mutex);
      pages.push_back(std::async(std::launch::async, [url] { return idp->browse(url); }));
    };
    callbacks->on_code = [this](const std::string&, const std::string& code) {
      // The user enters the code a moment later.
      std::lock_guard lock(mutex);
      approvals.push_back(std::async(std::launch::async, [code] { idp->approve_device(code); }));
    };
  }
  void TearDown() override {
    std::lock_guard lock(mutex);
    for (auto& page : pages) page.wait();
    for (auto& approval : approvals) approval.wait();
  }

  // `exact`: the client whose provider takes its redirect only as registered.
  void browser_config(std::string token_url = "", bool exact = false) {
    const std::string token = token_url.empty() ? idp->token_endpoint() : token_url;
    const std::string redirect =
        exact ? exact_redirect()
              : "http://127.0.0.1:" + std::to_string(redirect_port) + "/callback";
    const std::string id = exact ? "orvane-exact" : "orvane";
    mgmt.on("GetBrowserLoginConfig", [token, redirect, id, this](mgmt_test::Exchange& e) {
      if (!browser_offered) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no");
      pb::BrowserLoginConfig reply;
      auto* s = reply.mutable_client_settings();
      s->set_oauth_client_id(id);
      s->set_token_audience("orvane");
      s->set_token_url(token);
      s->set_authorize_url(idp->authorization_endpoint());
      s->set_requested_scopes("openid email offline_access");
      s->add_callback_urls(redirect);
      s->set_prefer_id_token(true);
      e.reply(reply);
      return grpc::Status::OK;
    });
  }
  void device_config() {
    mgmt.on("GetDeviceCodeConfig", [](mgmt_test::Exchange& e) {
      pb::DeviceCodeConfig reply;
      auto* s = reply.mutable_client_settings();
      s->set_oauth_client_id("orvane");
      s->set_token_audience("orvane");
      s->set_device_code_url(idp->device_endpoint());
      s->set_token_url(idp->token_endpoint());
      s->set_requested_scopes("openid");
      s->set_prefer_id_token(true);
      e.reply(reply);
      return grpc::Status::OK;
    });
  }

  std::shared_ptr<AuthClient> registered_client() {
    auto client = make_client();
    auto outcome = run(client->register_with_outcome("", {}));
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().display());
    if (outcome) {
      EXPECT_EQ(*outcome, RegisterOutcome::InteractiveRegistration);
    }
    return client;
  }

  std::mutex mutex;
  std::vector<std::future<support::CommandResult>> pages;
  std::vector<std::future<void>> approvals;
  bool registered = false;
  bool browser_offered = true;
  std::optional<grpc::Status> register_refusal;
  // Held for the test, so no parallel test's listener takes the sign-in's redirect port.
  support::ReservedPort redirect_hold;
  std::uint16_t redirect_port = 0;
};

TEST_F(SignIn, BrowserRegistrationCommitsTheIdentityAndOwner) {
  const std::string before = read_config();
  auto client = registered_client();
  ASSERT_TRUE(client);
  ASSERT_EQ(callbacks->opened().size(), 1u);
  EXPECT_TRUE(callbacks->errors().empty());
  // The commit added the key and the owner and kept every other member as it was.
  const auto doc = nlohmann::ordered_json::parse(read_config());
  const auto original = nlohmann::ordered_json::parse(before);
  EXPECT_EQ(doc["WgIface"], original["WgIface"]);
  EXPECT_EQ(doc["CustomDNSAddress"], original["CustomDNSAddress"]);
  EXPECT_EQ(doc["ManagementURL"], original["ManagementURL"]);
  EXPECT_EQ(doc["PrivateKey"], std::string(client->pending_identity()->private_key.reveal()));
  EXPECT_EQ(doc["OwnerPrincipalDigest"], *principal::owner_digest(authority(), "user-1"));
  // The Register carried the ID token beside the sealed request.
  auto last = mgmt.exchanges("Authenticate").back();
  EXPECT_FALSE(last.request<pb::AuthenticateRequest>().identity_token().empty());
  EXPECT_TRUE(client->sso_session_remaining_seconds().has_value());
  EXPECT_EQ(client->sso_resume_capability(), (SsoResumeCapability{true, true}));

  // A new facade over the stored identity logs in without a browser.
  EXPECT_EQ(run(make_client()->register_with_outcome("", {})).value(), RegisterOutcome::OrdinaryLogin);
  EXPECT_EQ(callbacks->opened().size(), 1u);
}

// The organization's redirect port held by another user's program: the browser sign-in takes a
// free port, and completes where the provider takes loopback redirects on any port.
TEST_F(SignIn, AHeldRedirectPortGivesWayToAFreeOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  auto holder = mgmt_client::auth::test::hold_port_elsewhere({"127.0.0.1", 65534}, redirect_port);
  ASSERT_TRUE(holder);
  auto client = registered_client();
  ASSERT_EQ(callbacks->opened().size(), 1u);
  EXPECT_TRUE(callbacks->codes().empty());
  auto opened = url::Url::parse(callbacks->opened()[0]).value();
  std::string redirect;
  for (auto& [k, v] : url::form_urlencoded_parse(opened.query().value_or("")))
    if (k == "redirect_uri") redirect = v;
  auto used = url::Url::parse(redirect).value();
  EXPECT_NE(used.port(), redirect_port);
  EXPECT_EQ(used.hostname(), "127.0.0.1");
  EXPECT_EQ(used.pathname(), "/callback");
  EXPECT_TRUE(client->sso_session_remaining_seconds().has_value());
}

// Held, and the provider takes the redirect only as registered: where the organization offers
// only the browser sign-in, a sign-in by either way in (the picker's, a registration) fails at
// once with an error naming the port and its holder (user, program, pid), not with the refusal
// of a device sign-in the organization does not offer; no browser is opened.
TEST_F(SignIn, AHeldRedirectPortTheProviderWillNotReplaceNamesItsHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  auto holder =
      mgmt_client::auth::test::hold_port_elsewhere({"127.0.0.1", 65534}, exact_hold->port());
  ASSERT_TRUE(holder);
  browser_config("", /*exact=*/true);
  mgmt.on("GetDeviceCodeConfig", [](mgmt_test::Exchange&) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no device flow");
  });
  auto client = make_client();
  const std::string named = "another program holds port " + std::to_string(exact_hold->port()) +
                            " on 127.0.0.1 (uid 65534, program \"port-holder\", pid " +
                            std::to_string(holder->pid()) + ")";
  auto check = [&](const Result<void>& outcome, const char* way) {
    SCOPED_TRACE(way);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), C::Platform);
    const auto text = outcome.error().display();
    EXPECT_NE(text.find(named), std::string::npos) << text;
    EXPECT_NE(text.find("the identity provider refuses the answer on any other port"),
              std::string::npos)
        << text;
  };
  auto picked = run(client->authenticate_sso());
  check(picked ? Result<void>() : tl::unexpected(picked.error()), "the picker's sign-in");
  auto registered = run(client->register_with_outcome("", {}));
  check(registered ? Result<void>() : tl::unexpected(registered.error()), "a registration");
  EXPECT_TRUE(callbacks->opened().empty());
  EXPECT_GE(mgmt.calls("GetDeviceCodeConfig"), 2);
  EXPECT_FALSE(client->sso_session_remaining_seconds().has_value());
}

// Held, refused on another port, and the organization offers the device sign-in: that one runs.
TEST_F(SignIn, DeviceFallbackWhenTheRedirectPortIsTaken) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), exact_hold->port()});
  browser_config("", /*exact=*/true);
  // The device grant polls every 5 s: this test runs on the real clock.
  auto client = make_client({}, async::SystemClock::shared());
  auto outcome = run(client->register_with_outcome("", {}));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, RegisterOutcome::InteractiveRegistration);
  ASSERT_EQ(callbacks->codes().size(), 1u);
  // open_url follows show_device_code with the complete verification address.
  ASSERT_EQ(callbacks->opened().size(), 1u);
  EXPECT_NE(callbacks->opened()[0].find(callbacks->codes()[0].second.substr(0, 2)), std::string::npos);
  // The browser configuration was fetched, so the capture still ran with it.
  EXPECT_TRUE(client->sso_resume_capability().scope_has_offline_access);
}

// Two browser sign-ins on one redirect port, the second right after the first answered its
// callback: the port must bind again (a fallback to the device grant would wait on the manual
// clock for ever).
TEST_F(SignIn, TwoMembershipsAskForATenantSelection) {
  register_refusal = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "choose a tenant");
  serve_tenants({{"acct-a", "alpha"}, {"acct-b", "beta"}}, "user-1");
  auto client = make_client();
  auto outcome = run(client->register_device("", {}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), C::TenantSelectionRequired);
  ASSERT_EQ(callbacks->errors().size(), 1u);
  EXPECT_EQ(callbacks->errors()[0].kind(), C::TenantSelectionRequired);
  // The session stays on this instance for the listing.
  EXPECT_TRUE(client->sso_session_remaining_seconds().has_value());
  auto store = store::TenantStore::open((dir / "store").string(), (dir / "state").string()).value();
  EXPECT_EQ(run(client->list_my_tenants(store)).value().tenants.size(), 2u);

  // One membership: the refusal stands and the session goes.
  serve_tenants({{"acct-a", "alpha"}}, "user-1");
  auto single = make_client();
  EXPECT_EQ(run(single->register_with_outcome("", {})).error().kind(), C::Authentication);
  EXPECT_FALSE(single->sso_session_remaining_seconds().has_value());
  EXPECT_EQ(callbacks->opened().size(), 2u);
  EXPECT_TRUE(callbacks->codes().empty());
}

TEST_F(SignIn, ProbeAndPickerSignIn) {
  auto client = make_client();
  EXPECT_TRUE(run(client->probe_sso()).value());
  browser_offered = false;
  EXPECT_TRUE(run(client->probe_sso()).value());  // the device flow is offered
  mgmt.on("GetDeviceCodeConfig", [](mgmt_test::Exchange&) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no");
  });
  EXPECT_FALSE(run(client->probe_sso()).value());
  EXPECT_TRUE(callbacks->errors().empty());
  browser_offered = true;
  auto identity = run(client->authenticate_sso());
  ASSERT_TRUE(identity) << identity.error().display();
  EXPECT_EQ(identity->email, "user-1@example.test");
  EXPECT_TRUE(client->sso_session_remaining_seconds().has_value());
}

TEST_F(SignIn, RestoreOnAFreshFacadeAndTheOldCredentialAfterwards) {
  auto first = registered_client();
  ASSERT_TRUE(first);
  const auto profile = profile::OrvaneProfile::open(config_path).value();
  auto exported = first->export_sso_resume_credential(profile);
  ASSERT_TRUE(exported && *exported);
  const secret::Bytes old_bytes = (**exported)->bytes();
  const std::string text(reinterpret_cast<const char*>(old_bytes.data()), old_bytes.size());
  EXPECT_EQ(text.rfind("{\"version\":1,", 0), 0u);

  auto fresh = make_client();
  EXPECT_FALSE(fresh->sso_session_remaining_seconds());
  auto credential = SsoResumeCredential::from_bytes(old_bytes.span()).value();
  auto prepared = run(fresh->prepare_sso_restore(credential));
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_FALSE(fresh->sso_session_remaining_seconds());  // held back until the commit
  auto replacement = (*prepared)->replacement_credential();
  EXPECT_FALSE(replacement->bytes() == old_bytes);  // the rotated refresh token
  ASSERT_TRUE((*prepared)->commit());
  EXPECT_TRUE(fresh->sso_session_remaining_seconds().has_value());
  EXPECT_EQ((*prepared)->commit().error().kind(), C::SsoResumeBindingMismatch);
  (*prepared)->abort();

  // The same object cannot start a second refresh.
  EXPECT_EQ(run(fresh->prepare_sso_restore(credential)).error().kind(), C::SsoResumePossiblySubmitted);
  // The replacement refreshes once more; an aborted restore leaves the session alone.
  auto next = make_client();
  auto again = run(next->prepare_sso_restore(replacement));
  ASSERT_TRUE(again) << again.error().display();
  (*again)->abort();
  EXPECT_FALSE(next->sso_session_remaining_seconds());
  EXPECT_EQ((*again)->commit().error().kind(), C::SsoResumeBindingMismatch);
  // The old bytes on a new object: the provider says invalid_grant.
  auto old_again = SsoResumeCredential::from_bytes(old_bytes.span()).value();
  EXPECT_EQ(run(make_client()->prepare_sso_restore(old_again)).error().kind(), C::SsoResumeInvalidGrant);
}

TEST_F(SignIn, RestoreFailuresTellWhetherTheRequestLeft) {
  auto first = registered_client();
  ASSERT_TRUE(first);
  const auto profile = profile::OrvaneProfile::open(config_path).value();
  auto material = first->resume_cell()->lock()->value();
  const auto with_endpoint = [&](const std::string& endpoint) {
    SsoResumeEnvelope envelope;
    envelope.version = 1;
    envelope.management_authority = material.management_authority;
    envelope.client_id = material.client_id;
    envelope.audience = material.audience;
    envelope.token_endpoint = endpoint;
    envelope.issuer = material.issuer;
    envelope.owner_digest = profile->bound_owner_binding()->owner_principal_digest;
    envelope.refresh_token = material.refresh_token;
    return SsoResumeCredential::from_bytes(write_resume_envelope(envelope).span()).value();
  };

  // A refused connection: certainly not sent, and the object stays usable.
  const std::string refused = "https://127.0.0.1:1/token";
  browser_config(refused);
  auto unsent = with_endpoint(refused);
  EXPECT_EQ(run(make_client()->prepare_sso_restore(unsent)).error().kind(), C::SsoResumeNotSubmitted);
  EXPECT_FALSE(unsent->submitted());
  EXPECT_EQ(run(make_client()->prepare_sso_restore(unsent)).error().kind(), C::SsoResumeNotSubmitted);

  // A provider that takes the request and never answers: possibly submitted after 10 s.
  if (silent) {
    ASSERT_TRUE(silent->script("/token", {{200, "", true}}));
    browser_config(silent->url("/token"));
    auto sent = with_endpoint(silent->url("/token"));
    auto pending = start(make_client()->prepare_sso_restore(sent));
    ASSERT_TRUE(clock->wait_for_pending(1, 20s));
    for (int i = 0; i < 200 && silent->requests("/token").empty(); ++i)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(silent->requests("/token").size(), 1u);
    clock->advance(10s);
    auto outcome = pending.future.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), C::SsoResumePossiblySubmitted);
  }

  // A binding that does not match is refused before any request.
  browser_config();
  material.management_authority = "other.example:443";
  const int configs = mgmt.calls("GetBrowserLoginConfig");
  auto other_server = with_endpoint(idp->token_endpoint());
  EXPECT_EQ(run(make_client()->prepare_sso_restore(other_server)).error().kind(),
            C::SsoResumeBindingMismatch);
  EXPECT_EQ(mgmt.calls("GetBrowserLoginConfig"), configs);
  EXPECT_FALSE(other_server->submitted());
}

}  // namespace
}  // namespace orvane::auth::test
