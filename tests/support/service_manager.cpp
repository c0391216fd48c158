/*
 * Runs a program on demand as socket activation does: a thread holds the listening socket, forks
 * the program when a connection waits and none runs, and records how the runs ended and what they
 * notified. The constructor makes the sockets, the log and the stop pipe first and starts the
 * thread last, since the thread uses them. Callers read the results under mutex_ or through
 * atomics, and the wait methods poll them. The destructor has the thread end a running service and
 * joins it before closing anything.
 */
#include "tests/support/service_manager.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace support {

namespace {

int bound_socket(int type, const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    throw std::runtime_error("service manager: socket path too long: " + path.string());
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  struct stat st {};
  // Only a socket left at the path is removed; another kind of file stays and makes bind fail.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("service manager: cannot bind " + path.string() + ": " +
                             std::strerror(errno));
  return fd;
}

// A signal maps above 128 as in a shell: SIGTERM (15) gives 143, SIGKILL (9) gives 137.
int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ServiceManager::ServiceManager(ServiceManagerOptions options) : options_(std::move(options)) {
  if (options_.argv.empty() || options_.argv[0].empty() || options_.argv[0][0] != '/')
    throw std::invalid_argument("service manager: the program must be an absolute path");
  const group* g = ::getgrnam(options_.group.c_str());
  if (g == nullptr) throw std::invalid_argument("service manager: no group " + options_.group);
  std::string folder = (std::filesystem::temp_directory_path() / "service-manager-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr)
    throw std::runtime_error("service manager: cannot make its folder");
  dir_ = folder;
  listen_fd_ = bound_socket(SOCK_STREAM, options_.socket);
  // listen comes last, so no client can connect before the group and mode are in place; a uid of
  // -1 leaves the owner as it is.
  if (::chown(options_.socket.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0 ||
      ::chmod(options_.socket.c_str(), options_.mode) != 0 || ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error("service manager: cannot set up " + options_.socket.string());
  notify_fd_ = bound_socket(SOCK_DGRAM, dir_ / "notify.sock");
  output_fd_ =
      ::open((dir_ / "output.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (output_fd_ < 0 || ::pipe2(stop_fd_, O_CLOEXEC) != 0)
    throw std::runtime_error("service manager: cannot set up its output");
  // Started from the thread that forks the services, so they die with it at worst.
  thread_ = std::thread([this] { run(); });
}

ServiceManager::~ServiceManager() {
  // The byte wakes run from its poll; the join comes before the closes because the thread still
  // uses these descriptors.
  char one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_[1], &one, 1);
  thread_.join();
  for (int fd : {listen_fd_, notify_fd_, output_fd_, stop_fd_[0], stop_fd_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  ::unlink(options_.socket.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::optional<pid_t> ServiceManager::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::vector<int> ServiceManager::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

std::vector<std::string> ServiceManager::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::string ServiceManager::output() const {
  std::ifstream in(dir_ / "output.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns true at once when nothing has been started yet. A stop shows only after reap has
// collected the process.
bool ServiceManager::wait_stopped(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ServiceManager::wait_starts(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (starts() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ServiceManager::wait_notification(const std::string& line, std::size_t count,
                                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (static_cast<std::size_t>(
              std::count(notifications_.begin(), notifications_.end(), line)) >= count)
        return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ServiceManager::run() {
  for (;;) {
    // Nothing in the poll set reports a child's end, so the 20 ms timeout is what brings the loop
    // back here to notice it.
    reap();
    const bool idle = !running();
    pollfd fds[3] = {{stop_fd_[0], POLLIN, 0}, {notify_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // Only while no service runs does the manager watch the channel: a running one takes its
    // connections itself.
    const int ready = ::poll(fds, idle ? 3 : 2, 20);
    if (ready < 0) continue;
    if (fds[1].revents & POLLIN) take_notifications();
    if (fds[0].revents & POLLIN) break;
    // The connection is left for the service to accept; if it ends without doing so, the socket
    // stays readable and the next idle pass starts another run.
    if (idle && (fds[2].revents & POLLIN)) start_service();
  }
  // As a manager stops a unit: a termination signal, time to end, then a kill.
  std::optional<pid_t> pid = running();
  if (!pid) return;
  ::kill(*pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reap();
  }
  if (running()) {
    ::kill(*pid, SIGKILL);
    int status = 0;
    ::waitpid(*pid, &status, 0);
  }
  take_notifications();
}

// WNOHANG keeps the lock short. The status is stored and running_ cleared under one lock, so a
// caller that sees the service gone can already read its exit status.
void ServiceManager::reap() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  int status = 0;
  if (::waitpid(*running_, &status, WNOHANG) != *running_) return;
  exits_.push_back(exit_status(status));
  if (exits_.back() == 0) ++clean_exits_;
  running_.reset();
}

// Takes one datagram a turn until recv has nothing more; a datagram with READY=1 and STATUS=up on
// two lines becomes two entries.
void ServiceManager::take_notifications() {
  char buf[4096];
  for (;;) {
    const auto n = ::recv(notify_fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    std::lock_guard lock(mutex_);
    std::string text(buf, static_cast<std::size_t>(n));
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) notifications_.push_back(line);
    }
  }
}

void ServiceManager::start_service() {
  // Everything the started process uses is made before the fork: it only makes system calls.
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The test may itself run under a manager; its own activation variables must not reach the
    // service beside the ones added below.
    if (text.starts_with("LISTEN_") || text.starts_with("NOTIFY_SOCKET=")) continue;
    environment.emplace_back(text);
  }
  environment.insert(environment.end(), options_.environment.begin(), options_.environment.end());
  environment.push_back("LISTEN_FDS=1");
  environment.push_back("NOTIFY_SOCKET=" + (dir_ / "notify.sock").string());
  // Twenty zero bytes are reserved for the pid, which only the child knows; pid 4711 makes the
  // entry read LISTEN_PID=4711. Nothing may be added after this, as growth could move the strings
  // pointed to.
  environment.push_back("LISTEN_PID=" + std::string(20, '\0'));
  char* pid_digits = environment.back().data() + std::strlen("LISTEN_PID=");
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // dup2 clears close-on-exec on the copies. These come before descriptor 3 is filled, because
    // null or output_fd_ may itself be number 3.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(output_fd_, 1) < 0 || ::dup2(output_fd_, 2) < 0)
      ::_exit(127);
    // dup2 of 3 onto itself would change nothing and leave close-on-exec set, so that case clears
    // the flag instead.
    if (listen_fd_ == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(listen_fd_, 3) < 0) ::_exit(127);
    ::close_range(4, ~0U, 0);
    // LISTEN_PID names the process itself, written without the library's help.
    char digits[20];
    int count = 0;
    for (pid_t left = ::getpid(); left > 0 && count < 20; left /= 10)
      digits[count++] = static_cast<char>('0' + left % 10);
    for (int i = 0; i < count; ++i) pid_digits[i] = digits[count - 1 - i];
    if (options_.in_child && !options_.in_child()) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (null >= 0) ::close(null);
  if (pid < 0) return;
  std::lock_guard lock(mutex_);
  // Set before starts_ rises, so a test that waited for the start finds this pid, unless the run
  // has already ended.
  running_ = pid;
  ++starts_;
}

}  // namespace support
