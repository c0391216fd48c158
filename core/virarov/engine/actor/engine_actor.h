// The engine actor: takes a generation's events one at a time, asks the control plane what they
// mean, and turns the answers into platform reports, commands for the data plane's command pump
// and hints to the session runner.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/virarov/engine/dispatcher/platform_dispatcher.h"
#include "core/virarov/engine/handle/engine_handle.h"
#include "core/virarov/engine/lifecycle/stages.h"
#include "core/virarov/model/events/control_plane.h"
#include "core/virarov/model/events/engine_command.h"
#include "core/virarov/model/events/engine_event.h"
#include "core/virarov/model/events/session_exit.h"
#include "core/virarov/model/platform/platform.h"
#include "core/virarov/model/selection_store/selection_store.h"
#include "lib/async/channel.h"
#include "lib/log/line_limiter.h"

namespace orvane::virarov::engine {

using Result = tl::expected<void, model::error::Error>;
using CommandSender = async::Sender<model::event::EngineCommand>;
// Read by the session runner; large enough that a hint never waits.
using HintSender = async::Sender<model::event::SessionExit>;
using PeerDriverSender = async::Sender<model::event::PeerDriverEvent>;

inline constexpr std::chrono::seconds kLazySweepInterval{60};
// Handshake times are derived from the wall clock at each question, so two answers about the same
// handshake can differ by a little; a real new handshake is seconds apart from the last.
inline constexpr std::uint64_t kHandshakeJitterMs = 1000;

class EngineActor {
 public:
  // `authority` sees every event as it is queued (the data plane's packet filter).
  static std::pair<EngineHandle, EngineActor> create(
      std::shared_ptr<PlatformDispatcher> dispatcher, std::optional<CommandSender> commands,
      std::shared_ptr<model::event::AuthorityObserver> authority = nullptr);

  EngineActor(EngineActor&&) = default;
  EngineActor& operator=(EngineActor&&) = default;

  void set_control_plane(std::unique_ptr<model::event::EngineControlPlane> control_plane);
  void set_subsystems(std::unique_ptr<engine::lifecycle::EngineSubsystems> subsystems);
  void set_peer_removal(std::shared_ptr<engine::lifecycle::PeerRemovalWaiter> waiter);
  void set_selection_store(std::shared_ptr<model::selection_store::SelectionStore> store);
  void set_session_hint_sender(HintSender sender);
  void set_handshake_source(std::shared_ptr<model::platform::PeerHandshakeSource> source);
  void set_ice_source(std::shared_ptr<model::platform::PeerIceSource> source);
  void set_link_stats_source(std::shared_ptr<model::platform::PeerLinkStatsSource> source);

  // Takes events until every sender is gone or Shutdown; a failure of one event ends the run.
  boost::asio::awaitable<Result> run();
  boost::asio::awaitable<Result> handle_event(model::event::EngineEvent event);

  // Outputs.
  boost::asio::awaitable<Result> emit_command(model::event::EngineCommand command);
  void emit_command_best_effort(model::event::EngineCommand command);
  // `remote`: the peer whose message caused the outcome, whose notes are limited; empty for
  // outcomes of this device's own doing.
  boost::asio::awaitable<Result> emit_control_outcome(model::event::ControlPlaneOutcome outcome,
                                                      std::string remote = {});
  boost::asio::awaitable<Result> emit_session_hint(model::event::SessionExit exit);
  boost::asio::awaitable<Result> drive_peer(const std::string& peer,
                                            model::event::PeerDriverEvent event,
                                            bool remote = false);
  void forward_peer_event(const std::string& peer, const model::event::PeerDriverEvent& event);
  void register_peer(const std::string& peer, PeerDriverSender sender);
  void enrich_last_handshake(std::vector<model::platform::PeerInfo>& peers);
  void enrich_ice_status(std::vector<model::platform::PeerInfo>& peers);
  void enrich_link_stats(std::vector<model::platform::PeerInfo>& peers);

  boost::asio::awaitable<Result> handle_start();
  boost::asio::awaitable<Result> handle_stop();

  bool started() const { return started_; }
  bool lazy_sweep_armed() const { return lazy_sweep_armed_; }
  std::optional<model::selection_store::SelectionSaveError> last_persist_failure() const {
    return last_persist_failure_;
  }

