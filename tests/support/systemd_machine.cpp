// The distribution's systemd booted as PID 1 of a machine of namespaces (service_manager.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/service_manager.h"

namespace support {

namespace {

using namespace std::chrono_literals;

constexpr const char* kSystemd = "/lib/systemd/systemd";

// Run as the machine's first process (PID 1 of its namespace) before it becomes systemd: $1 is
// the machine's folder on the host. Mounts are private to the machine from the first line on.
constexpr const char* kBoot = R"(set -eu
d=$1
name=$2
shift 2
mount --make-rprivate /
# Folders of the host the machine must see (the tree it installs from) where its own /run, /var
# and /tmp would cover them, as a clone in a folder made by mktemp -d: held aside under /mnt while
# those are mounted, then put back at their own paths.
mount -t tmpfs -o mode=0700 tmpfs /mnt
i=0
for keep in "$@"; do mkdir "/mnt/$i"; mount --bind "$keep" "/mnt/$i"; i=$((i + 1)); done
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$d/etc-upper,workdir=$d/etc-work" /etc
mount --bind "$d/local" /usr/local
mount -t proc proc /proc
# The kernel's tunables are the host's but for the network's, which are the machine's own: read
# only, so that the machine's boot (systemd-sysctl, binfmt) changes nothing outside it.
mount --bind /proc/sys /proc/sys
mount --bind /proc/sys/net /proc/sys/net
mount -o remount,bind,ro /proc/sys
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs /sys
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup
mount -t tmpfs -o mode=0755,nosuid tmpfs /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/tty c 5 0
mkdir -m 0755 /dev/net /dev/pts
mknod -m 666 /dev/net/tun c 10 200
mkdir -m 1777 /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
ln -s /proc/self/fd /dev/fd
touch /dev/console
mount --bind "$d/console" /dev/console
for m in /run /var/lib /var/log /var/cache; do mount -t tmpfs -o mode=0755 tmpfs "$m"; done
for m in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$m"; done
i=0
for keep in "$@"; do mkdir -p "$keep"; mount --move "/mnt/$i" "$keep"; i=$((i + 1)); done
umount /mnt
hostname "$name"
exec env -i container=orvane-test /lib/systemd/systemd --unit=basic.target --show-status=no \
  --log-target=console </dev/null >/dev/console 2>&1
)";

// The folder of this process's cgroup in the host's cgroup-v2 hierarchy (the unified one of a
// hybrid host), or empty.
std::filesystem::path own_cgroup2() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::filesystem::path mount;
  for (std::string line; std::getline(mounts, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    mount = point;
    break;
  }
  if (mount.empty()) return {};
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.starts_with("0::"))
      return mount / std::filesystem::path(line.substr(3)).relative_path();
  }
  return {};
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Removes a cgroup once nothing runs in it (at most `limit`), its children first.
void remove_cgroup(const std::filesystem::path& group, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (read_file(group / "cgroup.events").find("populated 1") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::error_code ec;
  std::vector<std::filesystem::path> folders;
  for (auto it = std::filesystem::recursive_directory_iterator(group, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  }
  // Deepest first: a cgroup goes only when it has no child left.
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.native().size() > b.native().size(); });
  for (const auto& folder : folders) ::rmdir(folder.c_str());
  ::rmdir(group.c_str());
}

std::atomic<unsigned> machines{0};

}  // namespace

std::optional<std::string> SystemdMachine::unavailable_reason() {
  if (::geteuid() != 0) return "booting systemd in namespaces needs root";
  if (::access(kSystemd, X_OK) != 0) return std::string(kSystemd) + " is not installed (systemd)";
  for (const char* tool : {"unshare", "nsenter", "setpriv", "mount"}) {
    if (!find_program(tool)) return std::string(tool) + " is not installed (util-linux)";
  }
  const auto group = own_cgroup2();
  if (group.empty() || ::access((group / "cgroup.procs").c_str(), W_OK) != 0)
    return "no writable cgroup-v2 hierarchy for the machine's cgroup";
  return std::nullopt;
}

