// Every TURN allocation of one connectivity session: slots per (peer, TURN URL), opener threads,
// the per-URL failure back-off, the service pass on the data-plane thread and WireGuard over
// TURN. Four locks, never two held at once: "turn started", "turn registry", "turn listener"
// and one "turn allocation" per allocation; no network I/O under "turn registry".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/peer/turn/turn_allocation.h"
#include "lib/async/named_mutex.h"

namespace orvane::virarov::peer::turn {

enum class TurnOpenRejected : std::uint8_t {
  NoServer,
  CapReached,
  BackingOff,
  StillResolving,
  ShutDown
};
std::string_view to_string(TurnOpenRejected r);

namespace turn_event {
struct State {
  std::string peer;
  model::TurnUrlId url_id;
  std::uint64_t generation = 0;
  TurnState state;
};
struct Stun {
  std::string peer;
  model::TurnUrlId url_id;
  std::uint64_t generation = 0;
  stun::SocketAddress from;
  std::vector<std::uint8_t> bytes;
};
}  // namespace turn_event
using TurnRegistryEvent = std::variant<turn_event::State, turn_event::Stun>;
// The peer id is never printed.
std::string log_form(const TurnRegistryEvent& event);

struct TurnWgDatagram {
  std::string peer;
  std::vector<std::uint8_t> payload;
  model::TurnUrlId url_id;
  std::uint64_t generation = 0;
};
std::string log_form(const TurnWgDatagram& d);

// What an ICE agent driver needs of the registry.
class TurnPort {
 public:
  virtual ~TurnPort() = default;
  virtual std::vector<model::TurnUrlId> url_ids() const = 0;
  virtual tl::expected<std::uint64_t, TurnOpenRejected> open(std::string_view peer,
                                                             model::TurnUrlId url,
                                                             TurnInstant now) = 0;
  virtual void close(std::string_view peer, model::TurnUrlId url, std::uint64_t generation) = 0;
  virtual bool send_check(std::string_view peer, model::TurnUrlId url, std::uint64_t generation,
                          const stun::SocketAddress& dest, std::vector<std::uint8_t> bytes) = 0;
};

class TurnRegistry final : public TurnPort {
 public:
  // Opener threads of every registry in the process that have not ended yet.
  static std::size_t openers_running();

  static constexpr std::size_t kMaxSlots = 8;
  static constexpr std::size_t kMaxQueued = 256;
  static constexpr std::size_t kMaxStunEvents = 256;
  static constexpr std::size_t kMaxWgInbound = 1024;
  static constexpr std::size_t kMaxChecks = 32;
  static constexpr std::size_t kMaxPermissions = 16;
  static constexpr std::size_t kMaxChannels = 16;
  static constexpr std::size_t kMaxReads = 16;

  TurnRegistry(std::vector<model::TurnServerConfig> servers, ProtectHook datagram_protect,
               ProtectHook stream_protect);
  ~TurnRegistry() override;

  std::vector<model::TurnUrlId> url_ids() const override;
  tl::expected<std::uint64_t, TurnOpenRejected> open(std::string_view peer, model::TurnUrlId url,
                                                     TurnInstant now) override;
  void close(std::string_view peer, model::TurnUrlId url, std::uint64_t generation) override;
  bool send_check(std::string_view peer, model::TurnUrlId url, std::uint64_t generation,
                  const stun::SocketAddress& dest, std::vector<std::uint8_t> bytes) override;
  bool request_permission(std::string_view peer, model::TurnUrlId url, std::uint64_t generation,
                          const stun::IpAddress& ip);

  void close_peer(std::string_view peer);
  void close_all();
  bool is_drained();
  void reset_backoff();

  // What the caller's own wait said of readiness_fd(): `Idle` spares the pass its readiness
  // check (no system call when nothing arrived), `Unknown` makes the pass check itself.
  enum class WireReadiness : std::uint8_t { Unknown, Ready, Idle };
  void service(TurnInstant now, std::span<std::uint8_t> scratch,
               WireReadiness hint = WireReadiness::Unknown);
  bool send_wg(std::string_view peer, model::TurnUrlId url, std::uint64_t generation,
               const stun::SocketAddress& dest, std::span<const std::uint8_t> payload,
               TurnInstant now);
  std::vector<TurnWgDatagram> drain_wg_inbound();
  std::vector<TurnRegistryEvent> drain_events();
  // Called (on the service pass's thread, no lock held) after events were queued for
  // drain_events, so their consumer need not poll for them.
  void set_event_listener(std::function<void()> listener);
  // When the service pass next has work of its own: an opener to start, an allocation to take
  // over or a queued check (now), an allocation's refresh, keepalive, retransmission or closing
  // step. Nothing when no allocation exists.
  std::optional<TurnInstant> next_service(TurnInstant now);
  // Readable when work was queued for the service pass (an open, a check, a permission, a
  // close); the data-plane loop waits on it beside the wires and empties it with take_kick.
  int kick_fd() const { return kick_->get(); }
  void take_kick();

