// IP and transport addresses as plain values (the data plane's and STUN's), so that codecs and
// state machines never touch sockets or the resolver.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace net {

enum class Family : std::uint8_t { V4 = 4, V6 = 6 };

class IpAddress {
 public:
  // The IPv4 unspecified address.
  IpAddress() = default;
  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
  // Strict literal forms only: dotted decimal, or RFC 4291 text without brackets or zone.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // 4 or 16 bytes in network order.
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return is_v4() ? 4 : 16; }
  std::array<std::uint8_t, 4> v4_octets() const;
  const std::array<std::uint8_t, 16>& v6_octets() const { return bytes_; }
  bool is_unspecified() const;
  std::string to_string() const;

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  // Conversions for the code that does own sockets.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa);
  // Returns the length of the filled structure.
  unsigned to_sockaddr(sockaddr_storage& out) const;

  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace net

template <>
struct std::hash<net::SocketAddress> {
  std::size_t operator()(const net::SocketAddress& a) const noexcept;
};
