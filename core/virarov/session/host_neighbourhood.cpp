/*
 * Collects the IPv4 networks on this host's interfaces and the gateways in its routing table, then
 * reports them again when they change. HostChanges turns kernel netlink notifications into an
 * awaitable signal that carries no detail. After each signal, follow_host_neighbourhood takes a
 * complete new reading and hands it on only if it differs from the last one. The reader and the
 * parser keep no state between calls, so the only memory of earlier readings is the loop's own
 * copy.
 */
#include "core/virarov/session/host_neighbourhood.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::virarov::session {

namespace {

constexpr std::size_t kMaxRouteTableBytes = 1 << 20;

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    // The last field has no blank after it, so npos is clamped to the length of the line.
    const auto end = std::min(line.find_first_of(" \t"), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

std::optional<std::uint32_t> hex32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The whole field must be hex digits; a partial parse such as "12G" is refused.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints each address as the 32-bit word its network-order bytes make in memory.
stun::IpAddress address_of_word(std::uint32_t word) {
  std::array<std::uint8_t, 4> octets{};
  std::memcpy(octets.data(), &word, octets.size());
  return stun::IpAddress::v4(octets);
}

}  // namespace

// Returns distinct gateways in table order, at most kMaxHostGateways. The heading line needs no
// special case, because its "Gateway" column fails to parse as hex and the line is skipped.
std::vector<stun::IpAddress> gateways_in_route_table(std::string_view text) {
  std::vector<stun::IpAddress> out;
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT.
  while (!text.empty() && out.size() < kMaxHostGateways) {
    const auto newline = text.find('\n');
    const auto line = text.substr(0, newline);
    // Without a final newline, npos + 1 would wrap to 0 and the loop would never advance, so the
    // rest is consumed instead.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const auto fields = fields_of(line);
    if (fields.size() < 4) continue;
    const auto gateway = hex32(fields[2]);
    const auto flags = hex32(fields[3]);
    if (!gateway || !flags || *gateway == 0) continue;
    if ((*flags & RTF_UP) == 0 || (*flags & RTF_GATEWAY) == 0) continue;
    // On a little-endian host "0101A8C0" is stored as the bytes C0 A8 01 01, giving 192.168.1.1.
    const auto ip = address_of_word(*gateway);
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

control::HostClaims read_host_neighbourhood() {
  control::HostClaims out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i != nullptr && out.networks.size() < kMaxHostNetworks;
         i = i->ifa_next) {
      if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
      if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
      const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      std::array<std::uint8_t, 4> octets{};
      std::memcpy(octets.data(), &address->sin_addr.s_addr, octets.size());
      const auto length = std::popcount(static_cast<std::uint32_t>(mask->sin_addr.s_addr));
      out.networks.push_back({stun::IpAddress::v4(octets), static_cast<std::uint8_t>(length)});
    }
    ::freeifaddrs(list);
  }
  // The calling thread's own view: /proc/net follows the process's first thread, which may sit
  // in another network namespace.
  std::ifstream table("/proc/thread-self/net/route");
  if (!table) table.open("/proc/net/route");
  std::string text(kMaxRouteTableBytes, '\0');
  table.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end of the file early is normal, so gcount decides the length; if neither path
  // opened, the text is empty and no gateways result.
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(table.gcount(), 0)));
  out.gateways = gateways_in_route_table(text);
  return out;
}

std::unique_ptr<HostChanges> HostChanges::open(const boost::asio::any_io_executor& executor) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  // No stream_descriptor owns the socket yet, so a failed bind must close it by hand.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<HostChanges>(
      new HostChanges(boost::asio::posix::stream_descriptor(executor, fd)));
}

// Waits for readability, then drains the socket so that a burst of messages counts as one change.
// Returns false once the wait or a read fails for good.
boost::asio::awaitable<bool> HostChanges::next() {
  auto [error] = co_await socket_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error) co_return false;
  // Only that something changed matters, not what: the reading after it sees the whole state.
  std::array<std::uint8_t, 8192> sink;
  for (;;) {
    const auto n = ::recv(socket_.native_handle(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (n >= 0) continue;
    // ENOBUFS means the kernel dropped messages, which still signals a change, so draining goes
    // on.
    if (errno == EINTR || errno == ENOBUFS) continue;
    co_return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Runs until changed or deliver yields false. The caller supplies the reading it already has as
// last, so nothing is delivered until something differs from it.
boost::asio::awaitable<void> follow_host_neighbourhood(
    control::HostClaims last, std::function<boost::asio::awaitable<bool>()> changed,
    std::function<control::HostClaims()> read,
    std::function<boost::asio::awaitable<bool>(control::HostClaims)> deliver) {
  for (;;) {
    if (!co_await changed()) co_return;
    auto now = read();
    if (now.networks == last.networks && now.gateways == last.gateways) continue;
    // Copied before the move below, which leaves now unusable for the next comparison.
    last = now;
    if (!co_await deliver(std::move(now))) co_return;
  }
}

}  // namespace orvane::virarov::session
