// The impairment forwarder: its seeded schedule, and the forwarder carrying datagrams between
// two socket pairs with exactly the schedule's drops, in order, never early.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/impair/impair.h"

namespace impair {
namespace {

using namespace std::chrono_literals;
using Clock = Schedule::Clock;

// Both schedules share a seed and run in lockstep, so the first decision that differs fails with
// its packet number. The 0.02 margin is wide: at loss 0.5 the share's standard deviation is
// sqrt(0.25 / 10000) = 0.005. At loss 0.0 no roll falls below the limit, at 1.0 every roll in [0,
// 1) does.
TEST(ImpairSchedule, TheSeedDecidesTheDropsAndTheShareMatchesTheLoss) {
  struct Case {
    double loss;
    std::uint64_t seed;
  };
  for (const auto c : {Case{0.0, 1}, Case{0.1, 7}, Case{0.5, 9}, Case{1.0, 3}}) {
    Schedule first({c.loss, 0us, 0us, c.seed});
    Schedule second({c.loss, 0us, 0us, c.seed});
    const auto t = Clock::now();
    int dropped = 0;
    for (int i = 0; i < 10000; ++i) {
      const auto a = first.admit(t);
      const auto b = second.admit(t);
      ASSERT_EQ(a.has_value(), b.has_value()) << "packet " << i;
      if (!a) ++dropped;
    }
    EXPECT_NEAR(dropped / 10000.0, c.loss, 0.02) << "loss " << c.loss;
  }
  // Another seed drops other packets.
  Schedule x({0.5, 0us, 0us, 1});
  Schedule y({0.5, 0us, 0us, 2});
  int differ = 0;
  // At loss 0.5 two unrelated sequences disagree on about half of the 100 packets. The arrival
  // times differ as well but play no part in the drop decision.
  for (int i = 0; i < 100; ++i) differ += x.admit(Clock::now()).has_value() != y.admit(Clock::now()).has_value();
  EXPECT_GT(differ, 0);
}

TEST(ImpairSchedule, DelayAndJitterNeverReorder) {
  Schedule s({0.0, 100ms, 50ms, 5});
  const auto t0 = Clock::now();
  auto previous = t0;
  for (int i = 0; i < 1000; ++i) {
    const auto arrival = t0 + std::chrono::microseconds(i * 10);
    const auto release = s.admit(arrival);
    ASSERT_TRUE(release);
    EXPECT_GE(*release, arrival + 100ms);
    // Holding a packet back to the previous release cannot break this bound, as that release was
    // at most 150 ms after an earlier arrival. If packet 0 draws 40 ms of jitter and packet 1
    // draws 5 ms, packet 1 would be due at t0 + 105.01 ms but is held to t0 + 140 ms.
    EXPECT_LE(*release, arrival + 150ms + 10ms);
    EXPECT_GE(*release, previous);
    previous = *release;
  }
}

// SOCK_SEQPACKET keeps message boundaries and order, so one send is one packet to the forwarder.
// The forwarder closes neither descriptor, so a pair must outlive it.
struct Pair {
  int ends[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0); }
  ~Pair() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
};

TEST(ImpairForwarder, CarriesExactlyTheSchedulesSurvivorsInOrderAndNotEarly) {
  Pair left, right;  // left[0] test side A, left[1] forwarder; right[0] forwarder, right[1] side B
  const Settings a_to_b{0.25, 20ms, 0us, 11};
  const Settings b_to_a{0.0, 0us, 0us, 1};
  constexpr int kPackets = 200;
  // Which packets survive, from a schedule with the same seed.
  Schedule oracle(a_to_b);
  std::vector<int> expected;
  for (int i = 0; i < kPackets; ++i) {
    if (oracle.admit(Clock::now())) expected.push_back(i);
  }
  std::vector<int> got;
  {
    Forwarder forwarder(left.ends[1], right.ends[0], a_to_b, b_to_a);
    std::vector<Clock::time_point> sent(kPackets);
    for (int i = 0; i < kPackets; ++i) {
      // Read before the send, so the time measured on arrival covers the forwarder's whole 20 ms
      // hold. The payload is the index that finds this entry again.
      sent[i] = Clock::now();
      ASSERT_EQ(::send(left.ends[0], &i, sizeof i, 0), static_cast<ssize_t>(sizeof i));
    }
    const auto deadline = Clock::now() + 30s;
    while (got.size() < expected.size() && Clock::now() < deadline) {
      int value = -1;
      const auto n = ::recv(right.ends[1], &value, sizeof value, MSG_DONTWAIT);
      if (n != static_cast<ssize_t>(sizeof value)) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      EXPECT_GE(Clock::now() - sent[value], 20ms) << "packet " << value << " came early";
      got.push_back(value);
    }
    // The other direction is clean: one packet back.
    const int back = 4242;
    ASSERT_EQ(::send(right.ends[1], &back, sizeof back, 0), static_cast<ssize_t>(sizeof back));
    int value = 0;
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      // An empty socket gives -1, which turns into a huge unsigned value here and so does not
      // match the size.
      if (::recv(left.ends[0], &value, sizeof value, MSG_DONTWAIT) == sizeof value) break;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(value, back);
    // A packet is counted when it is queued, before it is sent, so one that has arrived is already
    // in the count.
    EXPECT_EQ(forwarder.a_to_b().forwarded, expected.size());
    EXPECT_EQ(forwarder.a_to_b().dropped, kPackets - expected.size());
    EXPECT_EQ(forwarder.b_to_a().forwarded, 1u);
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace impair
