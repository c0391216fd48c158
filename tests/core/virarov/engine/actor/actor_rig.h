// An engine actor wired to everything a test reads: the command channel the pump would take,
// the runner's hint channel, a real dispatcher whose cache hooks record each report as it is
// made, and a control plane that answers from a script and records what it was asked.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "core/virarov/engine/actor/engine_actor.h"
#include "lib/async/runtime.h"
#include "lib/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/platform/fake_platform.h"

namespace orvane::virarov::engine::rig {

namespace ev = model::event::engine_event;
namespace cmd = model::event::engine_command;
using model::event::ControlPlaneOutcome;
using model::event::EngineCommand;
using model::event::EngineEvent;
using model::platform::SessionState;

// The variant's index picks the name, so the table must follow the order of the alternatives in
// PeerDriverEvent. An alternative added without a name here would read past the end or shift the
// names after it.
inline std::string driver_event_name(const model::event::PeerDriverEvent& e) {
  static const char* const kNames[] = {"IceReady",    "IceLost",          "RelayReady",
                                       "RelayLost",   "WgHandshakeStale", "GuardTick",
                                       "RemoteOffer", "RemoteAnswer",     "RemoteCandidate"};
  return kNames[e.index()];
}

// Every operation that answers with an outcome answers with a copy of `answer`.
class ScriptedControlPlane final : public model::event::EngineControlPlane {
 public:
  ControlPlaneOutcome apply_map(model::netmap::MapInput map) override {
    return record("apply_map serial=" + std::to_string(map.serial));
  }
  ControlPlaneOutcome handle_peer_event(const std::string& peer,
                                        model::event::PeerDriverEvent event) override {
    return record("handle_peer_event " + peer + " " + driver_event_name(event));
  }
  ControlPlaneOutcome handle_guard_tick(const std::string& peer) override {
    return record("handle_guard_tick " + peer);
  }
  ControlPlaneOutcome activate_peer(const std::string& peer) override {
    return record("activate_peer " + peer);
  }
  ControlPlaneOutcome park_peer(const std::string& peer, bool go_idle) override {
    // The suffix keeps the go_idle flag visible in the recorded string, so a test can tell the two
    // kinds of parking apart.
    return record("park_peer " + peer + (go_idle ? " tell" : " silent"));
  }
  ControlPlaneOutcome lazy_sweep(
      const std::unordered_map<std::string, model::platform::PeerLinkStats>& stats) override {
    return record("lazy_sweep stats=" + std::to_string(stats.size()));
  }
  ControlPlaneOutcome update_router_metrics(
      const std::unordered_map<std::string, model::platform::PeerIceStats>& stats) override {
    return record("update_router_metrics stats=" + std::to_string(stats.size()));
  }
  tl::expected<ControlPlaneOutcome, model::netmap::SelectionRejected> apply_selection(
      model::event::RouteSelectionOp) override {
    // The call is recorded and the answer copied before the script decides, so a rejected
    // selection still appears in calls. A rejection returns before selector changes; only an
    // accepted one installs selector_after, which later snapshots then return.
    auto outcome = record("apply_selection");
    if (reject) return tl::unexpected(*reject);
    if (selector_after) selector = *selector_after;
    return outcome;
  }
  model::netmap::RouteSelector selection_snapshot() const override {
    calls.push_back("selection_snapshot");
    return selector;
  }
  ControlPlaneOutcome resolve_domain(model::event::ResolvedDomainSignal) override {
    return record("resolve_domain");
  }
  // Nothing expires here: the tick's own answer is update_router_metrics'.
  ControlPlaneOutcome expire_resolved(const std::vector<stun::IpAddress>&) override {
    calls.push_back("expire_resolved");
    return {};
  }
  ControlPlaneOutcome apply_ns_group_health(std::uint64_t generation,
                                            std::vector<model::platform::NsGroupHealth>) override {
    return record("apply_ns_group_health " + std::to_string(generation));
  }
  ControlPlaneOutcome tunnel_configured(std::uint64_t revision,
                                        model::platform::TunnelConfig) override {
    return record("tunnel_configured " + std::to_string(revision));
  }
  // This query and lazy_connections_active leave no entry in calls, so expected call lists must
  // not include them.
  std::vector<std::string> peer_ids() const override { return ids; }
  ControlPlaneOutcome close_all() override {
    calls.push_back("close_all");
    // Closing has its own scripted outcome, so a test can tell what the actor does with it from
    // what it does with answer.
    return closing;
  }
  bool lazy_connections_active() const override { return lazy; }
  void diag_set_session_state(SessionState state) override {
    calls.push_back("diag " + model::platform::log_form(state));
  }
  void diag_mark_connected_start() override { calls.push_back("diag connected_start"); }
  void diag_clear_tunnel() override { calls.push_back("diag clear_tunnel"); }

