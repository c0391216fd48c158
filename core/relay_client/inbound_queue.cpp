/*
 * Holds one peer's datagrams in a ring and wakes a blocked receiver through a separate flag and
 * condition variable. A push stores its datagram under the ring's lock, releases that lock and
 * then notifies; a receiver looks in the ring first and sleeps only when it gets nothing. The flag
 * stays set until a receiver clears it, so a push that lands between the look and the sleep still
 * ends the wait.
 */
#include "core/relay_client/inbound_queue.h"

namespace orvane::relay_client {

PeerInboundQueue::PeerInboundQueue(std::shared_ptr<InboundReadiness> readiness)
    : readiness_(std::move(readiness)) {}

void PeerInboundQueue::notify() {
  {
    std::lock_guard lock(signal_mutex_);
    signal_pending_ = true;
  }
  signal_cv_.notify_one();
}

void PeerInboundQueue::push(std::vector<std::uint8_t> payload) {
  {
    auto f = frames_.lock();
    if (f->closed || f->paused || f->count == kCapacity) return;
    // The tail is derived from head and count: with head 98 and count 5 the datagram goes to slot
    // 3.
    f->slots[(f->head + f->count) % kCapacity] = std::move(payload);
    ++f->count;
  }
  notify();
  if (readiness_) readiness_->signal();
}

std::optional<std::vector<std::uint8_t>> PeerInboundQueue::try_recv() {
  auto f = frames_.lock();
  if (f->closed || f->paused || f->count == 0) return std::nullopt;
  auto out = std::move(f->slots[f->head]);
  f->slots[f->head] = {};
  f->head = (f->head + 1) % kCapacity;
  --f->count;
  return out;
}

tl::expected<std::vector<std::uint8_t>, InboundRecvError> PeerInboundQueue::recv_timeout(
    std::chrono::steady_clock::duration timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // A deadline beyond the clock's range waits without a limit.
  const bool limited = timeout <= Clock::time_point::max() - now;
  const Clock::time_point deadline = limited ? now + timeout : Clock::time_point::max();
  if (auto got = try_recv()) return std::move(*got);
  while (true) {
    // Tested before the deadline, so a closed queue reports Disconnected even when the time has
    // also run out.
    if (frames_.lock()->closed) return tl::unexpected(InboundRecvError::Disconnected);
    if (limited && Clock::now() >= deadline) return tl::unexpected(InboundRecvError::Timeout);
    {
      auto waiting = notify_lock_.lock();
      std::unique_lock lock(signal_mutex_);
      if (limited) {
        signal_cv_.wait_until(lock, deadline, [&] { return signal_pending_; });
      } else {
        signal_cv_.wait(lock, [&] { return signal_pending_; });
      }
      signal_pending_ = false;
    }
    // One flag may stand for several pushes, or for a datagram already taken, so the ring decides
    // and an empty one sends the loop round again.
    if (auto got = try_recv()) return std::move(*got);
  }
}

void PeerInboundQueue::set_paused(bool paused) {
  auto f = frames_.lock();
  f->paused = paused;
  if (paused) f->clear();
}

bool PeerInboundQueue::paused() {
  return frames_.lock()->paused;
}

void PeerInboundQueue::close() {
  {
    auto f = frames_.lock();
    f->closed = true;
    f->clear();
  }
  // Wakes a receiver waiting without a limit, which then finds the queue closed.
  notify();
}

bool PeerInboundQueue::closed() {
  return frames_.lock()->closed;
}

}  // namespace orvane::relay_client
