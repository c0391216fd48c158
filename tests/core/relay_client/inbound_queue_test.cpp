#include "core/relay_client/inbound_queue.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvane::relay_client
