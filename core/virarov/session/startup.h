// The two blocking pieces of a generation's start-up, each run on a plain thread of its own:
// direct gathering (host and server-reflexive addresses over the shared UDP socket) and the home
// relay. A worker that is dropped before it is joined raises its cancel flag and hands its thread
// to the process-wide reaper. Also the generation's small guards: the relay set-up that owns the
// home relay until the data plane takes it, the task abort guard and the actor panic guard.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/mgmt_client/network_map.h"
#include "core/relay_client/records.h"
#include "core/virarov/model/events/error.h"
#include "core/virarov/peer/relay_adapter/relay_manager_adapter.h"
#include "core/virarov/session/protected_dns.h"
#include "lib/async/channel.h"
#include "lib/async/clock.h"
#include "lib/async/oneshot.h"
#include "lib/async/task.h"

namespace orvane::virarov::session {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag make_cancel_flag();

struct ServerReflexive {
  SocketAddr mapped;
  SocketAddr base;  // the host candidate it was learned through
  friend bool operator==(const ServerReflexive&, const ServerReflexive&) = default;
};

struct DirectTransport {
  std::vector<SocketAddr> host_candidates;  // zero or one
  std::optional<ServerReflexive> srflx;
  friend bool operator==(const DirectTransport&, const DirectTransport&) = default;
};

struct DirectGatherInputs {
  int socket = -1;  // the shared UDP socket; stays the caller's
  SocketAddr local;
  std::vector<SocketAddr> stun_servers;
  ProtectHook protect;
  async::SteadyTime deadline;
  std::shared_ptr<const async::Clock> clock;
};

inline constexpr std::chrono::milliseconds kStunAttemptWait{350};
inline constexpr int kStunAttempts = 3;

DirectTransport compose_direct_gather(const DirectGatherInputs& inputs, const CancelFlag& cancel);

struct RelayResolution {
  std::vector<relay_client::ResolvedRelayEndpoint> endpoints;
  std::set<std::string> accepted;
};

// The home relay, owned until the data plane takes it; closed when released still armed.
class RelaySetup {
 public:
  RelaySetup() = default;
  RelaySetup(std::set<std::string> accepted,
             std::shared_ptr<peer::relay_mgr::RelayManagerAdapter> adapter)
      : accepted_(std::move(accepted)), adapter_(std::move(adapter)) {}
  RelaySetup(RelaySetup&& other) noexcept = default;
  RelaySetup& operator=(RelaySetup&& other) noexcept;
  RelaySetup(const RelaySetup&) = delete;
  RelaySetup& operator=(const RelaySetup&) = delete;
  ~RelaySetup() { close_adapter(); }

  void close_adapter();
  // The caller now owns the adapter; releasing the setup leaves it open.
  std::shared_ptr<peer::relay_mgr::RelayManagerAdapter> disarm_adapter();
  const std::shared_ptr<peer::relay_mgr::RelayManagerAdapter>& adapter() const { return adapter_; }
  std::set<std::string>& accepted() { return accepted_; }

 private:
  std::set<std::string> accepted_;
  std::shared_ptr<peer::relay_mgr::RelayManagerAdapter> adapter_;
};

struct RelayInputs {
  std::optional<mgmt_client::network_map::RelayConfig> config;
  RelayResolution resolution;
  std::string local_peer_id;
  ProtectHook protect;
  async::SteadyTime deadline;
  std::shared_ptr<const async::Clock> clock;
  // The manager's factory; tests replace it.
  std::function<std::shared_ptr<peer::relay_mgr::RelayManagerPort>(
      relay_client::ManagerConfig, relay_client::ResolvedMap, const CancelFlag&)>
      serve;
};

RelaySetup compose_management_relay(RelayInputs inputs, const CancelFlag& cancel);

// Joins the threads of dropped start-up workers, for the life of the process.
class StartupWorkerReaper {
 public:
  void hand_over(std::thread thread);

 private:
  friend StartupWorkerReaper& startup_worker_reaper();
  StartupWorkerReaper();
  async::Sender<std::thread> sender_;
};
StartupWorkerReaper& startup_worker_reaper();

// Joins a start-up worker's thread on the blocking pool; true when the join itself failed. The
// job owns the thread: a wait aborted meanwhile leaves the job to finish the join, and a job the
// pool refuses hands the thread to the reaper.
boost::asio::awaitable<bool> join_startup_thread(std::thread thread);

void set_worker_thread_name(const std::string& name);

template <typename T>
class StartupWorker {
 public:
  using Work = std::function<T(const CancelFlag&)>;

  static tl::expected<StartupWorker, model::error::Error> spawn(std::string name, Work work) {
    startup_worker_reaper();
    auto cancel = make_cancel_flag();
    auto [tx, rx] = async::oneshot<T>();
    StartupWorker worker(cancel, std::move(rx));
    try {
      worker.thread_ = std::thread(
          [name = std::move(name), work = std::move(work), flag = cancel,
           tx = std::move(tx)]() mutable {
            set_worker_thread_name(name);
            T result = work(flag);
            flag.reset();
            // When the receiver is gone the result dies here, on this thread.
            tx.send(std::move(result));
          });
    } catch (const std::system_error&) {
      return tl::unexpected(model::error::Transient{"startup worker spawn failed"});
    }
    return worker;
  }

  StartupWorker(StartupWorker&&) noexcept = default;
  StartupWorker& operator=(StartupWorker&&) = delete;
  ~StartupWorker() {
    if (!cancel_) return;
    cancel_->store(true);
    if (thread_.joinable()) startup_worker_reaper().hand_over(std::move(thread_));
  }

  void cancel() { cancel_->store(true); }
  async::OneshotReceiver<T>& result() { return *result_; }
  std::thread take_thread() { return std::move(thread_); }

 private:
  StartupWorker(CancelFlag cancel, async::OneshotReceiver<T> result)
      : cancel_(std::move(cancel)),
        result_(std::make_unique<async::OneshotReceiver<T>>(std::move(result))) {}
  CancelFlag cancel_;
  std::unique_ptr<async::OneshotReceiver<T>> result_;
  std::thread thread_;
};

// The abort handles of a generation's tasks; releasing it armed aborts every one still listed.
class TaskAbortGuard {
 public:
  TaskAbortGuard() = default;
  TaskAbortGuard(const TaskAbortGuard&) = delete;
  TaskAbortGuard& operator=(const TaskAbortGuard&) = delete;
  ~TaskAbortGuard() {
    for (auto& handle : handles_) handle.abort();
  }
  template <typename T>
  void track(const async::Task<T>& task) {
    handles_.push_back(task.abort_handle());
  }
  void disarm() { handles_.clear(); }
  std::size_t size() const { return handles_.size(); }

 private:
  std::vector<async::AbortHandle> handles_;
};

// Depth of guarded engine actor polls on this thread.
class ActorPanicGuard {
 public:
  static ActorPanicGuard enter();
  ActorPanicGuard(ActorPanicGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  ActorPanicGuard& operator=(ActorPanicGuard&&) = delete;
  ~ActorPanicGuard();
  static std::uint64_t depth();

 private:
  ActorPanicGuard() : active_(true) {}
  bool active_;
};

}  // namespace orvane::virarov::session
