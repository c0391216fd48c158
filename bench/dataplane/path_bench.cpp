// Per-packet cost of the data plane's egress (route, filter, encryption, hand-off, send) and
// ingress (endpoint lookup, decryption, cryptokey routing, filter, interface write) with 1 and
// 1,000 peers, each beside the bare tunnel doing the same encryption or decryption and system
// call; and the source check and the egress hand-off on their own, beside what they replaced.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/virarov/dataplane/runtime/shared.h"
#include "core/virarov/dataplane/udp/udp_data_driver.h"
#include "core/virarov/peer/tunnel/wireguard_tunnel.h"
#include "lib/secret/encoding.h"

namespace {

using namespace orvane::virarov;
using namespace orvane::virarov::dataplane::runtime;
using Bytes = std::vector<std::uint8_t>;

const PathKind kIce{model::event::path_kind::Ice{}};
// With 28 bytes of IPv4 and UDP header this makes a 1228-byte packet, which fits the 1280-byte MTU
// used throughout.
constexpr std::size_t kPayload = 1200;
constexpr int kBatch = 256;

// The result is dereferenced unchecked, so callers must pass a literal that parses.
stun::IpAddress ip(const char* t) {
  return *stun::IpAddress::parse(t);
}

// Builds a 20-byte IPv4 header, an 8-byte UDP header and the payload in one buffer. Bytes that are
// not assigned keep the 0xAB fill. Both addresses must be IPv4, since four bytes of each are
// copied.
Bytes udp_packet(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport) {
  Bytes p(28 + kPayload, 0xAB);
  p[0] = 0x45;
  // Lengths and ports go in big-endian. A total of 1228 is 0x04CC, so these two bytes become 0x04
  // and 0xCC.
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  // Clears the flags and fragment offset. The 0xAB fill left here would mark the packet as a
  // fragment from the middle of a larger one.
  p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  const auto s = ip(src), d = ip(dst);
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = s.data()[i];
    p[16 + i] = d.data()[i];
  }
  p[20] = std::uint8_t(sport >> 8);
  p[21] = std::uint8_t(sport);
  p[22] = std::uint8_t(dport >> 8);
  p[23] = std::uint8_t(dport);
  // The UDP length counts its own 8-byte header: 1208, or 0x04B8.
  const auto ulen = std::uint16_t(8 + kPayload);
  p[24] = std::uint8_t(ulen >> 8);
  p[25] = std::uint8_t(ulen);
  // Over IPv4 a zero UDP checksum means that none was computed.
  p[26] = p[27] = 0;
  return p;
}

// One accept rule per direction, for all protocols, with the port range and the last field left at
// their defaults. The filter still runs its check for each packet, so its cost stays in the
// measurement.
model::netmap::CompiledPolicy allow_all(const char* local) {
  model::netmap::CompiledPolicy p;
  p.local_address = ip(local);
  using model::netmap::RuleDirection, model::netmap::RuleVerdict, model::netmap::RuleProtocol;
  p.rules.push_back({RuleDirection::Inbound, RuleVerdict::Accept, RuleProtocol::All, {}, {}});
  p.rules.push_back({RuleDirection::Outbound, RuleVerdict::Accept, RuleProtocol::All, {}, {}});
  return p;
}

// A packet socketpair playing the interface, its far end drained by a thread.
struct Interface {
  Interface() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
    near = fds[0];
    far = fds[1];
    // Without a reader at the far end the socket buffer would fill and interface writes would
    // stall or fail. The thread leaves its loop when recv returns zero or an error.
    drainer = std::thread([this] {
      std::vector<std::uint8_t> b(70000);
      while (::recv(far, b.data(), b.size(), 0) > 0) {
      }
    });
  }
  ~Interface() {
    ::shutdown(far, SHUT_RDWR);
    // The shutdown above makes the blocked recv return, which lets the join finish. The descriptor
    // is closed only after that, so the thread can't read from a number that has been closed and
    // reused.
    drainer.join();
    ::close(far);
  }
  int near = -1, far = -1;
  std::thread drainer;
};

