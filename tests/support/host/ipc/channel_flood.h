// Another local user on a provider channel. The forked children below copy a threaded test
// process, where a lock another thread held at the fork (the allocator's, say) is never released:
// their bodies make plain system calls on what the parent prepared, and a call through the
// channel's client runs in a program of its own (`call_as`).
//
// Flooding: a forked child that becomes `uid` (with the
// channel's group `gid`, as a member of it) and opens `count` connections. Idle, it then only
// keeps them; busy, it sends a frame of `kind` on each every few milliseconds, reads what comes
// back, and opens a new connection in place of every one the server closes. It ticks once when
// its first connections are made, and lives until the returned child is destroyed. Needs root.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "host/ipc/client.h"
#include "host/ipc/frame.h"
#include "tests/support/child_process.h"

namespace orvane::host::ipc::support {

// Becomes `uid` with the group `gid` in a forked child; false when that failed.
inline bool become(uid_t uid, gid_t gid) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    return false;
  }
  // A change of user clears the parent-death signal.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  return true;
}

inline ::support::Child flood_channel(const std::filesystem::path& path, uid_t uid, gid_t gid,
                                      std::size_t count, std::optional<std::uint8_t> kind) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const std::string frame = kind ? encode_frame(*kind, 1, "") : std::string();
  std::vector<int> fds(count, -1);
  return ::support::Child::fork_plain(
      [addr, uid, gid, kind, frame, fds](::support::Child::Progress& p) mutable {
        if (!become(uid, gid)) return 3;
        auto connect_one = [&addr] {
          int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
          }
          return fd;
        };
        for (auto& fd : fds) fd = connect_one();
        p.tick();
        if (!kind) {
          for (;;) ::pause();
        }
        char buf[4096];
        for (;;) {
          for (auto& fd : fds) {
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            }
            if (fd < 0 || n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
              if (fd >= 0) ::close(fd);
              fd = connect_one();
            }
            if (fd >= 0) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          ::usleep(100'000);
        }
      });
}

// Like flood_channel, but writing `frame` on each connection without pause, as fast as the
// channel takes it, and reading whatever comes back.
inline ::support::Child flood_frames(const std::filesystem::path& path, uid_t uid, gid_t gid,
                                     std::size_t count, std::string frame) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  struct Stream {
    int fd = -1;
    std::size_t at = 0;
  };
  std::vector<Stream> streams(count);
  return ::support::Child::fork_plain([addr, uid, gid, frame,
                                       streams](::support::Child::Progress& p) mutable {
    if (!become(uid, gid)) return 3;
    auto connect_one = [&addr] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
      }
      return fd;
    };
    for (auto& s : streams) s.fd = connect_one();
    p.tick();
    char buf[65536];
    for (;;) {
      bool moved = false;
      for (auto& s : streams) {
        if (s.fd < 0) {
          s = Stream{connect_one(), 0};
          if (s.fd < 0) continue;
        }
        ssize_t n;
        while ((n = ::recv(s.fd, buf, sizeof buf, 0)) > 0) moved = true;
        bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        n = ::send(s.fd, frame.data() + s.at, frame.size() - s.at, MSG_NOSIGNAL);
        if (n > 0) {
          s.at = (s.at + static_cast<std::size_t>(n)) % frame.size();
          moved = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          gone = true;
        }
        if (gone) {
          ::close(s.fd);
          s.fd = -1;
        }
      }
      if (!moved) ::usleep(1000);
    }
  });
}

// A process's resident memory, in bytes (0 when it cannot be read).
inline std::size_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

