#include "host/ipc/answer_queue.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/ipc/frame.h"
#include "lib/async/manual_clock.h"

namespace orvane::host::ipc {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBudget = 1000;

// The whole frames at the start of `bytes`, as (id, payload size).
std::vector<std::pair<std::uint64_t, std::size_t>> frames(std::string_view bytes) {
  std::vector<std::pair<std::uint64_t, std::size_t>> out;
  while (bytes.size() >= kHeaderSize) {
    auto h = read_header(bytes.data());
    if (bytes.size() - kHeaderSize < h.length) break;
    out.emplace_back(h.id, h.length);
    bytes.remove_prefix(kHeaderSize + h.length);
  }
  return out;
}

struct Drained {
  std::vector<std::pair<std::uint64_t, std::size_t>> frames;
  AnswerQueue::Joined joined;
};

// What a peer reading `step` bytes at a time receives, to the end.
Drained drain(AnswerQueue& q, std::size_t step) {
  std::string read;
  Drained d;
  while (q.queued() > 0) {
    const auto out = q.output().substr(0, step);
    read.append(out);
    const auto j = q.taken(out.size());
    d.joined.answers += j.answers;
    d.joined.cost += j.cost;
  }
  d.frames = frames(read);
  return d;
}

// Answers join the output while it holds at most the budget (one alone whatever its size); the
// rest wait behind the first that did not fit, in the order they came, and join as the peer reads,
// giving back what their requests cost. Whatever the sizes, the peer receives every answer.
TEST(AnswerQueue, AnswersThatDoNotFitWaitInOrderAndJoinAsThePeerReads) {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::size_t joined_at_once;
  };
  const Case cases[] = {
      {"all fit", {100, 200, 300}, 3},
      {"the third does not fit", {400, 400, 400, 10}, 2},
      {"a small one waits behind a large one", {500, 600, 10, 10}, 1},
      {"one over the budget joins an empty output", {5000, 10, 5000}, 1},
      {"many over the budget", {3000, 3000, 3000, 3000}, 1},
  };
  for (const auto& c : cases) {
    // Read a few bytes at a time, and in larger steps.
    for (std::size_t step : {std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.what) + ", read " + std::to_string(step) + " at a time");
      AnswerQueue q(kBudget, std::make_shared<async::ManualClock>());
      std::size_t joined = 0;
      std::size_t waiting_bytes = 0;
      std::size_t waiting_cost = 0;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        if (q.answer(1, i + 1, std::string(c.sizes[i], 'x'), 10 * (i + 1))) {
          ++joined;
        } else {
          waiting_bytes += kHeaderSize + c.sizes[i];
          waiting_cost += 10 * (i + 1);
        }
      }
      EXPECT_EQ(joined, c.joined_at_once);
      EXPECT_EQ(q.waiting(), c.sizes.size() - joined);
      EXPECT_EQ(q.waiting_bytes(), waiting_bytes);
      EXPECT_LE(q.queued(), std::max(kBudget, kHeaderSize + c.sizes[0]));
      auto d = drain(q, step);
      std::vector<std::pair<std::uint64_t, std::size_t>> expected;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) expected.emplace_back(i + 1, c.sizes[i]);
      EXPECT_EQ(d.frames, expected);
      EXPECT_EQ(d.joined.answers, c.sizes.size() - joined);
      EXPECT_EQ(d.joined.cost, waiting_cost);
      EXPECT_TRUE(q.empty());
      EXPECT_EQ(q.waiting_bytes(), 0u);
    }
  }
}

// Events do not wait behind answers: they join at once, up to the budget and one largest frame
// on top; one past that is refused and leaves the output as it was.
TEST(AnswerQueue, EventsJoinAtOnceUpToWhatAReadingPeerCouldHold) {
  auto clock = std::make_shared<async::ManualClock>();
  AnswerQueue q(kBudget, clock);
  ASSERT_TRUE(q.answer(1, 1, std::string(900, 'a'), 0));
  ASSERT_FALSE(q.answer(1, 2, std::string(900, 'b'), 0));
  const std::size_t room = kBudget + kHeaderSize + kMaxReplyPayload - q.queued();
  ASSERT_TRUE(q.event(16, std::string(room - kHeaderSize, 'e')));
  const auto before = q.queued();
  EXPECT_FALSE(q.event(16, "x"));
  EXPECT_EQ(q.queued(), before);
  // The event went ahead of the waiting answer.
  auto d = drain(q, 1 << 20);
  ASSERT_EQ(d.frames.size(), 3u);
  EXPECT_EQ(d.frames[1].first, kEventId);
  EXPECT_EQ(d.frames[2].first, 2u);
  // An empty output takes any event.
  EXPECT_TRUE(q.event(16, std::string(kMaxReplyPayload, 'e')));
}

