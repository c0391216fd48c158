// The provider's channel as the process holds it: opened once, broadcast to from any thread, and
// taken at the end. Its lock guards the pointer alone: no send and no wait runs under it. A start
// or stop handled on the serving thread broadcasts its status, and the end's flush needs that
// very thread to write what is owed; were the flush under the lock, the serving thread would wait
// for the flush and the flush for it, and the answers owed at exit would be left unsent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "host/ipc/server.h"

namespace orvane::provider_channel {

class ServedChannel {
 public:
  // Runs `start` (which opens the channel) under the lock: the channel serves as soon as it
  // opens, so a client may make the process end before the hand-over, and the end must find the
  // server to take its socket away.
  template <class Start>
  std::optional<host::ipc::Error> open(Start start) {
    std::lock_guard guard(mutex_);
    auto started = start();
    if (!started) return started.error();
    server_ = std::move(*started);
    return std::nullopt;
  }

  // Sends an event to every connected peer; nothing before the channel opens.
  void broadcast(std::uint8_t kind, std::string_view payload) {
    if (auto server = current()) server->broadcast(kind, payload);
  }

  // Takes no new connection (a socket of the provider's own loses its path, a passed one waits
  // for the next provider), then waits (at most `limit`) until every queued answer has been
  // handed to its socket; false when some remain. True when the channel never opened.
  bool end(std::chrono::milliseconds limit) {
    auto server = current();
    if (!server) return true;
    server->withdraw();
    return server->flush_output(limit);
  }

  // Takes no new connection from now on; nothing before the channel opens.
  void withdraw() {
    if (auto server = current()) server->withdraw();
  }

  // Whether no one is connected with connections held back, for a provider that ends when it
  // has nothing to do: true leaves the channel taking no connection (what connects meanwhile
  // waits in the service manager's queue); false takes connections again.
  bool withdrawIfUnused() {
    auto server = current();
    if (!server) return false;
    server->withdraw();
    if (server->connection_count() == 0) return true;
    server->resume();
    return false;
  }
  void resumeAccepting() {
    if (auto server = current()) server->resume();
  }
  std::size_t connections() {
    auto server = current();
    return server ? server->connection_count() : 0;
  }

 private:
  std::shared_ptr<host::ipc::Server> current() {
    std::lock_guard guard(mutex_);
    return server_;
  }

  std::mutex mutex_;
  std::shared_ptr<host::ipc::Server> server_;
};

}  // namespace orvane::provider_channel
