// The ICE side of one remote peer: a one-shot ICE session per offer/answer exchange, checks over
// the shared UDP socket or through TURN, and the translation of a nominated pair into IceReady.
// Called only from the command pump's task; it never reads the clock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/virarov/model/events/peer_records.h"
#include "core/virarov/model/platform/records.h"
#include "core/virarov/peer/socket/shared_udp_socket.h"
#include "core/virarov/peer/turn/turn_registry.h"
#include "lib/ice/agent.h"
#include "lib/log/line_limiter.h"

namespace orvane::virarov::peer::ice {

using IceInstant = std::chrono::steady_clock::time_point;

struct IceDriverConfig {
  std::string local_key;
  std::string remote_key;
  bool local_relay_capable = false;
  stun::SocketAddress bind_addr;
  std::vector<stun::SocketAddress> gather_hosts;
  std::optional<peer::socket::MappedAddress> gather_srflx;
  std::shared_ptr<turn::TurnPort> turn;
  bool force_relay = false;
  peer::socket::ProtectHook protect;
};
// Keys and the bind address print "[redacted]", lists as counts, the hook not at all.
std::string log_form(const IceDriverConfig& config);

enum class CandidateTypeSet : std::uint8_t { P2p, Full, RelayOnly };
std::string_view to_string(CandidateTypeSet policy);

enum class IceRole : std::uint8_t { Controlling, Controlled };
std::string_view to_string(IceRole role);

namespace ice_output {
struct Event {
  model::event::PeerDriverEvent event;
};
struct SignalCandidate {
  std::string candidate;
};
struct LocalCredentials {
  model::event::IceCredentials credentials;
};
}  // namespace ice_output
using IceDriverOutput =
    std::variant<ice_output::Event, ice_output::SignalCandidate, ice_output::LocalCredentials>;
// "Event(...)", "SignalCandidate { .. }", "LocalCredentials(...)": no candidate or secret shows.
std::string log_form(const IceDriverOutput& output);

struct TurnSlotRef {
  std::optional<stun::SocketAddress> relayed;
  model::TurnUrlId url_id;
  std::uint64_t generation = 0;
};

class IceAgentDriver {
 public:
  static constexpr auto kRelayHoldDown = std::chrono::seconds(2);
  // A session that has not connected by then is given up. Only a teardown makes room for the
  // next offer or answer, so a session whose remote candidates were lost (the rendezvous was
  // away, a sink was full) would otherwise hold the peer for good and every retry would be
  // skipped. Generous beside the checks' own time-outs (7.5 s for a pair without a reply).
  static constexpr auto kConnectDeadline = std::chrono::seconds(20);
  // Checks, retransmissions and consent requests due within this much of a drive are sent in
  // it: the paced checks and the retransmissions of earlier ones drift a few ms apart, and each
  // would otherwise take a wake-up of its own. Small beside Ta (50 ms) and the first RTO.
  static constexpr auto kTimerSlack = std::chrono::milliseconds(5);

  IceAgentDriver(IceDriverConfig config, model::event::IceCredentials credentials,
                 std::shared_ptr<peer::socket::SharedUdpSocket> shared_socket = nullptr);

  // Starts a session for a remote offer or answer. With a live session, one carrying the same
  // remote credentials is ignored; new remote credentials (the peer started over) replace it,
  // reporting IceLost first when it had a ready path.
  void start_session(model::event::IceCredentials local, model::event::OfferAnswer offer,
                     IceInstant now);
  void on_accepted_remote(model::event::OfferAnswer offer, IceInstant now);
  void install_fixed_session(model::event::IceCredentials local, model::event::OfferAnswer offer,
                             IceInstant now) {
    start_session(std::move(local), std::move(offer), now);
  }
  std::optional<model::event::IceCredentials> local_credentials() const;
  void set_shared_socket(std::shared_ptr<peer::socket::SharedUdpSocket> socket);
  void migrate_shared_socket(std::shared_ptr<peer::socket::SharedUdpSocket> socket);
  // Replaces the gather plan used by the next session (the network changed).
  void set_gather_plan(peer::socket::LocalGatherPlan plan);
  void on_remote_candidate(std::string_view text);
  void teardown_session(bool emit_lost);
  void close_agent() { teardown_session(false); }

