// The namespace harness itself: what every interop test relies on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace {

using support::netns::Namespace;

// The name must be followed by a space or a newline, as in "x-1 (id: 0)", so "x-1" is not found in
// the entry "x-12".
bool namespace_listed(const std::string& name) {
  const auto listing = support::run_command({"ip", "netns", "list"}).output;
  return listing.find(name + " ") != std::string::npos ||
         listing.find(name + "\n") != std::string::npos;
}

sockaddr_in ipv4(const std::string& address, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  return addr;
}

// Gone, or a zombie nobody has reaped yet.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The process name in parentheses may itself contain spaces or a ")", so the last one is the
  // place to count from; the state letter is two further on. In "123 (sleep) S" the bracket is at
  // index 10 and the S at 12.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool readable(int fd, int limit_ms = 5000) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, limit_ms) == 1;
}

TEST(NetnsHarness, VethPairCarriesUdpAndEverythingIsRemovedAfterwards) {
  ORVANE_REQUIRE_NETNS();
  // Declared outside the block, since the pair is destroyed at its end and the names are needed to
  // check that the namespaces went with it.
  std::string a_name, b_name;
  {
    auto pair = support::netns::make_veth_pair("veth");
    a_name = pair.a.name();
    b_name = pair.b.name();
    // A socket belongs to the network namespace it was created in, so it is made inside call() and
    // its descriptor can then be used from out here.
    const int receiver = pair.b.call([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto addr = ipv4(pair.b_address, 40000);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      return fd;
    });
    const int sender = pair.a.call([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    auto to = ipv4(pair.b_address, 40000);
    ASSERT_EQ(::sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    ASSERT_TRUE(readable(receiver));
    char buffer[16] = {};
    EXPECT_EQ(::recv(receiver, buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer), "ping");
    ::close(sender);
    ::close(receiver);
    // Shows that the lookup does find a live namespace, which gives the two checks after the block
    // their meaning.
    EXPECT_TRUE(namespace_listed(a_name));
  }
  EXPECT_FALSE(namespace_listed(a_name));
  EXPECT_FALSE(namespace_listed(b_name));
}

TEST(NetnsHarness, TunDeviceReceivesPacketsRoutedToItsSubnet) {
  ORVANE_REQUIRE_NETNS();
  auto ns = Namespace::create("tun");
  const auto ifname = support::netns::unique_ifname("tun");
  auto tun = ns.open_tun(ifname, "100.64.201.1/24");
  EXPECT_NE(ns.must_run({"ip", "link", "show", ifname}).find("UP"), std::string::npos);
  const int sender = ns.call([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  auto to = ipv4("100.64.201.2", 5555);
  ASSERT_EQ(::sendto(sender, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  ::close(sender);
  // Router solicitations and the like may come first; look for our IPv4 datagram.
  bool seen = false;
  for (int i = 0; i < 20 && !seen && readable(tun.fd()); ++i) {
    unsigned char packet[2048];
    const auto n = ::read(tun.fd(), packet, sizeof packet);
    // 20 bytes of IPv4 header, 8 of UDP and 5 of payload make 33, so "hello" starts at 28. The
    // length is compared first, so the header and payload are looked at only in a packet of that
    // size.
    seen = n == 20 + 8 + 5 && (packet[0] >> 4) == 4 && packet[9] == IPPROTO_UDP &&
           std::equal(packet + 28, packet + 33, "hello");
  }
  EXPECT_TRUE(seen);
}

// Only the benchmarking range (underlays) and the shared range (overlays) reach an interface, so
// a half-made namespace never sends test traffic toward a real private network.
TEST(NetnsHarness, InterfacesTakeOnlyTestNetworkAddresses) {
  const struct {
    const char* cidr;
    bool allowed;
  } cases[] = {
      {"198.18.0.1/24", true},
      {"198.19.255.254/32", true},
      {"198.18.0.0/15", true},
      {"100.64.0.1/10", true},
      {"100.127.255.1/24", true},
      {"198.19.77.1", true},
      {"fd00::1/64", true},
      {"10.200.0.1/24", false},
      {"10.0.0.1/8", false},
      {"192.168.77.1/32", false},
      {"172.16.0.1/12", false},
      {"198.17.255.255/32", false},
      {"198.20.0.1/24", false},
      {"100.63.255.255/32", false},
      {"100.128.0.1/24", false},
      {"198.18.0.1/14", false},
      {"100.64.0.1/9", false},
      {"0.0.0.0/0", false},
      {"198.18.0.1/33", false},
      {"198.18.0.1/", false},
      {"198.18.0.1/2x", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::netns::is_test_address(c.cidr), c.allowed) << c.cidr;
  }

  // The table above needs no namespaces, so it is checked before this requirement.
  ORVANE_REQUIRE_NETNS();
  auto pair = support::netns::make_veth_pair("addr");
  EXPECT_TRUE(support::netns::is_test_address(pair.a_address));
  EXPECT_TRUE(support::netns::is_test_address(pair.b_address));
  EXPECT_THROW(pair.a.add_address(pair.a_if, "10.200.0.3/24"), std::invalid_argument);
  // The exception alone would not show that the interface was left without the address.
  EXPECT_EQ(pair.a.must_run({"ip", "-4", "addr", "show", "dev", pair.a_if}).find("10.200."),
            std::string::npos);
}

TEST(NetnsHarness, ProcessesLeftInsideAreKilledWithTheNamespace) {
  ORVANE_REQUIRE_NETNS("sh", "sleep");
  std::vector<pid_t> inside;
  {
    auto ns = Namespace::create("pids");
    EXPECT_EQ(ns.run({"sh", "-c", "exit 3"}).status, 3);
    // A daemon that outlived the command that started it: no Child object owns it.
    ASSERT_TRUE(ns.run({"sh", "-c", "sleep 600 >/dev/null 2>&1 &"}).ok());
    // Up to 500 rounds of 2 ms, about a second, for the background process to show up.
    for (int i = 0; i < 500 && inside.empty(); ++i) {
      inside = ns.pids();
      if (inside.empty()) usleep(2000);
    }
    ASSERT_EQ(inside.size(), 1u);
  }
  // A killed process may linger as a zombie until it is reaped; alive() counts that as gone.
  EXPECT_FALSE(alive(inside[0]));
}

}  // namespace
