// The scheduler that carries the engine's reports to the host. Host callbacks may block, call
// back into the core or throw, so they never run on the engine's task or the runtime's threads:
// four dedicated workers run them. Each dispatcher is one lane; a lane's jobs run one at a time
// in queue order, different lanes in parallel. The queue holds 64 jobs and refuses the newest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/virarov/engine/scheduler/platform_callback.h"
#include "core/virarov/model/platform/records.h"
#include "lib/async/clock.h"
#include "lib/async/detail/wait_list.h"
#include "lib/async/named_mutex.h"
#include "lib/async/oneshot.h"

namespace orvane::virarov::engine {

// The outcome of one terminal job.
struct TerminalDelivery {
  enum class Kind : std::uint8_t { Delivered, Panicked, NotDelivered };
  Kind kind = Kind::Delivered;
  std::string reason;  // NotDelivered only

  static TerminalDelivery delivered() { return {Kind::Delivered, {}}; }
  static TerminalDelivery panicked() { return {Kind::Panicked, {}}; }
  static TerminalDelivery not_delivered(std::string reason) {
    return {Kind::NotDelivered, std::move(reason)};
  }
  friend bool operator==(const TerminalDelivery&, const TerminalDelivery&) = default;
};
std::string log_form(const TerminalDelivery& value);

// What a job's dispatcher offers the workers. Jobs hold it weakly, so a queued job never keeps a
// dispatcher alive.
class CallbackLease {
 public:
  virtual ~CallbackLease() = default;
  // Counts the lease as busy while a handle of the dispatcher exists; false once it is closed.
  virtual bool try_claim() = 0;
  virtual void give_back_claim() = 0;
  virtual std::uint64_t snapshot_generation() = 0;
  // The host call itself; may throw.
  virtual void deliver(const PlatformCallback& callback) = 0;
  // For a state report that will not reach the host: the recorded last state goes back to
  // `revert` when it still equals the job's state.
  virtual void revert_state_if_needed(const PlatformCallback& callback,
                                      std::optional<model::platform::SessionState> revert) = 0;
};

struct CallbackJob {
  std::unique_ptr<async::OneshotSender<TerminalDelivery>> terminal;  // terminal jobs only
  PlatformCallback callback;
  std::optional<async::SteadyTime> deadline;  // terminal jobs only
  std::shared_ptr<const async::Clock> clock;  // reads the deadline
  std::weak_ptr<CallbackLease> lease;
  std::uint64_t lane = 0;  // the lease id
  std::uint64_t generation = 0;
  std::optional<model::platform::SessionState> revert_state;  // StateChange jobs only
};

class CallbackScheduler {
 public:
  static constexpr std::size_t kQueueCapacity = 64;
  static constexpr std::size_t kWorkers = 4;

  // Starts `workers` threads. The process-wide instance is never destroyed; instances made by
  // tests stop and join their workers when destroyed.
  explicit CallbackScheduler(std::size_t workers = kWorkers);
  ~CallbackScheduler();
  CallbackScheduler(const CallbackScheduler&) = delete;
  CallbackScheduler& operator=(const CallbackScheduler&) = delete;

  // Queues the job and wakes one worker; false (the job left with the caller) when 64 are queued.
  bool try_enqueue(CallbackJob& job);
  // As try_enqueue, and also refused once `now` is not before the deadline.
  bool try_enqueue_terminal(CallbackJob& job, async::SteadyTime deadline);
  // Retries whenever the scheduler makes progress, until the deadline; false when it passed.
  boost::asio::awaitable<bool> enqueue_terminal(CallbackJob& job, async::SteadyTime deadline);

  bool lane_active(std::uint64_t lane);
  // True as soon as no job of the lane runs; at the deadline, the last look.
  boost::asio::awaitable<bool> wait_for_lane_settled(std::uint64_t lane, async::SteadyTime deadline,
                                                     std::shared_ptr<const async::Clock> clock);
  void release_lane(std::uint64_t lane);
  // Removes, in queue order, the queued jobs `matches` selects; wakes everyone.
  std::vector<CallbackJob> remove_jobs(const std::function<bool(const CallbackJob&)>& matches);

  static void revert_job_state(CallbackJob& job);
  static void complete_terminal(CallbackJob& job, TerminalDelivery outcome);

  std::size_t queued();

 private:
  struct Notify;
  void worker_loop(std::size_t index);
  void wake_async_waiters();
  std::uint64_t progress_version();
  boost::asio::awaitable<void> wait_progress(std::uint64_t seen, async::SteadyTime deadline,
                                             const async::Clock& clock);

  struct Queue {
    std::list<CallbackJob> jobs;
    std::set<std::uint64_t> active_lanes;
    bool stopping = false;
  };
  async::NamedMutex lock_{"callback scheduler"};
  Queue queue_;  // under lock_
  std::condition_variable idle_;
  std::shared_ptr<Notify> notify_;
  std::vector<std::thread> workers_;
};

// The one scheduler of the process, made with its workers on first use.
class GlobalDispatcher {
 public:
  static CallbackScheduler& get();
};

}  // namespace orvane::virarov::engine
