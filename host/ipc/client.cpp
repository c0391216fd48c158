#include "host/ipc/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::host::ipc {

using Clock = std::chrono::steady_clock;

namespace {

// The connection's socket once the server has taken it, waiting at most until `deadline`: a
// channel whose listen queue is full takes no one until its server accepts.
tl::expected<int, Error> connect_socket(const sockaddr_un& addr, Clock::time_point deadline) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(channel_error(Code::ConnectFailed));
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    // A full queue (EAGAIN on a local socket) says nothing when room comes: look again shortly.
    if (err == EAGAIN && Clock::now() < deadline) {
      ::poll(nullptr, 0, 10);
      continue;
    }
    auto e = channel_error(err == EAGAIN ? Code::TimedOut : Code::ConnectFailed);
    e.user_info["errno"] = std::to_string(err);
    ::close(fd);
    return tl::unexpected(e);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return tl::unexpected(channel_error(Code::ConnectFailed));
  }
  return fd;
}

// A process of another user serving the channel may be anyone's: what a caller sends (options,
// configurations, keys) goes to root's provider or to this user's own only.
Error impostor_error(const std::filesystem::path& path, const ucred* cred) {
  auto e = channel_error(Code::ConnectFailed);
  if (cred == nullptr) {
    e.description = "could not tell who serves the provider channel " + path.string() +
                    ", so nothing was sent to it";
    return e;
  }
  e.user_info["uid"] = std::to_string(cred->uid);
  e.user_info["pid"] = std::to_string(cred->pid);
  e.description = "the provider channel " + path.string() + " is served by process " +
                  std::to_string(cred->pid) + " of user " + std::to_string(cred->uid) +
                  ", not by root or this user, so nothing was sent to it; end that process (kill " +
                  std::to_string(cred->pid) + ") and start the provider again";
  return e;
}

}  // namespace

tl::expected<std::unique_ptr<Client>, Error> Client::connect(const std::filesystem::path& path,
                                                             std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path) {
    return tl::unexpected(channel_error(Code::ConnectFailed));
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  auto fd = connect_socket(addr, Clock::now() + timeout);
  if (!fd) return tl::unexpected(fd.error());
  auto client = std::unique_ptr<Client>(new Client(*fd));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return tl::unexpected(impostor_error(path, nullptr));
  }
  if (cred.uid != 0 && cred.uid != ::geteuid()) return tl::unexpected(impostor_error(path, &cred));
  if (cred.pid > 0) client->server_pid_ = cred.pid;
  return client;
}

Client::~Client() {
  ::close(fd_);
}

void Client::fail_all_locked(const Error& error) {
  if (!broken_) broken_ = error;
  for (auto& [id, slot] : pending_) {
    if (!slot.result) slot.result = tl::unexpected(error);
  }
}

void Client::read_some(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
  if (ready <= 0) return;
  char buf[64 * 1024];
  ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  std::lock_guard lock(mutex_);
  if (n <= 0) return fail_all_locked(channel_error(Code::Closed));
  in_.append(buf, static_cast<std::size_t>(n));
  std::size_t at = 0;
  while (in_.size() - at >= kHeaderSize) {
    auto h = read_header(in_.data() + at);
    if (h.length > kMaxReplyPayload) {
      // Nothing after an oversized length can be trusted to be a frame boundary.
      ::shutdown(fd_, SHUT_RDWR);
      in_.clear();
      return fail_all_locked(channel_error(Code::TooLarge));
    }
    if (in_.size() - at - kHeaderSize < h.length) break;
    Frame f{h.kind, h.id, in_.substr(at + kHeaderSize, h.length)};
    at += kHeaderSize + h.length;
    if (f.id == kEventId && f.kind == kErrorKind) {
      // The provider refused the connection and closes it: its reason ends every call.
      auto e = decode_error(f.payload);
      in_.clear();
      return fail_all_locked(e ? *e : e.error());
    }
    if (f.id == kEventId) {
      events_.push_back(std::move(f));
      continue;
    }
    auto it = pending_.find(f.id);
    if (it == pending_.end() || it->second.result) continue;  // a reply nobody waits for
    if (f.kind == kErrorKind) {
      auto e = decode_error(f.payload);
      it->second.result = tl::unexpected(e ? *e : e.error());
    } else {
      it->second.result = std::move(f);
    }
  }
  in_.erase(0, at);
}

template <typename Ready>
tl::expected<Frame, Error> Client::wait(std::chrono::milliseconds timeout, Ready ready) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (auto r = ready()) return std::move(*r);
    if (broken_) return tl::unexpected(*broken_);
    if (Clock::now() >= deadline) return tl::unexpected(channel_error(Code::TimedOut));
    if (reading_) {
      cv_.wait_until(lock, deadline);
      continue;
    }
    reading_ = true;
    lock.unlock();
    read_some(deadline);
    lock.lock();
    reading_ = false;
    cv_.notify_all();
  }
}

tl::expected<Frame, Error> Client::call(std::uint8_t kind, std::string_view payload,
                                        std::chrono::milliseconds timeout) {
  if (payload.size() > kMaxRequestPayload) return tl::unexpected(channel_error(Code::TooLarge));
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (broken_) return tl::unexpected(*broken_);
    id = next_id_++;
    pending_[id];
  }
  auto frame = encode_frame(kind, id, payload);
  const auto deadline = Clock::now() + timeout;
  if (auto refused = send_frame(frame, deadline)) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    return tl::unexpected(*refused);
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  auto result = wait(std::max(left, std::chrono::milliseconds(0)),
                     [&]() -> std::optional<tl::expected<Frame, Error>> {
                       auto& slot = pending_[id];
                       if (!slot.result) return std::nullopt;
                       return std::move(*slot.result);
                     });
  std::lock_guard lock(mutex_);
  pending_.erase(id);
  return result;
}

// The limit covers the send too: a provider that reads nothing fills the socket's buffer, and a
// sender that waited for room without a limit would never reach its reply's wait. A frame cut
// short leaves the stream without a boundary, so the channel is closed for every caller.
std::optional<Error> Client::send_frame(const std::string& frame, Clock::time_point deadline) {
  std::lock_guard lock(write_mutex_);
  std::size_t at = 0;
  while (at < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The provider closed: what it said before it did (a refusal) or its end is for the read
    // side to tell, so the call waits for its reply as any other.
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      ::shutdown(fd_, SHUT_WR);
      return std::nullopt;
    }
    std::optional<Error> failure;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left > 0) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) >= 0 || errno == EINTR) continue;
      }
      failure = channel_error(Code::TimedOut);
    } else {
      failure = channel_error(Code::Closed);
    }
    if (at == 0 && failure->code == static_cast<std::int64_t>(Code::TimedOut)) return failure;
    ::shutdown(fd_, SHUT_RDWR);
    std::lock_guard state(mutex_);
    fail_all_locked(*failure);
    cv_.notify_all();
    return failure;
  }
  return std::nullopt;
}

void Client::shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  fail_all_locked(channel_error(Code::Closed));
  cv_.notify_all();
}

tl::expected<Frame, Error> Client::next_event(std::chrono::milliseconds timeout) {
  return wait(timeout, [&]() -> std::optional<tl::expected<Frame, Error>> {
    if (events_.empty()) return std::nullopt;
    auto f = std::move(events_.front());
    events_.pop_front();
    return f;
  });
}

}  // namespace orvane::host::ipc
