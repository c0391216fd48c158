#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace support {
namespace {

// Binds a socket of `type` on loopback at `port` and keeps it until the end of the test.
struct Held {
  int fd = -1;
  Held(int type, std::uint16_t port) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
    if (fd >= 0 && type == SOCK_STREAM && ::listen(fd, 4) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(FreePort, IsOutsideTheEphemeralRangeAndBindableForEveryProtocolAsked) {
  const PortRange ephemeral = ephemeral_port_range();
  ASSERT_LE(ephemeral.first, ephemeral.last);
  const struct {
    PortProtocol protocol;
    bool tcp;
    bool udp;
  } cases[] = {{PortProtocol::Tcp, true, false},
               {PortProtocol::Udp, false, true},
               {PortProtocol::TcpAndUdp, true, true}};
  for (const auto& c : cases) {
    // Several draws, so that a range check that holds by chance shows.
    for (int i = 0; i < 20; ++i) {
      const std::uint16_t port = free_port(c.protocol);
      SCOPED_TRACE("protocol " + std::to_string(static_cast<int>(c.protocol)) + " port " +
                   std::to_string(port));
      EXPECT_TRUE(port < ephemeral.first || port > ephemeral.last);
      EXPECT_GE(port, 1024);
      if (c.tcp) {
        EXPECT_GE(Held(SOCK_STREAM, port).fd, 0);
      }
      if (c.udp) {
        EXPECT_GE(Held(SOCK_DGRAM, port).fd, 0);
      }
      if (c.tcp && c.udp) {
        // Both at once, as a server listening on both binds them.
        const Held stream(SOCK_STREAM, port);
        const Held datagram(SOCK_DGRAM, port);
        EXPECT_GE(stream.fd, 0);
        EXPECT_GE(datagram.fd, 0);
      }
    }
  }
}

TEST(FreePort, AnswersForIpv6LoopbackAndRefusesANameForAnAddress) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool have_v6 =
      probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (probe >= 0) ::close(probe);
  if (have_v6) {
    const PortRange ephemeral = ephemeral_port_range();
    const std::uint16_t port = free_port(PortProtocol::TcpAndUdp, "::1");
    EXPECT_TRUE(port < ephemeral.first || port > ephemeral.last);
  }
  EXPECT_THROW(free_port(PortProtocol::Tcp, "localhost"), std::runtime_error);
}

}  // namespace
}  // namespace support
