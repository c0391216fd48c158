/*
 * One coroutine carries out the engine's commands, drives the peers' ICE sessions, and feeds what
 * these, the relays, TURN and the configuration job produce back to the engine as events. Each
 * pass waits for a command, the drive deadline, a wake, a STUN datagram or a finished
 * configuration, handles that one, then retries reports the engine has not taken. Relay commands
 * and tunnel configuration run on other threads, and their results come back through a queue with
 * a wake or through a oneshot. Resolver replies, route selections and newly wanted default routes
 * wait until the configuration has settled.
 */
#include "core/virarov/dataplane/pump/command_pump.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "core/runtime/core_runtime.h"
#include "core/virarov/dataplane/dns/runtime/dataplane_dns.h"
#include "core/virarov/dataplane/prefix/ip_prefix.h"
#include "core/virarov/dataplane/udp/packet.h"
#include "lib/async/select.h"
#include "lib/async/time.h"
#include "lib/log/line_limiter.h"

namespace orvane::virarov::dataplane {

namespace ec = model::event::engine_command;
namespace ee = model::event::engine_event;
namespace dc = model::event::driver_command;
namespace dv = model::event::driver_event;

namespace {

constexpr const char* kDefaultRoute = "0.0.0.0/0";
constexpr const char* kDefaultRoute6 = "::/0";

model::event::EngineEvent peer_event(const std::string& peer, model::event::PeerDriverEvent event) {
  return model::event::EngineEvent(ee::Worker{
      model::event::WorkerResult(model::event::worker::PeerEvent{peer, std::move(event)})});
}

// The supersession class of an event and whether it is a ready kind; no class: -1.
std::pair<int, bool> event_class(const model::event::EngineEvent& e) {
  // Activity has a class to itself, so while a peer's events wait, a newer activity replaces the
  // older one.
  if (e.is<ee::PeerActivity>()) return {4, false};
  const auto* worker = e.get_if<ee::Worker>();
  if (!worker) return {-1, false};
  const auto* pe = worker->result.get_if<model::event::worker::PeerEvent>();
  if (!pe) return {-1, false};
  // The cases are positions in the event's list of alternatives: reordering that type changes the
  // classes here without a compile error.
  switch (pe->event.index()) {
    case 0: return {0, true};   // IceReady
    case 1: return {0, false};  // IceLost
    case 2: return {1, true};   // RelayReady
    case 3: return {1, false};  // RelayLost
    case 4: return {2, false};  // WgHandshakeStale
    case 5: return {3, false};  // GuardTick
    default: return {-1, false};
  }
}

bool has_default(const std::vector<std::string>& routes) {
  return std::find(routes.begin(), routes.end(), kDefaultRoute) != routes.end();
}

// Null when no tunnel DNS is set or it is of another type, so callers test the result before they
// use it.
DataPlaneDns* dns_of(runtime::DataPlaneShared& shared) {
  return dynamic_cast<DataPlaneDns*>(shared.tunnel_dns());
}

// Runs one step of the pump's work; a fault in it is logged and what it handled dropped, so one
// bad event or peer never ends the pump (whose end would stop every peer's connection work).
template <typename Step>
bool guarded(const char* step, Step&& run) {
  try {
    run();
    return true;
  } catch (const std::exception&) {
    // The text is not logged: it may carry what a peer sent.
    spdlog::error("command pump: {} failed; dropped", step);
  } catch (...) {
    spdlog::error("command pump: {} failed with an unknown fault; dropped", step);
  }
  // Only drive_peer acts on this result, to end the session that faulted; the run loop just goes
  // on to its next pass.
  return false;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Whether a command changes what the data-plane loop waits on or must act on: its peers and
// their keys and endpoints, the relay queues it drains, its DNS sockets and deadlines, held
// replies, the socket. Signalling, timers, routes, selections and notifications do not: the
// loop reads routes per packet, and TURN work wakes it through the registry's own kick.
bool wakes_loop(const model::event::EngineCommand& command) {
  const auto& v = command.value();
  if (const auto* c = std::get_if<ec::Peer>(&v)) {
    return c->command.is<dc::SetWgEndpoint>() || c->command.is<dc::PauseRelayInbound>() ||
           c->command.is<dc::ResumeRelay>();
  }
  return std::holds_alternative<ec::ConfigureTunnel>(v) ||
         std::holds_alternative<ec::PeerOpened>(v) || std::holds_alternative<ec::PeerParked>(v) ||
         std::holds_alternative<ec::PeerActivated>(v) ||
         std::holds_alternative<ec::PeerClosed>(v) ||
         std::holds_alternative<ec::SetVdnsResponder>(v) ||
         std::holds_alternative<ec::SetDnsInterceptor>(v) ||
         std::holds_alternative<ec::SetDnsForwarder>(v) ||
         std::holds_alternative<ec::SetDnsUpstreams>(v) ||
         std::holds_alternative<ec::SetNsGroups>(v) ||
         std::holds_alternative<ec::ResolverCommitted>(v) ||
         std::holds_alternative<ec::NetworkChanged>(v);
}

}  // namespace

// ---- worker threads ----

WorkerThreads::~WorkerThreads() {
  // Stopping first means no job can start a thread after join has taken the list. The threads use
  // this object's mutex when they end, so they must be gone before its members are.
  stop();
  join();
}

// Starts one thread per job. A thread cannot join itself, so it only lists its id when its job
// ends, and the next call here collects and joins the listed ones; without that, ended threads
// would pile up until join. After stop the job is dropped without a word to the caller.
void WorkerThreads::run(std::function<void()> job) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    for (const auto id : finished_) {
      auto it = threads_.find(id);
      // An id can be listed after join has already taken its thread out of the map; there is
      // nothing left to join for it.
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
    const auto id = next_id_++;
    // The thread notes its end under the lock, so its entry exists by then.
    threads_.emplace(id, std::thread([this, id, job = std::move(job)] {
                       job();
                       std::lock_guard end(mutex_);
                       finished_.push_back(id);
                     }));
  }
  // These have ended their jobs: the joins are immediate.
  for (auto& thread : done) thread.join();
}

void WorkerThreads::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void WorkerThreads::join() {
  // The threads are moved out under the lock but joined without it, because each takes the same
  // lock to list its id: joining while holding it would wait for ever. A second call finds an
  // empty map and returns at once.
  std::map<std::uint64_t, std::thread> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, thread] : all) thread.join();
}

// ---- relay jobs ----

RelayJobs::RelayJobs(Runner runner) : state_(std::make_shared<State>()) {
  // A given runner decides where jobs run. Without one the object makes its own threads, and the
  // lambda holds a bare pointer to them, which is good for as long as own_threads_ is.
  if (runner) {
    runner_ = std::move(runner);
  } else {
    own_threads_ = std::make_unique<WorkerThreads>();
    runner_ = [threads = own_threads_.get()](std::function<void()> job) {
      threads->run(std::move(job));
    };
  }
}

RelayJobs::~RelayJobs() {
  // Jobs already queued still run after stop, but their outcomes are discarded. With own threads
  // the reset below waits for them; with a given runner they may outlast this object, which is why
  // the workers share State by shared_ptr and hold no pointer to RelayJobs.
  stop();
  own_threads_.reset();
}

void RelayJobs::submit(const std::string& peer, std::function<Outcome()> job) {
  enqueue(peer, State::Job{std::move(job), std::nullopt});
}

void RelayJobs::submit_open(const std::string& peer, const std::string& address,
                            std::function<Outcome()> job) {
  enqueue(peer, State::Job{std::move(job), address});
}

