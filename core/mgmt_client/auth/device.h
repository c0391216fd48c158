// The device authorization grant: a user code and a verification URL for the user, then token
// polls until the provider issues tokens or the flow fails. The client secret is never sent.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/mgmt_client/auth/auth.h"
#include "core/mgmt_client/auth/idp_http.h"
#include "lib/async/clock.h"
#include "lib/secret/secret.h"

namespace orvane::mgmt_client::auth {

namespace device {

// Limits each single HTTP request; the lifetime of the whole flow is bounded separately by
// expires_in.
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kDefaultInterval{5};
// Added to the current interval on each "slow_down" answer, not to the default one.
inline constexpr std::chrono::seconds kSlowDownStep{5};
inline constexpr std::string_view kDeviceCodeGrant =
    "urn:ietf:params:oauth:grant-type:device_code";

// The authorization reply as received: the numbers are seconds, not yet clamped, and an empty text
// has not been rejected yet.
struct DeviceAuthorizationWire {
  secret::String device_code;
  secret::String user_code;
  secret::String verification_uri;
  secret::String verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

struct DeviceTokenWire {
  secret::String access_token;
  secret::String refresh_token;
  secret::String id_token;
  secret::String token_type;
  std::int64_t expires_in = 0;
  // Decides how the reply is read: the poll loop looks at the tokens only when this is empty.
  secret::String error;
};

tl::expected<DeviceAuthorizationWire, JsonError> parse_authorization_wire(std::string_view body);
tl::expected<DeviceTokenWire, JsonError> parse_token_wire(std::string_view body);

}  // namespace device

// As returned by request_authorization, device_code and verification_uri_complete are not empty
// and interval is at least one second. user_code may be empty and expires_in may be zero.
struct DeviceAuthorizationInfo {
  secret::String device_code;
  secret::String user_code;
  secret::String verification_uri;
  secret::String verification_uri_complete;
  std::chrono::seconds expires_in{0};
  std::chrono::seconds interval{0};

  std::string debug() const;
};

// The pause between polls.
class PollSleeper {
 public:
  virtual ~PollSleeper() = default;
  // The poll loop adds the full duration to its elapsed count once this completes, however long
  // the pause really took.
  virtual boost::asio::awaitable<void> sleep(std::chrono::seconds duration) = 0;
};

// Waits on the clock's timers (a manual clock in tests).
class TimerSleeper final : public PollSleeper {
 public:
  explicit TimerSleeper(std::shared_ptr<const async::Clock> clock) : clock_(std::move(clock)) {}
  boost::asio::awaitable<void> sleep(std::chrono::seconds duration) override;

 private:
  std::shared_ptr<const async::Clock> clock_;
};

// Polls follow one another at once, yet the loop still counts the intervals: interval 5 and
// expires_in 12 give at most two polls.
class ZeroDelayPollSleeper final : public PollSleeper {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::seconds) override { co_return; }
};

// Call request_authorization first, show the user its URL and code, then pass the same info to a
// wait method. The coroutines work through `this` and the info reference, so both must outlive the
// awaited operation.
struct DeviceAuthorization {
  DeviceProviderConfig config;
  SharedIdpHttpClient http;
  // Used for the flow's deadline and, in wait_for_token, for the pauses too, so a replaced clock
  // drives both.
  std::shared_ptr<async::Clock> clock = async::SystemClock::shared();

  boost::asio::awaitable<tl::expected<DeviceAuthorizationInfo, AuthError>> request_authorization()
      const;
  boost::asio::awaitable<tl::expected<TokenInfo, AuthError>> wait_for_token(
      const DeviceAuthorizationInfo& info) const;
  // The sleeper replaces only the pauses; the overall deadline still runs on `clock`.
  boost::asio::awaitable<tl::expected<TokenInfo, AuthError>> wait_for_token_with_sleeper(
      const DeviceAuthorizationInfo& info, PollSleeper& sleeper) const;
  // One token poll.
  boost::asio::awaitable<tl::expected<device::DeviceTokenWire, AuthError>> request_token(
      const secret::String& device_code) const;

  std::string debug() const;
};

}  // namespace orvane::mgmt_client::auth
