// The platform callback scheduler: 10,000 jobs over 16 lanes, each lane strictly ordered,
// beside a plain pool of 4 threads taking closures from one mutex-guarded queue (no lanes, no
// order). Both queues hold 64 jobs and the producer retries a refused job.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

#include "core/virarov/engine/scheduler/callback_scheduler.h"

namespace {

using namespace orvane::virarov;
using engine::CallbackJob;
using engine::CallbackScheduler;

constexpr int kJobs = 10'000;
constexpr int kLanes = 16;
constexpr std::size_t kBound = CallbackScheduler::kQueueCapacity;

// CPU time of every thread of the process: on a loaded machine a steadier figure than wall time.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A host callback of `work` rounds of arithmetic, the same in both pools.
std::uint64_t callback_work(std::uint64_t seed, int work) {
  for (int i = 0; i < work; ++i) seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  return seed;
}

class CountingLease final : public engine::CallbackLease {
 public:
  CountingLease(std::atomic<int>& done, int work) : done_(done), work_(work) {}
  bool try_claim() override { return true; }
  void give_back_claim() override {}
  std::uint64_t snapshot_generation() override { return 0; }
  void deliver(const engine::PlatformCallback&) override {
    sink_ = callback_work(sink_, work_);
    done_.fetch_add(1, std::memory_order_release);
  }
  void revert_state_if_needed(const engine::PlatformCallback&,
                              std::optional<model::platform::SessionState>) override {}

 private:
  std::atomic<int>& done_;
  int work_;
  std::uint64_t sink_ = 1;  // touched by one worker at a time: the lane is sequential
};

void BM_SchedulerLanes(benchmark::State& state) {
  const int work = static_cast<int>(state.range(0));
  CallbackScheduler scheduler;
  std::atomic<int> done{0};
  std::vector<std::shared_ptr<CountingLease>> leases;
  for (int i = 0; i < kLanes; ++i) leases.push_back(std::make_shared<CountingLease>(done, work));
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    done.store(0);
    for (int i = 0; i < kJobs; ++i) {
      CallbackJob job;
      job.callback = engine::callback::StateChange{model::platform::SessionState::Connected};
      job.lease = leases[i % kLanes];
      job.lane = static_cast<std::uint64_t>(i % kLanes) + 1;
      while (!scheduler.try_enqueue(job)) std::this_thread::yield();
    }
    while (done.load(std::memory_order_acquire) < kJobs) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
  state.counters["process_cpu_ms_per_10k"] =
      (process_cpu_ms() - cpu_start) / static_cast<double>(state.iterations());
}

// The baseline: four threads, one bounded queue, one mutex.
class PlainPool {
 public:
  PlainPool() {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~PlainPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  bool try_push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kBound) return false;
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

void BM_PlainPoolBaseline(benchmark::State& state) {
  const int work = static_cast<int>(state.range(0));
  PlainPool pool;
  std::atomic<int> done{0};
  std::array<std::atomic<std::uint64_t>, kLanes> sinks{};
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    done.store(0);
    for (int i = 0; i < kJobs; ++i) {
      auto& sink = sinks[i % kLanes];
      while (!pool.try_push([&sink, &done, work] {
        sink.store(callback_work(sink.load(std::memory_order_relaxed), work),
                   std::memory_order_relaxed);
        done.fetch_add(1, std::memory_order_release);
      })) {
        std::this_thread::yield();
      }
    }
    while (done.load(std::memory_order_acquire) < kJobs) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
  state.counters["process_cpu_ms_per_10k"] =
      (process_cpu_ms() - cpu_start) / static_cast<double>(state.iterations());
}

// 0: the bare cost of handing a job over; 2000: a callback of about a microsecond.
BENCHMARK(BM_SchedulerLanes)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPoolBaseline)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