// Keeps one worker per peer at a time, so a peer's jobs run in the order they were submitted while
// those of different peers can run side by side. A worker is started only when the peer is not yet
// in the running set.
void RelayJobs::enqueue(const std::string& peer, State::Job job) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    auto& queue = state_->queues[peer];
    if (job.open) {
      // An open still waiting takes the latest address in its place.
      if (!queue.empty() && queue.back().open) {
        // The replaced job will not run, so in_flight stays as it is: its count passes to the new
        // one. With an open to A running and one to B waiting, an open to C leaves just A and C to
        // be dialled.
        queue.back() = std::move(job);
        return;
      }
      // An open now running to the same address already does this work, provided nothing waits
      // behind it: after open A and a waiting close, another open A must still be queued. Dropping
      // the empty queue is fine, as the worker treats a missing entry like an empty one.
      const auto running = state_->opening.find(peer);
      if (queue.empty() && running != state_->opening.end() && running->second == *job.open) {
        state_->queues.erase(peer);
        return;
      }
    }
    queue.push_back(std::move(job));
    ++state_->in_flight;
    start = state_->running.insert(peer).second;
  }
  // Started once the lock is released: a runner may execute the job on this very thread, and work
  // takes the same mutex.
  if (start) runner_([state = state_, peer] { work(state, peer); });
}

void RelayJobs::work(const std::shared_ptr<State>& state, const std::string& peer) {
  for (;;) {
    State::Job job;
    {
      std::lock_guard lock(state->mutex);
      auto it = state->queues.find(peer);
      // Finding the queue empty and leaving the running set happen under one lock, so a job
      // submitted meanwhile is either seen by this loop or starts a new worker. Splitting the two
      // could strand a job with no worker to take it.
      if (it == state->queues.end() || it->second.empty()) {
        if (it != state->queues.end()) state->queues.erase(it);
        state->running.erase(peer);
        return;
      }
      job = std::move(it->second.front());
      it->second.pop_front();
      if (job.open) {
        // Remembered while the open runs, so that enqueue can tell a repeated open to the same
        // address from one to a new address.
        state->opening[peer] = *job.open;
      } else {
        state->opening.erase(peer);
      }
    }
    // Run without the lock, so a job that waits for its relay does not block others from
    // submitting, draining or stopping.
    Outcome outcome = job.run();
    std::function<void()> on_result;
    {
      std::lock_guard lock(state->mutex);
      --state->in_flight;
      state->opening.erase(peer);
      if (!state->stopped) {
        state->results.push_back(std::move(outcome));
        // Copied here and called after the lock is released, so the callback may use this object.
        // It also means one last call can come just after set_on_result has replaced the callback.
        on_result = state->on_result;
      }
    }
    if (on_result) on_result();
  }
}

void RelayJobs::set_on_result(std::function<void()> on_result) {
  std::lock_guard lock(state_->mutex);
  state_->on_result = std::move(on_result);
}

std::vector<RelayJobs::Outcome> RelayJobs::drain() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->results, {});
}

std::size_t RelayJobs::in_flight() {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

void RelayJobs::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->results.clear();
}

// ---- the pump ----

CommandPump::CommandPump(runtime::CommandPumpParts parts, CommandPumpOptions options)
    : parts_(std::move(parts)),
      shared_(parts_.shared),
      engine_(parts_.engine),
      clock_(options.clock ? std::move(options.clock) : async::SystemClock::shared()),
      threads_(options.blocking ? nullptr : std::make_shared<WorkerThreads>()),
      blocking_(
          options.blocking
              ? std::move(options.blocking)
              : [threads = threads_](std::function<void()> job) { threads->run(std::move(job)); }),
      last_engine_tick_(clock_->now()),
      last_drive_(last_engine_tick_),
      wake_(async::channel<std::monostate>(1)),
      relay_jobs_(blocking_) {
  // If the parts carry a sender of another type, signal_tx_ stays unset and signal_out then
  // refuses each signal.
  if (auto* tx = std::any_cast<SignalSender>(&parts_.signal_tx)) signal_tx_ = *tx;
  executor_ = std::move(options.executor);
  // What other threads hand the pump between its deadlines wakes it; a wake already pending
  // covers the next one.
  auto wake = [tx = wake_.first]() mutable { (void)tx.try_send(std::monostate{}); };
  relay_jobs_.set_on_result(wake);
  shared_.turn().set_event_listener(wake);
  if (parts_.relay_adapter) parts_.relay_adapter->set_event_listener(wake);
}

CommandPump::~CommandPump() {
  // The callback goes and the relay queue closes before the configuration in progress is
  // invalidated, so work still running can no longer bring anything to a pump that is being
  // destroyed.
  relay_jobs_.set_on_result(nullptr);
  relay_jobs_.stop();
  parts_.reconfigurer.invalidate();
  engine_.fail_pending_selections();
  // Null when the caller supplied its own runner; waiting for those jobs is then the caller's
  // matter.
  if (!threads_) return;
  // What was started ends before the pump's threads are gone: a configuration (its result now
  // superseded) and the relay commands queued. A relay open can wait for its peer until the relay
  // manager closes, which the generation does after the pump: a runtime worker must not wait
  // that out, so there the join goes to the blocking pool, and the close that follows ends it.
  threads_->stop();
  // The lambda shares ownership of the threads, so they live on until the pool has joined them. On
  // any other kind of thread, or when the pool refuses the job, the join happens right here.
  if (orvane::runtime::current_thread_kind() == orvane::runtime::ThreadKind::Worker &&
      orvane::runtime::blocking_pool().try_spawn([threads = threads_] { threads->join(); }))
    return;
  threads_->join();
}

bool CommandPump::signal_out(SignalOutbound item) {
  // Does not wait for room in the sink. Of the callers, only the go-idle branch of handle_command
  // acts on a false result.
  if (signal_tx_ && signal_tx_->try_send(std::move(item))) return true;
  spdlog::debug("signal sink full/closed; outbound signal dropped (guard will re-offer)");
  return false;
}

