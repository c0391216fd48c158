#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

namespace support {
namespace {

// Below this lie well-known and commonly configured service ports.
constexpr int kLowest = 10000;
// Fewer free numbers than this below the ephemeral range: use the space above it.
constexpr int kEnoughRoom = 1000;

// Binds (without listening) and closes a socket of `type` on the port; true when the bind held.
bool bindable(int type, const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
    family = AF_INET6;
  } else {
    throw std::runtime_error("free port: not a numeric address: " + address);
  }
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // No SO_REUSEADDR: a port still in TIME_WAIT is passed over as well.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PortRange ephemeral_port_range() {
  // The kernel's defaults, should the file be unreadable.
  int first = 32768;
  int last = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int read_first = 0;
  int read_last = 0;
  if (in >> read_first >> read_last && read_first > 0 && read_first <= read_last &&
      read_last <= 65535) {
    first = read_first;
    last = read_last;
  }
  return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
}

std::uint16_t free_port(PortProtocol protocol, const std::string& address) {
  const PortRange ephemeral = ephemeral_port_range();
  int low = kLowest;
  int high = ephemeral.first - 1;
  if (high - low + 1 < kEnoughRoom) {
    low = std::max<int>(ephemeral.last + 1, kLowest);
    high = 65535;
  }
  if (high < low) throw std::runtime_error("free port: no room outside the ephemeral range");
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(low, high);
  const bool tcp = protocol != PortProtocol::Udp;
  const bool udp = protocol != PortProtocol::Tcp;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (tcp && !bindable(SOCK_STREAM, address, port)) continue;
    if (udp && !bindable(SOCK_DGRAM, address, port)) continue;
    return port;
  }
  throw std::runtime_error("free port: none found on " + address);
}

}  // namespace support