SystemdMachine::SystemdMachine(SystemdMachineOptions options) {
  if (auto reason = unavailable_reason()) throw std::runtime_error(*reason);
  const std::string tag =
      options.name + "-" + std::to_string(::getpid()) + "-" + std::to_string(machines.fetch_add(1));
  std::string folder = (std::filesystem::temp_directory_path() / ("systemd-" + tag + "-XXXXXX"));
  if (::mkdtemp(folder.data()) == nullptr) throw std::runtime_error("cannot make a folder");
  dir_ = folder;
  local_ = dir_ / "local";
  for (const char* sub : {"etc-upper", "etc-work", "local"})
    std::filesystem::create_directory(dir_ / sub);
  // What a member runs from the installation must be readable to it.
  std::filesystem::permissions(local_, std::filesystem::perms(0755));
  std::ofstream(dir_ / "console").close();
  std::ofstream(dir_ / "boot.sh") << kBoot;
  cgroup_ = own_cgroup2() / ("orvane-machine-" + tag);
  std::filesystem::create_directory(cgroup_);

  const std::string procs = (cgroup_ / "cgroup.procs").string();
  const std::string unshare = *find_program("unshare");
  const std::string boot = (dir_ / "boot.sh").string();
  const std::string dir = dir_.string();
  const std::string host = ("orvane-" + options.name).substr(0, 63);
  std::vector<std::string> kept;
  for (const auto& path : options.keep) kept.push_back(path.string());
  std::vector<const char*> argv{unshare.c_str(), "--mount",   "--uts",      "--ipc",        "--pid",
                                "--cgroup",      "--net",     "--fork",     "--kill-child", "/bin/sh",
                                boot.c_str(),    dir.c_str(), host.c_str()};
  for (const auto& path : kept) argv.push_back(path.c_str());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Into the machine's cgroup before the cgroup namespace is made: that becomes its root.
    const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(126);
    ::close(fd);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  unshare_ = child;
  // The machine's first process is unshare's one child; it becomes systemd by exec.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const std::string children =
      "/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children";
  while (std::chrono::steady_clock::now() < deadline) {
    const auto text = read_proc_file(children);
    if (!text.empty()) {
      const pid_t first = static_cast<pid_t>(std::stol(text));
      // Named by what it runs once the boot script has handed over to it.
      if (read_proc_file("/proc/" + std::to_string(first) + "/comm") == "systemd\n") {
        pid_ = first;
        break;
      }
    }
    if (::waitpid(child, nullptr, WNOHANG) == child) {
      unshare_ = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (pid_ < 0) {
    const auto shown = console();
    end();
    throw std::runtime_error("systemd did not start in the machine: " + shown);
  }
  // Up once the start-up job is done; "degraded" names a unit that failed, which is the
  // machine's business, not this fixture's. The manager's own socket comes a moment after it
  // starts, so the question is asked until it is answered.
  const auto state = wait_until(
      "s=$(systemctl is-system-running --wait 2>&1); echo \"$s\"; "
      "test \"$s\" = running || test \"$s\" = degraded",
      120s);
  if (!state.ok()) {
    const auto shown = console();
    end();
    throw std::runtime_error("systemd did not finish starting: " + state.output + shown);
  }
}

SystemdMachine::~SystemdMachine() {
  end();
}

void SystemdMachine::end() {
  // PID 1 killed: the kernel kills everything else in its namespace.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  if (unshare_ > 0) {
    ::kill(unshare_, SIGKILL);
    ::waitpid(unshare_, nullptr, 0);
  }
  pid_ = unshare_ = -1;
  if (!cgroup_.empty()) remove_cgroup(cgroup_, 30s);
  cgroup_.clear();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

SystemdMachine::Result SystemdMachine::run(const std::string& script, std::chrono::seconds limit,
                                           const std::string& user) const {
  std::vector<std::string> argv = {
      *find_program("nsenter"),
      "--target",
      std::to_string(pid_),
      "--mount",
      "--uts",
      "--ipc",
      "--net",
      "--pid",
      "--cgroup",
      "--root",
      "--wd=/",
      "--",
      "/usr/bin/env",
      "-i",
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "LANG=C.UTF-8",
      "HOME=/root",
      "/bin/sh",
      "-c"};
  if (user == "root") {
    argv.push_back(script);
  } else {
    // The user's own identity and groups, as the machine's /etc has them, and its home.
    argv.push_back(
        "exec setpriv --reuid=\"$1\" --regid=\"$(id -g \"$1\")\" --init-groups -- "
        "env HOME=/ USER=\"$1\" /bin/sh -c \"$2\"");
    argv.push_back("sh");
    argv.push_back(user);
    argv.push_back(script);
  }
  const auto done = run_command(argv, {}, limit);
  return {done.status, done.output};
}

SystemdMachine::Result SystemdMachine::wait_until(const std::string& script,
                                                  std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto result = run(script, 30s);
    if (result.ok() || std::chrono::steady_clock::now() >= deadline) return result;
    std::this_thread::sleep_for(100ms);
  }
}

std::string SystemdMachine::console() const {
  return read_file(dir_ / "console");
}

}  // namespace support
