/*
 * Runs the two halves of a device sign-in as coroutines. The first posts the client's fields to
 * the provider and turns the reply into codes, a URL and two clamped durations. The second takes
 * that result, then sleeps and posts the device code in turn until the provider grants tokens,
 * refuses, or the lifetime runs out. Polling state lives in the loop's own locals, so the methods
 * are const and each wait starts counting from zero. Every failure comes back as an AuthError
 * value.
 */
#include "core/mgmt_client/auth/device.h"

#include "core/mgmt_client/auth/json_reader.h"
#include "lib/async/time.h"

namespace orvane::mgmt_client::auth {

namespace asio = boost::asio;

namespace device {

// The first failing step stays in `ok` and the later reads are skipped, so the caller gets the
// error of the earliest bad field. Values are taken as sent; empty texts and a zero interval are
// dealt with in request_authorization.
tl::expected<DeviceAuthorizationWire, JsonError> parse_authorization_wire(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return tl::unexpected(document.error());
  json::StructReader reader(*document, "DeviceAuthorizationWire");
  DeviceAuthorizationWire wire;
  tl::expected<void, JsonError> ok = reader.check_object();
  if (ok) ok = reader.string("device_code", wire.device_code);
  if (ok) ok = reader.string("user_code", wire.user_code);
  if (ok) ok = reader.string("verification_uri", wire.verification_uri);
  if (ok) ok = reader.string("verification_uri_complete", wire.verification_uri_complete);
  if (ok) ok = reader.uint64("expires_in", wire.expires_in);
  if (ok) ok = reader.uint64("interval", wire.interval);
  if (!ok) return tl::unexpected(ok.error());
  return wire;
}

// Reads token replies and error replies alike, since a poll answered with "authorization_pending"
// uses the same shape with `error` set. Here expires_in is signed, unlike in the authorization
// reply.
tl::expected<DeviceTokenWire, JsonError> parse_token_wire(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return tl::unexpected(document.error());
  json::StructReader reader(*document, "DeviceTokenWire");
  DeviceTokenWire wire;
  tl::expected<void, JsonError> ok = reader.check_object();
  if (ok) ok = reader.string("access_token", wire.access_token);
  if (ok) ok = reader.string("refresh_token", wire.refresh_token);
  if (ok) ok = reader.string("id_token", wire.id_token);
  if (ok) ok = reader.string("token_type", wire.token_type);
  if (ok) ok = reader.int64("expires_in", wire.expires_in);
  if (ok) ok = reader.string("error", wire.error);
  if (!ok) return tl::unexpected(ok.error());
  return wire;
}

}  // namespace device

namespace {

using Seconds = std::chrono::seconds;

// Expects b to be zero or more, because max() - b would itself overflow for a negative b. The test
// comes before the addition since signed overflow is undefined.
Seconds saturating_add(Seconds a, Seconds b) {
  if (a > Seconds::max() - b) return Seconds::max();
  return a + b;
}

// The longest span a clock duration holds, in whole seconds: a server's larger value is clamped
// to it, so that no later conversion to the clock's unit can overflow.
constexpr Seconds kLongest = std::chrono::duration_cast<Seconds>(async::Duration::max());

// The comparison is made in unsigned arithmetic before the cast; a value above the signed range
// would otherwise turn negative and slip under the limit.
Seconds whole_seconds(std::uint64_t n) {
  if (n > static_cast<std::uint64_t>(kLongest.count())) return kLongest;
  return Seconds(static_cast<Seconds::rep>(n));
}

// Whether `span` from `now` lies past the clock's range; compared in seconds, so that the check
// itself cannot overflow.
bool past_clock_range(async::Duration now, Seconds span) {
  return span > std::chrono::duration_cast<Seconds>(async::Duration::max() - now);
}

}  // namespace

// The device code is enough to poll for the tokens, so texts appear only as a fixed word and just
// the durations are real, for example "expires_in: 900s, interval: 5s".
std::string DeviceAuthorizationInfo::debug() const {
  return "DeviceAuthorizationInfo { device_code: \"[redacted]\", user_code: \"[redacted]\", "
         "verification_uri: \"[redacted]\", verification_uri_complete: \"[redacted]\", "
         "expires_in: " +
         std::to_string(expires_in.count()) + "s, interval: " + std::to_string(interval.count()) +
         "s }";
}

std::string DeviceAuthorization::debug() const {
  return "DeviceAuthorization { config: " + config.debug() + ", http: IdpHttpClient(..) }";
}

// The range check depends on the current time as well as on the duration, since it is the sum of
// the two that must fit the clock.
asio::awaitable<void> TimerSleeper::sleep(std::chrono::seconds duration) {
  const auto now = clock_->now().time_since_epoch();
  // A pause beyond the clock's range never ends; the flow's own deadline ends the wait.
  if (past_clock_range(now, duration))
    co_await async::sleep_until(*clock_, async::SteadyTime::max());
  else
    co_await async::sleep_for(*clock_, duration);
}

asio::awaitable<tl::expected<DeviceAuthorizationInfo, AuthError>>
DeviceAuthorization::request_authorization() const {
  IdpRequest request;
  request.endpoint.assign(config.device_auth_endpoint);
  request.add_field("client_id", config.client_id.reveal());
  request.add_field("audience", config.audience);
  request.add_field("scope", config.scope);
  request.timeout = device::kRequestTimeout;
  auto post = http->post_form(std::move(request));
  auto reply = co_await std::move(post);
  if (!reply) co_return tl::unexpected(AuthError::http(reply.error()));
  // Only 200 is accepted here, whereas request_token also reads the body of other statuses below
  // 500.
  if (reply->status != 200)
    co_return tl::unexpected(AuthError::http_status(IdpStage::DeviceCode, reply->status));
  auto wire = device::parse_authorization_wire(reply->body_text());
  if (!wire) co_return tl::unexpected(AuthError::invalid_json(IdpStage::DeviceCode, wire.error()));
  // Without a device code no poll could be made, so the flow stops before the user is shown
  // anything.
  if (wire->device_code.empty())
    co_return tl::unexpected(AuthError::of(AuthError::Kind::MissingDeviceCode));
  DeviceAuthorizationInfo info;
  // Falls back to the plain URL, where the user types the code by hand. This must run before
  // verification_uri is moved out of the wire struct below.
  info.verification_uri_complete = wire->verification_uri_complete.empty()
                                       ? wire->verification_uri
                                       : wire->verification_uri_complete;
  // After the fallback this is empty only when both URLs were empty, so one check covers the two.
  if (info.verification_uri_complete.empty())
    co_return tl::unexpected(AuthError::of(AuthError::Kind::MissingVerificationUrl));
  info.device_code = std::move(wire->device_code);
  info.user_code = std::move(wire->user_code);
  info.verification_uri = std::move(wire->verification_uri);
  // An interval of 0 becomes 5 seconds. The result is therefore never zero, which poll_loop needs
  // for its elapsed count to advance.
  info.interval = wire->interval == 0 ? device::kDefaultInterval : whole_seconds(wire->interval);
  // A lifetime of 0 is kept as it is; wait_for_token_with_sleeper then reports FlowExpired without
  // polling.
  info.expires_in = whole_seconds(wire->expires_in);
  co_return info;
}

asio::awaitable<tl::expected<device::DeviceTokenWire, AuthError>>
DeviceAuthorization::request_token(const secret::String& device_code) const {
  IdpRequest request;
  request.endpoint.assign(config.token_endpoint);
  request.add_field("client_id", config.client_id.reveal());
  request.add_field("grant_type", device::kDeviceCodeGrant);
  request.add_field("device_code", device_code.reveal());
  request.timeout = device::kRequestTimeout;
  auto post = http->post_form(std::move(request));
  auto reply = co_await std::move(post);
  if (!reply) co_return tl::unexpected(AuthError::http(reply.error()));
  // Statuses from 400 to 499 go on to the parser, because OAuth providers send
  // "authorization_pending" and "slow_down" with status 400. The caller judges the `error` field.
  if (reply->status >= 500)
    co_return tl::unexpected(AuthError::http_status(IdpStage::DeviceToken, reply->status));
  auto wire = device::parse_token_wire(reply->body_text());
  if (!wire) co_return tl::unexpected(AuthError::invalid_json(IdpStage::DeviceToken, wire.error()));
  co_return std::move(*wire);
}

namespace {

// Holds references to all three arguments, so they must outlive the awaitable. `elapsed` counts
// the requested pauses only, not the time spent in requests.
asio::awaitable<tl::expected<TokenInfo, AuthError>> poll_loop(const DeviceAuthorization& self,
                                                              const DeviceAuthorizationInfo& info,
                                                              PollSleeper& sleeper) {
  Seconds interval = info.interval;
  Seconds elapsed{0};
  for (;;) {
    // Gives up before a pause that would end past the lifetime. With interval 5 and expires_in 12
    // it polls at 5 and 10, then 15 > 12 ends the flow without a third sleep.
    if (saturating_add(elapsed, interval) > info.expires_in)
      co_return tl::unexpected(AuthError::of(AuthError::Kind::FlowExpired));
    co_await sleeper.sleep(interval);
    elapsed = saturating_add(elapsed, interval);
    auto poll = self.request_token(info.device_code);
    auto reply = co_await std::move(poll);
    // A transport failure, a 5xx status or unreadable JSON ends the whole flow; none of them is
    // retried.
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    const std::string_view error = reply->error.reveal();
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // The longer interval stays for all later polls: 5 becomes 10, and a second "slow_down"
      // makes it 15.
      interval = saturating_add(interval, device::kSlowDownStep);
      continue;
    }
    if (error == "access_denied")
      co_return tl::unexpected(AuthError::of(AuthError::Kind::AccessDenied));
    if (error == "expired_token")
      co_return tl::unexpected(AuthError::of(AuthError::Kind::DeviceCodeExpired));
    // Any other error text is final, and the text itself is not carried into the AuthError.
    if (!error.empty()) co_return tl::unexpected(AuthError::of(AuthError::Kind::Rejected));
    TokenInfo tokens;
    tokens.access_token = std::move(reply->access_token);
    tokens.refresh_token = std::move(reply->refresh_token);
    tokens.id_token = std::move(reply->id_token);
    tokens.token_type = std::move(reply->token_type);
    tokens.expires_in = reply->expires_in;
    // Must be set before the check below, because selected_sso_token uses it to choose between the
    // ID token and the access token.
    tokens.use_id_token = self.config.use_id_token;
    if (auto valid = validate_jwt(tokens.selected_sso_token().reveal(), self.config.audience);
        !valid)
      co_return tl::unexpected(AuthError::jwt(valid.error()));
    co_return tokens;
  }
}

}  // namespace

