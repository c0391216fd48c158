#include "host/tunnel_host/turns.h"

#include <utility>

#include "lib/async/thread_name.h"

namespace orvane::host::tunnel_host {

struct Turns::State {
  Post post;
  std::size_t width = 1;
  std::mutex mutex;
  std::size_t running = 0;
  std::size_t waiting = 0;
  bool closed = false;
  // A user's connections with jobs waiting, and the order of their next turns.
  struct User {
    std::map<std::uint64_t, std::deque<Job>> queues;
    std::deque<std::uint64_t> order;
  };
  std::map<std::uint64_t, User> users;
  // Users with jobs waiting, in the order of their next turn.
  std::deque<std::uint64_t> order;

  // With the lock held: the next job in turn (the caller checked there is one).
  Job next() {
    const auto id = order.front();
    order.pop_front();
    auto user = users.find(id);
    auto& u = user->second;
    const auto key = u.order.front();
    u.order.pop_front();
    auto queue = u.queues.find(key);
    Job job = std::move(queue->second.front());
    queue->second.pop_front();
    // What is left waits for every other connection's and user's turn.
    if (queue->second.empty()) {
      u.queues.erase(queue);
    } else {
      u.order.push_back(key);
    }
    if (u.queues.empty()) {
      users.erase(user);
    } else {
      order.push_back(id);
    }
    return job;
  }
};

Turns::Turns(Post post, std::size_t width) : state_(std::make_shared<State>()) {
  state_->post = std::move(post);
  state_->width = width == 0 ? 1 : width;
}

void Turns::enter(std::uint64_t user, std::uint64_t key, Job job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    auto& u = state_->users[user];
    if (u.queues.empty()) state_->order.push_back(user);
    auto& queue = u.queues[key];
    if (queue.empty()) u.order.push_back(key);
    queue.push_back(std::move(job));
    ++state_->waiting;
  }
  pump(state_);
}

std::size_t Turns::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

void Turns::close() {
  std::map<std::uint64_t, State::User> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->order.clear();
    state_->waiting = 0;
    dropped.swap(state_->users);
  }
}

void Turns::pump(const std::shared_ptr<State>& state) {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(state->mutex);
      if (state->closed || state->running >= state->width || state->order.empty()) return;
      job = state->next();
      --state->waiting;
      ++state->running;
    }
    // The slot is given back when the job returns (whatever it handed on runs on by itself), and
    // the next turn is taken then; a job dropped unrun gives it back too.
    struct Slot {
      explicit Slot(std::shared_ptr<State> s) : state(std::move(s)) {}
      Slot(const Slot&) = delete;
      Slot& operator=(const Slot&) = delete;
      std::shared_ptr<State> state;
      ~Slot() {
        {
          std::lock_guard lock(state->mutex);
          --state->running;
        }
        pump(state);
      }
    };
    auto run = [slot = std::make_shared<Slot>(state), job = std::move(job)]() mutable {
      auto held = std::move(slot);
      auto body = std::move(job);
      body();
    };
    if (state->post) {
      state->post(std::move(run));
    } else {
      run();
    }
  }
}

Worker::Worker(std::string name) {
  thread_ = std::thread([this, name = std::move(name)] {
    ::async::set_thread_name(name);
    for (;;) {
      Turns::Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  });
}

Worker::~Worker() {
  std::deque<Turns::Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
  }
}

void Worker::post(Turns::Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

}  // namespace orvane::host::tunnel_host
