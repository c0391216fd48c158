#include "core/virarov/dataplane/udp/egress_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane::virarov::dataplane::udp {

namespace {

// The kernel's cap on segments per message, and a total that fits one IPv4 or IPv6 datagram.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;

thread_local EgressBatch* t_current = nullptr;

}  // namespace

struct EgressBatch::Message {
  iovec iov{};
  sockaddr_storage name{};
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))]{};
  std::size_t first = 0;  // entry index
  std::size_t count = 0;  // entries it carries
};

bool supports_segmentation(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
}

EgressBatch::EgressBatch()
    : buffer_(kBufferBytes), messages_(kMaxDatagrams), headers_(kMaxDatagrams) {
  entries_.reserve(kMaxDatagrams);
}

EgressBatch::~EgressBatch() = default;

void EgressBatch::use(std::shared_ptr<peer::socket::SharedUdpSocket> socket) {
  if (socket == socket_) return;
  flush();
  socket_ = std::move(socket);
  gso_ = socket_ && supports_segmentation(socket_->fd());
}

std::span<std::uint8_t> EgressBatch::room(std::size_t len) {
  if (!socket_ || len > buffer_.size()) return {};
  if (used_ + len > buffer_.size() || entries_.size() == kMaxDatagrams) flush();
  return {buffer_.data() + used_, buffer_.size() - used_};
}

void EgressBatch::commit(std::size_t len, const net::SocketAddress& to) {
  entries_.push_back({used_, len, to});
  used_ += len;
}

std::size_t EgressBatch::flush() {
  if (entries_.empty()) return 0;
  const std::size_t sent = socket_ ? send_all() : 0;
  entries_.clear();
  used_ = 0;
  return sent;
}

std::size_t EgressBatch::build(std::size_t from, bool first_single) {
  std::size_t m = 0;
  for (std::size_t i = from; i < entries_.size(); ++m) {
    const auto& head = entries_[i];
    std::size_t count = 1;
    std::size_t bytes = head.len;
    if (gso_ && !(first_single && m == 0)) {
      // Equal sizes to one destination, packed back to back; a shorter one closes the run.
      const std::size_t cap =
          std::min(kMaxSegments, kMaxSegmentedBytes / std::max<std::size_t>(head.len, 1));
      while (i + count < entries_.size() && count < cap) {
        const auto& next = entries_[i + count];
        if (next.to != head.to || next.len > head.len || next.len == 0) break;
        bytes += next.len;
        ++count;
        if (next.len < head.len) break;
      }
    }
    auto& msg = messages_[m];
    msg.first = i;
    msg.count = count;
    msg.iov = {buffer_.data() + head.offset, bytes};
    auto& h = headers_[m];
    h = {};
    h.msg_hdr.msg_iov = &msg.iov;
    h.msg_hdr.msg_iovlen = 1;
    h.msg_hdr.msg_name = &msg.name;
    h.msg_hdr.msg_namelen = head.to.to_sockaddr(msg.name);
    if (count > 1) {
      h.msg_hdr.msg_control = msg.control;
      h.msg_hdr.msg_controllen = sizeof msg.control;
      auto* c = CMSG_FIRSTHDR(&h.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(head.len);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    i += count;
  }
  return m;
}

std::size_t EgressBatch::send_all() {
  std::size_t sent = 0;
  std::size_t next = 0;
  bool first_single = false;
  while (next < entries_.size()) {
    const std::size_t m = build(next, first_single);
    first_single = false;
    const int done = ::sendmmsg(socket_->fd(), headers_.data(), static_cast<unsigned>(m),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (done < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // The socket buffer is full: the rest is lost, as on a congested link.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) break;
      if (messages_[0].count > 1) {
        // Segmented sends refused (EIO: a device that cannot finish their checksums; EINVAL:
        // a socket without checksums, or a path narrower than a segment): never again on this
        // socket, and this run leaves one datagram per message.
        if (err == EIO || err == EINVAL) {
          gso_ = false;
          continue;
        }
        first_single = true;
        continue;
      }
      next = messages_[0].first + 1;  // this datagram cannot leave; the others may
      continue;
    }
    if (done == 0) break;
    const auto& last = messages_[std::size_t(done) - 1];
    for (int i = 0; i < done; ++i) sent += messages_[std::size_t(i)].count;
    next = last.first + last.count;
  }
  return sent;
}

EgressBatch* EgressBatch::current() {
  return t_current;
}

EgressBatch::Scope::Scope(EgressBatch& batch) : batch_(batch), previous_(t_current) {
  t_current = &batch;
}

EgressBatch::Scope::~Scope() {
  batch_.flush();
  t_current = previous_;
}

}  // namespace orvane::virarov::dataplane::udp
