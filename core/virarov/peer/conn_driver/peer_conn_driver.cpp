/*
 * Turns peer events into ordered commands while tracking which of the ICE and relay paths are up
 * and which one WireGuard uses. Events enter through handle_event, and each handler updates the
 * state and fills a DriveOutcome with commands, a timer delay or a key refusal. open() has to come
 * first: until then ready events only yield close commands. GuardState paces the re-offers; its
 * delays leave through arm_guard, and the caller brings them back as GuardTick events. A relay
 * that comes up while ICE carries traffic is kept as a standby for when ICE is lost.
 */
#include "core/virarov/peer/conn_driver/peer_conn_driver.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::virarov::peer {

namespace {
// A xorshift generator never leaves state zero, so a zero seed would make every jittered delay the
// same 0.9 of its input.
constexpr std::uint64_t kZeroSeedReplacement = 0x9E3779B97F4A7C15ULL;

// Bytewise order with a shorter prefix first: std::string_view's comparison.
bool sorts_after(std::string_view a, std::string_view b) { return a.compare(b) > 0; }
}  // namespace

model::event::OfferAnswer LocalOfferMaterial::to_offer_answer() const {
  // The fields are matched by position, so this order must follow the member order of OfferAnswer.
  return model::event::OfferAnswer{
      ice, wg_listen_port, version, relay_srv_address, rosenpass_pub_key, rosenpass_addr};
}

std::string_view log_form(IceRole role) {
  return role == IceRole::Controlling ? "Controlling" : "Controlled";
}

IceRole ice_role(std::string_view local_peer_id, std::string_view remote_peer_id) {
  // When each peer passes its own id first, differing ids give the two sides opposite roles.
  return sorts_after(local_peer_id, remote_peer_id) ? IceRole::Controlling : IceRole::Controlled;
}

std::string_view message(PskSelectionError error) {
  switch (error) {
    case PskSelectionError::UnsupportedRosenpassPeer:
      return "unsupported rosenpass peer: remote advertised rosenpass material but determKey is "
             "deferred (fail-closed)";
    case PskSelectionError::DerivedPskRequired:
      return "rosenpass enabled (non-permissive) without derived PSK path; refuse static/empty "
             "PSK";
  }
  return "";
}

// The result lies from 30 s to 44.999 s; x = 16000 gives 31 s.
DriverDuration peer_connection_timeout(std::uint64_t x) {
  return std::chrono::seconds(30) + std::chrono::milliseconds(x % 15000);
}

GuardState::GuardState(std::optional<std::uint64_t> jitter_seed, DriverDuration max_backoff)
    : max_backoff_(max_backoff) {
  if (jitter_seed) {
    jitter_on_ = true;
    jitter_state_ = *jitter_seed == 0 ? kZeroSeedReplacement : *jitter_seed;
  }
}

// Without a seed the delay is returned unchanged. With one, it is spread over 0.9 to 1.1 times the
// input, so 800 ms becomes something between 720 and 880 ms.
DriverDuration GuardState::jittered(DriverDuration d) {
  if (!jitter_on_) return d;
  // xorshift64*
  jitter_state_ ^= jitter_state_ >> 12;
  jitter_state_ ^= jitter_state_ << 25;
  jitter_state_ ^= jitter_state_ >> 27;
  // The shift leaves 53 bits, as many as a double holds exactly; scaling by 2^-53 then puts u in
  // [0, 1).
  const std::uint64_t out = (jitter_state_ * 0x2545F4914F6CDD1DULL) >> 11;
  const double u = static_cast<double>(out) * (1.0 / 9007199254740992.0);
  const double secs = std::chrono::duration<double>(d).count();
  const double result = secs * 0.9 + u * (0.2 * secs);
  return std::chrono::duration_cast<DriverDuration>(std::chrono::duration<double>(result));
}

// Restarts the backoff without a settling period: clearing fresh_ lets the very next tick, about
// 800 ms later, ask for an offer if still unconnected.
void GuardState::reset() {
  if (!active_) return;
  fresh_ = false;
  backoff_ = kInitialBackoff;
  pending_ = jittered(kInitialBackoff);
}

bool GuardState::on_tick(bool connected) {
  if (!active_) return false;
  // The first tick after activate() ends the settling delay and only starts the backoff. Without
  // jitter and below the cap, an offer at 0 s is followed by a silent tick at 3 s and re-offers
  // due at 3.8 s, 5.4 s and 8.6 s.
  if (fresh_) {
    fresh_ = false;
    backoff_ = kInitialBackoff;
    pending_ = jittered(kInitialBackoff);
    return false;
  }
  // Comparing with half the maximum first avoids signed overflow in the doubling.
  const auto doubled = backoff_.count() > std::numeric_limits<DriverDuration::rep>::max() / 2
                           ? DriverDuration::max()
                           : backoff_ * 2;
  backoff_ = std::min(doubled, max_backoff_);
  pending_ = jittered(backoff_);
  // The next delay is set even when connected, so ticks continue and a later loss is still
  // noticed; only the offer is held back.
  return !connected;
}

