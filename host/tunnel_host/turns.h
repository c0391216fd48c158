// Work of many connections taken in turn: each connection's jobs run in the order it sent them;
// users take one job each per round, and a user's connections take their turns among themselves,
// so neither one connection's backlog nor one user's many connections delay another user's next
// job by more than a round. At most `width` jobs are handed to the executor and not yet returned
// at once, so what waits, waits here, in turn, and not in the executor's queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane::host::tunnel_host {

class Turns {
 public:
  using Job = std::function<void()>;
  // Runs a job on the executor; an empty one runs it on the caller's thread.
  using Post = std::function<void(Job)>;

  Turns(Post post, std::size_t width);
  // Queues `job` behind the earlier ones of connection `key` of `user`.
  void enter(std::uint64_t user, std::uint64_t key, Job job);
  // Jobs waiting for their turn, over every key.
  std::size_t waiting() const;
  // Drops every job still waiting and takes no more: for an owner about to go.
  void close();

 private:
  struct State;
  static void pump(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// One thread running what it is given in order; what is still queued when it goes is dropped
// unrun (its captures released), after the job under way ends.
class Worker {
 public:
  explicit Worker(std::string name);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  void post(Turns::Job job);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Turns::Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvane::host::tunnel_host