  void drive_external(IceInstant now);
  // When drive_external next has work: the agent's own time-out, a transmit waiting to go, the
  // port punch, the relay hold-down and the connect deadline. Nothing without a session.
  std::optional<IceInstant> next_deadline() const;
  // The session is still checking (not connected, or checks remain), so its caller paces it.
  bool checking() const;
  void drive(IceInstant now);
  void handle_shared_datagram(std::span<const std::uint8_t> bytes,
                              const stun::SocketAddress& source, IceInstant now);
  // The same for a message parsed once and routed by an ::ice::Demux to this driver's agent.
  void handle_shared_message(const stun::Message& message, const stun::SocketAddress& source,
                             IceInstant now);
  void on_turn_stun(model::TurnUrlId url, std::uint64_t generation, const stun::SocketAddress& from,
                    std::span<const std::uint8_t> bytes, IceInstant now);
  void on_turn_state(model::TurnUrlId url, std::uint64_t generation, const turn::TurnState& state,
                     IceInstant now);
  std::optional<model::platform::PeerIceStats> selected_pair_stats() const;

  std::vector<IceDriverOutput> drain_outputs();
  const std::deque<IceDriverOutput>& outputs() const { return outputs_; }

  // For a demultiplexer: the live agent, or null.
  ::ice::Agent* agent();
  bool has_session() const { return session_.has_value(); }
  std::optional<std::uint64_t> session_id() const;
  std::optional<CandidateTypeSet> policy() const;
  std::optional<IceRole> role() const;
  const std::vector<TurnSlotRef>* turn_slots() const;
  const std::shared_ptr<peer::socket::SharedUdpSocket>& shared_socket() const { return socket_; }
  const IceDriverConfig& config() const { return config_; }
  const model::event::IceCredentials& ice_credentials() const { return ice_credentials_; }

 private:
  struct PendingReady {
    model::event::IceReadyInfo info;
    stun::SocketAddress endpoint;
    std::optional<stun::SocketAddress> relayed;
  };
  struct LiveSession {
    std::unique_ptr<::ice::Agent> agent;
    model::event::OfferAnswer remote;
    std::vector<TurnSlotRef> turn_slots;
    IceInstant created_at;
    std::optional<PendingReady> pending_ready;
    std::optional<peer::socket::WgPunch> punch;
    std::optional<stun::SocketAddress> ready_endpoint;
    std::optional<stun::SocketAddress> ready_relayed;
    std::optional<stun::SocketAddress> local_base;
    std::uint64_t session_id = 0;
    std::optional<stun::SocketAddress> nominated_local;
    std::optional<stun::SocketAddress> nominated_remote;
    std::optional<model::platform::IceCandidateKind> nominated_local_kind;
    std::optional<model::platform::IceCandidateKind> nominated_remote_kind;
    bool connected = false;
    CandidateTypeSet policy = CandidateTypeSet::Full;
    IceRole role = IceRole::Controlled;
  };

  void poll_agent_events(IceInstant now);
  void send_transmits();
  void poll_socket(IceInstant now);
  void give_agent(const stun::Message& message, const stun::SocketAddress& source,
                  const stun::SocketAddress& destination, IceInstant now);
  // A note caused by what the remote peer sends (its offers, candidates, datagrams): limited
  // per peer and kind, so that a peer cannot flood the log.
  template <typename... Args>
  void note(spdlog::level::level_enum level, std::string_view kind,
            fmt::format_string<Args...> format, Args&&... args) const {
    logging::remote_note(level, logging::hidden(config_.remote_key), kind, format,
                         std::forward<Args>(args)...);
  }

  std::optional<LiveSession> session_;
  IceDriverConfig config_;
  std::deque<IceDriverOutput> outputs_;
  std::shared_ptr<peer::socket::SharedUdpSocket> socket_;
  std::uint64_t next_session_ = 1;
  model::event::IceCredentials ice_credentials_;
};

// Non-routable destinations are never relayed: loopback, link-local, multicast, unspecified and
// broadcast.
bool is_non_routable(const stun::IpAddress& ip);

}  // namespace orvane::virarov::peer::ice
