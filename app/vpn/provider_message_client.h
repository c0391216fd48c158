// The application's side of the provider-message channel beside the VPN manager: the one-shot
// reply waiter (reply, timer or the caller's cancellation, whichever comes first), the decoding
// of a reply under the channel's cap, and the readiness poll.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/core_client/app_error.h"
#include "contract/provider_reply.h"
#include "contract/tunnel_state.h"
#include "lib/async/clock.h"

namespace orvane::app {

// Replies decode under the channel's own cap: a reply for thousands of peers is larger than the
// contract's 1 MiB default for other inputs.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;
tl::expected<contract::ProviderReply, contract::DecodeError> decodeProviderReply(
    std::string_view bytes);

class ProviderMessageReplyWaiter {
 public:
  // The raw reply (absent when the platform delivered no data), or the accepted error.
  using Outcome = Result<std::optional<std::string>>;
  // Hands the completion to the platform; returns a synchronous refusal, if any.
  using Start = std::function<std::optional<PlatformError>(
      std::function<void(std::optional<std::string>)> completion)>;

  // Sends through `start`, then waits for the reply, the limit (counted on `clock` from the
  // moment `start` returned) or the caller's cancellation, whichever comes first.
  static boost::asio::awaitable<Outcome> awaitReply(std::shared_ptr<const async::Clock> clock,
                                                    std::optional<std::uint64_t> timeoutNanoseconds,
                                                    Start start);

  // First result wins; callable from any thread.
  void resolve(Outcome outcome);

 private:
  boost::asio::awaitable<Outcome> value();

  std::mutex lock_;
  std::function<void(Outcome)> continuation_;
  std::optional<Outcome> pendingResult_;
  bool isResolved_ = false;
};

namespace IPCReadiness {
inline constexpr std::uint64_t defaultStepNanoseconds = 500'000'000;
inline constexpr std::uint64_t defaultTimeoutNanoseconds = 5'000'000'000;

// True when the provider answered (or failed for any reason other than not running); false when
// it stayed not running until the deadline, or the wait was cancelled.
boost::asio::awaitable<bool> wait(std::function<Async<contract::TunnelState>()> status,
                                  std::uint64_t stepNanoseconds, std::uint64_t timeoutNanoseconds,
                                  std::shared_ptr<const async::Clock> clock);
}  // namespace IPCReadiness

}  // namespace orvane::app
