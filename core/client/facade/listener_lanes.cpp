/*
 * Moves connection events from the dispatcher to a listener through a queue drained by a worker.
 * The dispatcher checks the generation and passes the event to the current lane, which applies its
 * admission rule and wakes the worker; the worker calls the listener with no lock held. Where both
 * locks are taken the dispatcher's comes first and the lane's second, and new code must keep that
 * order. Closing a lane discards what is queued and ends its worker, while a call already in
 * progress runs on.
 */
#include "core/client/facade/listener_lanes.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/runtime/panic_guard.h"
#include "lib/async/thread_name.h"
#include "lib/log/log.h"

namespace orvane::facade {
namespace {

using virarov::model::platform::SessionState;

std::atomic<std::uint64_t> g_listener_thread_id{0};

void deliver(ConnectionListener& listener, const ListenerEvent& event) {
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, listener_event::AddressChanged>) {
          listener.on_address_changed(kind.fqdn, kind.ip);
        } else if constexpr (std::is_same_v<K, listener_event::Status>) {
          switch (kind.state) {
            case SessionState::Connecting:
              listener.on_connecting();
              break;
            case SessionState::Connected:
              listener.on_connected();
              break;
            case SessionState::Disconnecting:
              listener.on_disconnecting();
              break;
            case SessionState::Idle:
            // Idle and NeedsLogin reach the listener as the same callback, so it cannot tell them
            // apart.
            case SessionState::NeedsLogin:
              listener.on_disconnected();
              break;
          }
        } else if constexpr (std::is_same_v<K, listener_event::PeersListChanged>) {
          listener.on_peers_list_changed(static_cast<std::int64_t>(kind.number_of_peers));
        } else {
          // This branch takes whatever alternative is left, so a new event kind needs its own
          // branch above or it would be announced as a verified policy.
          listener.on_policy_verified();
        }
      },
      event.kind);
}

}  // namespace

// The caller must hold the lane's lock. Every refusal comes before the first change, so a refused
// event leaves queue and marks as they were.
bool enqueue_listener_event(ListenerLaneState& lane, ListenerEvent event) {
  if (lane.closed) return false;
  // The epochs must be equal: an event ahead of the lane is refused just like an old one.
  if (event.epoch != lane.epoch) return false;
  const bool policy = std::holds_alternative<listener_event::PolicyVerified>(event.kind);
  // A repeat counts as accepted although nothing is queued; the extra wake finds no new work and
  // does no harm.
  if (policy && lane.policy_verified_queued) return true;
  if (const auto* status = std::get_if<listener_event::Status>(&event.kind)) {
    // Revisions must rise strictly: with the mark at 5, revisions 4 and 5 are refused and 6
    // passes. Peer lists have a separate mark, so the two kinds do not hold each other back.
    if (lane.state_mark && *lane.state_mark >= status->revision) return false;
  }
  if (const auto* peers = std::get_if<listener_event::PeersListChanged>(&event.kind)) {
    if (lane.peers_mark && *lane.peers_mark >= peers->revision) return false;
  }
  // One place stays held for the epoch's policy-verified event until it has been accepted.
  const std::size_t bound =
      (policy || lane.policy_verified_queued) ? kListenerQueueBound : kListenerQueueBound - 1;
  // With a bound of 64, other events are refused once 63 are waiting, and the policy event can
  // still take the last place. After it is accepted, the full 64 are open to the rest.
  if (lane.queue.size() >= bound) {
    logging::logger("Core")->warn("connection listener queue full; dropping newest callback");
    return false;
  }
  // Marks move after the full-queue check, so a dropped revision can be offered again.
  if (const auto* status = std::get_if<listener_event::Status>(&event.kind)) {
    lane.state_mark = status->revision;
  } else if (const auto* peers = std::get_if<listener_event::PeersListChanged>(&event.kind)) {
    lane.peers_mark = peers->revision;
  } else if (policy) {
    // The flag outlives delivery of the event and is cleared by advance_epoch.
    lane.policy_verified_queued = true;
  }
  lane.queue.push_back(std::move(event));
  return true;
}

void ListenerLane::close() {
  {
    auto guard = lock_.lock();
    // Set under the lock, so the worker cannot miss it between testing its condition and going to
    // sleep.
    state_.closed = true;
    state_.queue.clear();
  }
  wake_.notify_one();
}

void ListenerLane::advance_epoch(std::uint64_t epoch) {
  auto guard = lock_.lock();
  state_.epoch = epoch;
  // Events already stamped with the new epoch stay queued.
  std::erase_if(state_.queue, [&](const ListenerEvent& e) { return e.epoch < epoch; });
  state_.state_mark.reset();
  state_.peers_mark.reset();
  state_.policy_verified_queued = false;
}

