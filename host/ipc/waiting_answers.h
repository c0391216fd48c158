// The answers the channel's connections hold waiting for room in their outputs (answer_queue.h),
// counted together against one budget. A connection's own waiting answers are bounded by its
// requests in flight and its unread limit; this bounds what peers pin between them. When a
// connection's waiting answers take the count past the budget, connections are closed, the most
// stalled first (its output has not moved for the longest; ties: the one holding the most),
// until the count is within the budget again or one connection alone holds it: a peer that reads
// keeps moving its output while one that does not stays put, so a reader keeps its answers while
// the non-readers beside it are closed, and one connection's answers alone are left to its own
// bounds. A connection closed here is condemned: its answers stop counting at once, and one it is
// given later closes it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "lib/async/clock.h"

namespace orvane::host::ipc {

class Connection;

class WaitingAnswers {
 public:
  explicit WaitingAnswers(std::size_t budget) : budget_(budget) {}

  struct Closing {
    std::uint64_t id = 0;
    std::weak_ptr<Connection> connection;
    // What it held when condemned.
    std::size_t bytes = 0;
  };
  // Connection `id` (reached through `self`) holds `bytes` of waiting answers now, and its output
  // last moved at `moved`. Whom to close to stay within the budget, `id` itself among them when
  // it is the most stalled or was condemned before; only more bytes than before close anyone.
  std::vector<Closing> hold(std::uint64_t id, std::size_t bytes, async::SteadyTime moved,
                            const std::weak_ptr<Connection>& self);
  // The connection is closed: it is counted no more.
  void forget(std::uint64_t id);

  // Bytes of waiting answers counted over the channel.
  std::size_t bytes() const;
  std::size_t budget() const { return budget_; }

 private:
  struct Holder {
    std::size_t bytes = 0;
    async::SteadyTime moved{};
    std::weak_ptr<Connection> connection;
    bool condemned = false;
  };
  // Condemns the most stalled of the holders while the count is over the budget and more than
  // one holds.
  void close_over_budget(std::vector<Closing>& closing);

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Holder> holders_;
  std::size_t total_ = 0;
};

}  // namespace orvane::host::ipc
