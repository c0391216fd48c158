// The sign-in owner: the one sign-in client of the provider (its slot and generation), the
// browser sign-in attempt the desktop application drives and the task that runs it, the
// second-factor step-up held on that client, and the host DNS servers fed to it.
//
// Its operations run on the orchestrator's strand and re-check the slot after every suspension:
// a slot being replaced or stopped owns nothing. The attempt and the DNS binding's session, which
// the core's callback threads touch, sit under its own lock, a leaf but for the configuration
// lock held around it when the tunnel's DNS servers are applied.
//
// It calls down into the underlay (its sockets' generation), the enrolment (the profile and
// tenant store it signs in against) and the core, never back into the orchestrator.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "lib/async/clock.h"
#include "platform/orchestrator/core_seam.h"
#include "platform/orchestrator/enrolment.h"
#include "platform/orchestrator/network/host_dns_controller.h"
#include "platform/orchestrator/orchestrator_options.h"
#include "platform/orchestrator/support.h"
#include "platform/orchestrator/underlay.h"
#include "platform/provider/core/step_up.h"
#include "platform/provider/core_adapter.h"

namespace orvane::provider {

// One second-factor attempt's work: a call of the owner, its answer converted.
using SecondFactorBody =
    std::function<boost::asio::awaitable<CoreResult<SecondFactorAttemptOutcome>>(
        std::shared_ptr<CoreAuthClient>)>;

// The owner call that carries out each kind of attempt. Codes and credentials stay in wiping
// storage until the core takes them.
SecondFactorBody secondFactorBody(SecondFactorWork work);

class SignInOwner final : public std::enable_shared_from_this<SignInOwner> {
 public:
  struct Parts {
    boost::asio::any_io_executor pool;
    boost::asio::any_io_executor strand;
    std::shared_ptr<CoreFactory> core;
    std::shared_ptr<Underlay> underlay;
    std::shared_ptr<Enrolment> enrolment;
    // The host's servers a fresh client starts with: the datapath's controller, or the hook.
    std::shared_ptr<HostDNSController> hostDNS;
    std::function<std::vector<std::string>()> serversForConstruction;
    // The sign-in client's own host DNS; none: nothing follows the host.
    std::shared_ptr<HostDNSController> authHostDNS;
    std::shared_ptr<async::Clock> clock = async::SystemClock::shared();
    // How long a completed sign-in waits to be put to use (at most its session's life).
    std::chrono::steady_clock::duration completedWait = std::chrono::minutes(10);
  };
  // An owner and its slot generation, taken from a live slot.
  struct Lease {
    std::shared_ptr<CoreAuthClient> owner;
    std::uint64_t generation = 0;
  };
  // The slot reserved for a replacement, and the owner it held.
  struct Reservation {
    std::uint64_t generation = 0;
    std::shared_ptr<CoreAuthClient> previous;
  };

  explicit SignInOwner(Parts parts);

  // The slot (strand).
  std::uint64_t generation() const { return slot_.generation; }
  bool stopped() const { return slot_.isStopped; }
  bool replacing() const { return slot_.isReplacing; }
  bool live() const { return slot_.live(); }
  const std::shared_ptr<CoreAuthClient>& owner() const { return slot_.owner; }
  std::optional<Lease> lease() const;
  bool leaseCurrent(const std::optional<Lease>& lease) const;

  // Replacement (strand): reserve the slot, retire what it held, install a fresh client made for
  // the reserved generation. A slot stopped or reserved by another replacement meanwhile is not
  // this replacement's any more.
  Reservation reserve();
  boost::asio::awaitable<CoreResult<bool>> retire(std::uint64_t generation,
                                                  std::shared_ptr<CoreAuthClient> old);
  bool holds(std::uint64_t generation) const;
  void install(std::uint64_t generation, std::shared_ptr<CoreAuthClient> client);
  // Gives the reservation up after a failure; true when it was still this replacement's and
  // nothing was installed.
  bool releaseAfterFailure(std::uint64_t generation);
  // A sign-in client over `profile` whose sockets belong to the current sign-in generation.
  CoreResult<std::shared_ptr<CoreAuthClient>> makeClient(
      const std::shared_ptr<CoreProfile>& profile);
  // A live owner on a fresh underlay: replaces a missing or stale one from the enrolled profile.
  boost::asio::awaitable<CoreResult<void>> ensureAuthoritative();
  // The sign-in underlay was replaced: sockets borrowed so far fail, and a live owner is replaced.
  boost::asio::awaitable<void> underlayInvalidated();

  // Stop (strand): the host DNS first, then the slot and the attempt, then the task drained and
  // the stopped owner's sign-in cleared.
  void beginStop();
  boost::asio::awaitable<void> finishStop();

  // Browser sign-in attempts (strand, but for status and openUrl).
  // `claim`, when given, is asked first, in the step that replaces the attempt before it: false
  // refuses the begin and changes nothing.
  boost::asio::awaitable<bool> beginAttempt(std::string attemptId, std::string intent,
                                            std::function<bool()> claim = {});
  std::optional<SsoAttemptState> attemptStatus(const std::string& attemptId) const;
  boost::asio::awaitable<void> cancelAttempt(std::string attemptId);
  // The browser attempt whose completed sign-in the owner holds; none when it holds none, or one
  // restored from the stored credential.
  std::optional<std::string> completedAttempt() const;
  // A restore put the stored credential's sign-in in place of the owner's: no attempt's is left.
  void restoredOver() { clearAttempt(); }
  // A tenant move put the completed attempt's sign-in to use: it no longer lapses. Returns that
  // attempt, if one completed.
  std::optional<std::string> putToUse();

