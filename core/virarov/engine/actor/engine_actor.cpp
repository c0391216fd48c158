/*
 * Runs the engine as a single consumer of an event queue: each event is handled to its end, awaits
 * included, before the next is taken, so the state here is only touched by one handler at a time.
 * Most handlers hand the event to the control plane, which answers with soft errors to log and
 * commands to pass on. Commands go to the command channel, while the platform dispatcher gets its
 * own notifications, for peers enriched with live handshake, ICE and traffic figures. The last
 * published peer list and figures are kept, so that the engine timer can republish when only the
 * figures moved. Start must succeed before the lazy sweep timer is armed, and stop forgets what
 * was published.
 */
#include "core/virarov/engine/actor/engine_actor.h"

#include "core/runtime/core_runtime.h"
#include "lib/log/line_limiter.h"
#include "lib/log/log.h"

namespace orvane::virarov::engine {

namespace ev = model::event::engine_event;
namespace cmd = model::event::engine_command;
using boost::asio::awaitable;
using model::event::ControlPlaneOutcome;

// g++ 12 destroys an aggregate temporary built inside a co_await expression twice, so every
// value handed to an awaited call below is named first and moved in.

namespace {

std::shared_ptr<spdlog::logger> log() {
  static const auto logger = logging::logger("Core");
  return logger;
}

// Stands for a channel whose receiver is gone. Returned from a handler it ends the run loop,
// unlike soft errors, which are only logged.
Result actor_closed() {
  return tl::unexpected(model::error::Error(model::error::ActorClosed{}));
}

// The peer whose message this is, if any.
const std::string* sender_of(const model::event::SignalEvent& e) {
  namespace s = model::event::signalling;
  // The pointer refers into the event and is valid only as long as that event is neither moved nor
  // destroyed. A dead stream belongs to no peer and gives null.
  if (const auto* o = e.get_if<s::Offer>()) return &o->peer;
  if (const auto* a = e.get_if<s::Answer>()) return &a->peer;
  if (const auto* c = e.get_if<s::Candidate>()) return &c->peer;
  if (const auto* g = e.get_if<s::GoIdle>()) return &g->peer;
  return nullptr;
}

std::vector<std::string> ids_of(const std::vector<model::platform::PeerInfo>& peers) {
  std::vector<std::string> ids;
  ids.reserve(peers.size());
  for (const auto& p : peers) ids.push_back(p.public_key);
  return ids;
}

}  // namespace

// The three collaborators that are later dereferenced without a check get default objects here.
// The control plane, the dispatcher, the hint channel, the command channel and the statistics
// sources may stay unset, and the code tests for them where it uses them.
EngineActor::EngineActor(async::Receiver<model::event::EngineEvent> events,
                         std::shared_ptr<PlatformDispatcher> dispatcher,
                         std::optional<CommandSender> commands)
    : events_(std::move(events)),
      subsystems_(std::make_unique<engine::lifecycle::StubSubsystems>()),
      peer_removal_(std::make_shared<engine::lifecycle::ImmediatePeerRemoval>()),
      selection_store_(std::make_shared<model::selection_store::NoopSelectionStore>()),
      commands_(std::move(commands)),
      dispatcher_(std::move(dispatcher)) {}

std::pair<EngineHandle, EngineActor> EngineActor::create(
    std::shared_ptr<PlatformDispatcher> dispatcher, std::optional<CommandSender> commands,
    std::shared_ptr<model::event::AuthorityObserver> authority) {
  // The handle and the receiver are the two ends of one queue: what is posted through the handle
  // comes out in run.
  auto [handle, events] = make_engine_handle(EngineHandle::kQueueCapacity, std::move(authority));
  return {std::move(handle),
          EngineActor(std::move(events), std::move(dispatcher), std::move(commands))};
}

void EngineActor::set_control_plane(std::unique_ptr<model::event::EngineControlPlane> v) {
  control_plane_ = std::move(v);
}
// Must not be null: start and stop dereference it unchecked. The same holds for the peer removal
// waiter at stop and for the selection store at a save.
void EngineActor::set_subsystems(std::unique_ptr<engine::lifecycle::EngineSubsystems> v) {
  subsystems_ = std::move(v);
}
void EngineActor::set_peer_removal(std::shared_ptr<engine::lifecycle::PeerRemovalWaiter> v) {
  peer_removal_ = std::move(v);
}
void EngineActor::set_selection_store(std::shared_ptr<model::selection_store::SelectionStore> v) {
  selection_store_ = std::move(v);
}
void EngineActor::set_session_hint_sender(HintSender v) {
  session_hints_ = std::move(v);
}
// Optional, like the other two sources: without one its figures are not asked for, and the fields
// it would fill stay as the control plane built them.
void EngineActor::set_handshake_source(std::shared_ptr<model::platform::PeerHandshakeSource> v) {
  handshake_source_ = std::move(v);
}
void EngineActor::set_ice_source(std::shared_ptr<model::platform::PeerIceSource> v) {
  ice_source_ = std::move(v);
}
void EngineActor::set_link_stats_source(std::shared_ptr<model::platform::PeerLinkStatsSource> v) {
  link_stats_source_ = std::move(v);
}

awaitable<Result> EngineActor::run() {
  for (;;) {
    std::optional<model::event::EngineEvent> next = co_await events_.recv();
    if (!next) co_return Result{};
    // Shutdown is taken here and not in handle_event because it must end the loop as well as stop
    // the engine. The result of the stop becomes the result of the run; an engine that was not
    // started has nothing to stop.
    if (next->is<ev::Shutdown>()) {
      if (!started_) co_return Result{};
      Result stopped = co_await handle_stop();
      co_return stopped;
    }
    Result handled = co_await handle_event(std::move(*next));
    // The first failed result ends the loop. A handler must therefore return success for whatever
    // the engine can survive, such as a refused selection or a soft error.
    if (!handled) co_return handled;
  }
}

std::vector<std::string> EngineActor::peer_ids() const {
  return control_plane_ ? control_plane_->peer_ids() : std::vector<std::string>{};
}

awaitable<Result> EngineActor::handle_event(model::event::EngineEvent event) {
  // The level is tested first so that the log form of the event is not built for nothing. Events
  // that a remote peer or router can cause go through remote_note under that sender, which keeps
  // one noisy sender from filling the log.
  if (log()->should_log(spdlog::level::debug)) {
    const auto* signal = std::get_if<ev::Signal>(&event.value());
    const auto* resolved = std::get_if<ev::ResolvedDomain>(&event.value());
    if (const auto* peer = signal ? sender_of(signal->event) : nullptr) {
      logging::remote_note(log(), spdlog::level::debug, logging::hidden(*peer), "engine event",
                           "engine event event={}", model::event::log_form(event));
    } else if (resolved) {
      logging::remote_note(log(), spdlog::level::debug, logging::router(resolved->signal.peer),
                           "engine event", "engine event event={}", model::event::log_form(event));
    } else {
      log()->debug("engine event event={}", model::event::log_form(event));
    }
  }
  // The branches below move parts out of the event through this reference. The event lives in this
  // coroutine's frame, so parts passed on by reference stay valid until the awaited handler is
  // done.
  auto& v = event.value();
  if (auto* e = std::get_if<ev::Mgmt>(&v)) co_return co_await handle_mgmt(e->event);
  if (auto* e = std::get_if<ev::Signal>(&v)) {
    model::event::SignalEvent signal = std::move(e->event);
    co_return co_await handle_signal(std::move(signal));
  }
  // New DNS servers and a new host neighbourhood are applied to the running session. Any other
  // platform event falls through to a Reset hint.
  if (auto* e = std::get_if<ev::Platform>(&v)) {
    if (auto* dns = e->event.get_if<model::event::platform_inbound::UpdatedHostDns>()) {
      model::event::EngineCommand upstreams = cmd::SetDnsUpstreams{std::move(dns->servers)};
      co_return co_await emit_command(std::move(upstreams));
    }
    if (auto* host = e->event.get_if<model::event::platform_inbound::HostNeighbourhood>()) {
      if (!control_plane_) co_return Result{};
      ControlPlaneOutcome outcome = control_plane_->set_host_neighbourhood(*host);
      co_return co_await emit_control_outcome(std::move(outcome));
    }
    model::event::SessionExit reset = model::event::exit_kind::Reset{"host network changed"};
    co_return co_await emit_session_hint(std::move(reset));
  }
  if (auto* e = std::get_if<ev::Timer>(&v)) co_return co_await handle_timer(e->tick);
  if (auto* e = std::get_if<ev::Worker>(&v)) {
    model::event::WorkerResult result = std::move(e->result);
    co_return co_await handle_worker(std::move(result));
  }
  if (auto* e = std::get_if<ev::ApplyMap>(&v)) {
    if (!control_plane_) co_return Result{};  // nothing to apply it to
    model::netmap::MapInput map = std::move(e->map);
    co_return co_await handle_apply_map(std::move(map));
  }
  if (auto* e = std::get_if<ev::PeerActivity>(&v)) {
    if (!control_plane_) co_return Result{};
    ControlPlaneOutcome outcome = control_plane_->activate_peer(e->peer);
    co_return co_await emit_control_outcome(std::move(outcome));
  }
  if (auto* e = std::get_if<ev::ResolvedDomain>(&v)) {
    if (!control_plane_) co_return Result{};
    model::event::ResolvedDomainSignal signal = std::move(e->signal);
    co_return co_await handle_resolved_domain(std::move(signal));
  }
  if (auto* e = std::get_if<ev::SelectRoutes>(&v)) {
    // The request carries an id under which its answer is reported, so it is refused by a command
    // and not silently dropped like the other events that need a control plane.
    if (!control_plane_) {
      model::event::EngineCommand refused = cmd::SelectionApplied{
          e->request_id, tl::unexpected(std::string("route selection requires a control plane"))};
      co_return co_await emit_command(std::move(refused));
    }
    model::event::RouteSelectionOp op = std::move(e->op);
    co_return co_await handle_select_routes(e->request_id, std::move(op));
  }
  if (auto* e = std::get_if<ev::NsGroupHealth>(&v)) {
    if (!control_plane_) co_return Result{};
    ControlPlaneOutcome outcome =
        control_plane_->apply_ns_group_health(e->generation, std::move(e->groups));
    co_return co_await emit_control_outcome(std::move(outcome));
  }
  if (auto* e = std::get_if<ev::TunnelConfigured>(&v)) {
    if (!control_plane_) co_return Result{};
    ControlPlaneOutcome outcome =
        control_plane_->tunnel_configured(e->revision, std::move(e->config));
    co_return co_await emit_control_outcome(std::move(outcome));
  }
  if (auto* e = std::get_if<ev::TunnelConfigureFailed>(&v)) {
    // Packets stay blocked for the rest of this generation; ending it reports the failure in
    // place of a connected state, and the session's back-off brings the next attempt.
    log()->warn("tunnel configuration failed; ending the generation revision={} error={}",
                e->revision, e->error.kind_label());
    model::event::SessionExit retry =
        model::event::exit_kind::Retry{"tunnel configuration failed: " + e->error.message()};
    // The failure travels as a hint, so this handler succeeds and the loop goes on taking events.
    co_return co_await emit_session_hint(std::move(retry));
  }
  if (std::holds_alternative<ev::Start>(v)) co_return co_await handle_start();
  if (std::holds_alternative<ev::Stop>(v)) co_return co_await handle_stop();
  co_return Result{};  // Shutdown: the run loop acts on it
}

// Translates trouble reported by management into a session exit: a dead stream resets, a denied
// permission asks for a login, and a blocked tenant passes on its retry time. Other events leave
// the hint empty and change nothing.
awaitable<Result> EngineActor::handle_mgmt(const model::event::MgmtSyncEvent& e) {
  namespace m = model::event::mgmt;
  namespace x = model::event::exit_kind;
  std::optional<model::event::SessionExit> hint;
  if (auto* d = e.get_if<m::StreamDead>()) {
    hint.emplace(x::Reset{d->reason});
  } else if (auto* d = e.get_if<m::PermissionDenied>()) {
    hint.emplace(x::NeedsLogin{d->reason});
  } else if (auto* b = e.get_if<m::TenantBlocked>()) {
    hint.emplace(x::TenantBlocked{b->reason, true, b->retry_after});
  }
  // The map itself arrives as ApplyMap; transient trouble ends nothing.
  if (!hint) co_return Result{};
  model::event::SessionExit exit = std::move(*hint);
  co_return co_await emit_session_hint(std::move(exit));
}

awaitable<Result> EngineActor::handle_signal(model::event::SignalEvent e) {
  namespace s = model::event::signalling;
  namespace d = model::event::driver_event;
  if (auto* o = e.get_if<s::Offer>()) {
    model::event::PeerDriverEvent offer = d::RemoteOffer{std::move(o->offer)};
    // Only the offer was moved out; the peer id is still intact. It is passed by reference into
    // another coroutine, which is sound because e belongs to this frame and outlives the await.
    // The final true marks the event as remote, so soft errors it causes are logged under that
    // peer's limit.
    co_return co_await drive_peer(o->peer, std::move(offer), true);
  }
  if (auto* a = e.get_if<s::Answer>()) {
    model::event::PeerDriverEvent answer = d::RemoteAnswer{std::move(a->answer)};
    co_return co_await drive_peer(a->peer, std::move(answer), true);
  }
  if (auto* c = e.get_if<s::Candidate>()) {
    // Candidates never go to the control plane.
    const model::event::PeerDriverEvent candidate = d::RemoteCandidate{std::move(c->candidate)};
    // Goes straight to the registered driver and the command channel without waiting, so a burst
    // of candidates cannot stall the loop.
    forward_peer_event(c->peer, candidate);
    co_return Result{};
  }
  if (auto* g = e.get_if<s::GoIdle>()) {
    if (!control_plane_) co_return Result{};
    ControlPlaneOutcome outcome = control_plane_->park_peer(g->peer, false);
    // Copied by name because the outcome's errors are logged under this peer's limit, as for
    // offers and answers.
    std::string remote = g->peer;
    co_return co_await emit_control_outcome(std::move(outcome), std::move(remote));
  }
  // Relies on StreamDead being the one kind left at this point: the pointer is dereferenced
  // unchecked, so a new signal kind needs its own branch above.
  model::event::SessionExit reset =
      model::event::exit_kind::Reset{e.get_if<s::StreamDead>()->reason};
  co_return co_await emit_session_hint(std::move(reset));
}

// The engine tick expires resolved addresses, then updates router metrics, and only then compares
// statistics. The first two steps may publish a peer list themselves; the comparison then runs
// against those fresh answers and usually finds nothing left to send.
awaitable<Result> EngineActor::handle_timer(const model::event::TimerTick& tick) {
  if (tick.is<model::event::timer::Engine>()) {
    // A peer that went quiet still gets the summary of what its flood had held back.
    logging::remote_lines().flush();
    if (control_plane_) {
      // Stays empty without a link statistics source; the control plane is then told of no address
      // in use.
      std::vector<stun::IpAddress> used;
      if (link_stats_source_) used = link_stats_source_->take_used_addresses();
      ControlPlaneOutcome expired = control_plane_->expire_resolved(used);
      Result withdrawn = co_await emit_control_outcome(std::move(expired));
      if (!withdrawn) co_return withdrawn;
    }
    Result refreshed = co_await refresh_router_metrics();
    if (refreshed) refresh_published_statistics();
    co_return refreshed;
  }
  if (tick.is<model::event::timer::LazySweep>()) co_return co_await lazy_sweep();
  // The guard tick is the one kind left here, and its peer is read unchecked below, so a new timer
  // kind must be handled before this line.
  model::event::PeerDriverEvent guard = model::event::driver_event::GuardTick{};
  co_return co_await drive_peer(tick.get_if<model::event::timer::PeerGuard>()->peer,
                                std::move(guard));
}

// A worker's command is passed on as it is, while a worker's event first goes through the control
// plane, which decides what commands follow. Other results are ignored.
awaitable<Result> EngineActor::handle_worker(model::event::WorkerResult result) {
  if (auto* c = result.get_if<model::event::worker::PeerCommand>()) {
    model::event::EngineCommand command = cmd::Peer{std::move(c->peer), std::move(c->command)};
    co_return co_await emit_command(std::move(command));
  }
  if (auto* p = result.get_if<model::event::worker::PeerEvent>()) {
    model::event::PeerDriverEvent driver_event = std::move(p->event);
    co_return co_await drive_peer(p->peer, std::move(driver_event));
  }
  co_return Result{};
}

awaitable<Result> EngineActor::refresh_router_metrics() {
  if (!ice_source_) co_return Result{};
  const auto ids = peer_ids();
  const auto stats = ice_source_->ice_stats(ids);
  // Without a control plane the outcome stays empty, and emitting it succeeds without sending
  // anything.
  ControlPlaneOutcome outcome;
  if (control_plane_) outcome = control_plane_->update_router_metrics(stats);
  co_return co_await emit_control_outcome(std::move(outcome));
}

// The flag is set only once the command was accepted, so a failed send does not leave a timer
// marked as armed that nobody holds. Callers test the flag first, which keeps two sweep timers
// from running side by side.
awaitable<Result> EngineActor::arm_lazy_sweep() {
  model::event::EngineCommand arm =
      cmd::ArmTimer{model::event::timer::LazySweep{}, kLazySweepInterval};
  Result armed = co_await emit_command(std::move(arm));
  if (armed) lazy_sweep_armed_ = true;
  co_return armed;
}

awaitable<Result> EngineActor::lazy_sweep() {
  // The tick that led here used up the timer, so the flag is cleared before anything can fail. The
  // timer is one-shot: the sweep goes on only because it is armed again below.
  lazy_sweep_armed_ = false;
  const auto ids = peer_ids();
  std::unordered_map<std::string, model::platform::PeerLinkStats> stats;
  if (link_stats_source_) stats = link_stats_source_->link_stats(ids);
  ControlPlaneOutcome outcome;
  if (control_plane_) outcome = control_plane_->lazy_sweep(stats);
  Result swept = co_await emit_control_outcome(std::move(outcome));
  if (!swept) co_return swept;
  // Checked after the sweep, whose outcome may matter to it. Once the engine has stopped or lazy
  // connections are off, the chain of sweeps ends here; a later start or map arms it again.
  if (started_ && control_plane_ && control_plane_->lazy_connections_active()) {
    co_return co_await arm_lazy_sweep();
  }
  co_return Result{};
}

// Gives the dispatcher its copy of a command that is also sent to the pump. It reads the command,
// so callers must call it before they move the command away. State notifications are not handled
// here; the callers that emit them tell the dispatcher themselves.
void EngineActor::publish(const model::event::EngineCommand& command) {
  if (!dispatcher_) return;
  if (auto* p = command.get_if<cmd::NotifyPeers>()) {
    // Only the platform's copy carries the live statistics; the pump's stays as built.
    auto copy = p->peers;
    auto ids = ids_of(copy);  // one list for the three sources
    auto answers = ask_sources(ids);
    apply_answers(copy, answers);
    // The list is kept without the live figures. Each refresh starts from it, so a peer that drops
    // out of the ICE or link answers falls back to its built values and does not keep old ones.
    published_peers_ = p->peers;
    published_ids_ = std::move(ids);
    published_answers_ = std::move(answers);
    dispatcher_->notify_peers(std::move(copy));
  } else if (auto* n = command.get_if<cmd::NotifyNetworks>()) {
    dispatcher_->notify_networks(n->networks);
  }
}

// A missing source leaves its answer unset, which differs from a source that answered with an
// empty map: for handshakes the first keeps the peers' times and the second clears them. No source
// is asked for an empty list.
EngineActor::LiveAnswers EngineActor::ask_sources(const std::vector<std::string>& ids) {
  LiveAnswers answers;
  if (ids.empty()) return answers;
  if (handshake_source_) answers.handshakes = handshake_source_->last_handshake_at_ms(ids);
  if (ice_source_) answers.ice = ice_source_->ice_stats(ids);
  if (link_stats_source_) answers.links = link_stats_source_->link_stats(ids);
  return answers;
}

void EngineActor::apply_answers(std::vector<model::platform::PeerInfo>& peers,
                                const LiveAnswers& answers) {
  if (answers.handshakes) {
    for (auto& p : peers) {
      auto it = answers.handshakes->find(p.public_key);
      // A peer absent from the handshake answer loses its time, since the source was asked and
      // knows of none. ICE and link figures work the other way round: an absent peer keeps what it
      // had.
      p.last_handshake_at_ms =
          it == answers.handshakes->end() ? std::nullopt : std::optional(it->second);
    }
  }
  if (answers.ice && !answers.ice->empty()) {
    for (auto& p : peers) {
      auto it = answers.ice->find(p.public_key);
      if (it == answers.ice->end()) continue;
      p.ice_local_candidate = it->second.local_candidate;
      p.ice_remote_candidate = it->second.remote_candidate;
      p.local_endpoint = it->second.local_endpoint.to_string();
      p.remote_endpoint = it->second.remote_endpoint.to_string();
      p.last_rtt_ms = it->second.last_rtt_ms;
    }
  }
  if (answers.links && !answers.links->empty()) {
    for (auto& p : peers) {
      auto it = answers.links->find(p.public_key);
      if (it == answers.links->end()) continue;
      p.tx_bytes = it->second.tx_bytes;
      p.rx_bytes = it->second.rx_bytes;
    }
  }
}

// Decides whether a refresh is worth sending. ICE and link answers must be equal, while handshake
// times may differ by up to kHandshakeJitterMs, so that small shifts in a reported time do not
// cause a notification each tick.
bool EngineActor::same_statistics(const LiveAnswers& a, const LiveAnswers& b) {
  if (a.ice != b.ice || a.links != b.links) return false;
  if (a.handshakes.has_value() != b.handshakes.has_value()) return false;
  if (!a.handshakes) return true;
  // With equal sizes, finding each peer of a in b proves that both hold the same peers, so b need
  // not be walked as well.
  if (a.handshakes->size() != b.handshakes->size()) return false;
  for (const auto& [peer, at] : *a.handshakes) {
    auto it = b.handshakes->find(peer);
    if (it == b.handshakes->end()) return false;
    // The smaller is taken from the larger, so the difference cannot go below zero: 10000 and
    // 10400 give 400 in either order. A difference equal to the limit still counts as the same.
    const auto apart = at > it->second ? at - it->second : it->second - at;
    if (apart > kHandshakeJitterMs) return false;
  }
  return true;
}

void EngineActor::refresh_published_statistics() {
  // The list is empty before the first peer notification and again after a stop, so a late engine
  // tick cannot announce peers of a run that has ended.
  if (!dispatcher_ || published_peers_.empty()) return;
  auto answers = ask_sources(published_ids_);
  // The stored answers are those last published, not those last asked for, and stay unchanged on
  // this return. Slow drift therefore adds up against them until it passes the limit and is sent.
  if (same_statistics(answers, published_answers_)) return;
  auto copy = published_peers_;
  apply_answers(copy, answers);
  published_answers_ = std::move(answers);
  // Only the dispatcher is told; the command channel gets no new list, since no more than the live
  // figures changed.
  dispatcher_->notify_peers(std::move(copy));
}

// Needs a control plane, which handle_event has checked. The map is applied first, then peer
// drivers are pruned, then the resulting commands are sent in order, and last the lazy sweep is
// armed if the map turned lazy connections on.
awaitable<Result> EngineActor::handle_apply_map(model::netmap::MapInput map) {
  // Copied before the map is consumed: the dispatcher announces them after it was applied.
  std::optional<std::pair<std::string, std::string>> local;
  if (map.local_peer) local.emplace(map.local_peer->fqdn, map.local_peer->address);
  ControlPlaneOutcome outcome = control_plane_->apply_map(std::move(map));
  if (dispatcher_ && local) dispatcher_->notify_local_address(local->first, local->second);

  // Must come before the pruning below, which keeps a driver only if its peer is in this set.
  // Drivers of peers that left the map are dropped, so no candidate is forwarded to them any more.
  known_peers_->replace(control_plane_->peer_ids());
  std::erase_if(peer_drivers_,
                [&](const auto& entry) { return !known_peers_->contains(entry.first); });
  const bool lazy = control_plane_->lazy_connections_active();

  // Soft errors do not hold back the commands: the part of the map that could be applied still
  // takes effect.
  for (const auto& e : outcome.errors) log()->warn("netmap apply soft error error={}", e);
  for (auto& command : outcome.commands) {
    if (auto* s = command.get_if<cmd::NotifyState>(); s && dispatcher_) {
      dispatcher_->notify_state(s->state);
    }
    publish(command);
    Result sent = co_await emit_command(std::move(command));
    if (!sent) co_return sent;
  }
  // Before the start the timer is left alone, and handle_start arms it. A map that arrives while a
  // sweep is pending adds no second timer.
  if (started_ && lazy && !lazy_sweep_armed_) co_return co_await arm_lazy_sweep();
  co_return Result{};
}

awaitable<Result> EngineActor::handle_resolved_domain(model::event::ResolvedDomainSignal signal) {
  // The router the query was bound to answers as often as it likes: its notes are limited.
  const std::string router = signal.peer;
  // The signal is consumed here, which is why the router's name was copied first.
  ControlPlaneOutcome outcome = control_plane_->resolve_domain(std::move(signal));
  for (const auto& e : outcome.errors) {
    logging::remote_note(log(), spdlog::level::warn, logging::router(router), "resolve soft error",
                         "resolve soft error error={}", e);
  }
  for (auto& command : outcome.commands) {
    publish(command);
    Result sent = co_await emit_command(std::move(command));
    if (!sent) co_return sent;
  }
  co_return Result{};
}

// Applies a route selection live, saves it if needed, sends the resulting commands and answers the
// request last. A failed save does not undo the selection; the receipt carries the failure to the
// caller.
awaitable<Result> EngineActor::handle_select_routes(std::uint64_t request_id,
                                                    model::event::RouteSelectionOp op) {
  // Taken before the change, because the control plane alters its selection in place. Only the
  // persisted form is compared, so a change that would not alter what is saved causes no write.
  const auto before = model::event::persisted_selection(control_plane_->selection_snapshot());
  auto applied = control_plane_->apply_selection(std::move(op));
  if (!applied) {
    // A refusal is the caller's answer, not a failure of the event.
    model::event::EngineCommand refused =
        cmd::SelectionApplied{request_id, tl::unexpected(applied.error().message())};
    co_return co_await emit_command(std::move(refused));
  }
  const auto after = model::event::persisted_selection(control_plane_->selection_snapshot());
  // A failed save is retried on the next selection even when that one changes nothing.
  if (after != before || last_persist_failure_) {
    // The save syncs a file and may wait on its lock: never on a core worker.
    auto saving = orvane::runtime::spawn_blocking(
        [store = selection_store_, after] { return store->save(after); });
    // The blocking job owns copies of the store pointer and the selection, so it depends on
    // nothing in this frame. The loop takes no further event during the wait, so a second
    // selection cannot overtake this save.
    auto saved = co_await std::move(saving);
    if (!saved) {
      log()->warn("route selection applied live but not persisted cause={}",
                  model::selection_store::message(saved.error()));
      // Remembered across requests: it forces another save next time and appears in each receipt
      // until a save succeeds.
      last_persist_failure_ = saved.error();
    } else {
      last_persist_failure_.reset();
    }
  }
  const model::selection_store::SelectionReceipt receipt{last_persist_failure_,
                                                         applied->unrecognized_ids};
  if (receipt.unrecognized_ids > 0) {
    log()->warn(
        "route selection applied the known ids; some ids named no route unrecognized_ids={}",
        receipt.unrecognized_ids);
  }
  for (const auto& e : applied->errors) log()->warn("route selection soft error error={}", e);
  for (auto& command : applied->commands) {
    if (auto* n = command.get_if<cmd::NotifyNetworks>(); n && dispatcher_) {
      dispatcher_->notify_networks(n->networks);
    }
    Result sent = co_await emit_command(std::move(command));
    if (!sent) co_return sent;
  }
  // Sent after the commands, so on the same channel the answer comes behind the changes it
  // confirms.
  model::event::EngineCommand done = cmd::SelectionApplied{request_id, receipt};
  co_return co_await emit_command(std::move(done));
}

// A repeated start is a success that does nothing. If a stage fails, started_ stays false and the
// error ends the run loop, with no Connected state reported.
awaitable<Result> EngineActor::handle_start() {
  if (started_) co_return Result{};
  Result staged = co_await engine::lifecycle::run_start(*subsystems_);
  if (!staged) co_return staged;
  started_ = true;
  if (control_plane_) {
    control_plane_->diag_mark_connected_start();
    control_plane_->diag_set_session_state(model::platform::SessionState::Connected);
  }
  model::event::EngineCommand connected =
      cmd::NotifyState{model::platform::SessionState::Connected};
  Result sent = co_await emit_command(std::move(connected));
  if (!sent) co_return sent;
  // Told only after the command channel accepted the state, so a closed channel does not leave the
  // platform showing a connection.
  if (dispatcher_) dispatcher_->notify_state(model::platform::SessionState::Connected);
  // Covers a map applied before the start: handle_apply_map saw lazy connections on but could not
  // arm the timer while started_ was false.
  if (control_plane_ && control_plane_->lazy_connections_active() && !lazy_sweep_armed_) {
    co_return co_await arm_lazy_sweep();
  }
  co_return Result{};
}

// Reports Disconnecting, queues the closing commands, runs the stop stages and then reports Idle.
// Commands are sent best effort, so a full or closed channel cannot hold up the teardown. Stopping
// an engine that is not started succeeds at once.
awaitable<Result> EngineActor::handle_stop() {
  if (!started_) co_return Result{};
  if (control_plane_)
    control_plane_->diag_set_session_state(model::platform::SessionState::Disconnecting);
  emit_command_best_effort(cmd::NotifyState{model::platform::SessionState::Disconnecting});
  if (dispatcher_) dispatcher_->notify_state(model::platform::SessionState::Disconnecting);
  if (control_plane_) {
    // The closing commands reach the pump before any stage tears the data plane down.
    for (auto& command : control_plane_->close_all().commands) {
      emit_command_best_effort(std::move(command));
    }
  }
  // Nothing of the ending run is published again.
  published_peers_.clear();
  published_ids_.clear();
  published_answers_ = {};
  // A failing stage skips the later stages but never the Idle reports.
  Result pending = co_await engine::lifecycle::run_stop(*subsystems_, *peer_removal_);
  // Cleared even when a stage failed, so a second stop does not repeat the teardown. The failure
  // itself is kept in pending and returned after the Idle reports.
  started_ = false;
  if (control_plane_) {
    control_plane_->diag_set_session_state(model::platform::SessionState::Idle);
    control_plane_->diag_clear_tunnel();
  }
  emit_command_best_effort(cmd::NotifyState{model::platform::SessionState::Idle});
  if (dispatcher_) dispatcher_->notify_state(model::platform::SessionState::Idle);
  co_return pending;
}

// Waits while the channel is full, which slows the event loop down to the pump's pace and loses
// nothing. Without a channel it reports success, so the actor can run with no pump attached.
awaitable<Result> EngineActor::emit_command(model::event::EngineCommand command) {
  if (!commands_) co_return Result{};
  auto sent = co_await commands_->send(std::move(command));
  if (!sent) co_return actor_closed();
  co_return Result{};
}

// For use where waiting could block a teardown: a command that finds the channel full or closed is
// dropped with a debug note, and the caller is not told.
void EngineActor::emit_command_best_effort(model::event::EngineCommand command) {
  if (!commands_) return;
  auto sent = commands_->try_send(std::move(command));
  if (sent) return;
  if (sent.error() == async::SendError::Full) {
    log()->debug("command queue full during teardown; dropping notification");
  } else {
    log()->debug("command receiver gone during teardown; continuing");
  }
}

// The common way out for control-plane answers: errors are logged, then each command is published
// and sent in order. A non-empty remote names the peer that caused the outcome and puts the
// warnings under its limit. The first failed send leaves the remaining commands unsent.
awaitable<Result> EngineActor::emit_control_outcome(ControlPlaneOutcome outcome,
                                                    std::string remote) {
  for (const auto& e : outcome.errors) {
    if (remote.empty()) {
      log()->warn("control-plane soft error error={}", e);
    } else {
      logging::remote_note(log(), spdlog::level::warn, logging::hidden(remote),
                           "control-plane soft error", "control-plane soft error error={}", e);
    }
  }
  for (auto& command : outcome.commands) {
    publish(command);
    Result sent = co_await emit_command(std::move(command));
    if (!sent) co_return sent;
  }
  co_return Result{};
}

// Hands the exit to two receivers, the session runner and then the command channel, hence the
// copy. If the runner's channel is closed, the command is not sent either.
awaitable<Result> EngineActor::emit_session_hint(model::event::SessionExit exit) {
  if (session_hints_) {
    model::event::SessionExit copy = exit;
    // The runner's channel is sized so that a hint never waits; only its closing refuses one.
    auto sent = co_await session_hints_->send(std::move(copy));
    if (!sent) co_return actor_closed();
  }
  model::event::EngineCommand hint = cmd::SessionHint{std::move(exit)};
  co_return co_await emit_command(std::move(hint));
}

// With a control plane the event is turned into commands; without one it is forwarded unchanged.
// The remote flag affects only how soft errors are logged, and defaults to the plain form for
// timer and worker events.
awaitable<Result> EngineActor::drive_peer(const std::string& peer,
                                          model::event::PeerDriverEvent event, bool remote) {
  if (!control_plane_) {
    forward_peer_event(peer, event);
    co_return Result{};
  }
  ControlPlaneOutcome outcome = control_plane_->handle_peer_event(peer, std::move(event));
  std::string source = remote ? peer : std::string();
  co_return co_await emit_control_outcome(std::move(outcome), std::move(source));
}

void EngineActor::forward_peer_event(const std::string& peer,
                                     const model::event::PeerDriverEvent& event) {
  // Both sends are tries whose results are dropped: a full queue loses the event and does not
  // stall the actor. A peer without a registered driver is still reported on the command channel.
  if (auto it = peer_drivers_.find(peer); it != peer_drivers_.end()) {
    (void)it->second.try_send(event);
  }
  if (commands_) (void)commands_->try_send(cmd::PeerDriverEvent{peer, event});
}

void EngineActor::register_peer(const std::string& peer, PeerDriverSender sender) {
  // A second registration for the same peer replaces the earlier sender. The entry lasts until a
  // map without that peer is applied.
  peer_drivers_.insert_or_assign(peer, std::move(sender));
}

void EngineActor::enrich_last_handshake(std::vector<model::platform::PeerInfo>& peers) {
  enrich_last_handshake(peers, ids_of(peers));
}
void EngineActor::enrich_ice_status(std::vector<model::platform::PeerInfo>& peers) {
  enrich_ice_status(peers, ids_of(peers));
}
void EngineActor::enrich_link_stats(std::vector<model::platform::PeerInfo>& peers) {
  enrich_link_stats(peers, ids_of(peers));
}

// Only the handshake part of the answers is filled, so apply_answers leaves the ICE and traffic
// fields alone. The ids should cover all the peers, because a peer missing from the answer has its
// time cleared.
void EngineActor::enrich_last_handshake(std::vector<model::platform::PeerInfo>& peers,
                                        const std::vector<std::string>& ids) {
  if (peers.empty() || !handshake_source_) return;
  LiveAnswers answers;
  answers.handshakes = handshake_source_->last_handshake_at_ms(ids);
  apply_answers(peers, answers);
}

void EngineActor::enrich_ice_status(std::vector<model::platform::PeerInfo>& peers,
                                    const std::vector<std::string>& ids) {
  // Returning early without a source keeps the fields as they are. The handshake answer stays
  // unset below, so no handshake time is cleared by this call.
  if (peers.empty() || !ice_source_) return;
  LiveAnswers answers;
  answers.ice = ice_source_->ice_stats(ids);
  apply_answers(peers, answers);
}

void EngineActor::enrich_link_stats(std::vector<model::platform::PeerInfo>& peers,
                                    const std::vector<std::string>& ids) {
  if (peers.empty() || !link_stats_source_) return;
  LiveAnswers answers;
  answers.links = link_stats_source_->link_stats(ids);
  apply_answers(peers, answers);
}

}  // namespace orvane::virarov::engine
