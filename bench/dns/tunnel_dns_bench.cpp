// The tunnel DNS cells on the packet path and in the loop's pass:
// - a packet that is not DNS for the tunnel, dispatched with every cell configured, beside the
//   same dispatch with none configured (the baseline; the budget is +20 ns);
// - one pass over 2,048 idle forwarded exchanges (a readiness set), beside one non-blocking
//   receive per exchange socket (the baseline; the pass must be at least 100x cheaper);
// - a query the virtual responder answers, over TCP on an open connection and over TCP with a
//   connection of its own (handshake and close, as a stub resolver retrying after TC does),
//   beside the same query over UDP (the baseline). The client's side is an in-memory stack too.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/virarov/dataplane/dns/tunnel_dns.h"
#include "core/virarov/dataplane/udp/packet.h"
#include "lib/dns/message.h"
#include "lib/tcp/stack.h"

namespace {

namespace dataplane = orvane::virarov::dataplane;
namespace ev = orvane::virarov::model::event;
using Bytes = std::vector<std::uint8_t>;

class NullHost final : public dataplane::TunnelDnsHost {
 public:
  void egress_to_peer(const std::string&, std::span<const std::uint8_t>) override {}
  void tun_write(std::span<const std::uint8_t>) override {}
  std::optional<std::string> route_lookup(const stun::IpAddress&) override { return "p"; }
  bool policy_allows_egress(const std::string&, std::span<const std::uint8_t>) override {
    return true;
  }
  bool try_send_event(ev::EngineEvent) override { return true; }
};

stun::IpAddress ip(std::array<std::uint8_t, 4> o) {
  return stun::IpAddress::v4(o);
}

// Traffic as a tunnel carries it: TCP, UDP to peers, a DNS-looking datagram to another address.
std::vector<Bytes> traffic() {
  std::vector<Bytes> out;
  Bytes payload(1200, 0xAB);
  for (std::uint8_t i = 0; i < 8; ++i) {
    auto udp =
        *dataplane::packet::build_udp_ipv4({100, 64, 0, 2}, 40000, {100, 64, 3, i}, 443, payload);
    out.push_back(udp);
    auto tcp = udp;
    tcp[9] = 6;
    out.push_back(tcp);
  }
  out.push_back(
      *dataplane::packet::build_udp_ipv4({100, 64, 0, 2}, 40000, {198, 18, 0, 1}, 53, payload));
  return out;
}

void configure_all(dataplane::TunnelDns& dns, dataplane::TunnelDnsHost& host) {
  dns.set_vdns_responder(ev::VdnsActivation{
      {{"db.zone.example", ip({100, 64, 1, 7})}}, {"zone.example"}, ip({100, 100, 0, 53})});
  dns.set_dns_interceptor(
      host, ev::DnsInterceptorActivation{{{"*.routed.example", ip({100, 64, 0, 10}), "r"}},
                                         1,
                                         ip({100, 100, 0, 54}),
                                         ip({100, 64, 0, 2})});
  dns.set_dns_forwarder(ev::DnsForwarderActivation{{}, ip({100, 100, 0, 55})});
  dns.set_ns_groups(host,
                    ev::NsGroupsActivation{{{"corp.example", {{ip({100, 64, 9, 1}), 53}}, false}},
                                           1,
                                           ip({100, 100, 0, 56}),
                                           ip({100, 64, 0, 2})});
}

void dispatch(benchmark::State& state, bool configured) {
  NullHost host;
  dataplane::TunnelDns dns({nullptr, [](int) { return true; }, [](int) { return true; }});
  if (configured) configure_all(dns, host);
  const auto packets = traffic();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dns.dispatch(host, packets[i]));
    if (++i == packets.size()) i = 0;
  }
}
void BM_NonDnsDispatch_NoCells_Baseline(benchmark::State& s) {
  dispatch(s, false);
}
void BM_NonDnsDispatch_AllCells(benchmark::State& s) {
  dispatch(s, true);
}
BENCHMARK(BM_NonDnsDispatch_NoCells_Baseline);
BENCHMARK(BM_NonDnsDispatch_AllCells);

// Keeps what the cells write to the virtual interface.
class TunHost final : public dataplane::TunnelDnsHost {
 public:
  void egress_to_peer(const std::string&, std::span<const std::uint8_t>) override {}
  void tun_write(std::span<const std::uint8_t> p) override { tun.emplace_back(p.begin(), p.end()); }
  std::optional<std::string> route_lookup(const stun::IpAddress&) override { return "p"; }
  bool policy_allows_egress(const std::string&, std::span<const std::uint8_t>) override {
    return true;
  }
  bool try_send_event(ev::EngineEvent) override { return true; }
  std::vector<Bytes> tun;
};

const std::array<std::uint8_t, 4> kVdns{100, 100, 0, 53};
const std::array<std::uint8_t, 4> kClient{100, 64, 0, 2};

Bytes zone_query() {
  return *dns::Message::query(0x1234, *dns::Name::from_text("db.zone.example"), dns::type::kA)
              .encode();
}

void BM_ZoneQuery_Udp_Baseline(benchmark::State& state) {
  TunHost host;
  dataplane::TunnelDns dns({nullptr, [](int) { return true; }, [](int) { return true; }});
  configure_all(dns, host);
  const auto packet =
      *dataplane::packet::build_udp_ipv4(kClient, 40000, kVdns, 53, zone_query());
  for (auto _ : state) {
    dns.dispatch(host, packet);
    if (host.tun.size() != 1) state.SkipWithError("no answer");
    host.tun.clear();
  }
}
BENCHMARK(BM_ZoneQuery_Udp_Baseline);