 private:
  EngineActor(async::Receiver<model::event::EngineEvent> events,
              std::shared_ptr<PlatformDispatcher> dispatcher,
              std::optional<CommandSender> commands);

  boost::asio::awaitable<Result> handle_mgmt(const model::event::MgmtSyncEvent& e);
  boost::asio::awaitable<Result> handle_signal(model::event::SignalEvent e);
  boost::asio::awaitable<Result> handle_timer(const model::event::TimerTick& tick);
  boost::asio::awaitable<Result> handle_worker(model::event::WorkerResult result);
  boost::asio::awaitable<Result> handle_apply_map(model::netmap::MapInput map);
  boost::asio::awaitable<Result> handle_resolved_domain(model::event::ResolvedDomainSignal signal);
  boost::asio::awaitable<Result> handle_select_routes(std::uint64_t request_id,
                                                      model::event::RouteSelectionOp op);
  boost::asio::awaitable<Result> refresh_router_metrics();
  boost::asio::awaitable<Result> lazy_sweep();
  boost::asio::awaitable<Result> arm_lazy_sweep();
  // The outcome, or an empty one without a control plane.
  template <typename F>
  boost::asio::awaitable<Result> emit_from_control_plane(F&& ask);
  // Publishes a NotifyPeers or NotifyNetworks through the dispatcher.
  void publish(const model::event::EngineCommand& command);
  // The enrichments with the snapshot's ids, in list order, already gathered.
  void enrich_last_handshake(std::vector<model::platform::PeerInfo>& peers,
                             const std::vector<std::string>& ids);
  void enrich_ice_status(std::vector<model::platform::PeerInfo>& peers,
                         const std::vector<std::string>& ids);
  void enrich_link_stats(std::vector<model::platform::PeerInfo>& peers,
                         const std::vector<std::string>& ids);
  std::vector<std::string> peer_ids() const;

  // The three sources' answers for one snapshot; a missing source leaves its answer empty.
  struct LiveAnswers {
    std::optional<std::unordered_map<std::string, std::uint64_t>> handshakes;
    std::optional<std::unordered_map<std::string, model::platform::PeerIceStats>> ice;
    std::optional<std::unordered_map<std::string, model::platform::PeerLinkStats>> links;
  };
  LiveAnswers ask_sources(const std::vector<std::string>& ids);
  static void apply_answers(std::vector<model::platform::PeerInfo>& peers,
                            const LiveAnswers& answers);
  static bool same_statistics(const LiveAnswers& a, const LiveAnswers& b);
  // On the engine tick: publishes the last snapshot again, freshly enriched, when the data
  // plane's statistics moved since it was published; between path changes the status would
  // otherwise keep the bytes, handshake and round trip of that moment.
  void refresh_published_statistics();

  std::unique_ptr<model::event::EngineControlPlane> control_plane_;
  async::Receiver<model::event::EngineEvent> events_;
  std::unordered_map<std::string, PeerDriverSender> peer_drivers_;
  std::unique_ptr<engine::lifecycle::EngineSubsystems> subsystems_;
  std::shared_ptr<engine::lifecycle::PeerRemovalWaiter> peer_removal_;
  std::shared_ptr<model::selection_store::SelectionStore> selection_store_;
  std::optional<CommandSender> commands_;
  std::shared_ptr<PlatformDispatcher> dispatcher_;
  std::optional<HintSender> session_hints_;
  std::shared_ptr<model::platform::PeerHandshakeSource> handshake_source_;
  std::shared_ptr<model::platform::PeerIceSource> ice_source_;
  std::shared_ptr<model::platform::PeerLinkStatsSource> link_stats_source_;
  // The last published snapshot as built, its ids and the answers it was published with.
  std::vector<model::platform::PeerInfo> published_peers_;
  std::vector<std::string> published_ids_;
  LiveAnswers published_answers_;
  bool started_ = false;
  bool lazy_sweep_armed_ = false;
  std::optional<model::selection_store::SelectionSaveError> last_persist_failure_;
  // The map's peers, whose lines the limiter keeps apart from those of keys it cannot vouch for.
  std::shared_ptr<logging::KnownPeers> known_peers_ = logging::remote_lines().known_peers();
};

}  // namespace orvane::virarov::engine
