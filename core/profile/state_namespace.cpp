/*
 * Guards one state base path against other threads and other processes with two locks, always
 * taken in the same order: a mutex that the process shares per path, then an exclusive flock on
 * the file beside the path. Opening makes the path canonical, opens the lock file and fetches the
 * mutex; both lock calls then confirm that the locked file is still the one at its path before
 * handing out a Guard. The descriptor is swapped only under the mutex, and a Guard borrows it, so
 * the namespace object must outlive its guards.
 */
#include "core/profile/state_namespace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "core/profile/shared_registry.h"
#include "lib/files/files.h"

namespace orvane::profile {
namespace fs = std::filesystem;

std::string_view NamespaceError::text() const {
  return kind == Kind::Invalid ? texts::kStateBaseInvalid : texts::kStateBaseUnavailable;
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could start only overlong forms, and F5 upwards lies past U+10FFFF, so these get
    // no length. For E2 82 AC, cp starts at 2, becomes 0x82 and ends as 0x20AC.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone does not settle these cases: E0 80 80 decodes to 0, ED A0 80 to 0xD800
    // and F4 90 80 80 to 0x110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::shared_ptr<std::mutex> shared_process_lock(const fs::path& namespace_path) {
  static SharedRegistry<std::mutex> registry;
  return registry.get(namespace_path);
}

tl::expected<std::shared_ptr<StateNamespace>, NamespaceError> StateNamespace::open(
    const fs::path& state_base_path) {
  const auto invalid = tl::unexpected(NamespaceError{NamespaceError::Kind::Invalid});
  const auto unavailable = tl::unexpected(NamespaceError{NamespaceError::Kind::Unavailable});
  fs::path base = state_base_path;
  // Strips trailing separators, so "/srv/state/" becomes "/srv/state". The root has no relative
  // part, which ends the loop there and leaves an empty name to be refused below.
  while (!base.empty() && base.filename().empty() && base.has_relative_path()) {
    base = base.parent_path();
  }
  const fs::path name = base.filename();
  fs::path parent = base.parent_path();
  if (name.empty() || name == "." || name == ".." || parent.empty()) return invalid;
  if (parent.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return unavailable;
    parent = cwd / parent;
  }
  // Directories of the state base are created like every store directory: private, and an
  // existing directory keeps its mode.
  if (!files::create_directories(parent, 0700)) return unavailable;
  std::error_code ec;
  // Resolving links in the parent gives differently spelled paths one key, and so one mutex and
  // one lock file. The last component is kept as written and need not exist.
  const fs::path canonical = fs::canonical(parent, ec);
  if (ec) return unavailable;
  if (!fs::is_directory(canonical, ec)) return invalid;
  fs::path path = canonical / name;
  if (!is_utf8(path.native())) return invalid;
  const fs::path lock_path = fs::path(path.string() + ".lock");
  // A lock file only this user's processes can open: one another user could open, they could
  // hold for ever.
  const auto opened = files::open_private_lock_file(lock_path);
  if (!opened) return unavailable;
  const int fd = *opened;
  auto process_lock = shared_process_lock(path);
  return std::shared_ptr<StateNamespace>(
      new StateNamespace(std::move(path), fd, std::move(process_lock)));
}

StateNamespace::StateNamespace(fs::path path, int fd, std::shared_ptr<std::mutex> process_lock)
    : path_(std::move(path)), fd_(fd), process_lock_(std::move(process_lock)) {}

StateNamespace::~StateNamespace() {
  ::close(fd_);
}

bool StateNamespace::still_current() {
  const fs::path lock_path = fs::path(path_.string() + ".lock");
  // flock binds to the opened file, not to its name: a lock on a replaced file would not exclude a
  // process that opens the path now.
  if (files::still_at(fd_, lock_path)) return true;
  // Another process put a fresh file in place of one others could open: the lock is the new
  // file's from now on.
  ::flock(fd_, LOCK_UN);
  if (auto fresh = files::open_private_lock_file(lock_path)) {
    ::close(fd_);
    fd_ = *fresh;
  }
  return false;
}

tl::expected<StateNamespace::Guard, NamespaceError> StateNamespace::lock() {
  std::unique_lock process(*process_lock_);
  for (int round = 0; round < 8; ++round) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return tl::unexpected(NamespaceError{NamespaceError::Kind::Unavailable});
    }
    if (still_current()) return Guard(std::move(process), fd_);
  }
  return tl::unexpected(NamespaceError{NamespaceError::Kind::Unavailable});
}

tl::expected<StateNamespace::Guard, NamespaceLockError> StateNamespace::lock_bounded() {
  constexpr int kAttempts = 20;
  constexpr auto kPause = std::chrono::milliseconds(10);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPause);
    // Being local to the loop body, the mutex is released before the next pause. The 19 pauses add
    // up to about 190 ms of sleep at most.
    std::unique_lock process(*process_lock_, std::try_to_lock);
    if (!process.owns_lock()) continue;
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && still_current()) return Guard(std::move(process), fd_);
    if (rc != 0 && errno != EWOULDBLOCK) return tl::unexpected(NamespaceLockError::Failed);
  }
  return tl::unexpected(NamespaceLockError::StayedLocked);
}

StateNamespace::Guard::Guard(std::unique_lock<std::mutex> process_lock, int fd)
    : process_lock_(std::move(process_lock)), fd_(fd) {}

StateNamespace::Guard::Guard(Guard&& other) noexcept
    : process_lock_(std::move(other.process_lock_)), fd_(std::exchange(other.fd_, -1)) {}

// The file lock goes first, here, and the mutex follows with the members. In the other order,
// another thread could lock through the same descriptor and lose that lock to this unlock.
StateNamespace::Guard::~Guard() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

}  // namespace orvane::profile
