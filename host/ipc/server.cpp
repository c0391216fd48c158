#include "host/ipc/server.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/ipc/connection.h"
#include "host/ipc/passed_socket.h"
#include "lib/async/thread_name.h"
#include "lib/files/owned_folder.h"
#include "lib/log/line_limiter.h"
#include "lib/log/log.h"

namespace orvane::host::ipc {

namespace {

using Clock = std::chrono::steady_clock;
// A peer with this much output unread is sent nothing more for new requests: it is not read from
// until its socket takes the output below this again. Answers made at once (a status) would
// otherwise pile up as fast as the peer writes.
constexpr std::size_t kPauseOutput = std::size_t{1} << 20;
// One connection's share of a turn of the serving thread: one read, and this many frames or
// bytes handed on, or this long spent handing them; the rest waits for its next turn, after every
// other connection had its own.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kFramesPerTurn = 64;
constexpr std::size_t kBytesPerTurn = 256 * 1024;
constexpr auto kTimePerTurn = std::chrono::milliseconds(5);
// New connections taken per turn: processes connecting in a loop leave the open ones served.
constexpr int kAcceptsPerTurn = 16;

Error server_setup_error(std::string_view step, int err) {
  auto e = channel_error(Code::SetupFailed);
  e.user_info["step"] = std::string(step);
  e.user_info["errno"] = std::to_string(err);
  return e;
}

}  // namespace

namespace {

std::vector<gid_t> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE || groups.size() >= 65536) return {};
    groups.resize(std::max<std::size_t>(groups.size() * 2, len / sizeof(gid_t)));
  }
}

}  // namespace