void GuardState::activate() {
  fresh_ = true;
  active_ = true;
  backoff_ = kInitialBackoff;
  // Any older delay is dropped because activate_guard hands out the settling delay directly.
  pending_.reset();
}

void GuardState::deactivate() {
  fresh_ = false;
  active_ = false;
  pending_.reset();
  backoff_ = kInitialBackoff;
}

// Each delay is handed out once; a second call before the next tick or reset returns nothing.
std::optional<DriverDuration> GuardState::take_pending() {
  auto p = pending_;
  pending_.reset();
  return p;
}

// The guard reads config_, not the moved-from parameter, which relies on config_ being declared
// before guard_.
PeerConnDriver::PeerConnDriver(PeerDriverConfig config)
    : config_(std::move(config)), guard_(config_.jitter_seed, config_.max_backoff) {}

// An empty result permits the static key. Without a remote key only the Enabled posture refuses;
// with one, every posture except Disabled refuses. A Disabled local side thus ignores the remote
// key.
std::optional<PskSelectionError> PeerConnDriver::check_psk(
    const std::optional<model::event::Bytes>& remote_key) const {
  const auto posture = config_.rosenpass_posture;
  if (!remote_key) {
    if (posture == RosenpassPosture::Enabled) return PskSelectionError::DerivedPskRequired;
    return std::nullopt;
  }
  if (posture == RosenpassPosture::Disabled) return std::nullopt;
  return PskSelectionError::UnsupportedRosenpassPeer;
}

model::event::PeerDriverCommand PeerConnDriver::set_endpoint(model::event::PathKind path,
                                                             stun::SocketAddress endpoint) const {
  return model::event::driver_command::SetWgEndpoint{std::move(path), endpoint, config_.static_psk};
}

void PeerConnDriver::activate_guard(DriveOutcome& out) {
  guard_.activate();
  out.arm_guard = GuardState::kSettleDelay;
}

// With no pending delay, arm_guard keeps whatever it held.
void PeerConnDriver::hand_out_timer(DriveOutcome& out) {
  if (auto p = guard_.take_pending()) out.arm_guard = *p;
}

// Forgets the relay but emits no command, so callers that must shut it down add CloseRelay
// themselves. A priority held by ICE is left alone.
void PeerConnDriver::on_relay_lost(DriveOutcome& out) {
  if (priority_ == model::event::ConnPriority::Relay) priority_ = model::event::ConnPriority::None;
  relay_.reset();
  const bool was_up = relay_up_;
  relay_up_ = false;
  // Only a real change from up to down restarts the backoff; repeated loss events would otherwise
  // keep pulling it back to its start.
  if (was_up && guard_.active()) guard_.reset();
  hand_out_timer(out);
}

void PeerConnDriver::ice_loss_bookkeeping(DriveOutcome& out) {
  const bool was_up = ice_up_;
  ice_up_ = false;
  if (was_up && guard_.active()) guard_.reset();
  hand_out_timer(out);
}

// ICE alone is enough unless both sides have a relay, in which case the relay must be up too. A
// peer reachable only through the relay therefore counts as unconnected, and re-offers go on
// trying for a direct path.
bool PeerConnDriver::guard_connected() const {
  return ice_up_ && (!config_.local_relay_capable || !remote_relay_advertised_ || relay_up_);
}

DriveOutcome PeerConnDriver::open() {
  DriveOutcome out;
  if (open_) return out;
  ice_up_ = relay_up_ = false;
  open_ = true;
  priority_ = model::event::ConnPriority::None;
  handshaker_open_ = true;
  handshaker_remote_.reset();
  offer_pending_ = true;
  if (config_.initial_offer_delay == DriverDuration::zero()) {
    offer_pending_ = false;
    out.commands.emplace_back(
        model::event::driver_command::SendOffer{config_.offer_material.to_offer_answer()});
    activate_guard(out);
  } else {
    // The guard timer doubles as the offer delay: the first GuardTick finds offer_pending_ set and
    // sends the offer.
    out.arm_guard = config_.initial_offer_delay;
  }
  return out;
}