// The unread deadline runs from the last time the socket took a whole frame, or output was
// queued into an empty queue: some bytes of a frame taken, output queued behind more, or answers
// waiting do not move it, so a peer that reads a few bytes now and then is not owed patience.
TEST(AnswerQueue, TheUnreadDeadlineRunsFromTheLastWholeFrameTaken) {
  auto clock = std::make_shared<async::ManualClock>();
  AnswerQueue q(kBudget, clock);
  const auto limit = 30s;
  EXPECT_FALSE(q.unread_deadline(limit));
  const auto start = clock->now();
  ASSERT_TRUE(q.answer(1, 1, std::string(600, 'a'), 0));
  EXPECT_EQ(q.unread_deadline(limit), start + limit);
  clock->advance(10s);
  ASSERT_FALSE(q.answer(1, 2, std::string(600, 'b'), 0));
  ASSERT_TRUE(q.event(16, "status"));
  EXPECT_EQ(q.unread_deadline(limit), start + limit);
  // All but the last byte of the first frame, a little at a time.
  for (std::size_t left = kHeaderSize + 600 - 1; left > 0;
       left -= std::min<std::size_t>(left, 100)) {
    clock->advance(1s);
    q.taken(0);
    q.taken(std::min<std::size_t>(left, 100));
    EXPECT_EQ(q.unread_deadline(limit), start + limit);
  }
  EXPECT_EQ(q.owed_since(), start);
  // Its last byte and some of the event behind it: the frame was taken whole.
  clock->advance(1s);
  const auto whole = clock->now();
  q.taken(5);
  EXPECT_EQ(q.unread_deadline(limit), whole + limit);
  EXPECT_EQ(q.owed_since(), whole);
  // The event and the answer that joined behind it, the answer less its last byte.
  clock->advance(1s);
  q.taken(q.queued() - 1);
  EXPECT_EQ(q.unread_deadline(limit), clock->now() + limit);
  clock->advance(1s);
  q.taken(1);
  EXPECT_FALSE(q.unread_deadline(limit));
  clock->advance(5s);
  ASSERT_TRUE(q.event(16, "status"));
  EXPECT_EQ(q.unread_deadline(limit), clock->now() + limit);
  // Output dropped in bulk from the front keeps the frames' ends where they are.
  auto big = std::make_shared<async::ManualClock>();
  AnswerQueue large(std::size_t{1} << 20, big);
  for (std::uint64_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(large.answer(1, id, std::string(300 << 10, 'x'), 0));
  const auto first = big->now();
  big->advance(1s);
  large.taken((300 << 10) + kHeaderSize - 1);
  EXPECT_EQ(large.owed_since(), first);
  large.taken(1);
  EXPECT_EQ(large.owed_since(), big->now());
  big->advance(1s);
  large.taken((300 << 10) + kHeaderSize - 1);
  EXPECT_EQ(large.owed_since(), big->now() - 1s);
  large.taken(2);
  EXPECT_EQ(large.owed_since(), big->now());
}

// A peer gone: what waited is given back, and nothing stays queued.
TEST(AnswerQueue, ClearingGivesBackWhatWaited) {
  auto clock = std::make_shared<async::ManualClock>();
  AnswerQueue q(kBudget, clock);
  ASSERT_TRUE(q.answer(1, 1, std::string(900, 'a'), 5));
  ASSERT_FALSE(q.answer(1, 2, std::string(900, 'b'), 7));
  ASSERT_FALSE(q.answer(1, 3, std::string(9, 'c'), 11));
  auto dropped = q.clear();
  EXPECT_EQ(dropped.answers, 2u);
  EXPECT_EQ(dropped.cost, 18u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.waiting_bytes(), 0u);
  EXPECT_FALSE(q.unread_deadline(1s));
}

}  // namespace
}  // namespace orvane::host::ipc
