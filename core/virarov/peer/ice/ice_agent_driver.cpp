/*
 * Runs one ICE session at a time for a remote peer: an offer creates an agent, its local
 * candidates and credentials are queued for signalling, and a nominated pair is turned into a
 * ready path. Callers pass in the time, remote candidates, STUN and TURN state; these reach the
 * agent, and its events become entries in outputs_, which the caller drains in order. Everything
 * tied to one exchange lives in session_, while the socket, config and session counter outlive it.
 * Polling the agent's events can end the session, so references into session_ need a fresh check
 * afterwards.
 */
#include "core/virarov/peer/ice/ice_agent_driver.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/virarov/peer/candidates/signal_encoding.h"

namespace orvane::virarov::peer::ice {
namespace {

using ::ice::CandidateKind;
using namespace std::chrono_literals;

model::platform::IceCandidateKind map_kind(CandidateKind k) {
  switch (k) {
    case CandidateKind::Host:
      return model::platform::IceCandidateKind::Host;
    case CandidateKind::ServerReflexive:
      return model::platform::IceCandidateKind::ServerReflexive;
    case CandidateKind::PeerReflexive:
      return model::platform::IceCandidateKind::PeerReflexive;
    case CandidateKind::Relayed:
      return model::platform::IceCandidateKind::Relayed;
  }
  // Reached only with a value outside the four enumerators. The switch has no default, so a
  // compiler that warns about unhandled enumerators can point here when a kind is added.
  return model::platform::IceCandidateKind::Host;
}

// The kinds of the candidates at the ends of a pair, as the agent knows them now: a remote
// candidate first learnt from a check (peer-reflexive) takes its signalled kind when the
// peer's candidate arrives later, as a relayed one does when its allocation finished after
// the checks began.
std::optional<CandidateKind> local_kind_of(const ::ice::Agent& agent,
                                           const stun::SocketAddress& source) {
  for (const auto& e : agent.local_candidates()) {
    // The base is compared too because checks for a server-reflexive candidate leave from its
    // base, not from the mapped address. Several entries can share a base, in which case the first
    // live one in the agent's list decides the kind.
    if (!e.discarded && (e.candidate.address == source || e.candidate.base == source)) {
      return e.candidate.kind;
    }
  }
  return std::nullopt;
}

std::optional<CandidateKind> remote_kind_of(const ::ice::Agent& agent,
                                            const stun::SocketAddress& destination) {
  for (const auto& e : agent.remote_candidates()) {
    if (!e.discarded && e.candidate.address == destination) return e.candidate.kind;
  }
  return std::nullopt;
}

std::optional<model::platform::IceCandidateKind> reported(std::optional<CandidateKind> kind) {
  return kind ? std::optional(map_kind(*kind)) : std::nullopt;
}

// Tells STUN from other traffic on the shared socket by the magic cookie at bytes 4 to 7 of the
// 20-byte STUN header. The size test must stay first, as it keeps the indexing in bounds: a 5-byte
// datagram is refused before b[4] is read.
bool has_cookie(std::span<const std::uint8_t> b) {
  return b.size() >= 20 && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42;
}

model::event::IceCredentials to_peer(const ::ice::Credentials& c) {
  return model::event::IceCredentials{c.ufrag, secret::String(c.pwd.reveal())};
}

}  // namespace

bool is_non_routable(const stun::IpAddress& ip) {
  return ::ice::is_non_routable(ip);
}

std::string_view to_string(CandidateTypeSet p) {
  switch (p) {
    case CandidateTypeSet::P2p:
      return "P2p";
    case CandidateTypeSet::Full:
      return "Full";
    case CandidateTypeSet::RelayOnly:
      return "RelayOnly";
  }
  return "Full";
}

std::string_view to_string(IceRole r) {
  return r == IceRole::Controlling ? "Controlling" : "Controlled";
}

std::string log_form(const IceDriverConfig& c) {
  return fmt::format(
      "IceDriverConfig {{ local_key: \"[redacted]\", remote_key: \"[redacted]\", "
      "local_relay_capable: {}, bind_addr: \"[redacted]\", gather_hosts: {}, gather_srflx: {}, "
      "turn: {}, force_relay: {}, .. }}",
      c.local_relay_capable, c.gather_hosts.size(), c.gather_srflx.has_value(), c.turn != nullptr,
      c.force_relay);
}

std::string log_form(const IceDriverOutput& o) {
  if (const auto* e = std::get_if<ice_output::Event>(&o)) {
    return "Event(" + model::event::log_form(e->event) + ")";
  }
  if (std::holds_alternative<ice_output::SignalCandidate>(o)) return "SignalCandidate { .. }";
  // Relies on the variant having exactly three alternatives, the other two being handled above.
  // With a fourth one, std::get would throw here instead of printing it.
  return "LocalCredentials(" +
         model::event::log_form(std::get<ice_output::LocalCredentials>(o).credentials) + ")";
}

// The credentials given here are only kept for ice_credentials(); a session uses those passed to
// start_session. A null shared_socket is allowed, and the first start_session then binds one
// itself.
IceAgentDriver::IceAgentDriver(IceDriverConfig config, model::event::IceCredentials credentials,
                               std::shared_ptr<peer::socket::SharedUdpSocket> shared_socket)
    : config_(std::move(config)),
      socket_(std::move(shared_socket)),
      ice_credentials_(std::move(credentials)) {}

std::optional<model::event::IceCredentials> IceAgentDriver::local_credentials() const {
  if (!session_) return std::nullopt;
  return to_peer(session_->agent->local_credentials());
}

::ice::Agent* IceAgentDriver::agent() {
  // The pointer is owned by the session and dangles once that session is torn down or replaced, so
  // callers should fetch it again rather than keep it across calls that can end the session.
  return session_ ? session_->agent.get() : nullptr;
}
std::optional<std::uint64_t> IceAgentDriver::session_id() const {
  if (!session_) return std::nullopt;
  return session_->session_id;
}
std::optional<CandidateTypeSet> IceAgentDriver::policy() const {
  if (!session_) return std::nullopt;
  return session_->policy;
}
std::optional<IceRole> IceAgentDriver::role() const {
  if (!session_) return std::nullopt;
  return session_->role;
}
const std::vector<TurnSlotRef>* IceAgentDriver::turn_slots() const {
  return session_ ? &session_->turn_slots : nullptr;
}

// Fills in a missing socket only; with one already in place the argument is dropped. Replacing a
// socket in use goes through migrate_shared_socket.
void IceAgentDriver::set_shared_socket(std::shared_ptr<peer::socket::SharedUdpSocket> socket) {
  if (!socket_) socket_ = std::move(socket);
}

// The session ends before the socket changes, since its candidates and local_base describe the old
// one. IceLost is queued if a ready path had been reported, and the next offer gathers afresh on
// the new socket.
void IceAgentDriver::migrate_shared_socket(std::shared_ptr<peer::socket::SharedUdpSocket> socket) {
  teardown_session(true);
  socket_ = std::move(socket);
}

void IceAgentDriver::set_gather_plan(peer::socket::LocalGatherPlan plan) {
  config_.gather_hosts = std::move(plan.hosts);
  config_.gather_srflx = plan.srflx;
}

std::vector<IceDriverOutput> IceAgentDriver::drain_outputs() {
  std::vector<IceDriverOutput> out(std::make_move_iterator(outputs_.begin()),
                                   std::make_move_iterator(outputs_.end()));
  outputs_.clear();
  return out;
}

// Draws new random local credentials on each call. If start_session then skips the offer as a
// repeat, they are discarded and the live session keeps the ones it already signalled.
void IceAgentDriver::on_accepted_remote(model::event::OfferAnswer offer, IceInstant now) {
  start_session(to_peer(::ice::Credentials::random()), std::move(offer), now);
}

// Checks everything that can fail before queuing the first candidate and fills session_ last, so a
// refused start signals nothing and leaves no half-built session. An old session torn down on the
// way stays gone, though, and a socket bound here is kept for the next attempt.
void IceAgentDriver::start_session(model::event::IceCredentials local,
                                   model::event::OfferAnswer offer, IceInstant now) {
  if (session_) {
    if (session_->remote.ice == offer.ice) {
      note(spdlog::level::debug, "offer kept", "ice agent already exists, skipping the offer");
      return;
    }
    // The remote side's credentials are fixed for the life of its ICE state for us: new ones
    // mean it started over (it reset its session, or dropped and re-added us), so the session
    // we hold can no longer complete or keep its consent. Start over at once instead of
    // waiting for the checks or the consent to run out.
    note(spdlog::level::info, "ICE restart",
         "remote ICE credentials changed; restarting the ICE agent");
    teardown_session(true);
  }
  if (!socket_) {
    auto bound = peer::socket::bind_shared_udp(config_.bind_addr, config_.protect);
    if (!bound) {
      note(spdlog::level::warn, "session not started", "failed to bind shared ICE socket");
      return;
    }
    (void)(*bound)->set_read_timeout(std::chrono::milliseconds(5));
    (void)(*bound)->set_nonblocking(true);
    socket_ = std::move(*bound);
  }
  // An empty relay address counts the same as an absent one.
  const bool remote_relay =
      offer.relay_srv_address.has_value() && !offer.relay_srv_address->empty();
  // The relay test comes first, so when both sides can relay the policy is P2p even with
  // force_relay set. P2p opens no TURN slots and declines remote relay candidates, RelayOnly
  // gathers no host or reflexive candidates, and Full does both kinds.
  const auto policy = remote_relay && config_.local_relay_capable ? CandidateTypeSet::P2p
                      : config_.force_relay                       ? CandidateTypeSet::RelayOnly
                                                                  : CandidateTypeSet::Full;

  ::ice::Timing timing;
  // The agent gets the same slack as drive_external uses to decide whether to call it. With a
  // smaller one in the agent, a call made up to 5 ms early could find nothing due.
  timing.slack = kTimerSlack;
  auto agent = std::make_unique<::ice::Agent>(
      ::ice::Credentials{local.ufrag, secret::String(local.pwd.reveal())}, timing);
  agent->set_timing(500ms, 4s, 3);
  // Both ends compare the same two keys from opposite sides, so with distinct keys one gets the
  // controlling role and the other the controlled one without any negotiation. With local "b" and
  // remote "a" this side controls; on the peer the comparison is "a" > "b" and gives false.
  const bool controlling = config_.local_key > config_.remote_key;
  agent->set_controlling(controlling);
  agent->set_remote_credentials(
      ::ice::Credentials{offer.ice.ufrag, secret::String(offer.ice.pwd.reveal())});
  // A device whose own addresses are on loopback (peers on one machine) meets its peers there,
  // also through a TURN server on loopback before any candidate of its own exists.
  agent->set_loopback_remotes(
      ::ice::is_loopback(config_.bind_addr.ip) || ::ice::is_loopback(socket_->local_addr().ip) ||
      std::any_of(config_.gather_hosts.begin(), config_.gather_hosts.end(),
                  [](const stun::SocketAddress& host) { return ::ice::is_loopback(host.ip); }));
  if (!peer::tunnel::validate_credential_field(agent->local_credentials().ufrag) ||
      !peer::tunnel::validate_credential_field(agent->local_credentials().pwd.reveal())) {
    note(spdlog::level::warn, "session not started",
         "local ICE credentials incompatible with Orvane wire form");
    return;
  }

  std::vector<::ice::Candidate> candidates;
  std::optional<std::string> extra;
  if (policy != CandidateTypeSet::RelayOnly) {
    for (const auto& host : config_.gather_hosts) {
      auto c = peer::tunnel::host_candidate(host);
      // One address that cannot be made into a candidate abandons the whole start, unlike a
      // candidate the agent itself turns down below, which is merely skipped.
      if (!c) {
        note(spdlog::level::warn, "session not started", "failed to assemble local ICE candidates");
        return;
      }
      candidates.push_back(std::move(*c));
    }
    if (const auto& srflx = config_.gather_srflx) {
      auto c = peer::tunnel::server_reflexive_candidate(srflx->mapped, srflx->base);
      if (!c) {
        note(spdlog::level::warn, "session not started", "failed to assemble local ICE candidates");
        return;
      }
      candidates.push_back(std::move(*c));
      const auto local_port = socket_->local_addr().port;
      // A differing port means the mapping was learnt for another port than the shared socket's,
      // or the NAT rewrote it. With mapped port 40112 and local port 51820, a further candidate is
      // built from the mapped IP and port 51820, which helps where a forwarding keeps the port
      // number. It is signalled as text only and never added to the agent.
      if (srflx->mapped.port != local_port) {
        extra = peer::socket::build_extra_srflx(peer::socket::kExtraSrflxFoundation,
                                                peer::socket::kExtraSrflxPriority, srflx->mapped.ip,
                                                {srflx->base.ip, local_port});
      }
    }
  }
  std::optional<stun::SocketAddress> local_base;
  // Only candidates the agent accepted are signalled, in the form it stored them. The base of the
  // first one becomes local_base, the local address under which all STUN from the shared socket is
  // handed to the agent. Under RelayOnly the list is empty, local_base stays unset, and the
  // shared-socket handlers ignore what arrives.
  for (auto& c : candidates) {
    auto stored = agent->add_local_candidate(std::move(c));
    if (!stored) continue;
    outputs_.emplace_back(
        ice_output::SignalCandidate{peer::tunnel::encode_peer_candidate(*stored)});
    if (!local_base) local_base = stored->base;
  }
  if (extra) outputs_.emplace_back(ice_output::SignalCandidate{*extra});
  outputs_.emplace_back(ice_output::LocalCredentials{to_peer(agent->local_credentials())});

  const auto role = controlling ? IceRole::Controlling : IceRole::Controlled;
  note(spdlog::level::info, "ICE agent created", "created one-shot ICE agent role={} policy={}",
       to_string(role), to_string(policy));

  std::vector<TurnSlotRef> slots;
  // Opens one slot per TURN URL; a refused URL is logged and the others still count. The relayed
  // address is unknown at this point and is filled in by on_turn_state, which is also where the
  // relay candidate gets signalled.
  if (policy != CandidateTypeSet::P2p && config_.turn) {
    for (const auto url : config_.turn->url_ids()) {
      auto g = config_.turn->open(config_.remote_key, url, now);
      if (g) {
        slots.push_back(TurnSlotRef{std::nullopt, url, *g});
      } else {
        note(spdlog::level::debug, "TURN slot refused",
             "no TURN allocation for this session rejected={}", to_string(g.error()));
      }
    }
  }
  LiveSession s;
  s.agent = std::move(agent);
  s.remote = std::move(offer);
  s.turn_slots = std::move(slots);
  s.created_at = now;
  s.local_base = local_base;
  // Ids start at 1 and are not reused by this driver. They travel in IceReadyInfo, so a receiver
  // can tell a path of this session from one of an earlier session.
  s.session_id = next_session_++;
  s.policy = policy;
  s.role = role;
  s.agent->handle_timeout(now);
  session_ = std::move(s);
}

// Candidates that arrive before the session exists are dropped, not queued, so the offer or answer
// has to be handled first.
void IceAgentDriver::on_remote_candidate(std::string_view text) {
  if (!session_) {
    note(spdlog::level::warn, "candidate without session",
         "ICE Agent is not initialized yet; dropping remote candidate");
    return;
  }
  auto c = peer::tunnel::decode_peer_candidate(text);
  if (!c) {
    note(spdlog::level::warn, "unparseable candidate", "skipping unparseable remote ICE candidate");
    return;
  }
  // Under P2p a relay candidate from the peer is refused before it reaches the agent, so no pair
  // through it can be formed or nominated.
  if (c->kind == CandidateKind::Relayed && session_->policy == CandidateTypeSet::P2p) {
    note(spdlog::level::debug, "candidate declined",
         "dropping remote relay candidate under P2P policy");
    return;
  }
  // Declined among others: an address checks must never go to (this host, link-local, nowhere,
  // many hosts), whichever path would carry them.
  if (!session_->agent->add_remote_candidate(std::move(*c)))
    note(spdlog::level::debug, "candidate declined", "remote ICE candidate declined");
}

void IceAgentDriver::teardown_session(bool emit_lost) {
  if (!session_) return;
  // The session is moved out and session_ cleared first, so the driver already reads as having no
  // session while the slots are closed. The agent itself is destroyed when s goes out of scope.
  LiveSession s = std::move(*session_);
  session_.reset();
  if (config_.turn) {
    for (const auto& slot : s.turn_slots) {
      config_.turn->close(config_.remote_key, slot.url_id, slot.generation);
    }
  }
  // IceLost is reported only for a path that was announced. A relayed pair still waiting out the
  // hold-down has no ready_endpoint, so it disappears without a report. Callers that queue IceLost
  // themselves pass false to avoid a second one.
  if (emit_lost && s.connected && s.ready_endpoint) {
    outputs_.emplace_back(ice_output::Event{model::event::driver_event::IceLost{}});
  }
  note(spdlog::level::debug, "ICE agent torn down", "ICE agent torn down");
}

// Does the timed work that does not involve reading the socket, for callers that deliver incoming
// STUN through the handle_shared functions. Each timed step here has its counterpart in
// next_deadline; one added here alone would run late, because the caller would sleep past it.
void IceAgentDriver::drive_external(IceInstant now) {
  if (!session_) return;
  auto& s = *session_;
  if (socket_ && s.punch && now >= s.punch->due) {
    // The target is copied before the reset, which destroys the punch holding it. Resetting before
    // the send makes it a single attempt, whether or not the send succeeds.
    const auto target = s.punch->target;
    s.punch.reset();
    static constexpr std::uint8_t kPunch[] = {'o', 'v'};
    if (socket_->send_to(kPunch, target)) {
      note(spdlog::level::debug, "punch", "wg-port punch sent");
    } else {
      note(spdlog::level::warn, "punch", "wg-port punch failed (non-fatal)");
    }
  }
  // A time-out 3 ms ahead is run now, one 6 ms ahead waits for a later drive.
  if (auto due = s.agent->poll_timeout(); due && now + kTimerSlack >= *due)
    s.agent->handle_timeout(now);
  send_transmits();
  // Events are polled before giving up, since a Connected may already be queued in the agent. That
  // poll can also end the session, which is why session_ is tested next rather than s, which would
  // then refer to a destroyed object.
  if (!s.connected && now >= s.created_at + kConnectDeadline) {
    poll_agent_events(now);
    if (!session_ || session_->connected) return;
    note(spdlog::level::info, "ICE agent timed out",
         "ICE agent did not connect in time; torn down for the next offer");
    teardown_session(false);
    return;
  }
  // Releases a relayed path that no direct one has displaced. A pair nominated 0.8 s after
  // creation is reported at the first drive from 2 s on. ready_endpoint is set only now, so from
  // here on losing the path is reported as well.
  if (s.pending_ready && now >= s.created_at + kRelayHoldDown) {
    auto held = std::move(*s.pending_ready);
    s.pending_ready.reset();
    s.ready_endpoint = held.endpoint;
    s.ready_relayed = held.relayed;
    outputs_.emplace_back(
        ice_output::Event{model::event::driver_event::IceReady{std::move(held.info)}});
  }
  poll_agent_events(now);
}

std::optional<IceInstant> IceAgentDriver::next_deadline() const {
  if (!session_) return std::nullopt;
  const auto& s = *session_;
  std::optional<IceInstant> at = s.agent->poll_timeout();
  auto take = [&at](IceInstant t) {
    if (!at || t < *at) at = t;
  };
  // The earliest possible instant stands for "at once": a packet already waiting must not be held
  // until the agent's next timer.
  if (s.agent->has_transmit()) take(IceInstant::min());
  if (socket_ && s.punch) take(s.punch->due);
  if (!s.connected) take(s.created_at + kConnectDeadline);
  if (s.pending_ready) take(s.created_at + kRelayHoldDown);
  return at;
}

bool IceAgentDriver::checking() const {
  return session_ && (!session_->connected || session_->agent->checks_pending());
}

// Picks the way out for each packet by its source address: a slot's relayed address goes through
// TURN, anything else through the shared socket. Requires a live session, which the caller has to
// check.
void IceAgentDriver::send_transmits() {
  auto& s = *session_;
  while (auto tx = s.agent->poll_transmit()) {
    const TurnSlotRef* slot = nullptr;
    for (const auto& t : s.turn_slots) {
      if (t.relayed && *t.relayed == tx->source) slot = &t;
    }
    if (slot) {
      // Such an address means something only on the sender's own host or link; sent through a
      // relay, it would be resolved on the server's side.
      if (is_non_routable(tx->destination.ip)) {
        note(spdlog::level::debug, "check not sent",
             "ICE check toward a non-routable address not relayed");
      } else if (config_.turn) {
        (void)config_.turn->send_check(config_.remote_key, slot->url_id, slot->generation,
                                       tx->destination, std::move(tx->bytes));
      }
      continue;
    }
    bool released = false;
    for (const auto& e : s.agent->local_candidates()) {
      // Catches a relayed source that no slot owns any more. The shared socket cannot send from
      // that address, so the check would leave with a different source than the pair it belongs
      // to.
      if (!e.discarded && e.candidate.kind == CandidateKind::Relayed &&
          e.candidate.address == tx->source) {
        released = true;
      }
    }
    if (released) {
      spdlog::debug("ICE check from a released relay candidate dropped");
      continue;
    }
    // A failed send is only logged; the agent's retransmissions give the check further tries.
    if (socket_ && !socket_->send_to(tx->bytes, tx->destination)) {
      spdlog::debug("ICE STUN send failed");
    }
  }
}

// Empties the agent's event queue first and acts on the result afterwards. Of several nominations
// in one batch only the last reportable one is announced, and the teardown comes last because it
// destroys the agent being polled.
void IceAgentDriver::poll_agent_events(IceInstant now) {
  if (!session_) return;
  auto& s = *session_;
  bool disconnected = false;
  bool lost = false;
  std::optional<model::event::IceReadyInfo> report;
  while (auto event = s.agent->poll_event()) {
    if (const auto* st = std::get_if<::ice::events::StateChanged>(&*event)) {
      note(spdlog::level::debug, "ICE state", "ICE connection state state={}",
           ::ice::to_string(st->state));
      if (st->state == ::ice::ConnectionState::Connected ||
          st->state == ::ice::ConnectionState::Completed) {
        s.connected = true;
      } else if (st->state == ::ice::ConnectionState::Disconnected) {
        disconnected = true;
        // Clearing connected here makes one loss produce one IceLost. A session that never
        // connected is still torn down, but without a report.
        if (s.connected) {
          s.connected = false;
          lost = true;
        }
      }
    } else if (std::holds_alternative<::ice::events::DiscoveredRecv>(*event)) {
      note(spdlog::level::debug, "ICE state", "ICE discovered recv");
    } else if (const auto* n = std::get_if<::ice::events::NominatedSend>(&*event)) {
      note(spdlog::level::debug, "ICE state", "ICE nominated pair");
      const auto local_kind = local_kind_of(*s.agent, n->source);
      const auto remote_kind = remote_kind_of(*s.agent, n->destination);
      s.nominated_local = n->source;
      s.nominated_remote = n->destination;
      s.nominated_local_kind = reported(local_kind);
      s.nominated_remote_kind = reported(remote_kind);
      const bool local_relayed = local_kind == CandidateKind::Relayed;
      // Each nomination replaces the punch left from the previous one, so it always aims at the
      // current pair. Port 0 is passed when the peer gave no listen port.
      s.punch = peer::socket::schedule_wg_punch(now, local_relayed, n->destination.ip,
                                                s.remote.wg_listen_port.value_or(0));
      const TurnSlotRef* slot = nullptr;
      for (const auto& t : s.turn_slots) {
        if (t.relayed && *t.relayed == n->source) slot = &t;
      }
      const std::optional<stun::SocketAddress> slot_relayed = slot ? slot->relayed : std::nullopt;
      // A renomination of the announced path is not reported again. The local relay address is
      // compared as well: the same remote endpoint reached first directly and then through a TURN
      // slot is a new path.
      if (s.ready_endpoint == n->destination && s.ready_relayed == slot_relayed) continue;
      // Without its slot, a relayed pair has no allocation to send through, so it is not offered
      // as ready.
      if (local_relayed && !slot) continue;
      model::event::IceReadyInfo info;
      // A relay at either end makes the path a relayed one, while local_turn below is filled only
      // when the relay is ours. With a remote relay we send straight to its address and need no
      // allocation.
      info.relayed = local_relayed || remote_kind == CandidateKind::Relayed;
      info.priority =
          info.relayed ? model::event::ConnPriority::IceTurn : model::event::ConnPriority::IceP2p;
      info.endpoint = n->destination;
      info.rosenpass_pub_key = s.remote.rosenpass_pub_key;
      info.rosenpass_addr = s.remote.rosenpass_addr;
      info.ice_session = s.session_id;
      if (slot)
        info.local_turn = model::event::TurnLocal{*slot->relayed, slot->url_id, slot->generation};
      // A relayed pair nominated in the first 2 s is held back to give a direct one time to win. A
      // later relayed nomination replaces the held one; a direct one at 1.3 s clears it and is
      // reported at once.
      if (info.relayed && now < s.created_at + kRelayHoldDown) {
        s.pending_ready = PendingReady{std::move(info), n->destination, slot_relayed};
      } else {
        s.pending_ready.reset();
        s.ready_endpoint = n->destination;
        s.ready_relayed = slot_relayed;
        report = std::move(info);
      }
    }
  }
  if (report)
    outputs_.emplace_back(ice_output::Event{model::event::driver_event::IceReady{*report}});
  // IceLost is queued after IceReady, so if both come from one batch the receiver ends with the
  // path down. The teardown that follows is told not to report it again.
  if (lost) outputs_.emplace_back(ice_output::Event{model::event::driver_event::IceLost{}});
  if (disconnected) teardown_session(false);
}

void IceAgentDriver::give_agent(const stun::Message& message, const stun::SocketAddress& source,
                                const stun::SocketAddress& destination, IceInstant now) {
  // The destination is the local address the message arrived on, local_base for the shared socket
  // or the relayed address for TURN, and lets the agent match it to the right local candidate. The
  // caller must have made sure a session exists.
  session_->agent->handle_stun(now, source, destination, message);
}

void IceAgentDriver::handle_shared_datagram(std::span<const std::uint8_t> bytes,
                                            const stun::SocketAddress& source, IceInstant now) {
  if (!session_ || !session_->local_base || !has_cookie(bytes)) return;
  auto message = stun::Message::parse(bytes);
  if (!message) {
    note(spdlog::level::debug, "malformed STUN", "STUN parse failed");
  } else {
    give_agent(*message, source, *session_->local_base, now);
  }
  poll_agent_events(now);
}

void IceAgentDriver::handle_shared_message(const stun::Message& message,
                                           const stun::SocketAddress& source, IceInstant now) {
  if (!session_ || !session_->local_base) return;
  give_agent(message, source, *session_->local_base, now);
  poll_agent_events(now);
}

// Also reads the socket itself, unlike drive_external. poll_socket takes whatever is queued and
// drops what is not STUN, so this suits only a socket with no other reader. The last poll turns
// what was just received into outputs.
void IceAgentDriver::drive(IceInstant now) {
  drive_external(now);
  poll_socket(now);
  poll_agent_events(now);
}

void IceAgentDriver::poll_socket(IceInstant now) {
  if (!socket_ || !session_ || !session_->local_base) return;
  std::array<std::uint8_t, 2048> buf;
  // At most 32 datagrams are taken per call, so a busy socket cannot keep the caller here; the
  // rest wait for the next drive.
  for (int i = 0; i < 32 && session_; ++i) {
    auto got = socket_->recv_from(buf);
    if (!got) {
      // These codes only mean that nothing is waiting and end the loop silently. Other errors are
      // logged and end it too.
      const auto e = got.error().code.value();
      if (e != EAGAIN && e != EWOULDBLOCK && e != ETIMEDOUT) spdlog::debug("ICE socket recv error");
      return;
    }
    const std::span<const std::uint8_t> bytes(buf.data(), got->len);
    if (!has_cookie(bytes)) continue;
    auto message = stun::Message::parse(bytes);
    if (!message) {
      // No source address: logs never show addresses.
      note(spdlog::level::debug, "malformed STUN", "STUN parse failed error={}",
           "malformed STUN message");
      continue;
    }
    give_agent(*message, got->source, *session_->local_base, now);
  }
}

void IceAgentDriver::on_turn_stun(model::TurnUrlId url, std::uint64_t generation,
                                  const stun::SocketAddress& from,
                                  std::span<const std::uint8_t> bytes, IceInstant now) {
  if (!session_) return;
  const TurnSlotRef* slot = nullptr;
  for (const auto& t : session_->turn_slots) {
    // The generation must match as well as the URL, so data from an earlier allocation on the same
    // server is ignored. A slot without a relayed address has no local end to give the agent.
    if (t.url_id == url && t.generation == generation && t.relayed) slot = &t;
  }
  if (!slot) return;
  auto message = stun::Message::parse(bytes);
  if (!message) {
    note(spdlog::level::debug, "malformed STUN", "relayed STUN parse failed");
  } else {
    give_agent(*message, from, *slot->relayed, now);
  }
  poll_agent_events(now);
}

void IceAgentDriver::on_turn_state(model::TurnUrlId url, std::uint64_t generation,
                                   const turn::TurnState& state, IceInstant now) {
  if (!session_) return;
  auto& s = *session_;
  auto it = std::find_if(s.turn_slots.begin(), s.turn_slots.end(), [&](const TurnSlotRef& t) {
    return t.url_id == url && t.generation == generation;
  });
  if (it == s.turn_slots.end()) return;
  using Kind = turn::TurnState::Kind;
  if (state.is(Kind::Ready)) {
    // A repeated Ready changes nothing, which keeps the candidate from being added and signalled
    // twice.
    if (it->relayed) return;
    it->relayed = state.relayed;
    auto candidate = ::ice::Candidate::relayed(state.relayed);
    // The slot keeps its relayed address even if it cannot serve as a candidate; an unspecified IP
    // or port 0 is just not offered to the peer.
    if (candidate.address.ip.is_unspecified() || candidate.address.port == 0) {
      spdlog::debug("relayed address is not a usable candidate");
    } else if (auto stored = s.agent->add_local_candidate(std::move(candidate))) {
      outputs_.emplace_back(
          ice_output::SignalCandidate{peer::tunnel::encode_peer_candidate(*stored)});
    }
  } else if (state.is(Kind::Closed) || state.is(Kind::Failed)) {
    // Copied because the erase invalidates the iterator. With the slot out of the list, a teardown
    // below will not close the same allocation a second time.
    const auto slot = *it;
    s.turn_slots.erase(it);
    if (config_.turn) config_.turn->close(config_.remote_key, slot.url_id, slot.generation);
    // Losing the relay under the nominated pair ends the session at once, with IceLost queued here
    // since the teardown is told not to report.
    if (slot.relayed && s.connected && s.nominated_local == slot.relayed) {
      outputs_.emplace_back(ice_output::Event{model::event::driver_event::IceLost{}});
      teardown_session(false);
      return;
    }
    // Checks over the lost relay can never succeed: fail its pairs now so the agent moves on to
    // the others, or gives the session up when none is left, instead of waiting out every
    // check's retransmissions.
    if (slot.relayed) s.agent->discard_local_candidate(*slot.relayed);
  }
  poll_agent_events(now);
}

std::optional<model::platform::PeerIceStats> IceAgentDriver::selected_pair_stats() const {
  if (!session_ || !session_->connected || !session_->nominated_local) return std::nullopt;
  model::platform::PeerIceStats stats;
  if (auto rtt = session_->agent->nominated_rtt()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rtt).count();
    // Whole milliseconds, rounded down: 0.4 ms is shown as 0. The clamp keeps a negative duration
    // from becoming a huge unsigned value.
    stats.last_rtt_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
  stats.local_endpoint = *session_->nominated_local;
  stats.remote_endpoint = session_->nominated_remote.value_or(stun::SocketAddress{});
  // Read again each time: a kind can become known after the nomination.
  const auto& agent = *session_->agent;
  const auto local = reported(local_kind_of(agent, *session_->nominated_local));
  const auto remote = session_->nominated_remote
                          ? reported(remote_kind_of(agent, *session_->nominated_remote))
                          : std::nullopt;
  // The kind recorded at nomination is the fallback for a candidate the agent has since discarded
  // or no longer lists.
  stats.local_candidate = local ? local : session_->nominated_local_kind;
  stats.remote_candidate = remote ? remote : session_->nominated_remote_kind;
  return stats;
}

}  // namespace orvane::virarov::peer::ice
