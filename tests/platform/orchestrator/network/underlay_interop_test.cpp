// The exit underlay protector against a kernel's links: veth uplinks in namespaces.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/orchestrator/network/exit_underlay_protector.h"
#include "tests/support/netns.h"

namespace orvane::provider {
namespace {

using namespace std::chrono_literals;
using host::LinkKind;
using Result = ExitUnderlayProtector::Result;

// Runs an io_context on its own thread so that the test can block on futures. Members are built in
// the order declared: the context and its work guard must exist before the thread calls run(),
// which would return at once if it had no work.
struct Runner {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  // stop() makes run() return even with tasks pending, and the join must follow because destroying
  // a joinable thread ends the process.
  ~Runner() {
    work.reset();
    context.stop();
    thread.join();
  }
  std::future<Result> prepare(std::shared_ptr<ExitUnderlayProtector> p, double limit) {
    return boost::asio::co_spawn(context, p->ensurePrepared(limit), boost::asio::use_future);
  }
};

// The census runs where the links are.
struct NamespacedCensus : host::InterfaceCensus {
  const support::netns::Namespace& ns;
  explicit NamespacedCensus(const support::netns::Namespace& n) : ns(n) {}
  std::optional<host::InterfaceSnapshot> snapshot(const std::string& name, LinkKind kind) override {
    // Interface names and indexes belong to a network namespace, so the system census has to be
    // taken inside the one that holds the link.
    return ns.call([&] { return host::SystemInterfaceCensus().snapshot(name, kind); });
  }
};

TEST(UnderlayInterop, VethDownInvalidatesAndAFreshProtectorPreparesOnTheRestoredUplink) {
  ORVANE_REQUIRE_NETNS();
  auto pair = support::netns::make_veth_pair("uly");
  pair.a.must_run({"ip", "route", "add", "default", "via", pair.b_address});
  Runner runner;
  std::atomic<int> invalidations{0};
  // Both protectors made here share one counter, so the totals checked below run on from the first
  // to the second.
  auto make = [&] {
    auto options = ExitUnderlayProtector::systemOptions("test.exit-underlay", pair.a.name());
    options.census = std::make_shared<NamespacedCensus>(pair.a);
    return ExitUnderlayProtector::make(options, [&] { ++invalidations; });
  };
  auto first = make();
  auto prepared = runner.prepare(first, 30);
  ASSERT_EQ(prepared.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(prepared.get());
  EXPECT_EQ(first->snapshot()->name, pair.a_if);
  // A socket stays in the network namespace where it was created, so it is opened inside pair.a.
  int udp = pair.a.call([] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  int raw = pair.a.call([] { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  EXPECT_TRUE(pair.a.call([&] { return first->protect(udp); }));
  // A Unix domain socket cannot be tied to a network interface. The refusal concerns that socket
  // alone and the protector stays active.
  EXPECT_FALSE(pair.a.call([&] { return first->protect(raw); }));
  EXPECT_EQ(first->phase(), ExitUnderlayPhase::active);

  // Taking the peer down removes the carrier from pair.a's end without touching that end's own
  // settings.
  pair.b.must_run({"ip", "link", "set", pair.b_if, "down"});
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (invalidations.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(invalidations.load(), 1);
  EXPECT_EQ(first->phase(), ExitUnderlayPhase::invalidated);
  EXPECT_FALSE(pair.a.call([&] { return first->protect(udp); }));

  pair.b.must_run({"ip", "link", "set", pair.b_if, "up"});
  // "replace" works whether or not the earlier default route is still there.
  pair.a.must_run({"ip", "route", "replace", "default", "via", pair.b_address});
  first->stop();
  auto fresh = make();
  auto again = runner.prepare(fresh, 30);
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(again.get());
  EXPECT_TRUE(pair.a.call([&] { return fresh->protect(udp); }));
  // An address change is a different underlay.
  pair.a.add_address(pair.a_if, "198.18.0.11/24");
  deadline = std::chrono::steady_clock::now() + 30s;
  while (fresh->phase() == ExitUnderlayPhase::active && std::chrono::steady_clock::now() < deadline) {
    // The change may be noticed by the monitor or by a protect call, so the loop keeps calling
    // protect while it waits.
    pair.a.call([&] { return fresh->protect(udp); });
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(fresh->phase(), ExitUnderlayPhase::invalidated);
  // One from each protector; stopping the first after it was invalidated must not add another.
  EXPECT_EQ(invalidations.load(), 2);
  ::close(udp);
  ::close(raw);
}

}  // namespace
}  // namespace orvane::provider
