// The relay manager in the peer connection driver's vocabulary: the driver's relay commands run
// on the manager, and the manager's results and events come back as driver events. Shared by
// the command pump's threads and the session's clean-up; every operation is safe from several
// threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/relay_client/manager.h"
#include "core/virarov/model/events/peer_records.h"

namespace orvane::virarov::peer::relay_mgr {

using relay_client::ManagerConfig;
using relay_client::ManagerError;
using relay_client::ManagerEvent;
using relay_client::PeerConn;

// What the adapter calls on the relay manager; `RelayManager` itself or a test's fake.
class RelayManagerPort {
 public:
  virtual ~RelayManagerPort() = default;
  virtual relay_client::ManagerResult<PeerConn> open_conn_or_replace(const std::string& peer,
                                                                     const std::string& server) = 0;
  virtual relay_client::ManagerResult<void> close_conn(const std::string& peer) = 0;
  virtual relay_client::ManagerResult<void> pause_inbound(const std::string& peer) = 0;
  virtual relay_client::ManagerResult<void> resume_inbound(const std::string& peer) = 0;
  virtual std::optional<ManagerEvent> try_recv_event() = 0;
  virtual std::optional<PeerConn> get_conn(const std::string& peer) = 0;
  virtual relay_client::ManagerResult<std::string> instance_address() = 0;
  virtual void close() = 0;
  // The real manager, when there is one.
  virtual relay_client::RelayManager* manager() { return nullptr; }
  // Signalled when a datagram waits in a peer's inbound queue; without one (a test's fake) the
  // data plane polls the queues.
  virtual std::shared_ptr<relay_client::InboundReadiness> inbound_readiness() { return nullptr; }
  // Called when an event is queued or home moved; without one (a test's fake) the reader
  // finds them at its next drive.
  virtual void set_event_listener(std::function<void()> /*listener*/) {}
};

std::shared_ptr<RelayManagerPort> port_for(std::shared_ptr<relay_client::RelayManager> manager);

struct AdapterOutcome {
  std::vector<std::pair<std::string, model::event::PeerDriverEvent>> events;
  std::vector<std::string> errors;
};
// "AdapterOutcome { events_len: N, errors_len: M }"
std::string log_form(const AdapterOutcome& value);

class RelayManagerAdapter {
 public:
  explicit RelayManagerAdapter(std::shared_ptr<RelayManagerPort> manager,
                               relay_client::ProtectHook protect = nullptr);

  // Starts a manager from the configuration; warns when it has no socket-protect hook.
  static tl::expected<std::shared_ptr<RelayManagerAdapter>, ManagerError> serve(
      ManagerConfig config);
  // Refuses a configuration without a socket-protect hook.
  static tl::expected<std::shared_ptr<RelayManagerAdapter>, ManagerError> serve_protected(
      ManagerConfig config);

  AdapterOutcome apply_command(const std::string& peer,
                               const model::event::PeerDriverCommand& command);
  void set_rosenpass_material(const std::string& peer, std::optional<model::event::Bytes> key,
                              std::optional<std::string> address);
  std::vector<std::pair<std::string, model::event::PeerDriverEvent>> drain_events();
  // Called when drain_events or take_home_move may have something new.
  void set_event_listener(std::function<void()> listener) {
    manager_->set_event_listener(std::move(listener));
  }
  relay_client::ManagerResult<std::string> instance_address();
  // The home relay's instance address when it differs from the one last seen (the first seen
  // is the one the session started with); nothing otherwise, also while home is away.
  std::optional<std::string> take_home_move();
  // The address home moved to since the adapter started, for a peer opened after the move.
  std::optional<std::string> moved_home_address();
  std::optional<PeerConn> peer_conn(const std::string& peer);
  void close();

  RelayManagerPort& port() { return *manager_; }
  relay_client::RelayManager* manager() { return manager_->manager(); }
  const relay_client::ProtectHook& protect_hook() const { return protect_; }

 private:
  using Material = std::pair<std::optional<model::event::Bytes>, std::optional<std::string>>;

  std::shared_ptr<RelayManagerPort> manager_;
  relay_client::ProtectHook protect_;
  std::mutex material_lock_;  // "rp": held for one insert or one lookup only
  std::map<std::string, Material> material_;
  std::mutex home_lock_;  // held for one comparison only
  std::optional<std::string> started_home_;
  std::optional<std::string> seen_home_;
};

}  // namespace orvane::virarov::peer::relay_mgr
