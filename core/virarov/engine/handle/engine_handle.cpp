/*
 * Feeds events into the engine's queue and settles route-selection requests. An event passes the
 * authority observer first and the queue second, and try_send blocks the observer when an
 * authority event is turned away. Selection requests take a separate path: register_pending files
 * a sender under an id in the map behind receipts_, and completion, bulk failure or the guard's
 * destructor takes it out again under the lock. Whichever comes first gets the sender, and the
 * others find nothing.
 */
#include "core/virarov/engine/handle/engine_handle.h"

#include <limits>
#include <utility>

namespace orvane::virarov::engine {

namespace ev = model::event::engine_event;
using model::event::is_authority_event;

namespace {

model::error::Error from_send_error(async::SendError e) {
  if (e == async::SendError::Full) return model::error::QueueFull{};
  return model::error::ActorClosed{};
}

}  // namespace

tl::expected<std::pair<std::uint64_t, async::OneshotReceiver<SelectionOutcome>>,
             model::error::Error>
SelectionReceipts::register_pending() {
  // This bound also ends the id search below: at most 255 ids are taken there, so a free one turns
  // up.
  if (pending.size() >= kMaxPending)
    return tl::unexpected(model::error::Error(model::error::QueueFull{}));
  // Hands out next_id and steps on, wrapping past 0. At the largest 64-bit value that value is
  // returned and next_id becomes 1; if 1 is still pending, the loop below goes on to 2.
  const auto advance = [this] {
    const auto id = next_id;
    next_id = next_id == std::numeric_limits<std::uint64_t>::max() ? 1 : next_id + 1;
    return id;
  };
  auto id = advance();
  while (pending.contains(id)) id = advance();
  auto [sender, receiver] = async::oneshot<SelectionOutcome>();
  pending.emplace(id, std::move(sender));
  return std::pair{id, std::move(receiver)};
}

EngineHandle::EngineHandle(async::Sender<model::event::EngineEvent> events,
                           std::shared_ptr<model::event::AuthorityObserver> authority,
                           std::shared_ptr<ReceiptsLock> receipts)
    : events_(std::move(events)),
      authority_(std::move(authority)),
      receipts_(std::move(receipts)) {}

void EngineHandle::block_if_authority(const model::event::EngineEvent& event) {
  if (is_authority_event(event)) block_authority();
}

void EngineHandle::block_authority() {
  if (authority_) authority_->block();
}

tl::expected<void, model::error::Error> EngineHandle::try_send(model::event::EngineEvent event) {
  // Observed before queueing so the filter never lags the actor; a refused authority event then
  // blocks it, which wins over whatever the observation installed.
  if (events_.is_closed()) {
    // Nothing is observed on this path, so an event that cannot arrive installs nothing.
    block_if_authority(event);
    return tl::unexpected(model::error::Error(model::error::ActorClosed{}));
  }
  observe_authority(event);
  // Only whether it carried authority matters once the queue refused it; the map itself is
  // never copied for that.
  const bool authority = is_authority_event(event);
  auto sent = events_.try_send(std::move(event));
  if (sent) return {};
  if (authority) block_authority();
  return tl::unexpected(from_send_error(sent.error()));
}

boost::asio::awaitable<tl::expected<void, model::error::Error>> EngineHandle::send(
    model::event::EngineEvent event) {
  // Branches off before observe_authority because try_send observes the event itself; the other
  // order would show the map to the observer twice.
  if (event.is<ev::ApplyMap>()) co_return try_send(std::move(event));
  observe_authority(event);
  if (events_.is_closed())
    co_return tl::unexpected(model::error::Error(model::error::ActorClosed{}));
  // A full queue makes this wait instead of fail, which leaves a closed queue as the error to
  // report.
  auto sent = co_await events_.send(std::move(event));
  if (!sent) co_return tl::unexpected(model::error::Error(model::error::ActorClosed{}));
  co_return tl::expected<void, model::error::Error>{};
}

boost::asio::awaitable<tl::expected<void, model::error::Error>> EngineHandle::on_updated_host_dns(
    std::vector<model::event::IpAddr> servers) {
  model::event::EngineEvent event(
      ev::Platform{model::event::platform_inbound::UpdatedHostDns{std::move(servers)}});
  auto result = co_await send(std::move(event));
  co_return result;
}

void EngineHandle::observe_authority(const model::event::EngineEvent& event) {
  if (authority_) authority_->observe(event);
}

void EngineHandle::complete_selection(std::uint64_t request_id, SelectionOutcome outcome) {
  if (receipts_->poisoned()) return;
  std::optional<async::OneshotSender<SelectionOutcome>> sender;
  {
    auto receipts = receipts_->lock_ignoring_poison();
    // Extracting finds and removes the entry in one step, so a second completion of the same id,
    // or one for a forgotten request, gets an empty node and its outcome is dropped.
    auto node = receipts->pending.extract(request_id);
    if (node.empty()) return;
    sender.emplace(std::move(node.mapped()));
  }
  // Sent after the lock's scope has ended, so nothing the waiter does on waking runs under the
  // receipts lock.
  sender->send(std::move(outcome));
}

void EngineHandle::fail_pending_selections() {
  if (receipts_->poisoned()) return;
  std::map<std::uint64_t, async::OneshotSender<SelectionOutcome>> taken;
  {
    auto receipts = receipts_->lock_ignoring_poison();
    // Empties the map in one step but leaves next_id alone, so later requests do not start again
    // at 1.
    taken.swap(receipts->pending);
  }
  for (auto& [id, sender] : taken)
    sender.send(tl::unexpected(model::error::Error(model::error::ActorClosed{})));
}

std::string log_form(const EngineHandle&) { return "EngineHandle { .. }"; }

SelectionReceiptGuard::~SelectionReceiptGuard() {
  if (!receipts_ || receipts_->poisoned()) return;
  // Declared before the lock so that it is destroyed after it: the unused sender is released once
  // the receipts are unlocked.
  std::optional<async::OneshotSender<SelectionOutcome>> dropped;
  auto receipts = receipts_->lock_ignoring_poison();
  auto node = receipts->pending.extract(request_id_);
  if (!node.empty()) dropped.emplace(std::move(node.mapped()));
}

std::pair<EngineHandle, async::Receiver<model::event::EngineEvent>> make_engine_handle(
    std::size_t capacity, std::shared_ptr<model::event::AuthorityObserver> authority) {
  auto [sender, receiver] = async::channel<model::event::EngineEvent>(capacity);
  // Copies of the handle share this one map, so a request registered through one copy can be
  // completed through another.
  auto receipts = std::make_shared<ReceiptsLock>("selection receipts");
  return {EngineHandle(std::move(sender), std::move(authority), std::move(receipts)),
          std::move(receiver)};
}

}  // namespace orvane::virarov::engine
