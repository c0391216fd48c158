// The browser sign-in on the loopback listener: redirect rules, the authorization URL, callback
// inspection with real browser connections, the two token attempts, expiry and cancellation.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "core/mgmt_client/auth/pkce.h"
#include "core/mgmt_client/auth/port_holder.h"
#include "lib/async/manual_clock.h"
#include "lib/async/time.h"
#include "tests/core/mgmt_client/auth/auth_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/free_port.h"

namespace orvane::mgmt_client::auth {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(PkceRedirect, OnlyLoopbackUrlsWithAnExplicitPortAreAccepted) {
  struct Case {
    const char* url;
    std::vector<std::string> addresses;  // empty: invalid
  } cases[] = {
      {"http://localhost:8123/cb", {"127.0.0.1:8123", "[::1]:8123"}},
      {"http://LOCALHOST:8123/cb", {}},
      {"http://localhost.:8123/cb", {}},
      {"http://user@localhost:8123/cb", {}},
      {"http://localhost:8123/cb#f", {}},
      {"http://localhost:80/cb", {}},
      {"http://localhost/cb", {}},
      {"http://127.0.0.1:0/", {}},
      {"ftp://127.0.0.1:8123/", {}},
      {"https://127.0.0.1:8123/", {}},
      {"http://127.0.0.2:8123/x?y=1", {"127.0.0.2:8123"}},
      {"http://[::1]:8123/", {"[::1]:8123"}},
      {"http://[::2]:8123/", {}},
      {"http://10.0.0.1:8123/", {}},
      {"http://example.test:8123/", {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) {
    auto v = pkce::validate_redirect(c.url);
    std::vector<std::string> got;
    if (v)
      for (const auto& a : v->addresses) {
        std::ostringstream os;
        os << a;
        got.push_back(os.str());
      }
    else
      EXPECT_EQ(v.error().kind(), AuthError::Kind::InvalidRedirect);
    EXPECT_EQ(got, c.addresses) << c.url;
  }
  const std::pair<const char*, bool> raw[] = {
      {"http://localhost:8123/x", true}, {"http://localhost/x", true},
      {"http://localhost:/x", false},    {"http://localhost:8x/x", false},
      {"http://a@localhost:1/", false},  {"localhost:8123", false},
      {"http://Localhost:1", false},     {"http://localhost?q", true},
  };
  for (const auto& [text, expected] : raw)
    EXPECT_EQ(pkce::raw_authority_host_is_exact_localhost(text), expected) << text;
}

TEST(PkceRedirect, StateComparisonIsExact) {
  const std::string state(48, 'a');
  auto expected = pkce::expected_state_bytes(state);
  ASSERT_TRUE(expected);
  EXPECT_FALSE(pkce::expected_state_bytes(std::string(47, 'a')));
  EXPECT_FALSE(pkce::expected_state_bytes(std::string(47, 'a') + "g"));
  EXPECT_TRUE(pkce::constant_time_state_eq(state, *expected));
  for (const std::string& other : {std::string(47, 'a'), std::string(49, 'a'),
                                   std::string(48, 'A'), std::string(), state + '\0'})
    EXPECT_FALSE(pkce::constant_time_state_eq(other, *expected));
}

TEST(PkceAuthorizationUrl, PairsFollowTheEndpointsQuery) {
  PkceProviderConfig config;
  config.client_id.assign("my client");
  config.scope = "openid offline_access";
  config.authorization_endpoint = "https://idp.test/auth?tenant=a%20b";
  struct Case {
    bool disable;
    std::uint32_t flag;
    const char* tail;
  } cases[] = {{false, 0, "&audience=&prompt=login"},
               {false, 1, "&audience=&max_age=0"},
               {false, 2, "&audience="},
               {true, 0, "&audience="}};
  for (const auto& c : cases) {
    config.disable_prompt_login = c.disable;
    config.login_flag = c.flag;
    auto url = PkceAuthorization::authorization_url(config, "http://127.0.0.1:8123/", "st", "ch");
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, std::string("https://idp.test/auth?tenant=a%20b&response_type=code&client_id="
                                "my+client&redirect_uri=http%3A%2F%2F127.0.0.1%3A8123%2F&scope="
                                "openid+offline_access&state=st&code_challenge_method=S256&"
                                "code_challenge=ch") +
                        c.tail);
  }
  config.authorization_endpoint = "not a url";
  EXPECT_EQ(PkceAuthorization::authorization_url(config, "r", "s", "c").error().kind(),
            AuthError::Kind::InvalidAuthorizationEndpoint);
  // RFC 7636's example.
  EXPECT_EQ(pkce::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(pkce::random_hex(24).size(), 48u);
  EXPECT_NE(pkce::random_hex(64).reveal(), pkce::random_hex(64).reveal());
}

// A port nothing listens on right now.
bool can_listen_now(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code error;
  a.open(asio::ip::tcp::v4(), error);
  a.set_option(asio::socket_base::reuse_address(true), error);  // TIME_WAIT is not a listener
  a.bind({asio::ip::address_v4::loopback(), port}, error);
  if (!error) a.listen(5, error);
  return !error;
}

// A closed connection's server side lingers briefly before TIME_WAIT: drive until it holds.
bool can_listen(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!can_listen_now(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Nothing of this process listens on the port any more. A refused connection would prove nothing:
// another program of a loaded machine may take a freed port at any moment.
bool refuses(std::uint16_t port) {
  for (const asio::ip::address& address : {asio::ip::address(asio::ip::address_v4::loopback()),
                                           asio::ip::address(asio::ip::address_v6::loopback())}) {
    const auto holder = find_port_holder(address, port);
    if (holder && holder->pid == ::getpid()) return false;
  }
  return true;
}

struct OpenUrl final : AuthDelegate {
  std::promise<std::string> url;
  bool fail = false;
  asio::awaitable<tl::expected<void, AuthDelegateError>> open_url(std::string u) override {
    url.set_value(u);
    if (fail) co_return tl::unexpected(AuthDelegateError{});
    co_return tl::expected<void, AuthDelegateError>{};
  }
};

std::string token_body() {
  const auto id = jwt(R"({"aud":"client","name":"Ada","sid":"s"})");
  return R"({"access_token":"at","id_token":")" + id +
         R"(","refresh_token":"rt","token_type":"Bearer","expires_in":300})";
}

struct Flow : ::testing::Test {
  async::Runtime runtime{"pkce-test", 2};
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<ScriptedClient> http = std::make_shared<ScriptedClient>();
  std::shared_ptr<OpenUrl> delegate = std::make_shared<OpenUrl>();
  // The redirect port, held for the test so no parallel test's listener takes it.
  support::ReservedPort reserved;
  std::uint16_t port = reserved.port();
  PkceAuthorization authorization;
  std::optional<async::Task<tl::expected<TokenInfo, AuthError>>> task;
  std::string state;

