#include "core/ffi/core_runtime.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace orvane::ffi {
namespace {

struct Runtime {
  Runtime() : work(boost::asio::make_work_guard(io)) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "orvane-core");
        io.run();
      }).detach();
    }
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

}  // namespace

boost::asio::io_context& core_runtime() {
  // Never destroyed: worker threads may still be inside it while the process exits.
  static auto* runtime = new Runtime();
  return runtime->io;
}

}  // namespace orvane::ffi
