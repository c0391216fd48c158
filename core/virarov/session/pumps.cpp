/*
 * Runs the loops that carry management and signalling traffic to and from the engine. The
 * management pump turns sync events into engine events and ends on a final error; the inbound
 * signal pump does the same for client events until its channel closes or the engine refuses one.
 * The outbound pump logs a failed message and goes on to the next. Each loop finishes sending one
 * item before it reads another, which keeps the order and lets a slow receiver hold back the
 * reading. The inbound pumps also keep the diagnostic cell's connection states current.
 */
#include "core/virarov/session/pumps.h"

#include <spdlog/spdlog.h>

#include "core/mgmt_client/client_error.h"
#include "core/virarov/session/exit_policy.h"

namespace orvane::virarov::session {

namespace mgmt_pump {
namespace ms = mgmt_client::sync;
using Kind = ms::SyncError::Kind;

// The sink returns nothing, so a refused token is only logged and cannot stop the sync pump that
// calls it. The token's text stays out of both log lines.
TokenSink signal_token_sink(std::shared_ptr<signal_client::stream::Client> client) {
  return [client = std::move(client)](const std::string& token) {
    if (client->set_auth_token(token)) {
      spdlog::debug("signal auth token refreshed by management");
    } else {
      spdlog::warn("management sent an unusable signal auth token; keeping the current one");
    }
  };
}

namespace {

class SessionSource final : public SyncSource {
 public:
  explicit SessionSource(ms::SyncSession session) : session_(std::move(session)) {}
  boost::asio::awaitable<tl::expected<ms::SyncEvent, ms::SyncError>> next_event() override {
    return session_.next_event();
  }
  std::optional<std::uint64_t> last_seen() const override { return session_.last_map_serial(); }

