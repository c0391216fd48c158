// The meeting point of a sign-in attempt's authorization URL and result with whoever waits for
// them. Deliveries and waits arrive in any order and on any thread; a delivery before its wait is
// buffered, a wait before its delivery is parked with a time limit. A wait never fails: it ends
// with exactly one response, errors being `error` responses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "contract/provider_reply.h"

namespace orvane::app {

namespace authipc {
inline constexpr const char* authCancelledCode = "AuthCancelled";
inline constexpr const char* authUrlTimeoutCode = "AuthUrlTimeout";
inline constexpr const char* ssoResultTimeoutCode = "SsoResultTimeout";
inline constexpr std::uint64_t authorizationUrlTimeoutNanoseconds = 45'000'000'000ull;
inline constexpr std::uint64_t ssoResultTimeoutNanoseconds = 330'000'000'000ull;
}  // namespace authipc

class AuthHoldBridge : public std::enable_shared_from_this<AuthHoldBridge> {
 public:
  using Response = contract::ProviderResponse;
  using TimeoutScheduler = std::function<void(std::uint64_t nanoseconds, std::function<void()>)>;
  using ClaimTimeout = std::function<bool()>;

  // With the default timer: a detached sleep on a shared pool that runs the action afterwards.
  static std::shared_ptr<AuthHoldBridge> make();
  static std::shared_ptr<AuthHoldBridge> make(TimeoutScheduler timeoutScheduler);

  static const Response& cancelledResponse();
  static Response busyResponse();

  std::uint64_t beginAttempt();
  void deliverAuthorizationUrl(std::string url, std::uint64_t attempt);
  void deliverResult(Response response, std::uint64_t attempt);
  boost::asio::awaitable<Response> awaitAuthorizationUrl(std::uint64_t attempt,
                                                         std::uint64_t timeoutNanoseconds,
                                                         ClaimTimeout claimTimeout = {});
  boost::asio::awaitable<Response> awaitResult(std::uint64_t attempt,
                                               std::uint64_t timeoutNanoseconds,
                                               ClaimTimeout claimTimeout = {});
  void cancel(std::optional<std::uint64_t> attempt);
  void teardown();

  // For tests and the command line.
  std::uint64_t activeAttempt() const;
  bool isClosed() const;

  class Waiter;
  enum class Slot { url, result };

  explicit AuthHoldBridge(TimeoutScheduler timeoutScheduler);

 private:
  struct Buffered {
    std::uint64_t attempt;
    std::optional<std::string> url;
    std::optional<Response> response;
  };

  boost::asio::awaitable<Response> awaitSlot(Slot slot, std::uint64_t attempt,
                                             std::uint64_t timeoutNanoseconds,
                                             ClaimTimeout claimTimeout);
  std::optional<Response> takeImmediateLocked(Slot slot, std::uint64_t attempt);
  // Offers a response to a parked waiter; on completion the slot empties and the resumption is
  // returned, to run once the lock is released.
  std::function<void()> offerLocked(std::shared_ptr<Waiter>& slotWaiter, Response response);
  void armTimeout(std::shared_ptr<Waiter> waiter, std::uint64_t attempt, std::uint64_t nanoseconds,
                  Response timeoutResponse, Slot slot, ClaimTimeout claimTimeout);

  mutable std::mutex lock_;
  TimeoutScheduler scheduleTimeout_;
  std::uint64_t nextAttempt_ = 1;
  std::uint64_t activeAttempt_ = 0;
  std::shared_ptr<Waiter> urlWaiter_;
  std::shared_ptr<Waiter> resultWaiter_;
  std::optional<std::pair<std::uint64_t, std::string>> bufferedURL_;
  std::optional<std::pair<std::uint64_t, Response>> bufferedResult_;
  bool closed_ = false;
};

}  // namespace orvane::app
