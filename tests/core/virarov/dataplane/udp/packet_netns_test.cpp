// Built packets must be ones the kernel accepts: each is written through the TUN device, with
// Linux packet information, and must arrive whole on a UDP socket behind it.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/virarov/dataplane/tun/tun_device.h"
#include "core/virarov/dataplane/udp/packet.h"
#include "tests/support/netns.h"

namespace {

using namespace orvane::virarov::dataplane;
using Bytes = std::vector<std::uint8_t>;

// A TUN with packet information, as the host hands it to the core.
int open_tun_with_pi(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  // Leaving out IFF_NO_PI is what keeps the four-byte packet information header in front of each
  // packet on this descriptor.
  ifr.ifr_flags = IFF_TUN;
  // The zeroed ifr and the bound of IFNAMSIZ - 1 keep the name terminated; a longer one is cut
  // short.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(BuildUdpIpv4Kernel, AcceptsEmptyOneByteAndLargestPayloads) {
  ORVANE_REQUIRE_NETNS();
  auto ns = support::netns::Namespace::create("pkt");
  const auto ifname = support::netns::unique_ifname("pkt");
  const int tun_fd = ns.call([&] { return open_tun_with_pi(ifname); });
  ASSERT_GE(tun_fd, 0);
  auto device = tun::unix::TunDevice::adopt(tun_fd);
  ASSERT_TRUE(device);
  ns.must_run({"ip", "addr", "add", "100.64.7.1/24", "dev", ifname});
  // The largest payload makes a packet of 65507 + 8 + 20 = 65535 bytes, exactly this MTU. The
  // address and the link must be in place before the socket below binds to 100.64.7.1.
  ns.must_run({"ip", "link", "set", ifname, "mtu", "65535", "up"});

  const int sock = ns.call([] {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5353);
    addr.sin_addr.s_addr = htonl(0x64400701);  // 100.64.7.1
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(s);
      return -1;
    }
    return s;
  });
  ASSERT_GE(sock, 0);
  // A packet the kernel drops gives no error to the writer, so the timeout turns a missing
  // datagram into a -1 from recvfrom instead of a hang.
  timeval timeout{20, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  int rcvbuf = 1 << 20;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

  for (std::size_t len : {0u, 1u, 65507u}) {
    Bytes payload(len);
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i ^ 0x5a);
    // The source is a neighbour inside the /24 assigned to the TUN, so the route back to it leads
    // through the interface the packet came in on.
    auto packet = packet::build_udp_ipv4({100, 64, 7, 2}, 4000, {100, 64, 7, 1}, 5353, payload);
    ASSERT_TRUE(packet);
    auto written = device->write_packet(*packet);
    ASSERT_TRUE(written) << tun::unix::to_string(written.error());

    // The buffer is larger than any UDP payload over IPv4, so a datagram can't be cut to the
    // expected length unnoticed.
    Bytes got(70000);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const auto n = ::recvfrom(sock, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from),
                              &from_len);
    // For the empty payload a delivered datagram returns 0, which stays distinct from the -1 of a
    // timeout.
    ASSERT_EQ(n, static_cast<ssize_t>(len)) << "payload of " << len << " bytes not delivered";
    got.resize(n);
    EXPECT_EQ(got, payload);
    EXPECT_EQ(ntohs(from.sin_port), 4000);
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x64400702u);
  }
  ::close(sock);
}

}  // namespace
