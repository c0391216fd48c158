// A provider channel in a private folder whose handler either echoes or holds every request with
// its reply, so a test decides when and in what order to answer.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/ipc/server.h"
#include "tests/support/temp_dir.h"

namespace orvane::host::ipc::support {

using namespace std::chrono_literals;

inline std::string own_group() { return ::getgrgid(::getegid())->gr_name; }

struct Channel {
  ::support::TempDir dir{"orvane-ipc"};
  std::mutex mutex;
  std::vector<std::pair<Request, Reply>> held;
  std::atomic<int> requests{0};
  std::unique_ptr<Server> server;

  explicit Channel(ServerOptions options = {}, bool echo = false) {
    options.path = dir / "provider.sock";
    if (options.group == "orvane") options.group = own_group();
    auto started = Server::start(options, [this, echo](Request r, Reply reply) {
      ++requests;
      if (echo) return reply.send(r.kind, r.payload);
      std::lock_guard lock(mutex);
      held.emplace_back(std::move(r), std::move(reply));
    });
    EXPECT_TRUE(started) << (started ? "" : started.error().description);
    server = std::move(*started);
  }
  std::filesystem::path path() const { return dir / "provider.sock"; }
  std::size_t held_count() {
    std::lock_guard lock(mutex);
    return held.size();
  }
  // Waits (generous real-time bound) until `n` requests are held.
  bool wait_held(std::size_t n) {
    for (int i = 0; i < 2000 && held_count() < n; ++i) std::this_thread::sleep_for(5ms);
    return held_count() >= n;
  }
};

}  // namespace orvane::host::ipc::support
