/*
 * Holds the state that all copies of a control handle share, and the waits built on it. Callers
 * raise the stop or network counter or store host DNS servers, and a run compares the counters
 * with values it took earlier. The run publishes its engine in a slot, through which selections,
 * network changes and DNS lists are forwarded. The mutex of the running flag also orders stop
 * requests against the claim that SessionRunGuard takes and gives back.
 */
#include "core/virarov/session/session_control.h"

#include <limits>

#include <spdlog/spdlog.h>

#include "core/virarov/session/exit_policy.h"
#include "core/virarov/session/protected_dns.h"
#include "lib/async/named_mutex.h"
#include "lib/async/rwlock.h"

namespace orvane::virarov::session {

struct SessionControl::State {
  async::WatchSender<std::uint64_t> stop{0};
  async::WatchSender<std::uint64_t> network{0};
  async::RwLock<std::vector<IpAddr>> host_dns;
  async::RwLock<std::optional<engine::EngineHandle>> engine;
  async::Mutex<bool> running{"session running state", false};
  async::Mutex<std::optional<control::ControlDiagCell>> diag{"control diag state"};
  async::Mutex<std::optional<TenantBlockState>> tenant_block{"tenant block state"};
};

SessionControl::SessionControl() : state_(std::make_shared<State>()) {}

void SessionControl::stop() const {
  auto running = state_->running.lock();
  // Without a run the request is dropped, not kept for the next one. The lock is held until the
  // counter has moved, so no claim can fall between the check and the increment.
  if (!*running) return;
  state_->stop.modify([](std::uint64_t& value) {
    ++value;
    return true;
  });
}

CounterReceiver SessionControl::subscribe_stop() const { return state_->stop.subscribe(); }

CounterReceiver SessionControl::subscribe_network_changes() const {
  return state_->network.subscribe();
}

std::uint64_t SessionControl::network_generation() const { return state_->network.get(); }

bool SessionControl::running() const { return *state_->running.lock(); }

void SessionControl::install_control_diag(control::ControlDiagCell cell) const {
  *state_->diag.lock() = std::move(cell);
}

void SessionControl::clear_control_diag() const { state_->diag.lock()->reset(); }

std::optional<model::platform::Diagnostics> SessionControl::diagnostics() const {
  std::optional<model::platform::Diagnostics> out;
  {
    auto diag = state_->diag.lock();
    if (!*diag) return std::nullopt;
    out = (*diag)->diagnostics();
  }
  // Read after the diag lock is released, so this method does not hold both mutexes at once; the
  // value replaces whatever the cell put there.
  out->tenant_block = tenant_block();
  return out;
}

std::optional<TenantBlockState> SessionControl::tenant_block() const {
  return *state_->tenant_block.lock();
}

void SessionControl::set_tenant_block(TenantBlockState block) const {
  *state_->tenant_block.lock() = block;
}

void SessionControl::clear_tenant_block() const { state_->tenant_block.lock()->reset(); }

boost::asio::awaitable<void> SessionControl::publish_engine(
    std::optional<engine::EngineHandle> handle) const {
  auto state = state_;
  auto copy = handle;
  {
    auto slot = co_await state->engine.write();
    *slot = std::move(handle);
  }
  if (!copy) co_return;
  // The slot is filled before the list is read, while on_updated_host_dns stores the list before
  // it reads the slot. However the two interleave, at least one of them sees the other's write.
  auto servers = co_await host_dns();
  auto forward = copy->on_updated_host_dns(std::move(servers));
  auto sent = co_await std::move(forward);
  if (!sent) {
    spdlog::debug("failed to forward cached host DNS to engine error={}",
                  sent.error().kind_label());
  }
}

boost::asio::awaitable<tl::expected<model::selection_store::SelectionReceipt, model::error::Error>>
SessionControl::apply_selection(model::event::RouteSelectionOp op) const {
  using Out = tl::expected<model::selection_store::SelectionReceipt, model::error::Error>;
  // The body first runs when awaited, so the control must live until then; from here the local
  // pointer keeps the shared state alive across suspensions.
  auto state = state_;
  std::optional<engine::EngineHandle> handle;
  {
    // The handle is copied out and the lock released, so the wait for the receipt does not block
    // publish_engine.
    auto slot = co_await state->engine.read();
    handle = *slot;
  }
  if (!handle) {
    co_return Out(tl::unexpect, model::error::Lifecycle{
                                    "selection", "route selection requires a connected session"});
  }
  // Registered before the event is sent, so the outcome has a place to go however fast the engine
  // answers. The lambda's scope drops the receipts lock before the next suspension.
  auto registered = [&] {
    auto receipts = handle->receipts()->lock();
    return receipts->register_pending();
  }();
  if (!registered) co_return Out(tl::unexpect, registered.error());
  auto [request_id, outcome] = std::move(*registered);
  engine::SelectionReceiptGuard guard(handle->receipts(), request_id);
  model::event::EngineEvent selection =
      model::event::engine_event::SelectRoutes{request_id, std::move(op)};
  auto sending = handle->send(std::move(selection));
  auto sent = co_await std::move(sending);
  if (!sent) co_return Out(tl::unexpect, sent.error());
  auto received = co_await outcome.receive();
  if (!received) co_return Out(tl::unexpect, model::error::ActorClosed{});
  co_return std::move(*received);
}

boost::asio::awaitable<ControlResult> SessionControl::on_network_changed() const {
  auto state = state_;
  state->network.modify([](std::uint64_t& value) {
    ++value;
    return true;
  });
  // The lock stays held until the coroutine returns, so the slot cannot be emptied or replaced
  // while the send is pending.
  auto slot = co_await state->engine.read();
  if (!*slot) co_return ControlResult{};
  auto handle = **slot;
  model::event::EngineEvent changed =
      model::event::engine_event::Platform{model::event::platform_inbound::NetworkChanged{}};
  auto sending = handle.send(std::move(changed));
  auto sent = co_await std::move(sending);
  // An engine that has already closed counts as success, since the counter carries the change;
  // other send errors go to the caller.
  if (!sent && !sent.error().is<model::error::ActorClosed>()) co_return sent;
  co_return ControlResult{};
}

boost::asio::awaitable<ControlResult> SessionControl::on_updated_host_dns(
    std::vector<IpAddr> servers) const {
  auto state = state_;
  auto clean = sanitize_host_dns(servers);
  {
    // The sanitised list is what gets stored, so publish_engine later hands a new engine the same
    // form. It is copied because the original is moved into the forward below.
    auto list = co_await state->host_dns.write();
    *list = clean;
  }
  auto slot = co_await state->engine.read();
  if (!*slot) co_return ControlResult{};
  auto handle = **slot;
  auto forward = handle.on_updated_host_dns(std::move(clean));
  co_return co_await std::move(forward);
}

boost::asio::awaitable<std::vector<IpAddr>> SessionControl::host_dns() const {
  auto state = state_;
  auto list = co_await state->host_dns.read();
  co_return *list;
}

bool SessionControl::has_engine() const {
  // This does not wait for the lock, so false can also mean that a writer holds it at this moment.
  auto slot = state_->engine.try_read();
  return slot && slot->operator*().has_value();
}

tl::expected<SessionRunGuard, model::error::Error> SessionRunGuard::acquire(
    SessionControl control) {
  std::uint64_t baseline = 0;
  {
    auto running = control.state_->running.lock();
    if (*running) {
      return tl::unexpected(model::error::Lifecycle{"session", "session is already running"});
    }
    *running = true;
    // Read under the same lock as the flag, so a stop accepted for this run moves the counter
    // after this point: baseline 4, first stop 5.
    baseline = control.state_->stop.get();
  }
  return SessionRunGuard(std::move(control), baseline);
}

// The control is copied and only the armed flag is handed over, so of a chain of moved guards just
// the last one clears the running flag.
SessionRunGuard::SessionRunGuard(SessionRunGuard&& other) noexcept
    : control_(other.control_),
      stop_baseline_(other.stop_baseline_),
      armed_(std::exchange(other.armed_, false)) {}

SessionRunGuard::~SessionRunGuard() {
  if (armed_) *control_.state_->running.lock() = false;
}

bool network_changed(const CounterReceiver& receiver, std::uint64_t baseline) {
  return receiver.get() != baseline;
}

boost::asio::awaitable<ControlResult> wait_for_stop(CounterReceiver receiver,
                                                    std::uint64_t baseline) {
  for (;;) {
    // Checked before waiting, so a change made before the call returns at once, and a wake-up with
    // an unchanged value goes back to waiting.
    if (receiver.get() != baseline) co_return ControlResult{};
    // Awaited apart from the condition: g++ 12 mishandles a co_await inside one.
    const bool changed = co_await receiver.changed();
    if (!changed) co_return ControlResult(tl::unexpect, model::error::Cancelled{});
  }
}

boost::asio::awaitable<ControlResult> wait_for_network_change(CounterReceiver receiver,
                                                              std::uint64_t baseline) {
  for (;;) {
    if (receiver.get() != baseline) co_return ControlResult{};
    const bool changed = co_await receiver.changed();
    if (!changed) co_return ControlResult(tl::unexpect, startup_reset_error());
  }
}

boost::asio::awaitable<void> wait_for_shutdown(CounterReceiver receiver, std::uint64_t baseline) {
  auto waiting = wait_for_stop(std::move(receiver), baseline);
  auto ignored = co_await std::move(waiting);
  (void)ignored;
}

ControlResult ensure_startup_current(const CounterReceiver& stop, std::uint64_t stop_baseline,
                                     const CounterReceiver& network,
                                     std::uint64_t network_baseline) {
  // The stop is tested first: when both counters moved, the answer is Cancelled, which ends the
  // run loop, and not the start-up reset.
  if (network_changed(stop, stop_baseline)) return tl::unexpected(model::error::Cancelled{});
  if (network_changed(network, network_baseline)) return tl::unexpected(startup_reset_error());
  return {};
}

namespace {

// The reason an exit carries, for the debug line; control characters become '?' so a reason
// taken from a reply cannot forge log lines.
std::string exit_reason(const model::event::SessionExit& exit) {
  std::string text;
  if (const auto* retry = exit.get_if<model::event::exit_kind::Retry>()) text = retry->text;
  if (const auto* reset = exit.get_if<model::event::exit_kind::Reset>()) text = reset->text;
  if (const auto* login = exit.get_if<model::event::exit_kind::NeedsLogin>()) text = login->text;
  if (const auto* registration = exit.get_if<model::event::exit_kind::RegistrationRequired>())
    text = registration->text;
  for (auto& c : text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would pass the
    // first test and UTF-8 text would turn into question marks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

}  // namespace

void on_generation_exit(const SessionControl& control, const model::event::SessionExit& exit,
                        std::chrono::nanoseconds delay, const async::Clock& clock) {
  const auto delay_s = std::chrono::duration<double>(delay).count();
  const auto* block = exit.get_if<model::event::exit_kind::TenantBlocked>();
  if (block) {
    spdlog::info("management refused this tenant; retrying later reason={} delay={}s",
                 model::platform::log_form(block->reason), delay_s);
  }
  // A wall clock before the epoch counts as 0, because a negative count cast to unsigned would
  // become a huge time.
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const std::uint64_t now_ms =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  if (block) {
    TenantBlockState state{block->reason, std::nullopt};
    const auto delay_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    // Written as a subtraction, the test itself cannot wrap. At 1000 ms with a 30 s delay the next
    // attempt is 31000; if the sum would overflow, the time stays empty.
    if (now_ms <= std::numeric_limits<std::uint64_t>::max() - delay_ms) {
      state.next_attempt_epoch_ms = now_ms + delay_ms;
    }
    control.set_tenant_block(state);
  }
  spdlog::debug("connected session generation exited exit={} delay={}s reason=\"{}\"", log_form(exit), delay_s,
                exit_reason(exit));
}

}  // namespace orvane::virarov::session
