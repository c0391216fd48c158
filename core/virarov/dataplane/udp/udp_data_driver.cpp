/*
 * Owns the shared UDP socket of the data plane and moves datagrams through it in batches. Binding
 * prepares the socket in order: protect hook, non-blocking mode, larger buffers, then receive
 * coalescing. A batch receive fills the slots of a caller's DatagramBatch and cuts each coalesced
 * slot into pieces, which the batch then serves by index without copying. Batch sends go out in
 * chunks and report how far they came. Two header tests tell STUN and WireGuard datagrams apart by
 * their first bytes.
 */
#include "core/virarov/dataplane/udp/udp_data_driver.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace orvane::virarov::dataplane::udp {

namespace {

// The most datagrams the kernel coalesces into one receive.
constexpr std::size_t kMaxCoalesced = 64;

// Takes the error number by value, so callers must pass errno before another call can change it.
IoError os_error(int err, std::string_view what) {
  return {std::error_code(err, std::generic_category()), std::string(what)};
}

// The forced option passes the system's limits where we may (as root); the plain one is capped
// by them. Either way the socket still works, only with less room.
void raise_buffer(int fd, int forced, int plain, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
}

}  // namespace

std::string to_string(const UdpDriverError& error) {
  return fmt::format("udp bind: {}", error.io.text);
}

DatagramBatch::DatagramBatch(std::size_t slots, std::size_t slot_size)
    : slot_size_(slot_size),
      storage_(std::max<std::size_t>(slots, 1) * slot_size),
      sources_(std::max<std::size_t>(slots, 1)),
      controls_(std::max<std::size_t>(slots, 1)) {
  // Room for every slot arriving fully coalesced, so receiving normally allocates nothing.
  pieces_.reserve(sources_.size() * kMaxCoalesced);
}

// `i` counts datagrams, not slots, and must be below the number the last recv_batch returned. The
// view points into the batch's storage, which the next receive overwrites.
std::span<const std::uint8_t> DatagramBatch::datagram(std::size_t i) const {
  return {storage_.data() + pieces_[i].offset, pieces_[i].len};
}

net::SocketAddress DatagramBatch::source_address(std::size_t i) const {
  auto address = net::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&source(i)));
  // A source that cannot be converted becomes a default address, not an error.
  return address ? *address : net::SocketAddress{};
}

// With slots of 4096 bytes, slot 1 holding 2500 bytes in segments of 1200 yields pieces at 4096,
// 5296 and 6496, of 1200, 1200 and 100 bytes.
void DatagramBatch::split(std::size_t slot, std::size_t len, std::size_t segment) {
  const std::size_t base = slot * slot_size_;
  // Segment 0 means the kernel reported no coalescing; it must not reach the loop, which would
  // never advance. An empty datagram also ends here and stays one piece of length 0.
  if (segment == 0 || segment >= len) {
    pieces_.push_back({base, len, slot});
    return;
  }
  for (std::size_t at = 0; at < len; at += segment)
    pieces_.push_back({base + at, std::min(segment, len - at), slot});
}

tl::expected<UdpDataDriver, UdpDriverError> UdpDataDriver::bind(const net::SocketAddress& local,
                                                                ProtectHook protect) {
  auto socket = peer::socket::bind_shared_udp(local, std::move(protect));
  if (!socket) return tl::unexpected(UdpDriverError{socket.error()});
  // A failure here drops the only reference, which closes the socket.
  if (auto nonblocking = (*socket)->set_nonblocking(true); !nonblocking) {
    return tl::unexpected(UdpDriverError{nonblocking.error()});
  }
  // The default buffers overflow within a millisecond at gigabit rates while the data-plane
  // thread seals or opens a burst.
  raise_buffer((*socket)->fd(), SO_RCVBUFFORCE, SO_RCVBUF, kSocketBufferBytes);
  raise_buffer((*socket)->fd(), SO_SNDBUFFORCE, SO_SNDBUF, kSocketBufferBytes);
  // Runs of datagrams from one sender arrive as one receive where the kernel can coalesce
  // them; a kernel without it delivers them singly.
  const int on = 1;
  (void)::setsockopt((*socket)->fd(), SOL_UDP, UDP_GRO, &on, sizeof on);
  return UdpDataDriver(std::move(*socket));
}

