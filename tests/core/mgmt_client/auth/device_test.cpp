// The device grant against a scripted client on the manual clock: the authorization reply's
// rules, poll spacing, slow-down, the overall limit and the outcome of each reply.
#include <gtest/gtest.h>

#include "core/mgmt_client/auth/device.h"
#include "lib/async/manual_clock.h"
#include "tests/core/mgmt_client/auth/auth_test_util.h"

namespace orvane::mgmt_client::auth {
namespace {

using namespace test;
using namespace std::chrono_literals;

struct DeviceFlow : ::testing::Test {
  async::Runtime runtime{"device-test", 2};
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<ScriptedClient> http = std::make_shared<ScriptedClient>();
  DeviceAuthorization flow;

  DeviceFlow() {
    flow.config.client_id.assign("client");
    flow.config.client_secret.assign("never-sent");
    flow.config.audience = "client";
    flow.config.device_auth_endpoint = "https://idp.test/device";
    flow.config.token_endpoint = "https://idp.test/token";
    flow.config.scope = "openid";
    flow.http = http;
    flow.clock = clock;
  }

  tl::expected<DeviceAuthorizationInfo, AuthError> authorize(std::uint16_t status,
                                                             std::string body) {
    http = std::make_shared<ScriptedClient>();
    flow.http = http;
    http->push(reply(status, body));
    return runtime.block_on(
        [&]() -> boost::asio::awaitable<std::optional<tl::expected<DeviceAuthorizationInfo, AuthError>>> {
          co_return co_await flow.request_authorization();
        }()).value();
  }

  // Runs the wait, advancing the clock one pause at a time; the poll times (seconds from the
  // start) and the outcome.
  std::pair<std::vector<long>, std::string> wait(const DeviceAuthorizationInfo& info) {
    const auto start = clock->now();
    auto task = async::spawn(runtime.executor(), flow.wait_for_token(info));
    std::vector<long> polls;
    std::size_t seen = http->seen().size();
    while (!task.is_finished()) {
      // The overall limit and the pause are both registered before time moves.
      if (!clock->wait_for_pending(2, 2s)) continue;
      clock->advance(1s);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!task.is_finished() && http->seen().size() == seen && clock->pending() < 2 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      if (http->seen().size() > seen) {
        seen = http->seen().size();
        polls.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start).count());
      }
    }
    auto result = *task.join_blocking();
    return {polls, result ? "ok" : result.error().message()};
  }
};

TEST_F(DeviceFlow, AuthorizationReplyRules) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* outcome;
    long interval;
  } cases[] = {
      {200, R"({"device_code":"d","verification_uri":"v","expires_in":60})", "ok", 5},
      {200, R"({"device_code":"d","verification_uri":"v","interval":7})", "ok", 7},
      {200, R"({"device_code":"d","verification_uri":"v","interval":0})", "ok", 5},
      {201, R"({"device_code":"d","verification_uri":"v"})",
       "IdP device-code request returned HTTP status 201", 0},
      {200, R"({"verification_uri":"v"})",
       "IdP device authorization response omitted its device code", 0},
      {200, R"({"device_code":"d"})",
       "IdP device authorization response omitted a verification URL", 0},
      {200, R"({"device_code":"d","device_code":"d","verification_uri":"v"})",
       "invalid IdP device-code request JSON response: duplicate field `device_code`", 0},
  };
  for (const auto& c : cases) {
    auto info = authorize(c.status, c.body);
    EXPECT_EQ(info ? "ok" : info.error().message(), c.outcome) << c.body;
    if (info) {
      EXPECT_EQ(info->interval.count(), c.interval);
      EXPECT_EQ(info->verification_uri_complete.reveal(), "v");
    }
  }
  auto only_complete = authorize(200, R"({"device_code":"d","verification_uri_complete":"c"})");
  ASSERT_TRUE(only_complete);
  EXPECT_TRUE(only_complete->verification_uri.empty());
  EXPECT_EQ(only_complete->verification_uri_complete.reveal(), "c");
  const auto seen = http->seen().back();
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen.fields, (Fields{{"client_id", "client"}, {"audience", "client"}, {"scope", "openid"}}));
  EXPECT_FALSE(seen.basic_auth);
  EXPECT_EQ(seen.timeout, std::chrono::nanoseconds(10s));
}

TEST_F(DeviceFlow, PollsAreSpacedAndEachReplyDecides) {
  const auto token = jwt(R"({"aud":"client"})");
  const std::string pending = R"({"error":"authorization_pending"})";
  const std::string tokens = R"({"access_token":")" + token + R"("})";
  struct Case {
    std::vector<std::pair<std::uint16_t, std::string>> replies;
    long expires_in;
    std::vector<long> polls;
    std::string outcome;
  } cases[] = {
      {{{400, pending}, {200, tokens}}, 60, {5, 10}, "ok"},
      // The third pause would end past the limit: no third poll.
      {{{400, pending}}, 12, {5, 10}, "SSO authorization flow expired"},
      {{{400, R"({"error":"slow_down"})"}, {400, R"({"error":"slow_down"})"}, {400, tokens}},
       60, {5, 15, 30}, "ok"},
      {{{503, "{}"}}, 60, {5}, "IdP device token request returned HTTP status 503"},
      {{{200, "{}"}}, 60, {5}, "selected SSO token is empty"},
      {{{400, R"({"error":"Access_Denied"})"}}, 60, {5}, "IdP rejected authorization"},
      {{{400, R"({"error":"access_denied"})"}}, 60, {5}, "IdP authorization was denied"},
      {{{400, R"({"error":"expired_token"})"}}, 60, {5}, "IdP device authorization code expired"},
      {{{200, "[]"}}, 60, {5},
       "invalid IdP device token request JSON response: invalid type: a sequence, expected "
       "struct DeviceTokenWire"},
  };
  for (const auto& c : cases) {
    http = std::make_shared<ScriptedClient>();
    flow.http = http;
    for (const auto& [status, body] : c.replies) http->push(reply(status, body));
    DeviceAuthorizationInfo info;
    info.device_code.assign("dc");
    info.verification_uri_complete.assign("v");
    info.expires_in = std::chrono::seconds(c.expires_in);
    info.interval = 5s;
    auto [polls, outcome] = wait(info);
    EXPECT_EQ(outcome, c.outcome) << c.replies.front().second;
    EXPECT_EQ(polls, c.polls) << c.replies.front().second;
    for (const auto& s : http->seen()) {
      EXPECT_EQ(s.fields[1].second, "urn:ietf:params:oauth:grant-type:device_code");
      EXPECT_FALSE(s.basic_auth);
    }
  }
  DeviceAuthorizationInfo none;
  none.device_code.assign("dc");
  EXPECT_EQ(runtime.block_on(flow.wait_for_token(none)).error().kind(),
            AuthError::Kind::FlowExpired);
}

}  // namespace
}  // namespace orvane::mgmt_client::auth
