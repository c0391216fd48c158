#include "lib/files/files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "lib/files/fd.h"

namespace files {
namespace {

namespace fs = std::filesystem;

Error from_errno(int e) {
  switch (e) {
    case ENOENT:
      return {Error::Kind::NotFound, e};
    case EACCES:
    case EPERM:
      return {Error::Kind::PermissionDenied, e};
    case ELOOP:
      return {Error::Kind::NotRegularFile, e};
    default:
      return {Error::Kind::Io, e};
  }
}

tl::unexpected<Error> fail(int e) {
  return tl::unexpected(from_errno(e));
}

int write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int fsync_dir(const fs::path& dir) {
  Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return errno;
  if (::fsync(d.get()) != 0) return errno;
  return 0;
}

std::string temp_name(const fs::path& target) {
  std::uint8_t rnd[8];
  randombytes_buf(rnd, sizeof rnd);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string suffix;
  for (auto b : rnd) {
    suffix.push_back(kDigits[b >> 4]);
    suffix.push_back(kDigits[b & 15]);
  }
  return "." + target.filename().string() + ".tmp-" + suffix;
}

fs::path canonical_key(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path parent = fs::weakly_canonical(absolute.parent_path(), ec);
  if (ec) parent = absolute.parent_path().lexically_normal();
  return parent / absolute.filename();
}

}  // namespace

std::string Error::message() const {
  std::string text;
  switch (kind) {
    case Kind::NotFound:
      text = "file not found";
      break;
    case Kind::NotRegularFile:
      text = "not a regular file";
      break;
    case Kind::TooLarge:
      text = "file too large";
      break;
    case Kind::PermissionDenied:
      text = "permission denied";
      break;
    case Kind::Io:
      text = "i/o error";
      break;
  }
  if (sys_errno != 0) {
    const char* name = strerrorname_np(sys_errno);
    text += " (";
    text += name != nullptr ? name : std::to_string(sys_errno);
    text += ")";
  }
  return text;
}

namespace {

tl::expected<void, Error> replace_file(const fs::path& target,
                                       std::span<const std::uint8_t> content, mode_t mode,
                                       std::optional<gid_t> group, bool durable) {
  const fs::path dir = target.parent_path();
  const fs::path temp = dir / temp_name(target);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(errno);
  // The group first: a change of owner may clear mode bits, and the file takes its mode with the
  // group that is to read it. The umask may have narrowed the mode; the caller's mode is what
  // the file must have.
  int err = group && ::fchown(fd.get(), static_cast<uid_t>(-1), *group) != 0 ? errno : 0;
  if (err == 0 && ::fchmod(fd.get(), mode) != 0) err = errno;
  if (err == 0) err = write_all(fd.get(), content.data(), content.size());
  if (err == 0 && durable && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0) err = fd.close();
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(err);
  }
  if (!durable) return {};
  if (int e = fsync_dir(dir); e != 0) return fail(e);
  return {};
}

std::span<const std::uint8_t> bytes_of(std::string_view content) {
  return {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()};
}

}  // namespace

tl::expected<void, Error> write_atomic(const fs::path& target,
                                       std::span<const std::uint8_t> content, mode_t mode,
                                       std::optional<gid_t> group) {
  return replace_file(target, content, mode, group, true);
}

tl::expected<void, Error> replace_atomic(const fs::path& target, std::string_view content,
                                         mode_t mode) {
  return replace_file(target, bytes_of(content), mode, std::nullopt, false);
}

tl::expected<void, Error> write_atomic(const fs::path& target, std::string_view content,
                                       mode_t mode, std::optional<gid_t> group) {
  return write_atomic(target, bytes_of(content), mode, group);
}

tl::expected<std::string, Error> read_capped(const fs::path& path, std::size_t max_bytes) {
  // O_NONBLOCK so that opening a fifo cannot hang before fstat refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return tl::unexpected(Error{Error::Kind::NotRegularFile, 0});
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return tl::unexpected(Error{Error::Kind::TooLarge, 0});
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // Read one byte past the cap so a file that grew after fstat is still refused.
  for (;;) {
    if (got == out.size()) {
      if (out.size() > max_bytes) return tl::unexpected(Error{Error::Kind::TooLarge, 0});
      out.resize(std::min(max_bytes + 1, out.size() + 4096));
      if (got == out.size()) break;
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return tl::unexpected(Error{Error::Kind::TooLarge, 0});
  out.resize(got);
  return out;
}

tl::expected<void, Error> create_directories(const fs::path& dir, mode_t mode) {
  fs::path current;
  for (const auto& part : dir.lexically_normal()) {
    current /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(current.c_str(), mode) == 0) {
      // Created here, so it gets the caller's mode whatever the umask.
      if (::chmod(current.c_str(), mode) != 0) return fail(errno);
      continue;
    }
    if (errno != EEXIST) return fail(errno);
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) return tl::unexpected(Error{Error::Kind::NotRegularFile, ENOTDIR});
  }
  return {};
}

std::mutex& path_mutex(const fs::path& path) {
  static std::mutex registry_mutex;
  // Entries are never erased: a handful of store files per process, and a stable mutex per path
  // is what makes the lock meaningful.
  static std::map<fs::path, std::unique_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[canonical_key(path)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

namespace {

// Puts a fresh, empty file of this user's (0600) at `path` by rename, in place of what is there.
int replace_with_fresh(const fs::path& path) {
  const fs::path fresh = path.parent_path() / temp_name(path);
  Fd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno;
  int err = ::fchmod(fd.get(), 0600) != 0 ? errno : fd.close();
  if (err == 0 && ::rename(fresh.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(fresh.c_str());
  return err;
}

}  // namespace

tl::expected<int, Error> open_private_lock_file(const fs::path& path) {
  // Each round either returns or replaces a file another process may have; a few are enough
  // unless someone keeps planting files, which is refused rather than chased for ever.
  for (int round = 0; round < 8; ++round) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return tl::unexpected(Error{Error::Kind::NotRegularFile, 0});
    // A file of this user's that others could open is replaced too, not narrowed: a chmod
    // leaves open whatever another user opened before it, and their lock would hold every taker.
    if (st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 0077) == 0) {
      return fd.release();
    }
    if (int err = replace_with_fresh(path); err != 0) return fail(err);
  }
  return fail(EAGAIN);
}

bool still_at(int fd, const fs::path& path) {
  struct stat held {};
  struct stat there {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 &&
         held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

namespace {
tl::expected<int, Error> open_and_lock(const fs::path& path, FileLock::Mode mode, bool blocking) {
  int op = mode == FileLock::Mode::Exclusive ? LOCK_EX : LOCK_SH;
  if (!blocking) op |= LOCK_NB;
  // Another taker may replace the file between this open and the lock (it found one others
  // could open): the lock then holds a file no one else takes, and is taken again.
  for (int round = 0; round < 8; ++round) {
    auto opened = open_private_lock_file(path);
    if (!opened) return tl::unexpected(opened.error());
    Fd fd(*opened);
    while (::flock(fd.get(), op) != 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (still_at(fd.get(), path)) return fd.release();
  }
  return fail(EAGAIN);
}
}  // namespace

tl::expected<FileLock, Error> FileLock::acquire(const fs::path& path, Mode mode) {
  auto fd = open_and_lock(path, mode, true);
  if (!fd) return tl::unexpected(fd.error());
  return FileLock(*fd);
}

tl::expected<FileLock, Error> FileLock::try_acquire(const fs::path& path, Mode mode) {
  auto fd = open_and_lock(path, mode, false);
  if (!fd) return tl::unexpected(fd.error());
  return FileLock(*fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

}  // namespace files
