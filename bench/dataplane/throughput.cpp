// End-to-end throughput, latency and idle wake-ups of the data plane between two namespaces on a
// veth pair, run by hand as root. Interleaved rounds of: raw veth; A ours<->ours; B
// ours<->wireguard-go; C wireguard-go<->wireguard-go. Each round: one iperf3 TCP stream each way
// (tunnel MTU 1280, IPv6 off) with the CPU time of the tunnels (our process, the wireguard-go
// processes) per Gbit carried, then (A and C) echo round trips over a raw ICMP socket. Idle
// wake-ups of our threads are sampled once, over an idle A tunnel. The last line is the median
// over the rounds of each round's A/C throughput ratio.
//
//   dataplane_throughput [seconds per direction = 10] [rounds = 3] [pings = 1000]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include "core/virarov/dataplane/runtime/loop.h"
#include "core/virarov/dataplane/runtime/shared.h"
#include "core/virarov/dataplane/udp/udp_data_driver.h"
#include "core/virarov/peer/tunnel/wireguard_tunnel.h"
#include "host/tunnel/tunnel_settings.h"
#include "lib/secret/encoding.h"
#include "tests/interop/wireguard/wireguard_go_peer.h"
#include "tests/support/netns.h"

namespace orvane::virarov::dataplane::runtime {
namespace {

using namespace std::chrono_literals;
namespace netns = support::netns;

// The 100.64 addresses live inside the tunnel; the 198.18 ones belong to the veth ends that carry
// the encrypted datagrams.
constexpr const char* kAddrA = "100.64.0.1";
constexpr const char* kAddrB = "100.64.0.2";
constexpr const char* kUnderA = "198.18.0.1";
constexpr const char* kUnderB = "198.18.0.2";

// Accepts all protocols in both directions, so the filter is consulted for the traffic but refuses
// none of it by rule.
model::netmap::CompiledPolicy allow_all(const char* local) {
  model::netmap::CompiledPolicy p;
  p.local_address = *stun::IpAddress::parse(local);
  using model::netmap::RuleDirection, model::netmap::RuleVerdict, model::netmap::RuleProtocol;
  p.rules.push_back({RuleDirection::Inbound, RuleVerdict::Accept, RuleProtocol::All, {}, {}});
  p.rules.push_back({RuleDirection::Outbound, RuleVerdict::Accept, RuleProtocol::All, {}, {}});
  return p;
}

// Setup errors are thrown from here up to main, which prints the message and exits with 1. On the
// way, destructors take down the data planes and namespaces built so far.
void fail(const std::string& what) { throw std::runtime_error(what); }

// Our data plane in a namespace: a host TUN, the shared socket bound on the underlay, one loop.
struct Ours {
  // Builds from the outside in: interface, addresses, socket, shared state, reader, loop. Each
  // step uses what came before, and a step that reports failure ends the run.
  Ours(const netns::Namespace& ns, const char* address, const char* underlay)
      : keys(peer::tunnel::generate_keypair()), address_(address) {
    host::LinuxTunnel::Options options;
    options.ifname = "orv0";
    options.netns = ns.name();
    auto created = host::LinuxTunnel::create(options);
    if (!created) fail("tunnel not created");
    host_tunnel = std::move(*created);
    host::NetworkSettings settings;
    settings.ipv4 = host::IPv4Settings{{address}, {"255.255.0.0"}, {{"100.64.0.0", "255.255.0.0"}}};
    settings.mtu = 1280;
    std::promise<std::optional<host::TunnelError>> applied;
    // The callback refers to a local promise. Waiting on its future in the next statement keeps
    // the promise alive until the result is set, whichever thread delivers it.
    host_tunnel->apply(settings, [&](std::optional<host::TunnelError> e) { applied.set_value(e); });
    if (const auto error = applied.get_future().get()) fail(error->message());
    // The host tunnel keeps its own descriptor, and the data plane's device works on a duplicate.
    auto device = tun::unix::TunDevice::adopt(::dup(*host_tunnel->descriptor()));
    if (!device) fail("tun not adopted");
    const std::string bind_to = std::string(underlay) + ":0";
    // A socket belongs to the network namespace it is created in, so the bind has to run inside
    // ns, where the underlay address exists. Port 0 lets the kernel choose; port() reports the
    // choice.
    auto bound = ns.call([&] {
      return udp::UdpDataDriver::bind(*stun::SocketAddress::parse(bind_to),
                                      peer::socket::noop_protect());
    });
    if (!bound) fail("udp bind failed");
    auto authority = std::make_shared<orvane::virarov::dataplane::policy_filter::FilterAuthority>();
    auto [h, events] = engine::make_engine_handle(engine::EngineHandle::kQueueCapacity, authority);
    engine_events.emplace(std::move(events));
    handles = make_handles();
    shared.emplace(handles, nullptr, keys.private_key, h, authority->filter(),
                   peer::socket::noop_protect());
    // Connects the interface reader to the loop: the reader puts packets in through tx, and the
    // loop spawned below takes them from rx.
    auto [tx, rx] = tun::unix::tun_inbound_channel();
    if (!device->start_reader(tx)) fail("reader not started");
    {
      // The inner scope releases the lock before the loop is spawned, and the loop starts with
      // socket, device and configuration already installed.
      auto guard = handles->lock();
      guard->udp = bound->socket();
      guard->tun.emplace(std::move(*device));
      guard->set_config({.address = address_ + "/16", .mtu = 1280});
    }
    auto spawned = DataPlaneLoop::spawn(*shared, std::move(rx), std::nullopt);
    if (!spawned) fail("loop not spawned");
    loop.emplace(std::move(*spawned));
  }
  // Stops the loop first, then drops the shared state, the handles and finally the interface, so
  // nothing is taken away while its user still runs.
  ~Ours() {
    loop.reset();
    shared.reset();
    handles.reset();
    host_tunnel.reset();
  }
  // Registers the peer, opens the filter for it and sets its endpoint last, once the rest is
  // ready. The address map is replaced, not extended, so each data plane here can have a single
  // peer.
  void add_peer(const wg::PublicKey& key, const std::string& peer_address,
                const std::string& endpoint) {
    const std::string id = secret::base64_encode(key);
    shared->register_peer(id, {{peer_address + "/32"}, key, 1});
    {
      auto filter = shared->policy_filter()->lock();
      filter->policy = allow_all(address_.c_str());
      filter->peer_addresses = dataplane::policy_filter::PrefixMap{{id, {peer_address + "/32"}}};
    }
    if (!shared->set_wg_endpoint(id, PathKind{model::event::path_kind::Ice{}},
                                 *stun::SocketAddress::parse(endpoint), std::nullopt))
      fail("endpoint not set");
  }
  std::uint16_t port() { return shared->udp_socket()->local_addr().port; }

