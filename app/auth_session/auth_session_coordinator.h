// The application's record of whether the user is signed in: the enrolment flag in the defaults,
// a fresh session on every sign-in (the VPN manager's session validator), and on sign-out the
// switch-off of On-Demand, tried in bounded bursts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/log/orvane_log.h"
#include "app/runtime/published.h"
#include "app/vpn/session_validator.h"
#include "app/vpn/vpn_manager.h"
#include "host/storage/containers.h"
#include "lib/async/clock.h"

namespace orvane::app {

// Must be owned by a shared_ptr, since the teardown calls shared_from_this; make() sees to that.
// The epoch and the running mark are plain fields without a lock, so callers have to stay on the
// executor's thread.
class AuthSessionCoordinator : public SessionValidator,
                               public std::enable_shared_from_this<AuthSessionCoordinator> {
 public:
  // Renaming this key would make a stored flag go unread, and the next start would begin signed
  // out.
  static constexpr const char* enrolmentDefaultsKey = "orvane.hasEnrolledIdentity";
  using CommitCheck = std::function<bool()>;
  using ApplyDisable = std::function<boost::asio::awaitable<std::optional<OnDemandApplyResult>>(
      CommitCheck)>;

  // `executor` is the main thread; `clock` measures the pauses (the continuous clock by
  // default).
  static std::shared_ptr<AuthSessionCoordinator> make(
      boost::asio::any_io_executor executor, host::storage::UserDefaults defaults,
      async::Duration retryBackoff, ApplyDisable applyDisable = {},
      std::shared_ptr<const async::Clock> clock = {});

  AuthenticationState authenticationState() const override { return authenticationState_.get(); }
  bool onDemandTeardownFailed() const { return onDemandTeardownFailed_.get(); }
  // Null when no manager was set or when the one set is gone, because the coordinator holds it
  // weakly.
  std::shared_ptr<VPNManager> vpnManager() const { return vpnManager_.get().lock(); }
  void setVpnManager(std::weak_ptr<VPNManager> manager) { vpnManager_.setAndNotify(manager); }

  Subscription observeAuthenticationState(std::function<void()> f) {
    return authenticationState_.observe(std::move(f));
  }
  Subscription observeOnDemandTeardownFailed(std::function<void()> f) {
    return onDemandTeardownFailed_.observe(std::move(f));
  }
  Subscription observeVpnManager(std::function<void()> f) {
    return vpnManager_.observe(std::move(f));
  }

  void markAuthenticated();
  void revokeAuthentication();
  bool isCurrent(const AuthenticatedSession& session) const;
  // Does something only when signed out, with the failure flag raised and no teardown running; it
  // lowers the flag and starts a new teardown.
  void retryOnDemandTeardownIfNeeded();

  bool isTeardownRunning() const { return teardownRunning_; }
  const OrvaneLog& log() const { return log_; }

  // Public because make_shared has to reach it. Use make() instead, which also fills in a missing
  // clock; the constructor takes the clock as given.
  AuthSessionCoordinator(boost::asio::any_io_executor executor,
                         host::storage::UserDefaults defaults, async::Duration retryBackoff,
                         ApplyDisable applyDisable, std::shared_ptr<const async::Clock> clock);

 private:
  // How a burst ended: `done` is a success in an unchanged epoch, `reevaluate` asks the loop to
  // look at the state again, and `exhausted` means that three attempts brought no success.
  enum class BurstVerdict { done, reevaluate, exhausted };
  void startTeardown();
  boost::asio::awaitable<void> runOnDemandTeardown();
  boost::asio::awaitable<BurstVerdict> serveOneBurst(std::uint64_t epoch);

  boost::asio::any_io_executor executor_;
  Published<AuthenticationState> authenticationState_;
  // True from an exhausted teardown until a sign-in, a retry or a later success clears it.
  Published<bool> onDemandTeardownFailed_{false};
  Published<std::weak_ptr<VPNManager>> vpnManager_;
  host::storage::UserDefaults defaults_;
  // Set before the task is spawned and cleared when its loop ends, so at most one teardown is
  // under way.
  bool teardownRunning_ = false;
  // The base of the pause: attempt n is followed by n times this value.
  async::Duration retryBackoff_;
  ApplyDisable applyDisable_;
  std::shared_ptr<const async::Clock> clock_;
  OrvaneLog log_{"OrvaneKit", "AuthSession"};
  // Raised by each sign-in and each sign-out, even one that leaves the state as it was; a teardown
  // burst compares it for equality only.
  std::uint64_t authEpoch_ = 0;
};

}  // namespace orvane::app
