// Notifications inside one process, delivered synchronously on the posting thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/notify/notifier.h"

namespace orvane::host::notify::fakes {

// Keeps counts and callbacks by name in a shared State behind one mutex. post counts the name,
// copies its callbacks under the lock and runs them after releasing it, so a callback may itself
// post, observe or drop a Handle. observe returns a Handle whose destructor takes the callback out
// again.
class MemoryNotifier final : public Notifier {
 public:
  bool post(std::string_view name) override {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->posts[std::string(name)];
      auto [b, e] = state_->observers.equal_range(std::string(name));
      for (auto it = b; it != e; ++it) calls.push_back(it->second.second);
    }
    for (auto& c : calls) c();
    return true;
  }
  std::unique_ptr<Observation> observe(std::string_view name,
                                       std::function<void()> callback) override {
    std::lock_guard lock(state_->mutex);
    auto id = state_->next++;
    state_->observers.emplace(std::string(name), std::make_pair(id, std::move(callback)));
    return std::make_unique<Handle>(state_, std::string(name), id);
  }
  std::size_t posts(const std::string& name) {
    std::lock_guard lock(state_->mutex);
    // Asking for a name that was never posted inserts a zero count and returns it.
    return state_->posts[name];
  }

 private:
  struct State {
    std::mutex mutex;
    std::size_t next = 0;
    std::map<std::string, std::size_t> posts;
    std::multimap<std::string, std::pair<std::size_t, std::function<void()>>> observers;
  };
  struct Handle final : Observation {
    Handle(std::shared_ptr<State> s, std::string n, std::size_t i)
        : state(std::move(s)), name(std::move(n)), id(i) {}
    ~Handle() override {
      std::lock_guard lock(state->mutex);
      auto [b, e] = state->observers.equal_range(name);
      for (auto it = b; it != e; ++it) {
        // Several observers can share a name, so the id picks the one to erase. The loop must stop
        // there because the erase invalidates the iterator.
        if (it->second.first == id) {
          state->observers.erase(it);
          break;
        }
      }
    }
    // Shared ownership lets a Handle outlive its notifier and still lock a live mutex.
    std::shared_ptr<State> state;
    std::string name;
    std::size_t id;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvane::host::notify::fakes