  wg::KeyPair keys;
  std::string address_;
  std::unique_ptr<host::LinuxTunnel> host_tunnel;
  std::optional<async::Receiver<model::event::EngineEvent>> engine_events;
  std::shared_ptr<HandlesLock> handles;
  std::optional<DataPlaneShared> shared;
  std::optional<DataPlaneLoop> loop;
};

// Sequential ICMP echoes from `ns` to `to` on one raw socket; round trips in microseconds, a
// lost echo (1 s) as a negative value.
std::vector<double> echo_rtts(const netns::Namespace& ns, const std::string& to, int count) {
  return ns.call([&] {
    std::vector<double> out;
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    // Without a raw socket the result is empty, which differs from a list of negative values for
    // echoes that were sent and lost.
    if (fd < 0) return out;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    const std::uint16_t id = 0x4f21;
    for (int i = 0; i < count; ++i) {
      const std::uint16_t seq = std::uint16_t(i + 1);
      // Type 8 is an echo request. The checksum bytes must start at zero because the sum below
      // runs over them too; identifier and sequence number follow in big-endian.
      std::uint8_t req[64] = {8, 0, 0, 0, id >> 8, id & 0xFF, std::uint8_t(seq >> 8),
                              std::uint8_t(seq)};
      std::uint32_t sum = 0;
      // The Internet checksum: add 16-bit words, fold the carries back in, invert. For sequence 1
      // the words 0x0800, 0x4f21 and 0x0001 add up to 0x5722, so the bytes A8 DD are stored.
      for (std::size_t k = 0; k < sizeof req; k += 2) sum += (req[k] << 8) | req[k + 1];
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      req[2] = std::uint8_t(~sum >> 8);
      req[3] = std::uint8_t(~sum);
      const auto start = std::chrono::steady_clock::now();
      ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      const auto end = start + 1s;
      double rtt = -1;
      // A raw ICMP socket also receives messages that are not the awaited reply, such as a late
      // answer to an earlier echo. The loop skips those and keeps waiting until the same fixed
      // deadline.
      while (rtt < 0) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        pollfd p{fd, POLLIN, 0};
        // Rounded up by one, since a remainder under a millisecond would otherwise become a zero
        // timeout and make the loop spin.
        const int wait_ms =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1;
        if (::poll(&p, 1, wait_ms) <= 0) continue;
        std::uint8_t buf[1500];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        // 28 bytes are the shortest IPv4 header plus the ICMP header; anything less has no
        // identifier and sequence to compare.
        if (n < 28) continue;
        // Raw IPv4 sockets deliver the IP header too. Its low nibble counts 32-bit words, so 0x45
        // puts the ICMP part at offset 20.
        const std::size_t ihl = (buf[0] & 0x0F) * 4;
        // Type 0 is an echo reply; identifier and sequence must both match the request just sent.
        if (buf[ihl] == 0 && buf[ihl + 4] == (id >> 8) && buf[ihl + 5] == (id & 0xFF) &&
            buf[ihl + 6] == std::uint8_t(seq >> 8) && buf[ihl + 7] == std::uint8_t(seq))
          rtt = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                          start)
                    .count();
      }
      out.push_back(rtt);
    }
    ::close(fd);
    return out;
  });
}