void CommandPump::handle_command(model::event::EngineCommand command) {
  touch_drivers();
  // Decided before the branches below, which move the contents out of the command.
  const bool wake = wakes_loop(command);
  auto& v = command.value();
  if (auto* c = std::get_if<ec::ConfigureTunnel>(&v)) {
    supersede_selection();
    // The selection waiting on the previous configuration is failed first. The reservation is then
    // taken now, at the time of the command, and not when the job starts, so it marks the place of
    // this request even if an earlier configuration is still being applied.
    desired_reservation_ = parts_.reconfigurer.reserve();
    desired_config_ = std::move(c->config);
    desired_revision_ = c->revision;
    publish_peer_routes();
    start_pending_configuration();
  } else if (auto* c = std::get_if<ec::Peer>(&v)) {
    handle_peer_command(c->peer, std::move(c->command));
  } else if (auto* c = std::get_if<ec::PeerDriverEvent>(&v)) {
    handle_peer_event(c->peer, std::move(c->event));
  } else if (auto* c = std::get_if<ec::ArmTimer>(&v)) {
    spawn_timer(std::move(*c));
  } else if (auto* c = std::get_if<ec::PeerOpened>(&v)) {
    open_peer(std::move(*c));
  } else if (auto* c = std::get_if<ec::PeerParked>(&v)) {
    // A parked peer keeps its entry in peers_, so a later offer can start a session again; its
    // session and its handshake watch end here.
    if (auto it = peers_.find(c->peer); it != peers_.end()) {
      it->second.driver.teardown_session(false);
      it->second.wg_watch = {};
      it->second.wg_next_check.reset();
    }
    shared_.park_peer(c->peer);
  } else if (auto* c = std::get_if<ec::PeerActivated>(&v)) {
    shared_.activate_peer(c->peer);
  } else if (auto* c = std::get_if<ec::SignalGoIdle>(&v)) {
    // When the signal cannot go out, the engine is told of activity for the peer instead, through
    // the path that queues and retries.
    if (!signal_out(SignalOutbound(dataplane::signal_outbound::GoIdle{c->peer})))
      reenter_reliably(c->peer, model::event::EngineEvent(ee::PeerActivity{c->peer}));
  } else if (auto* c = std::get_if<ec::PeerClosed>(&v)) {
    // Events still waiting belong to the peer's old life: left in place, they would reach the
    // engine after the close, or after the same key was opened again.
    pending_events_.erase(c->peer);
    if (auto it = peers_.find(c->peer); it != peers_.end()) {
      it->second.driver.teardown_session(false);
      peers_.erase(it);
    }
    shared_.turn().close_peer(c->peer);
    shared_.remove_peer(c->peer);
  } else if (auto* c = std::get_if<ec::SetPeerRoutes>(&v)) {
    peer_routes_ = std::move(c->peers);
    publish_peer_routes();
  } else if (auto* c = std::get_if<ec::SetVdnsResponder>(&v)) {
    if (auto* dns = dns_of(shared_)) dns->set_vdns_responder(c->activation);
  } else if (auto* c = std::get_if<ec::SetDnsInterceptor>(&v)) {
    if (auto* dns = dns_of(shared_)) dns->set_dns_interceptor(shared_, c->activation);
  } else if (auto* c = std::get_if<ec::SetDnsForwarder>(&v)) {
    if (auto* dns = dns_of(shared_)) dns->set_dns_forwarder(c->activation);
  } else if (auto* c = std::get_if<ec::SetDnsUpstreams>(&v)) {
    if (auto* dns = dns_of(shared_)) dns->set_dns_upstreams(shared_, c->servers);
  } else if (auto* c = std::get_if<ec::SetNsGroups>(&v)) {
    if (auto* dns = dns_of(shared_)) dns->set_ns_groups(shared_, c->activation);
  } else if (auto* c = std::get_if<ec::ResolverCommitted>(&v)) {
    if (auto* dns = dns_of(shared_)) {
      // Each port stands for one held query. The lock covers this block alone, since
      // flush_resolver_replies below takes it again.
      auto cell = runtime::lock_or_die(dns->cells().interceptor());
      for (auto port : c->keys) {
        const auto held = cell->pending_commit(c->generation, port);
        if (!held) continue;
        HeldReply reply{c->generation, {}, c->withheld, false};
        for (const auto& ip : held->ips) {
          const auto address = net::IpAddress::v4(ip);
          if (std::find(c->routed.begin(), c->routed.end(), address) != c->routed.end())
            reply.routed.push_back(ip);
        }
        held_replies_[port] = std::move(reply);
      }
    }
    flush_resolver_replies();
  } else if (auto* c = std::get_if<ec::SelectionApplied>(&v)) {
    // One selection waits at a time, and an earlier one is answered as superseded. A success is
    // held until the configuration has settled and finish_selection has looked at the default
    // routes; an error goes back at once.
    supersede_selection();
    if (c->outcome) {
      pending_selection_.emplace(c->request_id, std::move(*c->outcome));
      finish_selection();
    } else {
      engine_.complete_selection(c->request_id,
                                 tl::unexpected(model::error::Error(
                                     model::error::Lifecycle{"selection", c->outcome.error()})));
    }
  } else if (std::holds_alternative<ec::NetworkChanged>(v)) {
    handle_network_changed();
  }
  // NotifyState, NotifyPeers, NotifyNetworks and SessionHint: the actor delivers these itself.
  // A command may have brought a data-plane deadline forward (a path set, a peer woken).
  if (wake) shared_.wake_loop();
}

void CommandPump::spawn_timer(ec::ArmTimer timer) {
  if (!executor_) return;
  // The coroutine takes its state as parameters and not as lambda captures, because the lambda
  // object is gone once this statement ends while the coroutine still sleeps. With its own engine
  // handle and clock a timer can outlive the pump, and nothing here cancels it.
  auto engine = engine_;
  auto clock = clock_;
  boost::asio::co_spawn(
      *executor_,
      [](engine::EngineHandle engine, std::shared_ptr<const async::Clock> clock,
         ec::ArmTimer timer) -> boost::asio::awaitable<void> {
        co_await async::sleep_for(*clock, timer.after);
        model::event::EngineEvent tick(ee::Timer{std::move(timer.tick)});
        (void)co_await engine.send(std::move(tick));
      }(std::move(engine), std::move(clock), std::move(timer)),
      boost::asio::detached);
}

void CommandPump::open_peer(ec::PeerOpened opened) {
  // Events queued for an earlier opening of the same key must not be delivered for the new one.
  pending_events_.erase(opened.peer);
  // A key that does not decode skips only the registration: the driver below is still created and
  // the peer still enters peers_.
  if (auto key = runtime::decode_wg_key(opened.peer)) {
    shared_.register_peer(opened.peer,
                          runtime::WgPeerMaterial{opened.allowed_ips, *key, opened.wg_index});
  } else {
    spdlog::warn("peer key not decodable — WG tunnel unavailable for this peer");
  }
  const auto& relay = parts_.relay_adapter;
  bool relay_available = false;
  // The driver is told that a relay is available only if the manager already has a home address; a
  // manager with an empty one counts as none.
  if (relay) {
    if (auto* manager = relay->manager()) relay_available = !manager->home_dial_url().empty();
  }
  auto plan = gather_plan();
  peer::ice::IceDriverConfig config;
  config.local_key = parts_.local_id;
  config.remote_key = opened.peer;
  config.local_relay_capable = relay_available;
  config.bind_addr = net::SocketAddress{};
  config.gather_hosts = std::move(plan.hosts);
  config.gather_srflx = std::move(plan.srflx);
  config.turn = shared_.turn_shared();
  config.force_relay = parts_.force_relay;
  config.protect = parts_.protect;
  peer::ice::IceAgentDriver driver(std::move(config), opened.ice, shared_.udp_socket());
  // Opening a peer again replaces its driver and starts its other state afresh, the applied key
  // and the handshake watch included. The entry must exist before the event below, since
  // reenter_peer_event drops events for peers it does not find.
  peers_.insert_or_assign(opened.peer, PeerRuntime(std::move(driver), std::move(opened.ice)));
  // A peer opened after home moved was given the address the session started with.
  if (relay)
    if (auto moved = relay->moved_home_address())
      reenter_peer_event(opened.peer, dv::LocalRelayMoved{std::move(*moved)});
}

// ---- peer events, commands and relays ----

void CommandPump::handle_peer_event(const std::string& peer, model::event::PeerDriverEvent event) {
  touch_drivers();
  const model::event::OfferAnswer* remote = nullptr;
  if (auto* o = event.get_if<dv::RemoteOffer>()) remote = &o->offer;
  if (auto* a = event.get_if<dv::RemoteAnswer>()) remote = &a->answer;
  if (remote) {
    // Done before the peer is looked up, so the adapter gets the material even when the peer has
    // no driver here.
    if (parts_.relay_adapter)
      parts_.relay_adapter->set_rosenpass_material(peer, remote->rosenpass_pub_key,
                                                   remote->rosenpass_addr);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    auto& driver = it->second.driver;
    // A driver opened before the shared socket existed receives it now, ahead of the session that
    // is about to start.
    if (!driver.shared_socket())
      if (auto socket = shared_.udp_socket()) driver.set_shared_socket(std::move(socket));
    // Copied, because start_session takes them over while the peer needs its stored credentials
    // again for the next offer.
    auto credentials = it->second.ice;
    auto offer = *remote;
    driver.start_session(std::move(credentials), std::move(offer), clock_->now());
    drain_ice_outputs();
  } else if (auto* c = event.get_if<dv::RemoteCandidate>()) {
    if (auto it = peers_.find(peer); it != peers_.end())
      it->second.driver.on_remote_candidate(c->candidate);
  }
}

