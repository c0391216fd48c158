// The sign-in against real peers: the HTTP client against a scripted Node HTTPS peer, and both
// flows against npm oidc-provider over HTTPS with a throw-away CA trusted as an extra root.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "core/mgmt_client/auth/device.h"
#include "core/mgmt_client/auth/pkce.h"
#include "lib/async/manual_clock.h"
#include "tests/core/mgmt_client/auth/auth_test_util.h"
#include "tests/support/free_port.h"
#include "tests/support/idp/idp_peers.h"

namespace orvane::mgmt_client::auth {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Accepts any socket and leaves it untouched, so the protected client can run where there is no
// tunnel to keep its sockets out of.
struct AllowAll final : grpc_transport::SocketProtector {
  tl::expected<void, grpc_transport::ProtectError> protect(int) override { return {}; }
};

// The peers use their own CA, so its PEM has to be added as an extra root or the TLS handshakes
// fail. With the default clock, request timeouts run in real time even when a flow under test
// sleeps on a manual one.
std::shared_ptr<ProtectedIdpHttpClient> protected_client(const std::string& ca,
                                                         std::shared_ptr<async::Clock> clock =
                                                             async::SystemClock::shared()) {
  auto dns = grpc_transport::ProtectedDnsSource::create({});
  ProtectedIdpHttpOptions options;
  options.extra_roots_pem = ca;
  options.clock = std::move(clock);
  return std::make_shared<ProtectedIdpHttpClient>(*dns, std::make_shared<AllowAll>(), options);
}

// One scripted peer serves the whole suite, since starting it for each test would be slow. If it
// cannot start, `peer` stays null, which is why the tests that use it assert on it first.
class HttpPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = support::idp::ScriptedHttps::start();
    if (!started) GTEST_FAIL() << started.error();
    // The raw pointer now owns the peer until TearDownTestSuite deletes it; deleting null after a
    // failed start does nothing.
    peer = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete peer;
    peer = nullptr;
  }
  static inline support::idp::ScriptedHttps* peer = nullptr;

  async::Runtime runtime{"idp-http-test", 2};
  // Drives one post to its end on the calling thread. The request may be moved inside the
  // coroutine because this parameter outlives the blocking call.
  IdpResult post(const IdpHttpClient& client, IdpRequest request) {
    return runtime
        .block_on([&]() -> asio::awaitable<std::optional<IdpResult>> {
          co_return co_await client.post_form(std::move(request));
        }())
        .value();
  }
  static IdpRequest to(std::string endpoint) {
    IdpRequest r;
    r.endpoint.assign(endpoint);
    return r;
  }
};