// Moves segments between the client and the cells until neither has more; the answer's bytes.
std::size_t exchange(tcp::Stack& client, tcp::Handle h, dataplane::TunnelDns& dns, TunHost& host,
                     tcp::Instant now) {
  std::size_t got = 0;
  for (int round = 0; round < 16; ++round) {
    bool moved = false;
    while (auto p = client.take_transmit()) {
      moved = true;
      dns.dispatch(host, *p);
    }
    for (auto& p : host.tun) {
      moved = true;
      client.input(p, now);
    }
    host.tun.clear();
    std::uint8_t buf[2048];
    for (;;) {
      auto n = client.recv(h, buf, now);
      if (!n || *n == 0) break;
      got += *n;
    }
    if (!moved) break;
  }
  return got;
}

Bytes framed_zone_query() {
  auto q = zone_query();
  q.insert(q.begin(), {static_cast<std::uint8_t>(q.size() >> 8),
                       static_cast<std::uint8_t>(q.size())});
  return q;
}

void BM_ZoneQuery_TcpOpenConnection(benchmark::State& state) {
  TunHost host;
  dataplane::TunnelDns dns({nullptr, [](int) { return true; }, [](int) { return true; }});
  configure_all(dns, host);
  tcp::Stack client(kClient, 3);
  const tcp::Instant now{};
  const auto query = framed_zone_query();
  std::uint16_t port = 40000;
  std::optional<tcp::Handle> h;
  std::size_t asked = 0;
  for (auto _ : state) {
    // The client closes after 32 queries (half what a connection may carry) and opens another,
    // as a client does that closes first (the service then keeps no TIME-WAIT of its own).
    if (!h || asked == dataplane::dns_tcp_server::kMaxQueriesPerConnection / 2) {
      if (h) {
        client.close(*h, now);
        exchange(client, *h, dns, host, now);
        client.remove(*h);
      }
      port = port == 60000 ? 40000 : static_cast<std::uint16_t>(port + 1);
      h = *client.connect(kVdns, 53, port, now);
      exchange(client, *h, dns, host, now);
      asked = 0;
    }
    (void)client.send(*h, query, now);
    ++asked;
    if (exchange(client, *h, dns, host, now) == 0) state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_ZoneQuery_TcpOpenConnection);

void BM_ZoneQuery_TcpOwnConnection(benchmark::State& state) {
  TunHost host;
  dataplane::TunnelDns dns({nullptr, [](int) { return true; }, [](int) { return true; }});
  configure_all(dns, host);
  tcp::Stack client(kClient, 3);
  const auto query = framed_zone_query();
  std::uint16_t port = 40000;
  tcp::Instant now{};
  for (auto _ : state) {
    const auto h = client.connect(kVdns, 53, port, now);
    if (!h) {
      state.SkipWithError("no connection");
      break;
    }
    port = port == 60000 ? 40000 : static_cast<std::uint16_t>(port + 1);
    exchange(client, *h, dns, host, now);
    (void)client.send(*h, query, now);
    if (exchange(client, *h, dns, host, now) == 0) state.SkipWithError("no answer");
    client.close(*h, now);
    exchange(client, *h, dns, host, now);
    client.remove(*h);
  }
}
BENCHMARK(BM_ZoneQuery_TcpOwnConnection);

constexpr int kExchanges = 2048;

struct IdleUpstream {
  IdleUpstream() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = {ip({127, 0, 0, 1}), ntohs(a.sin_port)};
  }
  ~IdleUpstream() { ::close(fd); }
  int fd = -1;
  stun::SocketAddress address;
};

void raise_fd_limit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

void BM_IdleExchanges_ReadinessPass(benchmark::State& state) {
  raise_fd_limit();
  IdleUpstream upstream;
  dataplane::dns_forwarder::DnsForwarderCell cell;
  cell.set_config(dataplane::dns_forwarder::DnsForwarderConfig{{}, {100, 100, 0, 53}});
  cell.set_upstreams({upstream.address});
  const auto now = std::chrono::steady_clock::now();
  auto query =
      *dns::Message::query(1, *dns::Name::from_text("a.example.com"), dns::type::kA).encode();
  for (int i = 0; i < kExchanges; ++i) {
    auto p = *dataplane::packet::build_udp_ipv4(
        {100, 64, 0, 2}, static_cast<std::uint16_t>(1000 + i), {100, 100, 0, 53}, 53, query);
    cell.intake(
        p, now, [](int) { return true; }, [](int) { return true; });
  }
  if (cell.pending_count() != kExchanges) state.SkipWithError("exchanges did not start");
  for (auto _ : state) benchmark::DoNotOptimize(cell.poll_replies(now));
  state.counters["exchanges"] = static_cast<double>(cell.pending_count());
}
BENCHMARK(BM_IdleExchanges_ReadinessPass);

void BM_IdleExchanges_ReceivePerExchange_Baseline(benchmark::State& state) {
  raise_fd_limit();
  std::vector<int> fds;
  for (int i = 0; i < kExchanges; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fds.push_back(fd);
  }
  std::vector<std::uint8_t> buf(65535);
  for (auto _ : state)
    for (int fd : fds) benchmark::DoNotOptimize(::recv(fd, buf.data(), buf.size(), 0));
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_IdleExchanges_ReceivePerExchange_Baseline);

}  // namespace

BENCHMARK_MAIN();