asio::awaitable<tl::expected<TokenInfo, AuthError>>
DeviceAuthorization::wait_for_token_with_sleeper(const DeviceAuthorizationInfo& info,
                                                 PollSleeper& sleeper) const {
  // Returns before the loop is created, so no sleep and no request happens.
  if (info.expires_in == Seconds::zero())
    co_return tl::unexpected(AuthError::of(AuthError::Kind::FlowExpired));
  const auto now = clock->now().time_since_epoch();
  auto loop = poll_loop(*this, info, sleeper);
  // A deadline this far off cannot be expressed on the clock, so none is set and the loop's own
  // elapsed count is the only limit.
  if (past_clock_range(now, info.expires_in)) co_return co_await std::move(loop);
  // This deadline also covers the time spent in requests, which the loop does not count. A failed
  // outer result means the time ran out; the inner result is the loop's own outcome.
  auto result = co_await async::with_timeout(*clock, info.expires_in, std::move(loop));
  if (!result) co_return tl::unexpected(AuthError::of(AuthError::Kind::FlowExpired));
  co_return std::move(*result);
}

asio::awaitable<tl::expected<TokenInfo, AuthError>> DeviceAuthorization::wait_for_token(
    const DeviceAuthorizationInfo& info) const {
  // The sleeper lives in this coroutine's frame, so the wait is awaited here rather than returned,
  // which keeps the reference valid.
  TimerSleeper sleeper(clock);
  auto wait = wait_for_token_with_sleeper(info, sleeper);
  co_return co_await std::move(wait);
}

}  // namespace orvane::mgmt_client::auth