TEST_F(HttpPeer, FailureTableWithWhatMayHaveBeenSubmitted) {
  ASSERT_TRUE(peer);
  auto client = protected_client(peer->ca_pem());
  using K = IdpHttpErrorKind;
  // The flag in the expected error tells whether the peer may have received the request. It is
  // false for a refused URL or a failed connection and true once the exchange got as far as a
  // reply or a timeout. Bodies of 1048576 bytes pass, and one byte more is too large, whether sent
  // in chunks or announced by length.
  struct Case {
    std::string endpoint;
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<IdpHttpError> error;  // none: a reply
    int status;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(peer->port()) + "/echo", {}, IdpHttpError{false, K::Transport}, 0},
      {"https://user@127.0.0.1:" + std::to_string(peer->port()) + "/echo", {}, IdpHttpError{false, K::Transport}, 0},
      {"not a url", {}, IdpHttpError{false, K::Transport}, 0},
      {"https://127.0.0.1:1/", {}, IdpHttpError{false, K::Transport}, 0},
      {"https://[::1]:1/", {}, IdpHttpError{false, K::Transport}, 0},
      {peer->url("/chunked/1048576"), {}, std::nullopt, 200},
      {peer->url("/chunked/1048577"), {}, IdpHttpError{true, K::ResponseTooLarge}, 0},
      {peer->url("/length/1048576"), {}, std::nullopt, 200},
      {peer->url("/declare/1048577"), 20s, IdpHttpError{true, K::ResponseTooLarge}, 0},
      {peer->url("/continue"), {}, std::nullopt, 200},
      {peer->url("/status/400"), {}, std::nullopt, 400},
      {peer->url("/status/503"), {}, std::nullopt, 503},
      {peer->url("/silent"), 300ms, IdpHttpError{true, K::TimedOut}, 0},
  };
  for (auto& c : cases) {
    auto request = to(c.endpoint);
    request.timeout = c.timeout;
    auto result = post(*client, std::move(request));
    if (c.error) {
      ASSERT_FALSE(result) << c.endpoint;
      EXPECT_EQ(result.error(), *c.error) << c.endpoint;
    } else {
      ASSERT_TRUE(result) << c.endpoint << ": " << result.error().message();
      // HTTP error statuses are replies here, not client errors: 400 and 503 arrive as results and
      // the caller judges them.
      EXPECT_EQ(result->status, c.status) << c.endpoint;
    }
  }
  // The body of a 400 has to survive, because the token endpoint reports states such as
  // authorization_pending and slow_down in it.
  auto json = post(*client, to(peer->url("/status/400")));
  EXPECT_EQ(json->body_text(), R"({"error":"invalid_request"})");
  // The general client must keep the same limit: one byte over is refused, and a body of exactly
  // the limit arrives whole.
  auto general = GeneralIdpHttpClient::create(peer->ca_pem());
  ASSERT_TRUE(general);
  auto over = post(**general, to(peer->url("/chunked/1048577")));
  EXPECT_EQ(over.error(), (IdpHttpError{true, K::ResponseTooLarge}));
  EXPECT_EQ(post(**general, to(peer->url("/length/1048576")))->body.size(), 1048576u);
}

TEST_F(HttpPeer, RequestBytesAsThePeerReceivesThem) {
  ASSERT_TRUE(peer);
  auto client = protected_client(peer->ca_pem());
  // Covers the parts of a URL that are easily lost or sent by mistake: the query goes out
  // unchanged, including the valueless "y", and the fragment stays behind.
  auto request = to(peer->url("/echo?x=1&y#fragment"));
  // A space becomes "+" and "&" becomes "%26", while an empty value keeps its "=". The body
  // "a=b+c%26d&e=" is 12 bytes long, which is the content-length expected below.
  request.add_field("a", "b c&d");
  request.add_field("e", "");
  request = std::move(request).with_basic_auth("id", "pa:ss");
  auto echo = post(*client, std::move(request));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body_text(),
            "POST /echo?x=1&y HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(peer->port()) +
                "\r\ncontent-type: application/x-www-form-urlencoded\r\ncontent-length: 12\r\n"
                "authorization: Basic aWQ6cGE6c3M=\r\n\r\na=b+c%26d&e=");
  // With no fields the request still states its content type and a length of 0, and without
  // credentials it has no authorization header.
  auto bare = post(*client, to(peer->url("/echo")));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body_text(), "POST /echo HTTP/1.1\r\nhost: 127.0.0.1:" +
                                   std::to_string(peer->port()) +
                                   "\r\ncontent-type: application/x-www-form-urlencoded\r\n"
                                   "content-length: 0\r\n\r\n");
}

// The bracketed host of an IPv6-literal endpoint is the address itself, not a name to look up.
TEST_F(HttpPeer, Ipv6LiteralEndpointConnectsToThatAddress) {
  // Uses a peer of its own, since the suite's one is reached over 127.0.0.1. A machine without
  // IPv6 loopback skips the test instead of failing it.
  auto v6 = support::idp::ScriptedHttps::start("::1");
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error();
  auto client = protected_client((*v6)->ca_pem());
  auto echo = post(*client, to((*v6)->url("/echo")));
  ASSERT_TRUE(echo) << echo.error().message();
  // The brackets are removed for connecting but must remain in the Host header, where they keep
  // the address apart from the port.
  EXPECT_NE(echo->body_text().find("host: [::1]:" + std::to_string((*v6)->port()) + "\r\n"),
            std::string::npos);
}

