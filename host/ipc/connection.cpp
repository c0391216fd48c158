/*
 * Carries answers and events from the threads that produce them to a peer's socket, and pokes the
 * serving thread for what is left to do. A frame is queued under the connection's lock and, if no
 * output was queued before it, sent at once as far as the socket takes it. An answer that cannot
 * join the output waits and is reported to the channel's shared count, which may condemn this peer
 * or others. Pokes and the eviction of others follow once the lock is let go.
 */
#include "host/ipc/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/log/line_limiter.h"
#include "lib/log/log.h"

namespace orvane::host::ipc {

// Pokes only on the release that crosses the budget: with a budget of 100, going from 120 to 90
// wakes the serving thread, and going on to 60 does not. Testing the value fetch_sub returned lets
// just one of several releasing threads see the crossing.
void Waker::release(std::size_t cost) {
  const auto was = work_bytes.fetch_sub(cost);
  if (was >= channel_budget && was - cost < channel_budget) poke(kChannelRoom);
}

void Waker::poke(std::uint64_t connection) {
  {
    // The id is listed before the write, so a thread woken by it finds the id there.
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

const std::shared_ptr<spdlog::logger>& channel_log() {
  static const auto logger = logging::logger("ProviderIPC");
  return logger;
}

void log_evicted(const PeerCredentials& peer, std::size_t bytes, std::size_t budget) {
  logging::remote_note(
      channel_log(), spdlog::level::warn, logging::local_user(peer.uid), "answers over budget",
      "provider channel peer uid={} pid={} left {} bytes of answers unread while the channel's "
      "waiting answers passed their budget of {} bytes; closed",
      peer.uid, peer.pid, bytes, budget);
}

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
  std::vector<WaitingAnswers::Closing> others;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || doomed_) return;
    // Room again, or the last answer owed to a peer that sent all it will.
    const bool was_spent = spent_locked() || read_closed_;
    const bool was_empty = output_.queued() == 0;
    if (output_.answer(kind, request, std::move(payload), cost)) {
      // Joined at once, so its cost goes back now; a waiting answer gives its cost back in
      // flush_locked, when sent bytes let it join the output.
      give_back_locked({1, cost});
      poke = was_spent;
    } else {
      others = report_waiting_locked();
    }
    // queued_locked stands first because it does the sending and must run even when a poke is
    // already due. doomed_ is read after it, since a failed send clears the output yet the serving
    // thread must still be woken.
    poke = queued_locked(was_empty) || poke || doomed_;
  }
  if (poke) waker_->poke(id_);
  close_others(others);
}

void Connection::event(std::uint8_t kind, std::string_view payload) {
  std::string replacement;
  if (too_large(kind, payload, replacement)) payload = replacement;
  bool poke = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || doomed_) return;
    const bool was_empty = output_.queued() == 0;
    // Over what a reading peer could hold, the peer is finished now, not when its socket next
    // has room.
    if (!output_.event(kind, payload)) finish_locked();
    poke = queued_locked(was_empty) || doomed_;
  }
  if (poke) waker_->poke(id_);
}

void Connection::evict(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || doomed_) return;
    finish_locked();
  }
  log_evicted(peer_, bytes, waiting_->budget());
  waker_->poke(id_);
}

bool Connection::queued_locked(bool was_empty) {
  if (!doomed_ && was_empty) flush_locked();
  return output_.queued() != 0;
}

void Connection::flush_locked() {
  for (;;) {
    const auto out = output_.output();
    if (out.empty()) break;
    ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      give_back_locked(output_.taken(static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return finish_locked();
  }
  // Fewer bytes wait now, or the same ones behind an output that took a whole frame: nobody else
  // is closed.
  report_waiting_locked();
}

void Connection::finish_locked() {
  // Set before the report: report_waiting_locked calls back here for a condemned peer, and the
  // flag stops that from recursing.
  doomed_ = true;
  output_.clear();
  report_waiting_locked();
  ::shutdown(fd_, SHUT_RDWR);
}

std::vector<WaitingAnswers::Closing> Connection::report_waiting_locked() {
  const auto bytes = output_.waiting_bytes();
  // A drop to zero is still reported; only a peer with nothing waiting, now or as last told, skips
  // the shared count.
  if (bytes == 0 && reported_waiting_ == 0) return {};
  reported_waiting_ = bytes;
  auto closing = waiting_->hold(id_, {bytes, output_.owed_since(), setup_user_}, clock_->now(),
                                weak_from_this());
  std::vector<WaitingAnswers::Closing> others;
  for (auto& c : closing) {
    if (c.id != id_) {
      others.push_back(std::move(c));
    } else if (!doomed_) {
      log_evicted(peer_, c.bytes, waiting_->budget());
      finish_locked();
    }
  }
  return others;
}

void Connection::close_others(const std::vector<WaitingAnswers::Closing>& others) {
  for (const auto& o : others) {
    // A connection destroyed since it was condemned no longer locks and is skipped.
    if (auto c = o.connection.lock()) c->evict(o.bytes);
  }
}

}  // namespace orvane::host::ipc
