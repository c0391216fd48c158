// One peer's protocol state: handshakes, transport sessions, timers and the packets waiting
// for a session. Sans-IO: the caller hands in bytes, a time and a buffer, and sends or writes
// what comes back. Not thread-safe; the caller serialises access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/async/clock.h"
#include "lib/wireguard/aead.h"
#include "lib/wireguard/cookie.h"
#include "lib/wireguard/error.h"
#include "lib/wireguard/handshake.h"
#include "lib/wireguard/keys.h"
#include "lib/wireguard/replay_window.h"

namespace wg {

// The caller's view of time: the steady clock drives every timer; the wall clock only feeds
// the handshake's timestamp.
struct Now {
  async::SteadyTime steady;
  async::WallTime wall;
};

struct TunnelConfig {
  PrivateKey private_key;
  PublicKey peer_public{};
  std::optional<Key> preshared;
  // Seconds; absent or 0 means no persistent keepalive.
  std::optional<std::uint16_t> persistent_keepalive;
  // The caller's number for this peer, for its own records. Session indices do not derive from
  // it: they are drawn at random, unique among this tunnel's live sessions and handshakes, so a
  // peer or an observer cannot predict them.
  std::uint32_t index = 0;
  // Draws session indices; absent means the secure random source. Tests inject repeats.
  std::function<std::uint32_t()> index_source;
  // Handshake counting and cookies. Required.
  std::shared_ptr<RateLimiter> rate_limiter;
  // The tunnel interface's MTU. Padding never takes a packet that fits it beyond it, so a
  // full-size packet keeps the datagram size the underlay was planned for (1420 + 80 = 1500
  // over IPv6). Absent: always pad to a multiple of 16.
  std::optional<std::uint16_t> mtu;
};

struct Result {
  enum class Kind { Done, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6, Err };
  Kind kind = Kind::Done;
  std::size_t size = 0;  // bytes written to the output buffer
  Error error = Error::InvalidPacket;

  static Result done() { return {}; }
  static Result network(std::size_t n) { return {Kind::WriteToNetwork, n, {}}; }
  static Result fail(Error e) { return {Kind::Err, 0, e}; }
};

struct TunnelStats {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
};

class Tunnel {
 public:
  static constexpr std::size_t kMaxQueued = 256;

  explicit Tunnel(TunnelConfig config);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Encrypts an IP packet for the peer. Without a usable session the packet is queued and a
  // handshake initiation comes out (unless one is already in flight). An empty packet is a
  // keepalive.
  Result encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                     const Now& now);
  // Handles one datagram from the peer. `source` is the sender's address in any stable byte
  // form (it keys the cookie), possibly empty. An empty datagram releases one queued packet.
  Result decapsulate(std::span<const std::uint8_t> source, std::span<const std::uint8_t> datagram,
                     std::span<std::uint8_t> out, const Now& now);
  // Runs the timers; at most one datagram comes out per call.
  Result update_timers(std::span<std::uint8_t> out, const Now& now);
  // When update_timers next has something to do (now when it already has); nothing while no
  // timer runs. A caller that sleeps until then misses no timer.
  std::optional<async::SteadyTime> next_timer(const Now& now) const;
  // A new initiation; without force_resend nothing comes out while one is in flight.
  Result format_handshake_initiation(std::span<std::uint8_t> out, bool force_resend,
                                     const Now& now);

  std::optional<async::Duration> time_since_last_handshake(const Now& now) const;
  TunnelStats stats() const { return stats_; }
  bool has_session() const { return current_ != nullptr; }
  // True when encapsulate would encrypt now rather than queue.
  bool can_send(const Now& now) const;
  std::size_t queued() const { return queue_.size(); }

 private:
  struct Session;

  Result handle_initiation(std::span<const std::uint8_t> source, std::span<const std::uint8_t> msg,
                           std::span<std::uint8_t> out, const Now& now);
  Result handle_response(std::span<const std::uint8_t> source, std::span<const std::uint8_t> msg,
                         std::span<std::uint8_t> out, const Now& now);
  Result handle_cookie(std::span<const std::uint8_t> msg, const Now& now);
  Result handle_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> out,
                     const Now& now);
  // MAC1, load and cookie checks shared by initiation and response; a result means "stop".
  std::optional<Result> screen_handshake(std::span<const std::uint8_t> source,
                                         std::span<const std::uint8_t> msg,
                                         std::span<std::uint8_t> out, const Now& now);

  Result seal(Session& session, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
              const Now& now);
  Session* usable_current(const Now& now);
  Session* find_session(std::uint32_t local_index);
  Result start_handshake(std::span<std::uint8_t> out, const Now& now);
  Result release_queued(std::span<std::uint8_t> out, const Now& now);
  std::uint32_t next_local_index();
  bool index_in_use(std::uint32_t index) const;
  void install_session(std::unique_ptr<Session> session, const Now& now);
  void expire_everything();
  void after_send(bool data, const Now& now);
  void after_receive(bool data, const Now& now);

  std::optional<std::chrono::seconds> persistent_keepalive_;
  std::optional<std::size_t> mtu_;
  std::function<std::uint32_t()> index_source_;
  std::shared_ptr<RateLimiter> limiter_;
  Handshake handshake_;
  CookieJar cookies_;

  std::unique_ptr<Session> current_;
  std::unique_ptr<Session> previous_;
  std::unique_ptr<Session> next_;  // responder side, until the initiator's first packet
  std::deque<std::vector<std::uint8_t>> queue_;

  std::optional<async::SteadyTime> attempt_started_;
  std::optional<async::SteadyTime> retry_at_;
  std::optional<async::SteadyTime> keepalive_at_;
  std::optional<async::SteadyTime> new_handshake_at_;
  std::optional<async::SteadyTime> last_traversal_;
  std::optional<async::SteadyTime> last_handshake_;
  std::optional<async::SteadyTime> last_derived_;
  bool want_handshake_ = false;
  // A peer under load answers our response with a cookie too.
  std::optional<std::uint32_t> last_response_index_;
  TunnelStats stats_;
};

}  // namespace wg
