// The provider's end of the channel: a Unix socket (0660, group `group`) served by one thread.
// Every peer's credentials are checked before a byte of it is read; requests are handed to the
// handler as they complete and answered through `Reply`, from any thread and in any order.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "host/ipc/frame.h"

namespace orvane::host::ipc {

struct ServerOptions {
  std::filesystem::path path;
  // The group whose members may connect besides root; a missing group fails the start.
  std::string group = "orvane";
  std::size_t max_connections = 64;
  std::size_t max_in_flight = 64;
  // From a frame's first byte to its last.
  std::chrono::milliseconds frame_deadline = std::chrono::seconds(10);
};

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class Connection;

// The one answer to one request. Copies share it; only the first answer is sent. An unanswered
// request is answered with a Closed error when its last copy goes away, so no caller waits on a
// reply that can never come.
class Reply {
 public:
  void send(std::uint8_t kind, std::string payload) const;
  void fail(const Error& error) const;
  bool answered() const;

 private:
  friend class Server;
  struct State;
  std::shared_ptr<State> state_;
};

struct Request {
  std::uint8_t kind = 0;
  std::uint64_t id = 0;
  std::string payload;
  PeerCredentials peer;
  // Identifies the connection for the life of the server.
  std::uint64_t connection = 0;
};

class Server {
 public:
  using Handler = std::function<void(Request, Reply)>;

  static tl::expected<std::unique_ptr<Server>, Error> start(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Sends an event (id 0) to every connected peer.
  void broadcast(std::uint8_t kind, std::string_view payload);
  std::size_t connection_count() const;
  // Waits (at most `limit`) until every queued frame has been handed to its socket; false when
  // some remain. For a process that is about to end.
  bool flush_output(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when `peer` may use a channel whose socket belongs to `group`: root, the server's own
// user, or a member of the group (primary or supplementary).
bool peer_allowed(const PeerCredentials& peer, gid_t group, const gid_t* groups, std::size_t count);

}  // namespace orvane::host::ipc
