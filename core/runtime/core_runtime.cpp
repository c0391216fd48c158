#include "core/runtime/core_runtime.h"

#include <algorithm>
#include <thread>

#include "lib/async/thread_name.h"

namespace orvane::runtime {
namespace {

thread_local ThreadKind tls_kind = ThreadKind::Other;

void mark_thread(ThreadKind kind) {
  tls_kind = kind;
  async::set_thread_name(kCoreThreadName);
}

// The workers share one io_context whose scheduler is told that one thread drives it: work a
// handler posts stays with the thread that posted it, and the reactor is run by the thread that
// finished its handlers, instead of each post waking another worker. An event (a timer, a
// datagram, a message) then runs on one thread from its wake-up to its next sleep, rather than
// being handed across every worker; idle workers still take what other threads post (the data
// plane, gRPC, the blocking pool), so work arriving from outside spreads over them.
inline constexpr int kOneDrivingThread = 1;

struct Runtime {
  Runtime() : io(kOneDrivingThread), work(boost::asio::make_work_guard(io)) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([this] {
        mark_thread(ThreadKind::Worker);
        io.run();
      }).detach();
    }
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

}  // namespace

ThreadKind current_thread_kind() { return tls_kind; }

boost::asio::io_context& core_runtime() {
  static auto* runtime = new Runtime();
  return runtime->io;
}

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool(BlockingPool::Limits{});
  return *pool;
}

boost::system::error_code pool_full_error() {
  return boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again);
}

BlockingPool::BlockingPool(Limits limits) : limits_(limits) {}

BlockingPool::~BlockingPool() {
  std::unique_lock guard(lock_);
  closing_ = true;
  wake_.notify_all();
  all_gone_.wait(guard, [this] { return threads_ == 0; });
}

bool BlockingPool::try_spawn(std::function<void()> job) {
  const std::lock_guard guard(lock_);
  if (closing_) return false;
  const bool start_thread = idle_ <= jobs_.size() && threads_ < limits_.max_threads;
  if (!start_thread && jobs_.size() >= limits_.max_queued + idle_) return false;
  jobs_.push_back(std::move(job));
  if (start_thread) {
    ++threads_;
    // Detached: the destructor waits for the count to drop, and a thread touches nothing of
    // the pool after its last decrement.
    std::thread([this] { run_thread(); }).detach();
  } else {
    wake_.notify_one();
  }
  return true;
}

void BlockingPool::run_thread() {
  mark_thread(ThreadKind::Blocking);
  std::unique_lock guard(lock_);
  for (;;) {
    if (jobs_.empty()) {
      if (closing_) break;
      ++idle_;
      const bool woken = wake_.wait_for(guard, limits_.keep_alive,
                                        [this] { return !jobs_.empty() || closing_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    guard.unlock();
    job();
    job = nullptr;  // the job's captures are released outside the lock
    guard.lock();
  }
  --threads_;
  if (threads_ == 0) all_gone_.notify_all();
}

std::size_t BlockingPool::thread_count() const {
  const std::lock_guard guard(lock_);
  return threads_;
}

std::size_t BlockingPool::queued() const {
  const std::lock_guard guard(lock_);
  return jobs_.size();
}

}  // namespace orvane::runtime
