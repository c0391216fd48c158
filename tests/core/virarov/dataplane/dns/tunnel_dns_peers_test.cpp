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
          const std::string peer = src == kRouter ? "peerR" : src[2] == 9 ? "peerS" : "other";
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
      if (clock_->now() - last_tick >= 100ms) {
        dns_->tick_refresh(*host_);
        dns_->tick_evict(*host_);
        dns_->poll_answers(*host_);
        last_tick = clock_->now();
      }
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
  // AAAA: SERVFAIL at once, never asked; NXDOMAIN passes straight through.
  EXPECT_TRUE(has(drill({"@100.100.0.54", "app.routed.example", "AAAA"}), "rcode: SERVFAIL"));
  auto gone = drill({"@100.100.0.54", "gone.routed.example"});
  EXPECT_TRUE(has(gone, "rcode: NXDOMAIN")) << gone;
}

}  // namespace
