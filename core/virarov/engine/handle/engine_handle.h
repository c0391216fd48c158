// The engine actor's producer side, copied by every component that reports into the engine.
// Besides queueing events it shows each one to the authority observer (the data plane's packet
// filter) before it is queued, so the filter never lags the actor, blocks the observer when an
// authority event cannot be delivered, and it holds the pending route-selection receipts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/virarov/model/events/authority_observer.h"
#include "core/virarov/model/events/engine_event.h"
#include "core/virarov/model/events/error.h"
#include "core/virarov/model/selection_store/selection_store.h"
#include "lib/async/channel.h"
#include "lib/async/named_mutex.h"
#include "lib/async/oneshot.h"

namespace orvane::virarov::engine {

using SelectionOutcome =
    tl::expected<model::selection_store::SelectionReceipt, model::error::Error>;

struct SelectionReceipts {
  static constexpr std::size_t kMaxPending = 256;
  std::map<std::uint64_t, async::OneshotSender<SelectionOutcome>> pending;
  std::uint64_t next_id = 1;

  // A new request id (never 0, never one still pending) and the completion to wait on;
  // QueueFull when 256 are pending. The caller holds "selection receipts".
  tl::expected<std::pair<std::uint64_t, async::OneshotReceiver<SelectionOutcome>>,
               model::error::Error>
  register_pending();
};

using ReceiptsLock = async::Mutex<SelectionReceipts>;

class EngineHandle {
 public:
  static constexpr std::size_t kQueueCapacity = 256;

  // Without an observer, events are only queued.
  EngineHandle(async::Sender<model::event::EngineEvent> events,
               std::shared_ptr<model::event::AuthorityObserver> authority,
               std::shared_ptr<ReceiptsLock> receipts);

  // Waits for room, except for ApplyMap, which never waits (QueueFull).
  boost::asio::awaitable<tl::expected<void, model::error::Error>> send(
      model::event::EngineEvent event);
  // QueueFull or ActorClosed; the event is consumed in every case.
  tl::expected<void, model::error::Error> try_send(model::event::EngineEvent event);
  boost::asio::awaitable<tl::expected<void, model::error::Error>> on_updated_host_dns(
      std::vector<model::event::IpAddr> servers);
  void observe_authority(const model::event::EngineEvent& event);
  // Fails the observer closed, as an undelivered authority event does.
  void block_authority();

  void complete_selection(std::uint64_t request_id, SelectionOutcome outcome);
  void fail_pending_selections();

  const std::shared_ptr<ReceiptsLock>& receipts() const { return receipts_; }

 private:
  void block_if_authority(const model::event::EngineEvent& event);

  async::Sender<model::event::EngineEvent> events_;
  std::shared_ptr<model::event::AuthorityObserver> authority_;
  std::shared_ptr<ReceiptsLock> receipts_;
};

// "EngineHandle { .. }"
std::string log_form(const EngineHandle& value);

// Held by the caller of a selection while it waits; releasing it forgets the request.
class SelectionReceiptGuard {
 public:
  SelectionReceiptGuard(std::shared_ptr<ReceiptsLock> receipts, std::uint64_t request_id)
      : receipts_(std::move(receipts)), request_id_(request_id) {}
  SelectionReceiptGuard(const SelectionReceiptGuard&) = delete;
  SelectionReceiptGuard& operator=(const SelectionReceiptGuard&) = delete;
  ~SelectionReceiptGuard();
  std::uint64_t request_id() const { return request_id_; }

 private:
  std::shared_ptr<ReceiptsLock> receipts_;
  std::uint64_t request_id_;
};

// A handle with fresh receipts over `authority`, and the queue's receiving end: what the actor
// takes, and what tests of the producers read.
std::pair<EngineHandle, async::Receiver<model::event::EngineEvent>> make_engine_handle(
    std::size_t capacity = EngineHandle::kQueueCapacity,
    std::shared_ptr<model::event::AuthorityObserver> authority = nullptr);

}  // namespace orvane::virarov::engine
