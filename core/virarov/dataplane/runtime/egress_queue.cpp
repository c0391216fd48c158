/*
 * One mutex guards both the ring and the sending flag, which belongs to at most one thread.
 * `offer` grants the flag or fills a slot, and `take` gives it back under the lock that finds the
 * ring empty.
 */
#include "core/virarov/dataplane/runtime/egress_queue.h"

#include <utility>

namespace orvane::virarov::dataplane::runtime {

EgressQueue::EgressQueue() : ring_(kCapacity) {}

EgressQueue::Handoff EgressQueue::offer(std::string_view peer, const wg_data::PathKind& kind,
                                        const net::SocketAddress& remote,
                                        std::span<const std::uint8_t> datagram) {
  std::lock_guard lock(mutex_);
  // After `abandon`, datagrams can wait with nobody sending; the count check then queues the new
  // one behind them.
  if (!sending_ && count_ == 0) {
    sending_ = true;
    return Handoff::SendNow;
  }
  if (count_ == ring_.size()) return Handoff::Dropped;
  // With `head_` 250 and `count_` 10, this picks slot 260 % 256 = 4.
  auto& slot = ring_[(head_ + count_) % ring_.size()];
  slot.peer.assign(peer);
  slot.kind = kind;
  slot.remote = remote;
  slot.datagram.assign(datagram.begin(), datagram.end());
  ++count_;
  return Handoff::Queued;
}

bool EgressQueue::claim() {
  std::lock_guard lock(mutex_);
  if (sending_) return false;
  sending_ = true;
  return true;
}

bool EgressQueue::take(Item& out) {
  std::lock_guard lock(mutex_);
  if (count_ == 0) {
    sending_ = false;
    return false;
  }
  std::swap(out, ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return true;
}

void EgressQueue::abandon() {
  std::lock_guard lock(mutex_);
  sending_ = false;
}

std::size_t EgressQueue::size() {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace orvane::virarov::dataplane::runtime