void CommandPump::handle_peer_command(const std::string& peer,
                                      model::event::PeerDriverCommand command) {
  touch_drivers();
  auto& v = command.value();
  if (auto* c = std::get_if<dc::SetWgEndpoint>(&v)) {
    set_wg_endpoint(peer, *c);
  } else if (std::holds_alternative<dc::PauseRelayInbound>(v)) {
    // The flag changes at once, while the adapter's part joins the peer's job queue and may wait
    // there behind an open that is still dialling. Resuming works the same way.
    shared_.set_relay_paused(peer, true);
    apply_relay_command(peer, command);
  } else if (std::holds_alternative<dc::ResumeRelay>(v)) {
    shared_.set_relay_paused(peer, false);
    apply_relay_command(peer, command);
  } else if (auto* c = std::get_if<dc::SendOffer>(&v)) {
    (void)signal_out(SignalOutbound(dataplane::signal_outbound::Offer{peer, std::move(c->offer)}));
  } else if (auto* c = std::get_if<dc::SendAnswer>(&v)) {
    (void)signal_out(
        SignalOutbound(dataplane::signal_outbound::Answer{peer, std::move(c->answer)}));
  } else if (auto* c = std::get_if<dc::SendCandidate>(&v)) {
    (void)signal_out(
        SignalOutbound(dataplane::signal_outbound::Candidate{peer, std::move(c->candidate)}));
  } else if (std::holds_alternative<dc::CloseAgent>(v)) {
    if (auto it = peers_.find(peer); it != peers_.end()) it->second.driver.teardown_session(false);
  } else {
    apply_relay_command(peer, command);
  }
}

void CommandPump::set_wg_endpoint(const std::string& peer, const dc::SetWgEndpoint& cmd) {
  std::optional<runtime::Key32> psk;
  if (cmd.preshared_key) {
    runtime::Key32 key{};
    std::copy_n(cmd.preshared_key->data(), key.size(), key.begin());
    psk = key;
  }
  auto it = peers_.find(peer);
  const bool relay_path = cmd.path.is<model::event::path_kind::Relay>();
  // The key counts as unchanged only against what this pump installed for the peer.
  const bool unchanged = it != peers_.end() && it->second.applied_psk && *it->second.applied_psk == psk;
  // The last handshake is read before the endpoint changes and given to the watch as already
  // reported, but only for a relay path whose key stays the same. A time of 0 means there was no
  // handshake and leaves the seed empty.
  std::optional<async::WallTime> seed;
  if (relay_path && unchanged) {
    const std::string ids[] = {peer};
    auto at = shared_.last_handshake_at_ms(ids);
    if (auto found = at.find(peer); found != at.end() && found->second > 0)
      seed = async::WallTime(std::chrono::milliseconds(found->second));
  }
  auto result = shared_.set_wg_endpoint(peer, cmd.path, cmd.endpoint, psk);
  if (!result) spdlog::warn("SetWgEndpoint failed");
  if (it == peers_.end()) return;
  auto& rt = it->second;
  // Each endpoint change starts the watch from nothing. Only a relay path that was really
  // installed switches it on; any other path, or a failure, leaves the peer without a next check.
  rt.wg_watch = {};
  // An optional inside an optional: empty means this pump has installed nothing yet, while one
  // holding an empty value means a path was installed without a key. A failed call leaves the
  // earlier value for the next comparison.
  if (result) rt.applied_psk = psk;
  if (relay_path && result) {
    rt.wg_watch.enabled = true;
    rt.wg_watch.last_reported = seed;
    rt.wg_next_check = clock_->now() + kWatchdogFirstCheck;
  } else {
    rt.wg_next_check.reset();
  }
}

void CommandPump::apply_relay_command(const std::string& peer,
                                      const model::event::PeerDriverCommand& command) {
  const auto& adapter = parts_.relay_adapter;
  if (const auto* open = command.get_if<dc::OpenRelay>()) {
    std::optional<std::string> home;
    if (adapter)
      if (auto* manager = adapter->manager()) home = manager->home_dial_url_for_reuse(open->server_address);
    const char* reason = nullptr;
    if (!starts_with(open->server_address, "rels://")) {
      reason = "relay URL uses an unsupported transport";
    } else if (!parts_.authorized_relays.contains(open->server_address) &&
               !(home && starts_with(*home, "rels://") && parts_.authorized_relays.contains(*home))) {
      reason = "relay URL is not management-authorized";
    }
    if (reason) {
      // The relay is the one the peer's offer named.
      logging::remote_note(spdlog::level::warn, logging::hidden(peer), "unauthorized relay",
                           "rejecting OpenRelay to unauthorized relay (error: {})", reason);
      return;
    }
    if (!adapter) {
      spdlog::warn("OpenRelay without a relay adapter configured");
      return;
    }
  }
  if (!adapter) return;
  // The open dials and may wait; the peer's later close, pause or resume queue behind it.
  auto job = [adapter, peer, command] { return adapter->apply_command(peer, command); };
  // An open goes in with its address, so a waiting one can be replaced and a repeated one dropped;
  // other commands keep their place in the queue. The job holds copies, as it runs after this call
  // has returned.
  if (const auto* open = command.get_if<dc::OpenRelay>()) {
    relay_jobs_.submit_open(peer, open->server_address, std::move(job));
  } else {
    relay_jobs_.submit(peer, std::move(job));
  }
}

// ---- re-entry into the engine ----

void CommandPump::reenter_peer_event(const std::string& peer, model::event::PeerDriverEvent event) {
  // Results from relays, TURN or ICE can arrive after a peer was closed; they end here, because
  // closing removed it from peers_.
  if (!peers_.contains(peer)) return;
  reenter_reliably(peer, peer_event(peer, std::move(event)));
}

void CommandPump::reenter_reliably(const std::string& peer, model::event::EngineEvent event) {
  // A peer with events waiting gets new ones appended, since a direct send would overtake the
  // older ones. Otherwise the event is tried at once and queued only if the engine refuses it for
  // a reason other than being closed; once closed, it is dropped.
  auto it = pending_events_.find(peer);
  if (it == pending_events_.end()) {
    // A copy is sent, so the event itself is still whole if it has to be queued.
    auto copy = event;
    auto sent = engine_.try_send(std::move(copy));
    if (sent || sent.error().is<model::error::ActorClosed>()) return;
    it = pending_events_.try_emplace(peer).first;
  }
  auto& queue = it->second;
  const auto [cls, ready] = event_class(event);
  if (cls >= 0) {
    // A lost event removes both earlier kinds of its class, a ready one only earlier ready ones.
    // IceReady followed by IceLost leaves IceLost; another IceReady then gives IceLost, IceReady,
    // and a third replaces just the second entry. The engine thus still hears of the loss before
    // the new path, and a class holds at most two entries. Events without a class are all kept.
    std::erase_if(queue, [cls = cls, ready = ready](const model::event::EngineEvent& queued) {
      const auto [qcls, qready] = event_class(queued);
      return qcls == cls && (!ready || qready);
    });
  }
  queue.push_back(std::move(event));
}

