// The data plane's driver of the shared UDP socket: bound and protected once, non-blocking,
// with buffers of several MiB each way and coalesced receives (UDP_GRO), carrying WireGuard
// and ICE. Besides single sends and receives it moves up to 64 datagrams per
// system call each way.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/dataplane/udp/protect_audit.h"
#include "core/virarov/peer/socket/shared_udp_socket.h"
#include "lib/net/address.h"

namespace orvane::virarov::dataplane::udp {

using peer::socket::IoError;
using peer::socket::ProtectHook;
using peer::socket::SharedUdpSocket;

inline constexpr std::size_t kMaxBatch = 64;
// Asked for each way on the shared socket at bind.
inline constexpr int kSocketBufferBytes = 4 << 20;

struct UdpDriverError {
  IoError io;
};
// "udp bind: {}"
std::string to_string(const UdpDriverError& error);

// Receive slots for recv_batch, allocated once and reused. A slot may receive several datagrams
// of one sender that the kernel coalesced (UDP_GRO); they come out one by one.
class DatagramBatch {
 public:
  explicit DatagramBatch(std::size_t slots = kMaxBatch, std::size_t slot_size = 65535);
  std::size_t slots() const { return sources_.size(); }
  // Filled by the last recv_batch, for i below its count.
  std::span<const std::uint8_t> datagram(std::size_t i) const;
  const sockaddr_storage& source(std::size_t i) const { return sources_[pieces_[i].slot]; }
  net::SocketAddress source_address(std::size_t i) const;

 private:
  friend class UdpDataDriver;
  struct Piece {
    std::size_t offset;
    std::size_t len;
    std::size_t slot;
  };
  // Records what slot `slot` received: `len` bytes in datagrams of `segment` bytes (0: one).
  void split(std::size_t slot, std::size_t len, std::size_t segment);

  std::size_t slot_size_;
  std::vector<std::uint8_t> storage_;
  std::vector<sockaddr_storage> sources_;
  std::vector<Piece> pieces_;
  struct Control {
    alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  std::vector<Control> controls_;
};

struct OutDatagram {
  std::span<const std::uint8_t> bytes;
  net::SocketAddress to;
};

class UdpDataDriver {
 public:
  static tl::expected<UdpDataDriver, UdpDriverError> bind(const net::SocketAddress& local,
                                                          ProtectHook protect);
  // bind with the hook counted as IceSharedUdp.
  static tl::expected<UdpDataDriver, UdpDriverError> bind_audited(
      const net::SocketAddress& local, ProtectHook protect,
      std::shared_ptr<protect_audit::SocketProtectAudit> audit);

  explicit UdpDataDriver(std::shared_ptr<SharedUdpSocket> socket) : socket_(std::move(socket)) {}

  // One send, never waiting.
  tl::expected<std::size_t, IoError> send_to(std::span<const std::uint8_t> bytes,
                                             const net::SocketAddress& to) const;
  // One receive, never waiting; an empty socket answers EAGAIN.
  tl::expected<SharedUdpSocket::Received, IoError> recv_from(std::span<std::uint8_t> buffer) const;

  // Up to batch.slots() receives in one call, never waiting, coalesced ones split; returns the
  // datagrams received, EAGAIN when none is queued.
  tl::expected<std::size_t, IoError> recv_batch(DatagramBatch& batch) const;
  // Sends the datagrams in order, at most kMaxBatch per system call, never waiting. Returns how
  // many left; an error only when not even the first could be sent.
  tl::expected<std::size_t, IoError> send_batch(std::span<const OutDatagram> datagrams) const;

  static bool is_stun(std::span<const std::uint8_t> datagram);
  static bool is_likely_wireguard(std::span<const std::uint8_t> datagram);

  const std::shared_ptr<SharedUdpSocket>& socket() const { return socket_; }
  const net::SocketAddress& local_addr() const { return socket_->local_addr(); }

 private:
  std::shared_ptr<SharedUdpSocket> socket_;
};

}  // namespace orvane::virarov::dataplane::udp
