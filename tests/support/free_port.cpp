/*
 * Finds port numbers for tests by attempting real binds, so a number counts as free when a socket
 * could be bound to it. free_port and ReservedPort both draw candidates through
 * pick_outside_ephemeral and differ in the callback that accepts one: the first closes its probe
 * sockets again, the second keeps the bound socket. RefusedPort binds port 0 instead and reads
 * back the number the kernel chose. An open descriptor is what holds a port, so moving or closing
 * it moves or ends the reservation.
 */
#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

namespace support {
namespace {

// Below this lie well-known and commonly configured service ports.
constexpr int kLowest = 10000;
// Fewer free numbers than this below the ephemeral range: use the space above it.
constexpr int kEnoughRoom = 1000;

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

// Tries IPv4 first, then IPv6. inet_pton does no name lookup, so "localhost" matches neither and
// throws. The length is that of the family's own structure, which bind expects, not of the larger
// storage.
Address parse(const std::string& address, std::uint16_t port) {
  Address out;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
      ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
             ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof *v6;
    out.family = AF_INET6;
  } else {
    throw std::runtime_error("free port: not a numeric address: " + address);
  }
  return out;
}

// A socket of `type` bound (not listening) to the port, or -1. No SO_REUSEADDR: a port that
// another socket holds in any way, TIME_WAIT included, is refused.
int bound(int type, const std::string& address, std::uint16_t port) {
  const Address a = parse(address, port);
  const int fd = ::socket(a.family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binds (without listening) and closes a socket of `type` on the port; true when the bind held.
bool bindable(int type, const std::string& address, std::uint16_t port) {
  const int fd = bound(type, address, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Random ports outside the ephemeral range until `take` accepts one.
template <typename Take>
std::uint16_t pick_outside_ephemeral(const std::string& address, Take take) {
  const PortRange ephemeral = ephemeral_port_range();
  int low = kLowest;
  int high = ephemeral.first - 1;
  // With a range of 32768 to 60999, the draw is from 10000 to 32767. Were the first port 10500,
  // only 500 numbers would lie below it, so the draw moves past the range's end. A range of 1024
  // to 65535 gives low 65536 and high 65535, which throws; int arithmetic keeps 65536 from
  // wrapping to 0.
  if (high - low + 1 < kEnoughRoom) {
    low = std::max<int>(ephemeral.last + 1, kLowest);
    high = 65535;
  }
  if (high < low) throw std::runtime_error("free port: no room outside the ephemeral range");
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    if (take(port)) return port;
  }
  throw std::runtime_error("free port: none found on " + address);
}

}  // namespace

PortRange ephemeral_port_range() {
  // The kernel's defaults, should the file be unreadable.
  int first = 32768;
  int last = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int read_first = 0;
  int read_last = 0;
  // Both values are replaced together or not at all, so a partial or inverted read cannot mix with
  // the defaults.
  if (in >> read_first >> read_last && read_first > 0 && read_first <= read_last &&
      read_last <= 65535) {
    first = read_first;
    last = read_last;
  }
  return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
}

std::uint16_t free_port(PortProtocol protocol, const std::string& address) {
  const bool tcp = protocol != PortProtocol::Udp;
  const bool udp = protocol != PortProtocol::Tcp;
  return pick_outside_ephemeral(address, [&](std::uint16_t port) {
    return (!tcp || bindable(SOCK_STREAM, address, port)) &&
           (!udp || bindable(SOCK_DGRAM, address, port));
  });
}

ReservedPort::ReservedPort(const std::string& address) {
  port_ = pick_outside_ephemeral(address, [&](std::uint16_t port) {
    // A refused try leaves fd_ at -1 and the first success ends the loop, so at most one socket is
    // held.
    fd_ = bound(SOCK_STREAM, address, port);
    return fd_ >= 0;
  });
  const int on = 1;
  // The destructor does not run when a constructor throws, so the socket is closed by hand here.
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ::close(fd_);
    throw std::runtime_error("reserved port: SO_REUSEADDR refused");
  }
}

ReservedPort::ReservedPort(ReservedPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

ReservedPort& ReservedPort::operator=(ReservedPort&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, 0);
  }
  return *this;
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

RefusedPort::RefusedPort(const std::string& address) {
  const Address a = parse(address, 0);
  fd_ = bound(SOCK_STREAM, address, 0);
  Address local = a;
  // getsockname reads the length as the buffer's size, which is why local starts as a copy of the
  // parsed address.
  if (fd_ < 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("refused port: no port on " + address);
  }
  port_ = ntohs(a.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&local.storage)->sin_port);
}

RefusedPort::~RefusedPort() {
  ::close(fd_);
}

}  // namespace support
