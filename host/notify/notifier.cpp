#include "host/notify/notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <thread>

#include "host/storage/app_groups.h"
#include "lib/async/thread_name.h"
#include "lib/files/files.h"

namespace orvane::host::notify {

namespace {

bool valid_name(std::string_view name) {
  return storage::is_plain_group_id(name) && name.front() != '.';
}

std::uint64_t read_counter(int fd) {
  char buf[32] = {};
  auto n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  return std::strtoull(buf, nullptr, 10);
}

class InotifyObservation final : public Observation {
 public:
  InotifyObservation(int inotify, int stop, std::string name, std::function<void()> callback)
      : inotify_(inotify), stop_(stop), name_(std::move(name)), callback_(std::move(callback)) {
    thread_ = std::thread([this] { run(); });
  }
  ~InotifyObservation() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(inotify_);
    ::close(stop_);
  }

 private:
  void run() {
    ::async::set_thread_name("orvane-notify-observer");
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      auto n = ::read(inotify_, buf, sizeof buf);
      bool hit = false;
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + at);
        if (ev->len > 0 && name_ == ev->name) hit = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      if (hit) callback_();
    }
  }
  int inotify_;
  int stop_;
  std::string name_;
  std::function<void()> callback_;
  std::thread thread_;
};

}  // namespace

bool FileNotifier::post(std::string_view name) {
  if (!valid_name(name)) return false;
  // Observers of other users read the counters; only posters write them.
  if (!files::create_directories(dir_, 0755)) return false;
  // Posters are serialised by a lock file only this user's processes can open: a counter others
  // may read is one they could lock too, and a lock they held would stall every poster.
  auto lock = files::FileLock::acquire(dir_ / ".lock", files::FileLock::Mode::Exclusive);
  if (!lock) return false;
  const auto path = dir_ / std::string(name);
  std::uint64_t value = 0;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
    value = read_counter(fd);
    ::close(fd);
  }
  // The counter stops at its maximum; the write still wakes every observer.
  if (value < std::numeric_limits<std::uint64_t>::max()) ++value;
  // A new file renamed into place each time: what observers wait for is its arrival, and no
  // descriptor of a reader's can hold back the next post.
  // Counters live under the run root and need not outlive the machine's run: no fsync.
  return files::replace_atomic(path, std::to_string(value) + "\n", 0644).has_value();
}

std::unique_ptr<Observation> FileNotifier::observe(std::string_view name,
                                                   std::function<void()> callback) {
  if (!valid_name(name) || !files::create_directories(dir_, 0755)) return nullptr;
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return nullptr;
  if (::inotify_add_watch(in, dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    ::close(in);
    return nullptr;
  }
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    ::close(in);
    return nullptr;
  }
  return std::make_unique<InotifyObservation>(in, stop, std::string(name), std::move(callback));
}

std::uint64_t FileNotifier::counter(std::string_view name) const {
  if (!valid_name(name)) return 0;
  auto path = dir_ / std::string(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  auto value = read_counter(fd);
  ::close(fd);
  return value;
}

}  // namespace orvane::host::notify
