// The tunnel host against the kernel: settings read back with `ip -j`, the protection mark
// against a TUN default route, the resolver file across a crash, and completions that always
// arrive.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/dns/resolv_conf_writer.h"
#include "host/netmon/underlay.h"
#include "host/tunnel/tunnel_settings.h"
#include "tests/support/child_process.h"
#include "tests/support/host/dns/memory_dns_writer.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orvane::host::LinuxTunnel;
using orvane::host::NetworkSettings;
using orvane::host::ResolvConfWriter;
using orvane::host::TunnelError;

const std::string kHostResolv = "nameserver 127.0.0.1\n";

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A namespace with its own resolver file (/etc/netns/NAME/resolv.conf), removed afterwards.
struct Device {
  support::netns::Namespace ns;
  support::TempDir state{"orvane-tunnel"};
  support::netns::EtcFolder etc_folder{ns.name()};
  fs::path etc = etc_folder.path();
  explicit Device(support::netns::Namespace n) : ns(std::move(n)) {
    std::ofstream(etc / "resolv.conf") << kHostResolv;
  }
  ResolvConfWriter::Paths paths() const { return {etc / "resolv.conf", state.path() / "dns"}; }
  std::unique_ptr<LinuxTunnel> tunnel(std::shared_ptr<orvane::host::TunnelDnsWriter> dns = {},
                                      std::chrono::milliseconds limit = 10s) const {
    LinuxTunnel::Options o;
    o.ifname = support::netns::unique_ifname("ovt");
    o.netns = ns.name();
    o.dns = dns ? dns : std::make_shared<ResolvConfWriter>(paths());
    o.completion_limit = limit;
    auto t = LinuxTunnel::create(std::move(o));
    if (!t) throw std::runtime_error(t.error().message());
    return std::move(*t);
  }
  json ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-j"});
    auto out = ns.must_run(args);
    return out.empty() ? json::array() : json::parse(out);
  }
};

std::optional<TunnelError> apply_now(LinuxTunnel& t, std::optional<NetworkSettings> s) {
  std::promise<std::optional<TunnelError>> done;
  auto result = done.get_future();
  t.apply(std::move(s), [&](std::optional<TunnelError> e) { done.set_value(std::move(e)); });
  return result.get();
}

testing::AssertionResult ok(const std::optional<TunnelError>& error) {
  if (!error) return testing::AssertionSuccess();
  return testing::AssertionFailure() << error->message();
}

NetworkSettings full_settings(bool with_dns = true) {
  NetworkSettings s;
  s.ipv4 = orvane::host::IPv4Settings{
      {"100.64.0.7"}, {"255.255.0.0"}, {{"100.64.0.0", "255.192.0.0"}, {"0.0.0.0", "0.0.0.0"}}};
  // What a default route brings on IPv6.
  s.ipv6 = orvane::host::IPv6Settings{{"fd00::1"}, {128}, {{"::", 0}}};
  if (with_dns) s.dns = orvane::host::DNSSettings{{"100.64.0.53"}, {{"corp.example"}}, {""}};
  s.mtu = 1280;
  return s;
}

std::set<std::string> addresses(const json& addr) {
  std::set<std::string> out;
  for (const auto& link : addr)
    for (const auto& a : link.value("addr_info", json::array()))
      if (a.value("scope", "") != "link")
        out.insert(a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>()));
  return out;
}

std::set<std::string> destinations(const json& routes) {
  std::set<std::string> out;
  for (const auto& r : routes) out.insert(r["dst"].get<std::string>() + " " + r.value("dev", ""));
  return out;
}

std::vector<json> our_rules(const json& rules) {
  std::vector<json> out;
  for (const auto& r : rules)
    if (r.value("priority", 0) == static_cast<int>(orvane::host::kTunnelRulePriority))
      out.push_back(r);
  return out;
}

