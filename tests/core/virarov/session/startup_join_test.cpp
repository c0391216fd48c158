// Joining a start-up worker's thread on the blocking pool when the wait for the join is aborted
// part-way: the job, not the aborted coroutine, owns the thread and finishes the join.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/virarov/session/startup.h"

namespace orvane::virarov::session {
namespace {

namespace asio = boost::asio;

TEST(StartupJoin, AnAbortWhileJoiningLeavesTheJoinToTheJob) {
  std::promise<void> release;
  std::atomic<bool> worker_done{false};
  std::thread worker([released = release.get_future(), &worker_done]() mutable {
    released.wait();
    worker_done = true;
  });
  asio::io_context io;
  asio::cancellation_signal abort;
  std::atomic<bool> ended{false};
  std::exception_ptr thrown;
  asio::co_spawn(io, join_startup_thread(std::move(worker)),
                 asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr e, bool) {
                   thrown = e;
                   ended = true;
                 }));
  io.poll();  // up to the wait for the pool's job, which is now joining
  ASSERT_FALSE(ended);
  abort.emit(asio::cancellation_type::terminal);
  while (!ended) io.run_one();
  EXPECT_TRUE(thrown);  // the wait ended at once, its frame is gone
  release.set_value();
  while (!worker_done) std::this_thread::yield();

  // Without an abort the join's result comes back.
  std::thread quick([] {});
  std::optional<bool> failed;
  asio::co_spawn(io, join_startup_thread(std::move(quick)),
                 [&](std::exception_ptr, bool f) { failed = f; });
  io.restart();
  while (!failed) io.run_one();
  EXPECT_FALSE(*failed);
}

}  // namespace
}  // namespace orvane::virarov::session
