// A small multi-thread runtime: one io_context run by named threads.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace async {

class Runtime {
 public:
  // Starts `threads` threads, each named `name` (see set_thread_name).
  explicit Runtime(std::string name, unsigned threads = 1);
  // Stops the context and joins the threads; coroutines still suspended are destroyed, running
  // their guards' destructors.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The context's executor. Coroutines belong on a strand of it (async::spawn makes one), since
  // cancellation and the awaitable operators assume one coroutine runs at a time.
  boost::asio::any_io_executor executor() const;
  // A new strand of the context.
  boost::asio::any_io_executor strand() const;

  // Runs `body` on a strand of the runtime and blocks the calling thread for its result;
  // exceptions pass through. Never call it from one of the runtime's own threads.
  template <typename T>
  T block_on(boost::asio::awaitable<T> body) {
    return boost::asio::co_spawn(strand(), std::move(body), boost::asio::use_future).get();
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace async