  Flow() {
    authorization.config.client_id.assign("client");
    authorization.config.client_secret.assign("s e:cret");
    authorization.config.scope = "openid";
    authorization.config.use_id_token = true;
    authorization.config.token_endpoint = "https://idp.test/token";
    authorization.config.authorization_endpoint = "https://idp.test/auth";
    authorization.config.redirect_urls = {"http://127.0.0.1:" + std::to_string(port) + "/cb"};
    authorization.http = http;
    authorization.clock = clock;
  }

  std::optional<tl::expected<PreparedPkceAuthorization, AuthError>> prepare() {
    return runtime.block_on(
        [&]() -> asio::awaitable<std::optional<tl::expected<PreparedPkceAuthorization, AuthError>>> {
          co_return co_await authorization.prepare();
        }());
  }

  void start() {
    auto prepared = *prepare();
    ASSERT_TRUE(prepared) << prepared.error().message();
    task.emplace(async::spawn(runtime.executor(), PreparedPkceAuthorization::authorize(
                                                      std::move(*prepared), delegate)));
    auto url = url::Url::parse(delegate->url.get_future().get());
    for (auto& [k, v] : url::form_urlencoded_parse(url->query().value_or("")))
      if (k == "state") state = v;
  }
  std::string send(std::string_view request) { return raw_exchange(port, request); }
  std::string callback(std::string_view query) {
    return send("GET /cb?" + std::string(query) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  tl::expected<TokenInfo, AuthError> result() { return *task->join_blocking(); }
};

TEST_F(Flow, RejectedCallbacksAreAnsweredAndTheWaitGoesOn) {
  http->push(reply(401, R"({"error":"invalid_client"})"));
  http->push(reply(200, token_body()));
  start();
  const std::string s = state;
  const std::string rejected[] = {
      "GET /favicon.ico HTTP/1.1\r\n\r\n",
      "get /cb?code=c&state=" + s + " HTTP/1.1\r\n\r\n",
      "POST /cb?code=c&state=" + s + " HTTP/1.1\r\n\r\n",
      "GET cb?code=c HTTP/1.1\r\n\r\n",
      "GET /cb?code=c&state=" + s.substr(1) + " HTTP/1.1\r\n\r\n",
      "GET /cb?code=c&state=" + s + "a HTTP/1.1\r\n\r\n",
      "GET /cb?code=c&state=" + std::string(48, 'A') + " HTTP/1.1\r\n\r\n",
      "GET /cb?code=c&error=x&state=" + s + " HTTP/1.1\r\n\r\n",
      "GET /cb?code=c&code=d&state=" + s + " HTTP/1.1\r\n\r\n",
      "GET /cb?error=x&state=wrong HTTP/1.1\r\n\r\n",
      "GET /cb?state=" + s + " HTTP/1.1\r\n\r\n",
      "GET /cb?code=&state=" + s + " HTTP/1.1\r\n\r\n",
      "GET /cb?code=\xff&state=" + s + " HTTP/1.1\r\n\r\n",
      "GET /cb?code=c&state=" + s + " HTTP/1.1\r\n" + std::string(16385, 'x'),
      "",
  };
  for (const auto& request : rejected)
    EXPECT_EQ(send(request), kFailurePage) << request.substr(0, 80);
  // Two spaces after the method; a head of exactly 16384 bytes ending the head.
  std::string good = "GET  /cb?code=a%2Bb+c&state=" + s + " HTTP/1.1\r\nX-Pad: ";
  good += std::string(16384 - good.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(good.size(), 16384u);
  EXPECT_EQ(send(good), kSuccessPage);
  auto tokens = result();
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(tokens->email->reveal(), "Ada");
  EXPECT_EQ(tokens->refresh_token.reveal(), "rt");
  const auto seen = http->seen();
  ASSERT_EQ(seen.size(), 2u);
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/cb";
  EXPECT_EQ(seen[0].basic_auth, std::make_pair(std::string("client"), std::string("s+e%3Acret")));
  EXPECT_FALSE(seen[0].timeout);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields base = {{"grant_type", "authorization_code"},
                       {"code", "a+b c"},
                       {"redirect_uri", redirect},
                       {"code_verifier", seen[0].fields[3].second}};
  EXPECT_EQ(seen[0].fields, base);
  Fields second = base;
  second.emplace_back("client_id", "client");
  second.emplace_back("client_secret", "s e:cret");
  EXPECT_EQ(seen[1].fields, second);
  EXPECT_FALSE(seen[1].basic_auth);
  EXPECT_EQ(seen[1].timeout, std::chrono::nanoseconds(10s));
  EXPECT_EQ(seen[0].fields[3].second.size(), 128u);
  EXPECT_TRUE(refuses(port));
}

TEST_F(Flow, ProviderErrorEndsTheSignInWithTheFailurePage) {
  http->push(reply(200, token_body()));
  start();
  EXPECT_EQ(callback("error=access_denied&state=" + state), kFailurePage);
  auto r = result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "PKCE callback was rejected: provider error");
  EXPECT_TRUE(http->seen().empty());
}

TEST_F(Flow, FailedExchangeStillAnswersTheBrowser) {
  authorization.config.client_secret.clear();
  http->push(reply(200, R"({"error":"invalid_grant"})"));
  start();
  EXPECT_EQ(callback("code=c&state=" + state), kFailurePage);
  auto r = result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AuthError::Kind::Rejected);
  const auto seen = http->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].basic_auth, std::make_pair(std::string("client"), std::string()));
  EXPECT_EQ(seen[1].fields.back().first, "client_id");
}

TEST_F(Flow, SilentBrowserIsClosedUnansweredAfterTwoSeconds) {
  http->push(reply(200, token_body()));
  start();
  auto silent = std::async(std::launch::async, [&] {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    std::array<char, 64> buf;
    boost::system::error_code error;
    return s.read_some(asio::buffer(buf), error);
  });
  ASSERT_TRUE(clock->wait_for_pending(2));  // the flow's deadline and the connection's limit
  clock->advance(2s);
  EXPECT_EQ(silent.get(), 0u);
  EXPECT_EQ(callback("code=c&state=" + state), kSuccessPage);
  EXPECT_TRUE(result());
}

TEST_F(Flow, DeadlineDuringTheExchangeExpiresWithoutAReply) {
  http->push_hang();
  start();
  auto browser = std::async(std::launch::async, [&] { return callback("code=c&state=" + state); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (http->seen().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(clock->wait_for_pending(2));
  clock->advance(300s);
  EXPECT_EQ(result().error().kind(), AuthError::Kind::FlowExpired);
  EXPECT_EQ(browser.get(), "");
  EXPECT_TRUE(refuses(port));
}

TEST_F(Flow, DroppingTheSignInInAnyPhaseFreesThePortsAndWritesNothing) {
  {  // prepared, never authorized
    auto prepared = *prepare();
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(can_listen_now(port));
  }
  EXPECT_TRUE(can_listen(port));
  // waiting, with a browser connected mid-request
  reserved = support::ReservedPort();
  port = reserved.port();
  authorization.config.redirect_urls = {"http://127.0.0.1:" + std::to_string(port) + "/cb"};
  start();
  auto waiting = std::async(std::launch::async, [&] {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    asio::write(s, asio::buffer(std::string_view("GET /cb?code=c")));
    std::string out;
    std::array<char, 256> buf;
    boost::system::error_code error;
    while (!error) out.append(buf.data(), s.read_some(asio::buffer(buf), error));
    return out;
  });
  ASSERT_TRUE(clock->wait_for_pending(2));
  task->abort();
  EXPECT_FALSE(task->join_blocking());
  EXPECT_EQ(waiting.get(), "");
  EXPECT_TRUE(refuses(port));
  // exchanging; a fresh port, since the sockets of the last phase may linger in TIME_WAIT
  delegate = std::make_shared<OpenUrl>();
  reserved = support::ReservedPort();
  port = reserved.port();
  authorization.config.redirect_urls = {"http://127.0.0.1:" + std::to_string(port) + "/cb"};
  http->push_hang();
  start();
  auto exchanging = std::async(std::launch::async, [&] { return callback("code=c&state=" + state); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (http->seen().size() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  task->abort();
  EXPECT_FALSE(task->join_blocking());
  EXPECT_EQ(exchanging.get(), "");
  EXPECT_TRUE(refuses(port));
}

// The redirect with its port replaced.
std::string on_port(const std::string& redirect, std::uint16_t port) {
  auto url = url::Url::parse(redirect).value();
  url.set_port(port);
  return url.href();
}

// The GETs of the authorization URL that asked the provider about a redirect, in order.
std::vector<std::string> redirects_asked_about(const ScriptedClient& http) {
  std::vector<std::string> out;
  for (const auto& seen : http.seen()) {
    if (seen.method != IdpRequest::Method::Get) continue;
    auto url = url::Url::parse(seen.endpoint).value();
    for (auto& [k, v] : url::form_urlencoded_parse(url.query().value_or("")))
      if (k == "redirect_uri") out.push_back(v);
  }
  return out;
}

TEST_F(Flow, RedirectChoiceSkipsInvalidAndBusyEntries) {
  asio::io_context io;
  asio::ip::tcp::acceptor busy(io, {asio::ip::address_v4::loopback(), 0});
  const auto busy_url = "http://127.0.0.1:" + std::to_string(busy.local_endpoint().port()) + "/";
  const auto free_url = "http://127.0.0.1:" + std::to_string(port) + "/";
  struct Case {
    std::vector<std::string> urls;
    std::optional<AuthError::Kind> error;
    bool moved = false;  // busy_url on a port of its own
  } cases[] = {
      {{}, AuthError::Kind::InvalidRedirect},
      {{"http://localhost:80/"}, AuthError::Kind::InvalidRedirect},
      {{"ftp://127.0.0.1:1/", busy_url}, std::nullopt, true},
      {{busy_url, free_url}, std::nullopt},
  };
  for (const auto& c : cases) {
    http = std::make_shared<ScriptedClient>();
    http->push(reply(303, ""));
    authorization.http = http;
    authorization.config.redirect_urls = c.urls;
    auto prepared = *prepare();
    if (c.error) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().kind(), *c.error);
      continue;
    }
    ASSERT_TRUE(prepared);
    const std::string expected =
        c.moved ? on_port(busy_url, prepared->listener_addresses().at(0).port()) : free_url;
    EXPECT_EQ(prepared->redirect_uri(), expected);
    EXPECT_EQ(prepared->redirect_path(), "/");
    EXPECT_NE(prepared->authorization_url().find("redirect_uri=" + url::form_urlencode(expected)),
              std::string::npos);
    // A configured port that binds is used without asking the provider anything.
    EXPECT_EQ(redirects_asked_about(*http),
              c.moved ? std::vector<std::string>{expected} : std::vector<std::string>{});
    EXPECT_EQ(prepared->debug(), "PreparedPkceAuthorization([redacted])");
  }
}

// Whichever way another program holds the configured redirect's port (a listener on the
// address, on the wildcard or on both families, IPv6 loopback, either address of "localhost", a
// socket only bound, a program of another user), the sign-in listens on one port of its own on
// every address of the redirect, with the configured host and path, and asks the provider once
// about that port. A provider that refuses that port while it takes the configured one fails the
// sign-in naming the held port and its holder (user, program, pid; a socket only bound is in no
// table the system shows, so only the port is named), and nothing stays bound.
TEST_F(Flow, AHeldRedirectPortGivesWayToAFreePortOrNamesItsHolder) {
  const auto unlistened = support::free_port();
  const auto p = std::to_string(port);
  const auto v4 = "http://127.0.0.1:" + p + "/cb";
  const auto v6 = "http://[::1]:" + p + "/cb";
  const auto local = "http://localhost:" + p + "/cb";
  const auto bound = "http://127.0.0.1:" + std::to_string(unlistened) + "/cb";
  struct Case {
    const char* what;
    HeldBy holder;
    std::vector<std::string> urls;
    std::string held_address;
    std::uint16_t held_port;
    std::vector<std::string> addresses;  // where the sign-in listens
  };
  const Case cases[] = {
      {"a listener", {"127.0.0.1"}, {v4}, "127.0.0.1", port, {"127.0.0.1"}},
      {"a wildcard listener", {"0.0.0.0"}, {v4}, "127.0.0.1", port, {"127.0.0.1"}},
      {"a listener for both families",
       {"::", 0, true, true, false},
       {v4},
       "127.0.0.1",
       port,
       {"127.0.0.1"}},
      {"an IPv6 loopback listener", {"::1"}, {v6}, "::1", port, {"::1"}},
      {"localhost, its first address held",
       {"127.0.0.1"},
       {local},
       "127.0.0.1",
       port,
       {"127.0.0.1", "::1"}},
      {"localhost, its second address held", {"::1"}, {local}, "::1", port, {"127.0.0.1", "::1"}},
      {"a socket only bound",
       {"127.0.0.1", 0, false, false},
       {bound},
       "127.0.0.1",
       unlistened,
       {"127.0.0.1"}},
      {"another user's listener", {"127.0.0.1", 65534}, {v4}, "127.0.0.1", port, {"127.0.0.1"}},
      {"the first held of several",
       {"127.0.0.1"},
       {"ftp://127.0.0.1:1/", v4},
       "127.0.0.1",
       port,
       {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto holder = hold_port_elsewhere(c.holder, c.held_port);
    if (!holder) continue;  // no IPv6 here, or no root to be another user
    const std::string& configured = c.urls.back();
    authorization.config.redirect_urls = c.urls;

    // A provider that takes the other port.
    http = std::make_shared<ScriptedClient>();
    http->push(reply(303, ""));
    authorization.http = http;
    auto prepared = *prepare();
    ASSERT_TRUE(prepared) << prepared.error().message();
    const auto listening = prepared->listener_addresses();
    ASSERT_EQ(listening.size(), c.addresses.size());
    const auto moved = listening[0].port();
    EXPECT_NE(moved, c.held_port);
    for (std::size_t i = 0; i < listening.size(); ++i) {
      EXPECT_EQ(listening[i].address().to_string(), c.addresses[i]);
      EXPECT_EQ(listening[i].port(), moved);
    }
    EXPECT_EQ(prepared->redirect_uri(), on_port(configured, moved));
    EXPECT_EQ(prepared->redirect_path(), "/cb");
    EXPECT_EQ(redirects_asked_about(*http), std::vector<std::string>{on_port(configured, moved)});
    prepared = tl::unexpected(AuthError::of(AuthError::Kind::InvalidRedirect));
    EXPECT_TRUE(refuses(moved));

    // A provider that refuses it and takes the configured one.
    http = std::make_shared<ScriptedClient>();
    http->push(reply(400, "<p>redirect_uri did not match</p>"));
    http->push(reply(303, ""));
    authorization.http = http;
    auto refused = *prepare();
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().kind(), AuthError::Kind::RedirectPortHeld);
    const auto asked = redirects_asked_about(*http);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0], configured);
    EXPECT_EQ(asked[1], configured);
    const bool shown = c.holder.listen;
    const HeldRedirectPort expected{
        c.held_address, c.held_port,
        shown ? std::optional(PortHolder{c.holder.uid, "port-holder", holder->pid()})
              : std::nullopt,
        true};
    EXPECT_EQ(*refused.error().held_port(), expected);
    const auto text = refused.error().message();
    EXPECT_NE(text.find("another program holds port " + std::to_string(c.held_port) + " on "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("(uid " + std::to_string(c.holder.uid) + ", program \"port-holder\", pid " +
                        std::to_string(holder->pid()) + ")") != std::string::npos,
              shown)
        << text;
    EXPECT_NE(text.find("the identity provider refuses the answer on any other port"),
              std::string::npos)
        << text;
    EXPECT_TRUE(refuses(url::Url::parse(asked[0]).value().port_or_default()));
  }
}

// The holder as the search sees it: the user always; the program only where the searcher may
// look into the holder's descriptors (root, or the same user), its name cleaned of anything but
// printable letters; a connection on the port that no program has taken yet is passed over.
TEST(PortHolderSearch, TheUserAlwaysAndTheProgramWhereItMayBeSeen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as other users";
  support::ReservedPort reserved;
  const auto port = reserved.port();
  auto holder = hold_port_elsewhere({"127.0.0.1", 65534, true, true, true,
                                     "a\"b\\c\x01"
                                     "d"},
                                    port);
  ASSERT_TRUE(holder);
  // A connection to the listener, never accepted: its server end has the same local port.
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::address_v4::loopback(), port});
  const auto pid = std::to_string(holder->pid());
  struct Row {
    std::uint32_t searcher;
    std::string found;
  } rows[] = {
      {0, "uid 65534 pid " + pid + " program a?b?c?d\n"},
      {65534, "uid 65534 pid " + pid + " program a?b?c?d\n"},
      {65533, "uid 65534 pid 0 program \n"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(find_holder_as(row.searcher, "127.0.0.1", port), row.found) << row.searcher;
  EXPECT_EQ(find_holder_as(0, "::1", port), "none\n");
  holder.reset();
  EXPECT_EQ(find_holder_as(0, "127.0.0.1", port), "none\n");
}

// A client error for the configured redirect too says nothing against the port: the sign-in goes
// on with its own port and the browser shows the provider's page. So does a provider that cannot
// be reached.
TEST_F(Flow, AProviderThatRefusesEveryRedirectOrIsUnreachableLeavesTheFreePortInUse) {
  auto holder = hold_port_elsewhere({"127.0.0.1", ::geteuid()}, port);
  ASSERT_TRUE(holder);
  const std::vector<IdpResult> answers[] = {
      {reply(400, ""), reply(400, "")},
      {reply(400, ""), reply(500, "")},
      {tl::unexpected(IdpHttpError::not_submitted(IdpHttpErrorKind::Transport))},
  };
  for (const auto& row : answers) {
    http = std::make_shared<ScriptedClient>();
    for (const auto& a : row)
      http->push(a ? IdpResult(reply(a->status, "")) : IdpResult(tl::unexpected(a.error())));
    authorization.http = http;
    auto prepared = *prepare();
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_NE(prepared->listener_addresses().at(0).port(), port);
  }
}

// Connections of the test's own that the listener holds or drops; one descriptor each.
struct Crowd {
  std::vector<int> fds;
  explicit Crowd(std::uint16_t port, std::size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      fds.push_back(fd);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ADD_FAILURE() << "connect " << i << ": " << std::strerror(errno);
        return;
      }
    }
  }
  ~Crowd() {
    for (const int fd : fds) ::close(fd);
  }
  void send_each(std::string_view bytes) {
    for (const int fd : fds) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Whether the listener has ended connection `i` (its end readable, nothing more to come).
  bool ended(std::size_t i) {
    pollfd p{fds[i], POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    return false;
  }
  // Reads connection `i` to its end: what the listener answered ("" when it closed unanswered).
  std::string answer(std::size_t i) {
    std::string out;
    char buf[512];
    for (;;) {
      const auto n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::size_t count_ended() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) n += ended(i) ? 1 : 0;
    return n;
  }
  // Polls until at least `n` connections have ended, or a generous deadline passes.
  bool until_ended(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count_ended() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// Many connections of another local user, each idle, dripping bytes, too long or not a callback:
// the listener accepts all the while and holds at most its bound, giving up the connection idle
// the longest first, so the browser's request is read and answered at once without the clock
// moving; a dripping connection ends at its deadline; and every connection is closed once the
// sign-in ends.
TEST_F(Flow, ConnectionsOfAnotherUserNeverHoldBackTheBrowser) {
  constexpr std::size_t kCrowd = 300;
  const auto bound = pkce::held_callbacks_bound();
  ASSERT_LT(bound, kCrowd);
  struct Case {
    const char* what;
    std::string first;
    std::string drip;  // sent one byte a round to every connection, after all have connected
    bool answered;     // a complete request, answered unless given up before it was read
    bool deadline;     // the clock then passes the connections' deadline
  };
  const Case cases[] = {
      {"idle", "", "", false, false},
      {"half a request line", "GET /cb?code=c&sta", "", false, false},
      {"a slow drip", "G", "ET /cb?code=c&state=", false, true},
      {"an oversized line", std::string(pkce::kMaxCallbackHead + 1, 'x'), "", true, false},
      {"a bad request", "POST /cb?code=c HTTP/1.1\r\n\r\n", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    delegate = std::make_shared<OpenUrl>();
    reserved = support::ReservedPort();
    port = reserved.port();
    authorization.config.redirect_urls = {"http://127.0.0.1:" + std::to_string(port) + "/cb"};
    http->push(reply(200, token_body()));
    start();
    Crowd crowd(port, kCrowd);
    ASSERT_EQ(crowd.fds.size(), kCrowd);
    crowd.send_each(c.first);
    for (const char byte : c.drip) crowd.send_each(std::string_view(&byte, 1));
    if (!c.answered) {
      // Past the bound, connections are given up, the one idle the longest first.
      ASSERT_TRUE(crowd.until_ended(kCrowd - bound)) << crowd.count_ended();
      if (c.first.empty()) {
        for (std::size_t i = 0; i < kCrowd; ++i)
          EXPECT_EQ(crowd.ended(i), i < kCrowd - bound) << "connection " << i;
      }
    }
    if (c.deadline) {
      // The flow's deadline and one for each held connection.
      ASSERT_TRUE(clock->wait_for_pending(1 + bound));
      clock->advance(pkce::kCallbackTimeout);
      ASSERT_TRUE(crowd.until_ended(kCrowd));
      for (std::size_t i = 0; i < kCrowd; ++i) EXPECT_EQ(crowd.answer(i), "") << i;
    }
    EXPECT_EQ(callback("code=c&state=" + state), kSuccessPage);
    auto tokens = result();
    ASSERT_TRUE(tokens) << tokens.error().message();
    ASSERT_TRUE(crowd.until_ended(kCrowd));
    // A complete request is answered unless more connections came than the bound before it was
    // read; nothing else is.
    for (std::size_t i = 0; i < kCrowd; ++i) {
      const auto page = crowd.answer(i);
      if (page.empty()) continue;
      EXPECT_TRUE(c.answered) << i << ": " << page;
      EXPECT_EQ(page, kFailurePage) << i;
    }
    EXPECT_TRUE(refuses(port));
  }
}

// Another program keeping 300 idle connections, each opened again as soon as the listener gives
// it up: the browser's request is answered all the same, and the sign-in ends cleanly.
TEST_F(Flow, ACrowdRenewedAsItIsGivenUpNeverHoldsBackTheBrowser) {
  http->push(reply(200, token_body()));
  start();
  auto crowd = support::Child::spawn({ORVANE_TEST_PORT_HOLDER, "crowd", "127.0.0.1",
                                      std::to_string(port), std::to_string(::geteuid()), "300"});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (crowd.output().find("renewed 100") == std::string::npos && crowd.running() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(crowd.output().find("renewed 100"), std::string::npos) << crowd.output();
  EXPECT_EQ(callback("code=c&state=" + state), kSuccessPage);
  auto tokens = result();
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_TRUE(crowd.running());
  EXPECT_TRUE(refuses(port));
}

TEST_F(Flow, DelegateFailureEndsAtOnceAndFreesThePort) {
  delegate->fail = true;
  start();
  EXPECT_EQ(result().error().kind(), AuthError::Kind::DelegateFailed);
  EXPECT_TRUE(refuses(port));
}

TEST(PkceTokens, RefreshAndTokenRepliesAreJudgedInOrder) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* token;    // decode_token_response
    const char* refresh;  // decode_refresh_response
  } cases[] = {
      {200, R"({"access_token":"a"})", "ok", "ok"},
      {200, R"({"error":"invalid_grant"})", "IdP rejected authorization",
       "IdP rejected the refresh credential"},
      {400, R"({"error":"invalid_grant"})", "IdP PKCE token request returned HTTP status 400",
       "IdP rejected the refresh credential"},
      {400, "not json", "IdP PKCE token request returned HTTP status 400",
       "invalid IdP refresh-token request JSON response: syntax error at byte 2"},
      {200, R"({"error":"other"})", "IdP rejected authorization", "IdP rejected authorization"},
      {503, "{}", "IdP PKCE token request returned HTTP status 503",
       "IdP refresh-token request returned HTTP status 503"},
      {200, R"({"expires_in":"1"})",
       "invalid IdP PKCE token request JSON response: invalid type: a string, expected i64 for "
       "field `expires_in`",
       "invalid IdP refresh-token request JSON response: invalid type: a string, expected i64 "
       "for field `expires_in`"},
  };
  for (const auto& c : cases) {
    auto t = PkceAuthorization::decode_token_response(reply(c.status, c.body));
    EXPECT_EQ(t ? "ok" : t.error().message(), c.token) << c.body;
    auto r = PkceAuthorization::decode_refresh_response(reply(c.status, c.body));
    EXPECT_EQ(r ? "ok" : r.error().message(), c.refresh) << c.body;
    if (!r && r.error().kind == RefreshError::Kind::Auth) {
      EXPECT_TRUE(r.error().possibly_submitted);
    }
  }
  PkceAuthorization a;
  a.config.client_id.assign("client");
  a.config.use_id_token = true;
  PkceTokenWire wire;
  wire.id_token.assign(jwt(R"({"aud":["client"],"email":"e@x","name":"n"})"));
  auto info = a.finish_token(std::move(wire));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->email->reveal(), "e@x");
  a.config.audience = "api";
  wire.id_token.assign(jwt(R"({"aud":"client"})"));
  EXPECT_EQ(a.finish_token(std::move(wire)).error().jwt_error(),
            JwtValidationError::AudienceMismatch);
}

}  // namespace
}  // namespace orvane::mgmt_client::auth
