// Device b routes "*.tcp.pair.test" for device a; b's DNS service is dnsmasq. a's own programs
// ask through a's resolver file (glibc's stub resolver, drill over UDP and TCP): an answer too
// large for a datagram without EDNS comes back truncated and the TCP retry to a's tunnel
// resolver gets it whole and routed; an answer larger than the tunnel's MTU is answered whole;
// bad input over TCP ends its connection with a reset at once, a
// silent client after a bounded time, and a client past its share of connections is refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/session/device_pair.h"
#include "tests/support/temp_dir.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;
using Call = support::FakePlatform::CallKind;
using support::session_pair::Device;
using support::session_pair::DevicePair;
using support::session_pair::PairOptions;
using Clock = std::chrono::steady_clock;

constexpr const char* kVirtualDns = "100.64.255.254";
// Far below the 134 s glibc took and the 15 s an answer is held at most; far above the
// milliseconds one takes.
constexpr auto kPrompt = 10s;

class DnsTcp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = DevicePair::skip_reason(false);
    if (!skip_) skip_ = support::netns::unavailable_reason({"dnsmasq", "drill", "ss", "getent"});
    if (skip_) return;
    PairOptions options;
    options.hint = "dnstcp";
    options.edit_map = [](mgmt_test::pb::NetworkSnapshot& map, const Device& self,
                          const Device& other) {
      if (self.name != "a") return;
      map.mutable_device_config()->set_router_resolves_dns(true);
      map.mutable_dns_settings()->set_enabled(true);
      auto* route = map.add_network_routes();
      route->set_id("tcp");
      route->set_route_kind(3);
      route->set_router_key(other.public_key());
      route->set_network_name("tcp");
      route->add_domains("*.tcp.pair.test");
      route->set_metric(100);
    };
    pair_ = std::make_unique<DevicePair>(options);
    dir_ = std::make_unique<support::TempDir>();
    {
      std::ofstream hosts(dir_->path() / "hosts");
      for (int i = 1; i <= 40; ++i) hosts << "203.0.113." << i << " forty.tcp.pair.test\n";
      for (int i = 1; i <= 80; ++i) hosts << "198.51.100." << i << " eighty.tcp.pair.test\n";
    }
    pair_->start(pair_->a());
    pair_->start(pair_->b());
    connected_ = pair_->a().platform->wait_for(Call::ConfigureTunnel, 1, 60s) &&
                 pair_->ping_until(pair_->a(), pair_->b(), 60s);
    if (!connected_) return;
    router_dns_.emplace(pair_->b().ns.spawn(
        {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--user=root", "--pid-file=",
         "--bind-interfaces", "--listen-address=" + pair_->b().overlay, "--port=5353",
         "--edns-packet-max=4096", "--addn-hosts=" + (dir_->path() / "hosts").string()}));
    router_dns_listens_ = router_dns_listens(30s);
    // a's resolver file names its tunnel resolver, as the provider's host layer writes it.
    etc_ = std::make_unique<support::netns::EtcFolder>(pair_->a().ns.name());
    std::ofstream(etc_->path() / "resolv.conf") << "nameserver " << kVirtualDns << "\n";
  }
  static void TearDownTestSuite() {
    router_dns_.reset();
    pair_.reset();
    etc_.reset();
    dir_.reset();
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
    ASSERT_TRUE(connected_) << "the pair did not connect";
    ASSERT_TRUE(router_dns_listens_) << "b's DNS service never listened:\n"
                                     << router_dns_->output();
  }

  static bool router_dns_listens(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    const auto bound = pair_->b().overlay + ":5353";
    while (Clock::now() < deadline && router_dns_->running()) {
      const auto r = pair_->b().ns.run({"ss", "-H", "-u", "-l", "-n", "src", bound});
      if (r.ok() && r.output.find(bound) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  struct Ran {
    std::string output;
    Clock::duration took{};
    bool ok = false;
  };
  // A program of a's, through a's resolver file.
  static Ran run_in_a(std::vector<std::string> argv) {
    std::vector<std::string> full{"ip", "netns", "exec", pair_->a().ns.name()};
    full.insert(full.end(), argv.begin(), argv.end());
    const auto start = Clock::now();
    auto r = support::run_command(full);
    return {r.output, Clock::now() - start, r.ok()};
  }
  // The distinct addresses of `prefix` in a program's output.
  static std::set<std::string> addresses(const std::string& output, const std::string& prefix) {
    std::set<std::string> out;
    std::istringstream words(output);
    for (std::string w; words >> w;)
      if (w.starts_with(prefix)) out.insert(w);
    return out;
  }
  static std::string route_device(const std::string& address) {
    const auto out = pair_->a().ns.run({"ip", "-o", "route", "get", address}).output;
    const auto at = out.find(" dev ");
    if (at == std::string::npos) return out;
    const auto from = at + 5;
    return out.substr(from, out.find(' ', from) - from);
  }
  static std::string tunnel_device() { return route_device(pair_->b().overlay); }

  static inline std::optional<std::string> skip_;
  static inline std::unique_ptr<DevicePair> pair_;
  static inline std::unique_ptr<support::TempDir> dir_;
  static inline std::unique_ptr<support::netns::EtcFolder> etc_;
  static inline std::optional<support::Child> router_dns_;
  static inline bool connected_ = false;
  static inline bool router_dns_listens_ = false;
};

// glibc asks without EDNS; 40 addresses do not fit 512 bytes, so the answer is truncated and
// glibc asks again over TCP, which gets them all, routed through the tunnel.
TEST_F(DnsTcp, GlibcRetriesATruncatedAnswerOverTcp) {
  for (const char* database : {"ahosts", "ahostsv4", "hosts"}) {
    SCOPED_TRACE(database);
    const auto r = run_in_a({"getent", database, "forty.tcp.pair.test"});
    EXPECT_TRUE(r.ok) << r.output;
    EXPECT_LT(r.took, kPrompt);
    EXPECT_EQ(addresses(r.output, "203.0.113.").size(), 40u) << r.output;
  }
  EXPECT_EQ(route_device("203.0.113.40"), tunnel_device());
}

// musl's stub resolver (a static program, as an Alpine container would run) asks over UDP and
// takes what a truncated answer holds: the addresses it prints are routed ones, at once.
TEST_F(DnsTcp, MuslTakesTheTruncatedAnswersAddresses) {
  if (support::netns::unavailable_reason({"musl-gcc"})) GTEST_SKIP() << "no musl-gcc";
  const auto source = dir_->path() / "lookup.c";
  const auto program = dir_->path() / "lookup";
  std::ofstream(source) << R"(#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <arpa/inet.h>
int main(int argc, char** argv) {
  struct addrinfo hints, *res, *p;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  int rc = getaddrinfo(argv[1], NULL, &hints, &res);
  if (rc != 0) { printf("error %s\n", gai_strerror(rc)); return 1; }
  for (p = res; p; p = p->ai_next) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &((struct sockaddr_in*)p->ai_addr)->sin_addr, text, sizeof text);
    printf("%s\n", text);
  }
  return 0;
}
)";
  const auto built = support::run_command(
      {"musl-gcc", "-static", "-o", program.string(), source.string()});
  ASSERT_TRUE(built.ok()) << built.output;
  const auto r = run_in_a({program.string(), "forty.tcp.pair.test"});
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_LT(r.took, kPrompt);
  const auto got = addresses(r.output, "203.0.113.");
  EXPECT_FALSE(got.empty()) << r.output;
  for (const auto& address : got) EXPECT_EQ(route_device(address), tunnel_device()) << address;
}

