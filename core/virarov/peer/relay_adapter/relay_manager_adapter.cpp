/*
 * Turns driver relay commands into calls on a RelayManagerPort and turns the manager's answers and
 * queued events back into driver events. A command goes through apply_command, which answers at
 * once with events and error texts, while losses that happen later wait in the manager until
 * drain_events collects them. Rosenpass material has to be stored before a peer's relay is opened,
 * because opening is the moment it is read. Home address tracking is separate: the constructor
 * takes a baseline, take_home_move advances it, and moved_home_address compares the two. Each of
 * the two mutexes guards its own state and neither is held across a manager call.
 */
#include "core/virarov/peer/relay_adapter/relay_manager_adapter.h"

#include "lib/log/log.h"

namespace orvane::virarov::peer::relay_mgr {

namespace {

// Forwards each port call unchanged to a shared RelayManager. It also overrides the three port
// methods that have default bodies, so with a real manager the readiness signal and the event
// listener are in effect. The shared pointer keeps the manager alive for as long as the port
// exists.
class RealManager final : public RelayManagerPort {
 public:
  explicit RealManager(std::shared_ptr<relay_client::RelayManager> m) : m_(std::move(m)) {}
  relay_client::ManagerResult<PeerConn> open_conn_or_replace(const std::string& peer,
                                                             const std::string& server) override {
    return m_->open_conn_or_replace(peer, server);
  }
  relay_client::ManagerResult<void> close_conn(const std::string& peer) override {
    return m_->close_conn(peer);
  }
  relay_client::ManagerResult<void> pause_inbound(const std::string& peer) override {
    return m_->pause_inbound(peer);
  }
  relay_client::ManagerResult<void> resume_inbound(const std::string& peer) override {
    return m_->resume_inbound(peer);
  }
  std::optional<ManagerEvent> try_recv_event() override { return m_->try_recv_event(); }
  std::optional<PeerConn> get_conn(const std::string& peer) override { return m_->get_conn(peer); }
  relay_client::ManagerResult<std::string> instance_address() override {
    return m_->instance_address();
  }
  void close() override { m_->close(); }
  // The pointer is borrowed: it stays valid only while this port or another owner holds the
  // manager.
  relay_client::RelayManager* manager() override { return m_.get(); }
  std::shared_ptr<relay_client::InboundReadiness> inbound_readiness() override {
    return m_->inbound_readiness();
  }
  void set_event_listener(std::function<void()> listener) override {
    m_->set_event_listener(std::move(listener));
  }