TEST(TunnelInterop, SettingsMatchTheRecordAndClearLeavesNothing) {
  ORVANE_REQUIRE_NETNS();
  Device d(support::netns::Namespace::create("tun"));
  auto t = d.tunnel();
  EXPECT_FALSE(t->descriptor());
  ASSERT_TRUE(ok(apply_now(*t, full_settings())));
  ASSERT_TRUE(t->descriptor());
  const std::string dev = *t->interface_name();
  const std::string table = std::to_string(orvane::host::kTunnelTable);

  auto link = d.ip({"link", "show", "dev", dev});
  EXPECT_EQ(link[0]["mtu"], 1280);
  EXPECT_EQ(link[0]["txqlen"], 10000);
  EXPECT_TRUE(support::netns::offloads_on(d.ns, dev)) << "checksum and TCP segmentation offload";
  EXPECT_NE(link[0]["flags"].dump().find("\"UP\""), std::string::npos);
  EXPECT_EQ(addresses(d.ip({"addr", "show", "dev", dev})),
            (std::set<std::string>{"100.64.0.7/16", "fd00::1/128"}));
  EXPECT_EQ(destinations(d.ip({"-4", "route", "show", "table", table})),
            (std::set<std::string>{"default " + dev, "100.64.0.0/10 " + dev}));
  EXPECT_EQ(destinations(d.ip({"-6", "route", "show", "table", table})),
            (std::set<std::string>{"default " + dev}));
  // Nothing of the tunnel in the main table: marked sockets keep the uplink's routes.
  for (const auto& r : d.ip({"-4", "route", "show", "table", "main"}))
    EXPECT_NE(r.value("dev", ""), dev);
  for (const char* family : {"-4", "-6"}) {
    auto rules = our_rules(d.ip({family, "rule", "show"}));
    ASSERT_EQ(rules.size(), 1u) << family;
    EXPECT_TRUE(rules[0].contains("not"));
    EXPECT_EQ(rules[0]["fwmark"], "0x4f56");
    EXPECT_EQ(rules[0]["table"], table);
  }
  EXPECT_EQ(slurp(d.paths().target),
            std::string(ResolvConfWriter::kMarker) + "\nnameserver 100.64.0.53\nsearch corp.example\n");

  // A narrower re-apply removes what is no longer asked for.
  auto narrower = full_settings(false);
  narrower.ipv6.reset();
  narrower.ipv4->included_routes.pop_back();
  ASSERT_TRUE(ok(apply_now(*t, narrower)));
  EXPECT_EQ(destinations(d.ip({"-4", "route", "show", "table", table})),
            (std::set<std::string>{"100.64.0.0/10 " + dev}));
  EXPECT_EQ(addresses(d.ip({"addr", "show", "dev", dev})), (std::set<std::string>{"100.64.0.7/16"}));
  EXPECT_EQ(slurp(d.paths().target), kHostResolv);

  ASSERT_TRUE(ok(apply_now(*t, full_settings())));
  ASSERT_TRUE(ok(apply_now(*t, std::nullopt)));
  EXPECT_TRUE(addresses(d.ip({"addr", "show", "dev", dev})).empty());
  EXPECT_TRUE(d.ip({"-4", "route", "show", "table", table}).empty());
  EXPECT_TRUE(d.ip({"-6", "route", "show", "table", table}).empty());
  EXPECT_TRUE(our_rules(d.ip({"-4", "rule", "show"})).empty());
  EXPECT_TRUE(our_rules(d.ip({"-6", "rule", "show"})).empty());
  EXPECT_EQ(slurp(d.paths().target), kHostResolv);
  // The device lives on until exit, so the descriptor stays valid.
  EXPECT_TRUE(t->descriptor());
}

TEST(TunnelInterop, InvalidSettingsChangeNothing) {
  ORVANE_REQUIRE_NETNS();
  Device d(support::netns::Namespace::create("tun"));
  auto t = d.tunnel();
  auto bad = full_settings();
  bad.ipv4->subnet_masks[0] = "255.0.255.0";
  auto error = apply_now(*t, bad);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, TunnelError::Kind::InvalidSettings);
  EXPECT_FALSE(t->descriptor());
  EXPECT_EQ(slurp(d.paths().target), kHostResolv);
}

// The rules of the resolved table, in the order the kernel consults them.
std::vector<json> resolved_rules(const json& rules) {
  std::vector<json> out;
  for (const auto& r : rules)
    if (r.value("priority", 0) == static_cast<int>(orvane::host::kResolvedRulePriority) &&
        r.value("fwmark", "") == "0x4f56")
      out.push_back(r);
  return out;
}

