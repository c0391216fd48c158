// One DNS question and answer with a server outside the tunnel, over a socket the platform has
// protected: UDP first, then once over TCP when the answer comes back truncated. Nothing here
// waits; the owner polls with the current instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "lib/dns/message.h"
#include "lib/net/address.h"

namespace orvane::virarov::dataplane {

using DnsInstant = std::chrono::steady_clock::time_point;
using DnsBytes = std::vector<std::uint8_t>;
// Answers whether the platform protected (kept outside the tunnel) the socket.
using ProtectHook = std::function<bool(int fd)>;

struct ExchangeError {
  enum class Kind { InvalidInput, PermissionDenied, Io };
  Kind kind = Kind::Io;
  std::string_view text;  // fixed text
  int sys_errno = 0;
};

class ProtectedDnsExchange {
 public:
  struct Pending {};
  struct Failed {};
  using Poll = std::variant<Pending, Failed, DnsBytes>;

  static tl::expected<ProtectedDnsExchange, ExchangeError> start(
      const net::SocketAddress& upstream, std::span<const std::uint8_t> query, DnsInstant deadline,
      const ProtectHook& udp_protect, ProtectHook tcp_protect);

  ProtectedDnsExchange(ProtectedDnsExchange&& other) noexcept;
  ProtectedDnsExchange& operator=(ProtectedDnsExchange&& other) noexcept;
  ProtectedDnsExchange(const ProtectedDnsExchange&) = delete;
  ProtectedDnsExchange& operator=(const ProtectedDnsExchange&) = delete;
  ~ProtectedDnsExchange();

  Poll poll(DnsInstant now);
  // The parsed answer when `answer` answers this exchange's query.
  std::optional<dns::Message> matches(std::span<const std::uint8_t> answer) const;

  // For a readiness set: the socket in use and what it waits for (ReadinessSet events).
  int fd() const { return fd_; }
  std::uint32_t wanted_events() const;
  DnsInstant deadline() const { return deadline_; }
  bool on_tcp() const { return tcp_; }
  const net::SocketAddress& upstream() const { return upstream_; }

 private:
  ProtectedDnsExchange() = default;
  Poll poll_udp();
  Poll poll_tcp();
  void close_fd();

  DnsBytes query_;
  int fd_ = -1;
  bool tcp_ = false;
  bool connected_ = false;
  DnsBytes out_;  // length-prefixed query, on TCP
  std::size_t written_ = 0;
  std::uint8_t len_buf_[2] = {0, 0};
  std::size_t len_read_ = 0;
  DnsBytes answer_;
  std::size_t answer_read_ = 0;
  DnsInstant deadline_{};
  net::SocketAddress upstream_;
  dns::Question question_;
  std::uint16_t id_ = 0;
  std::uint8_t opcode_ = 0;
  ProtectHook tcp_protect_;
  bool tcp_fallback_ = true;
};

}  // namespace orvane::virarov::dataplane
