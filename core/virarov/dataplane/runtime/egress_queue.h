// The hand-off between the egress path's decisions and its sends. The filter and the encryption
// run under "policy"; the send, which on a congested relay can wait, runs after "policy" is
// released, so one slow peer holds up neither the filter nor a map install. Datagrams still leave
// in the order the filter passed their packets: one thread at a time sends, and a thread that
// finds another sending leaves its datagram queued behind the ones already waiting. The queue is
// bounded: past its capacity the newest datagram is dropped, like any packet the path cannot take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/virarov/dataplane/runtime/wg_data.h"

namespace orvane::virarov::dataplane::runtime {

class EgressQueue {
 public:
  static constexpr std::size_t kCapacity = 256;

  struct Item {
    std::string peer;
    wg_data::PathKind kind;
    net::SocketAddress remote;
    std::vector<std::uint8_t> datagram;
  };

  enum class Handoff {
    SendNow,  // nothing waits and nobody sends: the caller sends its own datagram, then drains
    Queued,   // copied in behind the waiting ones; the caller drains unless another thread does
    Dropped,  // the queue is full
  };

  EgressQueue();
  EgressQueue(const EgressQueue&) = delete;
  EgressQueue& operator=(const EgressQueue&) = delete;

  // Called with "policy" held, right after the decision.
  Handoff offer(std::string_view peer, const wg_data::PathKind& kind,
                const net::SocketAddress& remote, std::span<const std::uint8_t> datagram);

  // Called with no lock held, after `offer`: sends the caller's own datagram (SendNow) and then
  // everything queued, unless another thread is already sending. `send` takes (peer, kind,
  // remote, datagram).
  template <typename Send>
  void finish(Handoff handoff, std::string_view peer, const wg_data::PathKind& kind,
              const net::SocketAddress& remote, std::span<const std::uint8_t> datagram,
              Send&& send) {
    if (handoff == Handoff::Dropped) return;
    if (handoff == Handoff::Queued && !claim()) return;
    Releaser release{*this};
    if (handoff == Handoff::SendNow) send(peer, kind, remote, datagram);
    // Each thread keeps one item whose buffers trade places with the queue's slots, so a busy
    // queue allocates nothing once its buffers have grown.
    thread_local Item out;
    while (take(out)) send(std::string_view(out.peer), out.kind, out.remote, out.datagram);
    release.armed = false;
  }

  std::size_t size();

 private:
  // Clears the sending flag if a send throws, so the queue is never left without a sender.
  struct Releaser {
    EgressQueue& queue;
    bool armed = true;
    ~Releaser() {
      if (armed) queue.abandon();
    }
  };
  bool claim();
  // The next queued item into `out`; false (and the sending flag cleared) when none is left.
  bool take(Item& out);
  void abandon();

  std::mutex mutex_;
  std::vector<Item> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool sending_ = false;
};

}  // namespace orvane::virarov::dataplane::runtime
