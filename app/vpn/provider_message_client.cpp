/*
 * Sends messages to the tunnel provider and turns its callback answers into awaited results. A
 * send checks the session and the tunnel's status, which settle whether the message may go out and
 * under what time limit, then encodes it and hands it to the service. With a limit, the reply, a
 * refusal, the timer and a cancellation compete in one shared waiter, where the first outcome
 * stands; without one, the callback alone ends the wait. The bytes are then decoded, and a read
 * cut off by an ending provider may be asked once more. A separate polling loop tells callers when
 * the provider has begun to answer.
 */
#include "app/vpn/provider_message_client.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "app/core_client/core_client_error.h"
#include "app/runtime/await.h"
#include "app/runtime/completion.h"
#include "app/vpn/vpn_manager.h"
#include "contract/codecs.h"
#include "lib/async/time.h"

namespace orvane::app {

namespace asio = boost::asio;
using contract::ProviderMessage;
using contract::ProviderReply;

// Turns the codec's thrown Failure into an error value, so malformed or oversized bytes reach the
// caller as a DecodeError; other exceptions still propagate.
tl::expected<ProviderReply, contract::DecodeError> decodeProviderReply(std::string_view bytes) {
  using namespace contract;
  try {
    JsonDocument doc;
    parseBounded(bytes, doc, kMaxReplyBytes);
    Path path;
    return readValue<ProviderReply>(JsonIn(doc, 0), path);
  } catch (const Failure& failure) {
    return tl::unexpected(failure.error);
  }
}

// ---- waiter ----

void ProviderMessageReplyWaiter::resolve(Outcome outcome) {
  std::function<void(Outcome)> resume;
  {
    std::lock_guard guard(lock_);
    if (isResolved_) return;
    isResolved_ = true;
    // Taken under the lock but called after it is released. If nobody waits yet, the outcome is
    // parked for value() to pick up, so a reply that arrives before the await is not lost.
    resume = std::exchange(continuation_, {});
    if (!resume) pendingResult_ = std::move(outcome);
  }
  if (resume) resume(std::move(outcome));
}

// Serves one await per waiter: the outcome is moved out while isResolved_ stays set, so a second
// call would find nothing parked and no later resolve would wake it.
asio::awaitable<ProviderMessageReplyWaiter::Outcome> ProviderMessageReplyWaiter::value() {
  auto initiation = [this](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Tracked work keeps the executor's context from running dry while the only thing pending is a
    // callback from outside it.
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    // The handler is move-only, whereas std::function needs a copyable callable, hence the shared
    // pointer.
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto complete = [shared, executor, slot](Outcome outcome) mutable {
      // Posting resumes the coroutine on its own executor, not inside whichever thread called
      // resolve. The slot is cleared first because its cancellation handler holds a raw pointer to
      // this waiter.
      asio::post(executor, [shared, slot, outcome = std::move(outcome)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move (*shared)(std::move(outcome));
      });
    };
    std::optional<Outcome> ready;
    {
      // Looking for a parked outcome and storing the continuation happen under one lock, so a
      // resolve cannot slip between them and leave the coroutine asleep.
      std::lock_guard guard(lock_);
      if (pendingResult_) {
        ready = std::move(pendingResult_);
        pendingResult_.reset();
      } else {
        continuation_ = complete;
      }
    }
    if (ready) return complete(std::move(*ready));
    if (slot.is_connected()) {
      slot.assign([this](asio::cancellation_type_t) { resolve(fail(TaskCancelled{})); });
    }
  };
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      std::move(initiation), asio::use_awaitable);
  auto outcome = co_await std::move(operation);
  co_return outcome;
}

