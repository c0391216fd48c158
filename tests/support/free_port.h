// Ports for tests: held ones, which stay theirs for the test's life, and a bare number for a
// server in another process that binds it later.
#pragma once

#include <cstdint>
#include <string>

namespace support {

enum class PortProtocol { Tcp, Udp, TcpAndUdp };

// A port that is free right now for `protocol` on `address` (a numeric IPv4 or IPv6 address) and
// that the kernel never hands out by itself: it is picked at random outside the ephemeral range,
// so between this call and the later bind only a process naming the same number can take it.
// Binding port 0 and closing the socket would leave that number to the next outgoing connection
// or bind(0) of any process. Throws std::runtime_error when no such port is found.
// Only for a server that cannot be handed a held port (another program binding TCP and UDP);
// a test's own code takes a ReservedPort or a RefusedPort instead.
std::uint16_t free_port(PortProtocol protocol = PortProtocol::Tcp,
                        const std::string& address = "127.0.0.1");

// A TCP port held for a listener that the code under test binds by number itself (a sign-in's
// redirect listener): a socket stays bound to it, not listening, for the object's life. It was
// bound without SO_REUSEADDR (so no one else held the number) and takes the option afterwards,
// so a listener that sets SO_REUSEADDR binds and listens beside it, while a socket without the
// option, another ReservedPort, free_port() and the kernel's own choice of a port pass it over.
// Until that listener listens, nothing does: a connect is refused. Picked outside the ephemeral
// range, as free_port() picks. Throws std::runtime_error when none is found.
class ReservedPort {
 public:
  explicit ReservedPort(const std::string& address = "127.0.0.1");
  ReservedPort(ReservedPort&& other) noexcept;
  ReservedPort& operator=(ReservedPort&& other) noexcept;
  ~ReservedPort();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A TCP port where nothing listens for the object's life: a socket stays bound to it without
// SO_REUSEADDR and never listens, so a connect is refused at once and no listener of this or a
// parallel test can take the port meanwhile. Throws std::runtime_error when the bind fails.
class RefusedPort {
 public:
  explicit RefusedPort(const std::string& address = "127.0.0.1");
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  ~RefusedPort();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The kernel's ephemeral port range, as it stands now (first and last, inclusive).
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};
PortRange ephemeral_port_range();

}  // namespace support
