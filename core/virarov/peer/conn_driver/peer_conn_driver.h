// One peer's negotiation and path state machine: the local offer (at once or after a short
// delay), answers to remote offers, re-offers under a jittered exponential guard until a path is
// up, the relay meeting point, which path carries WireGuard, and the pre-shared-key rule of the
// post-quantum posture. Pure logic: the caller supplies every event and arms the guard timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/virarov/model/events/peer_records.h"
#include "core/virarov/peer/tunnel/rosenpass_posture.h"
#include "lib/secret/secret.h"
#include "lib/stun/address.h"

namespace orvane::virarov::peer {

using DriverDuration = std::chrono::nanoseconds;
using peer::tunnel::RosenpassPosture;

// The local half of the negotiation. The same material fills first offers, re-offers and answers,
// so a change reaches each later message.
struct LocalOfferMaterial {
  model::event::IceCredentials ice;
  std::optional<std::uint16_t> wg_listen_port;
  std::optional<std::string> version;
  std::optional<std::string> relay_srv_address;
  std::optional<model::event::Bytes> rosenpass_pub_key;
  std::optional<std::string> rosenpass_addr;

  model::event::OfferAnswer to_offer_answer() const;
};

struct PeerDriverConfig {
  // Absent means exact, unjittered delays; a fixed seed gives a repeatable sequence.
  std::optional<std::uint64_t> jitter_seed;
  std::string local_peer_id;
  std::string remote_peer_id;
  LocalOfferMaterial offer_material;
  // Expected to agree with offer_material.relay_srv_address; on_local_relay_moved updates both.
  std::optional<std::string> local_relay_address;
  // Upper bound for the doubled delay; the initial delay and the settling delay are not cut to it.
  DriverDuration max_backoff{};
  // Zero makes open() send the offer itself; otherwise open() only arms the timer.
  DriverDuration initial_offer_delay{};
  stun::SocketAddress relay_endpoint;
  // Attached to every endpoint command, whichever path is chosen.
  std::optional<secret::Array<32>> static_psk;
  bool local_relay_capable = false;
  RosenpassPosture rosenpass_posture = RosenpassPosture::Disabled;
};

enum class IceRole : std::uint8_t { Controlling = 0, Controlled = 1 };
std::string_view log_form(IceRole role);
// The greater peer id controls; equal ids leave the local side controlled.
IceRole ice_role(std::string_view local_peer_id, std::string_view remote_peer_id);

enum class PskSelectionError : std::uint8_t { UnsupportedRosenpassPeer, DerivedPskRequired };
std::string_view message(PskSelectionError error);

// What the caller has to carry out after one call. Commands are listed in the order they were
// decided, such as pausing the relay before WireGuard moves to ICE.
struct DriveOutcome {
  std::vector<model::event::PeerDriverCommand> commands;
  std::optional<model::event::OfferAnswer> remote;
  // Delay after which the caller should deliver a GuardTick; absent when this call sets no new
  // delay.
  std::optional<DriverDuration> arm_guard;
  // When set, the same outcome holds no endpoint command.
  std::optional<PskSelectionError> psk_error;
  bool empty() const {
    return commands.empty() && !remote && !arm_guard && !psk_error;
  }
};

// 30 s plus (x mod 15000) ms.
DriverDuration peer_connection_timeout(std::uint64_t x);

// Keeps the backoff between re-offers but owns no timer: activate(), on_tick() and reset() compute
// delays, and take_pending() passes them on. While inactive, ticks and resets do nothing.
class GuardState {
 public:
  explicit GuardState(std::optional<std::uint64_t> jitter_seed, DriverDuration max_backoff);

  void reset();
  // True when a re-offer is due.
  bool on_tick(bool connected);
  void activate();
  void deactivate();
  std::optional<DriverDuration> take_pending();
  bool active() const { return active_; }
  DriverDuration backoff() const { return backoff_; }

  // The first tick that can ask for a re-offer already doubles this, so the delay following it is
  // 1.6 s if the cap allows.
  static constexpr DriverDuration kInitialBackoff = std::chrono::milliseconds(800);
  static constexpr DriverDuration kSettleDelay = std::chrono::seconds(3);

 private:
  DriverDuration jittered(DriverDuration d);

  bool jitter_on_ = false;
  std::uint64_t jitter_state_ = 0;
  DriverDuration max_backoff_;
  DriverDuration backoff_ = kInitialBackoff;
  std::optional<DriverDuration> pending_;
  // Set by activate() so that the next tick starts the backoff instead of asking for an offer.
  bool fresh_ = false;
  bool active_ = false;
};

class PeerConnDriver {
 public:
  explicit PeerConnDriver(PeerDriverConfig config);

  DriveOutcome open();
  DriveOutcome close();
  // The single entry for peer events. Calls change shared state without any locking, so the caller
  // must not overlap them.
  DriveOutcome handle_event(model::event::PeerDriverEvent event);
  DriveOutcome on_guard_reset();

  bool is_open() const { return open_; }
  bool ice_up() const { return ice_up_; }
  bool relay_up() const { return relay_up_; }
  model::event::ConnPriority priority() const { return priority_; }
  const PeerDriverConfig& config() const { return config_; }

 private:
  // What is needed to switch to the relay later without a new RelayReady event, including the
  // remote key that is checked at that moment.
  struct RelayStandby {
    std::string server_address;
    std::optional<model::event::Bytes> rosenpass_pub_key;
    std::optional<std::string> rosenpass_addr;
    stun::SocketAddress endpoint;
  };

  std::optional<PskSelectionError> check_psk(
      const std::optional<model::event::Bytes>& remote_key) const;
  model::event::PeerDriverCommand set_endpoint(model::event::PathKind path,
                                               stun::SocketAddress endpoint) const;
  void activate_guard(DriveOutcome& out);
  void hand_out_timer(DriveOutcome& out);
  void on_relay_lost(DriveOutcome& out);
  void ice_loss_bookkeeping(DriveOutcome& out);
  void emit_worker_drive(const model::event::OfferAnswer& remote, DriveOutcome& out);
  bool guard_connected() const;

  DriveOutcome on_ice_ready(model::event::IceReadyInfo info);
  DriveOutcome on_ice_lost();
  DriveOutcome on_relay_ready(model::event::RelayReadyInfo info);
  DriveOutcome on_guard_tick();
  DriveOutcome on_local_relay_moved(std::string address);

  PeerDriverConfig config_;
  // Must stay declared after config_, from which it is constructed.
  GuardState guard_;
  // Session of the ICE path last accepted; a new event from it may lower the priority. Cleared on
  // ICE loss and on close.
  std::optional<std::uint64_t> ice_session_;
  std::optional<model::event::OfferAnswer> handshaker_remote_;
  bool handshaker_open_ = false;
  // Also held while ICE is in use, as the fallback path.
  std::optional<RelayStandby> relay_;
  bool ice_up_ = false;
  bool relay_up_ = false;
  bool open_ = false;
  // Follows the latest offer or answer, so a remote that stops advertising a relay no longer needs
  // one to count as connected.
  bool remote_relay_advertised_ = false;
  // True from open() until the delayed first offer goes out; meanwhile a relay move sends no offer
  // of its own.
  bool offer_pending_ = false;
  model::event::ConnPriority priority_ = model::event::ConnPriority::None;
};

}  // namespace orvane::virarov::peer