// Sends up to 30 single echoes, each waiting up to a second. For a tunnel this also means that the
// handshake is finished before anything is measured.
void wait_reachable(const netns::Namespace& ns, const std::string& to) {
  for (int i = 0; i < 30; ++i) {
    const auto r = echo_rtts(ns, to, 1);
    if (!r.empty() && r[0] >= 0) return;
  }
  fail("no echo reply from " + to);
}

// Sorts its own copy, so the caller's order by round survives. An even count averages the two
// middle values: 1, 2, 3 and 10 give 2.5. Empty input gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Picks the nearest sample without interpolating. For 1,000 values and p = 0.99 it computes 0.99
  // * 999 + 0.5 = 989.51, hence index 989.
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

struct Iperf {
  double mbps = 0;
  std::uint64_t retransmits = 0;
};

Iperf parse_iperf(const std::string& json) {
  // The sender's summary: "sum_sent": { ... "bits_per_second": X, "retransmits": N ...}
  Iperf r;
  // A missing summary means that the run failed, so the start of iperf3's output goes into the
  // error message.
  const auto at = json.find("\"sum_sent\"");
  if (at == std::string::npos) fail("iperf3 gave no summary: " + json.substr(0, 2000));
  // The search is limited to the text that follows the sender's heading, so the first match is
  // that section's own figure and not one from an earlier interval.
  const std::string tail = json.substr(at, 600);
  std::smatch m;
  if (std::regex_search(tail, m, std::regex(R"("bits_per_second":\s*([0-9.e+]+))")))
    r.mbps = std::stod(m[1]) / 1e6;
  if (std::regex_search(tail, m, std::regex(R"("retransmits":\s*(\d+))")))
    r.retransmits = std::stoull(m[1]);
  return r;
}

// One TCP stream for `seconds` from b to a (forward) and from a to b (reverse).
std::pair<Iperf, Iperf> iperf_both_ways(netns::VethPair& veth, const std::string& a_address,
                                        int seconds) {
  // One server in namespace a serves both directions. The client always runs in b, which is why
  // the plain run is b to a and -R, where the server sends, is a to b.
  auto server = veth.a.spawn({"iperf3", "-s", "-B", a_address});
  std::pair<Iperf, Iperf> out;
  for (int dir = 0; dir < 2; ++dir) {
    std::vector<std::string> argv = {"iperf3", "-c", a_address, "-t", std::to_string(seconds),
                                     "-J", "--connect-timeout", "5000"};
    if (dir == 1) argv.push_back("-R");
    support::CommandResult r;
    // A loaded machine may take seconds to start the server; a refused connection is retried.
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Success is judged by the summary in the output. After 100 attempts the last output goes to
      // parse_iperf anyway, which then throws with that text.
      r = veth.b.run(argv);
      if (r.output.find("\"sum_sent\"") != std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    }
    (dir == 0 ? out.first : out.second) = parse_iperf(r.output);
  }
  server.kill();
  return out;
}