void CommandPump::flush_pending_events() {
  for (auto& [peer, queue] : pending_events_) {
    while (!queue.empty()) {
      auto copy = queue.front();
      auto sent = engine_.try_send(std::move(copy));
      if (sent) {
        queue.pop_front();
      } else if (sent.error().is<model::error::ActorClosed>()) {
        queue.clear();
      } else {
        // The refused event stays at the front of its queue and paced() stays true, so a later
        // flush starts again with it. The remaining peers are not tried, as they share the same
        // engine channel.
        return;
      }
    }
  }
  // Empty queues must go: the mere presence of an entry makes reenter_reliably queue new events
  // and keeps paced() true.
  std::erase_if(pending_events_, [](const auto& entry) { return entry.second.empty(); });
}

// ---- ICE ----

peer::socket::LocalGatherPlan CommandPump::gather_plan() {
  peer::socket::LocalGatherPlan plan;
  if (!parts_.host_candidates.empty()) {
    plan.hosts = parts_.host_candidates;
  } else if (auto socket = shared_.udp_socket(); socket && !socket->local_addr().ip.is_unspecified()) {
    plan.hosts.push_back(socket->local_addr());
  }
  plan.srflx = parts_.srflx;
  return plan;
}

void CommandPump::drain_ice_outputs() {
  // Gathered from the drivers first and delivered after the loop, so the handling of an output
  // does not run while peers_ is being walked.
  std::vector<std::pair<std::string, peer::ice::IceDriverOutput>> outputs;
  for (auto& [peer, rt] : peers_) {
    if (rt.driver.outputs().empty()) continue;  // most drivers have nothing after a datagram
    for (auto& output : rt.driver.drain_outputs()) outputs.emplace_back(peer, std::move(output));
  }
  // Each driver is empty at this point; handle_stun relies on that to look at a single driver
  // after a datagram.
  outputs_pending_ = false;
  deliver_ice_outputs(std::move(outputs));
}

void CommandPump::deliver_ice_outputs(
    std::vector<std::pair<std::string, peer::ice::IceDriverOutput>> outputs) {
  // The engine reads the published statistics into the peer rows it reports on a path change
  // and not again until the next change: a path that became ready here (a datagram or a TURN
  // message completed it) must be published before the engine hears of it, or its rows keep
  // the ICE transport without its candidates and endpoints.
  if (std::any_of(outputs.begin(), outputs.end(), [](const auto& o) {
        return std::holds_alternative<peer::ice::ice_output::Event>(o.second);
      })) {
    publish_ice_stats();
  }
  for (auto& [peer, output] : outputs) {
    if (auto* e = std::get_if<peer::ice::ice_output::Event>(&output)) {
      reenter_peer_event(peer, std::move(e->event));
    } else if (auto* c = std::get_if<peer::ice::ice_output::SignalCandidate>(&output)) {
      // Unlike events, a candidate that the sink refuses is not kept for another try.
      SignalOutbound item(dataplane::signal_outbound::Candidate{peer, std::move(c->candidate)});
      if (!signal_tx_ || !signal_tx_->try_send(std::move(item)))
        spdlog::debug("signal sink full/closed; local candidate dropped");
    }
  }
}

void CommandPump::publish_ice_stats() {
  // Built anew each time and published whole, so a peer without a selected pair has no entry, even
  // if it had one before.
  std::unordered_map<std::string, model::platform::PeerIceStats> stats;
  for (auto& [peer, rt] : peers_)
    if (auto s = rt.driver.selected_pair_stats()) stats.emplace(peer, std::move(*s));
  shared_.publish_ice_stats(std::move(stats));
}

bool CommandPump::index_current(PeerRuntime& rt) const {
  // The pointer alone would not do: a new agent can be allocated at the address of a freed one.
  // The session id tells them apart.
  return rt.driver.agent() == rt.indexed_agent && rt.driver.session_id() == rt.indexed_session;
}

void CommandPump::rebuild_stun_index() {
  stun_index_ = {};
  agent_owner_.clear();
  for (auto& entry : peers_) {
    auto& rt = entry.second;
    auto* agent = rt.driver.agent();
    // Noted even when the driver has no agent, so index_current holds until it gets one and does
    // not force a rebuild after each drive.
    rt.indexed_agent = agent;
    rt.indexed_session = rt.driver.session_id();
    if (!agent) continue;
    stun_index_.insert(agent);
    // The index and this map hold bare pointers to agents and to entries of peers_. They are good
    // until a driver's session changes or a peer is erased, so a stale index has to be rebuilt
    // before it routes anything.
    agent_owner_.emplace(agent, &entry);
  }
  stun_index_stale_ = false;
}

void CommandPump::handle_stun(std::span<const std::uint8_t> bytes,
                              const net::SocketAddress& source) {
  // Not STUN (no magic cookie): no driver's agent takes it.
  if (peers_.empty() || bytes.size() < 8 || bytes[4] != 0x21 || bytes[5] != 0x12 ||
      bytes[6] != 0xA4 || bytes[7] != 0x42)
    return;
  auto message = stun::Message::parse(bytes);
  if (!message) {
    // Sent by no known peer: all such datagrams share one entry of the limiter.
    logging::remote_note(spdlog::level::debug, logging::unknown_sender(), "malformed STUN",
                         "STUN parse failed");
    return;
  }
  // Rebuilt only when a message needs it, so several session changes between two datagrams cost
  // one rebuild.
  if (stun_index_stale_) rebuild_stun_index();
  // An agent takes only what it owns, so the owner is the one driver that can act on it.
  auto* agent = stun_index_.route(*message);
  if (!agent) return;
  auto& [peer, rt] = *agent_owner_.at(agent);
  rt.driver.handle_shared_message(*message, source, clock_->now());
  // Handling the message may have ended or replaced the session, which leaves the index pointing
  // at an agent that is gone.
  if (!index_current(rt)) stun_index_stale_ = true;
  // While this flag is set other drivers may hold outputs as well, so all of them are drained and
  // not just the one that took the message.
  if (outputs_pending_) {
    drain_ice_outputs();
    return;
  }
  // Every other driver was drained after it last ran: only this one can have outputs.
  if (rt.driver.outputs().empty()) return;
  std::vector<std::pair<std::string, peer::ice::IceDriverOutput>> outputs;
  for (auto& output : rt.driver.drain_outputs()) outputs.emplace_back(peer, std::move(output));
  deliver_ice_outputs(std::move(outputs));
}

void CommandPump::drive_peer(PeerRuntime& rt, async::SteadyTime now) {
  // A session whose drive faults would fault again on every drive: it goes, the peer stays,
  // and the next offer starts afresh.
  if (!guarded("an ICE session's drive", [&] { rt.driver.drive_external(now); })) {
    rt.driver.teardown_session(false);
    stun_index_stale_ = true;
  }
}

