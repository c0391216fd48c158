// The path monitor and the census against a kernel's links: veth uplinks in namespaces.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/netmon/path_monitor.h"
#include "host/netmon/underlay.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using orvane::host::NetworkPath;

// Every path the monitor delivered, in order.
class Recorder {
 public:
  void operator()(const NetworkPath& path) {
    std::lock_guard guard(lock_);
    paths_.push_back(path);
    changed_.notify_all();
  }
  // Waits (generously) until the latest path satisfies `pred`.
  bool wait_latest(const std::function<bool(const NetworkPath&)>& pred) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 30s, [&] { return !paths_.empty() && pred(paths_.back()); });
  }
  std::vector<NetworkPath> paths() {
    std::lock_guard guard(lock_);
    return paths_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<NetworkPath> paths_;
};

bool satisfied_by(const NetworkPath& p, const std::string& name) {
  return p.status == NetworkPath::Status::satisfied && p.interfaces.size() == 1 &&
         p.interfaces[0].name == name && p.uses_wired;
}

TEST(PathMonitorInterop, UplinkDownInvalidatesOnceAndTwoUplinksGiveNoCandidate) {
  ORVANE_REQUIRE_NETNS();
  auto pair = support::netns::make_veth_pair("path");
  pair.a.must_run({"ip", "route", "add", "default", "via", pair.b_address});
  Recorder recorder;
  orvane::host::RtnlPathMonitor monitor({pair.a.name(), {orvane::host::LinkKind::other,
                                                         orvane::host::LinkKind::loopback}});
  monitor.start([&](const NetworkPath& p) { recorder(p); });
  ASSERT_TRUE(recorder.wait_latest([&](auto& p) { return satisfied_by(p, pair.a_if); }));
  ASSERT_EQ(orvane::host::choose_underlay(recorder.paths().back())->name, pair.a_if);

  pair.b.must_run({"ip", "link", "set", pair.b_if, "down"});
  ASSERT_TRUE(recorder.wait_latest(
      [](auto& p) { return p.status == NetworkPath::Status::unsatisfied; }));
  // Unrelated churn, then the uplink back: by then every change in between was delivered.
  pair.a.must_run({"ip", "addr", "add", "198.18.5.5/32", "dev", "lo"});
  pair.a.must_run({"ip", "addr", "del", "198.18.5.5/32", "dev", "lo"});
  pair.b.must_run({"ip", "link", "set", pair.b_if, "up"});
  pair.a.must_run({"ip", "route", "replace", "default", "via", pair.b_address});
  ASSERT_TRUE(recorder.wait_latest([&](auto& p) { return satisfied_by(p, pair.a_if); }));
  int invalidations = 0;
  for (const auto& p : recorder.paths())
    invalidations += p.status == NetworkPath::Status::unsatisfied;
  EXPECT_EQ(invalidations, 1);

  // A second uplink with its own default route: two wired interfaces, no single underlay.
  pair.a.must_run({"ip", "link", "add", "up2", "type", "veth", "peer", "name", "up2p"});
  pair.a.must_run({"ip", "addr", "add", "198.18.1.1/24", "dev", "up2"});
  pair.a.must_run({"ip", "link", "set", "up2p", "up"});
  pair.a.must_run({"ip", "link", "set", "up2", "up"});
  pair.a.must_run({"ip", "route", "add", "default", "via", "198.18.1.2", "dev", "up2",
                   "metric", "200"});
  ASSERT_TRUE(recorder.wait_latest([](auto& p) { return p.interfaces.size() == 2; }));
  EXPECT_FALSE(orvane::host::choose_underlay(recorder.paths().back()));
  monitor.cancel();
}

// A cancel right after start (a sign-in start stopped at once does this) ends the monitor even
// before its thread first ran. In a quiet namespace no kernel event wakes it otherwise.
TEST(PathMonitorInterop, CancelRightAfterStartEndsItInAQuietNamespace) {
  ORVANE_REQUIRE_NETNS();
  auto ns = support::netns::Namespace::create("pmq");
  for (int round = 0; round < 50; ++round) {
    orvane::host::RtnlPathMonitor monitor({ns.name(), {orvane::host::LinkKind::other,
                                                       orvane::host::LinkKind::loopback}});
    monitor.start([](const NetworkPath&) {});
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    std::thread canceller([&monitor, ended] {
      monitor.cancel();
      ended->set_value();
    });
    if (done.wait_for(20s) == std::future_status::ready) {
      canceller.join();
    } else {
      // The cancelling thread is stuck for good and holds the monitor: nothing can unwind.
      std::fprintf(stderr, "path monitor cancel did not return (round %d)\n", round);
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
}

TEST(CensusInterop, RunningUplinkWithAddressesAndNoneOnceDown) {
  ORVANE_REQUIRE_NETNS();
  auto pair = support::netns::make_veth_pair("census");
  auto census = [&] {
    return pair.a.call([&] {
      return orvane::host::SystemInterfaceCensus().snapshot(pair.a_if,
                                                            orvane::host::LinkKind::wired);
    });
  };
  auto snapshot = census();
  ASSERT_TRUE(snapshot);
  EXPECT_NE(snapshot->index, 0u);
  EXPECT_TRUE(snapshot->addresses.count("4:" + pair.a_address));
  EXPECT_FALSE(pair.a.call([] {
    return orvane::host::SystemInterfaceCensus().snapshot("lo", orvane::host::LinkKind::wired);
  }));
  EXPECT_FALSE(pair.a.call([&] {
    return orvane::host::SystemInterfaceCensus().snapshot(pair.a_if, orvane::host::LinkKind::other);
  }));
  // A new address is a different underlay.
  pair.a.add_address(pair.a_if, "198.18.0.11/24");
  auto grown = census();
  ASSERT_TRUE(grown);
  EXPECT_NE(*grown, *snapshot);
  // Losing the carrier follows the peer's down a moment later: wait for it, generously.
  pair.b.must_run({"ip", "link", "set", pair.b_if, "down"});
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (census() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(census());
}

}  // namespace
