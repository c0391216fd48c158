/*
 * Creates the shared UDP socket, wraps its blocking and datagram calls with errno-based errors,
 * and builds the candidate, punch and STUN endpoint values used around it. bind_shared_udp is the
 * entry point: it gives out a SharedUdpSocket only after the bind, the protect hook and the
 * address lookup have all succeeded, and from then on the object owns the descriptor. The
 * remaining functions keep no state; management_stun_endpoints filters configured entries by their
 * text before it resolves any name.
 */
#include "core/virarov/peer/socket/shared_udp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/virarov/model/platform/platform.h"

namespace orvane::virarov::peer::socket {
namespace {

IoError os_error(int err, std::string_view what) {
  return {std::error_code(err, std::generic_category()), std::string(what)};
}

}  // namespace

ProtectHook noop_protect() {
  return [](int) { return true; };
}

// The returned hook shares ownership of the platform, but bind_shared_udp drops its hook on
// return, so a bound socket does not keep the platform alive.
ProtectHook protect_via(std::shared_ptr<model::platform::Platform> platform) {
  return [platform = std::move(platform)](int fd) { return platform->protect_socket(fd); };
}

SharedUdpSocket::~SharedUdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads the current flags and changes only O_NONBLOCK, so other status flags on the descriptor
// survive.
tl::expected<void, IoError> SharedUdpSocket::set_nonblocking(bool on) const {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return tl::unexpected(os_error(errno, "fcntl failed"));
  const int next = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, next) < 0) return tl::unexpected(os_error(errno, "fcntl failed"));
  return {};
}

tl::expected<void, IoError> SharedUdpSocket::set_read_timeout(
    std::optional<std::chrono::microseconds> t) const {
  // A zero timeval tells the kernel to wait without limit, so nullopt removes an earlier timeout.
  // Otherwise the value is split into whole seconds and the rest: 1,500,000 µs becomes 1 s and
  // 500,000 µs.
  timeval tv{};
  if (t) {
    tv.tv_sec = static_cast<time_t>(t->count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(t->count() % 1000000);
  }
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
    return tl::unexpected(os_error(errno, "setsockopt failed"));
  }
  return {};
}

tl::expected<std::size_t, IoError> SharedUdpSocket::send_to(std::span<const std::uint8_t> bytes,
                                                            const stun::SocketAddress& to) const {
  sockaddr_storage ss{};
  const auto len = to.to_sockaddr(ss);
  // MSG_NOSIGNAL makes a broken socket come back as an error here instead of raising SIGPIPE.
  const auto n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&ss), len);
  if (n < 0) return tl::unexpected(os_error(errno, "sendto failed"));
  return static_cast<std::size_t>(n);
}

// Takes one datagram. What does not fit into the buffer is lost, and the length is the number of
// bytes stored. A length of 0 is an empty datagram, not an end of stream. An expired read timeout
// arrives as an ordinary error with the errno value.
tl::expected<SharedUdpSocket::Received, IoError> SharedUdpSocket::recv_from(
    std::span<std::uint8_t> buffer) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const auto n =
      ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return tl::unexpected(os_error(errno, "recvfrom failed"));
  auto source = stun::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  // The datagram has already left the socket's queue at this point, so it is dropped along with
  // the error.
  if (!source) return tl::unexpected(os_error(EAFNOSUPPORT, "unknown source family"));
  return Received{static_cast<std::size_t>(n), *source};
}

std::string log_form(const SharedUdpSocket&) {
  return "SharedUdpSocket { .. }";
}
std::string log_form(const MappedAddress&) {
  return "MappedAddress { .. }";
}
std::string log_form(const LocalGatherPlan& plan) {
  return fmt::format("LocalGatherPlan {{ hosts_len: {}, srflx_present: {} }}", plan.hosts.size(),
                     plan.srflx.has_value());
}

tl::expected<std::shared_ptr<SharedUdpSocket>, IoError> bind_shared_udp(
    const stun::SocketAddress& bind_addr, ProtectHook protect) {
  // Moving the hook into a local destroys it on every return path, together with whatever it
  // captured.
  const ProtectHook hook = std::move(protect);
  sockaddr_storage ss{};
  const auto len = bind_addr.to_sockaddr(ss);
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(os_error(errno, "socket failed"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return tl::unexpected(os_error(err, "bind failed"));
  }
  // An empty hook counts as a refusal; a host without a platform has to pass noop_protect(). The
  // hook reports no errno, so EACCES stands for the refusal.
  if (!hook || !hook(fd)) {
    ::close(fd);
    return tl::unexpected(os_error(EACCES, kProtectRefusedText));
  }
  // Asks the kernel for the address actually bound: with port 0 in bind_addr, the real port is
  // known only now.
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  std::optional<stun::SocketAddress> addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    addr = stun::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&local));
  }
  if (!addr) {
    const int err = errno ? errno : EAFNOSUPPORT;
    ::close(fd);
    return tl::unexpected(os_error(err, "getsockname failed"));
  }
  // Ownership of the descriptor passes to the object, whose destructor closes it; the earlier
  // exits had to close it themselves.
  return std::make_shared<SharedUdpSocket>(fd, *addr);
}