void CommandPump::drive_ice() {
  // A drive has a fixed order: retry what waited, advance each session, deliver outputs and
  // publish statistics, then take in what the relays, finished relay jobs and TURN brought, and
  // check handshakes last. The time read below serves for the whole drive, so its steps agree on
  // what is due.
  flush_resolver_replies();
  flush_pending_events();
  const auto now = clock_->now();
  auto socket = shared_.udp_socket();
  for (auto& [peer, rt] : peers_) {
    if (socket && !rt.driver.shared_socket()) rt.driver.set_shared_socket(socket);
    drive_peer(rt, now);
    // A session given up or disconnected here frees its agent: the index must not route to it.
    if (!index_current(rt)) stun_index_stale_ = true;
  }
  drain_ice_outputs();
  publish_ice_stats();

  // The base from which next_drive counts the next deadline.
  last_drive_ = now;
  engine_tick_owed_ = false;
  // last_engine_tick_ moves only when the engine accepts the tick. A refused one is marked as
  // owed, which keeps the pump on its cadence so that the next drive tries again.
  if (now - last_engine_tick_ >= kEngineTickEvery) {
    if (engine_.try_send(model::event::EngineEvent(
            ee::Timer{model::event::TimerTick(model::event::timer::Engine{})})))
      last_engine_tick_ = now;
    else
      engine_tick_owed_ = true;
  }

  if (parts_.relay_adapter) {
    for (auto& [peer, event] : parts_.relay_adapter->drain_events())
      reenter_peer_event(peer, std::move(event));
    // Home came back as another instance: every driver offers the new address from now on.
    if (auto moved = parts_.relay_adapter->take_home_move())
      for (const auto& [peer, rt] : peers_) reenter_peer_event(peer, dv::LocalRelayMoved{*moved});
  }
  // A job can both report errors and carry events; the events are delivered either way.
  for (auto& outcome : relay_jobs_.drain()) {
    if (!outcome.errors.empty()) spdlog::warn("relay command failed");
    for (auto& [peer, event] : outcome.events) reenter_peer_event(peer, std::move(event));
  }

  auto turn_events = shared_.turn().drain_events();
  // The sessions were driven before these events were read, so a message that makes a check due
  // needs the second, narrower drive below. Events for peers that are no longer here are skipped.
  for (auto& te : turn_events) {
    if (auto* s = std::get_if<peer::turn::turn_event::State>(&te)) {
      if (auto it = peers_.find(s->peer); it != peers_.end())
        it->second.driver.on_turn_state(s->url_id, s->generation, s->state, now);
    } else if (auto* m = std::get_if<peer::turn::turn_event::Stun>(&te)) {
      if (auto it = peers_.find(m->peer); it != peers_.end())
        it->second.driver.on_turn_stun(m->url_id, m->generation, m->from, m->bytes, now);
    }
  }
  if (!turn_events.empty()) {
    // An answer to a check that came through TURN goes out in this drive: left for the next,
    // it would take a wake-up of its own a millisecond later.
    for (auto& [peer, rt] : peers_)
      if (auto due = rt.driver.next_deadline(); due && *due <= now) drive_peer(rt, now);
    drain_ice_outputs();
  }
  // A drive can end or replace a session: the index follows before the next datagram.
  if (!stun_index_stale_)
    for (auto& [peer, rt] : peers_)
      if (!index_current(rt)) {
        stun_index_stale_ = true;
        break;
      }

  watchdog(now);
}

// True while something waits that will not wake the pump by itself, such as room in the engine's
// channel or a route that a held reply needs. The drive then repeats on the fixed cadence.
bool CommandPump::paced() const {
  // A checking session needs no cadence of its own: its agent's deadline is the next check
  // (one Ta after the last), a retransmission or the connect deadline, so the drive keeps the
  // checks' pacing to the instant and sleeps while only unanswered checks wait.
  return engine_tick_owed_ || configured_report_ || !pending_events_.empty() ||
         !held_replies_.empty();
}

async::SteadyTime CommandPump::next_drive(async::SteadyTime tick) const {
  if (paced()) return tick;
  // An idle pump sleeps until the earliest session deadline or handshake check, and no longer than
  // kIdleDriveMax. If one session is due 20 ms after the last drive and another 30 ms after it, it
  // wakes at 20 ms or sooner; a deadline already past gives last_drive_ plus 1 ms.
  auto at = last_drive_ + kIdleDriveMax;
  for (const auto& [peer, rt] : peers_) {
    if (auto due = rt.driver.next_deadline()) at = std::min(at, *due);
    if (rt.wg_next_check) at = std::min(at, *rt.wg_next_check);
  }
  // A deadline that a drive failed to move cannot make the pump spin.
  return std::max(at, last_drive_ + std::chrono::milliseconds(1));
}

void CommandPump::watchdog(async::SteadyTime now) {
  // Two clocks are in play: the steady one decides when a check is due, while handshake times are
  // wall-clock milliseconds and are compared with wall time.
  const auto wall = clock_->wall_now();
  std::vector<std::string> stale;
  for (auto& [peer, rt] : peers_) {
    if (!rt.wg_next_check || *rt.wg_next_check > now) continue;
    const std::string ids[] = {peer};
    auto at = shared_.last_handshake_at_ms(ids);
    std::optional<async::WallTime> last;
    if (auto found = at.find(peer); found != at.end() && found->second > 0)
      last = async::WallTime(std::chrono::milliseconds(found->second));
    // A verdict carries the wait until the next check. No verdict means the handshake is stale:
    // the watch is switched off, so the peer is reported once, and it comes on again when a relay
    // path is next installed.
    if (auto verdict = rt.wg_watch.check(last, wall)) {
      rt.wg_next_check = now + std::chrono::duration_cast<async::Duration>(verdict->second);
    } else {
      rt.wg_watch = {};
      rt.wg_next_check.reset();
      stale.push_back(peer);
    }
  }
  for (const auto& peer : stale)
    reenter_peer_event(peer, model::event::PeerDriverEvent(dv::WgHandshakeStale{}));
}

// ---- tunnel configuration ----

void CommandPump::start_pending_configuration() {
  // One configuration runs at a time, and only the newest request waits. If revision 5 is being
  // applied while 6 and then 7 arrive, 7 overwrites 6, and the handler of 5's result starts 7.
  if (config_rx_ || !desired_config_) return;
  auto config = std::move(*desired_config_);
  desired_config_.reset();
  // Kept apart from desired_revision_, which a newer command may change while this job runs; the
  // report must name the revision that was applied.
  config_task_revision_ = desired_revision_;
  auto [tx, rx] = async::oneshot<ConfigResult>();
  config_rx_.emplace(std::move(rx));
  // The job owns all it uses, so it can finish without the pump. A std::function needs a copyable
  // callable, which holding the sender through a shared_ptr provides.
  blocking_([reconfigurer = parts_.reconfigurer, sender = parts_.tun_tx, config = std::move(config),
             reservation = desired_reservation_,
             tx = std::make_shared<async::OneshotSender<ConfigResult>>(std::move(tx))]() mutable {
    auto result = reconfigurer.apply_reserved(config, sender, reservation);
    tx->send(std::move(result));
  });
}

bool CommandPump::poll_configuration() {
  if (!config_rx_ || !config_rx_->ready()) return false;
  auto result = config_rx_->try_receive();
  // A receiver that is ready without a value means the job ended without sending one; this is
  // passed on as nullopt and treated as a failure.
  handle_configuration_result(result ? std::optional<ConfigResult>(std::move(*result)) : std::nullopt);
  return true;
}

