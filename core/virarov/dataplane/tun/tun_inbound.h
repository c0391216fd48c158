// The bounded hand-off from the reader thread to the data-plane thread: a fixed ring of
// packets with an eventfd that is readable while packets wait or the senders are all gone, so
// the data-plane loop can wait on it beside its sockets. A full ring refuses the newest packet.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/dataplane/tun/offload.h"
#include "core/virarov/dataplane/tun/packet_pool.h"

namespace orvane::virarov::dataplane::tun::unix {

// One bare IP packet from the virtual interface (its 4-byte header already removed); from a
// device with offloads, the virtio-net header that came with it (a super-packet to split, or a
// checksum to finish).
struct TunInbound {
  PacketBuffer packet;
  VnetHeader vnet{};
};

inline constexpr std::size_t kTunInboundCapacity = 2048;

enum class TunSendError { Full, Closed };
enum class TunRecvError { Empty, Closed };

namespace detail {
struct TunInboundState;
}

class TunInboundSender {
 public:
  TunInboundSender(const TunInboundSender& other);
  TunInboundSender(TunInboundSender&& other) noexcept = default;
  TunInboundSender& operator=(TunInboundSender other) noexcept;
  ~TunInboundSender();

  // Never waits. On failure the packet stays with the caller.
  tl::expected<void, TunSendError> try_send(TunInbound& packet);
  bool is_closed() const;
  // Makes the descriptor readable without a packet, and take_wake true once: the reader tells
  // the loop that it ended.
  void wake();

 private:
  friend std::pair<TunInboundSender, class TunInboundReceiver> tun_inbound_channel(std::size_t);
  explicit TunInboundSender(std::shared_ptr<detail::TunInboundState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::TunInboundState> state_;
};

class TunInboundReceiver {
 public:
  TunInboundReceiver(TunInboundReceiver&& other) noexcept = default;
  TunInboundReceiver& operator=(TunInboundReceiver&& other) noexcept;
  TunInboundReceiver(const TunInboundReceiver&) = delete;
  TunInboundReceiver& operator=(const TunInboundReceiver&) = delete;
  // Closes the channel for senders and drops what is queued.
  ~TunInboundReceiver();

  tl::expected<TunInbound, TunRecvError> try_recv();
  // Moves up to `max` queued packets to the end of `out` under one lock; Closed once the
  // senders are gone and nothing is left.
  tl::expected<std::size_t, TunRecvError> recv_batch(std::vector<TunInbound>& out,
                                                     std::size_t max);
  // Readable while a packet is queued or every sender is gone; spurious wake-ups are possible.
  int ready_fd() const;
  // True once after a sender's wake.
  bool take_wake();
  std::size_t size() const;

 private:
  friend std::pair<TunInboundSender, TunInboundReceiver> tun_inbound_channel(std::size_t);
  explicit TunInboundReceiver(std::shared_ptr<detail::TunInboundState> state)
      : state_(std::move(state)) {}
  void close();
  std::shared_ptr<detail::TunInboundState> state_;
};

// A channel of `capacity` packets (at least 1). Throws std::system_error when no eventfd can
// be made.
std::pair<TunInboundSender, TunInboundReceiver> tun_inbound_channel(
    std::size_t capacity = kTunInboundCapacity);

}  // namespace orvane::virarov::dataplane::tun::unix