void ListenerLane::replay(std::deque<ListenerEvent> events) {
  bool wake = false;
  {
    auto guard = lock_.lock();
    for (auto& event : events) {
      // Moving the lane first lets the event pass the epoch check. The lock is held for the whole
      // loop, so with epochs 4 then 5 the first event is queued but later discarded by the worker,
      // the lane being at 5.
      state_.epoch = event.epoch;
      // The call stands left of the operator on purpose: with the sides swapped, events after the
      // first accepted one would be skipped.
      wake = enqueue_listener_event(state_, std::move(event)) || wake;
    }
  }
  if (wake) wake_.notify_one();
}

bool ListenerLane::enqueue(ListenerEvent event) {
  bool wake;
  {
    auto guard = lock_.lock();
    wake = enqueue_listener_event(state_, std::move(event));
  }
  if (wake) wake_.notify_one();
  return wake;
}

ListenerLaneState ListenerLane::snapshot() {
  auto guard = lock_.lock();
  return state_;
}

void ListenerLane::run_worker() {
  for (;;) {
    std::optional<ListenerEvent> next;
    {
      auto guard = lock_.lock();
      guard.wait(wake_, [&] {
        // The wait condition also prunes: stale events at the front are removed under the lock,
        // and the worker sleeps on if nothing current remains.
        while (!state_.closed && !state_.queue.empty() &&
               state_.queue.front().epoch != state_.epoch) {
          state_.queue.pop_front();
        }
        return state_.closed || !state_.queue.empty();
      });
      if (state_.closed) {
        state_.queue.clear();
        return;
      }
      // The event is moved out so that the lock is free during the callback and a slow listener
      // does not block enqueue.
      next = std::move(state_.queue.front());
      state_.queue.pop_front();
    }
    // A failing listener call is contained and the lane goes on with the next event.
    (void)runtime::catch_guarded_unwind([&] { deliver(*listener_, *next); });
  }
}

std::uint64_t next_listener_thread_id() {
  return g_listener_thread_id.fetch_add(1);
}

ListenerThreadStarter default_listener_thread_starter() {
  return [](std::uint64_t number, std::shared_ptr<ListenerLane> lane) {
    try {
      // The detached thread shares ownership of the lane and keeps it alive until run_worker
      // returns, so a lane must be closed for its thread to end. Failure to create the thread
      // throws and is reported as false.
      std::thread([number, lane = std::move(lane)]() mutable {
        async::set_thread_name(fmt::format("orvane-connection-listener-{}", number));
        lane->run_worker();
        lane.reset();
      }).detach();
      return true;
    } catch (...) {
      return false;
    }
  };
}

bool ListenerDispatcher::dispatch(ListenerEvent event) {
  auto guard = lock_.lock();
  if (closed_ || event.generation != generation_ || !lane_) return false;
  // The dispatcher's lock is held across the enqueue, so install or remove cannot swap the lane
  // between the generation check and the hand-over.
  return lane_->enqueue(std::move(event));
}

bool ListenerDispatcher::install(std::uint64_t generation,
                                 const std::shared_ptr<ListenerLane>& lane) {
  std::shared_ptr<ListenerLane> old;
  {
    auto guard = lock_.lock();
    if (closed_) {
      lane->close();
      return false;
    }
    generation_ = generation;
    old = std::exchange(lane_, lane);
  }
  // The replaced lane is closed after the dispatcher's lock is released.
  if (old) old->close();
  return true;
}

void ListenerDispatcher::remove(std::uint64_t generation) {
  std::shared_ptr<ListenerLane> old;
  {
    auto guard = lock_.lock();
    // The given generation becomes current although no lane serves it, so events of the removed
    // listener no longer match.
    generation_ = generation;
    old = std::move(lane_);
    lane_.reset();
  }
  if (old) old->close();
}

std::shared_ptr<ListenerLane> ListenerDispatcher::lane_for(std::uint64_t generation) {
  auto guard = lock_.lock();
  if (closed_ || generation != generation_) return nullptr;
  return lane_;
}

void ListenerDispatcher::teardown() {
  std::shared_ptr<ListenerLane> old;
  {
    auto guard = lock_.lock_ignoring_poison();
    // Nothing sets this back: later dispatches are refused, and install closes the lane it is
    // given.
    closed_ = true;
    old = std::move(lane_);
    lane_.reset();
  }
  if (old) old->close();
}

std::optional<std::pair<std::string, std::string>> address_snapshot(const std::string& fqdn,
                                                                    const std::string& address) {
  const auto slash = address.find('/');
  std::string ip = address.substr(0, slash);
  if (ip.empty()) return std::nullopt;
  return std::make_pair(fqdn, std::move(ip));
}

}  // namespace orvane::facade
