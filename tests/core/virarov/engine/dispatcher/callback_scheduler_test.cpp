/*
 * Checks how CallbackScheduler orders, refuses and reports jobs, using a lease that records what
 * reaches it. Each test builds jobs whose payload carries a lane and a tag, passes them to
 * try_enqueue from the test thread, and the scheduler's workers call deliver on the lease. The
 * lease's mutex and condition variable join the two sides: a test can hold a tag, wait for
 * callbacks to start, inspect the queue and then release the tag. A tag must be held before its
 * job is queued, or the worker may already be past the gate.
 */
#include "core/virarov/engine/scheduler/callback_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace orvane::virarov::engine {
namespace {

using namespace std::chrono_literals;

// A lease whose deliveries are recorded per lane and can be held at a gate.
class RecordingLease final : public CallbackLease {
 public:
  // These three fields are not guarded by the mutex, so a test sets them before it enqueues the
  // job and leaves them alone afterwards.
  bool claimable = true;
  std::uint64_t generation = 0;
  bool throw_on_deliver = false;

  bool try_claim() override { return claimable; }
  void give_back_claim() override {}
  std::uint64_t snapshot_generation() override { return generation; }
  // The callback must be a PeersUpdate whose first peer has an fqdn, as job() builds it; the
  // public key is read as the lane and the fqdn as the tag. The entry is recorded before the gate,
  // so delivered() also counts a callback that is still held.
  void deliver(const PlatformCallback& callback) override {
    std::unique_lock lock(mutex_);
    const auto& peers = callback.get_if<callback::PeersUpdate>()->peers;
    const auto lane = peers.front().public_key;
    // Waiting on changed_ gives up the mutex, so a second delivery on the same lane could enter
    // while the first is held. The count would then be 2, and overlap_ stays set from there on.
    if (++running_[lane] != 1) overlap_ = true;
    delivered_[lane].push_back(*peers.front().fqdn);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_.contains(*peers.front().fqdn); });
    --running_[lane];
    if (throw_on_deliver) throw std::runtime_error("host fault with secret input");
  }
  void revert_state_if_needed(const PlatformCallback&,
                              std::optional<model::platform::SessionState>) override {}

  void hold(const std::string& tag) {
    std::lock_guard lock(mutex_);
    held_.insert(tag);
  }
  void release(const std::string& tag) {
    std::lock_guard lock(mutex_);
    held_.erase(tag);
    changed_.notify_all();
  }
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return started_ >= n; });
  }
  std::vector<std::string> delivered(const std::string& lane) {
    std::lock_guard lock(mutex_);
    return delivered_[lane];
  }
  bool overlap() {
    std::lock_guard lock(mutex_);
    return overlap_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  std::map<std::string, int> running_;
  std::map<std::string, std::vector<std::string>> delivered_;
  std::size_t started_ = 0;
  bool overlap_ = false;
};

// The lane is stored twice, as the number the scheduler uses and as text in public_key, which is
// why results for lane 9 are looked up with delivered("9").
CallbackJob job(const std::shared_ptr<RecordingLease>& lease, std::uint64_t lane, std::string tag) {
  model::platform::PeerInfo peer;
  peer.public_key = std::to_string(lane);
  peer.fqdn = std::move(tag);
  return CallbackJob{.callback = callback::PeersUpdate{{peer}}, .lease = lease, .lane = lane};
}

std::pair<CallbackJob, async::OneshotReceiver<TerminalDelivery>> terminal_job(
    const std::shared_ptr<RecordingLease>& lease, std::uint64_t lane, std::string tag) {
  auto [sender, receiver] = async::oneshot<TerminalDelivery>();
  auto made = job(lease, lane, std::move(tag));
  made.terminal = std::make_unique<async::OneshotSender<TerminalDelivery>>(std::move(sender));
  return {std::move(made), std::move(receiver)};
}

bool wait_until(const std::function<bool()>& holds) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CallbackScheduler, KeepsEachLaneInQueueOrderAcrossManyJobs) {
  CallbackScheduler scheduler;
  auto lease = std::make_shared<RecordingLease>();
  constexpr int kJobs = 10'000;
  constexpr int kLanes = 16;
  for (int i = 0; i < kJobs; ++i) {
    // A refused job is left intact, so the same one can be retried until a slot opens. Tags count
    // up within a lane: i = 35 goes to lane 3 with tag 2.
    auto next = job(lease, static_cast<std::uint64_t>(i % kLanes), std::to_string(i / kLanes));
    while (!scheduler.try_enqueue(next)) std::this_thread::yield();
  }
  ASSERT_TRUE(wait_until([&] {
    std::size_t total = 0;
    for (int lane = 0; lane < kLanes; ++lane) total += lease->delivered(std::to_string(lane)).size();
    return total == kJobs;
  }));
  EXPECT_FALSE(lease->overlap());
  for (int lane = 0; lane < kLanes; ++lane) {
    const auto seen = lease->delivered(std::to_string(lane));
    // 10,000 jobs over 16 lanes make 625 for each, so the tags must run from 0 to 624 without a
    // gap or a swap.
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], std::to_string(i));
  }
}

