// WireGuard datagrams from the network, into a tunnel with an established session.
#include <chrono>
#include <memory>
#include <vector>

#include "fuzz/fuzz.h"
#include "lib/wireguard/messages.h"
#include "lib/wireguard/tunnel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = wg::Result::Kind;

// One end of the session. The keys exist before the tunnel is made, because each tunnel needs the
// other side's public key as well as its own pair.
struct Side {
  wg::KeyPair keys = wg::generate_keypair();
  std::unique_ptr<wg::Tunnel> tunnel;
  Bytes out = Bytes(2048);
};

std::unique_ptr<wg::Tunnel> make(Side& s, const wg::PublicKey& peer, std::uint32_t index) {
  wg::TunnelConfig c;
  c.private_key = s.keys.private_key;
  c.peer_public = peer;
  c.index = index;
  c.rate_limiter = std::make_shared<wg::RateLimiter>(s.keys.public_key, 1'000'000);
  return std::make_unique<wg::Tunnel>(std::move(c));
}

// Copies the datagram out of the side's buffer, which the next call on that side may overwrite.
// Call it right after the tunnel call that gave the result, as only the size comes from there.
Bytes sent(const Side& s, const wg::Result& r) {
  FUZZ_CHECK(r.kind == Kind::WriteToNetwork);
  return Bytes(s.out.begin(), s.out.begin() + std::ptrdiff_t(r.size));
}

}  // namespace

// The input is a series of datagrams, each behind a one-byte length. None of them, not having
// the session's keys, yields a packet for the tunnel, and the session carries data after them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wg::Now now{async::SteadyTime(std::chrono::hours(1000)),
              async::WallTime(std::chrono::seconds(1'700'000'000))};
  Side a, b;
  a.tunnel = make(a, b.keys.public_key, 1);
  b.tunnel = make(b, a.keys.public_key, 2);
  // The handshake has to run in this order: a's initiation, b's response, then a's keepalive,
  // which b accepts with nothing to send or deliver.
  const Bytes init = sent(a, a.tunnel->format_handshake_initiation(a.out, true, now));
  const Bytes resp = sent(b, b.tunnel->decapsulate({}, init, b.out, now));
  const Bytes keepalive = sent(a, a.tunnel->decapsulate({}, resp, a.out, now));
  FUZZ_CHECK(b.tunnel->decapsulate({}, keepalive, b.out, now).kind == Kind::Done);

  static constexpr std::uint8_t source[] = {192, 0, 2, 1, 0x12, 0x34};
  std::size_t pos = 0;
  while (pos < size) {
    // The length is cut to what follows it: 200 with 50 bytes left gives 50. A length of 0 passes
    // an empty datagram.
    const std::size_t len = std::min<std::size_t>(data[pos], size - pos - 1);
    const std::span<const std::uint8_t> datagram(data + pos + 1, len);
    pos += 1 + len;
    now.steady += std::chrono::milliseconds(1);
    const auto r = b.tunnel->decapsulate(source, datagram, b.out, now);
    FUZZ_CHECK(r.kind != Kind::WriteToTunnelV4 && r.kind != Kind::WriteToTunnelV6);
    FUZZ_CHECK(r.size <= b.out.size());
  }

  // A minimal IPv4 packet: 0x45 means version 4 with a 20-byte header, and bytes 2 and 3 give the
  // total length, 60, the same as the buffer.
  Bytes packet(60, 0x11);
  packet[0] = 0x45;
  packet[2] = 0;
  packet[3] = 60;
  // Side a took no part in the loop, so its packet shows whether b's session survived the input.
  const Bytes wire = sent(a, a.tunnel->encapsulate(packet, a.out, now));
  const auto r = b.tunnel->decapsulate({}, wire, b.out, now);
  FUZZ_CHECK(r.kind == Kind::WriteToTunnelV4 && r.size == packet.size());
  return 0;
}
