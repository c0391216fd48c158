// The impairment forwarder on a real link: two namespaces joined through a third where the
// forwarder carries frames between two interfaces with 10 % loss and 100 ms delay each way;
// echoes across take the delay both ways and some are lost.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/impair/impair.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using support::netns::Namespace;

TEST(E2eImpair, EchoesAcrossALinkMeetTheLossAndTheDelay) {
  ORVANE_REQUIRE_NETNS();
  const impair::Settings there{0.10, 100ms, 0us, 3};
  const impair::Settings back{0.10, 100ms, 0us, 4};
  // The seed drops one of the first frames, so dozens of frames meet a loss.
  impair::Schedule oracle(there);
  int early_drops = 0;
  for (int i = 0; i < 20; ++i) early_drops += !oracle.admit(impair::Schedule::Clock::now());
  ASSERT_GT(early_drops, 0) << "pick another seed";

  auto left = Namespace::create("impl");
  auto mid = Namespace::create("impm");
  auto right = Namespace::create("impr");
  left.must_run({"ip", "link", "add", "l0", "type", "veth", "peer", "name", "m1", "netns", mid.name()});
  right.must_run({"ip", "link", "add", "r0", "type", "veth", "peer", "name", "m2", "netns", mid.name()});
  mid.must_run({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"});
  for (const char* port : {"m1", "m2"}) mid.must_run({"ip", "link", "set", port, "up"});
  left.must_run({"ip", "addr", "add", "198.18.5.1/24", "dev", "l0"});
  left.must_run({"ip", "link", "set", "l0", "up"});
  right.must_run({"ip", "addr", "add", "198.18.5.2/24", "dev", "r0"});
  right.must_run({"ip", "link", "set", "r0", "up"});

  const int a = mid.call([] { return impair::open_packet_socket("m1"); });
  const int b = mid.call([] { return impair::open_packet_socket("m2"); });
  {
    impair::Forwarder forwarder(a, b, there, back);
    // Echoes across: each waits 100 ms each way, and some die on the way.
    const auto result = left.run({ORVANE_DEVNET_BINARY, "ping", "198.18.5.2", "30"});
    unsigned answered = 0, sent = 0;
    double min = 0, avg = 0, max = 0;
    ASSERT_GE(std::sscanf(result.output.c_str(), "%u/%u answered, rtt min/avg/max %lf/%lf/%lf",
                          &answered, &sent, &min, &avg, &max), 2)
        << result.output;
    EXPECT_EQ(sent, 30u);
    EXPECT_GT(answered, 0u) << result.output;
    EXPECT_LT(answered, 30u) << "nothing was lost: " << result.output;
    EXPECT_GE(min, 200.0) << result.output;
    EXPECT_GT(forwarder.a_to_b().dropped + forwarder.b_to_a().dropped, 0u);
  }
  ::close(a);
  ::close(b);
}

}  // namespace