void CommandPump::handle_configuration_result(std::optional<ConfigResult> result) {
  // Cleared first, because start_pending_configuration at the end does nothing while a receiver is
  // set.
  config_rx_.reset();
  if (result && *result && **result == runtime::TunnelApplyOutcome::Applied) {
    spdlog::info("tunnel (re)configured from network map");
    // Replies held up to now stop waiting for their addresses to appear in the routes:
    // flush_resolver_replies skips that test once this is set.
    for (auto& [port, held] : held_replies_) held.configured_since = true;
    std::optional<model::platform::TunnelConfig> applied;
    {
      // The report is built from the configuration now in the handles, not from the one requested,
      // and the lock is released before the engine is called.
      auto handles = runtime::lock_or_die(*shared_.handles());
      if (handles->config && handles->tun) applied = handles->config;
    }
    // After a failure the generation stays closed: a later run is not reported as configured.
    if (applied && !configure_failed_)
      enqueue_tunnel_configured(config_task_revision_, std::move(*applied));
  } else if (result && *result) {
    spdlog::debug("obsolete tunnel callback discarded");
  } else {
    // From here on publish_peer_routes holds back the IPv4 default route, finish_selection answers
    // with an error, and a later success is not reported as configured. The filter is blocked
    // before the engine hears of the failure.
    configure_failed_ = true;
    runtime::lock_or_die(*shared_.policy_filter())->block();
    spdlog::warn("ConfigureTunnel failed; payload blocked");
    // Reported, not only blocked: the engine ends the generation with the error instead of
    // showing it connected, and the session's back-off brings a fresh attempt.
    failure_report_.emplace(ee::TunnelConfigureFailed{
        config_task_revision_, result ? result->error()
                                      : model::error::Error(model::error::Transient{
                                            "tunnel configuration ended without a result"})});
    flush_configure_failure();
  }
  // These steps run for each kind of result, and their order counts. The waiting configuration
  // starts first, since the other three ask settled(); routes are published before
  // finish_selection, which looks for the default routes in what was published.
  start_pending_configuration();
  publish_peer_routes();
  flush_resolver_replies();
  finish_selection();
}

void CommandPump::enqueue_tunnel_configured(std::uint64_t revision,
                                            model::platform::TunnelConfig config) {
  // A report still waiting is overwritten, so the engine gets the newest configuration and its
  // revision.
  configured_revision_ = revision;
  configured_report_ = std::move(config);
  flush_tunnel_configured();
}

void CommandPump::flush_tunnel_configured() {
  if (!configured_report_) return;
  auto sent = engine_.try_send(
      model::event::EngineEvent(ee::TunnelConfigured{*configured_report_, configured_revision_}));
  // A refused report stays and after_turn tries it again at the end of each pass. A closed engine
  // will take nothing more, so the report is dropped then.
  if (sent || sent.error().is<model::error::ActorClosed>()) configured_report_.reset();
}

void CommandPump::flush_configure_failure() {
  if (!failure_report_) return;
  auto sent = engine_.try_send(model::event::EngineEvent(*failure_report_));
  if (sent || sent.error().is<model::error::ActorClosed>()) failure_report_.reset();
}

void CommandPump::after_turn() {
  // Both configuration reports are tried before the peers' events, so they get the first free room
  // in the engine's channel.
  flush_tunnel_configured();
  flush_configure_failure();
  flush_pending_events();
}

// Works out which of the wanted routes the data plane may use now, keeps a copy for later
// comparison, and hands over the whole map. Ordinary routes pass as they are; the IPv4 default
// route depends on the state of the tunnel.
void CommandPump::publish_peer_routes() {
  bool full_tunnel = false;
  {
    auto handles = runtime::lock_or_die(*shared_.handles());
    if (!configure_failed_ && handles->tun && handles->config) {
      const auto& routes = handles->config->routes;
      // The applied configuration must carry both the IPv4 and the IPv6 default route to count as
      // a full tunnel; one of them is not enough.
      full_tunnel = std::find(routes.begin(), routes.end(), kDefaultRoute) != routes.end() &&
                    std::find(routes.begin(), routes.end(), kDefaultRoute6) != routes.end();
    }
  }
  const bool is_settled = settled();
  runtime::RouteMap routes;
  for (const auto& [peer, list] : peer_routes_) {
    std::vector<std::string> kept;
    for (const auto& route : list) {
      if (route == kDefaultRoute) {
        auto published = published_routes_.find(peer);
        const bool already = published != published_routes_.end() && has_default(published->second);
        if (!full_tunnel || !(is_settled || already)) continue;
      }
      kept.push_back(route);
    }
    if (!kept.empty()) routes.emplace(peer, std::move(kept));
  }
  published_routes_ = routes;
  shared_.set_peer_routes(std::move(routes));
}

void CommandPump::supersede_selection() {
  // The slot is emptied as it is read, so a request is answered only once; with nothing waiting
  // this does nothing.
  if (auto pending = std::exchange(pending_selection_, std::nullopt))
    engine_.complete_selection(
        pending->first, tl::unexpected(model::error::Error(
                            model::error::Transient{"route selection configuration superseded"})));
}

void CommandPump::finish_selection() {
  if (!settled() || !pending_selection_) return;
  auto pending = std::move(*pending_selection_);
  pending_selection_.reset();
  // The selection succeeds only if each peer that wants the IPv4 default route has it among the
  // published routes. If the tunnel lacks ::/0, the route was held back above and the request gets
  // an error, although its own outcome was good.
  bool in_place = true;
  for (const auto& [peer, list] : peer_routes_) {
    if (!has_default(list)) continue;
    auto published = published_routes_.find(peer);
    if (published == published_routes_.end() || !has_default(published->second)) in_place = false;
  }
  if (!in_place || configure_failed_) {
    engine_.complete_selection(pending.first,
                               tl::unexpected(model::error::Error(
                                   model::error::Transient{"tunnel configuration failed"})));
  } else {
    engine_.complete_selection(pending.first, std::move(pending.second));
  }
}

void CommandPump::flush_resolver_replies() {
  auto* dns = dns_of(shared_);
  if (!dns || held_replies_.empty()) return;
  auto& interceptor = dns->cells().interceptor();
  {
    auto cell = runtime::lock_or_die(interceptor);
    // Replies whose query is no longer waiting under that generation and port are dropped even
    // while the configuration is unsettled; otherwise they would keep the pump on its cadence for
    // nothing.
    std::erase_if(held_replies_, [&](const auto& entry) {
      return !cell->pending_commit(entry.second.generation, entry.first);
    });
  }
  if (!settled() || held_replies_.empty()) return;
  bool over_tcp = false;
  for (auto it = held_replies_.begin(); it != held_replies_.end();) {
    const auto port = it->first;
    const auto generation = it->second.generation;
    // The locks are taken in the order filter, handles, interceptor, and afresh for each reply.
    // Code that needs more than one must keep this order, or two threads could block each other.
    // The first two are held until the reply is written, so the rules and routes tested are still
    // those in force.
    auto policy = runtime::lock_or_die(*shared_.policy_filter());
    auto handles = runtime::lock_or_die(*shared_.handles());
    std::optional<dns_interceptor::Bytes> reply;
    {
      auto cell = runtime::lock_or_die(interceptor);
      auto held = cell->pending_commit(generation, port);
      // Checked again, because the lock was released after the clean-up above and the query may
      // have gone since.
      if (!held) {
        it = held_replies_.erase(it);
        continue;
      }
      // Released once each address that was routed is in the tunnel's routes, so the first
      // packet finds its route; refused addresses never hold it.
      bool routed = handles->config.has_value();
      if (routed && !it->second.configured_since) {
        for (const auto& ip : it->second.routed) {
          const auto address = net::IpAddress::v4(ip);
          const bool inside = std::any_of(
              handles->config->routes.begin(), handles->config->routes.end(),
              [&](const std::string& route) { return wg_data::ip_in_prefix(address, route).matched; });
          if (!inside) {
            routed = false;
            break;
          }
        }
      }
      if (!routed) {
        // The entry stays, and a non-empty held_replies_ keeps paced() true, so the next drive
        // looks at the routes again.
        ++it;
        continue;
      }
      // An empty UDP packet from the router to the query's source stands in for the answer, and
      // the filter judges it as traffic arriving from the peer. If the packet cannot be built,
      // that counts as a refusal.
      auto probe = packet::build_udp_ipv4(held->router, 5353, held->source, port, {});
      const bool allowed =
          probe && policy->check(held->peer, *probe, policy_filter::Direction::Ingress,
                                 clock_->now()) == policy_filter::Verdict::Pass;
      if (!allowed) {
        (void)cell->commit_release(port);  // the refused query goes with it
        it = held_replies_.erase(it);
        continue;
      }
      // Released only while the port's query is of the generation held. Otherwise reply stays
      // empty and nothing is written, though the entry still goes.
      if (const auto* pending = cell->pending(port); pending && pending->generation == generation)
        reply = cell->commit_release(port, it->second.withheld);
    }
    // An answer to a query that came over TCP goes to its connection, sent once the locks go.
    if (reply && dns->cells().take_tcp_answer(*reply)) {
      over_tcp = true;
      reply.reset();
    }
    if (reply) {
      std::optional<net::IpAddress> destination;
      // The first four bits give the IP version. An IPv4 header is at least 20 bytes with the
      // destination at 16 to 19, an IPv6 header 40 bytes with it at 24 to 39; the size tests keep
      // these reads inside the reply.
      if (reply->size() >= 20 && ((*reply)[0] >> 4) == 4) {
        destination = net::IpAddress::v4({(*reply)[16], (*reply)[17], (*reply)[18], (*reply)[19]});
      } else if (reply->size() >= 40 && ((*reply)[0] >> 4) == 6) {
        std::array<std::uint8_t, 16> bytes{};
        std::copy_n(reply->begin() + 24, 16, bytes.begin());
        destination = net::IpAddress::v6(bytes);
      }
      // The configuration is present here, since a reply without one counted as not routed and was
      // left waiting above.
      const auto local = runtime::tunnel_local_address(handles->config->address);
      // Written only to the tunnel's own address.
      if (destination == local && handles->tun) (void)handles->tun->write_packet(*reply);
    }
    // A reply gets one attempt: the entry goes whether or not the packet was written.
    it = held_replies_.erase(it);
  }
  if (over_tcp) dns->flush_tcp(shared_);
}