asio::awaitable<ProviderMessageReplyWaiter::Outcome> ProviderMessageReplyWaiter::awaitReply(
    std::shared_ptr<const async::Clock> clock, std::optional<std::uint64_t> timeoutNanoseconds,
    Start start) {
  // Shared with the reply callback and the timer, so one that fires after this coroutine has
  // finished still finds a live waiter and is ignored.
  auto waiter = std::make_shared<ProviderMessageReplyWaiter>();
  auto refused = start(
      [waiter](std::optional<std::string> bytes) { waiter->resolve(Outcome(std::move(bytes))); });
  if (refused) waiter->resolve(fail(*refused));
  auto timerStop = std::make_shared<asio::cancellation_signal>();
  if (timeoutNanoseconds) {
    auto limit = std::chrono::nanoseconds(*timeoutNanoseconds);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [clock, waiter, limit]() -> asio::awaitable<void> {
          try {
            ORVANE_AWAIT_DISCARD(
                async::sleep_for(*clock, std::chrono::duration_cast<async::Duration>(limit)));
          } catch (const boost::system::system_error&) {
            co_return;
          }
          waiter->resolve(fail(ProviderMessageReplyTimeout{}));
        },
        asio::bind_cancellation_slot(timerStop->slot(), [timerStop](std::exception_ptr) {}));
  }
  auto outcome = co_await waiter->value();
  // Wakes a timer that is still sleeping; the resulting system_error ends it without resolving
  // anything.
  timerStop->emit(asio::cancellation_type::terminal);
  co_return outcome;
}

// ---- readiness ----

asio::awaitable<bool> IPCReadiness::wait(std::function<Async<contract::TunnelState>()> status,
                                         std::uint64_t stepNanoseconds,
                                         std::uint64_t timeoutNanoseconds,
                                         std::shared_ptr<const async::Clock> clock) {
  auto start = clock->now();
  auto deadline = start + std::chrono::duration_cast<async::Duration>(
                              std::chrono::nanoseconds(timeoutNanoseconds));
  auto step =
      std::chrono::duration_cast<async::Duration>(std::chrono::nanoseconds(stepNanoseconds));
  while (true) {
    auto answer = co_await status();
    if (answer) co_return true;
    const auto* error = std::get_if<CoreClientError>(&answer.error());
    // Only tunnelNotRunning means "not yet". Any other error still came from something able to
    // answer, so it counts as ready.
    if (!error || error->errorCase() != CoreClientError::Case::tunnelNotRunning) co_return true;
    // Checked after the attempt, so even a zero timeout asks once. With instant answers, a 100 ms
    // step and a 250 ms timeout, it asks at 0, 100, 200 and 300 ms, then gives up.
    if (clock->now() >= deadline) co_return false;
    try {
      ORVANE_AWAIT_DISCARD(async::sleep_for(*clock, step));
    } catch (const boost::system::system_error&) {
      co_return false;
    }
  }
}

// ---- the manager's sends ----

Result<VPNManager::SendDecision> VPNManager::sendDecision(
    NEVPNStatus status, const ProviderMessage& message,
    std::optional<std::uint64_t> requestedTimeoutNanoseconds) {
  if (status == NEVPNStatus::invalid) return fail(Error::notConfigured);
  if (status != NEVPNStatus::disconnected) {
    return SendDecision{requestedTimeoutNanoseconds, false};
  }
  // A disconnected tunnel accepts only messages that carry a cold-safe limit, and that limit caps
  // the request: with a limit of 2 s, asking for 5 s gives 2 s, 1 s stays 1 s, and no request
  // gives 2 s.
  auto limit = message.coldSafeTimeoutNanoseconds();
  if (!limit) return fail(Error::tunnelNotRunning);
  auto timeout =
      requestedTimeoutNanoseconds ? std::min(*requestedTimeoutNanoseconds, *limit) : *limit;
  return SendDecision{timeout, true};
}

namespace {

// Requests that only read the provider's state: one cut off by a provider that ended is asked
// of the next provider as it stands. Every other request may have been acted on before the
// connection closed, so its caller asks the next provider's state rather than repeat it.
bool repeatableAfterHandOver(ProviderMessage::Case c) {
  using C = ProviderMessage::Case;
  switch (c) {
    case C::getStatus:
    case C::getPeers:
    case C::getPeerSessionSnapshot:
    case C::getNetworks:
    case C::getMemoryStats:
    case C::diagnostics:
    case C::getPreferences:
    case C::listMyTenants:
    case C::tenantTransitionStatus:
    case C::ssoSessionRemainingSeconds:
    case C::currentTenant:
    case C::keepAlive:
    case C::getSecondFactorStepUp:
    case C::listSecondFactors:
    case C::getSsoStatus:
      return true;
    // A message case added later lands here and is sent once until it is listed above.
    default:
      return false;
  }
}

}  // namespace

