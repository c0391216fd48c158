// The answers the channel's connections hold waiting for room in their outputs (answer_queue.h),
// counted together against one budget. A connection's own waiting answers are bounded by its
// requests in flight; this bounds what peers pin between them, in bytes and in time. When a
// connection's waiting answers take the count past the budget, connections are closed, the one
// whose owed answers have waited the longest first (since it last took a whole frame, or since
// its output was filled from empty; ties: the one holding the most), until the count is within
// the budget again. A peer that reads takes whole answers again and again, so its owed answers
// never wait long, while those of a peer that does not read, or reads a few bytes now and then,
// wait on: a reader keeps its answers while the others beside it are closed. Root's or a setup
// user's connection alone may hold more than the budget only while it is making progress: once
// its owed answers have waited the unread limit it counts like any other. A member's never holds
// more: taking one whole answer now and then, it would keep every answer in flight pinned for as
// long as it went on; a member that reads has as many answers waiting as its calls in flight,
// which the budget holds (eight of the largest).
// Root and the setup users (the channel's admitted users) are never closed to make room for
// another user's answers; for their own, others' connections go first, as a full channel makes
// room for them. A connection closed here is condemned: its answers stop counting at once, and
// one it is given later closes it again.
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
  WaitingAnswers(std::size_t budget, async::Duration unread_limit)
      : budget_(budget), unread_limit_(unread_limit) {}

  struct Closing {
    std::uint64_t id = 0;
    std::weak_ptr<Connection> connection;
    // What it held when condemned.
    std::size_t bytes = 0;
  };
  // What one connection holds now.
  struct Holding {
    std::size_t bytes = 0;
    // Since when its first owed frame has waited to be taken whole.
    async::SteadyTime owed_since{};
    // Its peer is root or a setup user.
    bool setup_user = false;
  };
  // Connection `id` (reached through `self`) holds `holding` at `now`. Whom to close to stay
  // within the budget, `id` itself among them when it is the one to go or was condemned before;
  // only more bytes than before close anyone.
  std::vector<Closing> hold(std::uint64_t id, const Holding& holding, async::SteadyTime now,
                            const std::weak_ptr<Connection>& self);
  // The connection is closed: it is counted no more.
  void forget(std::uint64_t id);

  // Bytes of waiting answers counted over the channel.
  std::size_t bytes() const;
  std::size_t budget() const { return budget_; }

 private:
  struct Holder {
    Holding holding;
    std::weak_ptr<Connection> connection;
    bool condemned = false;
  };
  // Condemns holders, the first in line first, while the count is over the budget and one may
  // be closed for a holder of `for_setup_user`'s kind.
  void close_over_budget(bool for_setup_user, async::SteadyTime now, std::vector<Closing>& closing);

  const std::size_t budget_;
  const async::Duration unread_limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Holder> holders_;
  std::size_t total_ = 0;
};

}  // namespace orvane::host::ipc