DriveOutcome PeerConnDriver::close() {
  DriveOutcome out;
  if (!open_) return out;
  out.commands.emplace_back(model::event::driver_command::CloseAgent{});
  // Has to be decided before the relay state is cleared below.
  if (relay_ || relay_up_) out.commands.emplace_back(model::event::driver_command::CloseRelay{});
  relay_.reset();
  handshaker_open_ = false;
  handshaker_remote_.reset();
  ice_up_ = relay_up_ = open_ = false;
  priority_ = model::event::ConnPriority::None;
  guard_.deactivate();
  offer_pending_ = false;
  remote_relay_advertised_ = false;
  ice_session_.reset();
  return out;
}

DriveOutcome PeerConnDriver::on_guard_reset() {
  DriveOutcome out;
  if (!open_) return out;
  // Has no effect until the first offer has been sent, as the guard is inactive before that.
  guard_.reset();
  hand_out_timer(out);
  return out;
}

DriveOutcome PeerConnDriver::on_ice_ready(model::event::IceReadyInfo info) {
  DriveOutcome out;
  // A path that ranks above the new one stays in use unless the event comes from the same ICE
  // session. ICE is still marked up, which guard_connected relies on, but no endpoint changes.
  if (priority_ > info.priority && ice_session_ != info.ice_session) {
    ice_up_ = true;
    return out;
  }
  // Refusal comes before any command or state change, so the current path stays as it was.
  if (auto refused = check_psk(info.rosenpass_pub_key)) {
    out.psk_error = refused;
    return out;
  }
  if (relay_) out.commands.emplace_back(model::event::driver_command::PauseRelayInbound{});
  model::event::PathKind path = model::event::path_kind::Ice{};
  if (info.local_turn)
    path = model::event::path_kind::Turn{info.local_turn->url_id, info.local_turn->generation};
  out.commands.push_back(set_endpoint(std::move(path), info.endpoint));
  if (info.priority == model::event::ConnPriority::IceTurn ||
      info.priority == model::event::ConnPriority::IceP2p) {
    priority_ = info.priority;
  } else {
    // An event whose priority is not one of the two ICE levels is ranked by its relayed flag
    // instead.
    priority_ =
        info.relayed ? model::event::ConnPriority::IceTurn : model::event::ConnPriority::IceP2p;
  }
  ice_up_ = true;
  ice_session_ = info.ice_session;
  return out;
}

DriveOutcome PeerConnDriver::on_ice_lost() {
  DriveOutcome out;
  ice_session_.reset();
  if (relay_ && priority_ != model::event::ConnPriority::Relay && relay_up_) {
    // The key check happens here because on_relay_ready skips it when it stores a standby behind a
    // live ICE path.
    if (auto refused = check_psk(relay_->rosenpass_pub_key)) {
      priority_ = model::event::ConnPriority::None;
      out.psk_error = refused;
    } else {
      out.commands.emplace_back(model::event::driver_command::ResumeRelay{});
      out.commands.push_back(set_endpoint(model::event::path_kind::Relay{}, relay_->endpoint));
      priority_ = model::event::ConnPriority::Relay;
    }
  } else {
    priority_ = model::event::ConnPriority::None;
  }
  ice_loss_bookkeeping(out);
  return out;
}

DriveOutcome PeerConnDriver::on_relay_ready(model::event::RelayReadyInfo info) {
  DriveOutcome out;
  RelayStandby standby{info.server_address, info.rosenpass_pub_key, info.rosenpass_addr,
                       config_.relay_endpoint};
  // ICE carries the traffic, so the relay is only remembered; no command is issued and WireGuard
  // keeps its endpoint.
  if ((priority_ == model::event::ConnPriority::IceTurn ||
       priority_ == model::event::ConnPriority::IceP2p) &&
      ice_up_) {
    relay_ = std::move(standby);
    relay_up_ = true;
    return out;
  }
  if (auto refused = check_psk(info.rosenpass_pub_key)) {
    // Clears any earlier relay state as well, so a refused relay cannot remain as a standby.
    on_relay_lost(out);
    out.commands.emplace_back(model::event::driver_command::CloseRelay{});
    out.psk_error = refused;
    return out;
  }
  // WireGuard is pointed at the configured relay endpoint; the server address from the event is
  // kept only to compare meeting points.
  out.commands.push_back(set_endpoint(model::event::path_kind::Relay{}, config_.relay_endpoint));
  priority_ = model::event::ConnPriority::Relay;
  relay_up_ = true;
  relay_ = std::move(standby);
  return out;
}

DriveOutcome PeerConnDriver::on_guard_tick() {
  DriveOutcome out;
  // The delayed first offer is handled before the guard, which is still inactive and would never
  // ask for one.
  if (offer_pending_) {
    offer_pending_ = false;
    out.commands.emplace_back(
        model::event::driver_command::SendOffer{config_.offer_material.to_offer_answer()});
    activate_guard(out);
    return out;
  }
  if (guard_.on_tick(guard_connected())) {
    out.commands.emplace_back(
        model::event::driver_command::SendOffer{config_.offer_material.to_offer_answer()});
  }
  hand_out_timer(out);
  return out;
}

