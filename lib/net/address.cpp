/*
 * Converts IP and socket addresses between text, octets and the system's sockaddr structures, and
 * hashes them. SocketAddress::parse splits off the port and hands the host to IpAddress::parse,
 * which builds the value through v4 or v6. Octets stay in network order throughout, while the port
 * is held in host order and swapped only at the sockaddr boundary.
 */
#include "lib/net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace net {

// Only the first four bytes are filled; the other twelve stay zero, so the defaulted comparison,
// which covers all sixteen, finds equal IPv4 addresses equal.
IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress a;
  a.family_ = Family::V4;
  std::memcpy(a.bytes_.data(), octets.data(), 4);
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = octets;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // The longest IPv6 literal is 45 characters, which with the terminator just fills buf. The copy
  // is needed because inet_pton wants a terminated string and a string_view need not have one.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<std::uint8_t, 16> out{};
  if (text.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, buf, v4.data()) != 1) return std::nullopt;
    return IpAddress::v4(v4);
  }
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return IpAddress::v6(out);
}

std::array<std::uint8_t, 4> IpAddress::v4_octets() const {
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

bool IpAddress::is_unspecified() const {
  for (std::size_t i = 0; i < size(); ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // For "[::1]:80" close is 4, so the host is "::1" and the port "80".
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An unbracketed "::1:80" splits at its last colon and leaves "::1" as the host. It is
    // refused, since the last group could be either port or address.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  auto ip = IpAddress::parse(host);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses "80x", and parsing into an unsigned lets 65536 be seen and refused
  // before the narrowing cast.
  if (!ip || port.empty() || ec != std::errc{} || end != port.data() + port.size() ||
      value > 65535) {
    return std::nullopt;
  }
  return SocketAddress{*ip, static_cast<std::uint16_t>(value)};
}

std::string SocketAddress::to_string() const {
  auto p = std::to_string(port);
  return ip.is_v4() ? ip.to_string() + ":" + p : "[" + ip.to_string() + "]:" + p;
}

// The caller must pass storage as large as its family's structure, since no length is given.
// Copying into a local avoids reading through a misaligned pointer. An IPv6 scope id is dropped.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> o;
    std::memcpy(o.data(), &in.sin_addr, 4);
    return SocketAddress{IpAddress::v4(o), ntohs(in.sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> o;
    std::memcpy(o.data(), &in6.sin6_addr, 16);
    return SocketAddress{IpAddress::v6(o), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

unsigned SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (ip.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, ip.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&in6.sin6_addr, ip.data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

}  // namespace net

std::size_t std::hash<net::SocketAddress>::operator()(const net::SocketAddress& a) const noexcept {
  // FNV-1a over family, address bytes and port.
  std::size_t h = 1469598103934665603ULL;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 1099511628211ULL; };
  mix(static_cast<std::uint8_t>(a.ip.family()));
  // Four bytes for IPv4, sixteen for IPv6; the unused zero tail is left out.
  for (std::size_t i = 0; i < a.ip.size(); ++i) mix(a.ip.data()[i]);
  mix(static_cast<std::uint8_t>(a.port >> 8));
  mix(static_cast<std::uint8_t>(a.port));
  return h;
}
