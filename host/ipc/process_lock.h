// The locks that make a provider the only one: on its channel (a file beside the socket) and on
// its network namespace (a file named by the namespace's identity, in a folder of root's). Each is
// an open-file-description write lock on a file only its owner may open (0600), with the
// holder's process id in it as decimal text and a newline, held for the life of the object (and
// so, kept, of the process). A write lock needs the file open for writing, so no other user can
// hold one; others learn who holds it without taking it (`probe_lock`), or from the holder itself
// (the channel's peer credentials).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "host/ipc/frame.h"

namespace orvane::host::ipc {

class ProcessLock {
 public:
  // AlreadyServed (user-info "pid": the holder, when it could be read) while another holds it.
  // A lock whose file names no live process is waited for a moment (3 s at most) first: a sweep
  // of free lock files, or a taker that has not written its pid yet, holds it only that long.
  // A file at the path that is not this user's own 0600 file, or that only a reader holds, was
  // not made by a holder: it is replaced, so a descriptor someone kept of it holds nothing.
  static tl::expected<std::unique_ptr<ProcessLock>, Error> take(const std::filesystem::path& path);
  // The lock of a file a holder made before, taken for a moment by a process that is not its
  // usual holder (a clean-up between two holders): nothing is made or replaced, and a missing
  // file gives a null lock. AlreadyServed (user-info "pid") while another holds it. A file as a
  // holder makes it names this process while the lock is held and gets its text back when the
  // lock is let go; any other file is held as it stands, unwritten.
  static tl::expected<std::unique_ptr<ProcessLock>, Error> take_existing(
      const std::filesystem::path& path);
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Removes the file while the lock is held, for a process about to end; a taker that opened it
  // before finds it gone once it has the lock, and takes a new one.
  void remove_file();

 private:
  ProcessLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
  // What the file said before this process wrote its pid in it (`take_existing`).
  std::optional<std::string> restore_;
};

struct LockState {
  // `unknown`: the file exists but this user may not open it.
  enum class Holder { none, held, unknown };
  Holder holder = Holder::none;
  // The holder's pid, when the file names one.
  std::optional<pid_t> pid;
};

// Whether a process holds the lock at `path`, looked at without taking it.
LockState probe_lock(const std::filesystem::path& path);

// The process id written in a lock file, when it holds one.
std::optional<pid_t> lock_holder(const std::filesystem::path& lock_path);

// Where the namespace locks live: one folder for every provider of the machine, whatever its
// roots or channel, since what a provider changes (its routing rule, the resolver file) belongs
// to the network namespace.
inline constexpr std::string_view kNamespaceLockFolder = "/run/orvane-netns";

// The lock of the calling thread's network namespace: "net-<dev>-<inode>.lock" in `folder`,
// made 0700 when missing. SetupFailed with step "folder" (and user-info "folder", "errno") when
// the folder cannot be made or opened, or when it is not this user's or others may write it; with
// the lock taken, files left by holders that ended without removing theirs are removed.
tl::expected<std::unique_ptr<ProcessLock>, Error> take_namespace_lock(
    const std::filesystem::path& folder);

}  // namespace orvane::host::ipc