#ifdef ORVANE_TEST_CALL_AS
// One call of `kind` with `payload` on a new connection made as `uid` (group `gid`), by the
// channel's own client in a program of its own: the reply, or the error the client got. With
// `times`, the same call that many times one after another on that connection: the last reply,
// or the first error.
inline tl::expected<Frame, Error> call_as(const std::filesystem::path& path, uid_t uid, gid_t gid,
                                          std::uint8_t kind, std::string_view payload = {},
                                          std::chrono::seconds wait = std::chrono::seconds(30),
                                          unsigned times = 1) {
  auto failed = [](std::string why) {
    auto e = channel_error(Code::SetupFailed);
    e.description = "call_as: " + why;
    return tl::unexpected(e);
  };
  const int in = ::memfd_create("call-as-payload", MFD_CLOEXEC);
  if (in < 0) return failed("memfd_create");
  for (std::string_view left = payload; !left.empty();) {
    const auto n = ::write(in, left.data(), left.size());
    if (n <= 0) {
      ::close(in);
      return failed("cannot write the payload");
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in);
    return failed("pipe2");
  }
  auto child = ::support::Child::spawn(
      {ORVANE_TEST_CALL_AS, path.string(), std::to_string(uid), std::to_string(gid),
       std::to_string(kind), std::to_string(wait.count()), std::to_string(times)},
      [in, w = out[1]] {
        return ::dup2(in, 0) == 0 && ::lseek(0, 0, SEEK_SET) == 0 && ::dup2(w, 1) == 1;
      });
  ::close(in);
  ::close(out[1]);
  // The program's own wait ends the call; this one only keeps a stuck program from holding the
  // test.
  const auto deadline = std::chrono::steady_clock::now() + wait + std::chrono::seconds(30) +
                        std::chrono::milliseconds(100) * times;
  std::string said;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    const auto n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const auto status = child.wait(std::chrono::seconds(10));
  if (!status) child.kill();
  if (said.starts_with('R')) return Frame{kind, 1, said.substr(1)};
  if (said.starts_with('E')) {
    if (auto error = decode_error(std::string_view(said).substr(1))) return tl::unexpected(*error);
  }
  return failed("the caller's program ended " +
                (status ? "with status " + std::to_string(*status) : std::string("late")) +
                " without an answer: " + child.output());
}
#endif

// A channel served by another user: a forked child that becomes `uid` (and the group of that
// number), listens on `path` (mode 0666, so any client may connect), takes every connection and
// counts the bytes they send, until `bytes_read` stops it. Made once it listens; a test that
// ends early leaves it to the child's kill.
class ForeignServer {
 public:
  ForeignServer(const std::filesystem::path& path, uid_t uid) {
    if (::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(told_, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe for the foreign server");
    child_ = ::support::Child::fork_plain([this, path, uid](::support::Child::Progress& p) {
      ::close(stop_[1]);
      if (!become(uid, uid)) return 2;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 16) != 0) {
        return 3;
      }
      ::chmod(path.c_str(), 0666);
      p.tick();
      pollfd fds[64] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
      nfds_t used = 2;
      unsigned char count = 0;
      char buf[256];
      while (::poll(fds, used, 60000) > 0 && fds[0].revents == 0) {
        if (fds[1].revents & POLLIN) {
          const int peer = ::accept(fd, nullptr, nullptr);
          if (peer >= 0 && used < std::size(fds)) {
            fds[used++] = {peer, POLLIN, 0};
          } else if (peer >= 0) {
            ::close(peer);
          }
        }
        for (nfds_t i = 2; i < used; ++i) {
          if (fds[i].revents == 0) continue;
          const auto n = ::read(fds[i].fd, buf, sizeof buf);
          if (n > 0) count = static_cast<unsigned char>(std::min<long>(255, count + n));
          if (n <= 0) fds[i].fd = -1;
        }
      }
      return ::write(told_[1], &count, 1) == 1 ? 0 : 4;
    });
    ::close(stop_[0]);
    ::close(told_[1]);
    stop_[0] = told_[1] = -1;
    if (!child_->wait_ticks(1)) {
      close_all();
      throw std::runtime_error("the foreign server did not listen");
    }
  }
  ~ForeignServer() { close_all(); }
  ForeignServer(const ForeignServer&) = delete;
  ForeignServer& operator=(const ForeignServer&) = delete;

  pid_t pid() const { return child_->pid(); }
  // Stops the server and reaps it: the bytes it read (at most 255), or nullopt when it failed.
  std::optional<unsigned> bytes_read() {
    ::close(stop_[1]);
    stop_[1] = -1;
    unsigned char count = 0;
    const bool told = ::read(told_[0], &count, 1) == 1;
    if (child_->wait(std::chrono::seconds(30)) != 0 || !told) return std::nullopt;
    return count;
  }

 private:
  void close_all() {
    for (int* fd : {&stop_[0], &stop_[1], &told_[0], &told_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  int stop_[2] = {-1, -1};
  int told_[2] = {-1, -1};
  std::optional<::support::Child> child_;
};

}  // namespace orvane::host::ipc::support
