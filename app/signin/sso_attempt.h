// One sign-in attempt with its once-only terminal state, the admission that lets at most one
// attempt be live and runs its body as a task of its own, and a lock-guarded mirror of the live
// attempt that any thread can read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "app/signin/auth_hold_bridge.h"

namespace orvane::app {

class SSOAttempt {
 public:
  enum class TerminalState { pending, success, cancelled, failure };
  struct SuccessClaim {
    bool shouldRetainTenantSessionOwner = false;
    friend bool operator==(const SuccessClaim&, const SuccessClaim&) = default;
  };

  SSOAttempt(std::uint64_t id, std::string clientId, std::shared_ptr<AuthHoldBridge> hold)
      : id(id), clientId(std::move(clientId)), hold(std::move(hold)) {}

  const std::uint64_t id;
  const std::string clientId;
  const std::shared_ptr<AuthHoldBridge> hold;

  bool recordAndDeliverAuthorizationUrl(const std::string& url);
  void deliverAuthorizationUrl(const std::string& url) { recordAndDeliverAuthorizationUrl(url); }
  std::optional<SuccessClaim> claimSuccess(bool retainsTenantSession);
  bool claimCancellation() { return claim(TerminalState::cancelled); }
  bool claimFailure() { return claim(TerminalState::failure); }
  void deliverResult(contract::ProviderResponse response);
  void deliverClaimedResult(contract::ProviderResponse response);

  bool isPending() const;
  bool isCancelled() const;
  bool hasAuthorizationURLEvidence() const;
  TerminalState terminalState() const;

 private:
  friend class SSOAttemptAdmission;
  bool claim(TerminalState to);

  mutable std::mutex lock_;
  TerminalState terminalState_ = TerminalState::pending;
  bool authorizationURLRecorded_ = false;
};

using SSOAttemptRef = std::shared_ptr<SSOAttempt>;

class LiveSSOAttemptMirror {
 public:
  SSOAttemptRef read() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void write(SSOAttemptRef value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex lock_;
  SSOAttemptRef value_;
};

// Operations run one at a time on the admission's strand; an operation that waits for the body's
// task, or gives way, lets the others run meanwhile. The body runs on `bodyExecutor` (which must
// run one handler at a time) and sees a cancellation request through its cancellation state.
class SSOAttemptAdmission : public std::enable_shared_from_this<SSOAttemptAdmission> {
 public:
  using Body = std::function<boost::asio::awaitable<void>(SSOAttemptRef)>;
  static constexpr std::size_t preAdmissionCancellationLimit = 256;

  struct BeginResult {
    enum class Kind { started, cancelledBeforeAdmission, busy };
    Kind kind;
    SSOAttemptRef attempt;
  };

  static std::shared_ptr<SSOAttemptAdmission> make(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<AuthHoldBridge> hold,
                                                   std::shared_ptr<LiveSSOAttemptMirror> mirror);

  boost::asio::awaitable<SSOAttemptRef> liveAttempt();
  boost::asio::awaitable<bool> isOccupied();
  boost::asio::awaitable<BeginResult> beginResult(std::string clientId, Body body);
  boost::asio::awaitable<SSOAttemptRef> begin(std::string clientId, Body body);
  boost::asio::awaitable<SSOAttemptRef> liveAttemptOrRecordPreAdmissionCancellation(
      std::string clientId);
  boost::asio::awaitable<void> resetPreAdmissionCancellations();
  boost::asio::awaitable<void> clearIfLive(SSOAttemptRef attempt);
  boost::asio::awaitable<bool> claimCancellation(SSOAttemptRef attempt);
  boost::asio::awaitable<bool> signalClaimedCancellation(SSOAttemptRef attempt,
                                                         bool cancellationClaimed);
  boost::asio::awaitable<void> joinAfterCancellation(SSOAttemptRef attempt);
  boost::asio::awaitable<void> joinAndClearAfterCancellation(SSOAttemptRef attempt);
  boost::asio::awaitable<bool> cancelAndClear(SSOAttemptRef attempt);
  boost::asio::awaitable<void> endAndClear(SSOAttemptRef attempt);
  boost::asio::awaitable<void> joinAndClear(SSOAttemptRef attempt);
  boost::asio::awaitable<void> endLiveIfAny();
  boost::asio::awaitable<std::optional<bool>> isLiveRegisterCancelled();

  // For tests: whether the overflow flag is set (read on the strand).
  boost::asio::awaitable<bool> preAdmissionCancellationOverflowed();

  struct Task;

  SSOAttemptAdmission(boost::asio::any_io_executor executor, std::shared_ptr<AuthHoldBridge> hold,
                      std::shared_ptr<LiveSSOAttemptMirror> mirror);

 private:
  template <typename T, typename Op>
  boost::asio::awaitable<T> onStrand(Op op);

  bool isLive(const SSOAttemptRef& attempt) const;
  void clearIfLiveNow(const SSOAttemptRef& attempt);
  bool claimCancellationNow(const SSOAttemptRef& attempt);
  void requestCancellation(const std::shared_ptr<Task>& task);
  boost::asio::awaitable<void> waitForTask(std::shared_ptr<Task> task);
  boost::asio::awaitable<void> giveWay();
  boost::asio::awaitable<bool> retire(SSOAttemptRef attempt);

  boost::asio::any_io_executor bodyExecutor_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<AuthHoldBridge> hold_;
  std::shared_ptr<LiveSSOAttemptMirror> mirror_;
  SSOAttemptRef liveAttempt_;
  std::shared_ptr<Task> liveTask_;
  std::set<std::string> preAdmissionCancellations_;
  bool preAdmissionCancellationOverflowed_ = false;
};

}  // namespace orvane::app
