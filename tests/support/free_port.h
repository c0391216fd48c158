// A port for a server that a test (or a process it starts) binds later by number.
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
std::uint16_t free_port(PortProtocol protocol = PortProtocol::Tcp,
                        const std::string& address = "127.0.0.1");

// The kernel's ephemeral port range, as it stands now (first and last, inclusive).
struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};
PortRange ephemeral_port_range();

}  // namespace support
