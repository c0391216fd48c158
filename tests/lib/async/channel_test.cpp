/*
 * Pins down the contract of the bounded channel and the oneshot: which error each end sees when
 * the queue is full, empty or closed, and that queued values outlive the senders but not the
 * receiver. The early tests drive both ends from one thread with the non-waiting calls, so their
 * outcomes are deterministic. The later ones mix threads and coroutines on a Runtime and assert
 * only what holds under any scheduling. Moving an end into a scoped local named `gone` destroys it
 * at the closing brace.
 */
#include "lib/async/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/async/oneshot.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"

namespace async {
namespace {

namespace asio = boost::asio;

// Turns success into nullopt, so the case table can hold success and both errors in one field.
std::optional<SendError> error_of(const tl::expected<void, SendError>& sent) {
  if (sent) return std::nullopt;
  return sent.error();
}

TEST(Channel, TrySendAnswersFullOrClosed) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int queued;
    bool receiver_closes;
    bool receiver_dropped;
    std::optional<SendError> expected;
  };
  // `queued` must not exceed `capacity`, since the setup asserts that each of those sends
  // succeeds.
  const Case cases[] = {
      {"room left", 2, 1, false, false, std::nullopt},
      {"full", 2, 2, false, false, SendError::Full},
      {"capacity one, full", 1, 1, false, false, SendError::Full},
      {"closed by receiver, room left", 2, 0, true, false, SendError::Closed},
      {"closed wins over full", 1, 1, true, false, SendError::Closed},
      {"receiver gone", 2, 0, false, true, SendError::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>(c.capacity);
    for (int i = 0; i < c.queued; ++i) ASSERT_TRUE(tx.try_send(i));
    if (c.receiver_closes) rx.close();
    if (c.receiver_dropped) {
      auto gone = std::move(rx);
    }
    EXPECT_EQ(error_of(tx.try_send(99)), c.expected);
    EXPECT_EQ(tx.is_closed(), c.receiver_closes || c.receiver_dropped);
  }
  EXPECT_THROW(channel<int>(0), std::invalid_argument);
}

TEST(Channel, ClosesForTheReceiverOnlyWhenTheLastSenderGoesAndAfterDraining) {
  auto [tx, rx] = channel<std::string>(8);
  // Copying a sender adds a second one, so dropping `tx` below leaves the channel open.
  auto clone = tx;
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(clone.try_send("b"));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), std::string("a"));
  EXPECT_EQ(rx.try_recv(), std::string("b"));
  // Drained but still open through `clone`, hence Empty and not Closed.
  EXPECT_EQ(rx.try_recv(), tl::unexpected(RecvError::Empty));
  EXPECT_FALSE(rx.ready());
  ASSERT_TRUE(clone.try_send("c"));
  { auto gone = std::move(clone); }
  EXPECT_EQ(rx.try_recv(), std::string("c"));
  EXPECT_EQ(rx.try_recv(), tl::unexpected(RecvError::Closed));
  // A closed, drained channel counts as ready because a receive has its final answer without
  // waiting.
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST(Channel, TryRecvOnAnOpenEmptyChannelIsEmptyAndReceiverCloseStillDrains) {
  auto [tx, rx] = channel<int>(4);
  EXPECT_EQ(rx.try_recv(), tl::unexpected(RecvError::Empty));
  ASSERT_TRUE(tx.try_send(7));
  rx.close();
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv(), tl::unexpected(RecvError::Closed));
}

TEST(Channel, DroppedReceiverDropsQueuedValues) {
  auto [tx, rx] = channel<std::shared_ptr<int>>(4);
  auto value = std::make_shared<int>(1);
  ASSERT_TRUE(tx.try_send(value));
  { auto gone = std::move(rx); }
  // Back to one owner while `tx` still lives: the queued copy went with the receiver, not with the
  // last sender.
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, ManyProducersOnThreadsAndACoroutineConsumerLoseNothing) {
  Runtime runtime("chan-test", 2);
  auto [tx, rx] = channel<int>(4);
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a copy of the sender. The original is dropped after the loop, since the
    // consumer's loop ends only when no sender remains.
    producers.emplace_back([p, tx = tx]() mutable {
      // Producer p sends 500p to 500p + 499, so together the four send each number from 0 to 1999
      // once. With room for only 4, producers must often wait.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send_blocking(p * kEach + i));
    });
  }
  { auto gone = std::move(tx); }
  // The receiver is passed as a parameter, not captured, so it lives in the coroutine frame and
  // not in the temporary lambda.
  auto sum = runtime.block_on([](Receiver<int> rx) -> asio::awaitable<long> {
    long total = 0;
    while (auto value = co_await rx.recv()) total += *value;
    co_return total;
  }(std::move(rx)));
  for (auto& producer : producers) producer.join();
  constexpr long n = kProducers * kEach;
  // For n = 2000 the sum is 1999000; a lost value other than 0 would lower it.
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(Channel, SendWaitsForRoomAndEndsClosedWhenTheReceiverCloses) {
  Runtime runtime("chan-test", 2);
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The channel is full, so this send cannot finish until the 1 is taken. Whether it starts before
  // or after that receive, the order stays 1, 2.
  auto waiting = spawn(runtime.executor(), [](Sender<int> tx) -> asio::awaitable<bool> {
    co_return static_cast<bool>(co_await tx.send(2));
  }(tx));
  EXPECT_EQ(rx.recv_blocking(), 1);
  EXPECT_EQ(rx.recv_blocking(), 2);
  EXPECT_EQ(waiting.join_blocking(), true);

  ASSERT_TRUE(tx.try_send(3));
  // The 3 fills the only slot and is never read, so the send of 4 ends Closed whether it was
  // already waiting or starts after the close.
  auto refused = spawn(runtime.executor(), [](Sender<int> tx) -> asio::awaitable<bool> {
    auto sent = co_await tx.send(4);
    co_return !sent && sent.error() == SendError::Closed;
  }(tx));
  rx.close();
  EXPECT_EQ(refused.join_blocking(), true);
}

TEST(Oneshot, DeliversOnceOrClosesWhenEitherSideGoes) {
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_EQ(rx.try_receive(), tl::unexpected(RecvError::Empty));
    EXPECT_TRUE(tx.send("done"));
    // The first value is still unread here; a second send is refused rather than replacing it.
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(rx.try_receive(), std::string("done"));
    EXPECT_EQ(rx.try_receive(), tl::unexpected(RecvError::Closed));
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.receive_blocking(), tl::unexpected(RecvError::Closed));
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  Runtime runtime("oneshot-test", 2);
  auto [tx, rx] = oneshot<int>();
  auto receiver = spawn(runtime.executor(), [](OneshotReceiver<int> rx) -> asio::awaitable<int> {
    // Maps a closed channel to -1, which cannot be confused with the 42 expected below.
    co_return (co_await rx.receive()).value_or(-1);
  }(std::move(rx)));
  // Sends from a plain thread while the receiver runs on the runtime; the value may arrive before
  // or after the receive begins.
  std::thread([tx = std::move(tx)]() mutable { tx.send(42); }).join();
  EXPECT_EQ(receiver.join_blocking(), 42);
}

}  // namespace
}  // namespace async
