#include "core/mgmt_client/config/exact_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "lib/files/files.h"
#include "lib/secret/secret.h"

namespace orvane::mgmt_client::config {
namespace fs = std::filesystem;

namespace {

fs::path directory_of(const fs::path& file) {
  fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

tl::expected<std::optional<OpaqueConfig>, ConfigError> read_optional(const fs::path& path) {
  auto bytes = files::read_capped(path, kMaxConfigFileBytes);
  if (!bytes) {
    if (bytes.error().kind == files::Error::Kind::NotFound) return std::nullopt;
    return tl::unexpected(ConfigError::io(path, bytes.error().message()));
  }
  auto config = OpaqueConfig::from_snapshot_slice(*bytes);
  secret::wipe(bytes->data(), bytes->size());
  if (!config) return tl::unexpected(std::move(config.error()));
  return std::optional<OpaqueConfig>(std::move(*config));
}

bool is_plain_name(const fs::path& component) {
  return !component.empty() && component != "." && component != ".." &&
         !component.has_root_directory() && !component.has_root_name();
}

// Decodes one UTF-8 scalar at `s[i]`; an invalid byte yields U+FFFD and advances by one.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

bool is_letter_or_digit(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

}  // namespace

// Serialises writers of one directory across processes. The configuration file is replaced by
// rename, so its own inode cannot carry the lock, and a lock file beside it would be a stray
// file in a folder another program owns; the directory itself is stable. Inside the process the
// per-file locks already serialise writers, so the threads of this process share one hold of the
// directory lock: a thread with a transaction open on one file can open one on another file of
// the same directory without waiting on itself.
struct ExactFileTransaction::DirectoryLock {
  struct Shared {
    std::mutex mutex;
    int fd = -1;
    std::size_t holders = 0;
  };

  explicit DirectoryLock(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() {
    std::lock_guard guard(shared->mutex);
    if (--shared->holders == 0) {
      ::close(shared->fd);
      shared->fd = -1;
    }
  }

  static std::shared_ptr<Shared> shared_for(const fs::path& dir) {
    static std::mutex registry_mutex;
    static std::map<fs::path, std::weak_ptr<Shared>> registry;
    std::lock_guard guard(registry_mutex);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = registry[dir];
    auto shared = slot.lock();
    if (!shared) {
      shared = std::make_shared<Shared>();
      slot = shared;
    }
    return shared;
  }

  // A directory that another user may open (not this user's, or readable by its group or
  // others), that user may lock too, and hold for ever: its lock is then tried without blocking
  // for a bounded time, and the write goes on without it, as when it cannot be had at all.
  static bool lock_directory(int fd) {
    struct stat st {};
    const bool others_may_open = ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() ||
                                 (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      if (::flock(fd, others_may_open ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Best effort: without the directory (or its lock) the write proceeds and reports its own
  // error, as it would without this lock.
  static std::unique_ptr<DirectoryLock> acquire(const fs::path& file) {
    const fs::path dir = directory_of(file);
    if (!files::create_directories(dir, 0700)) return nullptr;
    std::error_code ec;
    const fs::path canonical = fs::canonical(dir, ec);
    if (ec) return nullptr;
    auto shared = shared_for(canonical);
    std::lock_guard guard(shared->mutex);
    if (shared->holders == 0) {
      const int fd = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return nullptr;
      if (!lock_directory(fd)) {
        ::close(fd);
        return nullptr;
      }
      shared->fd = fd;
    }
    ++shared->holders;
    return std::make_unique<DirectoryLock>(std::move(shared));
  }

  std::shared_ptr<Shared> shared;
};

fs::path lexical_path(const fs::path& path) {
  std::vector<fs::path> kept;
  for (const auto& component : path) {
    if (component.empty() || component == ".") continue;
    if (component == ".." && !kept.empty() && is_plain_name(kept.back())) {
      kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  fs::path out;
  for (const auto& component : kept) out /= component;
  return out;
}

fs::path transaction_key(const fs::path& path) {
  fs::path absolute = path;
  if (path.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) absolute = cwd / path;
  }
  std::vector<fs::path> parts;
  for (const auto& component : absolute) {
    if (!component.empty()) parts.push_back(component);
  }
  std::vector<fs::path> stripped;
  while (!parts.empty()) {
    fs::path probe;
    for (const auto& part : parts) probe /= part;
    std::error_code ec;
    fs::path resolved = fs::canonical(probe, ec);
    if (!ec) {
      for (auto it = stripped.rbegin(); it != stripped.rend(); ++it) resolved /= *it;
      return lexical_path(resolved);
    }
    if (parts.size() == 1 && !is_plain_name(parts.back()) && parts.back() != "." &&
        parts.back() != "..") {
      break;
    }
    stripped.push_back(parts.back());
    parts.pop_back();
  }
  return lexical_path(absolute);
}

ExactFile ExactFile::open(fs::path path) {
  fs::path key = config::transaction_key(path);
  return ExactFile(std::move(path), std::move(key));
}

fs::path ExactFile::transaction_key() const {
  return config::transaction_key(path_);
}

tl::expected<std::optional<OpaqueConfig>, ConfigError> ExactFile::read() const {
  return read_optional(path_);
}

ExactFileTransaction ExactFile::transaction() const {
  // In-process first, then across processes: a thread never waits on the directory lock while
  // another thread of this process holds the same file's transaction.
  auto guard = files::lock_path(key_);
  auto directory_lock = ExactFileTransaction::DirectoryLock::acquire(path_);
  return ExactFileTransaction(path_, std::move(guard), std::move(directory_lock));
}

ExactFileTransaction::ExactFileTransaction(fs::path path, std::unique_lock<std::mutex> guard,
                                           std::unique_ptr<DirectoryLock> directory_lock)
    : path_(std::move(path)),
      guard_(std::move(guard)),
      directory_lock_(std::move(directory_lock)) {}

ExactFileTransaction::ExactFileTransaction(ExactFileTransaction&&) noexcept = default;
ExactFileTransaction& ExactFileTransaction::operator=(ExactFileTransaction&&) noexcept = default;
ExactFileTransaction::~ExactFileTransaction() {
  end();
}

void ExactFileTransaction::end() {
  directory_lock_.reset();
  if (guard_.owns_lock()) guard_.unlock();
}

tl::expected<std::optional<OpaqueConfig>, ConfigError> ExactFileTransaction::read() const {
  return read_optional(path_);
}

tl::expected<void, ConfigError> ExactFileTransaction::write(const OpaqueConfig& config) {
  auto newest = read_optional(path_);
  if (!newest) return tl::unexpected(std::move(newest.error()));
  const OpaqueConfig merged = config.merged_over(newest->has_value() ? &**newest : nullptr);
  auto bytes = merged.to_vec();
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  auto written = write_bytes_atomically(path_, *bytes);
  secret::wipe(bytes->data(), bytes->size());
  return written;
}

tl::expected<void, ConfigError> ExactFileTransaction::write_bytes(std::string_view bytes) {
  return write_bytes_atomically(path_, bytes);
}

tl::expected<void, ConfigError> write_bytes_atomically(const fs::path& path,
                                                       std::string_view bytes) {
  const fs::path dir = directory_of(path);
  if (auto created = files::create_directories(dir, 0700); !created) {
    return tl::unexpected(ConfigError::io(dir, created.error().message()));
  }
  if (auto written = files::write_atomic(path, bytes, 0600); !written) {
    return tl::unexpected(ConfigError::io(path, written.error().message()));
  }
  return {};
}

int sync_parent_directory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

tl::expected<void, ConfigError> repair_parent_directory_durability(const fs::path& file) {
  const fs::path dir = directory_of(file);
  if (const int err = sync_parent_directory(dir); err != 0) {
    return tl::unexpected(ConfigError::io(dir, system_error_text(err)));
  }
  return {};
}

namespace {
bool is_name_character(char32_t cp) {
  return cp == U'-' || cp == U'_' || (cp != 0xFFFD && is_letter_or_digit(cp));
}
}  // namespace

bool only_name_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_name_character(next_scalar(text, i))) return false;
  }
  return true;
}

tl::expected<std::string, ConfigError> sanitized_username(std::string_view username) {
  std::string out;
  for (std::size_t i = 0; i < username.size();) {
    const std::size_t start = i;
    if (is_name_character(next_scalar(username, i))) out.append(username.substr(start, i - start));
  }
  if (out.empty()) return tl::unexpected(ConfigError::invalid_name("profile username"));
  return out;
}

}  // namespace orvane::mgmt_client::config