// The device the kernel picks for `address` (for a marked socket with `marked`).
std::string device_for(const Device& d, const std::string& address, bool marked = false) {
  std::vector<std::string> args{"route", "get", address};
  if (marked) args.insert(args.end(), {"mark", std::to_string(orvane::host::kProtectionMark)});
  auto route = d.ip(args);
  return route.empty() ? "" : route[0].value("dev", "");
}

// Routes from answers sit behind every route of the host (main table bar its default, other
// programs' tables consulted before it, routes that come while the tunnel is up); the map's
// routes keep the precedence they had; marked sockets skip both; clearing leaves no trace.
TEST(TunnelInterop, ResolvedRoutesYieldToEveryRouteTheHostHas) {
  ORVANE_REQUIRE_NETNS();
  auto pair = support::netns::make_veth_pair("yield");
  pair.a.must_run({"ip", "route", "add", "default", "via", pair.b_address});
  // The host's own: a static route, and another program's table behind a rule it added first.
  pair.a.must_run({"ip", "route", "add", "198.19.60.0/24", "via", pair.b_address});
  pair.a.must_run({"ip", "link", "add", "yd0", "type", "bridge"});
  pair.a.must_run({"ip", "link", "set", "yd0", "up"});
  pair.a.must_run({"ip", "route", "add", "198.19.70.0/24", "dev", "yd0", "table", "100"});
  pair.a.must_run({"ip", "rule", "add", "lookup", "100"});
  pair.a.must_run({"ip", "route", "add", "198.19.0.0/16", "via", pair.b_address});
  Device d(std::move(pair.a));
  auto t = d.tunnel();
  auto s = full_settings(false);
  s.ipv6.reset();
  s.ipv4->included_routes = {{"100.64.0.0", "255.192.0.0"}, {"198.19.80.0", "255.255.255.0"}};
  for (const char* address : {"203.0.113.7", "198.19.60.5", "198.19.70.5", "198.19.44.9",
                              "198.18.0.2", "198.18.0.1", "192.0.2.5", "198.51.100.5"})
    s.ipv4->resolved_routes.push_back({address, "255.255.255.255"});
  ASSERT_TRUE(ok(apply_now(*t, s)));
  const std::string dev = *t->interface_name();
  const std::string uplink = pair.a_if;

  const auto answers = std::to_string(orvane::host::kResolvedTable);
  EXPECT_EQ(destinations(d.ip({"-4", "route", "show", "table", answers})),
            (std::set<std::string>{"203.0.113.7 " + dev, "198.19.60.5 " + dev, "198.19.70.5 " + dev,
                                   "198.19.44.9 " + dev, "198.18.0.2 " + dev, "198.18.0.1 " + dev,
                                   "192.0.2.5 " + dev, "198.51.100.5 " + dev}));
  // After the other program's rule: the main table without its default, then the answers.
  auto rules = d.ip({"-4", "rule", "show"});
  auto ours = resolved_rules(rules);
  ASSERT_EQ(ours.size(), 2u) << rules.dump();
  EXPECT_EQ(ours[0]["table"], "main");
  EXPECT_EQ(ours[0]["suppress_prefixlen"], 0);
  EXPECT_EQ(ours[1]["table"], answers);
  std::vector<std::string> order;
  for (const auto& r : rules) order.push_back(r.value("table", ""));
  const auto at = [&](const std::string& table, std::size_t from = 0) {
    return std::find(order.begin() + static_cast<std::ptrdiff_t>(from), order.end(), table) -
           order.begin();
  };
  EXPECT_LT(at("100"), at(answers)) << rules.dump();
  EXPECT_LT(at(answers), at("main", static_cast<std::size_t>(at(answers)))) << rules.dump();
  EXPECT_TRUE(resolved_rules(d.ip({"-6", "rule", "show"})).empty());

  struct Case {
    const char* address;
    std::string device;
    bool marked = false;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", dev},           // nothing of the host's but its default
      {"203.0.113.7", uplink, true},  // a protected socket's
      {"198.19.60.5", uplink},        // a static route, wider than the answer
      {"198.19.70.5", "yd0"},         // another program's table
      {"198.18.0.2", uplink},         // the gateway, in a connected network
      {"198.18.0.1", "lo"},           // the host's own address
      {"198.19.44.9", uplink},        // the wide static route 198.19.0.0/16
      {"198.19.80.9", dev},           // a map's routed network keeps its precedence
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_for(d, c.address, c.marked), c.device) << c.address << " marked " << c.marked;

  // Rules another program adds while the tunnel is up: one ahead of 32765 keeps its meaning;
  // one at exactly 32765 is filed after the tunnel's two, so the main table's routes and the
  // answers come before its table (as the README says).
  d.ns.must_run({"ip", "route", "add", "198.51.100.0/24", "dev", "yd0", "table", "102"});
  d.ns.must_run({"ip", "rule", "add", "priority", "32000", "lookup", "102"});
  d.ns.must_run({"ip", "route", "add", "192.0.2.0/24", "dev", "yd0", "table", "101"});
  d.ns.must_run({"ip", "route", "add", "198.19.60.0/25", "dev", "yd0", "table", "101"});
  d.ns.must_run({"ip", "rule", "add", "priority", "32765", "lookup", "101"});
  EXPECT_EQ(device_for(d, "198.51.100.5"), "yd0");  // answered, behind a rule at 32000
  EXPECT_EQ(device_for(d, "192.0.2.5"), dev);       // answered, behind a later rule at 32765
  EXPECT_EQ(device_for(d, "198.19.60.5"), uplink);  // main's /24 before the later rule's /25
  EXPECT_EQ(device_for(d, "192.0.2.5", true), "yd0");
  d.ns.must_run({"ip", "rule", "del", "priority", "32765", "lookup", "101"});
  d.ns.must_run({"ip", "rule", "del", "priority", "32000", "lookup", "102"});

  // Routes the host gains while the tunnel is up win at once: a network brought up, and a
  // gateway replaced.
  d.ns.must_run({"ip", "route", "del", "198.19.0.0/16"});
  EXPECT_EQ(device_for(d, "198.19.44.9"), dev);
  d.ns.must_run({"ip", "link", "add", "ybr0", "type", "bridge"});
  d.ns.must_run({"ip", "addr", "add", "198.19.44.1/24", "dev", "ybr0"});
  d.ns.must_run({"ip", "link", "set", "ybr0", "up"});
  EXPECT_EQ(device_for(d, "198.19.44.9"), "ybr0");
  d.ns.must_run({"ip", "route", "replace", "default", "dev", "yd0"});
  EXPECT_EQ(device_for(d, "203.0.113.7"), dev);
  EXPECT_EQ(device_for(d, "203.0.113.7", true), "yd0");

  // Fewer answers: only those go. Then clearing removes the rules and the table's routes.
  s.ipv4->resolved_routes = {{"203.0.113.7", "255.255.255.255"}};
  ASSERT_TRUE(ok(apply_now(*t, s)));
  EXPECT_EQ(destinations(d.ip({"-4", "route", "show", "table", answers})),
            (std::set<std::string>{"203.0.113.7 " + dev}));
  ASSERT_TRUE(ok(apply_now(*t, std::nullopt)));
  EXPECT_TRUE(d.ip({"-4", "route", "show", "table", answers}).empty());
  EXPECT_TRUE(resolved_rules(d.ip({"-4", "rule", "show"})).empty());
  EXPECT_EQ(device_for(d, "203.0.113.7"), "yd0");
  // The other program's rule is untouched.
  EXPECT_NE(d.ip({"-4", "rule", "show"}).dump().find("\"100\""), std::string::npos);
}

