// A serial queue: one thread that runs posted blocks in order, named after its label.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace orvane::provider {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs what was posted before, then stops the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> block) { boost::asio::post(state_->context, std::move(block)); }
  // Runs `block` on the queue and waits for it; never call it from the queue itself.
  template <typename F>
  auto sync(F block) -> decltype(block()) {
    if (onQueue()) return block();
    std::packaged_task<decltype(block())()> task(std::move(block));
    auto result = task.get_future();
    boost::asio::post(state_->context, [&task] { task(); });
    return result.get();
  }
  bool onQueue() const { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& label() const { return label_; }
  boost::asio::io_context& context() { return state_->context; }

 private:
  // Shared with the thread, so that a queue released by one of its own blocks stays valid until
  // that block returns.
  struct State {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        boost::asio::make_work_guard(context)};
  };
  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace orvane::provider