  // Entries stand in call order across all recorded operations. The field is mutable because
  // selection_snapshot is const and still records.
  mutable std::vector<std::string> calls;
  ControlPlaneOutcome answer;
  ControlPlaneOutcome closing;
  std::vector<std::string> ids;
  bool lazy = false;
  model::netmap::RouteSelector selector;
  std::optional<model::netmap::RouteSelector> selector_after;
  std::optional<model::netmap::SelectionRejected> reject;

 private:
  ControlPlaneOutcome record(std::string call) {
    calls.push_back(std::move(call));
    return answer;
  }
};

using testing_support::LogCapture;

// Switching a part off leaves the actor without it: a null dispatcher, an empty command sender, or
// no hint sender set. With commands or hints off the matching receiver stays empty, so sent() or
// hinted() must not be called.
struct RigOptions {
  bool dispatcher = true;
  bool commands = true;
  std::size_t command_capacity = 256;
  bool hints = true;
};

// The cache hooks capture this, so a rig with a dispatcher has to stay at one address for its
// whole life. Tests usually install a control plane, deliver events one at a time, and then read
// the recorded lists and drained channels.
class ActorRig {
 public:
  explicit ActorRig(RigOptions options = {}) {
    std::shared_ptr<PlatformDispatcher> dispatcher;
    if (options.dispatcher) {
      model::platform::PlatformCacheHooks hooks;
      hooks.state = [this](SessionState s) {
        dispatched.push_back("state " + model::platform::log_form(s));
      };
      hooks.peers = [this](const std::vector<model::platform::PeerInfo>& p) {
        dispatched.push_back("peers " + std::to_string(p.size()));
        // The full list is kept beside the short text entry, so tests can check both the order
        // among other reports and the peers' contents.
        published_peers.push_back(p);
      };
      hooks.networks = [this](const std::vector<model::platform::NetworkInfo>& n) {
        dispatched.push_back("networks " + std::to_string(n.size()));
      };
      hooks.store_local_address = [this](const std::string& fqdn, const std::string& address) {
        dispatched.push_back("local " + fqdn + " " + address);
      };
      auto [d, task] = PlatformDispatcher::spawn_with_cache(runtime.executor(), host,
                                                            std::move(hooks), {&scheduler, {}});
      dispatcher = std::make_shared<PlatformDispatcher>(std::move(d));
      // The task is kept in a member so that it lives on after the constructor returns.
      lease.emplace(std::move(task));
    }
    std::optional<CommandSender> command_tx;
    if (options.commands) {
      // Nothing takes from this channel until a test calls sent(), so a small capacity lets a test
      // see what the actor does when it is full.
      auto [tx, rx] = async::channel<EngineCommand>(options.command_capacity);
      command_tx.emplace(std::move(tx));
      commands.emplace(std::move(rx));
    }
    auto [h, a] = EngineActor::create(std::move(dispatcher), std::move(command_tx));
    handle.emplace(std::move(h));
    actor.emplace(std::move(a));
    if (options.hints) {
      auto [tx, rx] = async::channel<model::event::SessionExit>(1024);
      actor->set_session_hint_sender(std::move(tx));
      hints.emplace(std::move(rx));
    }
  }

  // Ownership moves to the actor while cp stays a borrowed pointer. The returned reference is good
  // only as long as the actor keeps this control plane, and a second call points cp at the new
  // one.
  ScriptedControlPlane& install_control_plane() {
    auto owned = std::make_unique<ScriptedControlPlane>();
    cp = owned.get();
    actor->set_control_plane(std::move(owned));
    return *cp;
  }

  // Blocks until the handler has finished, so whatever it recorded or queued by then can be read
  // right after the call.
  Result deliver(EngineEvent event) {
    return runtime.block_on(actor->handle_event(std::move(event)));
  }
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }

  std::vector<EngineCommand> sent() {
    // Draining never waits: it takes what is queued now, in order, and removes it. A second call
    // returns only commands queued since the first.
    std::vector<EngineCommand> out;
    while (auto c = commands->try_recv()) out.push_back(std::move(*c));
    return out;
  }
  std::vector<model::event::SessionExit> hinted() {
    std::vector<model::event::SessionExit> out;
    while (auto h = hints->try_recv()) out.push_back(std::move(*h));
    return out;
  }

  // The runtime outlives the scheduler's workers, which outlive everything that queues to them.
  async::Runtime runtime{"actor-test", 1};
  CallbackScheduler scheduler{1};
  std::shared_ptr<support::FakePlatform> host = std::make_shared<support::FakePlatform>();
  // Members are destroyed in reverse order, so the two lists the hooks write to are still alive
  // while the lease, the handle and the actor go away.
  std::vector<std::string> dispatched;
  std::vector<std::vector<model::platform::PeerInfo>> published_peers;
  std::optional<async::Task<void>> lease;
  std::optional<async::Receiver<EngineCommand>> commands;
  std::optional<async::Receiver<model::event::SessionExit>> hints;
  std::optional<EngineHandle> handle;
  std::optional<EngineActor> actor;
  // Null until install_control_plane runs, and never to be deleted through this pointer.
  ScriptedControlPlane* cp = nullptr;
};

}  // namespace orvane::virarov::engine::rig