TEST_F(DnsTcp, DrillOverTcpToTheTunnelResolver) {
  const auto r = run_in_a({"drill", "-t", "forty.tcp.pair.test", "A", std::string("@") + kVirtualDns});
  EXPECT_LT(r.took, kPrompt);
  EXPECT_NE(r.output.find("NOERROR"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(" tc "), std::string::npos) << r.output;
  EXPECT_EQ(addresses(r.output, "203.0.113.").size(), 40u) << r.output;
}

// 80 addresses: an answer larger than the tunnel's 1280-byte MTU, which would cross it in IP
// fragments (and a router's packet filter passes none). The router is let answer only what
// fits, so it truncates, and the answer is asked for again over TCP: by drill over UDP itself,
// by the tunnel resolver for drill over TCP and for glibc. Past the 64 addresses one answer may
// route, the rest are taken out, as for any answer.
TEST_F(DnsTcp, AnAnswerLargerThanTheTunnelsMtuIsAnswered) {
  for (const bool over_tcp : {false, true}) {
    SCOPED_TRACE(over_tcp ? "drill -t" : "drill -b 4096");
    std::vector<std::string> argv{"drill"};
    if (over_tcp) argv.push_back("-t");
    else argv.insert(argv.end(), {"-b", "4096"});
    argv.insert(argv.end(), {"eighty.tcp.pair.test", "A", std::string("@") + kVirtualDns});
    const auto r = run_in_a(argv);
    EXPECT_LT(r.took, kPrompt);
    EXPECT_NE(r.output.find("NOERROR"), std::string::npos) << r.output;
    EXPECT_EQ(addresses(r.output, "198.51.100.").size(), 64u) << r.output;
  }
  const auto glibc = run_in_a({"getent", "ahostsv4", "eighty.tcp.pair.test"});
  EXPECT_LT(glibc.took, kPrompt);
  EXPECT_EQ(addresses(glibc.output, "198.51.100.").size(), 64u) << glibc.output;
}

// What a TCP client of a's sees: "answer", "reset" (the connection refused or ended with a
// RST), "closed" (an orderly end) or "silent" (nothing within the socket's wait).
struct Exchange {
  std::string outcome;
  Clock::duration took{};
};
Exchange exchange(const support::netns::Namespace& ns, std::vector<std::uint8_t> bytes,
                  std::chrono::seconds wait) {
  return ns.call([&]() -> Exchange {
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval t{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, kVirtualDns, &a.sin_addr);
    Exchange e;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      e.outcome = errno == ECONNREFUSED || errno == ECONNRESET ? "reset" : "no connection";
    } else {
      if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      std::uint8_t buf[4096];
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) e.outcome = "answer";
      else if (n == 0) e.outcome = "closed";
      else if (errno == ECONNRESET) e.outcome = "reset";
      else e.outcome = "silent";
    }
    ::close(fd);
    e.took = Clock::now() - start;
    return e;
  });
}