  // What becomes of each attempt and hold, reported as it happens (see `SignInReport`); the
  // listener is set once, before any request.
  void onReport(std::function<void(const SignInReport&)> listener);
  void report(const SignInReport& report);
  void reportEnd(const std::optional<std::string>& attemptId, SignInEnd why) {
    report({SignInReport::Kind::ended, attemptId, why});
  }
  std::optional<std::uint64_t> sessionRemainingSeconds();
  void openUrl(const std::string& url);

  // Second-factor step-up (strand).
  void offerStepUp(const Error& error, const std::optional<Lease>& lease,
                   const std::string& accountId,
                   const std::optional<std::string>& runningAccountId);
  void dropStepUp() { stepUp_.reset(); }
  SecondFactorStepUpStatus stepUpStatus();
  SecondFactorStart startStepUpAttempt(const std::string& stepUpId, const std::string& attemptId,
                                       SecondFactorBody body);
  void cancelStepUp(const std::string& stepUpId);
  // Released: the sign-in is live again.
  SecondFactorRelease releaseStepUp(const std::string& stepUpId);

  // The sign-in host DNS (strand). A binding without generation (the setup-key login's client) is
  // not tied to the slot. Returns the fresh binding's session.
  std::string startHostDNS(std::shared_ptr<CoreAuthClient> owner,
                           std::optional<std::uint64_t> generation);
  // Without a session id the sign-in host DNS stops unconditionally; with one, only that session's.
  void stopHostDNS(const std::optional<std::string>& session = std::nullopt);
  // The tunnel's DNS servers were applied (a core callback thread).
  void tunnelDNSApplied(const std::vector<std::string>& dns);

  // The core's callback threads.
  bool protectSocket(std::int32_t fd, std::uint64_t generation);

 private:
  struct Slot {
    std::uint64_t generation = 0;
    std::shared_ptr<CoreAuthClient> owner;
    bool isReplacing = false;
    bool isStopped = false;
    bool live() const { return owner && !isReplacing && !isStopped; }
  };
  struct Attempt {
    std::string id;
    std::uint64_t generation = 0;
    SsoAttemptState state;
    bool used = false;  // a tenant move put its completed sign-in to use
  };
  // The sign-in the owner holds for a second factor, tied to that owner.
  struct StepUp {
    std::uint64_t id = 0;
    std::shared_ptr<CoreAuthClient> owner;
    std::uint64_t ownerGeneration = 0;
    std::string accountId;
    std::optional<std::string> previousAccountId;
    std::optional<SecondFactorAttempt> attempt;
    // The browser attempt whose sign-in it holds; none: one restored from the stored credential.
    std::optional<std::string> signIn;
    bool ended = false;  // its end was reported; the record stays only to tell an attempt's outcome
  };
  // Which owner the sign-in host DNS feeds.
  struct DNSBinding {
    std::shared_ptr<CoreAuthClient> owner;
    std::optional<std::uint64_t> generation;
    std::string session;
  };

  bool ownerTest(std::uint64_t generation, const std::shared_ptr<CoreAuthClient>& owner) const;
  bool stepUpCurrent(const StepUp& record) const;
  void clearAttempt();
  // True when the state was the slot's to change.
  bool finishAttempt(const std::string& attemptId, std::uint64_t generation, SsoAttemptState state);
  // The attempt still current (no cancel, newer begin or stop came since) failed: its end is
  // reported. True when it was current and in progress.
  bool failIfCurrent(const std::string& attemptId, std::uint64_t generation);
  void endStepUp(SignInEnd why);
  // Runs `fire` on the strand after `after`, unless `task` is replaced or cancelled first.
  void arm(std::shared_ptr<TaskHandle>& task, std::chrono::steady_clock::duration after,
           std::function<void(SignInOwner&)> fire);
  static void disarm(std::shared_ptr<TaskHandle>& task);
  void attemptLapsed(const std::string& attemptId, std::uint64_t generation);
  void holdLapsed(std::uint64_t recordId);
  boost::asio::awaitable<void> drainTask();
  boost::asio::awaitable<CoreResult<std::string>> authenticate(
      const std::shared_ptr<CoreAuthClient>& owner);
  boost::asio::awaitable<void> runAttempt(std::shared_ptr<CoreAuthClient> owner,
                                          std::uint64_t ownerGeneration, std::string attemptId,
                                          std::uint64_t generation, std::string intent);
  void finishStepUpAttempt(std::uint64_t recordId, const std::string& attemptId,
                           SecondFactorAttemptOutcome outcome);
  boost::asio::awaitable<void> applyHostDNSUpdate(HostDNSController::Update update);

  Parts parts_;
  std::shared_ptr<spdlog::logger> log_;

  mutable std::mutex lock_;
  std::optional<Attempt> attempt_;         // under lock_
  std::optional<std::string> dnsSession_;  // under lock_
  std::vector<std::string> tunnelDNS_;     // under lock_

  // Strand-only.
  Slot slot_;
  bool underlayStale_ = false;
  std::shared_ptr<CoreAuthClient> stoppedOwner_;
  std::uint64_t attemptGeneration_ = 0;
  std::shared_ptr<TaskHandle> task_;
  std::shared_ptr<CoreAuthClient> taskOwner_;
  // The owner whose sign-in call a drain dropped while it ran: the core ends that call's work a
  // moment later, without saying when, and answers Busy till then.
  std::weak_ptr<CoreAuthClient> unwinding_;
  std::vector<std::shared_ptr<TaskHandle>> draining_;
  std::optional<StepUp> stepUp_;
  std::uint64_t stepUpSeq_ = 0;
  std::optional<DNSBinding> dnsBinding_;
  std::shared_ptr<TaskHandle> attemptLapse_;
  std::shared_ptr<TaskHandle> holdLapse_;

  std::mutex reportLock_;
  std::function<void(const SignInReport&)> reporter_;
};

}  // namespace orvane::provider
