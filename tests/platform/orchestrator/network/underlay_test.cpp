/*
 * Drives the exit underlay protector without real links: the test delivers network paths by hand,
 * a fake census answers for interfaces, a fake bind records the index and a manual clock fires the
 * time limits. Preparations run as coroutines on the runner's thread, while the test thread waits
 * for a monitor to appear, delivers a path and reads the result from a future. That wait comes
 * first because a delivery with no monitor made is silently dropped. The last test adds the owner
 * checks placed around binding a socket.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/async/manual_clock.h"
#include "platform/orchestrator/network/adapter_records.h"
#include "platform/orchestrator/network/exit_underlay_protector.h"

namespace orvane::provider {
namespace {

using namespace std::chrono_literals;
using host::LinkKind;
using host::NetworkPath;
using Result = ExitUnderlayProtector::Result;

struct UnderlayRunner {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
  // The thread has to be joined before the context it runs is destroyed, and stop() lets run()
  // return even if a preparation is still waiting.
  ~UnderlayRunner() {
    work.reset();
    context.stop();
    thread.join();
  }
  std::future<Result> prepare(std::shared_ptr<ExitUnderlayProtector> p, double limit) {
    return boost::asio::co_spawn(context, p->ensurePrepared(limit), boost::asio::use_future);
  }
};

// Paths delivered by the test to the handler of the last monitor made. A monitor is made before
// it is started: a delivery waits (bounded) for the last one to start, unless it was cancelled.
struct FakeMonitors {
  // Holds no state of its own beyond its slot number: handler and settled flag live in the owner,
  // under the owner's lock, so the owner must outlive every monitor.
  struct Monitor : host::PathMonitor {
    FakeMonitors* owner;
    std::size_t index;
    Monitor(FakeMonitors* o, std::size_t i) : owner(o), index(i) {}
    void start(Handler h) override {
      std::lock_guard guard(owner->lock);
      owner->handlers[index] = std::move(h);
      owner->settled[index] = true;
    }
    // Emptying the handler makes a later delivery to this slot do nothing, and marking it settled
    // keeps deliver from waiting for a start that will not come.
    void cancel() override {
      std::lock_guard guard(owner->lock);
      owner->handlers[index] = nullptr;
      owner->settled[index] = true;
    }
  };
  std::mutex lock;
  std::vector<host::PathMonitor::Handler> handlers;
  std::vector<bool> settled;  // started or cancelled
  std::size_t count() {
    std::lock_guard guard(lock);
    return handlers.size();
  }
  std::function<std::unique_ptr<host::PathMonitor>()> factory() {
    return [this] {
      std::lock_guard guard(lock);
      // The slot is added before the monitor is built, and both happen under the lock, so size() -
      // 1 is the index of this monitor even if another is made concurrently.
      handlers.emplace_back();
      settled.push_back(false);
      return std::make_unique<Monitor>(this, handlers.size() - 1);
    };
  }
  void deliver(const NetworkPath& path) {
    host::PathMonitor::Handler h;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard guard(lock);
        if (handlers.empty()) return;
        // Past the ten seconds the handler is taken as it is; if it was never set, the call below
        // is skipped and the test fails on its own checks.
        if (settled.back() || std::chrono::steady_clock::now() > deadline) {
          h = handlers.back();
          break;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    // Called on a copy, after the lock is released. A handler that led to start or cancel would
    // otherwise lock the same non-recursive mutex twice.
    if (h) h(path);
  }
};

struct FakeCensus : host::InterfaceCensus {
  std::mutex lock;
  std::optional<host::InterfaceSnapshot> answer;
  std::optional<host::InterfaceSnapshot> snapshot(const std::string& name, LinkKind kind) override {
    std::lock_guard guard(lock);
    // Name and kind must both match, so asking about the right name with the wrong kind finds
    // nothing.
    if (answer && answer->name == name && answer->kind == kind) return answer;
    return std::nullopt;
  }
  void set(std::optional<host::InterfaceSnapshot> value) {
    std::lock_guard guard(lock);
    answer = std::move(value);
  }
};

NetworkPath wiredPath(std::vector<std::string> names) {
  NetworkPath path;
  path.status = NetworkPath::Status::satisfied;
  path.supports_dns = true;
  path.uses_wired = true;
  // All names share one kind, so passing two of them gives a path with no single wired interface.
  for (auto& n : names) path.interfaces.push_back({n, LinkKind::wired});
  return path;
}

class UnderlayTest : public ::testing::Test {
 protected:
  std::shared_ptr<ExitUnderlayProtector> make() {
    ExitUnderlayProtector::Options options;
    options.makeMonitor = monitors.factory();
    options.census = census;
    // Stands in for binding a real socket: descriptors are plain numbers here, any negative one is
    // refused, and the index is kept for the test to compare.
    options.bind = [this](int fd, std::uint32_t index) {
      boundIndex = index;
      return fd >= 0;
    };
    options.clock = clock;
    return keep(ExitUnderlayProtector::make(options, [this] { ++invalidations; }));
  }
  // A protector whose last reference a block of its own queue drops leaves that queue's thread
  // running unjoined, still finishing its post to the runner's context. The fixture holds every
  // protector and releases it once no block holds it, so its thread is joined here, before the
  // runner's context and this fixture (which its callbacks use) are destroyed.
  std::shared_ptr<ExitUnderlayProtector> keep(std::shared_ptr<ExitUnderlayProtector> protector) {
    made.push_back(protector);
    return protector;
  }
  void TearDown() override {
    // A count of 1 means that the list holds the last reference, so reset() destroys the protector
    // on this thread. Waiting for that moment, not just dropping the reference, is what keeps the
    // last release off the protector's own queue.
    for (auto& protector : made) {
      EXPECT_TRUE(waitFor([&] { return protector.use_count() == 1; }))
          << "a block of the protector's queue still holds it";
      protector.reset();
    }
  }
  bool waitFor(const std::function<bool()>& condition) {
    // 5000 rounds of 2 ms bound the wait to about ten seconds, and the condition is read once more
    // at the end.
    for (int i = 0; i < 5000 && !condition(); ++i) std::this_thread::sleep_for(2ms);
    return condition();
  }
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  FakeMonitors monitors;
  std::shared_ptr<FakeCensus> census = std::make_shared<FakeCensus>();
  std::atomic<int> invalidations{0};
  std::atomic<std::uint32_t> boundIndex{0};
  // Members are destroyed in reverse order, so the runner's thread is joined while the monitors,
  // census and counters declared above it still exist.
  UnderlayRunner runner;
  std::vector<std::shared_ptr<ExitUnderlayProtector>> made;
  host::InterfaceSnapshot eth0{"eth0", 2, LinkKind::wired, {"4:198.18.0.1"}};
};

TEST_F(UnderlayTest, PreparesOnASingleWiredPathThenInvalidatesOnceWhenItChanges) {
  auto protector = make();
  census->set(eth0);
  auto prepared = runner.prepare(protector, 30);
  ASSERT_TRUE(waitFor([&] { return monitors.count() == 1; }));
  monitors.deliver(wiredPath({"eth0", "eth1"}));  // two names of one kind: no candidate
  // Still pending after the ambiguous path: it neither completes nor fails the preparation.
  EXPECT_EQ(prepared.wait_for(100ms), std::future_status::timeout);
  monitors.deliver(wiredPath({"eth0"}));
  ASSERT_EQ(prepared.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(prepared.get());
  EXPECT_TRUE(protector->isPrepared());
  EXPECT_TRUE(protector->protect(7));
  // The 2 is the index in the eth0 snapshot, which shows that the census answer reaches the bind.
  EXPECT_EQ(boundIndex.load(), 2u);
  EXPECT_FALSE(protector->protect(-1));  // the bind refuses; the protector stays active
  EXPECT_TRUE(protector->isPrepared());

  // The address set changed: the next protect notices, invalidates once and refuses.
  census->set(host::InterfaceSnapshot{"eth0", 2, LinkKind::wired, {"6:2001:db8::9"}});
  EXPECT_FALSE(protector->protect(7));
  EXPECT_EQ(protector->phase(), ExitUnderlayPhase::invalidated);
  // The path that was good before does not bring the protector back, and a new preparation below
  // ends with stopped.
  monitors.deliver(wiredPath({"eth0"}));
  EXPECT_FALSE(protector->protect(7));
  // Leaves time for a wrongly repeated callback to arrive before the count is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(invalidations.load(), 1);
  auto again = runner.prepare(protector, 30);
  EXPECT_EQ(again.get(), tl::unexpected(ExitUnderlayProtectorError::stopped));
}

TEST_F(UnderlayTest, TimeLimitSupersedingAndStop) {
  auto protector = make();
  auto first = runner.prepare(protector, 30);
  ASSERT_TRUE(waitFor([&] { return monitors.count() == 1; }));
  auto second = runner.prepare(protector, 30);  // supersedes the first
  EXPECT_EQ(first.get(), tl::unexpected(ExitUnderlayProtectorError::superseded));
  // Each preparation makes a monitor of its own, and deliver addresses the newest, so the second
  // one must exist first.
  ASSERT_TRUE(waitFor([&] { return monitors.count() == 2; }));
  NetworkPath mixed = wiredPath({"eth0"});
  mixed.uses_wifi = true;
  mixed.interfaces.push_back({"wlan0", LinkKind::wifi});
  monitors.deliver(mixed);  // wifi and wired at once: no candidate
  // Advancing before the second limit is armed would leave it waiting on a clock that nobody moves
  // again, and second.get() would block.
  ASSERT_TRUE(clock->wait_for_pending(2));  // both preparations' time limits are armed
  clock->advance(30s);
  EXPECT_EQ(second.get(), tl::unexpected(ExitUnderlayProtectorError::timeout));
  EXPECT_EQ(protector->phase(), ExitUnderlayPhase::idle);
  // The rejected path is still remembered as the last facts: eth0 and wlan0 make the two
  // interfaces.
  EXPECT_EQ(protector->lastFacts()->interfaces.size(), 2u);

  // A limit of zero fires at once; the protector may be prepared again after a time-out.
  auto zero = runner.prepare(protector, 0);
  EXPECT_EQ(zero.get(), tl::unexpected(ExitUnderlayProtectorError::timeout));
  census->set(eth0);
  auto third = runner.prepare(protector, 30);
  // Four monitors: the superseded preparation, the timed-out one, the one with a zero limit and
  // this one.
  ASSERT_TRUE(waitFor([&] { return monitors.count() == 4; }));
  protector->stop();
  EXPECT_EQ(third.get(), tl::unexpected(ExitUnderlayProtectorError::stopped));
  // The census already knows eth0, so a path that was still listened to could prepare the
  // protector; the refusal below comes from the stop.
  monitors.deliver(wiredPath({"eth0"}));
  EXPECT_FALSE(protector->protect(7));
  EXPECT_EQ(protector->phase(), ExitUnderlayPhase::stopped);
}

TEST_F(UnderlayTest, CancellingThePreparingTaskStopsTheProtector) {
  auto protector = make();
  boost::asio::cancellation_signal cancel;
  std::promise<Result> result;
  boost::asio::co_spawn(runner.context, protector->prepare(30),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result r) {
                          result.set_value(r);
                        }));
  ASSERT_TRUE(waitFor([&] { return monitors.count() == 1; }));
  // A cancellation signal is not thread-safe, so it is emitted on the runner's thread, where the
  // coroutine runs. The monitor count was awaited first so that the preparation is under way when
  // the signal arrives.
  boost::asio::post(runner.context, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_EQ(result.get_future().get(), tl::unexpected(ExitUnderlayProtectorError::stopped));
  EXPECT_EQ(protector->phase(), ExitUnderlayPhase::stopped);
}

// Socket protection checks its owner before and after binding.
struct Owner : TunnelOwnership {
  std::mutex lock;
  std::optional<std::string> session = "d1";
  // The action runs with the lock held, so the session cannot change between the comparison and
  // the action. The action must not take this lock itself, as it would block on it forever.
  bool whileOwner(const std::string& s, const std::function<void()>& inside) override {
    std::lock_guard guard(lock);
    if (session != s) return false;
    inside();
    return true;
  }
  // These three do nothing, since the test looks at no effect of theirs.
  ConfigureCall beginConfigureCall() override { return {}; }
  void recordAppliedTunnelDNS(const std::vector<std::string>&, const std::string&) override {}
  void storeDeviceAddressLocked(const std::string&) override {}
};

TEST_F(UnderlayTest, SocketProtectionOwners) {
  auto protector = make();
  census->set(eth0);
  auto prepared = runner.prepare(protector, 30);
  ASSERT_TRUE(waitFor([&] { return monitors.count() == 1; }));
  monitors.deliver(wiredPath({"eth0"}));
  ASSERT_TRUE(prepared.get());
  UnderlayRefsBox refs;
  // One protector serves both roles, so the results below differ by owner and not by protector.
  refs.with([&](UnderlayRefs& r) {
    r.authGeneration = 3;
    r.authProtector = protector;
    r.datapathProtector = protector;
  });
  Owner owner;
  using O = UnderlayProtectOwner;
  // Generation 3 is the current one; 2 and 0 are refused even though the protector could bind the
  // socket. The datapath cases do the same with the session, "d1" against "d0".
  EXPECT_TRUE(protectSocket(refs, 5, O{O::Auth{3}}, owner));
  EXPECT_FALSE(protectSocket(refs, 5, O{O::Auth{2}}, owner));
  EXPECT_FALSE(protectSocket(refs, 5, O{O::Auth{0}}, owner));
  EXPECT_TRUE(protectSocket(refs, 5, O{O::Datapath{"d1"}}, owner));
  EXPECT_FALSE(protectSocket(refs, 5, O{O::Datapath{"d0"}}, owner));

  // The owner moves on while the socket is being bound: refused although the bind succeeded.
  ExitUnderlayProtector::Options options;
  options.makeMonitor = monitors.factory();
  options.census = census;
  options.clock = clock;
  // Changes both kinds of owner in the middle of a bind, the generation by one and the session to
  // "d3". It takes the owner's lock, so a protectSocket that held that lock across the bind would
  // hang here.
  options.bind = [&](int, std::uint32_t) {
    refs.with([](UnderlayRefs& r) { ++r.authGeneration; });
    std::lock_guard guard(owner.lock);
    owner.session = "d3";
    return true;
  };
  auto racing = keep(ExitUnderlayProtector::make(options));
  auto ready = runner.prepare(racing, 30);
  ASSERT_TRUE(waitFor([&] { return monitors.count() == 2; }));
  monitors.deliver(wiredPath({"eth0"}));
  ASSERT_TRUE(ready.get());
  refs.with([&](UnderlayRefs& r) {
    r.authProtector = racing;
    r.datapathProtector = racing;
  });
  // Generation 3 passes the check before the bind, which then raises it to 4, so the check
  // afterwards refuses.
  EXPECT_FALSE(protectSocket(refs, 5, O{O::Auth{3}}, owner));
  // The first race moved both owners on, so each is set back to let the next call pass its first
  // check: the session starts as "d2" and the bind makes it "d3".
  refs.with([](UnderlayRefs& r) { r.authGeneration = 3; });
  {
    std::lock_guard guard(owner.lock);
    owner.session = "d2";
  }
  EXPECT_FALSE(protectSocket(refs, 5, O{O::Datapath{"d2"}}, owner));
}

}  // namespace
}  // namespace orvane::provider
