#include "host/ipc/process_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "lib/files/owned_folder.h"

namespace orvane::host::ipc {

namespace {

Error setup_error(std::string_view step, int err) {
  auto e = channel_error(Code::SetupFailed);
  e.user_info["step"] = std::string(step);
  e.user_info["errno"] = std::to_string(err);
  return e;
}

struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<pid_t> read_holder(int fd) {
  char buf[32] = {};
  auto n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  // Decimal digits and a newline, nothing else: the file may be half written or not ours.
  long long value = 0;
  ssize_t i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9' && i < 10; ++i)
    value = value * 10 + (buf[i] - '0');
  if (i == 0 || i >= n || buf[i] != '\n' || value <= 0 || value > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(value);
}

bool names_live_process(std::optional<pid_t> pid) {
  return pid && (::kill(*pid, 0) == 0 || errno == EPERM);
}

// Puts a fresh, empty file of this user's (0600) at `path`, in place of what is there.
bool replace_file(const std::filesystem::path& path) {
  auto fresh = path;
  fresh += ".new-" + std::to_string(::getpid());
  ::unlink(fresh.c_str());
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  return true;
}

}  // namespace

tl::expected<std::unique_ptr<ProcessLock>, Error> ProcessLock::take(
    const std::filesystem::path& path) {
  // A lock held by no live process named in its file is held for a moment by another taker or
  // a sweep of free files (which names no one): it is waited for, this long at most.
  const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // A few rounds: each ends with a file replaced or found removed under us, never twice alike.
  for (int round = 0; round < 8; ++round) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return tl::unexpected(setup_error("lock", errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int err = S_ISREG(st.st_mode) ? errno : EEXIST;
      ::close(fd);
      return tl::unexpected(setup_error("lock", err));
    }
    // Someone else's file, or one others could have opened: whatever they hold of it, the
    // lock goes to a file they never had.
    if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0 || st.st_nlink != 1) {
      ::close(fd);
      if (!replace_file(path)) return tl::unexpected(setup_error("lock", errno));
      continue;
    }
    auto want = whole_file(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &want) != 0) {
      int err = errno;
      if (err != EAGAIN && err != EACCES) {
        ::close(fd);
        return tl::unexpected(setup_error("lock", err));
      }
      auto seen = whole_file(F_WRLCK);
      const bool probed = ::fcntl(fd, F_OFD_GETLK, &seen) == 0;
      if (probed && seen.l_type == F_WRLCK) {
        const auto holder = read_holder(fd);
        if (!names_live_process(holder) && std::chrono::steady_clock::now() < wait_until) {
          ::close(fd);
          ::poll(nullptr, 0, 5);
          --round;
          continue;
        }
        auto e = channel_error(Code::AlreadyServed);
        if (holder) e.user_info["pid"] = std::to_string(*holder);
        ::close(fd);
        return tl::unexpected(e);
      }
      ::close(fd);
      // Only read locks: held by no provider.
      if (probed && seen.l_type == F_RDLCK && !replace_file(path)) {
        return tl::unexpected(setup_error("lock", errno));
      }
      continue;
    }
    // A holder that ended may have removed the file after this one opened it.
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0 || !same_file(now, st)) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      int err = errno;
      ::close(fd);
      return tl::unexpected(setup_error("lock", err));
    }
    return std::unique_ptr<ProcessLock>(new ProcessLock(fd, path));
  }
  return tl::unexpected(setup_error("lock", EAGAIN));
}

