/*
 * Runs one io_context on a fixed set of threads from construction to destruction, and hands out
 * its executor, plain or wrapped in a new strand.
 */
#include "lib/async/runtime.h"

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "lib/async/thread_name.h"

namespace async {

struct Runtime::Impl {
  boost::asio::io_context context;
  // Keeps `run()` from returning while the context is idle, so it must exist before the threads
  // start.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

Runtime::Runtime(std::string name, unsigned threads) : impl_(std::make_unique<Impl>()) {
  impl_->work.emplace(impl_->context.get_executor());
  // Zero threads still gives one.
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    impl_->threads.emplace_back([this, name] {
      set_thread_name(name);
      impl_->context.run();
    });
  }
}

Runtime::~Runtime() {
  impl_->work.reset();
  impl_->context.stop();
  // Must not happen on one of these threads, since a thread cannot join itself.
  for (auto& thread : impl_->threads) thread.join();
}

boost::asio::any_io_executor Runtime::executor() const {
  return impl_->context.get_executor();
}

boost::asio::any_io_executor Runtime::strand() const {
  return boost::asio::make_strand(impl_->context.get_executor());
}

}  // namespace async
