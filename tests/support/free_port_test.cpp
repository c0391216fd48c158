#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

// A TCP socket on loopback at `port`: bound (with SO_REUSEADDR when `reuse`) and listening when
// `listen`; -1 when either step is refused.
int tcp_socket(std::uint16_t port, bool reuse, bool listen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (listen && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a connect to the port on loopback meets: 0 when accepted into a backlog, else errno.
int connect_error(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int error = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(ReservedPort, LetsOnlyAListenerWithReuseAddrTakeItAndStaysHeldBetweenListeners) {
  const PortRange ephemeral = ephemeral_port_range();
  ReservedPort reserved;
  const auto port = reserved.port();
  EXPECT_TRUE(port < ephemeral.first || port > ephemeral.last);
  EXPECT_EQ(connect_error(port), ECONNREFUSED);
  // A bind without the option fails, as free_port()'s and another reservation's probes do.
  EXPECT_EQ(tcp_socket(port, false, false), -1);
  // The listener of the code under test binds it, as often as it runs, one at a time.
  for (int run = 0; run < 2; ++run) {
    const int listener = tcp_socket(port, true, true);
    ASSERT_GE(listener, 0) << "run " << run;
    EXPECT_EQ(connect_error(port), 0);
    EXPECT_EQ(tcp_socket(port, true, true), -1);
    ::close(listener);
    EXPECT_EQ(connect_error(port), ECONNREFUSED);
    EXPECT_EQ(tcp_socket(port, false, false), -1);
  }
  // Moved, it is still held; ended, it is free.
  ReservedPort moved = std::move(reserved);
  EXPECT_EQ(moved.port(), port);
  EXPECT_EQ(tcp_socket(port, false, false), -1);
  moved = ReservedPort();
  EXPECT_NE(moved.port(), port);
  EXPECT_GE(Held(SOCK_STREAM, port).fd, 0);
}

TEST(RefusedPort, RefusesConnectsAndKeepsEveryListenerOff) {
  const RefusedPort refused;
  const auto port = refused.port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(connect_error(port), ECONNREFUSED);
  EXPECT_EQ(tcp_socket(port, true, true), -1);
  EXPECT_EQ(tcp_socket(port, false, true), -1);
  EXPECT_THROW(RefusedPort("localhost"), std::runtime_error);
}

}  // namespace
}  // namespace support
