#include "core/profile/state_namespace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/profile/shared_registry.h"
#include "lib/files/files.h"

namespace orvane::profile {
namespace fs = std::filesystem;

std::string_view NamespaceError::text() const {
  return kind == Kind::Invalid ? texts::kStateBaseInvalid : texts::kStateBaseUnavailable;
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
  const fs::path canonical = fs::canonical(parent, ec);
  if (ec) return unavailable;
  if (!fs::is_directory(canonical, ec)) return invalid;
  fs::path path = canonical / name;
  const fs::path lock_path = fs::path(path.string() + ".lock");
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unavailable;
  auto process_lock = shared_process_lock(path);
  return std::shared_ptr<StateNamespace>(
      new StateNamespace(std::move(path), fd, std::move(process_lock)));
}

StateNamespace::StateNamespace(fs::path path, int fd, std::shared_ptr<std::mutex> process_lock)
    : path_(std::move(path)), fd_(fd), process_lock_(std::move(process_lock)) {}

StateNamespace::~StateNamespace() {
  ::close(fd_);
}

tl::expected<StateNamespace::Guard, NamespaceError> StateNamespace::lock() {
  std::unique_lock process(*process_lock_);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return tl::unexpected(NamespaceError{NamespaceError::Kind::Unavailable});
  }
  return Guard(std::move(process), fd_);
}

StateNamespace::Guard::Guard(std::unique_lock<std::mutex> process_lock, int fd)
    : process_lock_(std::move(process_lock)), fd_(fd) {}

StateNamespace::Guard::Guard(Guard&& other) noexcept
    : process_lock_(std::move(other.process_lock_)), fd_(std::exchange(other.fd_, -1)) {}

StateNamespace::Guard::~Guard() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

}  // namespace orvane::profile
