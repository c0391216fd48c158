// The device grant against a scripted client on the manual clock: the authorization reply's
// rules, poll spacing, slow-down, the overall limit and the outcome of each reply.
#include <gtest/gtest.h>

#include <limits>

#include "core/mgmt_client/auth/device.h"
#include "lib/async/manual_clock.h"
#include "tests/core/mgmt_client/auth/auth_test_util.h"

namespace orvane::mgmt_client::auth {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Fixture for the device grant in which no real time needs to pass: replies come from the scripted
// client and pauses end when a test advances the manual clock. The flow shares both objects with
// the fixture, so replacing `http` means setting `flow.http` as well.
struct DeviceFlow : ::testing::Test {
  async::Runtime runtime{"device-test", 2};
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<ScriptedClient> http = std::make_shared<ScriptedClient>();
  DeviceAuthorization flow;

  DeviceFlow() {
    flow.config.client_id.assign("client");
    // Set so that a leak would show: the tests compare the posted fields exactly and expect no
    // basic auth.
    flow.config.client_secret.assign("never-sent");
    flow.config.audience = "client";
    flow.config.device_auth_endpoint = "https://idp.test/device";
    flow.config.token_endpoint = "https://idp.test/token";
    flow.config.scope = "openid";
    flow.http = http;
    flow.clock = clock;
  }

  // Starts with a fresh client, so the queue holds just this reply and the last answer of an
  // earlier call cannot repeat. The client stays in `http` afterwards, where a test can inspect
  // what was posted.
  tl::expected<DeviceAuthorizationInfo, AuthError> authorize(std::uint16_t status,
                                                             std::string body) {
    http = std::make_shared<ScriptedClient>();
    flow.http = http;
    http->push(reply(status, body));
    // The coroutine lambda captures by reference and is a temporary. That holds because block_on
    // returns before the full expression ends, while the closure still exists.
    return runtime
        .block_on([&]() -> boost::asio::awaitable<
                            std::optional<tl::expected<DeviceAuthorizationInfo, AuthError>>> {
          co_return co_await flow.request_authorization();
        }())
        .value();
  }

  // Runs the wait, advancing the clock one pause at a time; the poll times (seconds from the
  // start) and the outcome.
  // `timers`: the pause and, unless the limit lies past the clock's range, the overall limit.
  std::pair<std::vector<long>, std::string> wait(const DeviceAuthorizationInfo& info,
                                                 std::size_t timers = 2) {
    const auto start = clock->now();
    auto task = async::spawn(runtime.executor(), flow.wait_for_token(info));
    std::vector<long> polls;
    std::size_t seen = http->seen().size();
    // Each turn waits until the flow is asleep on its timers, moves the clock one second and lets
    // the flow react before looking for a new poll. Bigger steps would blur the recorded times.
    while (!task.is_finished()) {
      // The overall limit and the pause are both registered before time moves.
      if (!clock->wait_for_pending(timers, 2s)) continue;
      clock->advance(1s);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      // A second that ends no pause leaves the timers pending, so this stops at once. When a pause
      // does end, it waits for the post, the end of the task or the next pause. The ten real
      // seconds only bound a stuck run.
      while (!task.is_finished() && http->seen().size() == seen && clock->pending() < timers &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      if (http->seen().size() > seen) {
        seen = http->seen().size();
        polls.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start).count());
      }
    }
    auto result = *task.join_blocking();
    return {polls, result ? "ok" : result.error().message()};
  }
};

TEST_F(DeviceFlow, AuthorizationReplyRules) {
  // A missing or zero interval becomes 5 seconds, while 7 is kept. The interval of a failing row
  // is a filler, because it is compared only when the reply is accepted.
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
      // These rows send just verification_uri, so its value must have been carried over to the
      // complete URL.
      EXPECT_EQ(info->verification_uri_complete.reveal(), "v");
    }
  }
  // Values beyond what the clock holds are clamped to its range.
  const long longest =
      std::chrono::duration_cast<std::chrono::seconds>(async::Duration::max()).count();
  // The first number is the largest signed 64-bit value and the second the largest unsigned one,
  // which overflows a signed count. The third fits 64 bits easily but is still more seconds than
  // the clock's duration can hold. All three must end at the same limit instead of wrapping or
  // failing to parse.
  for (const char* huge : {"9223372036854775807", "18446744073709551615", "10000000000"}) {
    auto info =
        authorize(200, std::string(R"({"device_code":"d","verification_uri":"v","expires_in":)") +
                           huge + R"(,"interval":)" + huge + "}");
    ASSERT_TRUE(info) << huge;
    EXPECT_EQ(info->expires_in.count(), longest) << huge;
    EXPECT_EQ(info->interval.count(), longest) << huge;
  }
  // The carry-over goes one way: a lone complete URL is enough, and verification_uri stays empty.
  auto only_complete = authorize(200, R"({"device_code":"d","verification_uri_complete":"c"})");
  ASSERT_TRUE(only_complete);
  EXPECT_TRUE(only_complete->verification_uri.empty());
  EXPECT_EQ(only_complete->verification_uri_complete.reveal(), "c");
  const auto seen = http->seen().back();
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Vector equality also fixes the order of the fields and rules out extra ones, such as the
  // client secret.
  EXPECT_EQ(seen.fields,
            (Fields{{"client_id", "client"}, {"audience", "client"}, {"scope", "openid"}}));
  EXPECT_FALSE(seen.basic_auth);
  EXPECT_EQ(seen.timeout, std::chrono::nanoseconds(10s));
}

