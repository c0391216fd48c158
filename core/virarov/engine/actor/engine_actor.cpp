#include "core/virarov/engine/actor/engine_actor.h"

#include <unordered_set>

#include <spdlog/spdlog.h>

namespace orvane::virarov::engine {

namespace ev = event::engine_event;
namespace cmd = event::engine_command;
using boost::asio::awaitable;
using control::ControlPlaneOutcome;

EngineActor::EngineActor(async::Receiver<event::EngineEvent> events,
                         std::shared_ptr<PlatformDispatcher> dispatcher,
                         std::optional<CommandSender> commands)
    : events_(std::move(events)),
      subsystems_(std::make_unique<lifecycle::StubSubsystems>()),
      peer_removal_(std::make_shared<lifecycle::ImmediatePeerRemoval>()),
      selection_store_(std::make_shared<selection_store::NoopSelectionStore>()),
      commands_(std::move(commands)),
      dispatcher_(std::move(dispatcher)) {}

std::pair<EngineHandle, EngineActor> EngineActor::create(
    std::shared_ptr<PlatformDispatcher> dispatcher, std::optional<CommandSender> commands) {
  auto [handle, events] = make_engine_handle(EngineHandle::kQueueCapacity);
  return {std::move(handle),
          EngineActor(std::move(events), std::move(dispatcher), std::move(commands))};
}

void EngineActor::set_control_plane(std::unique_ptr<control::EngineControlPlane> v) {
  control_plane_ = std::move(v);
}
void EngineActor::set_subsystems(std::unique_ptr<lifecycle::EngineSubsystems> v) {
  subsystems_ = std::move(v);
}
void EngineActor::set_peer_removal(std::shared_ptr<lifecycle::PeerRemovalWaiter> v) {
  peer_removal_ = std::move(v);
}
void EngineActor::set_selection_store(std::shared_ptr<selection_store::SelectionStore> v) {
  selection_store_ = std::move(v);
}
void EngineActor::set_session_hint_sender(HintSender v) {
  session_hints_ = std::move(v);
}
void EngineActor::set_handshake_source(std::shared_ptr<platform::PeerHandshakeSource> v) {
  handshake_source_ = std::move(v);
}
void EngineActor::set_ice_source(std::shared_ptr<platform::PeerIceSource> v) {
  ice_source_ = std::move(v);
}
void EngineActor::set_link_stats_source(std::shared_ptr<platform::PeerLinkStatsSource> v) {
  link_stats_source_ = std::move(v);
}

awaitable<Result> EngineActor::run() {
  for (;;) {
    auto next = co_await events_.recv();
    if (!next) co_return Result{};
    if (next->is<ev::Shutdown>()) {
      if (started_) co_return co_await handle_stop();
      co_return Result{};
    }
    Result r = co_await handle_event(std::move(*next));
    if (!r) co_return r;
  }
}

std::vector<std::string> EngineActor::peer_ids() const {
  return control_plane_ ? control_plane_->peer_ids() : std::vector<std::string>{};
}

template <typename F>
awaitable<Result> EngineActor::emit_from_control_plane(F&& ask) {
  if (!control_plane_) co_return co_await emit_control_outcome({});
  co_return co_await emit_control_outcome(ask(*control_plane_));
}

awaitable<Result> EngineActor::handle_event(event::EngineEvent event) {
  auto& v = event.value();
  if (auto* e = std::get_if<ev::Mgmt>(&v)) co_return co_await handle_mgmt(e->event);
  if (auto* e = std::get_if<ev::Signal>(&v)) co_return co_await handle_signal(std::move(e->event));
  if (auto* e = std::get_if<ev::Platform>(&v)) {
    if (auto* dns = e->event.get_if<event::platform_inbound::UpdatedHostDns>()) {
      co_return co_await emit_command(cmd::SetDnsUpstreams{std::move(dns->servers)});
    }
    co_return co_await emit_session_hint(session::exit_kind::Reset{"host network changed"});
  }
  if (auto* e = std::get_if<ev::Timer>(&v)) co_return co_await handle_timer(e->tick);
  if (auto* e = std::get_if<ev::Worker>(&v)) co_return co_await handle_worker(std::move(e->result));
  if (auto* e = std::get_if<ev::ApplyMap>(&v)) {
    if (!control_plane_) co_return Result{};
    co_return co_await handle_apply_map(std::move(e->map));
  }
  if (auto* e = std::get_if<ev::PeerActivity>(&v)) {
    if (!control_plane_) co_return Result{};
    co_return co_await emit_control_outcome(control_plane_->activate_peer(e->peer));
  }
  if (auto* e = std::get_if<ev::ResolvedDomain>(&v)) {
    if (!control_plane_) co_return Result{};
    co_return co_await handle_resolved_domain(std::move(e->signal));
  }
  if (auto* e = std::get_if<ev::SelectRoutes>(&v)) {
    if (!control_plane_) {
      co_return co_await emit_command(cmd::SelectionApplied{
          e->request_id, tl::unexpected(std::string("route selection requires a control plane"))});
    }
    co_return co_await handle_select_routes(e->request_id, std::move(e->op));
  }
  if (auto* e = std::get_if<ev::NsGroupHealth>(&v)) {
    if (!control_plane_) co_return Result{};
    co_return co_await emit_control_outcome(
        control_plane_->apply_ns_group_health(e->generation, std::move(e->groups)));
  }
  if (auto* e = std::get_if<ev::TunnelConfigured>(&v)) {
    if (!control_plane_) co_return Result{};
    co_return co_await emit_control_outcome(
        control_plane_->tunnel_configured(e->revision, std::move(e->config)));
  }
  if (std::holds_alternative<ev::Start>(v)) co_return co_await handle_start();
  if (std::holds_alternative<ev::Stop>(v)) co_return co_await handle_stop();
  co_return Result{};  // Shutdown: the run loop acts on it
}

awaitable<Result> EngineActor::handle_mgmt(const event::MgmtSyncEvent& e) {
  namespace m = event::mgmt;
  namespace x = session::exit_kind;
  if (auto* d = e.get_if<m::StreamDead>())
    co_return co_await emit_session_hint(x::Reset{d->reason});
  if (auto* d = e.get_if<m::PermissionDenied>()) {
    co_return co_await emit_session_hint(x::NeedsLogin{d->reason});
  }
  if (auto* b = e.get_if<m::TenantBlocked>()) {
    co_return co_await emit_session_hint(x::TenantBlocked{b->reason, true, b->retry_after});
  }
  co_return Result{};  // the map arrives as ApplyMap; transient trouble ends nothing
}

awaitable<Result> EngineActor::handle_signal(event::SignalEvent e) {
  namespace s = event::signalling;
  if (auto* o = e.get_if<s::Offer>()) {
    co_return co_await drive_peer(o->peer,
                                  peer::PeerDriverEvent(peer::driver_event::RemoteOffer{o->offer}));
  }
  if (auto* a = e.get_if<s::Answer>()) {
    co_return co_await drive_peer(
        a->peer, peer::PeerDriverEvent(peer::driver_event::RemoteAnswer{a->answer}));
  }
  if (auto* c = e.get_if<s::Candidate>()) {
    // Candidates never go to the control plane.
    forward_peer_event(c->peer,
                       peer::PeerDriverEvent(peer::driver_event::RemoteCandidate{c->candidate}));
    co_return Result{};
  }
  if (auto* g = e.get_if<s::GoIdle>()) {
    if (!control_plane_) co_return Result{};
    co_return co_await emit_control_outcome(control_plane_->park_peer(g->peer, false));
  }
  co_return co_await emit_session_hint(
      session::exit_kind::Reset{e.get_if<s::StreamDead>()->reason});
}

awaitable<Result> EngineActor::handle_timer(const event::TimerTick& tick) {
  if (tick.is<event::timer::Engine>()) co_return co_await refresh_router_metrics();
  if (tick.is<event::timer::LazySweep>()) co_return co_await lazy_sweep();
  co_return co_await drive_peer(tick.get_if<event::timer::PeerGuard>()->peer,
                                peer::PeerDriverEvent(peer::driver_event::GuardTick{}));
}

awaitable<Result> EngineActor::handle_worker(event::WorkerResult result) {
  if (auto* c = result.get_if<event::worker::PeerCommand>()) {
    co_return co_await emit_command(cmd::Peer{std::move(c->peer), std::move(c->command)});
  }
  if (auto* p = result.get_if<event::worker::PeerEvent>()) {
    co_return co_await drive_peer(p->peer, std::move(p->event));
  }
  co_return Result{};
}

awaitable<Result> EngineActor::refresh_router_metrics() {
  if (!ice_source_) co_return Result{};
  const auto ids = peer_ids();
  auto stats = ice_source_->ice_stats(ids);
  co_return co_await emit_from_control_plane(
      [&](control::EngineControlPlane& cp) { return cp.update_router_metrics(stats); });
}

awaitable<Result> EngineActor::arm_lazy_sweep() {
  Result r = co_await emit_command(cmd::ArmTimer{event::timer::LazySweep{}, kLazySweepInterval});
  if (r) lazy_sweep_armed_ = true;
  co_return r;
}

awaitable<Result> EngineActor::lazy_sweep() {
  lazy_sweep_armed_ = false;
  const auto ids = peer_ids();
  std::unordered_map<std::string, platform::PeerLinkStats> stats;
  if (link_stats_source_) stats = link_stats_source_->link_stats(ids);
  Result r = co_await emit_from_control_plane(
      [&](control::EngineControlPlane& cp) { return cp.lazy_sweep(stats); });
  if (!r) co_return r;
  if (started_ && control_plane_ && control_plane_->lazy_connections_active()) {
    co_return co_await arm_lazy_sweep();
  }
  co_return Result{};
}

void EngineActor::publish(const event::EngineCommand& command) {
  if (!dispatcher_) return;
  if (auto* p = command.get_if<cmd::NotifyPeers>()) {
    auto copy = p->peers;
    enrich_last_handshake(copy);
    enrich_ice_status(copy);
    enrich_link_stats(copy);
    dispatcher_->notify_peers(copy);
  } else if (auto* n = command.get_if<cmd::NotifyNetworks>()) {
    dispatcher_->notify_networks(n->networks);
  }
}

awaitable<Result> EngineActor::handle_apply_map(netmap::MapInput map) {
  std::optional<std::pair<std::string, std::string>> local;
  if (map.local_peer) local.emplace(map.local_peer->fqdn, map.local_peer->address);
  ControlPlaneOutcome outcome = control_plane_->apply_map(std::move(map));
  if (dispatcher_ && local) dispatcher_->notify_local_address(local->first, local->second);

  const auto ids = control_plane_->peer_ids();
  const std::unordered_set<std::string> known(ids.begin(), ids.end());
  std::erase_if(peer_drivers_, [&](const auto& entry) { return !known.contains(entry.first); });
  const bool lazy = control_plane_->lazy_connections_active();

  for (const auto& e : outcome.errors) spdlog::warn("netmap apply soft error error={}", e);
  for (auto& command : outcome.commands) {
    if (auto* s = command.get_if<cmd::NotifyState>(); s && dispatcher_) {
      dispatcher_->notify_state(s->state);
    }
    publish(command);
    Result r = co_await emit_command(std::move(command));
    if (!r) co_return r;
  }
  if (started_ && lazy && !lazy_sweep_armed_) co_return co_await arm_lazy_sweep();
  co_return Result{};
}

awaitable<Result> EngineActor::handle_resolved_domain(event::ResolvedDomainSignal signal) {
  ControlPlaneOutcome outcome = control_plane_->resolve_domain(std::move(signal));
  for (const auto& e : outcome.errors) spdlog::warn("resolve soft error error={}", e);
  for (auto& command : outcome.commands) {
    publish(command);
    Result r = co_await emit_command(std::move(command));
    if (!r) co_return r;
  }
  co_return Result{};
}

awaitable<Result> EngineActor::handle_select_routes(std::uint64_t request_id,
                                                    event::RouteSelectionOp op) {
  const auto before = control::persisted_selection(control_plane_->selection_snapshot());
  auto applied = control_plane_->apply_selection(std::move(op));
  if (!applied) {
    co_return co_await emit_command(
        cmd::SelectionApplied{request_id, tl::unexpected(applied.error().message())});
  }
  const auto after = control::persisted_selection(control_plane_->selection_snapshot());
  if (after != before || last_persist_failure_) {
    auto saved = selection_store_->save(after);
    if (!saved) {
      spdlog::warn("route selection applied live but not persisted cause={}",
                   selection_store::message(saved.error()));
      last_persist_failure_ = saved.error();
    } else {
      last_persist_failure_.reset();
    }
  }
  selection_store::SelectionReceipt receipt{last_persist_failure_, applied->unrecognized_ids};
  if (receipt.unrecognized_ids > 0) {
    spdlog::warn(
        "route selection applied the known ids; some ids named no route "
        "unrecognized_ids={}",
        receipt.unrecognized_ids);
  }
  for (const auto& e : applied->errors) spdlog::warn("route selection soft error error={}", e);
  for (auto& command : applied->commands) {
    if (auto* n = command.get_if<cmd::NotifyNetworks>(); n && dispatcher_) {
      dispatcher_->notify_networks(n->networks);
    }
    Result r = co_await emit_command(std::move(command));
    if (!r) co_return r;
  }
  co_return co_await emit_command(cmd::SelectionApplied{request_id, receipt});
}

awaitable<Result> EngineActor::handle_start() {
  if (started_) co_return Result{};
  Result staged = co_await lifecycle::run_start(*subsystems_);
  if (!staged) co_return staged;
  started_ = true;
  Result r = co_await emit_command(cmd::NotifyState{platform::SessionState::Connected});
  if (!r) co_return r;
  if (dispatcher_) dispatcher_->notify_state(platform::SessionState::Connected);
  if (control_plane_ && control_plane_->lazy_connections_active() && !lazy_sweep_armed_) {
    co_return co_await arm_lazy_sweep();
  }
  co_return Result{};
}

awaitable<Result> EngineActor::handle_stop() {
  if (!started_) co_return Result{};
  emit_command_best_effort(cmd::NotifyState{platform::SessionState::Disconnecting});
  if (dispatcher_) dispatcher_->notify_state(platform::SessionState::Disconnecting);
  if (control_plane_) {
    for (auto& command : control_plane_->close_all().commands) {
      emit_command_best_effort(std::move(command));
    }
  }
  Result pending = co_await lifecycle::run_stop(*subsystems_, *peer_removal_);
  started_ = false;
  emit_command_best_effort(cmd::NotifyState{platform::SessionState::Idle});
  if (dispatcher_) dispatcher_->notify_state(platform::SessionState::Idle);
  co_return pending;
}

awaitable<Result> EngineActor::emit_command(event::EngineCommand command) {
  if (!commands_) co_return Result{};
  auto sent = co_await commands_->send(std::move(command));
  if (!sent) co_return tl::unexpected(error::Error(error::ActorClosed{}));
  co_return Result{};
}

void EngineActor::emit_command_best_effort(event::EngineCommand command) {
  if (!commands_) return;
  auto sent = commands_->try_send(std::move(command));
  if (sent) return;
  if (sent.error() == async::SendError::Full) {
    spdlog::debug("command queue full during teardown; dropping notification");
  } else {
    spdlog::debug("command receiver gone during teardown; continuing");
  }
}

awaitable<Result> EngineActor::emit_control_outcome(ControlPlaneOutcome outcome) {
  for (const auto& e : outcome.errors) spdlog::warn("control-plane soft error error={}", e);
  for (auto& command : outcome.commands) {
    publish(command);
    Result r = co_await emit_command(std::move(command));
    if (!r) co_return r;
  }
  co_return Result{};
}

awaitable<Result> EngineActor::emit_session_hint(session::SessionExit exit) {
  if (session_hints_ && !session_hints_->try_send(exit)) {
    co_return tl::unexpected(error::Error(error::ActorClosed{}));
  }
  co_return co_await emit_command(cmd::SessionHint{std::move(exit)});
}

awaitable<Result> EngineActor::drive_peer(const std::string& peer, peer::PeerDriverEvent event) {
  if (!control_plane_) {
    forward_peer_event(peer, event);
    co_return Result{};
  }
  co_return co_await emit_control_outcome(
      control_plane_->handle_peer_event(peer, std::move(event)));
}

void EngineActor::forward_peer_event(const std::string& peer, const peer::PeerDriverEvent& event) {
  if (auto it = peer_drivers_.find(peer); it != peer_drivers_.end()) {
    (void)it->second.try_send(event);
  }
  if (commands_) (void)commands_->try_send(cmd::PeerDriverEvent{peer, event});
}

void EngineActor::register_peer(const std::string& peer, PeerDriverSender sender) {
  peer_drivers_.insert_or_assign(peer, std::move(sender));
}

namespace {
std::vector<std::string> ids_of(const std::vector<platform::PeerInfo>& peers) {
  std::vector<std::string> ids;
  ids.reserve(peers.size());
  for (const auto& p : peers) ids.push_back(p.public_key);
  return ids;
}
}  // namespace

void EngineActor::enrich_last_handshake(std::vector<platform::PeerInfo>& peers) {
  if (peers.empty() || !handshake_source_) return;
  const auto ids = ids_of(peers);
  const auto answer = handshake_source_->last_handshake_at_ms(ids);
  for (auto& p : peers) {
    auto it = answer.find(p.public_key);
    p.last_handshake_at_ms = it == answer.end() ? std::nullopt : std::optional(it->second);
  }
}

void EngineActor::enrich_ice_status(std::vector<platform::PeerInfo>& peers) {
  if (peers.empty() || !ice_source_) return;
  const auto ids = ids_of(peers);
  const auto answer = ice_source_->ice_stats(ids);
  for (auto& p : peers) {
    auto it = answer.find(p.public_key);
    if (it == answer.end()) continue;
    p.ice_local_candidate = it->second.local_candidate;
    p.ice_remote_candidate = it->second.remote_candidate;
    p.local_endpoint = it->second.local_endpoint.to_string();
    p.remote_endpoint = it->second.remote_endpoint.to_string();
    p.last_rtt_ms = it->second.last_rtt_ms;
  }
}

void EngineActor::enrich_link_stats(std::vector<platform::PeerInfo>& peers) {
  if (peers.empty() || !link_stats_source_) return;
  const auto ids = ids_of(peers);
  const auto answer = link_stats_source_->link_stats(ids);
  for (auto& p : peers) {
    auto it = answer.find(p.public_key);
    if (it == answer.end()) continue;
    p.tx_bytes = it->second.tx_bytes;
    p.rx_bytes = it->second.rx_bytes;
  }
}

}  // namespace orvane::virarov::engine