// Sets both keys because "all" acts on interfaces that exist and "default" on those created later,
// such as the tunnel interfaces. Without IPv6 the kernel sends no neighbour or router discovery
// over an idle tunnel.
void ipv6_off(const netns::VethPair& veth) {
  for (const auto* ns : {&veth.a, &veth.b}) {
    ns->must_run({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
    ns->must_run({"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
  }
}

// Lists the thread ids of this process. Comparing two such sets, measure finds the threads that a
// data plane started.
std::set<pid_t> threads() {
  std::set<pid_t> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') out.insert(pid_t(std::atoi(e->d_name)));
    ::closedir(d);
  }
  return out;
}

// Adds voluntary and involuntary switches since the thread began, so callers take the difference
// of two readings. A thread that has ended has no file to read and gives 0.
std::uint64_t switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    // The match is tied to the start of the line, because the first name is also contained in the
    // second.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::stoull(line.substr(line.find(':') + 1));
  }
  return total;
}

std::string thread_name(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// CPU seconds used so far by this process (our data planes) and by the wireguard-go daemons in
// `namespaces`.
double tunnel_cpu_seconds(const std::vector<const netns::Namespace*>& namespaces) {
  // RUSAGE_SELF covers all threads of this process but not its children, so iperf3 is left out.
  // The bench's own work is included, and callers subtract an earlier reading to cover just one
  // interval.
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  double total = double(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
                 double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  for (const auto* ns : namespaces) {
    for (const pid_t pid : ns->pids()) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      // The namespaces also hold other processes, such as the iperf3 server; only the tunnel
      // daemons count.
      if (name != "wireguard-go") continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The second field is the command name in parentheses and may itself contain spaces or
      // parentheses, so fields are counted from the last closing one.
      const auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      // utime and stime are the 14th and 15th fields; the text after ") " starts at the 3rd.
      double ticks = 0;
      for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
      // The kernel reports these times in clock ticks; at 100 ticks a second, 250 ticks are 2.5
      // seconds.
      total += ticks / tick;
    }
  }
  return total;
}

enum class Setup { Raw, A, B, C };
const char* label(Setup s) {
  switch (s) {
    case Setup::Raw: return "raw veth";
    case Setup::A: return "A ours<->ours";
    case Setup::B: return "B ours<->wireguard-go";
    case Setup::C: return "C wireguard-go<->wireguard-go";
  }
  return "";
}

// Each vector gains one entry per round in which its figure was measured. Position i in fwd and
// rev is round i for all setups, which the per-round ratios rely on. Raw has no CPU figure, and
// only A and C have echo figures.
struct Results {
  std::map<Setup, std::vector<Iperf>> fwd, rev;
  std::map<Setup, std::vector<double>> p50, p99, lost, cpu_per_gbit;
};

// Sets up one configuration on a fresh veth pair and measures it.
void measure(Setup setup, int seconds, int pings, bool sample_idle, Results& res) {
  // Declared before the tunnels and so destroyed after them: data planes and daemons stop while
  // their namespaces still exist.
  auto veth = netns::make_veth_pair("dptp");
  ipv6_off(veth);
  std::optional<Ours> ours_a, ours_b;
  std::optional<wg_interop::WireGuardGoPeer> go_a, go_b;
  std::string target = kAddrA;
  // Must be taken before a data plane starts, since the idle sample treats each thread not in this
  // set as ours.
  const auto before_threads = threads();
  switch (setup) {
    case Setup::Raw:
      target = kUnderA;
      break;
    case Setup::A: {
      // Both sides have to exist before either adds the other, because each needs the other's
      // public key and kernel-chosen port.
      ours_a.emplace(veth.a, kAddrA, kUnderA);
      ours_b.emplace(veth.b, kAddrB, kUnderB);
      ours_a->add_peer(ours_b->keys.public_key, kAddrB,
                       std::string(kUnderB) + ":" + std::to_string(ours_b->port()));
      ours_b->add_peer(ours_a->keys.public_key, kAddrA,
                       std::string(kUnderA) + ":" + std::to_string(ours_a->port()));
      break;
    }
    case Setup::B: {
      // Our side comes first, as the wireguard-go configuration needs its key and port. The daemon
      // listens on a fixed port, so our side can be told its endpoint afterwards.
      ours_a.emplace(veth.a, kAddrA, kUnderA);
      wg_interop::WireGuardGoConfig config;
      config.keys = wg::generate_keypair();
      config.address_cidr = std::string(kAddrB) + "/16";
      config.listen_port = 51820;
      config.peer_public = ours_a->keys.public_key;
      config.peer_allowed_ips = std::string(kAddrA) + "/32";
      config.peer_endpoint = std::string(kUnderA) + ":" + std::to_string(ours_a->port());
      config.mtu = 1280;
      go_b.emplace(veth.b, config);
      ours_a->add_peer(config.keys.public_key, kAddrB, std::string(kUnderB) + ":51820");
      break;
    }
    case Setup::C: {
      const auto ka = wg::generate_keypair(), kb = wg::generate_keypair();
      wg_interop::WireGuardGoConfig ca, cb;
      ca.keys = ka;
      ca.address_cidr = std::string(kAddrA) + "/16";
      ca.listen_port = 51820;
      ca.peer_public = kb.public_key;
      ca.peer_allowed_ips = std::string(kAddrB) + "/32";
      ca.peer_endpoint = std::string(kUnderB) + ":51821";
      ca.mtu = 1280;
      // Copies the first configuration, which carries the MTU over, then replaces the keys,
      // addresses, ports and peer details that differ. With both ports fixed in advance, neither
      // daemon has to be started to configure the other.
      cb = ca;
      cb.keys = kb;
      cb.address_cidr = std::string(kAddrB) + "/16";
      cb.listen_port = 51821;
      cb.peer_public = ka.public_key;
      cb.peer_allowed_ips = std::string(kAddrA) + "/32";
      cb.peer_endpoint = std::string(kUnderA) + ":51820";
      go_a.emplace(veth.a, ca);
      go_b.emplace(veth.b, cb);
      break;
    }
  }
  // Runs for raw veth as well, where the target is the underlay address, so a broken link fails
  // here and not within iperf3.
  wait_reachable(veth.b, target);

  if (sample_idle) {
    // Our threads are those started by the two data planes; the tunnel stays idle meanwhile.
    std::vector<pid_t> ours_threads;
    for (auto tid : threads())
      if (!before_threads.count(tid)) ours_threads.push_back(tid);
    // Leaves the threads a second to settle after the setup and first echo, so that work isn't
    // counted as idle wake-ups.
    std::this_thread::sleep_for(1s);
    std::map<pid_t, std::uint64_t> start;
    for (auto tid : ours_threads) start[tid] = switches(tid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    // The rate is divided by the time that really passed, since the sleep may last longer than 10
    // seconds.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("idle wake-ups over %.1f s (voluntary+involuntary context switches):\n", elapsed);
    for (auto tid : ours_threads)
      std::printf("  thread %d (%s): %.1f/s\n", int(tid), thread_name(tid).c_str(),
                  double(switches(tid) - start[tid]) / elapsed);
  }

  const std::vector<const netns::Namespace*> both{&veth.a, &veth.b};
  const double cpu_before = tunnel_cpu_seconds(both);
  const auto [fwd, rev] = iperf_both_ways(veth, target, seconds);
  // Read straight after the streams and before the echo test, so the pings add nothing to the CPU
  // cost per Gbit.
  const double cpu = tunnel_cpu_seconds(both) - cpu_before;
  // Both directions run for the same time: 2000 and 3000 Mbit/s over 10 seconds make 50 Gbit. If
  // the tunnels used 25 CPU seconds meanwhile, the cost is 0.5 per Gbit.
  const double gbit = (fwd.mbps + rev.mbps) * seconds / 1000;
  res.fwd[setup].push_back(fwd);
  res.rev[setup].push_back(rev);
  std::printf("  %-30s b->a %8.1f Mbit/s (retr %llu)  a->b %8.1f Mbit/s (retr %llu)",
              label(setup), fwd.mbps, (unsigned long long)fwd.retransmits, rev.mbps,
              (unsigned long long)rev.retransmits);
  // Raw veth has no tunnel to charge CPU time to, and the check on gbit avoids a division by zero.
  if (setup != Setup::Raw && gbit > 0) {
    res.cpu_per_gbit[setup].push_back(cpu / gbit);
    std::printf("  %.2f CPU-s/Gbit", cpu / gbit);
  }
  if (pings > 0 && (setup == Setup::A || setup == Setup::C)) {
    auto rtts = echo_rtts(veth.b, target, pings);
    std::vector<double> ok;
    for (double r : rtts)
      if (r >= 0) ok.push_back(r);
    // Percentiles cover answered echoes only, and losses are counted apart. If none was answered,
    // both percentiles are recorded as 0.
    res.p50[setup].push_back(percentile(ok, 0.50));
    res.p99[setup].push_back(percentile(ok, 0.99));
    res.lost[setup].push_back(double(rtts.size() - ok.size()));
    std::printf("  echo p50 %.0f us p99 %.0f us lost %zu", percentile(ok, 0.50),
                percentile(ok, 0.99), rtts.size() - ok.size());
  }
  std::printf("\n");
  std::fflush(stdout);
}

int run(int seconds, int rounds, int pings) {
  // A machine without the tools or the rights counts as skipped, not failed, so the exit status is
  // 0.
  if (auto reason = netns::unavailable_reason({"iperf3", "wireguard-go", "wg", "sysctl"})) {
    std::printf("skipped: %s\n", reason->c_str());
    return 0;
  }
  double load[3] = {};
  std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
  std::printf("cores %u, load average %.2f %.2f %.2f; %d s per direction, %d rounds, %d echoes\n",
              std::thread::hardware_concurrency(), load[0], load[1], load[2], seconds, rounds,
              pings);
  Results res;
  // Each round goes through all four setups, so a slow change in machine load affects them alike
  // and the ratios within a round stay comparable.
  const Setup order[] = {Setup::Raw, Setup::A, Setup::B, Setup::C};
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d\n", round + 1);
    // The idle sample takes over 11 seconds, so it is made just once, in the first round's A run.
    for (auto s : order) measure(s, seconds, pings, round == 0 && s == Setup::A, res);
  }
  std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
  std::printf("medians of %d (load average now %.2f %.2f %.2f):\n", rounds, load[0], load[1],
              load[2]);
  for (auto s : order) {
    std::vector<double> f, r, fr, rr;
    for (auto& x : res.fwd[s]) f.push_back(x.mbps), fr.push_back(double(x.retransmits));
    for (auto& x : res.rev[s]) r.push_back(x.mbps), rr.push_back(double(x.retransmits));
    std::printf("  %-30s b->a %8.1f Mbit/s (retr %.0f)  a->b %8.1f Mbit/s (retr %.0f)", label(s),
                median(f), median(fr), median(r), median(rr));
    // Indexing the map creates an empty vector for a setup that was never pinged, and the empty
    // check then omits the echo figures.
    if (!res.p50[s].empty())
      std::printf("  echo p50 %.0f us p99 %.0f us", median(res.p50[s]), median(res.p99[s]));
    if (!res.cpu_per_gbit[s].empty())
      std::printf("  %.2f CPU-s/Gbit", median(res.cpu_per_gbit[s]));
    std::printf("\n");
  }
  // Each round's ratio to the wireguard-go pair, both directions together.
  auto ratios = [&](Setup s) {
    std::vector<double> out;
    for (std::size_t i = 0; i < res.fwd[s].size() && i < res.fwd[Setup::C].size(); ++i) {
      // Dividing within a round before taking the median keeps rounds on a loaded machine from
      // being compared with quiet ones. If A carries 8000 Mbit/s in total and C 4000, that round
      // counts as 2.
      const double c = res.fwd[Setup::C][i].mbps + res.rev[Setup::C][i].mbps;
      if (c > 0) out.push_back((res.fwd[s][i].mbps + res.rev[s][i].mbps) / c);
    }
    return out;
  };
  auto of_raw = [&] {
    std::vector<double> out;
    // The same per-round division as above, with the bare veth pair as the base.
    for (std::size_t i = 0; i < res.fwd[Setup::A].size() && i < res.fwd[Setup::Raw].size(); ++i) {
      const double raw = res.fwd[Setup::Raw][i].mbps + res.rev[Setup::Raw][i].mbps;
      if (raw > 0) out.push_back((res.fwd[Setup::A][i].mbps + res.rev[Setup::A][i].mbps) / raw);
    }
    return median(out);
  };
  // Unlike the throughput ratios, the CPU comparison divides one median by another; it prints 0
  // when C has no figure.
  const double c_cpu = median(res.cpu_per_gbit[Setup::C]);
  std::printf("A/raw veth %.2f (goal >= 0.25), B/C %.2fx (goal >= 1), CPU per Gbit A/C %.2f "
              "(goal <= 0.33)\n",
              of_raw(), median(ratios(Setup::B)),
              c_cpu > 0 ? median(res.cpu_per_gbit[Setup::A]) / c_cpu : 0.0);
  const auto a = ratios(Setup::A);
  std::printf("ours/wireguard-go pair: %.2f (median of %zu rounds)\n", median(a), a.size());
  return 0;
}

}  // namespace
}  // namespace orvane::virarov::dataplane::runtime

int main(int argc, char** argv) {
  // An argument that isn't a number becomes 0 through atoi. Zero pings turns the echo test off,
  // and zero rounds measures nothing, leaving the medians at 0.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int pings = argc > 3 ? std::atoi(argv[3]) : 1000;
  try {
    return orvane::virarov::dataplane::runtime::run(seconds, rounds, pings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