// The related port is written twice, as the candidate's own port and as rport, so the line claims
// that the mapping kept the port. With related port 51820 it reads "<ip> 51820 typ srflx raddr
// <related ip> rport 51820".
std::string build_extra_srflx(std::string_view foundation, std::uint32_t priority,
                              const stun::IpAddress& ip, const stun::SocketAddress& related) {
  return fmt::format("{} 1 udp {} {} {} typ srflx raddr {} rport {}", foundation, priority,
                     ip.to_string(), related.port, related.ip.to_string(), related.port);
}

std::optional<WgPunch> schedule_wg_punch(Instant now, bool local_relayed,
                                         const stun::IpAddress& remote_ip,
                                         std::uint16_t remote_wg_port) {
  if (local_relayed) return std::nullopt;
  // Port 0 means the remote side gave none, so the default 51820 is used.
  const std::uint16_t port = remote_wg_port == 0 ? kDefaultWgPort : remote_wg_port;
  return WgPunch{stun::SocketAddress{remote_ip, port}, now + std::chrono::seconds(1)};
}

namespace {

// "host:port" or "[v6]:port" after "stun:"; the port must be 1..65535, a leading '+' accepted.
bool split_host_port(std::string_view rest, std::string_view& port_text) {
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    // close < 2 rejects the empty "[]", and the size test keeps the index after it in range. For
    // "[h]:3478" the bracket is at 2 and the port text starts at 4.
    if (close == std::string_view::npos || close < 2 || close + 1 >= rest.size() ||
        rest[close + 1] != ':') {
      return false;
    }
    port_text = rest.substr(close + 2);
    return true;
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // A second colon means an IPv6 address without brackets, where the start of the port would be
  // ambiguous.
  if (rest.substr(0, colon).find(':') != std::string_view::npos) return false;
  port_text = rest.substr(colon + 1);
  return true;
}

// The whole text has to be digits after at most one '+': "+3478" gives 3478, while "", "0",
// "3478x", "++3478" and "65536" give nothing. This is also where an empty port left by
// split_host_port is refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Resolves names with getaddrinfo, which can block the calling thread on DNS. One entry may add
// several addresses, both IPv4 and IPv6, and duplicates are kept. An entry that fails any test or
// does not resolve is skipped without stopping the rest.
std::vector<stun::SocketAddress> management_stun_endpoints(
    std::span<const mgmt_client::network_map::HostConfig> entries) {
  std::vector<stun::SocketAddress> out;
  for (const auto& e : entries) {
    if (e.protocol.kind != mgmt_client::network_map::HostProtocol::Kind::Udp || e.protocol.raw != 0)
      continue;
    std::string_view uri = e.uri;
    // "stun:" is 5 characters long, so a size of 5 or less leaves no host.
    if (!uri.starts_with("stun:") || uri.size() <= 5) continue;
    const auto rest = uri.substr(5);
    if (rest.find_first_of("/?#@") != std::string_view::npos) continue;
    std::string_view port_text;
    if (!split_host_port(rest, port_text)) continue;
    const auto port = parse_port(port_text);
    if (!port) continue;
    // Cuts the port and its colon off the end: "h:3478" has 6 characters, minus 4, minus 1, which
    // leaves "h". Brackets are removed next because getaddrinfo expects a bare IPv6 address.
    std::string host(rest.substr(0, rest.size() - port_text.size() - 1));
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    // Restricting the socket type avoids getting the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) continue;
    for (auto* ai = found; ai; ai = ai->ai_next) {
      if (auto a = stun::SocketAddress::from_sockaddr(ai->ai_addr)) {
        // No service name was passed to the resolver, so the port has to be filled in here.
        a->port = *port;
        out.push_back(*a);
      }
    }
    ::freeaddrinfo(found);
  }
  return out;
}

}  // namespace orvane::virarov::peer::socket
