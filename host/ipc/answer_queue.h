// What one connection owes its peer and its socket has not taken yet. Frames join the output (what
// the socket is handed) while it holds at most the connection's budget; one answer of any size
// may be there alone. An answer that does not fit waits, in the order answers came, and joins the
// output as the peer drains it: it still counts as work in flight for its connection (whose
// requests are not read meanwhile), so a peer that reads gets every answer whatever their sizes,
// and what waits is bounded by the requests in flight, not by how fast the peer reads.
// Events do not wait behind answers, as they would not wait behind work under way: they join the
// output at once, up to the budget and one largest frame on top (an event may follow one large
// answer being read). Past that no reading peer could be, and `event` refuses.
// The peer makes progress when its socket has taken a whole frame of the output, not some bytes of
// one: a peer that reads a few bytes now and then keeps none of its answers moving. Its first
// owed frame has waited since the last progress, or since it was queued into an empty output; a
// peer whose first owed frame has waited the unread limit is not reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/async/clock.h"

namespace orvane::host::ipc {

class AnswerQueue {
 public:
  AnswerQueue(std::size_t budget, std::shared_ptr<async::Clock> clock);

  // Answers the request whose handing-on cost `cost`: true when the answer joined the output (the
  // request is no longer in flight), false when it waits.
  bool answer(std::uint8_t kind, std::uint64_t id, std::string payload, std::size_t cost);
  // Queues an event; false (and nothing queued) when it would take the output past what a peer
  // that reads could hold.
  bool event(std::uint8_t kind, std::string_view payload);

  // What the socket is to take next.
  std::string_view output() const { return std::string_view(out_).substr(sent_); }
  // What the waiting answers that joined the output gave back.
  struct Joined {
    std::size_t answers = 0;
    std::size_t cost = 0;
  };
  // The socket took `n` bytes of the output; waiting answers that now fit join it.
  Joined taken(std::size_t n);

  // Bytes of the output not taken yet.
  std::size_t queued() const { return out_.size() - sent_; }
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t waiting_bytes() const { return waiting_bytes_; }
  bool empty() const { return queued() == 0 && waiting_.empty(); }
  // Since when the first frame of the output has waited for the peer to take it whole.
  async::SteadyTime owed_since() const { return owed_since_; }
  // When a peer that makes no progress is no longer owed patience; none while nothing is queued.
  std::optional<async::SteadyTime> unread_deadline(async::Duration limit) const;
  // Drops everything owed (the peer is gone); what waited is returned as `taken` would.
  Joined clear();

 private:
  struct Waiting {
    std::uint8_t kind;
    std::uint64_t id;
    std::string payload;
    std::size_t cost;
  };
  bool fits(std::size_t frame) const { return queued() == 0 || queued() + frame <= budget_; }
  void append(std::uint8_t kind, std::uint64_t id, std::string_view payload);

  std::size_t budget_;
  std::shared_ptr<async::Clock> clock_;
  // Bytes before `sent_` were taken already; they are dropped in bulk, not on every send.
  std::string out_;
  std::size_t sent_ = 0;
  // Where each frame of the output ends, counted from the first byte ever queued, and how many
  // bytes the socket has taken in all: a frame is taken whole once the count passes its end.
  std::deque<std::uint64_t> frame_ends_;
  std::uint64_t appended_ = 0;
  std::uint64_t taken_ = 0;
  std::deque<Waiting> waiting_;
  std::size_t waiting_bytes_ = 0;
  async::SteadyTime owed_since_{};
};

}  // namespace orvane::host::ipc
