// One relayed transport address on one TURN server: a synchronous state machine that owns its
// wire and its TURN engine, never waits and never reads the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/model/turn_uri/turn_server_config.h"
#include "core/virarov/peer/turn/turn_wire.h"
#include "lib/turn/client.h"

namespace orvane::virarov::peer::turn {

using TurnInstant = std::chrono::steady_clock::time_point;

struct TurnState {
  enum class Kind : std::uint8_t { Connecting, Allocating, Ready, Closing, Closed, Failed };
  Kind kind = Kind::Allocating;
  stun::SocketAddress relayed;                           // Ready
  std::uint64_t generation = 0;                          // Ready
  TurnFailure failure = TurnFailure::AuthOrUnreachable;  // Failed

  static TurnState of(Kind k) { return TurnState{k}; }
  static TurnState ready(stun::SocketAddress relayed, std::uint64_t generation) {
    return TurnState{Kind::Ready, relayed, generation};
  }
  static TurnState failed(TurnFailure f) { return TurnState{Kind::Failed, {}, 0, f}; }
  bool is(Kind k) const { return kind == k; }
  friend bool operator==(const TurnState& a, const TurnState& b);
};
// "Connecting", "Ready { generation: 3, .. }", "Failed(Expired)".
std::string log_form(const TurnState& state);

struct RelayedData {
  std::vector<std::uint8_t> payload;
  stun::SocketAddress peer;
};
std::string log_form(const RelayedData& data);

enum class TurnSendError : std::uint8_t { NotReady, PermissionPending };
std::string_view to_string(TurnSendError error);
struct TurnNotReady {};
inline constexpr std::string_view kTurnNotReadyText = "TURN allocation is not ready";

// Process-wide; the first draw gives 1 and no draw gives 0 or repeats.
std::uint64_t next_turn_generation();

class TurnAllocation {
 public:
  static constexpr auto kConnectTimeout = std::chrono::seconds(10);
  static constexpr auto kCloseTimeout = std::chrono::seconds(5);
  static constexpr auto kKeepalive = std::chrono::seconds(20);
  static constexpr auto kKeepaliveAfterData = std::chrono::seconds(30);

  static TurnAllocation start(const model::TurnServerConfig& config, const ProtectHook& protect,
                              TurnInstant now);
  // Never fails as a call: a failed start is an allocation in Failed(..) without a wire.
  static TurnAllocation start_with_generation(const model::TurnServerConfig& config,
                                              std::uint64_t generation, const ProtectHook& protect,
                                              TurnInstant now);
  TurnAllocation(TurnAllocation&&) noexcept = default;
  TurnAllocation& operator=(TurnAllocation&&) noexcept = default;
  ~TurnAllocation();

  struct PollResult {
    std::optional<TurnState> changed;
    std::optional<TurnInstant> wake;
  };
  PollResult poll(TurnInstant now);
  std::optional<TurnInstant> drive(TurnInstant now);
  tl::expected<void, TurnSendError> send(const stun::SocketAddress& peer,
                                         std::span<const std::uint8_t> data, TurnInstant now);
  tl::expected<bool, TurnNotReady> request_permission(const stun::IpAddress& peer, TurnInstant now);
  tl::expected<void, TurnNotReady> bind_channel(const stun::SocketAddress& peer, TurnInstant now);
  void flush(TurnInstant now);
  void begin_close(TurnInstant now);
  void fault(bool tls_verify);
  void keepalive(TurnInstant now);
  void apply_events(std::optional<std::uint16_t> allocate_error);

  // Undoes the wire's framing and encryption and hands each message to the engine; returns what
  // peers sent through the relay, in arrival order.
  std::vector<RelayedData> handle_inbound(std::span<const std::uint8_t> bytes,
                                          const stun::SocketAddress& source, TurnInstant now);
  void handle_stream_closed();

  const TurnState& state() const { return state_; }
  bool has_wire() const { return live_.has_value(); }
  // The wire's descriptor, or -1 without one.
  int fd() const { return live_ ? wire_fd(live_->wire) : -1; }
  bool is_stream() const;
  // A stream still connecting, or holding unwritten bytes.
  bool stream_busy() const;
  // For the registry's read step: the stream wire, or null.
  StreamWire* stream_wire();
  DtlsWire* dtls_wire();
  std::uint64_t generation() const { return generation_; }
  model::TurnUrlId url_id() const { return url_id_; }
  // Closes the wire gracefully and releases it (an orphan whose lock could not be handed back).
  void close_now();

 private:
  struct Live {
    ::turn::Client client;
    Wire wire;
    stun::SocketAddress local_addr;
  };
  TurnAllocation(const model::TurnServerConfig& config, std::uint64_t generation, TurnInstant now);

  ::turn::Time engine_time(TurnInstant now) const;
  TurnInstant from_engine(::turn::Time t) const;
  void release(bool graceful);
  void set_failed(TurnFailure f);
  bool wire_send(const stun::SocketAddress& dest, std::vector<std::uint8_t> bytes, bool control);
  std::optional<TurnInstant> drive_connecting(TurnInstant now, bool& done);

  std::optional<Live> live_;
  TurnInstant created_at_;
  TurnInstant last_send_;
  std::optional<TurnInstant> connect_deadline_;
  std::optional<TurnInstant> close_deadline_;
  std::optional<TurnInstant> last_data_;
  stun::SocketAddress server_;
  TurnState state_ = TurnState::of(TurnState::Kind::Allocating);
  std::optional<TurnState> reported_;
  model::TurnUrlId url_id_;
  std::uint64_t generation_ = 0;
  std::vector<::turn::PeerData> peer_scratch_;
};
// "TurnAllocation { .. }"
std::string log_form(const TurnAllocation&);

}  // namespace orvane::virarov::peer::turn