Async<ProviderReply> VPNManager::sendReply(ProviderMessage message,
                                           std::optional<std::uint64_t> timeoutNanoseconds) {
  const bool repeatable =
      repeatsReadsAfterHandOver_ && repeatableAfterHandOver(message.messageCase());
  // Each attempt reads the status afresh and gets the full timeout, so a repeated read can take up
  // to about twice the requested time.
  for (int attempt = 0;; ++attempt) {
    auto reply = co_await sendReplyOnce(message, timeoutNanoseconds);
    // No bytes back from a running provider: it ended with the request open. Once, after which
    // the answer stands whatever it is.
    const auto* failure = reply ? nullptr : std::get_if<VPNManagerError>(&reply.error());
    if (attempt > 0 || !repeatable || !failure ||
        *failure != VPNManagerError::emptyProviderResponse) {
      co_return reply;
    }
  }
}

Async<ProviderReply> VPNManager::sendReplyOnce(const ProviderMessage& message,
                                               std::optional<std::uint64_t> timeoutNanoseconds) {
  if (!manager_) co_return fail(Error::managerNotLoaded);
  // The checks and the send use this one copy, even if manager_ changes during the wait.
  auto configuration = *manager_;
  if (!service_->has_provider_session(configuration)) co_return fail(Error::sessionUnavailable);
  auto decision = sendDecision(service_->status(configuration), message, timeoutNanoseconds);
  if (!decision) co_return fail(decision.error());
  auto bytes = contract::encodeJson(message);
  auto service = service_;
  ProviderMessageReplyWaiter::Outcome outcome;
  // Reached only when the tunnel is not disconnected, since a cold decision always carries a
  // timeout.
  if (!decision->timeoutNanoseconds) {
    ORVANE_AWAIT(outcome, awaitCallback<ProviderMessageReplyWaiter::Outcome>(
                              [service, configuration, &bytes](
                                  std::function<void(ProviderMessageReplyWaiter::Outcome)> done) {
                                auto refused = service->send_provider_message(
                                    configuration, std::move(bytes),
                                    [done](std::optional<std::string> reply) {
                                      done(ProviderMessageReplyWaiter::Outcome(std::move(reply)));
                                    });
                                if (refused) done(fail(*refused));
                              }));
  } else {
    // Moves the encoded bytes out, so it can be called only once, as awaitReply does.
    ProviderMessageReplyWaiter::Start start =
        [service, configuration,
         &bytes](std::function<void(std::optional<std::string>)> completion) {
          return service->send_provider_message(configuration, std::move(bytes),
                                                std::move(completion));
        };
    ORVANE_AWAIT(outcome, ProviderMessageReplyWaiter::awaitReply(
                              clock_, decision->timeoutNanoseconds, std::move(start)));
  }
  if (!outcome) co_return fail(outcome.error());
  // A success without bytes means the provider closed the request unanswered. Only the warm form,
  // emptyProviderResponse, makes sendReply try again; a cold provider's exit is final.
  if (!*outcome) {
    co_return fail(decision->coldProvider ? Error::extensionExited : Error::emptyProviderResponse);
  }
  auto reply = decodeProviderReply(**outcome);
  if (!reply) co_return fail(reply.error());
  co_return std::move(*reply);
}

Async<contract::ProviderResponse> VPNManager::send(ProviderMessage message) {
  // With no requested timeout, a running provider is awaited without limit, while a disconnected
  // one gets the message's cold-safe limit.
  ORVANE_AWAIT(auto reply, sendReply(std::move(message), std::nullopt));
  if (!reply) co_return fail(reply.error());
  co_return reply->legacyResponse();
}

}  // namespace orvane::app
