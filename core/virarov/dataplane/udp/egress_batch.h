// The datagrams one data-plane pass sends on the shared socket, sealed straight into one packed
// buffer and sent together when the pass ends (or the buffer fills): each run of datagrams to one
// destination with one size (the last of a run may be shorter) leaves as one message with
// UDP_SEGMENT, so the kernel cuts it into datagrams after a single trip through the stack; every
// message of a flush leaves in one sendmmsg. Where the kernel or the outgoing device refuses
// segmentation offload (EIO, EINVAL), it is turned off for that socket and the same datagrams
// leave one per message. A peer sees ordinary datagrams either way.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/virarov/peer/socket/shared_udp_socket.h"
#include "lib/net/address.h"

namespace orvane::virarov::dataplane::udp {

class EgressBatch {
 public:
  // Packed bytes and queued datagrams before a flush is forced.
  static constexpr std::size_t kBufferBytes = 512 * 1024;
  static constexpr std::size_t kMaxDatagrams = 1024;

  EgressBatch();
  EgressBatch(const EgressBatch&) = delete;
  EgressBatch& operator=(const EgressBatch&) = delete;
  ~EgressBatch();

  // The socket the next datagrams leave on; what is queued for another socket is sent first.
  void use(std::shared_ptr<peer::socket::SharedUdpSocket> socket);
  // Room for one datagram of at most `len` bytes, sending what is queued when the buffer lacks
  // it. Empty when no socket is in use or `len` exceeds the buffer.
  std::span<std::uint8_t> room(std::size_t len);
  // Queues the first `len` bytes of the last room() for `to`.
  void commit(std::size_t len, const net::SocketAddress& to);
  // Sends everything queued, never waiting; what the socket cannot take now is dropped, as a
  // lossy link would. Returns how many datagrams left.
  std::size_t flush();

  std::size_t queued() const { return entries_.size(); }
  // Whether runs still leave with UDP_SEGMENT on the socket in use.
  bool segmentation() const { return gso_; }

  // The batch of the data-plane pass running on this thread, if any.
  static EgressBatch* current();
  // Makes `batch` the thread's current batch for its lifetime, flushing it at the end.
  class Scope {
   public:
    explicit Scope(EgressBatch& batch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    EgressBatch& batch_;
    EgressBatch* previous_;
  };

 private:
  struct Entry {
    std::size_t offset;
    std::size_t len;
    net::SocketAddress to;
  };
  // Messages for entries from `from` on, runs merged while segmentation is on (but not for the
  // first message when `first_single`).
  std::size_t build(std::size_t from, bool first_single);
  std::size_t send_all();

  std::shared_ptr<peer::socket::SharedUdpSocket> socket_;
  bool gso_ = false;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::vector<Entry> entries_;
  // One per message, allocated once.
  struct Message;
  std::vector<Message> messages_;
  std::vector<mmsghdr> headers_;
};

// Whether the kernel takes UDP_SEGMENT on `fd`.
bool supports_segmentation(int fd);

}  // namespace orvane::virarov::dataplane::udp
