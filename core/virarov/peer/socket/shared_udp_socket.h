// The one UDP socket that carries both WireGuard and ICE, the protect hook every socket of the
// peer paths passes right after it is created, and the small records around local candidates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "core/mgmt_client/network_map.h"
#include "lib/stun/address.h"

namespace orvane::virarov::model::platform {
class Platform;
}

namespace orvane::virarov::peer::socket {

using Instant = std::chrono::steady_clock::time_point;

// Answers whether the platform excluded the descriptor from the tunnel; false is a refusal.
using ProtectHook = std::function<bool(int fd)>;

// Accepts every descriptor; for hosts without a platform hook.
ProtectHook noop_protect();
// The platform's socket protection. The platform must outlive every socket protected through it.
ProtectHook protect_via(std::shared_ptr<model::platform::Platform> platform);

// An I/O failure: the errno value and a fixed text (never an address).
struct IoError {
  std::error_code code;
  std::string text;
};

class SharedUdpSocket {
 public:
  SharedUdpSocket(int fd, stun::SocketAddress local_addr) : fd_(fd), local_addr_(local_addr) {}
  SharedUdpSocket(const SharedUdpSocket&) = delete;
  SharedUdpSocket& operator=(const SharedUdpSocket&) = delete;
  ~SharedUdpSocket();

  const stun::SocketAddress& local_addr() const { return local_addr_; }
  int fd() const { return fd_; }

  tl::expected<void, IoError> set_nonblocking(bool on) const;
  tl::expected<void, IoError> set_read_timeout(std::optional<std::chrono::microseconds> t) const;
  tl::expected<std::size_t, IoError> send_to(std::span<const std::uint8_t> bytes,
                                             const stun::SocketAddress& to) const;
  struct Received {
    std::size_t len;
    stun::SocketAddress source;
  };
  tl::expected<Received, IoError> recv_from(std::span<std::uint8_t> buffer) const;

 private:
  int fd_;
  stun::SocketAddress local_addr_;
};
// "SharedUdpSocket { .. }"
std::string log_form(const SharedUdpSocket&);

inline constexpr std::string_view kProtectRefusedText =
    "protect_socket refused the shared UDP socket after bind";

// Binds, protects before anything is sent, reads the local address. The hook is released in
// every case.
tl::expected<std::shared_ptr<SharedUdpSocket>, IoError> bind_shared_udp(
    const stun::SocketAddress& bind_addr, ProtectHook protect);

struct MappedAddress {
  stun::SocketAddress mapped;
  stun::SocketAddress base;
  friend bool operator==(const MappedAddress&, const MappedAddress&) = default;
};
std::string log_form(const MappedAddress&);

struct LocalGatherPlan {
  std::vector<stun::SocketAddress> hosts;
  std::optional<MappedAddress> srflx;
};
std::string log_form(const LocalGatherPlan&);

struct WgPunch {
  stun::SocketAddress target;
  Instant due;
};

inline constexpr std::uint16_t kDefaultWgPort = 51820;
inline constexpr std::string_view kExtraSrflxFoundation = "extra-srflx-wg";
inline constexpr std::uint32_t kExtraSrflxPriority = 99999999;

// "<foundation> 1 udp <priority> <ip> <port> typ srflx raddr <related ip> rport <port>", the
// port being the related address's, IPv6 without brackets.
std::string build_extra_srflx(std::string_view foundation, std::uint32_t priority,
                              const stun::IpAddress& ip, const stun::SocketAddress& related);

// Nothing when the local candidate is relayed; the punch leaves 1 s after `now`.
std::optional<WgPunch> schedule_wg_punch(Instant now, bool local_relayed,
                                         const stun::IpAddress& remote_ip,
                                         std::uint16_t remote_wg_port);

// The UDP "stun:" entries as socket addresses, in order; unusable entries are skipped.
std::vector<stun::SocketAddress> management_stun_endpoints(
    std::span<const mgmt_client::network_map::HostConfig> entries);

}  // namespace orvane::virarov::peer::socket