std::vector<std::uint8_t> framed_query(const std::string& name, std::uint16_t id = 0x4242) {
  std::vector<std::uint8_t> m{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                              0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t at = 0;
  while (at <= name.size()) {
    const auto dot = std::min(name.find('.', at), name.size());
    m.push_back(static_cast<std::uint8_t>(dot - at));
    m.insert(m.end(), name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(dot));
    at = dot + 1;
  }
  m.insert(m.end(), {0, 0, 1, 0, 1});
  m.insert(m.begin(), {static_cast<std::uint8_t>(m.size() >> 8),
                       static_cast<std::uint8_t>(m.size())});
  return m;
}

TEST_F(DnsTcp, BadInputOverTcpEndsItsConnection) {
  auto loop = framed_query("x.tcp.pair.test");
  // The question's name made a pointer to itself.
  loop.resize(14);
  loop.insert(loop.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  loop[0] = 0;
  loop[1] = static_cast<std::uint8_t>(loop.size() - 2);
  auto past_end = loop;
  past_end[15] = 0xF0;
  auto long_label = framed_query("x.tcp.pair.test");
  long_label[14] = 63;  // a label past the message
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"a length prefix past the limit", {0x20, 0x00, 1, 2, 3}},
      {"a length prefix of zero", {0x00, 0x00}},
      {"a pointer loop", loop},
      {"a pointer past the end", past_end},
      {"a label past the message", long_label},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto e = exchange(pair_->a().ns, c.bytes, 30s);
    EXPECT_EQ(e.outcome, "reset");
    EXPECT_LT(e.took, kPrompt);
  }
  // A well-formed query on a fresh connection is still answered.
  EXPECT_EQ(exchange(pair_->a().ns, framed_query("forty.tcp.pair.test"), 30s).outcome, "answer");
}

// A client that connects and never sends is dropped after the service's bound (10 s), with a
// reset; the socket's own wait is far longer.
TEST_F(DnsTcp, ASilentClientIsDropped) {
  const auto e = exchange(pair_->a().ns, {}, 60s);
  EXPECT_EQ(e.outcome, "reset");
  EXPECT_LT(e.took, 40s);
}

// Connections past one client's share are refused at once; those within it are served.
TEST_F(DnsTcp, IdleConnectionsGiveWayToNewOnes) {
  auto fds = pair_->a().ns.call([] {
    std::vector<int> open;
    std::vector<std::string> outcomes;
    for (int i = 0; i < 24; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval t{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      ::inet_pton(AF_INET, kVirtualDns, &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        open.push_back(fd);
      } else {
        outcomes.push_back(errno == ECONNREFUSED || errno == ECONNRESET ? "reset" : "other");
        ::close(fd);
      }
    }
    // Each open one answers a query.
    std::size_t answered = 0;
    const auto q = framed_query("forty.tcp.pair.test");
    for (const int fd : open) {
      std::uint8_t buf[4096];
      if (::send(fd, q.data(), q.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(q.size()) &&
          ::recv(fd, buf, sizeof buf, 0) > 0)
        ++answered;
      ::close(fd);
    }
    return std::tuple{open.size(), answered, outcomes};
  });
  // Each newcomer past the one address's 16 took the place of the one idle longest: every
  // connection was made, the 16 newest answer, the 8 oldest were reset.
  const auto& [open, answered, refused] = fds;
  EXPECT_EQ(open, 24u);
  EXPECT_EQ(answered, 16u);
  EXPECT_TRUE(refused.empty());
}

}  // namespace
}  // namespace orvane::virarov::session