tl::expected<UdpDataDriver, UdpDriverError> UdpDataDriver::bind_audited(
    const net::SocketAddress& local, ProtectHook protect,
    std::shared_ptr<protect_audit::SocketProtectAudit> audit) {
  // The wrapper sits around the caller's hook, so a bind counts as IceSharedUdp only when that
  // hook accepts the socket.
  return bind(local, protect_audit::SocketProtectAudit::wrap_hook(
                         std::move(audit), protect_audit::SocketClass::IceSharedUdp,
                         std::move(protect)));
}

tl::expected<std::size_t, IoError> UdpDataDriver::send_to(std::span<const std::uint8_t> bytes,
                                                          const net::SocketAddress& to) const {
  return socket_->send_to(bytes, to);
}

tl::expected<SharedUdpSocket::Received, IoError> UdpDataDriver::recv_from(
    std::span<std::uint8_t> buffer) const {
  return socket_->recv_from(buffer);
}

tl::expected<std::size_t, IoError> UdpDataDriver::recv_batch(DatagramBatch& batch) const {
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iovs{};
  const std::size_t n = std::min(batch.slots(), kMaxBatch);
  for (std::size_t i = 0; i < n; ++i) {
    // Each slot must hold a whole coalesced run, not just one datagram, because the kernel cuts
    // off what does not fit.
    iovs[i] = {batch.storage_.data() + i * batch.slot_size_, batch.slot_size_};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &batch.sources_[i];
    // The kernel overwrites the name and control lengths with what it used, so they are set afresh
    // for each call.
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_control = batch.controls_[i].bytes;
    msgs[i].msg_hdr.msg_controllen = sizeof batch.controls_[i].bytes;
  }
  int got;
  do {
    got = ::recvmmsg(socket_->fd(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  // An idle socket also ends here, with EAGAIN, so callers must tell that from a real failure. The
  // pieces of the previous receive are still listed, as they are cleared only after success.
  if (got < 0) return tl::unexpected(os_error(errno, "recvmmsg failed"));
  batch.pieces_.clear();
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    std::size_t segment = 0;
    for (auto* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        // Copied out because control data need not be aligned for an int.
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        segment = size > 0 ? static_cast<std::size_t>(size) : 0;
      }
    }
    batch.split(i, msgs[i].msg_len, segment);
  }
  // Counts datagrams, not receives: two filled slots, one of them a run of three, give 4.
  return batch.pieces_.size();
}

tl::expected<std::size_t, IoError> UdpDataDriver::send_batch(
    std::span<const OutDatagram> datagrams) const {
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iovs{};
  std::array<sockaddr_storage, kMaxBatch> names{};
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const std::size_t n = std::min(datagrams.size() - sent, kMaxBatch);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[sent + i];
      // iovec has no const form; sending only reads the bytes.
      iovs[i] = {const_cast<std::uint8_t*>(d.bytes.data()), d.bytes.size()};
      // The array is reused for each chunk, and sendmmsg has written lengths into it.
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = d.to.to_sockaddr(names[i]);
    }
    int done;
    do {
      done = ::sendmmsg(socket_->fd(), msgs.data(), static_cast<unsigned>(n),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
      // An error after earlier chunks is held back so that their count is not lost. The caller
      // goes on from datagrams[sent] and meets the error then if it persists.
      if (sent > 0) return sent;
      return tl::unexpected(os_error(errno, "sendmmsg failed"));
    }
    sent += static_cast<std::size_t>(done);
    // A short count means the socket took no more for now; stopping here also ends the loop when
    // nothing was taken.
    if (static_cast<std::size_t>(done) < n) break;
  }
  return sent;
}

bool UdpDataDriver::is_stun(std::span<const std::uint8_t> d) {
  // A STUN header is 20 bytes, begins with two zero bits (first byte below 64) and carries the
  // magic cookie 0x2112A442 in bytes 4 to 7.
  return d.size() >= 20 && d[0] < 64 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 &&
         d[7] == 0x42;
}

bool UdpDataDriver::is_likely_wireguard(std::span<const std::uint8_t> d) {
  // A WireGuard message starts with a type from 1 to 4 and three zero bytes, so 04 00 00 00
  // matches. This looks at the shape only and proves nothing about the sender.
  return d.size() >= 4 && d[0] >= 1 && d[0] <= 4 && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

}  // namespace orvane::virarov::dataplane::udp
