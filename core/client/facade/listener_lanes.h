// Delivery of connection-listener events: one bounded lane and one worker thread per installed
// listener, so a slow or blocked listener delays only itself. Events carry the listener
// generation and the snapshot epoch they were made for; stale ones are dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/base/host_callbacks.h"
#include "core/virarov/model/platform/records.h"
#include "lib/async/named_mutex.h"

namespace orvane::facade {

inline constexpr std::size_t kListenerQueueBound = 64;

namespace listener_event {
struct AddressChanged {
  std::string fqdn;
  std::string ip;
};
struct Status {
  std::uint64_t revision = 0;
  virarov::model::platform::SessionState state = virarov::model::platform::SessionState::Idle;
};
struct PeersListChanged {
  std::uint64_t revision = 0;
  std::uint64_t number_of_peers = 0;
};
struct PolicyVerified {};
}  // namespace listener_event

struct ListenerEvent {
  std::variant<listener_event::AddressChanged, listener_event::Status,
               listener_event::PeersListChanged, listener_event::PolicyVerified>
      kind;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
};

struct ListenerLaneState {
  std::optional<std::uint64_t> state_mark;
  std::optional<std::uint64_t> peers_mark;
  std::deque<ListenerEvent> queue;
  std::uint64_t epoch = 0;
  bool policy_verified_queued = false;
  bool closed = false;
};

// The admission rule of a lane; true when its worker should be woken.
bool enqueue_listener_event(ListenerLaneState& lane, ListenerEvent event);

class ListenerLane {
 public:
  explicit ListenerLane(std::shared_ptr<ConnectionListener> listener)
      : listener_(std::move(listener)) {}

  void close();
  // Under the lane's lock: the lane moves to `epoch`, its older events and its marks go.
  void advance_epoch(std::uint64_t epoch);
  // Under the lane's lock: each event moves the lane to its epoch, then is admitted.
  void replay(std::deque<ListenerEvent> events);
  bool enqueue(ListenerEvent event);
  // The worker loop; returns when the lane is closed.
  void run_worker();

  // For tests: the lane's state under its lock.
  ListenerLaneState snapshot();

 private:
  std::shared_ptr<ConnectionListener> listener_;
  async::NamedMutex lock_{"listener lane"};
  ListenerLaneState state_;
  std::condition_variable wake_;
};

// Starts the worker thread of a lane, named after `number`; false when it could not start.
using ListenerThreadStarter =
    std::function<bool(std::uint64_t number, std::shared_ptr<ListenerLane> lane)>;
ListenerThreadStarter default_listener_thread_starter();
// The next worker number of the process (fetch, then add 1).
std::uint64_t next_listener_thread_id();

class ListenerDispatcher {
 public:
  ~ListenerDispatcher() { teardown(); }

  // Routes to the current lane; true when its worker was woken.
  bool dispatch(ListenerEvent event);
  // Installs `lane` for generation `generation`; false (and the lane closed) once torn down.
  bool install(std::uint64_t generation, const std::shared_ptr<ListenerLane>& lane);
  void remove(std::uint64_t generation);
  // The current lane when the dispatcher is open and on `generation`.
  std::shared_ptr<ListenerLane> lane_for(std::uint64_t generation);
  void teardown();

 private:
  async::NamedMutex lock_{"listener dispatcher"};
  std::uint64_t generation_ = 0;
  std::shared_ptr<ListenerLane> lane_;
  bool closed_ = false;
};

// The local address as cached and reported: the address without its prefix length; nothing
// when that part is empty.
std::optional<std::pair<std::string, std::string>> address_snapshot(const std::string& fqdn,
                                                                    const std::string& address);

}  // namespace orvane::facade
