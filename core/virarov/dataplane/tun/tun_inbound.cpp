/*
 * Copyable senders and one move-only receiver share a mutex-guarded ring through a shared_ptr:
 * packets enter behind the last queued one and leave at the head. The eventfd mirrors the ring's
 * state and does not count packets. It is raised when the ring stops being empty, on a wake, and
 * when the last sender goes; it is reset when the receiver finds or leaves the ring empty while
 * senders remain. Both happen under the lock, so the descriptor cannot drift from the counts.
 */
#include "core/virarov/dataplane/tun/tun_inbound.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace orvane::virarov::dataplane::tun::unix {

namespace detail {

struct TunInboundState {
  explicit TunInboundState(std::size_t capacity) : slots(std::max<std::size_t>(capacity, 1)) {
    event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~TunInboundState() { ::close(event_fd); }

  // With the lock held.
  void signal() {
    const std::uint64_t one = 1;
    // A failed write can be ignored: the counter refuses an addition only when it is nearly full,
    // and then the descriptor is readable already.
    [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
  }
  void clear_signal() {
    std::uint64_t value = 0;
    // One read takes the whole counter back to zero, however many signals were added; on a zero
    // counter it fails at once, since the descriptor is non-blocking.
    [[maybe_unused]] auto n = ::read(event_fd, &value, sizeof value);
  }

  std::mutex lock;
  std::vector<TunInbound> slots;
  std::size_t head = 0;
  std::size_t count = 0;
  // Starts at 1 for the sender made by tun_inbound_channel, whose constructor does not count
  // itself; only copies add to it.
  std::size_t senders = 1;
  bool receiver_closed = false;
  bool woken = false;
  int event_fd = -1;
};

}  // namespace detail

TunInboundSender::TunInboundSender(const TunInboundSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->lock);
    ++state_->senders;
  }
}

TunInboundSender& TunInboundSender::operator=(TunInboundSender other) noexcept {
  // The old state moves into the by-value parameter, whose destructor then gives up that sender's
  // place in the count.
  std::swap(state_, other.state_);
  return *this;
}

TunInboundSender::~TunInboundSender() {
  // A moved-from sender holds no state and was never counted separately.
  if (!state_) return;
  std::lock_guard lock(state_->lock);
  if (--state_->senders == 0) state_->signal();
}

tl::expected<void, TunSendError> TunInboundSender::try_send(TunInbound& packet) {
  auto& s = *state_;
  std::lock_guard lock(s.lock);
  if (s.receiver_closed) return tl::unexpected(TunSendError::Closed);
  if (s.count == s.slots.size()) return tl::unexpected(TunSendError::Full);
  // With 4 slots, head 3 and count 2, the packet goes to slot (3 + 2) % 4 = 1.
  s.slots[(s.head + s.count) % s.slots.size()] = std::move(packet);
  if (s.count++ == 0) s.signal();
  return {};
}

void TunInboundSender::wake() {
  std::lock_guard lock(state_->lock);
  state_->woken = true;
  state_->signal();
}

bool TunInboundSender::is_closed() const {
  std::lock_guard lock(state_->lock);
  return state_->receiver_closed;
}

TunInboundReceiver& TunInboundReceiver::operator=(TunInboundReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

TunInboundReceiver::~TunInboundReceiver() { close(); }

void TunInboundReceiver::close() {
  if (!state_) return;
  std::vector<TunInbound> dropped;
  {
    std::lock_guard lock(state_->lock);
    state_->receiver_closed = true;
    // The packets are freed after the lock is released, so senders do not wait for it. The ring
    // now has no slots, which is why try_send must test receiver_closed before its modulo.
    dropped.swap(state_->slots);
    state_->count = 0;
  }
  state_.reset();
}

tl::expected<TunInbound, TunRecvError> TunInboundReceiver::try_recv() {
  auto& s = *state_;
  std::lock_guard lock(s.lock);
  if (s.count == 0) {
    return tl::unexpected(s.senders == 0 ? TunRecvError::Closed : TunRecvError::Empty);
  }
  TunInbound packet = std::move(s.slots[s.head]);
  s.head = (s.head + 1) % s.slots.size();
  // Without senders the signal stays up, so the loop wakes again and reads Closed.
  if (--s.count == 0 && s.senders > 0) s.clear_signal();
  return packet;
}

tl::expected<std::size_t, TunRecvError> TunInboundReceiver::recv_batch(
    std::vector<TunInbound>& out, std::size_t max) {
  auto& s = *state_;
  std::lock_guard lock(s.lock);
  const std::size_t n = std::min(max, s.count);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(s.slots[s.head]));
    s.head = (s.head + 1) % s.slots.size();
  }
  s.count -= n;
  if (s.count == 0 && s.senders > 0) s.clear_signal();
  if (n > 0) return n;
  return tl::unexpected(s.senders == 0 ? TunRecvError::Closed : TunRecvError::Empty);
}

int TunInboundReceiver::ready_fd() const { return state_->event_fd; }

bool TunInboundReceiver::take_wake() {
  std::lock_guard lock(state_->lock);
  if (!state_->woken) return false;
  state_->woken = false;
  if (state_->count == 0 && state_->senders > 0) state_->clear_signal();
  return true;
}

std::size_t TunInboundReceiver::size() const {
  std::lock_guard lock(state_->lock);
  return state_->count;
}

std::pair<TunInboundSender, TunInboundReceiver> tun_inbound_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::TunInboundState>(capacity);
  return {TunInboundSender(state), TunInboundReceiver(state)};
}

}  // namespace orvane::virarov::dataplane::tun::unix
