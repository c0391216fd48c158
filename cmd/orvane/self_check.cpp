/*
 * Exercises envelope encryption, a WireGuard tunnel and STUN message coding inside one process,
 * without opening a socket. Each check makes its own random keys or transaction id, returns a
 * verdict and leaves in `detail` either the reason it stopped or a short account of what it did.
 * The checks share no state, so their order in the table decides only the order of the printed
 * lines. The tunnel check plays both peers itself, passing the bytes one produces straight to the
 * other.
 */
#include "cmd/orvane/self_check.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/encryption/keys.h"
#include "core/encryption/sealed_box.h"
#include "core/virarov/peer/tunnel/wireguard_tunnel.h"
#include "lib/stun/builder.h"
#include "lib/stun/crypto.h"
#include "lib/stun/message.h"

namespace orvane::cmd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A minimal IPv4/UDP packet from 100.64.0.1 to 100.64.0.2 with a correct header checksum.
Bytes ipv4_udp_packet(std::string_view payload) {
  // IPv4 header of 20 bytes, UDP header of 8, then the payload. The 24-character text used below
  // gives 52, stored high byte first as 0x00 0x34.
  const std::size_t total = 20 + 8 + payload.size();
  Bytes p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t src[] = {100, 64, 0, 1}, dst[] = {100, 64, 0, 2};
  std::copy(std::begin(src), std::end(src), p.begin() + 12);
  std::copy(std::begin(dst), std::end(dst), p.begin() + 16);
  // The checksum bytes are still zero here, as the sum requires, so every other header field must
  // be set before this. For the 52-byte packet the words add up to 0x14dc8; folding the carry
  // gives 0x4dc9, and its complement 0xb236 is stored as 0xb2 0x36.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[20] = 0xc3;  // source port 50000
  p[21] = 0x50;
  p[22] = 0x14;  // destination port 5353
  p[23] = 0xe9;
  // The UDP length counts its own header: 8 + 24 = 32 for that text. The UDP checksum after it
  // stays zero, which over IPv4 means none was computed.
  p[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<std::uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

bool check_sealed_box(std::string& detail) {
  const auto device = encryption::PrivateKey::generate();
  const auto server = encryption::PrivateKey::generate();
  const std::string_view message = "login request";
  const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(message.data()),
                                            message.size());
  // Sealing takes the recipient's public key and the sender's private key; opening takes the
  // sender's public key and the recipient's private key.
  auto sealed = encryption::encrypt(plain, server.public_key(), device);
  // The comma expression stores the reason first and then returns false; the other failure exits
  // here use the same form.
  if (!sealed) return detail = "sealing failed", false;
  auto opened = encryption::decrypt(*sealed, device.public_key(), server);
  if (!opened) return detail = "opening failed", false;
  if (!secret::equal(opened->span(), plain)) return detail = "opened text differs", false;
  (*sealed)[sealed->size() - 1] ^= 1;
  // One flipped bit in the last byte must make opening fail. The envelope is changed in place, so
  // this has to follow the successful opening above.
  if (encryption::decrypt(*sealed, device.public_key(), server))
    return detail = "a tampered envelope opened", false;
  detail = "device key " + device.public_key().to_base64().substr(0, 8) + "..., " +
           std::to_string(sealed->size()) + "-byte envelope sealed, opened, tamper refused";
  return true;
}

bool check_wireguard(std::string& detail) {
  auto a_keys = virarov::peer::tunnel::generate_keypair();
  auto b_keys = virarov::peer::tunnel::generate_keypair();
  virarov::peer::tunnel::WireGuardTunnelParams a_params{std::nullopt, a_keys.private_key,
                                                        b_keys.public_key, 1, std::nullopt};
  virarov::peer::tunnel::WireGuardTunnelParams b_params{std::nullopt, b_keys.private_key,
                                                        a_keys.public_key, 2, std::nullopt};
  // Each end holds its own private key and the other's public key, so neither needs anything from
  // outside to recognise its peer.
  auto a = virarov::peer::tunnel::WireGuardTunnel::create(std::move(a_params));
  auto b = virarov::peer::tunnel::WireGuardTunnel::create(std::move(b_params));
  if (!a || !b) return detail = "tunnel creation failed", false;

  const Bytes packet = ipv4_udp_packet("hello through the tunnel");
  std::array<std::uint8_t, 2048> out_a{}, out_b{};
  // No session yet: the packet waits and the initiation goes out.
  auto init = a->encapsulate(packet, out_a);
  // A length of zero would mean there is nothing to send, so it counts as a failure just as an
  // error does.
  if (!init || *init == 0) return detail = "no handshake initiation", false;
  auto response = b->decapsulate(std::span(out_a.data(), *init), out_b);
  if (!response) return detail = "initiation refused: " + response.error().to_string(), false;
  auto* to_net =
      std::get_if<virarov::peer::tunnel::DecapsulateOutcome::ToNetwork>(&response->value);
  if (!to_net) return detail = "no handshake response", false;
  // The response gets its own vector, independent of the outcome object it came from.
  const Bytes response_bytes = to_net->bytes;
  auto done = a->decapsulate(response_bytes, out_a);
  if (!done) return detail = "response refused: " + done.error().to_string(), false;
  // The waiting packet is released once the session exists.
  Bytes data;
  if (auto* n = std::get_if<virarov::peer::tunnel::DecapsulateOutcome::ToNetwork>(&done->value))
    data = n->bytes;
  // Skipped when handling the response already yielded bytes to send. Otherwise the queue is
  // drained until a non-empty datagram appears; an error or an empty queue ends the check, and a
  // zero-length result asks again.
  while (data.empty()) {
    auto drained = a->drain_network(out_a);
    if (!drained || !*drained) return detail = "queued packet not released", false;
    data.assign(out_a.begin(), out_a.begin() + static_cast<std::ptrdiff_t>(**drained));
  }
  auto delivered = b->decapsulate(data, out_b);
  if (!delivered) return detail = "data refused: " + delivered.error().to_string(), false;
  auto* to_tun =
      std::get_if<virarov::peer::tunnel::DecapsulateOutcome::ToTunnel>(&delivered->value);
  // The whole packet is compared, headers included, not just its text.
  if (!to_tun || to_tun->bytes != packet) return detail = "packet did not arrive intact", false;
  detail = "handshake completed, " + std::to_string(packet.size()) + "-byte packet carried in a " +
           std::to_string(data.size()) + "-byte datagram";
  // Delivery alone does not pass the check: both ends must also report a completed handshake.
  return a->handshake_completed() && b->handshake_completed();
}

bool check_stun(std::string& detail) {
  const auto id = stun::random_transaction_id();
  // The fingerprint goes in last because STUN computes it over everything before it; an attribute
  // added later would not be covered.
  const auto request = stun::MessageBuilder(stun::method::kBinding, stun::Class::Request, id)
                           .add_text(stun::attr::kSoftware, "orvane self-check")
                           .add_fingerprint()
                           .take();
  auto parsed = stun::Message::parse(request);
  if (!parsed || parsed->transaction_id() != id)
    return detail = "binding request did not parse", false;
  detail = "binding request of " + std::to_string(request.size()) + " bytes built and parsed";
  return true;
}

}  // namespace

bool run_self_check() {
  std::puts("orvane self-check: the client's building blocks, run in memory:");
  const struct {
    const char* name;
    std::function<bool(std::string&)> run;
  } steps[] = {
      {"sealed envelopes", check_sealed_box},
      {"wireguard", check_wireguard},
      {"stun", check_stun},
  };
  bool all = true;
  for (const auto& step : steps) {
    std::string detail;
    const bool ok = step.run(detail);
    // The step has already run by this point, so an earlier failure does not keep later steps from
    // running and being reported.
    all = all && ok;
    std::printf("  %-17s %s  %s\n", step.name, ok ? "ok    " : "FAILED", detail.c_str());
  }
  std::puts(all ? "self-check passed" : "self-check FAILED");
  return all;
}

}  // namespace orvane::cmd
