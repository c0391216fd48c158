// One descriptor that becomes readable when any peer's inbound relay queue of a manager gains a
// datagram, so the data plane can wait on relay traffic instead of polling its queues.
// Arrivals coalesce: the descriptor is written once until the reader takes the signal.
#pragma once

#include <atomic>
#include <memory>

namespace orvane::relay_client {

class InboundReadiness {
 public:
  // nullptr when no descriptor can be made (the reader then polls the queues).
  static std::shared_ptr<InboundReadiness> make();
  ~InboundReadiness();
  InboundReadiness(const InboundReadiness&) = delete;
  InboundReadiness& operator=(const InboundReadiness&) = delete;

  int fd() const { return fd_; }
  // Called after a datagram was queued.
  void signal();
  // True when a datagram was queued since the last take, or when the caller saw the descriptor
  // readable (a signal whose write landed after an earlier take); the reader then drains the
  // queues. The descriptor is emptied before the flag is cleared, so an arrival racing with the
  // take either is seen by the drain that follows or writes the descriptor again, and a
  // descriptor left readable is emptied by the next take that is told of it.
  bool take(bool descriptor_readable = false);

 private:
  explicit InboundReadiness(int fd) : fd_(fd) {}
  const int fd_;
  std::atomic<bool> pending_{false};
};

}  // namespace orvane::relay_client