// One side of the pair: a shared state with `peers` registered peers of which "the" peer has a
// live session, a loopback socket and an interface.
struct Side {
  Side(const char* address, std::shared_ptr<HandlesLock> h)
      : keys(orvane::virarov::peer::tunnel::generate_keypair()), handles(std::move(h)) {
    // The same authority goes into the engine handle and supplies the filter given to the shared
    // state, so both refer to one filter. Rig::install later fills that filter through the shared
    // state.
    auto authority = std::make_shared<orvane::virarov::dataplane::policy_filter::FilterAuthority>();
    auto [eh, rx] = engine::make_engine_handle(engine::EngineHandle::kQueueCapacity, authority);
    // The receiving end of the event channel is kept as long as the side lives; the benches
    // themselves take nothing from it.
    events.emplace(std::move(rx));
    shared.emplace(handles, nullptr, keys.private_key, eh, authority->filter(),
                   orvane::virarov::peer::socket::noop_protect());
    // The peer id is the base64 text of the public key. Rig uses it as the name under which the
    // other side registers this one.
    id = secret::base64_encode(keys.public_key);
    auto bound = orvane::virarov::dataplane::udp::UdpDataDriver::bind(
        *stun::SocketAddress::parse("127.0.0.1:0"), orvane::virarov::peer::socket::noop_protect());
    // Benches queue hundreds of datagrams before draining them, so a large receive buffer is
    // requested to avoid drops that would distort the count.
    int big = 8 << 20;
    ::setsockopt(bound->socket()->fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // The device gets a duplicate, so it has a descriptor of its own, apart from the one in
    // Interface.
    auto device = orvane::virarov::dataplane::tun::unix::TunDevice::adopt(::dup(iface.near));
    // The lock is held to the end of the constructor, so socket, device and configuration become
    // visible together.
    auto guard = handles->lock();
    guard->udp = bound->socket();
    guard->tun.emplace(std::move(*device));
    guard->set_config({.address = std::string(address) + "/16", .mtu = 1280});
    local = address;
  }
  stun::SocketAddress addr() { return shared->udp_socket()->local_addr(); }
  // Takes every queued datagram off the socket and handles it.
  void pump() {
    std::vector<std::uint8_t> in(70000), out(70000);
    for (;;) {
      auto got = shared->udp_socket()->recv_from(in);
      // The first failed receive is taken as an empty queue. Datagrams still on their way are left
      // for a later call, which is why Rig sleeps before pumping.
      if (!got) return;
      shared->handle_udp_datagram({in.data(), got->len}, got->source, out);
    }
  }
  // Members are destroyed in reverse order: the shared state goes before the event receiver, the
  // handles and the interface it works with.
  wg::KeyPair keys;
  Interface iface;
  std::shared_ptr<HandlesLock> handles;
  std::optional<::async::Receiver<model::event::EngineEvent>> events;
  std::optional<DataPlaneShared> shared;
  std::string id;
  std::string local;
};

// A at 100.64.0.1 and B at 100.64.0.2 with a session; each also knows `peers - 1` others.
struct Rig {
  explicit Rig(int peers) : a("100.64.0.1", make_handles()), b("100.64.0.2", make_handles()) {
    orvane::virarov::dataplane::policy_filter::PrefixMap a_peers{{b.id, {"100.64.0.2/32"}}},
        b_peers{{a.id, {"100.64.0.1/32"}}};
    // The last number is 1 for the real peer, and the others get i + 1, starting at 2, so no two
    // peers on a side share it.
    a.shared->register_peer(b.id, {{"100.64.0.2/32"}, b.keys.public_key, 1});
    b.shared->register_peer(a.id, {{"100.64.0.1/32"}, a.keys.public_key, 1});
    const auto discard = *stun::SocketAddress::parse("127.0.0.1:9");
    for (int i = 1; i < peers; ++i) {
      const auto k = orvane::virarov::peer::tunnel::generate_keypair();
      const auto other = secret::base64_encode(k.public_key);
      const std::string prefix =
          "100.65." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/32";
      // Both sides learn the same extra peers, so lookups on either end work on tables of the same
      // size. Each gets its own loopback port, 10000 + i, so endpoint lookups have distinct
      // entries to tell apart.
      for (auto* side : {&a, &b}) {
        side->shared->register_peer(other, {{prefix}, k.public_key, std::uint32_t(i + 1)});
        (void)side->shared->set_wg_endpoint(other, kIce, {discard.ip, std::uint16_t(10000 + i)},
                                            std::nullopt);
      }
      a_peers[other] = {prefix};
      b_peers[other] = {prefix};
    }
    // The filters must be in place before the two data packets at the end of this constructor,
    // which pass through them.
    install(a, std::move(a_peers));
    install(b, std::move(b_peers));
    (void)a.shared->set_wg_endpoint(b.id, kIce, b.addr(), std::nullopt);
    (void)b.shared->set_wg_endpoint(a.id, kIce, a.addr(), std::nullopt);
    // Both initiations cross; pump until both ends hold a session.
    for (int i = 0;
         i < 20 && !(a.shared->handshake_completed(b.id) && b.shared->handshake_completed(a.id));
         ++i) {
      // At most 20 rounds of 5 ms are tried. The sleep lets loopback datagrams arrive; b is pumped
      // first, so a can handle b's answer in the same round. Running out of rounds raises no error
      // here, and BM_Egress reports the outcome as a counter.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      b.pump();
      a.pump();
    }
    // Confirm the session both ways with one packet each.
    a.shared->handle_tun_packet(udp_packet("100.64.0.1", 4000, "100.64.0.2", 53));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    b.pump();
    b.shared->handle_tun_packet(udp_packet("100.64.0.2", 53, "100.64.0.1", 4000));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    a.pump();
  }
  // Sets the accept-all policy for the side's own address and replaces the whole map of peer
  // addresses, under the filter's lock.
  static void install(Side& s, orvane::virarov::dataplane::policy_filter::PrefixMap peers) {
    auto f = s.shared->policy_filter()->lock();
    f->policy = allow_all(s.local.c_str());
    f->peer_addresses = std::move(peers);
  }
  Side a, b;
};

// The argument is the number of peers each side knows. Traffic goes to just one of them, so a
// difference between 1 and 1,000 comes from lookups in larger tables.
void BM_Egress(benchmark::State& state) {
  Rig rig(int(state.range(0)));
  const auto packet = udp_packet("100.64.0.1", 4000, "100.64.0.2", 53);
  std::vector<std::uint8_t> sink(70000);
  std::size_t n = 0;
  for (auto _ : state) {
    rig.a.shared->handle_tun_packet(packet);
    // Keep B's receive queue short without timing it.
    if (++n % 1024 == 0) {
      // Runs on every 1024th packet. By then roughly 1.3 MB is waiting, well below the 8 MB buffer
      // that was requested.
      state.PauseTiming();
      while (rig.b.shared->udp_socket()->recv_from(sink)) {
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  // Shows 1 when the session existed and 0 when it did not; with 0 the timing does not describe
  // encrypted sends.
  state.counters["session"] = rig.a.shared->handshake_completed(rig.b.id);
}

// Two bare tunnels with a completed handshake: a encrypts, b decrypts.
auto bare_tunnel_pair() {
  namespace tunnel = orvane::virarov::peer::tunnel;
  auto ka = tunnel::generate_keypair(), kb = tunnel::generate_keypair();
  tunnel::WireGuardTunnelParams pa{25, ka.private_key, kb.public_key, 1, std::nullopt, 1280};
  tunnel::WireGuardTunnelParams pb{25, kb.private_key, ka.public_key, 2, std::nullopt, 1280};
  auto ta = tunnel::WireGuardTunnel::create(pa), tb = tunnel::WireGuardTunnel::create(pb);
  // Two buffers are needed because each step reads the previous message while writing the next:
  // the initiation goes into out, the response into back, and the last step reads back and writes
  // out again.
  std::vector<std::uint8_t> out(70000), back(70000);
  const auto init = ta->force_handshake(out);
  const auto resp = tb->decapsulate_into({out.data(), *init}, back);
  (void)ta->decapsulate_into({back.data(), resp->size}, out);
  return std::pair{std::move(ta), std::move(tb)};
}

// The same encryption and send with a bare tunnel: no routing, filter or locks.
void BM_EgressBareTunnel(benchmark::State& state) {
  auto [ta, tb] = bare_tunnel_pair();
  std::vector<std::uint8_t> out(70000);
  auto sink = orvane::virarov::dataplane::udp::UdpDataDriver::bind(
      *stun::SocketAddress::parse("127.0.0.1:0"), orvane::virarov::peer::socket::noop_protect());
  auto from = orvane::virarov::dataplane::udp::UdpDataDriver::bind(
      *stun::SocketAddress::parse("127.0.0.1:0"), orvane::virarov::peer::socket::noop_protect());
  const auto packet = udp_packet("100.64.0.1", 4000, "100.64.0.2", 53);
  std::vector<std::uint8_t> drain(70000);
  std::size_t n = 0;
  for (auto _ : state) {
    // Encryption writes into one reused buffer and the send follows at once, so no allocation by
    // the loop itself is timed.
    const auto len = ta->encapsulate(packet, out);
    (void)from->send_to({out.data(), *len}, sink->local_addr());
    if (++n % 1024 == 0) {
      state.PauseTiming();
      while (sink->recv_from(drain)) {
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

void BM_Ingress(benchmark::State& state) {
  Rig rig(int(state.range(0)));
  const auto packet = udp_packet("100.64.0.1", 4000, "100.64.0.2", 53);
  // Buffers are allocated once, outside the loop. At 70,000 bytes each, 256 of them take about 18
  // MB.
  std::vector<Bytes> datagrams(kBatch, Bytes(70000));
  std::vector<std::size_t> lens(kBatch);
  std::vector<std::uint8_t> out(70000);
  const auto source = rig.a.addr();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs newly encrypted datagrams, because WireGuard's replay protection
    // rejects a counter it has already accepted. Encryption and socket reads therefore happen with
    // the clock stopped, and only B's handling is timed.
    for (int i = 0; i < kBatch; ++i) rig.a.shared->handle_tun_packet(packet);
    int got = 0;
    while (got < kBatch) {
      auto r = rig.b.shared->udp_socket()->recv_from(datagrams[std::size_t(got)]);
      // An empty socket is simply asked again until the whole batch has arrived.
      if (!r) continue;
      lens[std::size_t(got++)] = r->len;
    }
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i)
      rig.b.shared->handle_udp_datagram({datagrams[std::size_t(i)].data(), lens[std::size_t(i)]},
                                        source, out);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kBatch);
}

// The same decryption and interface write with a bare tunnel.
void BM_IngressBareTunnel(benchmark::State& state) {
  auto [ta, tb] = bare_tunnel_pair();
  std::vector<std::uint8_t> out(70000);
  Interface iface;
  auto device = orvane::virarov::dataplane::tun::unix::TunDevice::adopt(::dup(iface.near));
  const auto packet = udp_packet("100.64.0.1", 4000, "100.64.0.2", 53);
  std::vector<Bytes> datagrams(kBatch, Bytes(70000));
  std::vector<std::size_t> lens(kBatch);
  bool confirmed = false;
  for (auto _ : state) {
    state.PauseTiming();
    // As in BM_Ingress, the batch is encrypted afresh while the clock is stopped, since a replayed
    // datagram would be refused.
    for (int i = 0; i < kBatch; ++i)
      lens[std::size_t(i)] = *ta->encapsulate(packet, datagrams[std::size_t(i)]);
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) {
      const auto w =
          tb->decapsulate_into({datagrams[std::size_t(i)].data(), lens[std::size_t(i)]}, out);
      // Only a result meant for the interface is written there. Errors and other kinds are passed
      // over, and the "delivered" counter stays 0 if nothing ever came through.
      if (w && w->kind == orvane::virarov::peer::tunnel::WireGuardTunnel::Written::Kind::ToTunnel) {
        confirmed = true;
        (void)device->write_packet({out.data(), w->size});
      }
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kBatch);
  state.counters["delivered"] = confirmed;
}

// The ingress source check on its own with `peers` peers, each with a /32 and a /24, and two
// nested networks (10.0.0.0/8 and 10.1.0.0/16) owned by two more: the longest-prefix check made
// now for every peer, beside the peer lookup that decided before whether a peer was checked.
struct SourceRig {
  explicit SourceRig(int peers) {
    for (int i = 0; i < peers; ++i) {
      // One shared string names the owner of all the peer's table entries.
      auto id = std::make_shared<const std::string>("peer-" + std::to_string(i));
      const std::string third = std::to_string(i / 250) + "." + std::to_string(i % 250);
      for (const auto& p : orvane::virarov::dataplane::wg_data::parse_all(
               {"100.65." + third + "/32", "172.16." + third + ".0/24"}))
        table.add(p, id, p.length == 32);  // its own address, then a network it routes
      flags.emplace(*id, false);
    }
    for (const auto& [net, id] :
         {std::pair{"10.0.0.0/8", "wide"}, std::pair{"10.1.0.0/16", "narrow"}}) {
      auto shared = std::make_shared<const std::string>(id);
      for (const auto& p : orvane::virarov::dataplane::wg_data::parse_all({net}))
        table.add(p, shared, false);
      flags.emplace(id, false);
    }
  }
  RouteTable table;
  // Looking this map up with a string_view, as the baseline does, depends on the comparator
  // accepting both types; with the default one the call would not compile.
  std::map<std::string, bool, orvane::virarov::dataplane::wg_data::StringLess> flags;
};

void BM_SourceCheckLongestPrefix(benchmark::State& state) {
  SourceRig rig(int(state.range(0)));
  const auto source = ip("10.1.2.3");
  for (auto _ : state) benchmark::DoNotOptimize(rig.table.picks(source, "narrow"));
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

void BM_SourceCheckPeerLookupBaseline(benchmark::State& state) {
  SourceRig rig(int(state.range(0)));
  const std::string_view peer = "narrow";
  // The iterator is used unchecked: SourceRig adds "narrow" whatever the peer count. With 1,000
  // peers the map holds 1,002 names.
  for (auto _ : state) benchmark::DoNotOptimize(rig.flags.find(peer)->second);
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

// The egress hand-off around a send that does nothing, beside calling that send directly.
void BM_EgressHandoff(benchmark::State& state) {
  EgressQueue queue;
  const auto remote = *stun::SocketAddress::parse("127.0.0.1:9");
  const Bytes datagram(kPayload + 60, 0xAB);
  std::size_t sent = 0;
  const auto send = [&](std::string_view, const PathKind&, const stun::SocketAddress&,
                        std::span<const std::uint8_t> d) { sent += d.size(); };
  for (auto _ : state) {
    // Each offer is followed by a finish with the handoff it returned and the same datagram. One
    // thread does both, so this is the cost without contention.
    const auto handoff = queue.offer("peer", kIce, remote, datagram);
    queue.finish(handoff, "peer", kIce, remote, datagram, send);
  }
  benchmark::DoNotOptimize(sent);
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

void BM_EgressHandoffBaseline(benchmark::State& state) {
  const auto remote = *stun::SocketAddress::parse("127.0.0.1:9");
  const Bytes datagram(kPayload + 60, 0xAB);
  std::size_t sent = 0;
  const auto send = [&](std::string_view, const PathKind&, const stun::SocketAddress&,
                        std::span<const std::uint8_t> d) { sent += d.size(); };
  for (auto _ : state) {
    send("peer", kIce, remote, datagram);
    // A compiler barrier between iterations, here because the bare call is simple enough to be
    // inlined and merged with its neighbours.
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(sent);
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}

BENCHMARK(BM_SourceCheckPeerLookupBaseline)->Arg(1)->Arg(1000);
BENCHMARK(BM_SourceCheckLongestPrefix)->Arg(1)->Arg(1000);
BENCHMARK(BM_EgressHandoffBaseline);
BENCHMARK(BM_EgressHandoff);
BENCHMARK(BM_EgressBareTunnel);
BENCHMARK(BM_Egress)->Arg(1)->Arg(1000);
BENCHMARK(BM_IngressBareTunnel);
BENCHMARK(BM_Ingress)->Arg(1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
