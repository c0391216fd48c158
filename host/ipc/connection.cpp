#include "host/ipc/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvane::host::ipc {

void Waker::release(std::size_t cost) {
  const auto was = work_bytes.fetch_sub(cost);
  if (was >= channel_budget && was - cost < channel_budget) poke(kChannelRoom);
}

void Waker::poke(std::uint64_t connection) {
  {
    std::lock_guard lock(mutex);
    dirty.push_back(connection);
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

Waker::~Waker() {
  if (fd >= 0) ::close(fd);
}

namespace {

// A frame the peer could not take is answered with the channel's own error in its place.
bool too_large(std::uint8_t& kind, std::string_view payload, std::string& replacement) {
  if (payload.size() <= kMaxReplyPayload) return false;
  replacement = encode_error(channel_error(Code::TooLarge));
  kind = kErrorKind;
  return true;
}

}  // namespace

void Connection::answer(std::uint8_t kind, std::uint64_t request, std::string payload,
                        std::size_t cost) {
  std::string replacement;
  if (too_large(kind, payload, replacement)) payload = std::move(replacement);
  bool poke = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || doomed_) return;
    // Room again, or the last answer owed to a peer that sent all it will.
    const bool was_spent = spent_locked() || read_closed_;
    const bool was_empty = output_.queued() == 0;
    if (output_.answer(kind, request, std::move(payload), cost)) {
      give_back_locked({1, cost});
      poke = was_spent;
    }
    poke = queued_locked(was_empty) || poke;
  }
  if (poke) waker_->poke(id_);
}

void Connection::event(std::uint8_t kind, std::string_view payload) {
  std::string replacement;
  if (too_large(kind, payload, replacement)) payload = replacement;
  bool poke = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || doomed_) return;
    const bool was_empty = output_.queued() == 0;
    if (!output_.event(kind, payload)) {
      // Over what a reading peer could hold, the peer is finished now, not when its socket next
      // has room: its output is dropped and the socket shut, and the serving thread closes it
      // when woken.
      doomed_ = true;
      output_.clear();
      ::shutdown(fd_, SHUT_RDWR);
      poke = true;
    }
    poke = queued_locked(was_empty) || poke;
  }
  if (poke) waker_->poke(id_);
}

bool Connection::queued_locked(bool was_empty) {
  if (!doomed_ && was_empty) flush_locked();
  return output_.queued() != 0;
}

void Connection::flush_locked() {
  for (;;) {
    const auto out = output_.output();
    if (out.empty()) return;
    ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      give_back_locked(output_.taken(static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    doomed_ = true;
    output_.clear();
    return;
  }
}

}  // namespace orvane::host::ipc
