/*
 * Runs one peer's WireGuard engine for the data plane. Each packet operation reads the time from
 * the tunnel's clock, lets the engine write into the caller's buffer, and turns the engine's
 * result into a byte count, an empty value or an error. Two helpers translate results bound for
 * the network; decapsulation has its own mapping, because its output may also be a decrypted
 * packet for the local side. Session state lives in the engine, so these methods remember nothing
 * between calls.
 */
#include "core/virarov/peer/tunnel/wireguard_tunnel.h"

#include <array>
#include <cstring>

#include "lib/wireguard/cookie.h"
#include "lib/wireguard/messages.h"

namespace orvane::virarov::peer::tunnel {
namespace {

using Kind = wg::Result::Kind;

// For operations whose caller expects a datagram: a result that is neither network output nor an
// error becomes no_packet, so a returned size always means there are bytes to send.
tl::expected<std::size_t, WireGuardErrorKind> written_or_error(const wg::Result& r) {
  if (r.kind == Kind::WriteToNetwork) return r.size;
  if (r.kind == Kind::Err) return tl::unexpected(WireGuardErrorKind::protocol(r.error));
  return tl::unexpected(WireGuardErrorKind::no_packet());
}

// The lenient counterpart, for calls where having nothing to send is normal: that case becomes
// nullopt and only a real engine error is reported as one.
tl::expected<std::optional<std::size_t>, WireGuardErrorKind> optional_written(const wg::Result& r) {
  if (r.kind == Kind::WriteToNetwork) return r.size;
  if (r.kind == Kind::Err) return tl::unexpected(WireGuardErrorKind::protocol(r.error));
  return std::nullopt;
}

}  // namespace

tl::expected<WireGuardTunnel, WireGuardErrorKind> WireGuardTunnel::create(
    WireGuardTunnelParams params, std::shared_ptr<const async::Clock> clock) {
  wg::TunnelConfig config;
  // Handshake messages are authenticated against the receiver's public key, so the limiter gets
  // our own key, derived from the private one, and not the peer's.
  config.rate_limiter = std::make_shared<wg::RateLimiter>(wg::public_key_of(params.static_private),
                                                          kHandshakeRateLimit);
  config.private_key = params.static_private;
  config.peer_public = params.peer_public;
  config.preshared = std::move(params.preshared_key);
  // Zero is filtered out here, so the engine sees one form of "no keepalive": the absent value.
  if (params.persistent_keepalive && *params.persistent_keepalive != 0)
    config.persistent_keepalive = params.persistent_keepalive;
  config.index = params.session_index;
  config.mtu = params.mtu;
  return WireGuardTunnel(std::make_unique<wg::Tunnel>(std::move(config)), std::move(clock));
}

tl::expected<std::size_t, WireGuardErrorKind> WireGuardTunnel::encapsulate(
    std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  return written_or_error(engine_->encapsulate(packet, out, now()));
}

tl::expected<std::size_t, WireGuardErrorKind> WireGuardTunnel::encapsulate_unbuffered(
    std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  // One time reading serves every step, so can_send() and the encryption that follows judge the
  // session at the same instant.
  const wg::Now t = now();
  // With a session and room for it, the probe would be a 32-byte transport message; encrypting
  // it only to overwrite it costs an AEAD per packet, so go straight to the packet.
  if (!packet.empty() && out.size() >= wg::kKeepaliveLen && engine_->can_send(t))
    return written_or_error(engine_->encapsulate(packet, out, t));

  // An empty packet makes the engine show what it can send now: a keepalive if there is a session,
  // otherwise possibly a handshake initiation. The real packet is not handed over yet, so the
  // engine cannot queue it.
  const wg::Result probe = engine_->encapsulate({}, out, t);
  if (probe.kind != Kind::WriteToNetwork) return written_or_error(probe);
  // Length alone does not identify a keepalive, so the message type is checked too; the test for 4
  // bytes has to come before the type is read.
  const bool keepalive = probe.size == wg::kKeepaliveLen && out.size() >= 4 &&
                         wg::load_le32(out.data()) == wg::kTypeData;
  // The second call overwrites the keepalive in the same buffer. If the probe was something else,
  // it is returned below and the packet is dropped; an empty packet gets its keepalive as it is.
  if (keepalive && !packet.empty()) return written_or_error(engine_->encapsulate(packet, out, t));
  return probe.size;
}

tl::expected<WireGuardTunnel::Written, WireGuardErrorKind> WireGuardTunnel::decapsulate_into(
    std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
    const std::optional<::stun::SocketAddress>& source) {
  // The address bytes, then the port in network order: one stable form per sender.
  std::array<std::uint8_t, 18> from{};
  std::size_t from_len = 0;
  if (source) {
    std::memcpy(from.data(), source->ip.data(), source->ip.size());
    from_len = source->ip.size();
    // High byte first: port 51820 is 0xCA6C and is stored as 0xCA, 0x6C. The array has room for 16
    // address bytes and these two. Without a source the length stays 0 and the engine gets an
    // empty span.
    from[from_len++] = std::uint8_t(source->port >> 8);
    from[from_len++] = std::uint8_t(source->port);
  }
  const wg::Result r = engine_->decapsulate({from.data(), from_len}, datagram, out, now());
  switch (r.kind) {
    case Kind::WriteToNetwork:
      return Written{Written::Kind::ToNetwork, r.size};
    case Kind::WriteToTunnelV4:
    case Kind::WriteToTunnelV6:
      return Written{Written::Kind::ToTunnel, r.size};
    case Kind::Err:
      return tl::unexpected(WireGuardErrorKind::protocol(r.error));
    case Kind::Done:
      break;
  }
  return Written{};
}

tl::expected<DecapsulateOutcome, WireGuardErrorKind> WireGuardTunnel::decapsulate(
    std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out,
    const std::optional<::stun::SocketAddress>& source) {
  const auto written = decapsulate_into(datagram, out, source);
  if (!written) return tl::unexpected(written.error());
  // Only the bytes written are copied, not the whole buffer; for Nothing the size is 0 and the
  // vector stays empty.
  std::vector<std::uint8_t> bytes(out.begin(), out.begin() + std::ptrdiff_t(written->size));
  switch (written->kind) {
    case Written::Kind::ToNetwork:
      return DecapsulateOutcome{DecapsulateOutcome::ToNetwork{std::move(bytes)}};
    case Written::Kind::ToTunnel:
      return DecapsulateOutcome{DecapsulateOutcome::ToTunnel{std::move(bytes)}};
    case Written::Kind::Nothing:
      break;
  }
  return DecapsulateOutcome{DecapsulateOutcome::Nothing{}};
}

tl::expected<std::optional<std::size_t>, WireGuardErrorKind> WireGuardTunnel::drain_network(
    std::span<std::uint8_t> out) {
  // An empty datagram asks the engine for held-back output instead of decrypting anything. Each
  // call yields at most one datagram, so a caller repeats it until it gets nullopt.
  return optional_written(engine_->decapsulate({}, {}, out, now()));
}

tl::expected<std::optional<std::size_t>, WireGuardErrorKind> WireGuardTunnel::update_timers(
    std::span<std::uint8_t> out) {
  return optional_written(engine_->update_timers(out, now()));
}

std::optional<async::Duration> WireGuardTunnel::time_to_next_timer() const {
  const wg::Now t = now();
  const auto at = engine_->next_timer(t);
  if (!at) return std::nullopt;
  // An overdue timer gives zero, never a negative wait: due 2 s ahead returns 2 s, due 2 s ago
  // returns 0.
  return *at > t.steady ? *at - t.steady : async::Duration::zero();
}

tl::expected<std::size_t, WireGuardErrorKind> WireGuardTunnel::force_handshake(
    std::span<std::uint8_t> out) {
  return written_or_error(engine_->format_handshake_initiation(out, true, now()));
}

std::optional<std::chrono::nanoseconds> WireGuardTunnel::time_since_last_handshake() const {
  // handshake_completed() only tests whether this has a value, so the empty result must keep
  // meaning that there has been no handshake.
  const auto d = engine_->time_since_last_handshake(now());
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*d);
}

std::pair<std::uint64_t, std::uint64_t> WireGuardTunnel::link_stats() const {
  const wg::TunnelStats s = engine_->stats();
  // Both halves have the same type, so the compiler would not notice a swap: transmitted comes
  // first.
  return {s.tx_bytes, s.rx_bytes};
}

wg::KeyPair generate_keypair() {
  return wg::generate_keypair();
}

}  // namespace orvane::virarov::peer::tunnel
