/*
 * Starts the queue's named thread and, on destruction, lets posted blocks finish.
 */
#include "platform/orchestrator/network/serial_queue.h"

#include "lib/async/thread_name.h"

namespace orvane::provider {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, label = label_] {
    async::set_thread_name(label);
    state->context.run();
  });
}

SerialQueue::~SerialQueue() {
  state_->work.reset();
  if (onQueue()) {
    // The queue died inside its own block; joining itself would deadlock.
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace orvane::provider