tl::expected<std::unique_ptr<ProcessLock>, Error> ProcessLock::take_existing(
    const std::filesystem::path& path) {
  for (int round = 0; round < 8; ++round) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) return std::unique_ptr<ProcessLock>();
      return tl::unexpected(setup_error("lock", errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int err = S_ISREG(st.st_mode) ? errno : EEXIST;
      ::close(fd);
      return tl::unexpected(setup_error("lock", err));
    }
    auto want = whole_file(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &want) != 0) {
      int err = errno;
      auto seen = whole_file(F_WRLCK);
      Error e = setup_error("lock", err);
      if ((err == EAGAIN || err == EACCES) && ::fcntl(fd, F_OFD_GETLK, &seen) == 0) {
        if (seen.l_type == F_WRLCK) {
          e = channel_error(Code::AlreadyServed);
          if (auto holder = read_holder(fd)) e.user_info["pid"] = std::to_string(*holder);
        } else if (seen.l_type == F_UNLCK) {
          ::close(fd);  // let go meanwhile
          continue;
        }
      }
      ::close(fd);
      return tl::unexpected(e);
    }
    // A holder that ended may have removed the file after this one opened it.
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0 || !same_file(now, st)) {
      ::close(fd);
      continue;
    }
    std::unique_ptr<ProcessLock> lock(new ProcessLock(fd, path));
    // Only a holder's own small file is written: one others could open, or a link to another
    // file, keeps its text.
    char old[32];
    if (st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0 && st.st_nlink == 1 &&
        st.st_size >= 0 && static_cast<std::size_t>(st.st_size) <= sizeof old &&
        ::pread(fd, old, static_cast<std::size_t>(st.st_size), 0) == st.st_size) {
      lock->restore_.emplace(old, static_cast<std::size_t>(st.st_size));
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) != 0 ||
          ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        // Held all the same; the text it had goes back at once.
        if (::ftruncate(fd, 0) == 0) {
          (void)::pwrite(fd, lock->restore_->data(), lock->restore_->size(), 0);
        }
        lock->restore_.reset();
      }
    }
    return lock;
  }
  return tl::unexpected(setup_error("lock", EAGAIN));
}

ProcessLock::~ProcessLock() {
  // Let go as found: the pid of the holder before, not of a process about to end.
  if (restore_ && ::ftruncate(fd_, 0) == 0) {
    (void)::pwrite(fd_, restore_->data(), restore_->size(), 0);
  }
  ::close(fd_);
}

void ProcessLock::remove_file() {
  struct stat mine {};
  struct stat there {};
  if (::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &there) == 0 && same_file(mine, there))
    ::unlink(path_.c_str());
}

LockState probe_lock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return {errno == ENOENT ? LockState::Holder::none : LockState::Holder::unknown, std::nullopt};
  }
  LockState out;
  auto seen = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &seen) != 0) {
    out.holder = LockState::Holder::unknown;
  } else if (seen.l_type == F_WRLCK) {
    out.holder = LockState::Holder::held;
    out.pid = read_holder(fd);
  }
  ::close(fd);
  return out;
}

std::optional<pid_t> lock_holder(const std::filesystem::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto pid = read_holder(fd);
  ::close(fd);
  return pid;
}

namespace {

Error folder_error(const std::filesystem::path& folder, int err) {
  auto e = setup_error("folder", err);
  e.user_info["folder"] = folder.string();
  return e;
}

// Removes the lock files of holders that ended without removing theirs (killed outright): a file
// whose lock can be taken is free, and is removed while it is held. Bounded per call.
void sweep_free(const std::filesystem::path& folder, const std::filesystem::path& own) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  int seen = 0;
  while (auto* entry = ::readdir(dir)) {
    if (++seen > 4096) break;
    std::string_view name = entry->d_name;
    if (!name.starts_with("net-") || !name.ends_with(".lock")) continue;
    const auto path = folder / std::string(name);
    if (path == own) continue;
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    auto want = whole_file(F_WRLCK);
    struct stat held {};
    struct stat there {};
    if (::fcntl(fd, F_OFD_SETLK, &want) == 0 && ::fstat(fd, &held) == 0 &&
        ::stat(path.c_str(), &there) == 0 && same_file(held, there)) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

tl::expected<std::unique_ptr<ProcessLock>, Error> take_namespace_lock(
    const std::filesystem::path& folder) {
  struct stat ns {};
  if (::stat("/proc/thread-self/ns/net", &ns) != 0) {
    return tl::unexpected(setup_error("netns", errno));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::unexpected(folder_error(folder, errno));
  }
  // Whoever may write the folder may replace the lock files in it.
  if (const auto fault = files::owned_folder_fault(folder)) {
    const bool unreadable = fault->kind == files::FolderFault::Kind::unreadable;
    return tl::unexpected(folder_error(folder, unreadable ? fault->err : EPERM));
  }
  const auto path =
      folder / ("net-" + std::to_string(ns.st_dev) + "-" + std::to_string(ns.st_ino) + ".lock");
  auto taken = ProcessLock::take(path);
  if (taken) sweep_free(folder, path);
  return taken;
}

}  // namespace orvane::host::ipc
