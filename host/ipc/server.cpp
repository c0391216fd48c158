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
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/async/thread_name.h"
#include "lib/log/log.h"

namespace orvane::host::ipc {

namespace {

using Clock = std::chrono::steady_clock;
// Output a peer leaves unread beyond this closes it: 64 replies at the largest size would
// otherwise pin a gigabyte.
constexpr std::size_t kMaxPendingOutput = std::size_t{64} << 20;
constexpr std::size_t kReadChunk = 64 * 1024;

Error server_setup_error(std::string_view step, int err) {
  auto e = channel_error(Code::SetupFailed);
  e.user_info["step"] = std::string(step);
  e.user_info["errno"] = std::to_string(err);
  return e;
}

std::optional<gid_t> group_id(const std::string& name) {
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  while (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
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

bool peer_allowed(const PeerCredentials& peer, gid_t group, const gid_t* groups,
                  std::size_t count) {
  if (peer.uid == 0 || peer.uid == ::geteuid() || peer.gid == group) return true;
  return std::find(groups, groups + count, group) != groups + count;
}

// Wakes the serving thread from other threads and names the connections that need its care.
struct Waker {
  int fd = -1;
  std::mutex mutex;
  std::vector<std::uint64_t> dirty;
  void poke(std::uint64_t connection) {
    {
      std::lock_guard lock(mutex);
      dirty.push_back(connection);
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
  ~Waker() {
    if (fd >= 0) ::close(fd);
  }
};

class Connection {
 public:
  Connection(int fd, std::uint64_t id, PeerCredentials peer, std::shared_ptr<Waker> waker,
             std::size_t max_in_flight)
      : fd_(fd),
        id_(id),
        peer_(peer),
        waker_(std::move(waker)),
        max_in_flight_(max_in_flight),
        last_frame_(Clock::now()) {}

  // Queues a frame and writes what the socket takes now; the serving thread writes the rest.
  void send(std::uint8_t kind, std::uint64_t request, std::string_view payload, bool answer) {
    std::string error_payload;
    if (payload.size() > kMaxReplyPayload) {
      error_payload = encode_error(channel_error(Code::TooLarge));
      payload = error_payload;
      kind = kErrorKind;
    }
    bool poke = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (answer && in_flight_ > 0) {
        poke = in_flight_-- == max_in_flight_;
      }
      bool was_empty = out_.empty();
      append_header(out_, static_cast<std::uint32_t>(payload.size()), kind, request);
      out_.append(payload);
      if (was_empty) flush_locked();
      if (!out_.empty()) poke = true;
      if (out_.size() > kMaxPendingOutput) doomed_ = true;
    }
    if (poke) waker_->poke(id_);
  }

  // Serving thread only, with the lock held.
  void flush_locked() {
    while (!out_.empty()) {
      ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out_.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      doomed_ = true;
      out_.clear();
      return;
    }
  }

  std::mutex mutex_;
  int fd_;
  std::uint64_t id_;
  PeerCredentials peer_;
  std::shared_ptr<Waker> waker_;
  std::size_t max_in_flight_;
  bool closed_ = false;
  bool doomed_ = false;
  std::string out_;
  std::size_t in_flight_ = 0;

  // Serving thread only.
  std::string in_;
  std::optional<Clock::time_point> frame_started_;
  std::uint32_t armed_ = 0;
  // The last complete frame (or the accept), and whether there was one.
  Clock::time_point last_frame_;
  bool spoke_ = false;
};

struct Reply::State {
  std::weak_ptr<Connection> connection;
  std::uint64_t id = 0;
  std::atomic<bool> answered{false};
  bool claim() { return !answered.exchange(true); }
  ~State() {
    if (answered.load()) return;
    if (auto c = connection.lock()) {
      c->send(kErrorKind, id, encode_error(channel_error(Code::Closed)), true);
    }
  }
};

void Reply::send(std::uint8_t kind, std::string payload) const {
  if (!state_ || !state_->claim()) return;
  if (kind == kErrorKind) kind = 0;  // the error kind is reserved for `fail`
  if (auto c = state_->connection.lock()) c->send(kind, state_->id, payload, true);
}

void Reply::fail(const Error& error) const {
  if (!state_ || !state_->claim()) return;
  if (auto c = state_->connection.lock()) {
    c->send(kErrorKind, state_->id, encode_error(error), true);
  }
}

bool Reply::answered() const {
  return state_ && state_->answered.load();
}

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  gid_t gid = 0;
  int listen_fd = -1;
  int epoll_fd = -1;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::atomic<bool> stopping{false};
  std::thread thread;
  mutable std::mutex connections_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::uint64_t next_connection = 1;
  std::shared_ptr<spdlog::logger> log = logging::logger("ProviderIPC");
  // Serving thread only.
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

  bool at_cap(Connection& c) {
    std::lock_guard lock(c.mutex_);
    return c.in_flight_ >= options.max_in_flight;
  }

  bool admitted(uid_t uid) const {
    const auto& users = options.admitted_users;
    return std::find(users.begin(), users.end(), uid) != users.end();
  }

  // Whether `peer` may join, closing another connection to make room when that is due; the
  // refusal to send it when not. Connection ids grow with age.
  std::optional<Error> admit(const PeerCredentials& peer) {
    std::shared_ptr<Connection> evict;
    std::optional<Error> refusal;
    const auto now = Clock::now();
    {
      std::lock_guard lock(connections_mutex);
      std::unordered_map<uid_t, std::size_t> per_user;
      for (auto& [id, c] : connections) ++per_user[c->peer_.uid];
      const bool full = connections.size() >= options.max_connections;
      const bool privileged = admitted(peer.uid);
      if (!privileged && per_user[peer.uid] >= options.max_per_user) {
        // The user's own connection idle past the limit makes room; otherwise it has its share.
        evict = idle_longest(now, peer.uid);
        if (!evict) refusal = full_error(peer.uid, per_user[peer.uid]);
      } else if (full && privileged) {
        // Another user's oldest first; among admitted users only, the oldest of all.
        std::shared_ptr<Connection> oldest_other;
        std::shared_ptr<Connection> oldest;
        for (auto& [id, c] : connections) {
          if (!admitted(c->peer_.uid) && (!oldest_other || c->id_ < oldest_other->id_))
            oldest_other = c;
          if (!oldest || c->id_ < oldest->id_) oldest = c;
        }
        evict = oldest_other ? oldest_other : oldest;
      } else if (full) {
        evict = idle_longest(now);
        if (!evict) {
          auto busiest = std::max_element(per_user.begin(), per_user.end(),
                                          [](auto& a, auto& b) { return a.second < b.second; });
          refusal = full_error(busiest->first, busiest->second);
        }
      }
    }
    if (evict) {
      log->warn("provider channel full; closed peer uid={} pid={} for peer uid={} pid={}",
                evict->peer_.uid, evict->peer_.pid, peer.uid, peer.pid);
      close_connection(evict->id_);
    }
    return refusal;
  }

  static Error full_error(uid_t uid, std::size_t connections) {
    auto e = channel_error(Code::Full);
    e.user_info["uid"] = std::to_string(uid);
    e.user_info["connections"] = std::to_string(connections);
    return e;
  }

  // The connection idle the longest, once idle past the limit with nothing in flight (an
  // application's event watcher sends its first request at once, then may wait for events).
  // With `connections_mutex` held; among one user's connections when given.
  std::shared_ptr<Connection> idle_longest(Clock::time_point now,
                                           std::optional<uid_t> only = std::nullopt) {
    std::shared_ptr<Connection> oldest;
    for (auto& [id, c] : connections) {
      if (only && c->peer_.uid != *only) continue;
      if (now - c->last_frame_ < options.idle_limit) continue;
      {
        std::lock_guard cl(c->mutex_);
        if (c->in_flight_ > 0) continue;
      }
      if (!oldest || c->last_frame_ < oldest->last_frame_) oldest = c;
    }
    return oldest;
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

  void rearm(Connection& c) {
    std::uint32_t want = 0;
    {
      std::lock_guard lock(c.mutex_);
      if (c.in_flight_ < options.max_in_flight) want |= EPOLLIN;
      if (!c.out_.empty()) want |= EPOLLOUT;
    }
    if (want == c.armed_) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.id_;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd_, &ev);
    c.armed_ = want;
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
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd_, nullptr);
    ::close(c->fd_);
  }

  void accept_all() {
    for (;;) {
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
        log->warn("refused provider channel peer uid={} pid={}", peer.uid, peer.pid);
        ::close(fd);
        continue;
      }
      if (auto refusal = admit(peer)) {
        refuse(fd, peer, *refusal);
        continue;
      }
      std::lock_guard lock(connections_mutex);
      auto id = next_connection++;
      auto c = std::make_shared<Connection>(fd, id, peer, waker, options.max_in_flight);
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

  // Hands every complete frame in the buffer to the handler while the peer has room in flight.
  // False when the peer broke the frame rules and must go.
  bool dispatch(const std::shared_ptr<Connection>& c) {
    std::size_t at = 0;
    bool ok = true;
    while (c->in_.size() - at >= kHeaderSize) {
      {
        std::lock_guard lock(c->mutex_);
        if (c->in_flight_ >= options.max_in_flight) break;
      }
      auto h = read_header(c->in_.data() + at);
      if (h.length > kMaxRequestPayload) {
        ok = false;
        break;
      }
      if (c->in_.size() - at - kHeaderSize < h.length) break;
      Request request{h.kind, h.id, c->in_.substr(at + kHeaderSize, h.length), c->peer_, c->id_};
      at += kHeaderSize + h.length;
      {
        std::lock_guard lock(c->mutex_);
        ++c->in_flight_;
      }
      c->last_frame_ = Clock::now();
      c->spoke_ = true;
      Reply reply;
      reply.state_ = std::make_shared<Reply::State>();
      reply.state_->connection = c;
      reply.state_->id = h.id;
      // A request the handler cannot take (a value it cannot encode, say) is answered with an
      // error; the channel and every other connection go on being served.
      try {
        handler(std::move(request), reply);
      } catch (...) {
        log->error("a request of kind {} failed inside the provider; answered with an error",
                   h.kind);
        reply.fail(channel_error(Code::HandlerFailed));
      }
    }
    c->in_.erase(0, at);
    bool paused;
    {
      std::lock_guard lock(c->mutex_);
      paused = c->in_flight_ >= options.max_in_flight;
    }
    // Only a frame the peer has yet to finish runs against the clock; a backlog we hold back
    // for the in-flight limit is our wait, not the peer's stall.
    if (c->in_.empty() || paused) {
      c->frame_started_.reset();
    } else if (!c->frame_started_) {
      c->frame_started_ = Clock::now();
    }
    return ok;
  }

  void on_readable(const std::shared_ptr<Connection>& c) {
    char buf[kReadChunk];
    for (;;) {
      {
        std::lock_guard lock(c->mutex_);
        if (c->in_flight_ >= options.max_in_flight) break;
      }
      ssize_t n = ::recv(c->fd_, buf, sizeof buf, 0);
      if (n > 0) {
        if (c->in_.empty()) c->frame_started_ = Clock::now();
        c->in_.append(buf, static_cast<std::size_t>(n));
        if (!dispatch(c)) return close_connection(c->id_);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return close_connection(c->id_);
    }
    rearm(*c);
  }

  void on_writable(const std::shared_ptr<Connection>& c) {
    bool doomed;
    {
      std::lock_guard lock(c->mutex_);
      c->flush_locked();
      doomed = c->doomed_;
    }
    if (doomed) return close_connection(c->id_);
    rearm(*c);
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
    for (auto id : dirty) {
      auto c = find(id);
      if (!c) continue;
      bool doomed;
      {
        std::lock_guard lock(c->mutex_);
        doomed = c->doomed_;
      }
      if (doomed) {
        close_connection(id);
        continue;
      }
      // Room in flight again: frames held back in the buffer go out before new reads.
      if (!dispatch(c)) {
        close_connection(id);
        continue;
      }
      rearm(*c);
    }
  }

  // When a connection that never sent a frame has been idle too long.
  std::optional<Clock::time_point> silent_deadline(Connection& c) {
    if (c.spoke_) return std::nullopt;
    return c.last_frame_ + options.idle_limit;
  }

  int next_timeout() {
    std::optional<Clock::time_point> earliest;
    auto consider = [&](std::optional<Clock::time_point> at) {
      if (at && (!earliest || *at < *earliest)) earliest = at;
    };
    std::lock_guard lock(connections_mutex);
    for (auto& [id, c] : connections) {
      if (c->frame_started_) consider(*c->frame_started_ + options.frame_deadline);
      consider(silent_deadline(*c));
    }
    if (!earliest) return -1;
    auto left = *earliest - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }

  void drop_stalled() {
    std::vector<std::uint64_t> stalled;
    std::vector<std::uint64_t> silent;
    auto now = Clock::now();
    {
      std::lock_guard lock(connections_mutex);
      for (auto& [id, c] : connections) {
        if (c->frame_started_ && now >= *c->frame_started_ + options.frame_deadline) {
          stalled.push_back(id);
        } else if (auto at = silent_deadline(*c); at && now >= *at && !c->frame_started_) {
          silent.push_back(id);
        }
      }
    }
    for (auto id : silent) {
      if (auto c = find(id)) {
        log->info("provider channel peer uid={} pid={} sent nothing; closed", c->peer_.uid,
                  c->peer_.pid);
      }
      close_connection(id);
    }
    for (auto id : stalled) {
      if (auto c = find(id)) {
        log->warn("provider channel peer uid={} pid={} stalled mid-frame; closed", c->peer_.uid,
                  c->peer_.pid);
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
          accept_all();
        } else if (key == UINT64_MAX) {
          on_wake();
        } else if (auto c = find(key)) {
          // A peer gone while we hold back its reads for the in-flight limit: nothing more can be
          // read or answered, and the hang-up would be reported again on every wait.
          if ((events[i].events & (EPOLLHUP | EPOLLERR)) && at_cap(*c)) {
            close_connection(key);
            continue;
          }
          if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(c);
          if ((events[i].events & EPOLLOUT) && find(key)) on_writable(c);
        }
      }
      drop_stalled();
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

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
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& path = options.path.native();
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return tl::unexpected(server_setup_error("path", ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // Only a socket left by an earlier run is replaced; any other file there is not ours.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return tl::unexpected(server_setup_error("path", EEXIST));
    ::unlink(path.c_str());
  }
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return tl::unexpected(server_setup_error("socket", errno));
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::unexpected(server_setup_error("bind", errno));
  }
  if (::chown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0 ||
      ::chmod(path.c_str(), 0660) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return tl::unexpected(server_setup_error("mode", err));
  }
  if (::listen(impl->listen_fd, 128) != 0)
    return tl::unexpected(server_setup_error("listen", errno));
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
  for (auto& c : all) c->send(kind, kEventId, payload, false);
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(impl_->connections_mutex);
  return impl_->connections.size();
}

void Server::withdraw() {
  ::unlink(impl_->options.path.c_str());
}

bool Server::flush_output(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool pending = false;
    {
      std::lock_guard lock(impl_->connections_mutex);
      for (auto& [id, connection] : impl_->connections) {
        std::lock_guard out(connection->mutex_);
        if (!connection->closed_ && !connection->out_.empty()) {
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
