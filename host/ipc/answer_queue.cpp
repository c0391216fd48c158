#include "host/ipc/answer_queue.h"

#include <utility>

#include "host/ipc/frame.h"

namespace orvane::host::ipc {

namespace {

// An emptied output keeps at most this much of its storage: a connection that was sent one large
// answer does not hold its size for the rest of its life.
constexpr std::size_t kKeptCapacity = std::size_t{256} << 10;
// Bytes taken are dropped from the front once they are this many and half the output, so a large
// output drained in socket-sized steps is not moved forward on every step.
constexpr std::size_t kCompactAfter = std::size_t{256} << 10;

}  // namespace

AnswerQueue::AnswerQueue(std::size_t budget, std::shared_ptr<async::Clock> clock)
    : budget_(budget), clock_(std::move(clock)) {}

void AnswerQueue::append(std::uint8_t kind, std::uint64_t id, std::string_view payload) {
  if (queued() == 0) owed_since_ = clock_->now();
  append_header(out_, static_cast<std::uint32_t>(payload.size()), kind, id);
  out_.append(payload);
  appended_ += kHeaderSize + payload.size();
  frame_ends_.push_back(appended_);
}

bool AnswerQueue::answer(std::uint8_t kind, std::uint64_t id, std::string payload,
                         std::size_t cost) {
  const std::size_t frame = kHeaderSize + payload.size();
  // Behind answers already waiting, in the order they came.
  if (waiting_.empty() && fits(frame)) {
    append(kind, id, payload);
    return true;
  }
  waiting_bytes_ += frame;
  waiting_.push_back(Waiting{kind, id, std::move(payload), cost});
  return false;
}

bool AnswerQueue::event(std::uint8_t kind, std::string_view payload) {
  const std::size_t frame = kHeaderSize + payload.size();
  if (queued() != 0 && queued() + frame > budget_ + kHeaderSize + kMaxReplyPayload) return false;
  append(kind, kEventId, payload);
  return true;
}

AnswerQueue::Joined AnswerQueue::taken(std::size_t n) {
  if (n == 0) return {};
  n = std::min(n, queued());
  sent_ += n;
  taken_ += n;
  bool whole = false;
  while (!frame_ends_.empty() && frame_ends_.front() <= taken_) {
    frame_ends_.pop_front();
    whole = true;
  }
  if (whole) owed_since_ = clock_->now();
  if (sent_ == out_.size()) {
    if (out_.capacity() > kKeptCapacity) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
    sent_ = 0;
  } else if (sent_ >= kCompactAfter && sent_ * 2 >= out_.size()) {
    out_.erase(0, sent_);
    sent_ = 0;
  }
  Joined joined;
  while (!waiting_.empty() && fits(kHeaderSize + waiting_.front().payload.size())) {
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    waiting_bytes_ -= kHeaderSize + next.payload.size();
    append(next.kind, next.id, next.payload);
    ++joined.answers;
    joined.cost += next.cost;
  }
  return joined;
}

std::optional<async::SteadyTime> AnswerQueue::unread_deadline(async::Duration limit) const {
  if (queued() == 0) return std::nullopt;
  return owed_since_ + limit;
}

AnswerQueue::Joined AnswerQueue::clear() {
  Joined dropped;
  for (const auto& w : waiting_) {
    ++dropped.answers;
    dropped.cost += w.cost;
  }
  std::deque<Waiting>().swap(waiting_);
  waiting_bytes_ = 0;
  std::string().swap(out_);
  sent_ = 0;
  frame_ends_.clear();
  appended_ = taken_ = 0;
  return dropped;
}

}  // namespace orvane::host::ipc
