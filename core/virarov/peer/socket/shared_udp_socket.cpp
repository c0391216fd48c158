#include "core/virarov/peer/socket/shared_udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/virarov/engine/platform/platform.h"

namespace orvane::virarov::ice::socket {
namespace {

IoError os_error(int err, std::string_view what) {
  return {std::error_code(err, std::generic_category()), std::string(what)};
}

}  // namespace

ProtectHook noop_protect() {
  return [](int) { return true; };
}

ProtectHook protect_via(std::shared_ptr<platform::Platform> platform) {
  return [platform = std::move(platform)](int fd) { return platform->protect_socket(fd); };
}

SharedUdpSocket::~SharedUdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<void, IoError> SharedUdpSocket::set_nonblocking(bool on) const {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return tl::unexpected(os_error(errno, "fcntl failed"));
  const int next = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, next) < 0) return tl::unexpected(os_error(errno, "fcntl failed"));
  return {};
}

tl::expected<void, IoError> SharedUdpSocket::set_read_timeout(
    std::optional<std::chrono::microseconds> t) const {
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
  const auto n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&ss), len);
  if (n < 0) return tl::unexpected(os_error(errno, "sendto failed"));
  return static_cast<std::size_t>(n);
}

tl::expected<SharedUdpSocket::Received, IoError> SharedUdpSocket::recv_from(
    std::span<std::uint8_t> buffer) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const auto n =
      ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return tl::unexpected(os_error(errno, "recvfrom failed"));
  auto source = stun::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
  if (!source) return tl::unexpected(os_error(EAFNOSUPPORT, "unknown source family"));
  return Received{static_cast<std::size_t>(n), *source};
}

std::string log_form(const SharedUdpSocket&) { return "SharedUdpSocket { .. }"; }
std::string log_form(const MappedAddress&) { return "MappedAddress { .. }"; }
std::string log_form(const LocalGatherPlan& plan) {
  return fmt::format("LocalGatherPlan {{ hosts_len: {}, srflx_present: {} }}", plan.hosts.size(),
                     plan.srflx.has_value());
}

tl::expected<std::shared_ptr<SharedUdpSocket>, IoError> bind_shared_udp(
    const stun::SocketAddress& bind_addr, ProtectHook protect) {
  const ProtectHook hook = std::move(protect);
  sockaddr_storage ss{};
  const auto len = bind_addr.to_sockaddr(ss);
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(os_error(errno, "socket failed"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(os_error(err, "bind failed"));
  }
  if (!hook || !hook(fd)) {
    ::close(fd);
    return tl::unexpected(os_error(EACCES, kProtectRefusedText));
  }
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
  return std::make_shared<SharedUdpSocket>(fd, *addr);
}

std::string build_extra_srflx(std::string_view foundation, std::uint32_t priority,
                              const stun::IpAddress& ip, const stun::SocketAddress& related) {
  return fmt::format("{} 1 udp {} {} {} typ srflx raddr {} rport {}", foundation, priority,
                     ip.to_string(), related.port, related.ip.to_string(), related.port);
}

std::optional<WgPunch> schedule_wg_punch(Instant now, bool local_relayed,
                                         const stun::IpAddress& remote_ip,
                                         std::uint16_t remote_wg_port) {
  if (local_relayed) return std::nullopt;
  const std::uint16_t port = remote_wg_port == 0 ? kDefaultWgPort : remote_wg_port;
  return WgPunch{stun::SocketAddress{remote_ip, port}, now + std::chrono::seconds(1)};
}

}  // namespace orvane::virarov::ice::socket
