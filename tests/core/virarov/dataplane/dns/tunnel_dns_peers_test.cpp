// The DNS cells against real servers in a test namespace. A TUN device stands for both sides of
// the tunnel: applications in the namespace (drill, getent, a UDP socket) send their queries to
// the virtual addresses routed into it, and the "peers" are the namespace's kernel, where
// dnsmasq plays a group server (port 53, 100.64.9.1) and a router's DNS service (port 5353,
// 100.64.0.10). unbound on 198.18.53.1 is the host's resolver, reached outside the tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/virarov/dataplane/dns/tunnel_dns.h"
#include "host/dns/resolv_conf_writer.h"
#include "tests/core/virarov/dataplane/dns/dns_test_util.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace dnstest;
using namespace std::chrono_literals;

const Ipv4 kVdns{100, 100, 0, 53};       // responder, groups and forwarder
const Ipv4 kIntercept{100, 100, 0, 54};  // domain-routed names
const Ipv4 kSource{100, 64, 0, 2};       // the device's tunnel address
const Ipv4 kGroupServer{100, 64, 9, 1};
const Ipv4 kRouter{100, 64, 0, 10};
const Ipv4 kUnbound{198, 18, 53, 1};
const Ipv4 kByteRouter{100, 64, 0, 11};    // a router's DNS service writing answers byte by byte
const Ipv4 kClosedRouter{100, 64, 0, 12};  // a router whose DNS port is closed