 private:
  ms::SyncSession session_;
};

// An error without a status is not a denial, so callers may pass a null pointer.
bool denied_status(const rpc::Status* status) {
  return status && (status->code == rpc::StatusCode::PermissionDenied ||
                    status->code == rpc::StatusCode::Unauthenticated);
}

// Reauthentication, or a Subscribe/Client error holding a 7 or 16 status.
bool permission_refusal(const ms::SyncError& error) {
  if (error.kind() == Kind::Reauthentication) return true;
  if (error.kind() == Kind::Rpc) return denied_status(error.status());
  if (error.kind() == Kind::Client && error.client_error()) {
    return denied_status(error.client_error()->status());
  }
  return false;
}

// Separates a refused update that had something to apply from one that was merely empty. An update
// bringing only a signal token counts as empty here.
bool has_content(const ms::SyncUpdate& update) {
  return update.network_map || update.local_config || !update.peers.empty();
}

// Acts on the engine handle directly instead of sending an event, since one of its callers gets
// here just after a send has failed.
void block_filter(engine::EngineHandle& engine) {
  engine.block_authority();
}

}  // namespace

std::unique_ptr<SyncSource> sync_source(ms::SyncSession session) {
  return std::make_unique<SessionSource>(std::move(session));
}

boost::asio::awaitable<PumpResult> run_mgmt_sync_session_pump_with_platform(
    std::unique_ptr<SyncSource> session, engine::EngineHandle engine, control::ControlDiagCell diag,
    std::shared_ptr<model::platform::Platform> platform, TokenSink sink) {
  // Kept between events so that later updates and the final failure report the attempt last
  // announced.
  std::uint32_t attempt = 0;
  // Set at the first current map that converts, and never cleared, so on_policy_verified is called
  // at most once per run.
  bool first_map_applied = false;

  // Reports a final error in three places: the diagnostic cell, the engine and the pump's own
  // result. The cell comes first because sending to the engine can fail, and then the engine's
  // error is returned instead. The lambda captures by reference and takes the error by reference,
  // so its awaitable must finish while the pump's frame and the failed event still live; both uses
  // await it at once.
  auto final_failure = [&](const ms::SyncError& error)
      -> boost::asio::awaitable<PumpResult> {
    const auto reason = error.redacted();
    diag.set_mgmt_state(model::platform::MgmtState::Disconnected, attempt);
    // The event for the engine and the error for the caller describe the same ending, so each
    // branch below must replace both. A plain stream failure keeps these defaults.
    model::event::MgmtSyncEvent report = model::event::mgmt::StreamDead{reason};
    model::error::Error ended = model::error::ResetConnection{reason};
    if (error.kind() == Kind::TenantBlocked && error.block()) {
      std::optional<model::event::Duration> retry_after;
      if (const auto& delay = error.block()->retry_after) {
        retry_after = retry_after_duration(*delay);
      }
      report = model::event::mgmt::TenantBlocked{error.block()->reason, retry_after};
      ended = model::error::TenantBlocked{error.block()->reason, retry_after, true};
    } else if (permission_refusal(error)) {
      report = model::event::mgmt::PermissionDenied{reason};
      ended = model::error::PermissionDenied{reason};
    }
    model::event::EngineEvent event = model::event::engine_event::Mgmt{std::move(report)};
    auto sending = engine.send(std::move(event));
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
    co_return PumpResult(tl::unexpect, std::move(ended));
  };

  for (;;) {
    auto next = co_await session->next_event();
    // An error in place of an event is final. Losses the session recovers from arrive as
    // Disconnected and BackingOff events, which keep the loop going.
    if (!next) {
      auto ending = final_failure(next.error());
      co_return co_await std::move(ending);
    }
    auto& value = next->value;
    bool stale = false;
    ms::SyncUpdate* update = nullptr;
    if (auto* c = std::get_if<ms::SyncEvent::Connected>(&value)) {
      spdlog::info("mgmt sync connected attempt={}", c->attempt);
      attempt = c->attempt;
      diag.set_mgmt_state(model::platform::MgmtState::Connected, attempt);
      continue;
    }
    if (auto* d = std::get_if<ms::SyncEvent::Disconnected>(&value)) {
      spdlog::warn("mgmt sync disconnected attempt={} error={}", d->attempt, d->error.redacted());
      attempt = d->attempt;
      // A drop that carries a permission refusal ends the pump now, without waiting for the
      // session's next attempt.
      if (permission_refusal(d->error)) {
        auto ending = final_failure(d->error);
        co_return co_await std::move(ending);
      }
      diag.set_mgmt_state(model::platform::MgmtState::BackingOff, attempt);
      continue;
    }
    if (auto* b = std::get_if<ms::SyncEvent::BackingOff>(&value)) {
      spdlog::debug("mgmt sync backing off next_attempt={} delay={}ms", b->next_attempt,
                    std::chrono::duration_cast<std::chrono::milliseconds>(b->delay).count());
      attempt = b->next_attempt;
      diag.set_mgmt_state(model::platform::MgmtState::BackingOff, attempt);
      continue;
    }
    if (auto* u = std::get_if<ms::SyncEvent::Update>(&value)) {
      update = &u->update;
      // Only a current update has its shape logged; a stale one otherwise takes the same path
      // through token, conversion and engine.
      log_update_shape(*update);
    } else if (auto* s = std::get_if<ms::SyncEvent::StaleUpdate>(&value)) {
      update = &s->update;
      stale = true;
      spdlog::debug("stale network map body; applying peer config if present last_seen={}",
                    session->last_seen().value_or(0));
    }
    // Event kinds not handled above are passed over.
    if (!update) continue;
    // The token and the map flag must be taken before the conversion, which moves the update's
    // contents away. The token is thus forwarded even if the map is then refused.
    forward_signal_token(*update, sink);
    const bool carries_map = update->network_map.has_value();
    // The update is not read again once converted (a refused one is left as it came).
    auto input = map_convert::map_input_from_sync_update(std::move(*update));
    if (!input) {
      // A refused update with content ends the pump, with authority blocked first so that the
      // engine does not carry on under the earlier policy. An empty one has nothing to apply and
      // falls through, counting as a completed sync.
      if (has_content(*update)) {
        block_filter(engine);
        co_return PumpResult(tl::unexpect,
                             model::error::Policy{model::netmap::PolicyError::TooLarge});
      }
    } else {
      // Given a config-only update, a stale map and then two current maps, the platform is told at
      // the third update and not again. The call comes before the engine receives the map.
      if (!stale && carries_map && !first_map_applied) {
        first_map_applied = true;
        platform->on_policy_verified();
      }
      model::event::EngineEvent apply = model::event::engine_event::ApplyMap{std::move(*input)};
      auto sending = engine.send(std::move(apply));
      auto sent = co_await std::move(sending);
      // The map was converted but the engine did not take it, so authority is blocked before the
      // engine's error is returned.
      if (!sent) {
        block_filter(engine);
        co_return sent;
      }
    }
    // An update shows that the stream works, so this also clears a BackingOff state left by an
    // earlier event.
    diag.set_mgmt_state(model::platform::MgmtState::Connected, attempt);
    diag.mark_mgmt_synced();
  }
}

}  // namespace mgmt_pump

namespace signal_pump {
namespace ss = signal_client::stream;

boost::asio::awaitable<PumpResult> run_signal_client_event_pump(async::Receiver<ClientEvent> events,
                                                                engine::EngineHandle engine,
                                                                control::ControlDiagCell diag) {
  for (;;) {
    auto next = co_await events.recv();
    // A closed channel is final, yet the pump returns the result of the send: success if the
    // engine accepted StreamDead.
    if (!next) {
      diag.set_signal_state(model::platform::SignalState::Dead);
      model::event::EngineEvent dead = model::event::engine_event::Signal{
          model::event::signalling::StreamDead{"signal event channel closed"}};
      auto sending = engine.send(std::move(dead));
      co_return co_await std::move(sending);
    }
    if (auto* c = std::get_if<ClientEvent::Connected>(&next->value)) {
      spdlog::info("signal stream connected reconnected={}", c->reconnected);
      diag.mark_signal_connected();
    } else if (auto* d = std::get_if<ClientEvent::Disconnected>(&next->value)) {
      spdlog::warn("signal stream disconnected (client retrying) retry_in={}ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(d->retry_in).count());
      // The client reconnects by itself, so the loss shows as Connecting and the engine gets no
      // event for it.
      diag.set_signal_state(model::platform::SignalState::Connecting);
    } else if (auto* m = std::get_if<ClientEvent::Message>(&next->value)) {
      auto converted = signal_event_from_message(m->envelope);
      // A message with no engine counterpart is dropped, and the loop goes on.
      if (!converted) continue;
      model::event::EngineEvent signal = model::event::engine_event::Signal{std::move(*converted)};
      auto sending = engine.send(std::move(signal));
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent;
    }
  }
}

SendStep client_send_step(std::shared_ptr<ss::Client> client) {
  return [client = std::move(client)](ss::OutboundMessage message)
             -> boost::asio::awaitable<tl::expected<void, ss::SendError>> {
    // Captures live in the closure, not in the coroutine's frame. This local copy keeps the client
    // alive through a suspended send even if the SendStep is destroyed meanwhile. Asio awaitables
    // start only when awaited, so the closure itself must last until then.
    auto held = client;
    auto sending = held->send(std::move(message));
    co_return co_await std::move(sending);
  };
}

// Rpc failures leave the switch and are described by status code name alone. That path
// dereferences the status, so a failure of that kind must carry one.
std::string send_failure_text(const ss::SendFailure& failure) {
  switch (failure.kind()) {
    case ss::SendFailure::Kind::Disconnected:
      return "signal stream is disconnected";
    case ss::SendFailure::Kind::Message:
      return "signal message encoding failed";
    case ss::SendFailure::Kind::Timeout: {
      const auto* t = failure.timed_out();
      return "signal " + std::string(ss::name(t->operation)) + " timed out after " +
             ss::short_duration(t->after);
    }
    case ss::SendFailure::Kind::Rpc:
      break;
  }
  return "signal Deliver failed with status " +
         std::string(rpc::status_code_name(failure.status()->code));
}

// Nothing is retried: a message that cannot be converted or sent is logged and lost. Only the
// closing of the channel ends the loop, and a send that runs until its timeout delays all messages
// queued behind it.
boost::asio::awaitable<void> run_signal_outbound_pump(
    async::Receiver<dataplane::SignalOutbound> items, SendStep send) {
  for (;;) {
    auto item = co_await items.recv();
    if (!item) {
      spdlog::debug("signal outbound pump: channel closed");
      co_return;
    }
    auto converted = outbound_from_signal(*item);
    if (!converted) {
      spdlog::warn("signal outbound send failed error={}", converted.error());
      continue;
    }
    ss::OutboundMessage message{converted->first, std::move(converted->second)};
    auto sending = send(std::move(message));
    auto sent = co_await std::move(sending);
    if (!sent) {
      spdlog::warn("signal outbound send failed error={}", send_failure_text(sent.error().failure()));
    }
  }
}

}  // namespace signal_pump
}  // namespace orvane::virarov::session