// Protected sockets reach the uplink although the tunnel holds the default route, and a
// resolver on loopback keeps answering.
TEST(TunnelInterop, MarkedSocketReachesTheUplinkAndLoopbackDnsAnswers) {
  ORVANE_REQUIRE_NETNS("dnsmasq", "getent");
  auto pair = support::netns::make_veth_pair("mark");
  pair.a.must_run({"ip", "route", "add", "default", "via", pair.b_address});
  Device d(std::move(pair.a));
  auto t = d.tunnel();
  ASSERT_TRUE(ok(apply_now(*t, full_settings(false))));

  int echo = pair.b.call([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{AF_INET, htons(47000), {}, {}};
    ::inet_pton(AF_INET, pair.b_address.c_str(), &at.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    return fd;
  });
  auto send_from_a = [&](bool marked) {
    d.ns.call([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{AF_INET, htons(47000), {}, {}};
      ::inet_pton(AF_INET, pair.b_address.c_str(), &to.sin_addr);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      if (marked) {
        EXPECT_TRUE(orvane::host::mark_socket(fd, 1, orvane::host::kProtectionMark));
      }
      EXPECT_EQ(::send(fd, marked ? "marked" : "plain", marked ? 6 : 5, 0), marked ? 6 : 5);
      ::close(fd);
    });
  };
  send_from_a(false);
  // The unmarked datagram went into the tunnel, with its packet-information header and then
  // the virtio-net header of a device with offloads.
  constexpr std::size_t kIp = 4 + 10;
  pollfd tun{*t->descriptor(), POLLIN, 0};
  std::uint8_t packet[2048];
  for (;;) {
    ASSERT_GT(::poll(&tun, 1, 20000), 0) << "nothing reached the TUN device";
    ssize_t n = ::read(tun.fd, packet, sizeof packet);
    ASSERT_GT(n, 34);
    // Skip what the kernel sends on its own (IPv6 router solicitations and the like).
    if (packet[2] == 0x08 && packet[3] == 0x00 && packet[kIp + 9] == IPPROTO_UDP) break;
  }
  char dst[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, packet + kIp + 16, dst, sizeof dst);
  EXPECT_EQ(dst, pair.b_address);

  send_from_a(true);
  pollfd uplink{echo, POLLIN, 0};
  ASSERT_GT(::poll(&uplink, 1, 20000), 0) << "the marked datagram did not reach the uplink";
  char got[16] = {};
  ASSERT_EQ(::recv(echo, got, sizeof got, 0), 6);
  EXPECT_STREQ(got, "marked");
  ::close(echo);

  auto dnsmasq = d.ns.spawn({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "-u", "root",
                             "--pid-file", "--listen-address=127.0.0.1", "--bind-interfaces",
                             "--address=/probe.test/198.18.0.9"});
  auto deadline = std::chrono::steady_clock::now() + 20s;
  support::CommandResult lookup;
  do {
    lookup = d.ns.run({"ip", "netns", "exec", d.ns.name(), "getent", "hosts", "probe.test"});
    if (lookup.ok()) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(lookup.ok()) << lookup.output;
  EXPECT_NE(lookup.output.find("198.18.0.9"), std::string::npos);
}

// Completions arrive exactly once: on time-out (a late result is dropped, a queued request that
// timed out is not carried out), and at shutdown.
TEST(TunnelInterop, EveryCompletionArrivesExactlyOnce) {
  ORVANE_REQUIRE_NETNS();
  Device d(support::netns::Namespace::create("tun"));
  auto writer = std::make_shared<support::MemoryDnsWriter>();
  std::atomic<int> calls[4] = {};
  std::promise<TunnelError::Kind> first_kind, second_kind, fourth_kind;
  {
    auto t = d.tunnel(writer, 200ms);
    writer->hold();
    t->apply(full_settings(), [&](auto e) {
      calls[0]++;
      first_kind.set_value(e ? e->kind : TunnelError::Kind::System);
    });
    t->apply(full_settings(), [&](auto e) {
      calls[1]++;
      second_kind.set_value(e ? e->kind : TunnelError::Kind::System);
    });
    EXPECT_EQ(first_kind.get_future().get(), TunnelError::Kind::TimedOut);
    EXPECT_EQ(second_kind.get_future().get(), TunnelError::Kind::TimedOut);
    writer->release();
    // A later request runs after the late one, which proves the late one finished.
    ASSERT_TRUE(ok(apply_now(*t, std::nullopt)));
    EXPECT_EQ(writer->writes(), 1);

    writer->hold();
    t->apply(full_settings(), [&](auto) { calls[2]++; });
    t->apply(full_settings(), [&](auto e) {
      calls[3]++;
      fourth_kind.set_value(e ? e->kind : TunnelError::Kind::System);
    });
    std::thread closer([&] { t.reset(); });
    EXPECT_EQ(fourth_kind.get_future().get(), TunnelError::Kind::ShutDown);
    writer->release();
    closer.join();

    // Shutting down does not wait out the completion limit of what already completed.
    auto slow = d.tunnel(writer, 10min);
    ASSERT_TRUE(ok(apply_now(*slow, full_settings())));
    auto started = std::chrono::steady_clock::now();
    slow.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5min);
  }
  for (auto& c : calls) EXPECT_EQ(c.load(), 1);
}

// A writer that stops the process for good right after replacing the file, mid-apply.
class StallAfterWrite final : public orvane::host::TunnelDnsWriter {
 public:
  StallAfterWrite(ResolvConfWriter::Paths p, support::Child::Progress& progress)
      : inner_(std::move(p)), progress_(progress) {}
  tl::expected<void, orvane::host::DnsWriterError> recover() override { return inner_.recover(); }
  tl::expected<void, orvane::host::DnsWriterError> write(
      const orvane::host::ResolverSettings& s) override {
    auto r = inner_.write(s);
    progress_.tick();
    for (;;) ::pause();
    return r;
  }
  tl::expected<void, orvane::host::DnsWriterError> clear() override { return inner_.clear(); }

 private:
  ResolvConfWriter inner_;
  support::Child::Progress& progress_;
};

// Killed outright with its settings in place, the tunnel leaves the resolver file and the rules
// (its device and routes go with the process); the next process's clean-up removes both.
TEST(TunnelInterop, KilledMidApplyTheNextStartRestoresTheResolverFileAndRemovesTheRules) {
  ORVANE_REQUIRE_NETNS();
  Device d(support::netns::Namespace::create("tun"));
  auto paths = d.paths();
  auto name = d.ns.name();
  auto child = support::Child::fork([&](support::Child::Progress& progress) {
    LinuxTunnel::Options o;
    o.ifname = "ovtcrash0";
    o.netns = name;
    o.dns = std::make_shared<StallAfterWrite>(paths, progress);
    auto t = LinuxTunnel::create(std::move(o));
    if (!t) return 2;
    (*t)->apply(full_settings(), [](auto) {});
    for (;;) ::pause();
  });
  ASSERT_TRUE(child.wait_ticks(1, 30s));
  child.kill();
  EXPECT_TRUE(orvane::host::is_marked_resolv_conf(slurp(paths.target)));
  EXPECT_EQ(our_rules(d.ip({"-4", "rule", "show"})).size(), 1u);
  EXPECT_EQ(our_rules(d.ip({"-6", "rule", "show"})).size(), 1u);
  EXPECT_EQ(resolved_rules(d.ip({"-4", "rule", "show"})).size(), 2u);

  LinuxTunnel::Options o;
  o.netns = name;
  o.dns = std::make_shared<ResolvConfWriter>(paths);
  auto cleaned = LinuxTunnel::clean_up_leftovers(o);
  ASSERT_TRUE(cleaned) << cleaned.error().message();
  EXPECT_EQ(slurp(paths.target), kHostResolv);
  EXPECT_TRUE(our_rules(d.ip({"-4", "rule", "show"})).empty());
  EXPECT_TRUE(our_rules(d.ip({"-6", "rule", "show"})).empty());
  EXPECT_TRUE(resolved_rules(d.ip({"-4", "rule", "show"})).empty());
  // Nothing left to clean is no failure.
  EXPECT_TRUE(LinuxTunnel::clean_up_leftovers(o));
}

// The resolver file a process's tunnel takes over: the host's in the host's namespace; in a named
// namespace its own file under /etc/netns, and none while it has no folder there (it shares the
// host's file, which is not its tunnel's to take).
TEST(TunnelInterop, EachNamespaceTakesOverOnlyItsOwnResolverFile) {
  ORVANE_REQUIRE_NETNS();
  orvane::host::HostRoots roots;
  roots.state = "/tmp/state";
  EXPECT_EQ(ResolvConfWriter::Paths::for_process(roots)->target, "/etc/resolv.conf");
  auto ns = support::netns::Namespace::create("tunrs");
  auto inside = [&] {
    return ns.call([&] { return ResolvConfWriter::Paths::for_process(roots); });
  };
  EXPECT_FALSE(inside());
  Device d(std::move(ns));
  auto paths = d.ns.call([&] { return ResolvConfWriter::Paths::for_process(roots); });
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->target, fs::path("/etc/netns") / d.ns.name() / "resolv.conf");
  EXPECT_EQ(paths->saved_dir, "/tmp/state/dns");
}

}  // namespace
