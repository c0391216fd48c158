// One WireGuard session with one remote peer, as the data plane uses it: encapsulation,
// decapsulation, timers and handshakes over the engine, with a handshake rate limiter that
// belongs to this tunnel alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/peer/tunnel/error.h"
#include "lib/async/clock.h"
#include "lib/stun/address.h"
#include "lib/wireguard/keys.h"
#include "lib/wireguard/tunnel.h"

namespace orvane::virarov::peer::tunnel {

struct WireGuardTunnelParams {
  // Seconds; absent or 0 means no persistent keepalive.
  std::optional<std::uint16_t> persistent_keepalive;
  wg::PrivateKey static_private;
  wg::PublicKey peer_public{};
  std::uint32_t session_index = 0;
  std::optional<wg::Key> preshared_key;
  // The tunnel interface's MTU, which caps the padding of full-size packets; absent pads every
  // packet to a multiple of 16.
  std::optional<std::uint16_t> mtu;
};

struct DecapsulateOutcome {
  struct ToNetwork {
    std::vector<std::uint8_t> bytes;
  };
  struct ToTunnel {
    std::vector<std::uint8_t> bytes;  // an IPv4 or IPv6 packet
  };
  struct Nothing {};
  std::variant<ToNetwork, ToTunnel, Nothing> value;
};

class WireGuardTunnel {
 public:
  static constexpr std::uint64_t kHandshakeRateLimit = 100;

  static tl::expected<WireGuardTunnel, WireGuardErrorKind> create(
      WireGuardTunnelParams params,
      std::shared_ptr<const async::Clock> clock = async::SystemClock::shared());

  tl::expected<std::size_t, WireGuardErrorKind> encapsulate(std::span<const std::uint8_t> packet,
                                                            std::span<std::uint8_t> out);
  // Never queues: without a session the packet is dropped and the initiation comes out.
  tl::expected<std::size_t, WireGuardErrorKind> encapsulate_unbuffered(
      std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  // `source`, the address the datagram came from, keys the cookies the tunnel demands under
  // load, so that a cookie proves the sender's address; without it every sender shares one
  // cookie. A data plane that knows the address passes it.
  tl::expected<DecapsulateOutcome, WireGuardErrorKind> decapsulate(
      std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
      const std::optional<::stun::SocketAddress>& source = std::nullopt);
  // The same into `out` without copying: what was written there, and how many bytes. The
  // data path decrypts every packet into one reused buffer this way.
  struct Written {
    enum class Kind : std::uint8_t { Nothing, ToNetwork, ToTunnel };
    Kind kind = Kind::Nothing;
    std::size_t size = 0;
  };
  tl::expected<Written, WireGuardErrorKind> decapsulate_into(
      std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
      const std::optional<::stun::SocketAddress>& source = std::nullopt);
  // Releases one datagram the engine held back; nullopt when there is none.
  tl::expected<std::optional<std::size_t>, WireGuardErrorKind> drain_network(
      std::span<std::uint8_t> out);
  tl::expected<std::optional<std::size_t>, WireGuardErrorKind> update_timers(
      std::span<std::uint8_t> out);
  // How long until update_timers next has work (zero when it has now); nothing while no timer
  // runs.
  std::optional<async::Duration> time_to_next_timer() const;
  tl::expected<std::size_t, WireGuardErrorKind> force_handshake(std::span<std::uint8_t> out);

  std::optional<std::chrono::nanoseconds> time_since_last_handshake() const;
  bool handshake_completed() const { return time_since_last_handshake().has_value(); }
  // (transmitted bytes, received bytes)
  std::pair<std::uint64_t, std::uint64_t> link_stats() const;

 private:
  WireGuardTunnel(std::unique_ptr<wg::Tunnel> engine, std::shared_ptr<const async::Clock> clock)
      : engine_(std::move(engine)), clock_(std::move(clock)) {}
  wg::Now now() const { return {clock_->now(), clock_->wall_now()}; }

  std::unique_ptr<wg::Tunnel> engine_;
  std::shared_ptr<const async::Clock> clock_;
};

// A fresh static key pair from the secure random source.
wg::KeyPair generate_keypair();

}  // namespace orvane::virarov::peer::tunnel
