/*
 * Holds the signed-in state and, on sign-out, runs one coroutine that turns On-Demand off. Sign-in
 * and sign-out each raise authEpoch_, write the enrolment flag and replace the published state.
 * The teardown works in bursts of up to three attempts and compares the epoch a burst began with
 * against the current one, so a success that a later sign-in or sign-out has overtaken does not
 * count as final. teardownRunning_ keeps a second coroutine from starting. A burst that runs out
 * of attempts while still signed out raises the failure flag, and a new try then waits for
 * retryOnDemandTeardownIfNeeded.
 */
#include "app/auth_session/auth_session_coordinator.h"

#include <array>
#include <utility>

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/runtime/continuous_clock.h"
#include "lib/async/time.h"

namespace orvane::app {

namespace asio = boost::asio;

namespace {

AuthenticatedSession newSession() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  // These two lines set the version 4 and variant bits of a random UUID: a byte 6 of 0xff becomes
  // 0x4f, and a byte 8 of 0xff becomes 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return AuthenticatedSession{contract::Uuid(bytes)};
}

}  // namespace

std::shared_ptr<AuthSessionCoordinator> AuthSessionCoordinator::make(
    asio::any_io_executor executor, host::storage::UserDefaults defaults,
    async::Duration retryBackoff, ApplyDisable applyDisable,
    std::shared_ptr<const async::Clock> clock) {
  if (!clock) clock = std::make_shared<ContinuousClock>();
  return std::make_shared<AuthSessionCoordinator>(std::move(executor), std::move(defaults),
                                                  retryBackoff, std::move(applyDisable),
                                                  std::move(clock));
}

AuthSessionCoordinator::AuthSessionCoordinator(asio::any_io_executor executor,
                                               host::storage::UserDefaults defaults,
                                               async::Duration retryBackoff,
                                               ApplyDisable applyDisable,
                                               std::shared_ptr<const async::Clock> clock)
    : executor_(std::move(executor)),
      defaults_(std::move(defaults)),
      retryBackoff_(retryBackoff),
      applyDisable_(std::move(applyDisable)),
      clock_(std::move(clock)) {
  // An absent flag, or one that gives no bool, counts as signed out. A set flag restores the
  // signed-in state but with a new session, so a session from an earlier run is not current. No
  // teardown starts here.
  auto flag = defaults_.value(enrolmentDefaultsKey);
  const bool* enrolled = flag ? flag->get<bool>() : nullptr;
  authenticationState_.set(enrolled && *enrolled
                               ? AuthenticationState::authenticated(newSession())
                               : AuthenticationState::unauthenticated());
}

void AuthSessionCoordinator::markAuthenticated() {
  // A teardown already running is not stopped here; the new epoch and the session set below make
  // it give up by itself.
  ++authEpoch_;
  // The flag is written without a check: the in-memory state is what this run acts on.
  (void)defaults_.set(enrolmentDefaultsKey, true);
  authenticationState_.set(AuthenticationState::authenticated(newSession()));
  onDemandTeardownFailed_.set(false);
}

void AuthSessionCoordinator::revokeAuthentication() {
  ++authEpoch_;
  (void)defaults_.set(enrolmentDefaultsKey, false);
  authenticationState_.set(AuthenticationState::unauthenticated());
  // The running loop picks this sign-out up through the epoch. If its burst began at epoch 1 and a
  // sign-in and a sign-out have made it 3, even a success leads to another burst.
  if (teardownRunning_) return;
  // After an exhausted teardown, a repeated sign-out starts nothing; the way on is
  // retryOnDemandTeardownIfNeeded, or a sign-in, which clears the flag.
  if (onDemandTeardownFailed_.get()) return;
  startTeardown();
}

bool AuthSessionCoordinator::isCurrent(const AuthenticatedSession& session) const {
  // Compares the whole state, so any session fails while signed out, and one from before the
  // latest sign-in fails because each sign-in makes a new UUID.
  return authenticationState_.get() == AuthenticationState::authenticated(session);
}

void AuthSessionCoordinator::retryOnDemandTeardownIfNeeded() {
  if (authenticationState_.get().session || !onDemandTeardownFailed_.get() || teardownRunning_)
    return;
  onDemandTeardownFailed_.set(false);
  startTeardown();
}

void AuthSessionCoordinator::startTeardown() {
  // Marked running before the task starts, so a sign-out before it first runs starts no second.
  teardownRunning_ = true;
  std::weak_ptr<AuthSessionCoordinator> weak = shared_from_this();
  // The queued task holds the coordinator weakly, so if it is destroyed before the task runs, the
  // task ends without a teardown.
  asio::co_spawn(
      executor_,
      [weak]() -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        auto run = self->runOnDemandTeardown();
        self.reset();
        co_await std::move(run);
      },
      asio::detached);
}

asio::awaitable<void> AuthSessionCoordinator::runOnDemandTeardown() {
  // Keeps the coordinator alive for the teardown; the commit checks still hold it weakly.
  auto self = shared_from_this();
  for (;;) {
    // Read afresh for each burst, so that the burst is judged against the latest sign-in or
    // sign-out.
    std::uint64_t epoch = authEpoch_;
    auto burst = serveOneBurst(epoch);
    BurstVerdict verdict = co_await std::move(burst);
    if (verdict == BurstVerdict::done) {
      onDemandTeardownFailed_.set(false);
      break;
    }
    // Comes before the exhausted check: once the user is signed in again, running out of attempts
    // is no failure to report.
    if (authenticationState_.get().session) break;
    if (verdict == BurstVerdict::exhausted) {
      onDemandTeardownFailed_.set(true);
      log_.notice("On-Demand teardown exhausted bounded retries");
      break;
    }
  }
  teardownRunning_ = false;
}

asio::awaitable<AuthSessionCoordinator::BurstVerdict> AuthSessionCoordinator::serveOneBurst(
    std::uint64_t epoch) {
  std::weak_ptr<AuthSessionCoordinator> weak = shared_from_this();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Handed to the apply operation so that it can ask again just before it commits. A sign-in in
    // the meantime, or the end of the coordinator, turns the answer to false.
    CommitCheck shouldCommit = [weak] {
      auto self = weak.lock();
      return self && !self->authenticationState_.get().session;
    };
    std::optional<OnDemandApplyResult> result;
    // The injected function takes precedence over the VPN manager. With neither at hand the result
    // stays empty, and the attempt counts as failed.
    if (applyDisable_) {
      auto apply = applyDisable_(shouldCommit);
      result = co_await std::move(apply);
    } else if (auto manager = vpnManager_.get().lock()) {
      auto apply = manager->applyOnDemand(false, {}, shouldCommit);
      result = co_await std::move(apply);
    }
    if (result) {
      // Superseded ends the burst without using up the other attempts; a result that is neither of
      // these two falls through to the pause and the next attempt.
      if (std::holds_alternative<OnDemandApplyResult::Superseded>(result->value))
        co_return BurstVerdict::reevaluate;
      if (std::holds_alternative<OnDemandApplyResult::MutationSucceeded>(result->value))
        co_return authEpoch_ == epoch ? BurstVerdict::done : BurstVerdict::reevaluate;
    }
    // The pause grows with the attempt and is left out after the last: with a backoff of 2 s, the
    // waits are 2 s and 4 s, and a third failure returns exhausted at once.
    if (attempt < 3) {
      try {
        auto pause = async::sleep_for(*clock_, retryBackoff_ * attempt);
        co_await std::move(pause);
      } catch (const std::exception&) {
        // An interrupted pause counts as over.
      }
    }
  }
  co_return BurstVerdict::exhausted;
}

}  // namespace orvane::app
