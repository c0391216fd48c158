// File primitives every store uses: atomic replacement, capped reads that refuse links and
// special files, per-path locks inside the process and advisory locks across processes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace files {

struct Error {
  enum class Kind {
    NotFound,
    NotRegularFile,  // a symlink, directory, device, socket or fifo where a file was expected
    TooLarge,        // larger than the caller's cap
    PermissionDenied,
    Io,  // any other system error; `sys_errno` says which
  };
  Kind kind;
  int sys_errno = 0;

  // Fixed English text with the errno name; never a path or content.
  std::string message() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// Replaces `target` with `content` atomically: a temporary file beside it created with
// O_CREAT|O_EXCL|O_NOFOLLOW and `mode`, given `group` when one is named (fchown, then fchmod, so
// the file never has its mode with another group), a full write, fsync, rename over the target,
// fsync of the directory. On failure the old content is intact and the temporary file is gone.
tl::expected<void, Error> write_atomic(const std::filesystem::path& target,
                                       std::span<const std::uint8_t> content, mode_t mode = 0600,
                                       std::optional<gid_t> group = std::nullopt);
tl::expected<void, Error> write_atomic(const std::filesystem::path& target,
                                       std::string_view content, mode_t mode = 0600,
                                       std::optional<gid_t> group = std::nullopt);

// As write_atomic without either fsync: readers see the old content or the new, never a mix, but a
// crash may lose the change. For files that need not outlive the machine's run (under /run).
tl::expected<void, Error> replace_atomic(const std::filesystem::path& target,
                                         std::string_view content, mode_t mode);

// Reads a regular file of at most `max_bytes`; a symlink or special file is NotRegularFile.
tl::expected<std::string, Error> read_capped(const std::filesystem::path& path,
                                             std::size_t max_bytes);

// Creates `dir` and any missing parents with `mode`; never changes the mode of a directory that
// already exists.
tl::expected<void, Error> create_directories(const std::filesystem::path& dir, mode_t mode = 0700);

// One mutex per file inside this process, keyed by the canonical path (the parent directory is
// canonicalised, so a target that does not exist yet still maps to one key).
std::mutex& path_mutex(const std::filesystem::path& path);
inline std::unique_lock<std::mutex> lock_path(const std::filesystem::path& path) {
  return std::unique_lock<std::mutex>(path_mutex(path));
}

// Opens (creating it 0600) the lock file `path` so that no other user's process can open it:
// whoever has a descriptor of a lock file may hold its lock for ever. A file of another owner's
// (or with a second link, or one of this user's open to others) is replaced by a fresh one first,
// so what others hold is a file no one locks any more. Anything but a regular file is refused. The
// descriptor (O_RDWR, close-on-exec) is the caller's.
tl::expected<int, Error> open_private_lock_file(const std::filesystem::path& path);

// True while `fd` is still the file at `path`: a lock taken on a file that was replaced meanwhile
// serialises nothing, and is taken again on the file now there.
bool still_at(int fd, const std::filesystem::path& path);

// An advisory lock (flock) on an open lock file, released on destruction. The file is opened as
// open_private_lock_file opens it, so only this user's processes can take its lock.
class FileLock {
 public:
  enum class Mode { Shared, Exclusive };
  // Opens (creating with 0600) `path` and blocks until the lock is held.
  static tl::expected<FileLock, Error> acquire(const std::filesystem::path& path, Mode mode);
  // As acquire, but fails at once with Io (EWOULDBLOCK) when another holder has the lock.
  static tl::expected<FileLock, Error> try_acquire(const std::filesystem::path& path, Mode mode);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace files