  // Diagnostics for tests and status: the slots and closing allocations held now.
  std::size_t slot_count();
  std::size_t closing_count();
  std::optional<std::chrono::steady_clock::time_point> backoff_until(model::TurnUrlId url);
  // Becomes readable when any allocation's wire has input: the data-plane loop may include it in
  // its own wait.
  int readiness_fd() const { return readiness_.get(); }

 private:
  struct OwnedState {
    explicit OwnedState(TurnAllocation a) : alloc(std::move(a)) {}
    TurnAllocation alloc;
    std::deque<std::pair<stun::SocketAddress, std::vector<std::uint8_t>>> checks;
    std::optional<TurnInstant> next_poll;
    std::optional<TurnState> last_state;
    std::set<stun::IpAddress> permissions;
    std::set<stun::SocketAddress> channels;
  };
  using Owned = async::Mutex<OwnedState>;
  struct Exchange {
    std::vector<RelayedData> datagrams;
    std::optional<TurnState> state_change;
  };
  using Key = std::pair<std::string, model::TurnUrlId>;
  struct Pending {
    TurnInstant requested_at;
  };
  struct Opening {};
  struct Active {
    std::shared_ptr<Owned> owned;
  };
  struct Slot {
    std::variant<Pending, Opening, Active> phase;
    std::uint64_t generation = 0;
    bool wanted = true;
  };
  struct Backoff {
    TurnInstant until;
    std::uint32_t failures = 0;
  };
  struct Queued {
    std::string peer;
    model::TurnUrlId url_id;
    std::uint64_t generation = 0;
    std::variant<std::pair<stun::SocketAddress, std::vector<std::uint8_t>>, stun::IpAddress> item;
  };
  struct State {
    std::deque<Queued> queued;
    std::vector<std::shared_ptr<Owned>> closing;
    std::deque<TurnRegistryEvent> state_events;
    std::deque<TurnRegistryEvent> stun_events;
    std::deque<TurnWgDatagram> wg_inbound;
    std::map<Key, Slot> slots;
    std::map<model::TurnUrlId, Backoff> backoff;
    bool shut_down = false;
  };
  using Started = async::Mutex<std::vector<std::pair<Key, TurnAllocation>>>;

  const model::TurnServerConfig* server_for(model::TurnUrlId url) const;
  bool queue(Queued item);
  // `readable`: the readiness set says the wire has input (or ended); without it nothing is read.
  static Exchange exchange(OwnedState& o, TurnInstant now, std::span<std::uint8_t> scratch,
                           bool readable);
  void watch(const Owned& owned, int fd);
  static void queue_check(OwnedState& o, std::string_view peer, const stun::SocketAddress& dest,
                          std::vector<std::uint8_t> bytes, TurnInstant now);
  static void flush_checks(OwnedState& o, TurnInstant now);
  void apply_backoff(State& st, model::TurnUrlId url, const TurnState& state, TurnInstant now);
  bool spawn_opener(const Key& key, std::uint64_t generation, TurnInstant requested_at);

  std::vector<model::TurnServerConfig> servers_;
  ProtectHook datagram_protect_;
  ProtectHook stream_protect_;
  std::shared_ptr<Started> started_;
  // Readiness of every allocation's wire, so that a pass over idle allocations costs one wait in
  // all rather than one read attempt each. Closing a wire removes it from the set.
  Fd readiness_;
  // Shared with opener threads, which may outlive the registry.
  std::shared_ptr<Fd> kick_;
  void kick();
  async::Mutex<std::function<void()>> listener_{"turn listener"};
  async::Mutex<State> state_;
};
// "TurnRegistry { servers: <n>, .. }"
std::string log_form(const TurnRegistry& registry);

}  // namespace orvane::virarov::peer::turn