TEST(CallbackScheduler, RefusesThe65thJobAndLetsAnotherLanePass) {
  CallbackScheduler scheduler;
  auto lease = std::make_shared<RecordingLease>();
  // Four running jobs, one per lane, hold every worker.
  for (std::uint64_t lane = 0; lane < 4; ++lane) {
    lease->hold("run" + std::to_string(lane));
    auto running = job(lease, lane, "run" + std::to_string(lane));
    ASSERT_TRUE(scheduler.try_enqueue(running));
  }
  ASSERT_TRUE(lease->wait_started(4));
  auto first = job(lease, 2, "q-lane2");
  ASSERT_TRUE(scheduler.try_enqueue(first));
  // Together with q-lane2 these bring the queue to 64, as running jobs are not counted. Lane 0
  // gets the 32 even values of i and lane 1 the 31 odd ones.
  for (int i = 0; i < 63; ++i) {
    auto queued = job(lease, static_cast<std::uint64_t>(i % 2), "q" + std::to_string(i));
    ASSERT_TRUE(scheduler.try_enqueue(queued));
  }
  auto refused = job(lease, 9, "refused");
  EXPECT_FALSE(scheduler.try_enqueue(refused));
  EXPECT_EQ(scheduler.queued(), 64u);
  EXPECT_EQ(refused.lane, 9u);  // handed back whole

  // Lane 2's worker frees up and takes lane 2's queued job although lane 0's and 1's come
  // before it in number; then there is room again.
  lease->release("run2");
  // The count settles at 63 once q-lane2 is taken, because the rest belong to lanes 0 and 1, whose
  // running callbacks are still held.
  ASSERT_TRUE(wait_until([&] { return scheduler.queued() == 63; }));
  EXPECT_TRUE(scheduler.try_enqueue(refused));
  ASSERT_TRUE(wait_until([&] { return lease->delivered("9").size() == 1; }));
  EXPECT_EQ(lease->delivered("0").size(), 1u);  // lane 0's queued jobs wait for its running one

  for (const auto* tag : {"run0", "run1", "run3"}) lease->release(tag);
  // An empty queue is not enough, since lane 0's last job may have left it without having
  // finished. Lane 0 ends with run0 plus its 32 queued jobs, 33 in all.
  ASSERT_TRUE(wait_until([&] { return scheduler.queued() == 0 && !scheduler.lane_active(0); }));
  EXPECT_EQ(lease->delivered("0").size(), 33u);
  EXPECT_EQ(lease->delivered("2"), (std::vector<std::string>{"run2", "q-lane2"}));
}

TEST(CallbackScheduler, TerminalJobsReportWhyTheyWereNotDelivered) {
  CallbackScheduler scheduler(1);
  struct Case {
    const char* name;
    std::function<void(RecordingLease&)> arrange;
    bool drop_lease;
    TerminalDelivery expected;
  };
  // The jobs set no generation of their own, so raising the lease's to 1 is enough to make the two
  // differ.
  const Case cases[] = {
      {"gone", [](RecordingLease&) {}, true, TerminalDelivery::not_delivered("lease gone")},
      {"closed", [](RecordingLease& l) { l.claimable = false; }, false,
       TerminalDelivery::not_delivered("lease closed")},
      {"superseded", [](RecordingLease& l) { l.generation = 1; }, false,
       TerminalDelivery::not_delivered("generation superseded")},
      {"panicked", [](RecordingLease& l) { l.throw_on_deliver = true; }, false,
       TerminalDelivery::panicked()},
      {"delivered", [](RecordingLease&) {}, false, TerminalDelivery::delivered()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lease = std::make_shared<RecordingLease>();
    c.arrange(*lease);
    auto [queued, report] = terminal_job(lease, 1, "t");
    // The job does not keep the lease alive, so resetting this pointer before the enqueue means
    // the worker finds it gone.
    if (c.drop_lease) lease.reset();
    ASSERT_TRUE(scheduler.try_enqueue(queued));
    EXPECT_EQ(report.receive_blocking(), c.expected);
  }
  // A throwing host callback leaves the worker serving.
  auto lease = std::make_shared<RecordingLease>();
  auto after = job(lease, 1, "after");
  ASSERT_TRUE(scheduler.try_enqueue(after));
  ASSERT_TRUE(wait_until([&] { return lease->delivered("1").size() == 1; }));
}

}  // namespace
}  // namespace orvane::virarov::engine
