// The provider's end of the channel: a Unix socket (0660, group `group`) served by one thread.
// Every peer's credentials are checked before a byte of it is read; requests are handed to the
// handler as they complete and answered through `Reply`, from any thread and in any order.
// With a channel lock (process_lock.h), only the process holding it replaces a socket left at
// the path, so a second provider never takes a live one's channel; and it replaces only a socket
// no one listens on (a service manager's is refused with step "listener"). The socket is made
// only in a folder no one but its owner may change (prepare_socket_folder below).
// No user can keep others out: each holds at most `max_per_user` connections, and the users the
// provider names are always admitted (a full channel closes another connection for them). A peer
// refused is told why before it is closed: an error frame with the event id (Full, user-info
// "uid" and "connections": the user who fills the channel, and how much).
// No connection can hold the serving thread or the process's memory either: connections are
// served in turn, a share each per turn bounded in frames, bytes and time; what a connection has
// handed on and not had answered, and its answers its socket has not taken, count against one
// budget, and a connection whose budget is spent is not read from until it has room again. An
// answer its output has no room for waits as work in flight while the peer reads (answer_queue.h),
// so a peer that reads gets every answer; one that has not taken a whole frame of its output for
// a while, or whose output grows past what a reading peer could hold, is closed, and so are those
// whose owed answers have waited the longest when the answers waiting over the channel pass their
// budget, never root's or a setup user's for another user (waiting_answers.h). One that shuts its
// writing side still gets the answers to what it sent before it is closed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "host/ipc/frame.h"

namespace orvane::host::ipc {

struct ServerOptions {
  std::filesystem::path path;
  // The group whose members may connect besides root; a missing group fails the start.
  std::string group = "orvane";
  std::size_t max_connections = 64;
  // Connections one user may hold, unless admitted below.
  std::size_t max_per_user = 8;
  // Users whose connections are always admitted (root, the provider's own user, the owner of
  // its configurations).
  std::vector<uid_t> admitted_users;
  std::size_t max_in_flight = 64;
  // What one connection may hold at once: the payloads of its requests handed on and not yet
  // answered, and its answers not yet taken by its socket. No new request of it is taken while
  // this is spent. Its output (what its socket is handed) holds answers up to this, or one answer
  // of any size alone, and events up to this and one largest frame on top; an answer that does
  // not fit waits as work in flight until the peer has read enough, and an event that does not
  // fit closes the peer. The channel's outputs hold at most `max_connections` times this and one
  // largest frame, besides the answers waiting (below).
  std::size_t connection_budget = std::size_t{4} << 20;
  // The payloads of requests handed on and not yet answered, over every connection: while this is
  // spent, only a connection with nothing in flight has a request taken, so one user's backlog
  // never keeps another's first request out.
  std::size_t channel_budget = std::size_t{16} << 20;
  // The answers waiting for room in their connections' outputs, over the channel (frames, headers
  // included). When one more takes them past this, connections holding them are closed, the one
  // whose owed answers have waited the longest first (since it last took a whole frame; ties: the
  // one holding the most), until they are within this again. Root's and the admitted users' are
  // never closed for another user's answers, and for theirs other users' go first. An admitted
  // user's connection alone may hold more (at most `max_in_flight` answers) only while it takes a
  // whole answer within each unread limit; another user's never holds more. Peers that do not read
  // pin no more than this between them, and for no longer than the unread limit; a reading peer
  // takes whole answers again and again, so it is closed only when every other connection holding
  // answers took one more lately. The default is eight of the largest answers: the application's
  // whole request pool (eight calls) answered at that size waits within it, as one of them is in
  // the output.
  std::size_t waiting_answers_budget = std::size_t{128} << 20;
  // A connection whose queued output has not been taken a whole frame at a time for this long is
  // closed: a peer that does not read, or reads a few bytes now and then, keeps nothing longer.
  std::chrono::milliseconds unread_limit = std::chrono::seconds(30);
  // From a frame's first byte to its last.
  std::chrono::milliseconds frame_deadline = std::chrono::seconds(10);
  // A connection that has sent no complete frame for this long is closed: at once when it never
  // sent one, and when the channel is full to make room for a newcomer when it did (an
  // application's event watcher sends its first request at once, then may wait for events).
  std::chrono::milliseconds idle_limit = std::chrono::seconds(30);
  // A listening socket already bound at `path`, held by a service manager that passed it
  // (passed_socket.h): served as it is, and never removed, replaced or given a mode; -1 makes and
  // binds the socket. The server owns this copy.
  int listen_fd = -1;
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
  // Bytes queued for peers that their sockets have not taken yet, over every connection; answers
  // waiting for room (work in flight) are not counted.
  std::size_t queued_output() const;
  // Bytes of answers waiting for room in their connections' outputs, over the channel, as
  // `waiting_answers_budget` counts them.
  std::size_t waiting_answers() const;
  // Waits (at most `limit`) until every queued frame and waiting answer has been handed to its
  // socket; false when some remain. For a process that is about to end.
  bool flush_output(std::chrono::milliseconds limit);
  // Takes no new connection from now on, so no client reaches a process about to end;
  // connections already taken stay. A socket this server made loses its path while the path is
  // still that socket (another program may have bound its own there since); a passed one keeps
  // it, and what connects meanwhile waits in the manager's queue for the next provider. The lock
  // stays held until the process ends.
  void withdraw();
  // Takes connections again after `withdraw` (a passed socket only: a made one's path is gone).
  void resume();
  // Whether the socket was passed by a service manager.
  bool passed() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Who holds a place on the channel, as the choice of whom to close for a newcomer sees it.
struct Occupant {
  std::uint64_t connection = 0;  // ids grow with age
  uid_t uid = 0;
  bool in_flight = false;                      // a request of its own is not answered yet
  std::chrono::steady_clock::duration idle{};  // since its last complete frame
};

struct Admission {
  // The connection to close to make room; none when there is room, or when the newcomer is
  // refused.
  std::optional<std::uint64_t> evict;
  std::optional<Error> refusal;
};

// Whether `newcomer` may join a channel held by `occupants`, and whom it displaces. A user's room
// comes from users outside the admitted set or from its own connections (in that order), and from
// another admitted user's only when there is nothing else; within each, a connection with a
// request in flight goes last. A user outside the admitted set displaces only a connection idle
// past the limit: its own at its share, another such user's on a full channel.
Admission admission(const std::vector<Occupant>& occupants, uid_t newcomer,
                    const ServerOptions& options);

// Makes the socket's folder when it is missing (0755, with whatever parents are missing) and
// checks it: a folder (not a link) of root's or this user's that no one else may write, sticky or
// not, so no one else can make or replace the socket or its lock in it. SetupFailed with
// step "folder" and user-info "folder" and "errno" otherwise; the description says how to mend
// it.
tl::expected<void, Error> prepare_socket_folder(const std::filesystem::path& folder);

// True when `peer` may use a channel whose socket belongs to `group`: root, the server's own
// user, or a member of the group (primary or supplementary).
bool peer_allowed(const PeerCredentials& peer, gid_t group, const gid_t* groups, std::size_t count);

}  // namespace orvane::host::ipc
