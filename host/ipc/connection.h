// One peer's place on the channel: its socket, the requests it has handed on and not had
// answered, and what it is owed and its socket has not taken (answer_queue.h); its answers that
// wait for room count against the channel's budget for them (waiting_answers.h). The serving
// thread and the threads that answer share it: the fields below `mutex_` are guarded by it, those
// marked so are the serving thread's alone. The waker is how an answering thread tells the
// serving thread that a connection needs its care. Lock order: a connection's lock, then the
// channel's count of waiting answers; never two connections' locks at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/ipc/answer_queue.h"
#include "host/ipc/server.h"
#include "host/ipc/waiting_answers.h"

namespace orvane::host::ipc {

// The waker's mark for room again in the channel's budget (no connection has id 0).
inline constexpr std::uint64_t kChannelRoom = 0;

// Wakes the serving thread from other threads and names the connections that need its care.
struct Waker {
  int fd = -1;
  std::mutex mutex;
  std::vector<std::uint64_t> dirty;
  // Payload bytes of requests handed on and not yet answered, over every connection.
  std::atomic<std::size_t> work_bytes{0};
  std::size_t channel_budget = 0;
  void take(std::size_t cost) { work_bytes += cost; }
  // Wakes the serving thread with `kChannelRoom` when the channel's budget has room again.
  void release(std::size_t cost);
  void poke(std::uint64_t connection);
  ~Waker();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `setup_user`: the peer is root or a setup user, whose waiting answers are never closed to
  // make room for another user's.
  Connection(int fd, std::uint64_t id, PeerCredentials peer, bool setup_user,
             std::shared_ptr<Waker> waker, std::shared_ptr<WaitingAnswers> waiting,
             std::size_t max_in_flight, std::size_t budget,
             std::shared_ptr<async::Clock> clock = async::SystemClock::shared())
      : fd_(fd),
        id_(id),
        peer_(peer),
        setup_user_(setup_user),
        waker_(std::move(waker)),
        waiting_(std::move(waiting)),
        max_in_flight_(max_in_flight),
        budget_(budget),
        clock_(clock),
        output_(budget, std::move(clock)),
        last_frame_(std::chrono::steady_clock::now()) {}

  // Queue a frame and write what the socket takes now; the serving thread writes the rest. An
  // answer gives back what its request cost once it joins the output; until then it waits as
  // work in flight. An event past what a reading peer could hold finishes the peer, and so does
  // a waiting answer that takes the channel's waiting answers past their budget while this peer
  // is the first to go (others found before it are closed instead).
  void answer(std::uint8_t kind, std::uint64_t request, std::string payload, std::size_t cost);
  void event(std::uint8_t kind, std::string_view payload);
  // Finishes the peer, condemned for the channel's budget of waiting answers while holding
  // `bytes` of them.
  void evict(std::size_t bytes);

  // With the lock held: whether what the peer handed on and has yet to take fills its budget.
  bool spent_locked() const {
    return in_flight_ >= max_in_flight_ ||
           in_flight_bytes_ + output_.queued() + output_.waiting_bytes() >= budget_;
  }

  void give_back_locked(AnswerQueue::Joined joined) {
    in_flight_ -= std::min(joined.answers, in_flight_);
    in_flight_bytes_ -= std::min(joined.cost, in_flight_bytes_);
  }

  // With the lock held: hands the socket what it takes now.
  void flush_locked();
  // With the lock held: the peer is finished; what it is owed is dropped and its socket shut, and
  // the serving thread closes it when woken.
  void finish_locked();
  // With the lock held: tells the channel's count what waits here now. This peer is finished
  // when it is to be closed; the others to close are returned, for once the lock is let go.
  std::vector<WaitingAnswers::Closing> report_waiting_locked();
  // When the lock is let go: closes those the channel's count condemned.
  void close_others(const std::vector<WaitingAnswers::Closing>& others);
  // With the lock held, after a frame was queued: whether output waits for the serving thread.
  bool queued_locked(bool was_empty);

  std::mutex mutex_;
  int fd_;
  std::uint64_t id_;
  PeerCredentials peer_;
  bool setup_user_;
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<WaitingAnswers> waiting_;
  std::size_t max_in_flight_;
  std::size_t budget_;
  std::shared_ptr<async::Clock> clock_;
  bool closed_ = false;
  bool doomed_ = false;
  AnswerQueue output_;
  // Requests handed on whose answers have not joined the output, and what they cost.
  std::size_t in_flight_ = 0;
  std::size_t in_flight_bytes_ = 0;
  // What the channel's count holds of this peer's waiting answers, as last told.
  std::size_t reported_waiting_ = 0;
  // The peer shut its writing side: it is served what it sent, then closed. Written by the
  // serving thread only.
  bool read_closed_ = false;

  // Serving thread only.
  std::string in_;
  std::optional<std::chrono::steady_clock::time_point> frame_started_;
  std::uint32_t armed_ = 0;
  // Waits in the list of connections with whole frames buffered for their next turn.
  bool queued_ = false;
  // Waits for room in the channel's budget.
  bool waits_for_channel_ = false;
  // The last complete frame (or the accept), and whether there was one.
  std::chrono::steady_clock::time_point last_frame_;
  bool spoke_ = false;
};

}  // namespace orvane::host::ipc