namespace {

// Whoever may write the folder may replace the socket or the channel's lock in it: it is judged
// as every folder whose entries are made by name is (files/owned_folder.h).
Error socket_folder_error(const std::filesystem::path& folder, const files::FolderFault& fault) {
  auto e = server_setup_error(
      "folder", fault.kind == files::FolderFault::Kind::unreadable ? fault.err : EPERM);
  e.user_info["folder"] = folder.string();
  e.description =
      files::owned_folder_sentence("the provider channel's folder", folder, fault, "0755");
  return e;
}

tl::expected<void, Error> check_socket_folder(const std::filesystem::path& folder) {
  if (auto fault = files::owned_folder_fault(folder))
    return tl::unexpected(socket_folder_error(folder, *fault));
  return {};
}

std::filesystem::path socket_folder_of(const std::filesystem::path& socket) {
  auto folder = socket.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

tl::expected<void, Error> prepare_socket_folder(const std::filesystem::path& folder) {
  if (auto fault = files::make_owned_folder(folder, 0755))
    return tl::unexpected(socket_folder_error(folder, *fault));
  return {};
}

bool peer_allowed(const PeerCredentials& peer, gid_t group, const gid_t* groups,
                  std::size_t count) {
  if (peer.uid == 0 || peer.uid == ::geteuid() || peer.gid == group) return true;
  return std::find(groups, groups + count, group) != groups + count;
}

struct Reply::State {
  std::weak_ptr<Connection> connection;
  std::shared_ptr<Waker> waker;
  std::uint64_t id = 0;
  // What the request counts against its connection's and the channel's budgets until answered.
  std::size_t cost = 0;
  std::atomic<bool> answered{false};
  bool claim() { return !answered.exchange(true); }
  // The channel's share is given back even when the connection is gone.
  void answer(std::uint8_t kind, std::string payload) {
    waker->release(cost);
    if (auto c = connection.lock()) c->answer(kind, id, std::move(payload), cost);
  }
  ~State() {
    if (answered.load()) return;
    answer(kErrorKind, encode_error(channel_error(Code::Closed)));
  }
};

void Reply::send(std::uint8_t kind, std::string payload) const {
  if (!state_ || !state_->claim()) return;
  if (kind == kErrorKind) kind = 0;  // the error kind is reserved for `fail`
  state_->answer(kind, std::move(payload));
}

void Reply::fail(const Error& error) const {
  if (!state_ || !state_->claim()) return;
  state_->answer(kErrorKind, encode_error(error));
}

bool Reply::answered() const {
  return state_ && state_->answered.load();
}

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  gid_t gid = 0;
  int listen_fd = -1;
  // The file this server's bind made at the path: the path is removed only while it is still that
  // one, so a socket another program bound there since (a service manager's) keeps its path.
  std::optional<std::pair<dev_t, ino_t>> bound_file;
  int epoll_fd = -1;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::shared_ptr<WaitingAnswers> waiting;
  std::atomic<bool> stopping{false};
  // Whether connections are taken (`withdraw`, `resume`); held over each turn of accepts, so once
  // a withdrawal returns every connection taken is in `connections`.
  std::mutex accept_mutex;
  bool accepting = true;
  std::thread thread;
  mutable std::mutex connections_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_connection = 1;
  std::shared_ptr<spdlog::logger> log = logging::logger("ProviderIPC");
  // Serving thread only.
  std::vector<std::uint64_t> ready;
  // Connections held back only by the channel's budget.
  std::vector<std::uint64_t> channel_waiting;
  std::optional<Clock::time_point> last_refusal_log;
  std::uint64_t refused_since_log = 0;

  ~Impl() {
    if (thread.joinable()) {
      stopping = true;
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(waker->fd, &one, sizeof one);
      thread.join();
    }
    std::lock_guard lock(connections_mutex);
    for (auto& [id, c] : connections) {
      std::lock_guard cl(c->mutex_);
      c->closed_ = true;
      ::close(c->fd_);
    }
    connections.clear();
    if (listen_fd >= 0) ::close(listen_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  // Whether `peer` may join, closing another connection to make room when that is due; the
  // refusal to send it when not.
  std::optional<Error> admit(const PeerCredentials& peer) {
    std::shared_ptr<Connection> evict;
    Admission decided;
    {
      std::lock_guard lock(connections_mutex);
      const auto now = Clock::now();
      std::vector<Occupant> occupants;
      occupants.reserve(connections.size());
      for (auto& [id, c] : connections) {
        Occupant o{id, c->peer_.uid, false, now - c->last_frame_};
        {
          std::lock_guard cl(c->mutex_);
          o.in_flight = c->in_flight_ > 0;
        }
        occupants.push_back(o);
      }
      decided = admission(occupants, peer.uid, options);
      if (decided.evict) evict = connections.at(*decided.evict);
    }
    if (evict) {
      logging::remote_note(
          log, spdlog::level::warn, logging::local_user(peer.uid), "channel full",
          "provider channel full; closed peer uid={} pid={} for peer uid={} pid={}",
          evict->peer_.uid, evict->peer_.pid, peer.uid, peer.pid);
      close_connection(evict->id_);
    }
    return decided.refusal;
  }

  // Tells a peer why it is refused, then closes it. A flood of refusals is logged once a while.
  void refuse(int fd, const PeerCredentials& peer, const Error& why) {
    const auto frame = encode_frame(kErrorKind, kEventId, encode_error(why));
    [[maybe_unused]] auto n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    ++refused_since_log;
    const auto now = Clock::now();
    if (last_refusal_log && now - *last_refusal_log < std::chrono::seconds(10)) return;
    log->warn(
        "provider channel full; refused peer uid={} pid={} ({} refused since the last note; "
        "uid {} holds {})",
        peer.uid, peer.pid, refused_since_log, why.user_info.at("uid"),
        why.user_info.at("connections"));
    last_refusal_log = now;
    refused_since_log = 0;
  }

  // Whether no new request of the peer may be taken now: its requests fill the in-flight limit
  // or its budget, it leaves too much of its output unread, or the channel's budget is spent and
  // it has a request in flight already.
  bool held_back_locked(const Connection& c) const {
    return c.spent_locked() || c.output_.queued() >= kPauseOutput || c.doomed_ ||
           held_for_channel_locked(c);
  }
  bool held_for_channel_locked(const Connection& c) const {
    return c.in_flight_ > 0 && waker->work_bytes.load() >= options.channel_budget;
  }
  bool held_back(Connection& c) {
    std::lock_guard lock(c.mutex_);
    return held_back_locked(c);
  }

  // A whole frame (or a header already over the size limit) waits in the buffer.
  static bool frame_buffered(const Connection& c) {
    if (c.in_.size() < kHeaderSize) return false;
    auto h = read_header(c.in_.data());
    return h.length > kMaxRequestPayload || c.in_.size() - kHeaderSize >= h.length;
  }

  // Reads from the peer only while its requests may be taken and none waits in the buffer (those
  // are served in turn from the ready list first), and watches for room to write while output
  // is queued. Only a frame the peer has yet to finish runs against the clock: a backlog we hold
  // back is our wait, not the peer's stall.
  void rearm(Connection& c) {
    std::uint32_t want = 0;
    bool blocked;
    bool for_channel;
    {
      std::lock_guard lock(c.mutex_);
      blocked = held_back_locked(c);
      for_channel = held_for_channel_locked(c);
      if (c.output_.queued() != 0) want |= EPOLLOUT;
    }
    if (for_channel && !c.waits_for_channel_) {
      c.waits_for_channel_ = true;
      channel_waiting.push_back(c.id_);
    }
    const bool buffered = frame_buffered(c);
    if (!blocked && !buffered && !c.read_closed_) want |= EPOLLIN;
    if (!blocked && buffered && !c.queued_) {
      c.queued_ = true;
      ready.push_back(c.id_);
    }
    if (blocked || buffered || c.in_.empty() || c.read_closed_) {
      c.frame_started_.reset();
    } else if (!c.frame_started_) {
      c.frame_started_ = Clock::now();
    }
    if (want == c.armed_) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.id_;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd_, &ev);
    c.armed_ = want;
  }

  // After a connection's turn: gone when it was doomed meanwhile, watched as due otherwise.
  // A peer that shut its writing side goes once it has had every answer owed to it.
  void settle(const std::shared_ptr<Connection>& c) {
    bool doomed;
    bool served;
    {
      std::lock_guard lock(c->mutex_);
      doomed = c->doomed_;
      served = c->read_closed_ && c->in_flight_ == 0 && c->output_.empty();
    }
    if (doomed || (served && !frame_buffered(*c))) return close_connection(c->id_);
    rearm(*c);
  }

  void close_connection(std::uint64_t id) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(connections_mutex);
      auto it = connections.find(id);
      if (it == connections.end()) return;
      c = std::move(it->second);
      connections.erase(it);
    }
    std::lock_guard lock(c->mutex_);
    c->closed_ = true;
    c->output_.clear();
    waiting->forget(id);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd_, nullptr);
    ::close(c->fd_);
  }

  void accept_some() {
    std::lock_guard accept_lock(accept_mutex);
    if (!accepting) return;
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        ::close(fd);
        continue;
      }
      PeerCredentials peer{cred.pid, cred.uid, cred.gid};
      auto groups = peer_groups(fd);
      if (!peer_allowed(peer, gid, groups.data(), groups.size())) {
        logging::remote_note(log, spdlog::level::warn, logging::local_user(peer.uid),
                             "refused peer", "refused provider channel peer uid={} pid={}",
                             peer.uid, peer.pid);
        ::close(fd);
        continue;
      }
      if (auto refusal = admit(peer)) {
        refuse(fd, peer, *refusal);
        continue;
      }
      std::lock_guard lock(connections_mutex);
      auto id = next_connection++;
      const auto& setup = options.admitted_users;
      const bool setup_user = std::find(setup.begin(), setup.end(), peer.uid) != setup.end();
      auto c = std::make_shared<Connection>(fd, id, peer, setup_user, waker, waiting,
                                            options.max_in_flight, options.connection_budget);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = id;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
      c->armed_ = EPOLLIN;
      connections.emplace(id, std::move(c));
    }
  }

  std::shared_ptr<Connection> find(std::uint64_t id) {
    std::lock_guard lock(connections_mutex);
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second;
  }

  // Hands complete frames in the buffer to the handler, a turn's share at most, while the peer's
  // requests may be taken. False when the peer broke the frame rules and must go.
  bool dispatch(const std::shared_ptr<Connection>& c) {
    std::size_t at = 0;
    std::size_t frames = 0;
    bool ok = true;
    const auto began = Clock::now();
    while (c->in_.size() - at >= kHeaderSize && frames < kFramesPerTurn && at < kBytesPerTurn &&
           (frames == 0 || Clock::now() - began < kTimePerTurn)) {
      if (held_back(*c)) break;
      auto h = read_header(c->in_.data() + at);
      if (h.length > kMaxRequestPayload) {
        // Our own client never sends such a frame: the connection at fault goes, and no other.
        logging::remote_note(log, spdlog::level::warn, logging::local_user(c->peer_.uid),
                             "frame past the channel's cap",
                             "provider channel peer uid={} pid={} sent a frame of {} bytes, past "
                             "the cap of {} bytes; closed that connection, the others carry on",
                             c->peer_.uid, c->peer_.pid, h.length, kMaxRequestPayload);
        ok = false;
        break;
      }
      if (c->in_.size() - at - kHeaderSize < h.length) break;
      Request request{h.kind, h.id, c->in_.substr(at + kHeaderSize, h.length), c->peer_, c->id_};
      at += kHeaderSize + h.length;
      ++frames;
      const std::size_t cost = kHeaderSize + h.length;
      {
        std::lock_guard lock(c->mutex_);
        ++c->in_flight_;
        c->in_flight_bytes_ += cost;
      }
      waker->take(cost);
      c->last_frame_ = Clock::now();
      c->spoke_ = true;
      Reply reply;
      reply.state_ = std::make_shared<Reply::State>();
      reply.state_->connection = c;
      reply.state_->waker = waker;
      reply.state_->id = h.id;
      reply.state_->cost = cost;
      // A request the handler cannot take (a value it cannot encode, say) is answered with an
      // error; the channel and every other connection go on being served.
      try {
        handler(std::move(request), reply);
      } catch (...) {
        logging::remote_note(
            log, spdlog::level::err, logging::local_user(c->peer_.uid), "request failed",
            "a request of kind {} failed inside the provider; answered with an error", h.kind);
        reply.fail(channel_error(Code::HandlerFailed));
      }
    }
    c->in_.erase(0, at);
    // What is left begins a new frame: its clock starts now, when the peer is read again.
    if (frames > 0) c->frame_started_.reset();
    return ok;
  }

  // One read, and a turn's share of its frames; more data is reported again by the next wait.
  void on_readable(const std::shared_ptr<Connection>& c) {
    if (c->read_closed_) return settle(c);
    if (held_back(*c) || frame_buffered(*c)) return rearm(*c);
    char buf[kReadChunk];
    ssize_t n;
    do {
      n = ::recv(c->fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      c->in_.append(buf, static_cast<std::size_t>(n));
      if (!dispatch(c)) return close_connection(c->id_);
    } else if (n == 0) {
      // Shut for writing: what it sent is still served and answered.
      std::lock_guard lock(c->mutex_);
      c->read_closed_ = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return close_connection(c->id_);
    }
    settle(c);
  }

  void on_writable(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(c->mutex_);
      c->flush_locked();
    }
    settle(c);
  }

  // The next turn of every connection with whole frames waiting in its buffer.
  void serve_ready() {
    std::vector<std::uint64_t> turn;
    turn.swap(ready);
    for (auto id : turn) {
      auto c = find(id);
      if (!c) continue;
      c->queued_ = false;
      if (!dispatch(c)) {
        close_connection(id);
        continue;
      }
      settle(c);
    }
  }

  void on_wake() {
    std::uint64_t value;
    [[maybe_unused]] auto n = ::read(waker->fd, &value, sizeof value);
    std::vector<std::uint64_t> dirty;
    {
      std::lock_guard lock(waker->mutex);
      dirty.swap(waker->dirty);
    }
    std::sort(dirty.begin(), dirty.end());
    dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
    // Doomed ones go; room in flight again puts frames held back in the buffer in line for a
    // turn, before new reads.
    for (auto id : dirty) {
      if (auto c = find(id)) settle(c);
    }
    if (!channel_waiting.empty() && waker->work_bytes.load() < options.channel_budget) {
      std::vector<std::uint64_t> waiting;
      waiting.swap(channel_waiting);
      for (auto id : waiting) {
        if (auto c = find(id)) {
          c->waits_for_channel_ = false;
          settle(c);
        }
      }
    }
  }

  // When a connection that never sent a frame has been idle too long.
  std::optional<Clock::time_point> silent_deadline(Connection& c) {
    if (c.spoke_) return std::nullopt;
    return c.last_frame_ + options.idle_limit;
  }

  // When a connection whose queued output has not been taken a whole frame at a time is closed.
  std::optional<Clock::time_point> unread_deadline(Connection& c) {
    std::lock_guard lock(c.mutex_);
    return c.output_.unread_deadline(options.unread_limit);
  }

  int next_timeout() {
    if (!ready.empty()) return 0;
    std::optional<Clock::time_point> earliest;
    auto consider = [&](std::optional<Clock::time_point> at) {
      if (at && (!earliest || *at < *earliest)) earliest = at;
    };
    std::lock_guard lock(connections_mutex);
    for (auto& [id, c] : connections) {
      if (c->frame_started_) consider(*c->frame_started_ + options.frame_deadline);
      consider(silent_deadline(*c));
      consider(unread_deadline(*c));
    }
    if (!earliest) return -1;
    auto left = *earliest - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  void drop_stalled() {
    std::vector<std::uint64_t> stalled;
    std::vector<std::uint64_t> silent;
    std::vector<std::uint64_t> unread;
    auto now = Clock::now();
    {
      std::lock_guard lock(connections_mutex);
      for (auto& [id, c] : connections) {
        if (c->frame_started_ && now >= *c->frame_started_ + options.frame_deadline) {
          stalled.push_back(id);
        } else if (auto at = silent_deadline(*c); at && now >= *at && !c->frame_started_) {
          silent.push_back(id);
        } else if (auto at = unread_deadline(*c); at && now >= *at) {
          unread.push_back(id);
        }
      }
    }
    for (auto id : unread) {
      if (auto c = find(id)) {
        logging::remote_note(
            log, spdlog::level::warn, logging::local_user(c->peer_.uid), "answers unread",
            "provider channel peer uid={} pid={} took no whole answer for {} ms; closed, as a "
            "peer that does not read",
            c->peer_.uid, c->peer_.pid, options.unread_limit.count());
      }
      close_connection(id);
    }
    for (auto id : silent) {
      if (auto c = find(id)) {
        logging::remote_note(
            log, spdlog::level::info, logging::local_user(c->peer_.uid), "silent peer",
            "provider channel peer uid={} pid={} sent nothing; closed", c->peer_.uid, c->peer_.pid);
      }
      close_connection(id);
    }
    for (auto id : stalled) {
      if (auto c = find(id)) {
        logging::remote_note(log, spdlog::level::warn, logging::local_user(c->peer_.uid),
                             "stalled peer",
                             "provider channel peer uid={} pid={} stalled mid-frame; closed",
                             c->peer_.uid, c->peer_.pid);
      }
      close_connection(id);
    }
  }

  void run() {
    ::async::set_thread_name("orvane-provider-channel");
    epoll_event events[32];
    while (!stopping.load()) {
      int n = ::epoll_wait(epoll_fd, events, 32, next_timeout());
      for (int i = 0; i < n; ++i) {
        auto key = events[i].data.u64;
        if (key == 0) {
          accept_some();
        } else if (key == UINT64_MAX) {
          on_wake();
        } else if (auto c = find(key)) {
          // A peer gone while we hold back its reads (its requests fill the in-flight limit, or
          // it left its answers unread): nothing more can be read or answered, and the hang-up
          // would be reported again on every wait.
          if ((events[i].events & (EPOLLHUP | EPOLLERR)) && (held_back(*c) || c->read_closed_)) {
            close_connection(key);
            continue;
          }
          if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(c);
          if ((events[i].events & EPOLLOUT) && find(key)) on_writable(c);
        }
      }
      serve_ready();
      drop_stalled();
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

namespace {

// Whether a connection to `addr` is taken or queued: a listener holds that socket. Made
// non-blocking, so a full queue counts as held rather than stalling the start.
bool someone_listens(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  return rc == 0 || err == EAGAIN || err == EINPROGRESS;
}

// Makes the socket at the channel's path, of `gid` and mode 0660, and listens on it.
tl::expected<void, Error> bind_socket(Server::Impl& impl, const ServerOptions& options, gid_t gid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& path = options.path.native();
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return tl::unexpected(server_setup_error("path", ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // The socket is made, replaced and given its mode by path: only in a folder no one else may
  // change.
  if (auto checked = check_socket_folder(socket_folder_of(options.path)); !checked) {
    return tl::unexpected(checked.error());
  }
  // Only a socket left by an earlier run is replaced; any other file there is not ours. With the
  // channel's lock held no provider serves it, so a socket that still takes connections is
  // another program's listener, a service manager's as a rule: binding over it would strand
  // whoever it serves.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return tl::unexpected(server_setup_error("path", EEXIST));
    if (someone_listens(addr)) {
      auto e = server_setup_error("listener", EADDRINUSE);
      e.user_info["path"] = path;
      e.description = "another program listens on the channel " + path +
                      " though no provider holds its lock (a service manager's socket unit, as "
                      "a rule): commands made there reach the provider it starts, so this one "
                      "does not bind over it";
      return tl::unexpected(e);
    }
    ::unlink(path.c_str());
  }
  impl.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl.listen_fd < 0) return tl::unexpected(server_setup_error("socket", errno));
  if (::bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::unexpected(server_setup_error("bind", errno));
  }
  if (::lchown(path.c_str(), static_cast<uid_t>(-1), gid) != 0 ||
      ::chmod(path.c_str(), kChannelMode) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return tl::unexpected(server_setup_error("mode", err));
  }
  if (::listen(impl.listen_fd, 128) != 0)
    return tl::unexpected(server_setup_error("listen", errno));
  if (::lstat(path.c_str(), &st) == 0) impl.bound_file = std::pair(st.st_dev, st.st_ino);
  return {};
}

}  // namespace

tl::expected<std::unique_ptr<Server>, Error> Server::start(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  auto gid = group_id(options.group);
  if (!gid) {
    auto e = channel_error(Code::SetupFailed);
    e.user_info["step"] = "group";
    e.user_info["group"] = options.group;
    return tl::unexpected(e);
  }
  impl->gid = *gid;
  if (options.listen_fd >= 0) {
    // Held by the service manager, which made it and keeps it: only taken from here.
    impl->listen_fd = options.listen_fd;
    const int flags = ::fcntl(impl->listen_fd, F_GETFL);
    if (flags < 0 || ::fcntl(impl->listen_fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        ::fcntl(impl->listen_fd, F_SETFD, FD_CLOEXEC) != 0) {
      return tl::unexpected(server_setup_error("passed socket", errno));
    }
    if (auto refused = check_passed_channel(impl->listen_fd, {options.path, *gid})) {
      return tl::unexpected(*refused);
    }
  } else if (auto bound = bind_socket(*impl, options, *gid); !bound) {
    return tl::unexpected(bound.error());
  }
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl->waker->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->epoll_fd < 0 || impl->waker->fd < 0) {
    return tl::unexpected(server_setup_error("epoll", errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, impl->listen_fd, &ev);
  ev.data.u64 = UINT64_MAX;
  ::epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, impl->waker->fd, &ev);
  impl->waker->channel_budget = options.channel_budget;
  impl->waiting =
      std::make_shared<WaitingAnswers>(options.waiting_answers_budget, options.unread_limit);
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::broadcast(std::uint8_t kind, std::string_view payload) {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(impl_->connections_mutex);
    for (auto& [id, c] : impl_->connections) all.push_back(c);
  }
  for (auto& c : all) c->event(kind, payload);
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(impl_->connections_mutex);
  return impl_->connections.size();
}

std::size_t Server::queued_output() const {
  std::size_t total = 0;
  std::lock_guard lock(impl_->connections_mutex);
  for (auto& [id, connection] : impl_->connections) {
    std::lock_guard out(connection->mutex_);
    total += connection->output_.queued();
  }
  return total;
}

std::size_t Server::waiting_answers() const {
  return impl_->waiting->bytes();
}

void Server::withdraw() {
  std::lock_guard lock(impl_->accept_mutex);
  if (!impl_->accepting) return;
  impl_->accepting = false;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_DEL, impl_->listen_fd, nullptr);
  if (passed() || !impl_->bound_file) return;
  struct stat st {};
  const auto& path = impl_->options.path;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      std::pair(st.st_dev, st.st_ino) == *impl_->bound_file)
    ::unlink(path.c_str());
  impl_->bound_file.reset();
}

void Server::resume() {
  std::lock_guard lock(impl_->accept_mutex);
  if (impl_->accepting || !passed()) return;
  impl_->accepting = true;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, impl_->listen_fd, &ev);
}

bool Server::passed() const {
  return impl_->options.listen_fd >= 0;
}

bool Server::flush_output(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool pending = false;
    {
      std::lock_guard lock(impl_->connections_mutex);
      for (auto& [id, connection] : impl_->connections) {
        std::lock_guard out(connection->mutex_);
        if (!connection->closed_ && !connection->output_.empty()) {
          pending = true;
          break;
        }
      }
    }
    if (!pending) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace orvane::host::ipc