// ---- network change ----

void CommandPump::handle_network_changed() {
  touch_drivers();
  shared_.turn().reset_backoff();
  auto rebound = parts_.rebinder.rebind();
  // On failure the old socket and the running sessions are left as they are, so nothing below may
  // run before the new socket exists.
  if (!rebound) {
    spdlog::warn("network-change UDP rebind failed; keeping previous socket (fail-closed)");
    return;
  }
  auto socket = *rebound;
  if (!socket) {
    spdlog::info("network change ignored (IO disabled)");
    return;
  }
  spdlog::info("network-change: shared UDP rebound and re-protected (fd: {})", socket->fd());
  if (auto* dns = dns_of(shared_)) dns->drain_ns_host(shared_);
  // Made after the rebind, because without configured host candidates it takes the address of the
  // shared socket.
  const auto plan = gather_plan();
  for (auto& [peer, rt] : peers_) {
    // The new plan and socket are both in place before any later offer can start a session, so
    // that session gathers on the new network.
    rt.driver.set_gather_plan(plan);
    rt.driver.teardown_session(true);
    rt.driver.migrate_shared_socket(socket);
  }
  // What the teardown produced is delivered before the ticks below, so for each peer the engine
  // gets those events ahead of its GuardTick.
  drain_ice_outputs();
  std::vector<std::string> ids;
  for (const auto& [peer, rt] : peers_) ids.push_back(peer);
  for (const auto& peer : ids)
    reenter_peer_event(peer, model::event::PeerDriverEvent(dv::GuardTick{}));
}

// ---- the task ----

boost::asio::awaitable<void> CommandPump::run(std::unique_ptr<CommandPump> pump,
                                              runtime::CommandReceiver commands,
                                              runtime::StunReceiver datagrams) {
  // The coroutine owns the pump, so when it ends the destructor runs with its waiting and joining.
  // The executor is filled in before the first command, as spawn_timer starts no timer without
  // one.
  if (!pump->executor_) pump->executor_ = co_await boost::asio::this_coro::executor;
  // The next tick of the 50 ms cadence, kept while paced; an idle pump wakes at its deadlines.
  auto next_tick = pump->clock_->now();
  bool datagrams_open = true;
  auto& wake = pump->wake_source();
  for (;;) {
    // Made anew in each pass, because what was just handled may have moved the next deadline.
    async::QuietDeadline drive(pump->clock_, pump->next_drive(next_tick));
    std::size_t which = 0;
    auto* config = pump->config_source();
    // Sources in order: commands, drive, wake, datagrams, configuration.
    if (datagrams_open && config) {
      which = co_await async::select(commands, drive, wake, datagrams, *config);
    } else if (datagrams_open) {
      which = co_await async::select(commands, drive, wake, datagrams);
    } else if (config) {
      which = co_await async::select(commands, drive, wake, *config);
      // Without the datagram source the configuration is fourth in the list and reported as 3; it
      // is moved to 4 so that the switch keeps one numbering.
      if (which == 3) which = 4;
    } else {
      which = co_await async::select(commands, drive, wake);
    }
    switch (which) {
      case 0: {
        auto command = commands.try_recv();
        if (!command) {
          // A closed channel ends the pump. A source that was reported ready but turns out empty
          // only ends this pass.
          if (command.error() == async::RecvError::Closed) {
            spdlog::debug("engine command channel closed; IO pump exiting");
            co_return;
          }
          break;
        }
        guarded("an engine command", [&] { pump->handle_command(std::move(*command)); });
        break;
      }
      case 1: {
        // Read before the drive, which may clear the very reason for the cadence.
        const bool on_cadence = pump->paced();
        guarded("the drive", [&] { pump->drive_ice(); });
        const auto now = pump->clock_->now();
        if (on_cadence) {
          // With a tick due at 100 ms and the drive done at 130, the next is at 150. Done at 170,
          // 150 has passed, so the next is at 220.
          next_tick += kDriveInterval;
          // Ticks missed while busy are skipped, not made up in a burst.
          if (next_tick <= now) next_tick = now + kDriveInterval;
        } else {
          // Retries that start later keep the cadence from this drive on.
          next_tick = now + kDriveInterval;
        }
        break;
      }
      case 2:
        (void)wake.try_recv();
        // While paced the next tick takes what woke the pump, as it always did.
        if (!pump->paced()) guarded("the drive", [&] { pump->drive_ice(); });
        break;
      case 3: {
        auto datagram = datagrams.try_recv();
        // Once closed the channel would always count as ready; leaving it out of the select keeps
        // the loop asleep while the other sources go on.
        if (!datagram) {
          // The data-plane thread is gone: stop listening rather than spin.
          if (datagram.error() == async::RecvError::Closed) datagrams_open = false;
          break;
        }
        guarded("a STUN datagram", [&] { pump->handle_stun(datagram->first, datagram->second); });
        break;
      }
      default:
        guarded("the tunnel configuration's result", [&] { pump->poll_configuration(); });
        break;
    }
    // Runs after each handled source, so a report or event the engine refused earlier is tried
    // again on whatever wakes the loop next.
    guarded("the engine reports", [&] { pump->after_turn(); });
  }
}

runtime::CommandPumpStarter command_pump_starter(CommandPumpOptions options) {
  return [options](const boost::asio::any_io_executor& executor, runtime::CommandPumpParts parts,
                   runtime::CommandReceiver commands, runtime::StunReceiver stun) {
    // The options are copied and not moved, so the starter can be called again and give each pump
    // its own set.
    auto pump = std::make_unique<CommandPump>(std::move(parts), options);
    return async::spawn(executor,
                        CommandPump::run(std::move(pump), std::move(commands), std::move(stun)));
  };
}

}  // namespace orvane::virarov::dataplane
