#include "core/relay_client/inbound_queue.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

namespace orvane::relay_client {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> datagram(int n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
}

TEST(PeerInboundQueueTest, KeepsOrderAndDropsTheNewestWhenFull) {
  PeerInboundQueue q;
  for (int i = 0; i < 101; ++i) q.push(datagram(i));
  EXPECT_EQ(*q.try_recv(), datagram(0));
  q.push(datagram(500));
  for (int i = 1; i < 100; ++i) EXPECT_EQ(*q.try_recv(), datagram(i));
  EXPECT_EQ(*q.try_recv(), datagram(500));  // the 101st was dropped, the later one kept
  EXPECT_FALSE(q.try_recv());
}

TEST(PeerInboundQueueTest, PauseDiscardsAndDropsUntilResumed) {
  PeerInboundQueue q;
  for (int i = 0; i < 10; ++i) q.push(datagram(i));
  q.set_paused(true);
  EXPECT_TRUE(q.paused());
  q.push(datagram(11));
  EXPECT_FALSE(q.try_recv());
  q.set_paused(false);
  EXPECT_FALSE(q.try_recv());
  q.push(datagram(12));
  EXPECT_EQ(*q.try_recv(), datagram(12));
  EXPECT_EQ(q.recv_timeout(10ms).error(), InboundRecvError::Timeout);
}

TEST(PeerInboundQueueTest, WaitingReaderWakesForDataAndForClose) {
  PeerInboundQueue q;
  std::thread pusher([&] {
    std::this_thread::sleep_for(30ms);
    q.push(datagram(7));
  });
  auto got = q.recv_timeout(10s);
  pusher.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, datagram(7));

  const auto start = std::chrono::steady_clock::now();
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    q.close();
  });
  auto closed = q.recv_timeout(10s);
  closer.join();
  EXPECT_EQ(closed.error(), InboundRecvError::Disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  q.close();  // harmless
  q.push(datagram(1));
  EXPECT_FALSE(q.try_recv());
  // A limit beyond the clock's range still returns at once on a closed queue.
  EXPECT_EQ(q.recv_timeout(std::chrono::steady_clock::duration::max()).error(),
            InboundRecvError::Disconnected);
}

bool readable(const InboundReadiness& r) {
  pollfd p{r.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(InboundReadinessTest, SignalsOnceForQueuedArrivalsOfEveryQueueAndNotForDroppedOnes) {
  auto r = InboundReadiness::make();
  ASSERT_TRUE(r);
  PeerInboundQueue a(r), b(r);
  EXPECT_FALSE(readable(*r));
  EXPECT_FALSE(r->take());

  a.push(datagram(1));
  b.push(datagram(2));
  EXPECT_TRUE(readable(*r));
  EXPECT_TRUE(r->take());
  EXPECT_FALSE(readable(*r));  // two arrivals, one signal
  EXPECT_FALSE(r->take());
  EXPECT_EQ(*a.try_recv(), datagram(1));
  EXPECT_EQ(*b.try_recv(), datagram(2));

  a.set_paused(true);
  a.push(datagram(3));  // dropped while paused: nothing to wake for
  for (int i = 0; i < 100; ++i) b.push(datagram(i));
  ASSERT_TRUE(r->take());
  b.push(datagram(999));  // dropped, the queue is full
  EXPECT_FALSE(readable(*r));
  b.close();
  b.push(datagram(4));
  EXPECT_FALSE(readable(*r));

  PeerInboundQueue c(r);
  c.push(datagram(5));  // after a take, the next arrival signals again
  EXPECT_TRUE(readable(*r));
}

// Writers race a reader that waits on the descriptor, takes the signal and drains: every
// datagram is read and the reader never waits out its deadline with one still queued.
TEST(InboundReadinessTest, NoArrivalIsLeftBehindByATakeRacingWithIt) {
  auto r = InboundReadiness::make();
  ASSERT_TRUE(r);
  constexpr int kWriters = 4;
  constexpr int kEach = 20000;
  std::vector<std::unique_ptr<PeerInboundQueue>> queues;
  for (int i = 0; i < kWriters; ++i) queues.push_back(std::make_unique<PeerInboundQueue>(r));
  std::array<std::atomic<int>, kWriters> taken{};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Keeps below the queue's capacity, so nothing is dropped for being full.
      for (int i = 0; i < kEach; ++i) {
        queues[w]->push(datagram(i));
        while (i - taken[w].load() > 50) std::this_thread::yield();
      }
    });
  }
  int read = 0;
  bool stalled = false;
  while (read < kWriters * kEach) {
    pollfd p{r->fd(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) {
      stalled = true;
      break;
    }
    ASSERT_TRUE(r->take(/*descriptor_readable=*/true));
    for (int w = 0; w < kWriters; ++w) {
      while (queues[w]->try_recv()) {
        ++read;
        taken[w].fetch_add(1);
      }
    }
  }
  for (auto& t : writers) t.join();
  EXPECT_FALSE(stalled) << "a datagram was queued but no signal was left for it; read " << read;
  EXPECT_EQ(read, kWriters * kEach);
}

}  // namespace
}  // namespace orvane::relay_client