TEST_F(DeviceFlow, PollsAreSpacedAndEachReplyDecides) {
  const auto token = jwt(R"({"aud":"client"})");
  const std::string pending = R"({"error":"authorization_pending"})";
  const std::string tokens = R"({"access_token":")" + token + R"("})";
  // Polls are seconds from the start. Each slow_down adds 5 to the pause: 5, then 10, then 15
  // gives polls at 5, 15 and 30. That row ends with tokens under status 400 and is still accepted,
  // whereas 503 is reported as a status error. Error codes are compared by exact letter case, so
  // "Access_Denied" is just another rejection.
  struct Case {
    std::vector<std::pair<std::uint16_t, std::string>> replies;
    long expires_in;
    std::vector<long> polls;
    std::string outcome;
    long interval = 5;
    std::size_t timers = 2;
  } cases[] = {
      {{{400, pending}, {200, tokens}}, 60, {5, 10}, "ok"},
      // A limit at or past the clock's range: the polls go on as with any long limit.
      {{{400, pending}, {200, tokens}}, 9'300'000'000, {5, 10}, "ok", 5, 1},
      {{{400, pending}, {200, tokens}}, std::numeric_limits<long>::max(), {5, 10}, "ok", 5, 1},
      // A pause longer than the limit: expired before the first poll.
      {{}, 60, {}, "SSO authorization flow expired", std::numeric_limits<long>::max()},
      // The third pause would end past the limit: no third poll.
      {{{400, pending}}, 12, {5, 10}, "SSO authorization flow expired"},
      {{{400, R"({"error":"slow_down"})"}, {400, R"({"error":"slow_down"})"}, {400, tokens}},
       60,
       {5, 15, 30},
       "ok"},
      {{{503, "{}"}}, 60, {5}, "IdP device token request returned HTTP status 503"},
      {{{200, "{}"}}, 60, {5}, "selected SSO token is empty"},
      {{{400, R"({"error":"Access_Denied"})"}}, 60, {5}, "IdP rejected authorization"},
      {{{400, R"({"error":"access_denied"})"}}, 60, {5}, "IdP authorization was denied"},
      {{{400, R"({"error":"expired_token"})"}}, 60, {5}, "IdP device authorization code expired"},
      {{{200, "[]"}},
       60,
       {5},
       "invalid IdP device token request JSON response: invalid type: a sequence, expected "
       "struct DeviceTokenWire"},
  };
  for (const auto& c : cases) {
    // The last answer repeats, so the row limited to 12 seconds needs one pending reply for its
    // polls at 5 and 10; a third would fall at 15. The row without replies would throw on a poll,
    // which backs up its empty poll list.
    http = std::make_shared<ScriptedClient>();
    flow.http = http;
    for (const auto& [status, body] : c.replies) http->push(reply(status, body));
    DeviceAuthorizationInfo info;
    info.device_code.assign("dc");
    info.verification_uri_complete.assign("v");
    info.expires_in = std::chrono::seconds(c.expires_in);
    info.interval = std::chrono::seconds(c.interval);
    auto [polls, outcome] = wait(info, c.timers);
    EXPECT_EQ(outcome, c.outcome) << c.expires_in;
    EXPECT_EQ(polls, c.polls) << c.expires_in;
    for (const auto& s : http->seen()) {
      // The index relies on the posting order, where grant_type follows client_id.
      EXPECT_EQ(s.fields[1].second, "urn:ietf:params:oauth:grant-type:device_code");
      EXPECT_FALSE(s.basic_auth);
    }
  }
  // With expires_in left at its default the flow must end by itself: nothing advances the manual
  // clock here, so a flow that paused first would never return.
  DeviceAuthorizationInfo none;
  none.device_code.assign("dc");
  EXPECT_EQ(runtime.block_on(flow.wait_for_token(none)).error().kind(),
            AuthError::Kind::FlowExpired);
}

}  // namespace
}  // namespace orvane::mgmt_client::auth