// Runs the polling rules over real HTTPS while the pauses stay on a manual clock, so 25 seconds of
// waiting take almost no time.
TEST_F(HttpPeer, DeviceGrantSlowsDownWhenAsked) {
  ASSERT_TRUE(peer);
  auto clock = std::make_shared<async::ManualClock>();
  DeviceAuthorization flow;
  flow.config.client_id.assign("client");
  flow.config.audience = "client";
  flow.config.scope = "openid";
  flow.config.device_auth_endpoint = peer->url("/device");
  flow.config.token_endpoint = peer->url("/token");
  // Real time for the posts: two waiters on the manual clock then always mean a pause.
  flow.http = protected_client(peer->ca_pem());
  flow.clock = clock;
  const auto token = jwt(R"({"aud":"client"})");
  // The reply has no interval, so the first pause is the default of 5 seconds.
  ASSERT_TRUE(peer->script("/device", {{200, R"({"device_code":"dc","user_code":"U","verification_uri":"https://v","expires_in":300})"}}));
  ASSERT_TRUE(peer->script("/token", {{400, R"({"error":"slow_down"})"},
                                      {400, R"({"error":"authorization_pending"})"},
                                      {200, R"({"access_token":")" + token + R"("})"}}));
  auto info = runtime.block_on([&]() -> asio::awaitable<std::optional<tl::expected<DeviceAuthorizationInfo, AuthError>>> {
    co_return co_await flow.request_authorization();
  }()).value();
  ASSERT_TRUE(info) << info.error().message();
  auto task = async::spawn(runtime.executor(), flow.wait_for_token(*info));
  // Pauses of 5, then 10 (slowed down) and 10 seconds: polls at 5, 15 and 25.
  for (int second = 1; second <= 25 && !task.is_finished(); ++second) {
    // Both timers, the overall limit and the pause, must be registered before time moves.
    // Advancing earlier would make the pause start from a later moment and shift the polls that
    // follow. The second condition covers a task that ended while this was waiting.
    ASSERT_TRUE(clock->wait_for_pending(2, 20s) || task.is_finished());
    clock->advance(1s);
    const auto expected_polls = second >= 25 ? 3u : second >= 15 ? 2u : second >= 5 ? 1u : 0u;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The post arrives over a real connection, so it may lag behind the clock. When no new poll is
    // due the loop ends at once, and the exact count below catches a poll that came too soon.
    while (peer->requests("/token").size() < expected_polls &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(peer->requests("/token").size(), expected_polls) << second;
  }
  auto tokens = *task.join_blocking();
  ASSERT_TRUE(tokens) << tokens.error().message();
  const auto polls = peer->requests("/token");
  // Checks the form as sent: the colons of the grant type are escaped as %3A, and the client names
  // itself in the body.
  EXPECT_NE(polls.front().find("client_id=client&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dc"), std::string::npos);
}

// ---- oidc-provider ----

constexpr const char* kSecret = "s3cret with space:colon";

// One provider is shared by the suite, so what a test changes there, such as a revoked token,
// remains for later tests. Each test therefore signs in afresh and works on its own tokens or
// device codes.
class Provider : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The port must be reserved before the provider starts, because exact_redirect() reads it
    // while the client list is being built.
    exact_port = new support::ReservedPort();
    // The first two clients register a redirect without a port, and the tests then use varying
    // ones. "exact" registers a complete URL with its port.
    auto started = support::idp::OidcIdp::start({
        {"confidential", kSecret, {"http://127.0.0.1/callback"}},
        {"public", "", {"http://127.0.0.1/callback"}},
        {"exact", "", {exact_redirect()}, true},
    });
    if (!started) GTEST_FAIL() << started.error();
    idp = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete idp;
    idp = nullptr;
    delete exact_port;
    exact_port = nullptr;
  }
  static inline support::idp::OidcIdp* idp = nullptr;
  // The one redirect the client "exact" may use, port and all; held for the suite.
  static inline support::ReservedPort* exact_port = nullptr;
  static std::string exact_redirect() {
    return "http://127.0.0.1:" + std::to_string(exact_port->port()) + "/callback";
  }

  async::Runtime runtime{"idp-test", 2};
  // The redirect ports handed out, held for the test so no parallel test's listener takes one.
  std::deque<support::ReservedPort> redirect_ports;

  // Builds a flow for one registered client; an empty secret makes it a public one. The
  // offline_access scope asks for a refresh token, which the renewal steps need.
  PkceAuthorization pkce_for(const std::string& client, const std::string& secret) {
    PkceAuthorization a;
    a.config.client_id.assign(client);
    a.config.client_secret.assign(secret);
    a.config.scope = "openid email offline_access";
    a.config.use_id_token = true;
    a.config.token_endpoint = idp->token_endpoint();
    a.config.authorization_endpoint = idp->authorization_endpoint();
    // Each call reserves another port. The deque keeps the reservation until the fixture is
    // destroyed, so flows built in the same test do not share a redirect.
    a.config.redirect_urls = {
        "http://127.0.0.1:" + std::to_string(redirect_ports.emplace_back().port()) + "/callback"};
    a.http = protected_client(idp->ca_pem());
    return a;
  }
};

// Plays the host: the browser (curl) follows the authorization URL to our listener.
struct CurlBrowser final : AuthDelegate {
  // Borrowed from the suite and not set by default: assign it before the sign-in starts, because
  // open_url hands it to the thread that runs curl.
  const support::idp::OidcIdp* idp;
  std::future<support::CommandResult> page;
  asio::awaitable<tl::expected<void, AuthDelegateError>> open_url(std::string url) override {
    // Curl runs on a thread of its own because it waits for the page our listener serves; running
    // it here would hold up this coroutine meanwhile. The lambda copies the URL and the pointer,
    // since the coroutine and its parameter may be gone before curl finishes.
    page = std::async(std::launch::async, [idp = idp, url] { return idp->browse(url); });
    co_return tl::expected<void, AuthDelegateError>{};
  }
};

TEST_F(Provider, BrowserSignInForBothClientsThenRefreshAndRevocation) {
  ASSERT_TRUE(idp);
  for (const auto& [client, secret] : {std::pair<std::string, std::string>{"confidential", kSecret},
                                       {"public", ""}}) {
    auto authorization = pkce_for(client, secret);
    auto prepared = runtime.block_on([&]() -> asio::awaitable<std::optional<tl::expected<PreparedPkceAuthorization, AuthError>>> {
      co_return co_await authorization.prepare();
    }()).value();
    ASSERT_TRUE(prepared) << prepared.error().message();
    auto browser = std::make_shared<CurlBrowser>();
    browser->idp = idp;
    auto tokens = runtime.block_on([&]() -> asio::awaitable<std::optional<tl::expected<TokenInfo, AuthError>>> {
      // The prepared flow is consumed: authorize takes it by move, so one prepare serves one
      // sign-in.
      co_return co_await PreparedPkceAuthorization::authorize(std::move(*prepared), browser);
    }()).value();
    ASSERT_TRUE(tokens) << client << ": " << tokens.error().message();
    // Waits for curl to exit. It comes after the check on the tokens because the future is empty
    // until open_url has run, and get() may be called just once.
    const auto page = browser->page.get();
    EXPECT_EQ(page.output, "Authentication completed. You may close this window.") << client;
    EXPECT_EQ(tokens->email->reveal(), "user-1@example.test");
    EXPECT_FALSE(tokens->refresh_token.empty()) << client;
    EXPECT_EQ(tokens->issuer(), idp->base_url());

    // The facade's refresh-token grant, as it builds it.
    auto refresh = [&, &client = client, &secret = secret] {
      IdpRequest request;
      request.endpoint.assign(idp->token_endpoint());
      request.add_field("grant_type", "refresh_token");
      request.add_field("refresh_token", tokens->refresh_token.reveal());
      // A confidential client authenticates with Basic, its id and secret escaped first as OAuth
      // requires; the space and colon in kSecret exercise that. A public client has no secret and
      // identifies itself with the client_id field instead.
      if (!secret.empty())
        request = std::move(request).with_basic_auth(pkce::query_escape(client), pkce::query_escape(secret));
      else
        request.add_field("client_id", client);
      auto reply = runtime.block_on([&]() -> asio::awaitable<std::optional<IdpResult>> {
        co_return co_await authorization.post_form_with_timeout(std::move(request), 10s);
      }()).value();
      EXPECT_TRUE(reply);
      return PkceAuthorization::decode_refresh_response(std::move(*reply));
    };
    auto renewed = refresh();
    ASSERT_TRUE(renewed) << renewed.error().message();
    EXPECT_FALSE(renewed->access_token.empty());
    // A provider may rotate the refresh token on renewal or leave the old one in force. Whichever
    // is current gets revoked, so the failure below comes from the revocation and not from a token
    // that was already replaced.
    ASSERT_TRUE(idp->revoke_refresh(renewed->refresh_token.empty() ? tokens->refresh_token.reveal()
                                                                   : renewed->refresh_token.reveal()));
    if (!renewed->refresh_token.empty()) tokens->refresh_token = renewed->refresh_token;
    auto revoked = refresh();
    ASSERT_FALSE(revoked);
    // The kind matters as well as the failure: a revoked grant has to be told apart from, say, a
    // network error.
    EXPECT_EQ(revoked.error().kind, RefreshError::Kind::InvalidGrant);
  }
}

// The organization's redirect port held by another program (root's or another user's, on the
// address, the wildcard or both families): a provider that takes loopback redirects on any port
// completes the browser sign-in on a free one; one that takes them only as registered refuses
// that port, and the sign-in fails before any browser opens, naming the holder. Once the holder
// is gone the configured port is used again.
TEST_F(Provider, AHeldRedirectPortGivesWayOrIsNamedWhereTheProviderRefusesAnother) {
  ASSERT_TRUE(idp);
  const auto port = exact_port->port();
  // Replaces the redirect chosen by pkce_for with the contested one, so both clients ask for the
  // same port.
  const auto prepare = [&](PkceAuthorization& authorization) {
    authorization.config.redirect_urls = {exact_redirect()};
    return runtime
        .block_on([&]() -> asio::awaitable<
                            std::optional<tl::expected<PreparedPkceAuthorization, AuthError>>> {
          co_return co_await authorization.prepare();
        }())
        .value();
  };
  const auto sign_in = [&](PreparedPkceAuthorization prepared) {
    auto browser = std::make_shared<CurlBrowser>();
    browser->idp = idp;
    auto tokens =
        runtime
            .block_on([&]() -> asio::awaitable<std::optional<tl::expected<TokenInfo, AuthError>>> {
              co_return co_await PreparedPkceAuthorization::authorize(std::move(prepared), browser);
            }())
            .value();
    EXPECT_EQ(browser->page.get().output, "Authentication completed. You may close this window.");
    return tokens;
  };
  // The last entry turns v6only off, so a holder on "::" takes the port for IPv4 too and blocks a
  // listener on 127.0.0.1.
  const HeldBy holders[] = {{"127.0.0.1", 65534}, {"0.0.0.0", 0}, {"::", 65534, true, true, false}};
  for (const auto& how : holders) {
    SCOPED_TRACE(how.address + " held by uid " + std::to_string(how.uid));
    // The holder belongs to one turn of the loop. The next holder and the final sign-in need the
    // port, so they depend on it being free once this object is gone.
    auto holder = hold_port_elsewhere(how, port);
    if (!holder) continue;  // no IPv6 here, or no root to be another user
    auto any_port = pkce_for("public", "");
    auto prepared = prepare(any_port);
    ASSERT_TRUE(prepared) << prepared.error().message();
    // The redirect was configured with the held port, so a different port here shows that prepare
    // moved the listener and updated the URI with it.
    EXPECT_NE(url::Url::parse(prepared->redirect_uri())->port(), port);
    auto tokens = sign_in(std::move(*prepared));
    ASSERT_TRUE(tokens) << tokens.error().message();
    EXPECT_EQ(tokens->email->reveal(), "user-1@example.test");

    auto exact = pkce_for("exact", "");
    auto refused = prepare(exact);
    ASSERT_FALSE(refused);
    // Asserted before held_port() is read below, since that detail is dereferenced without a
    // further check.
    ASSERT_EQ(refused.error().kind(), AuthError::Kind::RedirectPortHeld)
        << refused.error().message();
    EXPECT_EQ(*refused.error().held_port(),
              (HeldRedirectPort{"127.0.0.1", port,
                                PortHolder{how.uid, "port-holder", holder->pid()}, true}));
  }
  auto exact = pkce_for("exact", "");
  auto prepared = prepare(exact);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // The whole URI is compared, port included, because the provider accepts nothing else for this
  // client.
  EXPECT_EQ(prepared->redirect_uri(), exact_redirect());
  auto tokens = sign_in(std::move(*prepared));
  EXPECT_TRUE(tokens) << tokens.error().message();
}

TEST_F(Provider, DeviceGrantOutcomes) {
  ASSERT_TRUE(idp);
  struct Case {
    const char* action;
    const char* outcome;
  } cases[] = {{"approve", "ok"},
               {"deny", "IdP authorization was denied"},
               {"expire", "IdP device authorization code expired"}};
  for (const auto& c : cases) {
    // Each case gets a new clock and a new device code, so an approval or denial cannot carry over
    // to the next one.
    auto clock = std::make_shared<async::ManualClock>();
    DeviceAuthorization flow;
    flow.config.client_id.assign("public");
    flow.config.audience = "public";
    flow.config.scope = "openid";
    flow.config.use_id_token = true;
    flow.config.device_auth_endpoint = idp->device_endpoint();
    flow.config.token_endpoint = idp->token_endpoint();
    flow.http = protected_client(idp->ca_pem());
    flow.clock = clock;
    auto info = runtime.block_on([&]() -> asio::awaitable<std::optional<tl::expected<DeviceAuthorizationInfo, AuthError>>> {
      co_return co_await flow.request_authorization();
    }()).value();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->interval, 5s);  // the provider sends none
    auto task = async::spawn(runtime.executor(), flow.wait_for_token(*info));
    // First poll: still pending.
    ASSERT_TRUE(clock->wait_for_pending(2, 20s));
    // Exactly one pause, so it can be skipped in a single step: the first poll happens at second 5
    // and the second at 10.
    clock->advance(5s);
    ASSERT_TRUE(clock->wait_for_pending(2, 20s));  // the next pause: the poll came back pending
    // The user code is what a person would type at the provider, and the helpers use it to find
    // the waiting authorization.
    const std::string code(info->user_code.reveal());
    // The decision is made while the flow is paused, so the second poll is certain to see it. If
    // that poll still came back pending, the join below would wait forever, because the clock is
    // not moved again.
    const bool settled = std::string(c.action) == "approve" ? idp->approve_device(code)
                         : std::string(c.action) == "deny"  ? idp->deny_device(code)
                                                            : idp->expire_device(code);
    ASSERT_TRUE(settled) << c.action;
    clock->advance(5s);
    auto result = *task.join_blocking();
    EXPECT_EQ(result ? "ok" : result.error().message(), c.outcome) << c.action;
    if (result) {
      EXPECT_FALSE(result->id_token.empty());
      // The scope here is just "openid", so the ID token brings no email; the browser flow asks
      // for the email scope and does get one.
      EXPECT_FALSE(result->email);
    }
  }
}

}  // namespace
}  // namespace orvane::mgmt_client::auth