// Chooses the relay both peers should meet on: the one of the peer with the greater id. With local
// id "b" and remote id "a" the local address wins, if there is one; otherwise the remote's is
// used.
void PeerConnDriver::emit_worker_drive(const model::event::OfferAnswer& remote, DriveOutcome& out) {
  const bool advertised = remote.relay_srv_address && !remote.relay_srv_address->empty();
  remote_relay_advertised_ = advertised;
  if (advertised && config_.local_relay_capable) {
    std::string meeting = *remote.relay_srv_address;
    if (sorts_after(config_.local_peer_id, config_.remote_peer_id) &&
        config_.local_relay_address) {
      meeting = *config_.local_relay_address;
    }
    // relay_ is filled only by on_relay_ready, so a further offer or answer arriving before that
    // repeats OpenRelay.
    if (!relay_ || relay_->server_address != meeting) {
      out.commands.emplace_back(model::event::driver_command::OpenRelay{std::move(meeting)});
    }
  }
  out.remote = remote;
}

DriveOutcome PeerConnDriver::on_local_relay_moved(std::string address) {
  DriveOutcome out;
  // Both copies must change together: this one goes into offers, the other picks the meeting
  // point. The copy is taken before the string is moved.
  config_.offer_material.relay_srv_address = address;
  config_.local_relay_address = std::move(address);
  // A peer on the relay, or still without a path, may be dialling the old instance: it hears
  // of the new one now. A direct path is left alone (later offers carry the address), and a
  // first offer still waiting carries it anyway.
  if (open_ && handshaker_open_ && !offer_pending_ && !ice_up_) {
    out.commands.emplace_back(
        model::event::driver_command::SendOffer{config_.offer_material.to_offer_answer()});
  }
  return out;
}

DriveOutcome PeerConnDriver::handle_event(model::event::PeerDriverEvent event) {
  // Handled before the open check, so a closed driver also learns the address and uses it in its
  // next offer.
  if (auto* moved = event.get_if<model::event::driver_event::LocalRelayMoved>()) {
    return on_local_relay_moved(std::move(moved->address));
  }
  DriveOutcome out;
  if (!open_) {
    // A path that finishes connecting after close() is told to shut down again, since no state
    // here tracks it.
    if (event.is<model::event::driver_event::IceReady>()) {
      out.commands.emplace_back(model::event::driver_command::CloseAgent{});
    } else if (event.is<model::event::driver_event::RelayReady>()) {
      out.commands.emplace_back(model::event::driver_command::CloseRelay{});
    }
    return out;
  }
  auto& v = event.value();
  if (auto* e = std::get_if<model::event::driver_event::IceReady>(&v))
    return on_ice_ready(std::move(e->info));
  if (std::holds_alternative<model::event::driver_event::IceLost>(v)) return on_ice_lost();
  if (auto* e = std::get_if<model::event::driver_event::RelayReady>(&v)) {
    return on_relay_ready(std::move(e->info));
  }
  if (std::holds_alternative<model::event::driver_event::RelayLost>(v)) {
    on_relay_lost(out);
    return out;
  }
  if (std::holds_alternative<model::event::driver_event::WgHandshakeStale>(v)) {
    // A stale handshake condemns the relay only when ICE is not carrying the traffic; with ICE in
    // use it says nothing about the standby.
    if (relay_up_ && (priority_ < model::event::ConnPriority::IceTurn || !ice_up_)) {
      on_relay_lost(out);
      out.commands.emplace_back(model::event::driver_command::CloseRelay{});
    }
    return out;
  }
  if (std::holds_alternative<model::event::driver_event::GuardTick>(v)) return on_guard_tick();
  if (auto* e = std::get_if<model::event::driver_event::RemoteOffer>(&v)) {
    if (!handshaker_open_) return out;
    handshaker_remote_ = e->offer;
    out.commands.emplace_back(
        model::event::driver_command::SendAnswer{config_.offer_material.to_offer_answer()});
    emit_worker_drive(e->offer, out);
    return out;
  }
  // An answer updates the relay choice like an offer but is not answered itself, which ends the
  // exchange.
  if (auto* e = std::get_if<model::event::driver_event::RemoteAnswer>(&v)) {
    if (!handshaker_open_) return out;
    handshaker_remote_ = e->answer;
    emit_worker_drive(e->answer, out);
    return out;
  }
  return out;  // RemoteCandidate: the ICE side handles candidates
}

}  // namespace orvane::virarov::peer