// Real time that a test can move forward, so deadlines of 15 s pass at once while sockets and
// the servers run for real.
class SkipClock final : public async::Clock {
 public:
  async::SteadyTime now() const override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_.load());
  }
  async::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void skip(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

// The data plane as these tests need it: everything for a peer, and everything for the
// virtual interface, goes into the TUN device.
class TunHost final : public orvane::virarov::dataplane::TunnelDnsHost {
 public:
  explicit TunHost(int fd) : fd_(fd) {}
  void egress_to_peer(const std::string& peer, std::span<const std::uint8_t> p) override {
    {
      std::lock_guard lock(mu_);
      ++egress_[peer];
    }
    write_tun(p);
  }
  void tun_write(std::span<const std::uint8_t> p) override { write_tun(p); }
  std::optional<std::string> route_lookup(const net::IpAddress& dst) override {
    if (!dst.is_v4()) return std::nullopt;
    const auto o = dst.v4_octets();
    if (o[0] == 100 && o[1] == 64 && o[2] == 9) return "peerS";
    if (o == kRouter) return "peerR";
    if (o == kByteRouter) return "peerB";
    if (o == kClosedRouter) return "peerC";
    return std::nullopt;
  }
  bool policy_allows_egress(const std::string&, std::span<const std::uint8_t>) override {
    return true;
  }
  bool try_send_event(ev::EngineEvent e) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    return true;
  }
  template <typename T>
  std::vector<T> events_of() {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const auto& e : events_)
      if (auto* v = e.template get_if<T>()) out.push_back(*v);
    return out;
  }
  int egress_count(const std::string& peer) {
    std::lock_guard lock(mu_);
    return egress_[peer];
  }
  void write_tun(std::span<const std::uint8_t> p) {
    if (::write(fd_, p.data(), p.size()) < 0) {
      // A full device drops the packet, as the data plane does.
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  std::vector<ev::EngineEvent> events_;
  std::map<std::string, int> egress_;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class TunnelDnsPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_NETNS("dnsmasq", "unbound", "drill", "getent");
    ns_.emplace(support::netns::Namespace::create("tdns"));
    tun_.emplace(ns_->open_tun(support::netns::unique_ifname("tdns"), "100.64.9.1/24", 1500));
    ns_->add_address(tun_->name(), "100.64.0.10/32");
    ns_->add_address("lo", "198.18.53.1/32");
    ns_->must_run({"ip", "route", "add", "100.64.0.2/32", "dev", tun_->name()});
    ns_->must_run({"ip", "route", "add", "100.100.0.0/24", "dev", tun_->name()});
    start_servers();

    host_.emplace(tun_->fd());
    dns_.emplace(orvane::virarov::dataplane::TunnelDnsOptions{clock_, allow_all(), allow_all()});
    dns_->set_vdns_responder(ev::VdnsActivation{
        {{"db.zone.example", ip4({100, 64, 1, 7})}}, {"zone.example"}, ip4(kVdns)});
    dns_->set_dns_forwarder(ev::DnsForwarderActivation{{"*.blocked.example"}, ip4(kVdns)});
    dns_->set_dns_upstreams(*host_, {ip4(kUnbound), *net::IpAddress::parse("127.0.0.53")});
    pump_ = std::thread([this] { pump(); });
  }
  void TearDown() override {
    stop_ = true;
    if (pump_.joinable()) pump_.join();
  }

  void start_servers() {
    const auto dir = tmp_.path().string();
    {
      std::ofstream conf(tmp_ / "unbound.conf");
      conf
          << "server:\n  interface: 198.18.53.1\n  port: 53\n  do-daemonize: no\n  chroot: \"\"\n"
          << "  username: \"\"\n  directory: \"" << dir << "\"\n  pidfile: \"" << dir
          << "/unbound.pid\"\n  use-syslog: no\n  logfile: \"" << dir << "/unbound.log\"\n"
          << "  log-queries: yes\n  verbosity: 1\n  do-ip6: no\n  access-control: 0.0.0.0/0 allow\n"
          << "  module-config: \"iterator\"\n  local-zone: \"example.com.\" static\n"
          << "  local-data: \"www.example.com. 60 IN A 198.18.1.1\"\n"
          << "  local-data: 'big.example.com. 60 IN TXT \"" << std::string(200, 'a') << "\" \""
          << std::string(200, 'b') << "\" \"" << std::string(200, 'c') << "\"'\n"
          << "remote-control:\n  control-enable: no\n";
    }
    unbound_.emplace(ns_->spawn({"unbound", "-d", "-c", (tmp_ / "unbound.conf").string()}));
    std::string txt = "--txt-record=big.corp.example";
    for (char c : {'x', 'y', 'z', 'w'}) txt += ",\"" + std::string(200, c) + "\"";
    group_server_.emplace(ns_->spawn(
        {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
         "--bind-interfaces", "--listen-address=100.64.9.1", "--port=53", "--log-queries",
         "--log-facility=" + dir + "/group.log", "--address=/a.corp.example/100.64.1.1", txt}));
    router_.emplace(ns_->spawn(
        {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--user=root",
         "--pid-file=", "--bind-interfaces", "--listen-address=100.64.0.10", "--port=5353",
         "--log-queries", "--log-facility=" + dir + "/router.log",
         "--address=/app.routed.example/198.18.77.7", "--address=/gone.routed.example/"}));
    // Each server answers before the tests ask anything of it (a query to unbound before it
    // serves would wait out drill's own time-out).
    for (int i = 0; i < 400 && !has(read_file(tmp_ / "unbound.log"), "start of service"); ++i)
      std::this_thread::sleep_for(25ms);
    wait_for({"drill", "-Q", "@198.18.53.1", "www.example.com"}, "198.18.1.1");
    wait_for({"drill", "-Q", "@100.64.9.1", "a.corp.example"}, "100.64.1.1");
    wait_for({"drill", "-Q", "-p", "5353", "@100.64.0.10", "app.routed.example"}, "198.18.77.7");
  }
  void wait_for(const std::vector<std::string>& argv, const std::string& expect) {
    for (int i = 0; i < 200; ++i) {
      if (ns_->run(argv).output.find(expect) != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "server did not come up: " << argv[2];
  }

  // The loop's part: packets from the TUN device are the applications' queries (dispatch) or,
  // addressed to the tunnel address, the peers' answers (ingress); answers and ticks as the
  // data-plane loop runs them.
  void pump() {
    ns_->enter_this_thread();
    Bytes buf(65536);
    auto last_tick = clock_->now();
    while (!stop_) {
      pollfd p{tun_->fd(), POLLIN, 0};
      ::poll(&p, 1, 2);
      while (true) {
        const auto n = ::read(tun_->fd(), buf.data(), buf.size());
        if (n <= 0) break;
        std::span<const std::uint8_t> packet(buf.data(), static_cast<std::size_t>(n));
        if (packet.size() >= 20 && (packet[0] >> 4) == 4 &&
            std::equal(kSource.begin(), kSource.end(), packet.begin() + 16)) {
          Ipv4 src{packet[12], packet[13], packet[14], packet[15]};
          const std::string peer = src == kRouter         ? "peerR"
                                   : src == kByteRouter   ? "peerB"
                                   : src == kClosedRouter ? "peerC"
                                   : src[2] == 9          ? "peerS"
                                                          : "other";
          auto out = dns_->offer_ingress(*host_, peer, packet);
          if (auto* c = std::get_if<orvane::virarov::dataplane::ingress::Complete>(&out))
            c->answer ? dns_->ns_complete(*host_, c->id, std::span<const std::uint8_t>(*c->answer))
                      : dns_->ns_complete(*host_, c->id, std::nullopt);
          else if (auto* r = std::get_if<orvane::virarov::dataplane::ingress::Replace>(&out))
            host_->tun_write(r->packet);  // the local delivery of an interceptor answer
        } else {
          dns_->dispatch(*host_, packet);
        }
      }
      dns_->poll_answers(*host_);
      if (auto_commit_) commit_answers();
      if (clock_->now() - last_tick >= 100ms) {
        dns_->tick_refresh(*host_);
        dns_->tick_evict(*host_);
        dns_->poll_answers(*host_);
        last_tick = clock_->now();
      }
    }
  }

  // The control plane's part for answers the interceptor holds: each is released at once, its
  // other addresses and those in 127/8 (which the device never routes) withheld.
  void commit_answers() {
    const auto resolved = host_->events_of<ev::engine_event::ResolvedDomain>();
    for (; committed_ < resolved.size(); ++committed_) {
      const auto& signal = resolved[committed_].signal;
      auto withheld = signal.others;
      for (const auto& ip : signal.ips)
        if (ip.is_v4() && ip.v4_octets()[0] == 127) withheld.push_back(ip);
      std::optional<Bytes> packet;
      {
        auto cell = dns_->interceptor().lock();
        packet = cell->commit_release(signal.pending_key, withheld);
      }
      if (packet) host_->tun_write(*packet);
    }
  }

  std::string drill(std::vector<std::string> args) {
    std::vector<std::string> argv{"drill"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ns_->run(argv).output;
  }

  support::TempDir tmp_{"orvane-tdns"};
  std::shared_ptr<SkipClock> clock_ = std::make_shared<SkipClock>();
  std::optional<support::netns::Namespace> ns_;
  std::optional<support::netns::Tun> tun_;
  std::optional<support::Child> unbound_, group_server_, router_;
  std::optional<TunHost> host_;
  std::optional<orvane::virarov::dataplane::TunnelDns> dns_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> auto_commit_{false};
  std::size_t committed_ = 0;  // on the pump's thread
};

TEST_F(TunnelDnsPeers, VirtualResponderForwarderAndBlockedNames) {
  auto a = drill({"@100.100.0.53", "db.zone.example", "A"});
  EXPECT_TRUE(has(a, "rcode: NOERROR")) << a;
  EXPECT_TRUE(has(a, "flags: qr aa")) << a;
  EXPECT_TRUE(has(a, "300\tIN\tA\t100.64.1.7")) << a;
  auto upper = drill({"@100.100.0.53", "DB.Zone.Example.", "A"});
  EXPECT_TRUE(has(upper, "100.64.1.7")) << upper;
  auto aaaa = drill({"@100.100.0.53", "db.zone.example", "AAAA"});
  EXPECT_TRUE(has(aaaa, "rcode: NOERROR")) << aaaa;
  EXPECT_TRUE(has(aaaa, "ANSWER: 0")) << aaaa;
  EXPECT_TRUE(has(drill({"@100.100.0.53", "db.zone.example", "MX"}), "rcode: REFUSED"));
  // Not the zone's: passed on to the host's resolver, outside the tunnel.
  auto www = drill({"@100.100.0.53", "www.example.com"});
  EXPECT_TRUE(has(www, "198.18.1.1")) << www;
  // A TXT answer too big for 512 bytes: the forwarder's exchange moves to TCP.
  auto big = drill({"@100.100.0.53", "big.example.com", "TXT"});
  EXPECT_TRUE(has(big, std::string(200, 'c'))) << big;
  // Blocked names are refused here and never reach unbound.
  EXPECT_TRUE(has(drill({"@100.100.0.53", "printer.local"}), "rcode: REFUSED"));
  EXPECT_TRUE(has(drill({"@100.100.0.53", "x.blocked.example"}), "rcode: REFUSED"));
  const auto log = read_file(tmp_ / "unbound.log");
  EXPECT_TRUE(has(log, "www.example.com")) << log;
  EXPECT_TRUE(has(log, "big.example.com")) << log;
  EXPECT_FALSE(has(log, "printer.local")) << log;
  EXPECT_FALSE(has(log, "blocked.example")) << log;
  EXPECT_EQ(host_->egress_count("peerS") + host_->egress_count("peerR"), 0);
}

TEST_F(TunnelDnsPeers, GetentResolvesThroughTheResolverFile) {
  const support::netns::EtcFolder etc(ns_->name());
  const auto& netns_dir = etc.path();
  { std::ofstream(netns_dir / "resolv.conf") << "nameserver 198.18.53.1\n"; }
  orvane::host::ResolvConfWriter writer({netns_dir / "resolv.conf", tmp_ / "saved"});
  ASSERT_TRUE(writer.write({{"100.100.0.53"}, {"zone.example"}}));
  auto out = support::run_command({"ip", "netns", "exec", ns_->name(), "getent", "ahostsv4", "db"});
  EXPECT_TRUE(writer.clear());
  EXPECT_TRUE(has(out.output, "100.64.1.7")) << out.output;
}

TEST_F(TunnelDnsPeers, GroupsThroughTheTunnel) {
  dns_->set_ns_groups(
      *host_, ev::NsGroupsActivation{
                  {{"corp.example", {sock({198, 18, 99, 1}, 53), sock(kGroupServer, 53)}, false},
                   {"host.example", {sock(kUnbound, 53)}, false}},
                  1,
                  ip4(kVdns),
                  ip4(kSource)});
  // The first server has no route: the second is asked at once.
  const auto started = std::chrono::steady_clock::now();
  auto a = drill({"@100.100.0.53", "a.corp.example"});
  EXPECT_TRUE(has(a, "100.64.1.1")) << a;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Truncated over UDP through the tunnel, then TCP through the tunnel.
  auto big = drill({"@100.100.0.53", "big.corp.example", "TXT"});
  EXPECT_TRUE(has(big, std::string(200, 'w'))) << big;
  const auto group_log = read_file(tmp_ / "group.log");
  EXPECT_TRUE(has(group_log, "big.corp.example")) << group_log;
  // A server that is a host upstream is asked outside the tunnel.
  const int before = host_->egress_count("peerS");
  auto hosted = drill({"@100.100.0.53", "www.host.example"});
  EXPECT_TRUE(has(read_file(tmp_ / "unbound.log"), "www.host.example"));
  EXPECT_EQ(host_->egress_count("peerS"), before);
  (void)hosted;
}

TEST_F(TunnelDnsPeers, FailingGroupIsDisabledAndProbedBackIntoService) {
  const Ipv4 kDown{100, 64, 9, 3};
  dns_->set_ns_groups(
      *host_, ev::NsGroupsActivation{
                  {{"down.example", {sock(kDown, 53)}, false}}, 7, ip4(kVdns), ip4(kSource)});
  const int client = ns_->call([] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  });
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  std::memcpy(&to.sin_addr, kVdns.data(), 4);
  auto servfails = 0;
  for (int i = 0; i < 5; ++i) {
    const auto q = encode(query_msg(static_cast<std::uint16_t>(100 + i), "x.down.example"));
    ::sendto(client, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Let the query reach the silent server, then let its 15 s pass.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (host_->egress_count("peerS") <= i && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(5ms);
    clock_->skip(15s);
    std::uint8_t buf[512];
    while (std::chrono::steady_clock::now() < limit) {
      const auto n = ::recv(client, buf, sizeof buf, 0);
      if (n > 0) {
        auto m =
            dns::Message::parse(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        if (m && m->header.rcode == dns::rcode::kServFail) ++servfails;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ::close(client);
  EXPECT_EQ(servfails, 5);
  auto reports = host_->events_of<ev::engine_event::NsGroupHealth>();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports.back().groups[0].disabled);
  EXPECT_EQ(reports.back().generation, 7u);
  // The server comes up; the next probe finds it and the group returns to service. Time skips
  // only while no probe is in flight, so a slow answer is never overtaken by its deadline.
  ns_->add_address(tun_->name(), "100.64.9.3/32");
  support::Child revived =
      ns_->spawn({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--user=root",
                  "--pid-file=", "--bind-interfaces", "--listen-address=100.64.9.3", "--port=53"});
  wait_for({"drill", "@100.64.9.3", "com", "SOA"}, "rcode");
  bool back = false;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!back && std::chrono::steady_clock::now() < limit) {
    bool probing = false;
    {
      auto groups = dns_->ns_groups().lock();
      probing = groups->handlers()[0].probe_in_flight.has_value();
    }
    if (!probing) clock_->skip(1s);
    std::this_thread::sleep_for(10ms);
    back = !host_->events_of<ev::engine_event::NsGroupHealth>().back().groups[0].disabled;
  }
  EXPECT_TRUE(back);
}

TEST_F(TunnelDnsPeers, InterceptedAnswerIsHeldUntilCommitted) {
  dns_->set_dns_interceptor(
      *host_, ev::DnsInterceptorActivation{
                  {{"*.routed.example", ip4(kRouter), "peerR"}}, 3, ip4(kIntercept), ip4(kSource)});
  support::Child pending = ns_->spawn({"drill", "@100.100.0.54", "app.routed.example"});
  std::vector<ev::engine_event::ResolvedDomain> resolved;
  for (int i = 0; i < 400 && resolved.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    resolved = host_->events_of<ev::engine_event::ResolvedDomain>();
  }
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].signal.ips, std::vector<net::IpAddress>{ip4({198, 18, 77, 7})});
  EXPECT_TRUE(pending.running());  // held: no answer yet
  {
    auto cell = dns_->interceptor().lock();
    ASSERT_TRUE(cell->pending_commit(3, resolved[0].signal.pending_key));
    auto packet = cell->commit_release(resolved[0].signal.pending_key);
    ASSERT_TRUE(packet);
    host_->tun_write(*packet);
  }
  ASSERT_TRUE(pending.wait(10s));
  EXPECT_TRUE(has(pending.output(), "198.18.77.7")) << pending.output();
  EXPECT_TRUE(has(read_file(tmp_ / "router.log"), "app.routed.example"));
  // AAAA: no data at once, never asked; NXDOMAIN passes straight through.
  const auto aaaa = drill({"@100.100.0.54", "app.routed.example", "AAAA"});
  EXPECT_TRUE(has(aaaa, "rcode: NOERROR")) << aaaa;
  EXPECT_TRUE(has(aaaa, "ANSWER: 0")) << aaaa;
  auto gone = drill({"@100.100.0.54", "gone.routed.example"});
  EXPECT_TRUE(has(gone, "rcode: NXDOMAIN")) << gone;
}

// The device's own programs through its resolver file, for routed names whose router writes
// its answers byte by byte: glibc (getent, getaddrinfo), a static musl program, curl and drill
// each get the routed IPv4 addresses at once, and an error at once where there are none.
class RoutedAnswers : public TunnelDnsPeers {
 protected:
  void SetUp() override {
    TunnelDnsPeers::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ns_->add_address(tun_->name(), "100.64.0.11/32");
    ns_->add_address(tun_->name(), "100.64.0.12/32");
    for (const char* service : {"198.18.77.8/32", "198.18.77.9/32", "198.18.77.10/32"})
      ns_->add_address("lo", service);
    // Every query to the closed port is answered by its unreachable, however fast they come.
    ns_->must_run({"sysctl", "-q", "-w", "net.ipv4.icmp_ratelimit=0"});
    responder_fd_ = ns_->call([] { return bound_socket(SOCK_DGRAM, kByteRouter, 5353); });
    web_fd_ = ns_->call([] { return bound_socket(SOCK_STREAM, {0, 0, 0, 0}, 8080); });
    ASSERT_GE(responder_fd_, 0);
    ASSERT_GE(web_fd_, 0);
    ::listen(web_fd_, 16);
    servers_ = std::thread([this] { serve(); });
    auto_commit_ = true;
    dns_->set_dns_interceptor(
        *host_, ev::DnsInterceptorActivation{{{"*.bytes.example", ip4(kByteRouter), "peerB"},
                                              {"*.closed.example", ip4(kClosedRouter), "peerC"}},
                                             4, ip4(kIntercept), ip4(kSource)});
    etc_.emplace(ns_->name());
    std::ofstream(etc_->path() / "resolv.conf") << "nameserver 100.100.0.54\n";
  }
  void TearDown() override {
    servers_stop_ = true;
    if (servers_.joinable()) servers_.join();
    if (responder_fd_ >= 0) ::close(responder_fd_);
    if (web_fd_ >= 0) ::close(web_fd_);
    TunnelDnsPeers::TearDown();
    etc_.reset();
  }

  static int bound_socket(int type, Ipv4 address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, address.data(), 4);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // The router's answers, written byte by byte for each name (every A query; a AAAA query for
  // these names never reaches it).
  static std::optional<Bytes> answer_for(const dns::Message& query) {
    if (query.questions.size() != 1) return std::nullopt;
    const auto& q = query.questions.front();
    const auto name = q.name.normalized();
    Wire w;
    if (name == "refused.bytes.example") {
      // A refusal and nothing else, not even the question.
      w.u16(query.header.id), w.u16(0x8185);
      for (int i = 0; i < 4; ++i) w.u16(0);
      return w.finish();
    }
    w.start(query.header.id, 0x8580, name, q.qtype);
    constexpr auto kQ = Wire::kQuestionName;
    const auto soa = [&](std::size_t at) {
      w.record(1, [&] { w.name("bytes.example"); }, dns::type::kSoa, [&] {
        w.name("ns", at);
        w.name("hostmaster", at);
        for (int i = 1; i <= 5; ++i) w.u32(static_cast<std::uint32_t>(i));
      });
    };
    if (name == "sixonly.bytes.example") {
      soa(kQ);  // no A records: no data, with the zone's SOA
    } else if (name == "glue.bytes.example") {
      // Its name server on the same host: the glue repeats the answer's address.
      w.a(0, kQ, {198, 18, 77, 8});
      std::size_t ns = 0;
      w.record(1, [&] { w.pointer(kQ); }, dns::type::kNs, [&] { ns = w.name("ns", kQ); });
      w.a(2, ns, {198, 18, 77, 8});
    } else if (name == "srv.bytes.example") {
      // A withheld address first, so what follows moves when the answer is written again; the
      // service record's target points into the routed record.
      w.a(0, kQ, {127, 0, 0, 1});
      const std::size_t routed = w.at();
      w.a(0, kQ, {198, 18, 77, 9});
      w.record(2, [&] { w.name("_http._tcp", kQ); }, dns::type::kSrv, [&] {
        w.u16(1), w.u16(1), w.u16(8080);
        w.name("web", routed);
      });
    } else if (name == "chain.bytes.example") {
      // 25 aliases, each target a label and a pointer: 506 bytes as written, far more whole.
      std::size_t owner = kQ;
      for (int i = 1; i <= 25; ++i) {
        std::size_t target = 0;
        w.record(0, [&] { w.pointer(owner); }, dns::type::kCname,
                 [&] { target = w.name("c" + std::to_string(i), kQ); });
        owner = target;
      }
      w.a(0, owner, {127, 0, 0, 1});
      w.a(0, owner, {198, 18, 77, 10});
    } else if (name == "away.bytes.example") {
      // An alias out of the routed domain, whose addresses the router gives too.
      std::size_t target = 0;
      w.record(0, [&] { w.pointer(kQ); }, dns::type::kCname,
               [&] { target = w.name("www.elsewhere.test"); });
      w.a(0, target, {127, 0, 0, 1});
      w.a(0, target, {198, 18, 77, 8});
    } else if (name == "aliasonly.bytes.example") {
      // Aliases whose only address is withheld: the chain stays, with no address.
      std::size_t owner = kQ;
      for (const char* alias : {"a1", "a2", "a3"}) {
        std::size_t target = 0;
        w.record(0, [&] { w.pointer(owner); }, dns::type::kCname,
                 [&] { target = w.name(alias, kQ); });
        owner = target;
      }
      w.a(0, owner, {127, 0, 0, 1});
    } else {
      return std::nullopt;
    }
    return w.finish();
  }

  void serve() {
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nrouted";
    while (!servers_stop_) {
      pollfd fds[2] = {{responder_fd_, POLLIN, 0}, {web_fd_, POLLIN, 0}};
      ::poll(fds, 2, 20);
      std::uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const auto n = ::recvfrom(responder_fd_, buf, sizeof buf, 0,
                                reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n > 0) {
        const auto query =
            dns::Message::parse(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        if (query) {
          if (const auto answer = answer_for(*query))
            ::sendto(responder_fd_, answer->data(), answer->size(), 0,
                     reinterpret_cast<sockaddr*>(&from), from_len);
        }
      }
      const int client = ::accept4(web_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // curl's request fits one segment; the reply goes at once, whatever it asked.
        (void)::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        char drain[512];
        pollfd c{client, POLLIN, 0};
        for (int i = 0; i < 100 && ::poll(&c, 1, 10) >= 0; ++i)
          if ((c.revents & (POLLIN | POLLHUP)) && ::recv(client, drain, sizeof drain, 0) <= 0)
            break;
        ::close(client);
      }
    }
  }

  struct Run {
    support::CommandResult result;
    std::chrono::steady_clock::duration took{};
  };
  // A program of the device, through the namespace's resolver file.
  Run run(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_->name()});
    const auto start = std::chrono::steady_clock::now();
    auto result = support::run_command(argv);
    return {std::move(result), std::chrono::steady_clock::now() - start};
  }

  std::optional<support::netns::EtcFolder> etc_;
  int responder_fd_ = -1;
  int web_fd_ = -1;
  std::thread servers_;
  std::atomic<bool> servers_stop_{false};
};

// Far below the 5 s a stub resolver waits before asking again, or the 15 s a held query lives.
constexpr auto kPrompt = 2500ms;

// Whether drill's flags line shows TC.
bool truncated(const std::string& drill_output) {
  const auto at = drill_output.find(";; flags:");
  if (at == std::string::npos) return false;
  const auto line = drill_output.substr(at, drill_output.find(';', at + 9) - at);
  return has(line + " ", " tc ");
}

TEST_F(RoutedAnswers, EveryProgramGetsTheRoutedAddressesAtOnce) {
  const bool musl = std::filesystem::exists(ORVANE_RESOLVE_MUSL);
  const struct {
    const char* name;
    const char* address;  // none: no IPv4 address, and an error
  } names[] = {
      {"glue.bytes.example", "198.18.77.8"},
      {"srv.bytes.example", "198.18.77.9"},
      {"chain.bytes.example", "198.18.77.10"},
      {"sixonly.bytes.example", nullptr},
      {"aliasonly.bytes.example", nullptr},
      {"away.bytes.example", "198.18.77.8"},
      {"refused.bytes.example", nullptr},
      {"x.closed.example", nullptr},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
        {"getent ahosts", {"getent", "ahosts", n.name}},
        {"getent hosts", {"getent", "hosts", n.name}},
        {"glibc getaddrinfo", {ORVANE_RESOLVE_GLIBC, n.name}},
        {"drill", {"drill", n.name, "@100.100.0.54"}},
        {"curl", {"curl", "-s", "-m", "10", "--noproxy", "*",
                  std::string("http://") + n.name + ":8080/"}},
    };
    if (musl) programs.push_back({"musl getaddrinfo", {ORVANE_RESOLVE_MUSL, n.name}});
    for (const auto& [what, argv] : programs) {
      SCOPED_TRACE(what);
      const auto r = run(argv);
      // musl takes no SERVFAIL for an answer: it asks again and waits out its own 5 s, whatever
      // the device says at once (as drill and glibc show), and then fails.
      // Nor a refusal. How long it takes then is musl's own (its retries, the machine's load),
      // not the device's: only that it ends, with nothing it must not have, is judged.
      const bool closed = std::string(n.name) == "x.closed.example";
      const bool refused = std::string(n.name) == "refused.bytes.example";
      const bool musl_servfail = what == "musl getaddrinfo" && (closed || refused);
      EXPECT_LT(r.took, musl_servfail ? 30s : kPrompt) << r.result.output;
      EXPECT_FALSE(has(r.result.output, "127.0.0.1")) << r.result.output;
      if (what == "drill") {
        // drill reads all it received, and says so when a record cannot be read.
        EXPECT_TRUE(has(r.result.output, closed    ? "rcode: SERVFAIL"
                                         : refused ? "rcode: REFUSED"
                                                   : "rcode: NOERROR"))
            << r.result.output;
        EXPECT_FALSE(has(r.result.output, "rror")) << r.result.output;
        if (n.address) {
          EXPECT_TRUE(has(r.result.output, n.address)) << r.result.output;
        }
        EXPECT_FALSE(truncated(r.result.output)) << r.result.output;
        continue;
      }
      if (n.address) {
        EXPECT_TRUE(r.result.ok()) << r.result.output;
        EXPECT_TRUE(has(r.result.output, what == "curl" ? "routed" : n.address))
            << r.result.output;
      } else {
        EXPECT_FALSE(r.result.ok()) << r.result.output;
        EXPECT_FALSE(has(r.result.output, "198.18.")) << r.result.output;
      }
    }
  }
  // The service record's target came out whole.
  const auto srv = run({"drill", "srv.bytes.example", "@100.100.0.54"});
  EXPECT_TRUE(has(srv.result.output, "SRV\t1 1 8080 web.srv.bytes.example.")) << srv.result.output;
  // The glue kept beside the answer.
  const auto glue = run({"drill", "glue.bytes.example", "@100.100.0.54"});
  EXPECT_TRUE(has(glue.result.output, "ns.glue.bytes.example.\t60\tIN\tA\t198.18.77.8"))
      << glue.result.output;
}

}  // namespace
