// Another local user flooding a provider channel: a forked child that becomes `uid` (with the
// channel's group `gid`, as a member of it) and opens `count` connections. Idle, it then only
// keeps them; busy, it sends a frame of `kind` on each every few milliseconds, reads what comes
// back, and opens a new connection in place of every one the server closes. It ticks once when
// its first connections are made, and lives until the returned child is destroyed. Needs root.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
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
  return ::support::Child::fork([path, uid, gid, count, kind](::support::Child::Progress& p) {
    if (!become(uid, gid)) return 3;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    auto connect_one = [&addr] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
      }
      return fd;
    };
    std::vector<int> fds(count, -1);
    for (auto& fd : fds) fd = connect_one();
    p.tick();
    if (!kind) {
      for (;;) ::pause();
    }
    const std::string frame = encode_frame(*kind, 1, "");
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
  return ::support::Child::fork([path, uid, gid, count, frame](::support::Child::Progress& p) {
    if (!become(uid, gid)) return 3;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    auto connect_one = [&addr] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
      }
      return fd;
    };
    struct Stream {
      int fd = -1;
      std::size_t at = 0;
    };
    std::vector<Stream> streams(count);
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

// One call of `kind` with `payload` on a new connection made as `uid` (group `gid`), in a forked
// child: the reply, or the error the client got.
inline tl::expected<Frame, Error> call_as(const std::filesystem::path& path, uid_t uid, gid_t gid,
                                          std::uint8_t kind, std::string_view payload = {},
                                          std::chrono::seconds wait = std::chrono::seconds(30)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(channel_error(Code::SetupFailed));
  auto child = ::support::Child::fork([&](::support::Child::Progress&) {
    ::close(fds[0]);
    if (!become(uid, gid)) return 3;
    auto client = Client::connect(path);
    // 'R' and the reply's payload, or 'E' and the error.
    std::string said = "E" + encode_error(channel_error(Code::ConnectFailed));
    if (client) {
      auto answer = (*client)->call(kind, std::string(payload), wait);
      said = answer ? "R" + answer->payload : "E" + encode_error(answer.error());
    }
    return ::write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 4;
  });
  ::close(fds[1]);
  std::string said;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  child.wait(wait + std::chrono::seconds(30));
  if (!said.empty() && said[0] == 'R') return Frame{kind, 1, said.substr(1)};
  if (said.empty()) return tl::unexpected(channel_error(Code::ConnectFailed));
  auto error = decode_error(std::string_view(said).substr(1));
  if (!error) return tl::unexpected(channel_error(Code::ConnectFailed));
  return tl::unexpected(*error);
}

// A channel served by another user: a forked child that becomes `uid` (and the group of that
// number), listens on `path` (mode 0666, so any client may connect), takes every connection and
// counts the bytes they send, until `bytes_read` stops it. Made once it listens; a test that
// ends early leaves it to the child's kill.
class ForeignServer {
 public:
  ForeignServer(const std::filesystem::path& path, uid_t uid) {
    if (::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(told_, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe for the foreign server");
    child_ = ::support::Child::fork([this, path, uid](::support::Child::Progress& p) {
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
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
      unsigned char count = 0;
      char buf[256];
      while (::poll(fds.data(), fds.size(), 60000) > 0 && fds[0].revents == 0) {
        if (fds[1].revents & POLLIN) {
          const int peer = ::accept(fd, nullptr, nullptr);
          if (peer >= 0) fds.push_back({peer, POLLIN, 0});
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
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