 private:
  std::shared_ptr<relay_client::RelayManager> m_;
};

}  // namespace

std::shared_ptr<RelayManagerPort> port_for(std::shared_ptr<relay_client::RelayManager> manager) {
  return std::make_shared<RealManager>(std::move(manager));
}

// Prints counts only, which keeps peer keys and the key bytes carried by RelayReady out of the
// logs.
std::string log_form(const AdapterOutcome& v) {
  return "AdapterOutcome { events_len: " + std::to_string(v.events.size()) +
         ", errors_len: " + std::to_string(v.errors.size()) + " }";
}

RelayManagerAdapter::RelayManagerAdapter(std::shared_ptr<RelayManagerPort> manager,
                                         relay_client::ProtectHook protect)
    : manager_(std::move(manager)), protect_(std::move(protect)) {
  // Baseline for later home moves. On failure both fields stay empty, and take_home_move sets them
  // from the first address it gets.
  if (auto address = manager_->instance_address()) {
    // The copy must come before the move on the next line, which empties the string.
    started_home_ = *address;
    seen_home_ = std::move(*address);
  }
}

tl::expected<std::shared_ptr<RelayManagerAdapter>, ManagerError> RelayManagerAdapter::serve(
    ManagerConfig config) {
  if (!config.protect) {
    logging::logger("Core")->warn(
        "relay manager serving WITHOUT a socket-protect hook — relay TCP sockets are not "
        "excluded from the VPN (host/test only; use serve_protected in production)");
  }
  // Copied before the configuration is moved into the manager, since the adapter hands the same
  // hook out through protect_hook().
  auto protect = config.protect;
  auto manager = std::make_shared<relay_client::RelayManager>(std::move(config));
  // On failure the only reference to the new manager is dropped here and the caller receives the
  // manager's own error.
  if (auto served = manager->serve(); !served) return tl::unexpected(served.error());
  return std::make_shared<RelayManagerAdapter>(port_for(std::move(manager)), std::move(protect));
}

tl::expected<std::shared_ptr<RelayManagerAdapter>, ManagerError>
RelayManagerAdapter::serve_protected(ManagerConfig config) {
  // Checked before serve() so that a refused configuration never creates a manager; serve() itself
  // would only warn and continue.
  if (!config.protect) return tl::unexpected(ManagerError::protect_required());
  return serve(std::move(config));
}

// Runs one command to completion on the calling thread. A failure is reported as a fixed text
// naming the command, without the manager's error. Only OpenRelay produces an event; the other
// handled commands succeed with an empty outcome, and so does a command of any other kind.
AdapterOutcome RelayManagerAdapter::apply_command(const std::string& peer,
                                                  const model::event::PeerDriverCommand& command) {
  AdapterOutcome out;
  if (const auto* open = command.get_if<model::event::driver_command::OpenRelay>()) {
    if (!manager_->open_conn_or_replace(peer, open->server_address)) {
      out.errors.emplace_back("OpenRelay failed");
      return out;
    }
    // Copied out under the lock and used after it is released. The lookup follows the open, so
    // material stored while the connection was being opened is still picked up. A peer without an
    // entry gets RelayReady with both optionals empty.
    Material material;
    {
      std::lock_guard<std::mutex> guard(material_lock_);
      if (const auto it = material_.find(peer); it != material_.end()) material = it->second;
    }
    out.events.emplace_back(
        peer, model::event::driver_event::RelayReady{model::event::RelayReadyInfo{
                  open->server_address, std::move(material.first), std::move(material.second)}});
  } else if (command.is<model::event::driver_command::CloseRelay>()) {
    if (!manager_->close_conn(peer)) out.errors.emplace_back("CloseRelay failed");
  } else if (command.is<model::event::driver_command::PauseRelayInbound>()) {
    if (!manager_->pause_inbound(peer)) out.errors.emplace_back("PauseRelayInbound failed");
  } else if (command.is<model::event::driver_command::ResumeRelay>()) {
    if (!manager_->resume_inbound(peer)) out.errors.emplace_back("ResumeRelay failed");
  }
  return out;
}

// Replaces both values of the peer's entry together, so passing nullopt for one clears it. A
// RelayReady already produced is not changed; the new values show up at the next OpenRelay.
// Closing the relay leaves the entry in place, so a reopened peer gets the same material again.
void RelayManagerAdapter::set_rosenpass_material(const std::string& peer,
                                                 std::optional<model::event::Bytes> key,
                                                 std::optional<std::string> address) {
  std::lock_guard<std::mutex> guard(material_lock_);
  material_[peer] = Material{std::move(key), std::move(address)};
}

// Empties the manager's queue in one pass and keeps the order of arrival. Events other than
// PeerLost are consumed here and produce no output.
std::vector<std::pair<std::string, model::event::PeerDriverEvent>>
RelayManagerAdapter::drain_events() {
  std::vector<std::pair<std::string, model::event::PeerDriverEvent>> out;
  while (auto event = manager_->try_recv_event()) {
    if (const auto* lost = std::get_if<ManagerEvent::PeerLost>(&event->value)) {
      out.emplace_back(lost->peer_key, model::event::driver_event::RelayLost{});
    }
    // A lost server: the manager closes that server's peer connections and reports each.
  }
  return out;
}

relay_client::ManagerResult<std::string> RelayManagerAdapter::instance_address() {
  return manager_->instance_address();
}

// Reports each move once, because the address seen last is updated in the same locked step that
// detects the change. With A as the baseline, a first call that finds B returns B, and a second
// call that still finds B returns nothing. A failed address lookup leaves the state untouched, so
// a home that comes back under the same address is no move.
std::optional<std::string> RelayManagerAdapter::take_home_move() {
  auto address = manager_->instance_address();
  if (!address) return std::nullopt;
  std::lock_guard<std::mutex> guard(home_lock_);
  if (!seen_home_) {
    // No address at the start: the session offered none, and the first one is no move.
    started_home_ = *address;
    seen_home_ = std::move(*address);
    return std::nullopt;
  }
  if (*seen_home_ == *address) return std::nullopt;
  // Copy first, then move: the stored value must be complete before the string is given to the
  // caller.
  seen_home_ = *address;
  return std::move(*address);
}

// Reads only what take_home_move has recorded and never asks the manager, so a move shows up here
// after that method has seen it. The comparison is with the starting address: after A to B it
// returns B, and after A to B to A it returns nothing.
std::optional<std::string> RelayManagerAdapter::moved_home_address() {
  std::lock_guard<std::mutex> guard(home_lock_);
  if (!seen_home_ || seen_home_ == started_home_) return std::nullopt;
  return seen_home_;
}

std::optional<PeerConn> RelayManagerAdapter::peer_conn(const std::string& peer) {
  return manager_->get_conn(peer);
}

void RelayManagerAdapter::close() { manager_->close(); }

}  // namespace orvane::virarov::peer::relay_mgr
