// The one ledger that serialises the tunnel's network-settings effects for the whole provider.
//
// How to call it (the orchestrator holds one, made with std::make_shared and never replaced):
// - a datapath owner begins with beginOwner(); false means the datapath must not be built;
// - every road that applies settings reads a fresh ticket() and presents it to an admission:
//   admitBlocking (core threads: the configure-tunnel callback) or admitAsync (the
//   orchestrator's own coroutines); an ordinary admission (reconciliation false) passes only
//   while admission is open, a reconciliation only while it is closed;
// - an admitted effect is run exactly once: runBlocking / waitForEffect (bounded wait for the
//   outcome) or joinOwnedEffect (unbounded); `apply` gets the completion handler the host's
//   settings applier must call once with its error (none for success);
// - the datapath's retirement calls retireAndDrain(), then reopenAdmission() once the datapath,
//   its client and its run task are released.
// Nothing here raises: results are values. Time limits are seconds; the clock is injectable.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/async/clock.h"

namespace orvane::provider {

class ClockSemaphore;

class NetworkSettingsEffectLedger : public std::enable_shared_from_this<NetworkSettingsEffectLedger> {
 public:
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

  enum class Outcome { applied, failed, timedOut, blocked, retired };

  struct AdmissionTicket {
    std::uint64_t generation = 0;
    friend bool operator==(const AdmissionTicket&, const AdmissionTicket&) = default;
  };

  class Effect;
  using EffectPtr = std::shared_ptr<Effect>;
  // Admitted: the effect to run; none: refused or timed out (callers cannot tell which).
  using Admission = EffectPtr;

  // Called once by the host with the operating system's error description, none on success.
  using Completion = std::function<void(std::optional<std::string> error)>;
  using Apply = std::function<void(Completion)>;

  explicit NetworkSettingsEffectLedger(
      std::shared_ptr<const async::Clock> clock = async::SystemClock::shared());
  ~NetworkSettingsEffectLedger();
  NetworkSettingsEffectLedger(const NetworkSettingsEffectLedger&) = delete;
  NetworkSettingsEffectLedger& operator=(const NetworkSettingsEffectLedger&) = delete;

  bool beginOwner();
  AdmissionTicket ticket() const;

  Admission admitBlocking(AdmissionTicket ticket, bool reconciliation, double timeoutSeconds);
  std::pair<std::uint64_t, Outcome> runBlocking(const EffectPtr& effect, double timeoutSeconds,
                                                const Apply& apply);

  boost::asio::awaitable<Admission> admitAsync(AdmissionTicket ticket, bool reconciliation,
                                               double timeoutSeconds);
  boost::asio::awaitable<std::pair<std::uint64_t, Outcome>> waitForEffect(EffectPtr effect,
                                                                          double timeoutSeconds,
                                                                          Apply apply);
  boost::asio::awaitable<Outcome> joinOwnedEffect(EffectPtr effect, Apply apply);
  // Closes admission and waits for idle; false when the limit passed first.
  boost::asio::awaitable<bool> retireAndDrain(std::optional<double> timeoutSeconds);
  void reopenAdmission();

  // The start check of a new datapath: open, no effect recorded, counters not exhausted.
  bool ownerAdmissible() const;
  // Steps of retireAndDrain without the wait for idle (a stop that must not suspend).
  void close();

  // For tests and diagnostics.
  std::uint64_t admissionGeneration() const;
  bool closed() const;
  bool hasCurrentEffect() const;
  std::size_t admissionWaiterCount() const;
  std::size_t idleWaiterCount() const;
  std::uint64_t effectGeneration(const EffectPtr& effect) const;
  // Test hook: plants an unfinished effect (true) or completes it as applied (false).
  void setEffectInFlight(bool inFlight);
  // Test hook: counter values near exhaustion.
  void setCountersForTesting(std::uint64_t nextGeneration, std::uint64_t admissionGeneration);

 private:
  struct BlockingWaiter;
  struct AsyncWaiter;
  struct IdleWaiter;
  enum class Reserve { reserved, wait, refused };

  Reserve reserveLocked(bool reconciliation, std::uint64_t ticketGeneration, EffectPtr& out);
  void complete(const EffectPtr& effect, const std::optional<std::string>& error);
  Completion completionFor(const EffectPtr& effect);
  // Called with `lock` held; releases and retakes it around the wake-ups.
  void rejectAdmissionWaitersLocked(std::unique_lock<std::mutex>& lock);
  void retireLocked(std::unique_lock<std::mutex>& lock);
  boost::asio::awaitable<bool> waitUntilIdle(std::optional<double> timeoutSeconds);
  async::SteadyTime deadlineAfter(double seconds) const;

  std::shared_ptr<const async::Clock> clock_;
  mutable std::mutex lock_;
  std::uint64_t nextGeneration_ = 0;
  EffectPtr current_;
  bool closed_ = false;
  std::uint64_t admissionGeneration_ = 0;
  std::uint64_t nextWaiterId_ = 0;
  std::vector<std::shared_ptr<BlockingWaiter>> admissionSemaphores_;
  std::vector<std::shared_ptr<AsyncWaiter>> admissionContinuations_;
  std::vector<std::shared_ptr<IdleWaiter>> idleWaiters_;
};

const char* to_string(NetworkSettingsEffectLedger::Outcome outcome);

}  // namespace orvane::provider
