#include "host/vpn/linux_vpn_service.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include <boost/asio/post.hpp>

#include "lib/files/access.h"
#include "lib/files/files.h"

namespace orvane::host::vpn {

namespace {

// The tunnel host's frame kinds on the provider channel.
enum class Frame : std::uint8_t {
  start = 1,
  stop = 2,
  message = 3,
  set_configuration = 4,
  status = 5,
  status_changed = 16,
  tunnel_cancelled = 17,
};

// The tunnel host's refusal of a change to the device's stored setup from a user who may not.
constexpr std::string_view kTunnelHostDomain = "OrvaneTunnelHost";
constexpr std::int64_t kSetupChangeRefused = 10;
constexpr std::int64_t kStopRefused = 11;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kControlTimeout = 5s;
// Longer than the longest wait of any request the application sends (335 s).
constexpr auto kMessageTimeout = 600s;
// How long a provider that is ending is waited for before the next one is asked.
constexpr auto kHandOverWait = 5s;
constexpr std::string_view kLastErrorSuffix = ".last-disconnect-error";

std::string new_identifier() {
  std::random_device random;
  char out[33];
  for (int i = 0; i < 4; ++i) std::snprintf(out + 8 * i, 9, "%08x", random());
  return out;
}

Status parse_status(std::string_view name) {
  static constexpr std::string_view kNames[] = {"invalid",   "disconnected", "connecting",
                                                "connected", "reasserting",  "disconnecting"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<Status>(i);
  }
  return Status::disconnected;
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the provider is given of its launcher's environment: its own settings and the host's name
// and time zone. The loader's variables (LD_*) and anything else the caller had set stay behind:
// the provider may run as root.
std::vector<std::string> provider_environment() {
  std::vector<std::string> out{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("ORVANE_") || text.starts_with("HOSTNAME=") || text.starts_with("TZ=")) {
      out.emplace_back(text);
    }
  }
  return out;
}

// Double fork: the provider outlives the application, and no zombie is left behind. It starts in
// "/" with no descriptor of its launcher's but the three standard ones (on /dev/null): nothing
// of the caller's folder or open files reaches it.
bool launch(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto environment = provider_environment();
  std::vector<char*> env;
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    if (::chdir("/") != 0) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    // The provider keeps its own log; it writes nothing into its launcher's output.
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::close_range(3, ~0U, 0) != 0) {
      for (long fd = 3, end = ::sysconf(_SC_OPEN_MAX); fd < end; ++fd)
        ::close(static_cast<int>(fd));
    }
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A configuration or start options holding text that is not UTF-8 have no stored or wire form.
Error unencodable(std::string_view what, const std::string& why) {
  auto error = vpn_error(ErrorCode::configurationInvalid);
  error.description = std::string(what) + " cannot be encoded: " + why + ".";
  error.user_info["reason"] = "notText";
  return error;
}

Error connection_error(std::string reason, std::string description) {
  auto error = vpn_error(ErrorCode::connectionFailed);
  error.description = std::move(description);
  error.user_info["reason"] = std::move(reason);
  return error;
}

// A refusal because the channel is full answers at once: the provider lives and answers, and
// the next look may be served.
bool refused_as_full(const ipc::Error& error, ProviderProbe& probe) {
  if (error.domain != ipc::kDomain || error.code != static_cast<std::int64_t>(ipc::Code::Full))
    return false;
  probe.kind = ProviderProbe::Kind::full;
  auto number = [&](const char* key) -> std::optional<unsigned long> {
    auto it = error.user_info.find(key);
    if (it == error.user_info.end() || it->second.empty() || it->second.size() > 10 ||
        it->second.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoul(it->second);
  };
  if (auto uid = number("uid"); uid && *uid <= 0xffffffffUL)
    probe.full_uid = static_cast<uid_t>(*uid);
  probe.full_connections = number("connections").value_or(0);
  return true;
}

}  // namespace

LinuxVpnService::LinuxVpnService(const HostRoots& roots, LinuxVpnServiceOptions options,
                                 std::shared_ptr<notify::Notifier> notifier)
    : dir_(options.configurations.empty() ? roots.state / "vpn" : options.configurations),
      socket_(options.socket.empty() ? roots.run / "provider.sock" : options.socket),
      provider_log_(options.provider_log.empty() ? roots.state / "log" / "provider.log"
                                                 : options.provider_log),
      as_root_(::geteuid() == 0),
      options_(std::move(options)),
      notifier_(std::move(notifier)),
      pool_(options_.request_threads) {
  // Root mends a folder an earlier version left open to its group before anything reads it.
  if (as_root_) tighten_folder();
}

LinuxVpnService::~LinuxVpnService() {
  stopping_ = true;
  // A request in the pool may wait on a provider that never answers: its socket is shut down
  // first, so the join ends at once.
  std::vector<std::shared_ptr<ipc::Client>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : opened_) {
      if (auto client = weak.lock()) open.push_back(std::move(client));
    }
  }
  for (auto& client : open) client->shutdown();
  pool_.join();
  std::vector<std::thread> watchers;
  {
    std::lock_guard lock(mutex_);
    watchers.swap(watchers_);
  }
  for (auto& w : watchers) w.join();
}

fs::path LinuxVpnService::file_of(std::string_view identifier) const {
  return dir_ / (std::string(identifier) + ".json");
}

tl::expected<Configuration, Error> LinuxVpnService::read_saved(std::string_view identifier) const {
  if (!plain_identifier(identifier))
    return tl::unexpected(vpn_error(ErrorCode::configurationInvalid));
  auto file = read_configuration_file(dir_, std::string(identifier), as_root_);
  if (file.state != ConfigurationFile::State::ok) {
    // A configuration that is gone is invalid; one that is there but damaged, or that this user
    // may not read, says so.
    std::error_code ec;
    if (file.state != ConfigurationFile::State::forbidden &&
        !fs::exists(fs::symlink_status(file.path, ec))) {
      return tl::unexpected(vpn_error(ErrorCode::configurationInvalid));
    }
    return tl::unexpected(configuration_file_error(file));
  }
  return std::move(*file.configuration);
}

tl::expected<std::vector<Configuration>, Error> LinuxVpnService::load_all_now() {
  auto files = list_configuration_files(dir_, as_root_);
  if (!files) return tl::unexpected(files.error());
  std::vector<Configuration> out;
  for (auto& file : *files) {
    // A file that is not sound is never passed over: the choice among the others could be wrong.
    if (file.state != ConfigurationFile::State::ok) {
      return tl::unexpected(configuration_file_error(file));
    }
    out.push_back(std::move(*file.configuration));
  }
  return out;
}

tl::expected<std::vector<ConfigurationFile>, Error> LinuxVpnService::configuration_files() {
  return list_configuration_files(dir_, as_root_);
}

// The configurations' folder is root's (or its owner's) to change and its group's to read: its
// owner may change the device's setup, and a folder the group may write would let any member
// rename, remove or plant configurations, or hold the folder's lock against root's saves. A folder
// an earlier version made 0770 is tightened, and a lock file another user left in it is removed
// (whoever holds it open then locks a file no save uses).
bool LinuxVpnService::ensure_folder() {
  // A missing state root is made as the provider makes it, keeping members out.
  if (!files::create_directories(dir_.parent_path(), 0700)) return false;
  if (!files::create_directories(dir_, 0750)) return false;
  if (as_root_) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (auto* g = ::getgrnam(options_.group.c_str())) {
        if (::fchown(fd, 0, g->gr_gid) == 0) ::fchmod(fd, 0750);
      }
      ::close(fd);
    }
  }
  tighten_folder();
  return true;
}

void LinuxVpnService::tighten_folder() {
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (as_root_ || st.st_uid == ::geteuid())) {
    if ((st.st_mode & 0022) != 0) ::fchmod(fd, st.st_mode & 07755);
    struct stat lock {};
    if (::fstatat(fd, ".lock", &lock, AT_SYMLINK_NOFOLLOW) == 0 && lock.st_uid != 0 &&
        lock.st_uid != st.st_uid) {
      ::unlinkat(fd, ".lock", 0);
    }
  }
  ::close(fd);
}

// A file saved in the folder is of the folder's group, so that every reader the folder admits
// may read it: a writer's own group (root's, under a command-line launch) admits no member.
// Nothing when this user may not give a file that group (then its own stays).
std::optional<gid_t> LinuxVpnService::folder_group() const {
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (as_root_ || st.st_gid == ::getegid()) return st.st_gid;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return std::nullopt;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == st.st_gid) return st.st_gid;
  }
  return std::nullopt;
}

// Saves are serialised across processes by the folder's lock file, taken only by a user who may
// save there (root or the folder's owner): a member makes no file in the folder, and has nothing
// to serialise, since it may not write there.
std::optional<files::FileLock> LinuxVpnService::folder_lock() const {
  struct stat st {};
  if (!as_root_ && (::lstat(dir_.c_str(), &st) != 0 || st.st_uid != ::geteuid()))
    return std::nullopt;
  auto taken = files::FileLock::acquire(dir_ / ".lock", files::FileLock::Mode::Exclusive);
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

std::optional<uid_t> LinuxVpnService::setup_owner_if_not_ours() const {
  if (as_root_) return std::nullopt;
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) == 0) {
    if (st.st_uid == ::geteuid()) return std::nullopt;
    return st.st_uid;
  }
  if (errno != ENOENT) return 0;
  // Not made yet: whoever owns the state root makes it (a root still missing is made by whoever
  // may, as a root of one's own is).
  if (::lstat(dir_.parent_path().c_str(), &st) == 0) {
    if (st.st_uid == ::geteuid()) return std::nullopt;
    return st.st_uid;
  }
  if (errno != ENOENT) return 0;
  return std::nullopt;
}

Error LinuxVpnService::not_setup_user_error(const std::optional<fs::path>& file,
                                            uid_t owner) const {
  auto error = vpn_error(ErrorCode::configurationReadWriteFailed);
  const std::string who =
      owner == 0 ? "root" : "root or the configurations' owner (uid " + std::to_string(owner) + ")";
  const std::string user = "User " + std::to_string(::geteuid());
  const std::string ask = owner == 0 ? "Ask root" : "Ask one of them";
  error.description =
      file ? user + " drives the device as it is set up, and its VPN configuration " +
                 file->string() + " would change: only " + who + " may change it. " + ask +
                 " to run `orvane up`."
           : user + " drives the device as it is set up, and it has no VPN configuration in " +
                 dir_.string() + " yet: only " + who + " may set it up. " + ask +
                 " to run `orvane up --setup-key-file FILE` or `orvane sign-in`.";
  error.user_info["reason"] = "setupChangeRefused";
  error.user_info["path"] = file ? file->string() : dir_.string();
  return error;
}

bool LinuxVpnService::hold_configurations() {
  // Only one who may save holds the folder: a member makes nothing in it, lock file included.
  if (setup_owner_if_not_ours()) return false;
  if (!ensure_folder()) return false;
  auto lock = folder_lock();
  if (!lock) return false;
  std::lock_guard guard(hold_mutex_);
  hold_.emplace(std::move(*lock));
  return true;
}

void LinuxVpnService::release_configurations() {
  std::lock_guard guard(hold_mutex_);
  hold_.reset();
}

tl::expected<Configuration, Error> LinuxVpnService::save_now(Configuration c) {
  if (!c.identifier.empty() && !plain_identifier(c.identifier)) {
    return tl::unexpected(vpn_error(ErrorCode::configurationInvalid));
  }
  // One who may not change the configurations (a member of the folder's group) writes nothing:
  // its save of what is already saved, as every load of the application makes, is answered with
  // the saved copy; any other is refused before anything is made.
  if (auto owner = setup_owner_if_not_ours()) {
    if (!c.identifier.empty()) {
      auto saved = read_saved(c.identifier);
      if (!saved &&
          saved.error().code != static_cast<std::int64_t>(ErrorCode::configurationInvalid)) {
        return tl::unexpected(saved.error());
      }
      if (saved && *saved == c) return std::move(*saved);
    }
    return tl::unexpected(not_setup_user_error(
        c.identifier.empty() ? std::nullopt : std::optional(file_of(c.identifier)), *owner));
  }
  if (!ensure_folder()) return tl::unexpected(vpn_error(ErrorCode::configurationReadWriteFailed));
  auto lock = files::lock_path(dir_ / ".configurations");
  // Other processes' saves wait too, unless this service already holds the folder.
  std::optional<files::FileLock> folder;
  {
    std::lock_guard guard(hold_mutex_);
    if (!hold_) folder = folder_lock();
  }
  if (c.identifier.empty()) {
    c.identifier = new_identifier();
    c.revision = 0;
  } else {
    auto saved = read_saved(c.identifier);
    if (!saved &&
        saved.error().code != static_cast<std::int64_t>(ErrorCode::configurationInvalid)) {
      return tl::unexpected(saved.error());
    }
    std::uint64_t current = saved ? saved->revision : 0;
    if (c.revision != current) return tl::unexpected(vpn_error(ErrorCode::configurationStale));
  }
  c.revision += 1;
  auto encoded = try_encode_dictionary(to_dictionary(c));
  if (!encoded) return tl::unexpected(unencodable("The VPN configuration", encoded.error()));
  // Root's files are written by root alone: the folder's group may read them, whoever saves.
  if (!files::write_atomic(file_of(c.identifier), *encoded, 0640, folder_group())) {
    return tl::unexpected(vpn_error(ErrorCode::configurationReadWriteFailed));
  }
  return c;
}

tl::expected<fs::path, Error> LinuxVpnService::remove_configuration(const std::string& name) {
  auto refuse = [&](std::string description) {
    auto error = vpn_error(ErrorCode::configurationInvalid);
    error.description = std::move(description);
    return tl::unexpected(error);
  };
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) {
    return refuse("\"" + name + "\" names no configuration: see `orvane config list`.");
  }
  const auto path = file_of(name);
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec && files::is_permission_error(ec.value())) {
    return tl::unexpected(permission_error(ErrorCode::configurationReadWriteFailed,
                                           "remove the VPN configuration file", path, W_OK));
  }
  if (!fs::exists(status)) {
    return refuse("There is no configuration " + name + " in " + dir_.string() +
                  ": see `orvane config list`.");
  }
  auto lock = files::lock_path(dir_ / ".configurations");
  auto folder = folder_lock();
  if (fs::is_directory(status) && !fs::is_empty(path, ec)) {
    return refuse(path.string() + " is a folder that holds files; move it away by hand.");
  }
  if (!fs::remove(path, ec) || ec) {
    if (files::is_permission_error(ec.value())) {
      return tl::unexpected(permission_error(ErrorCode::configurationReadWriteFailed,
                                             "remove the VPN configuration file", path, W_OK));
    }
    auto error = vpn_error(ErrorCode::configurationReadWriteFailed);
    error.description = path.string() + " could not be removed: " + ec.message() + ".";
    return tl::unexpected(error);
  }
  return path;
}

void LinuxVpnService::load_all(Done<tl::expected<std::vector<Configuration>, Error>> done) {
  done(load_all_now());
}

void LinuxVpnService::save(Configuration configuration,
                           Done<tl::expected<Configuration, Error>> done) {
  done(save_now(std::move(configuration)));
}

void LinuxVpnService::reload(const Configuration& configuration,
                             Done<tl::expected<Configuration, Error>> done) {
  auto saved = read_saved(configuration.identifier);
  if (!saved) {
    if (saved.error().code == static_cast<std::int64_t>(ErrorCode::configurationInvalid)) {
      return done(tl::unexpected(vpn_error(ErrorCode::configurationReadWriteFailed)));
    }
    return done(tl::unexpected(saved.error()));
  }
  done(std::move(*saved));
}

bool LinuxVpnService::has_provider_session(const Configuration& configuration) {
  return configuration.providerProtocol() != nullptr;
}

namespace {
// `pid` when it is a provider's process (by the name the kernel keeps for it, which any user
// may read): the channel a service manager holds names the manager as its server.
std::optional<pid_t> provider_process(std::optional<pid_t> pid) {
  if (!pid) return std::nullopt;
  char name[32] = {};
  const int fd = ::open(("/proc/" + std::to_string(*pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto n = ::read(fd, name, sizeof name - 1);
  ::close(fd);
  constexpr std::string_view kProgram = "orvane-provider";
  if (n <= 0 ||
      !std::string_view(name, static_cast<std::size_t>(n)).starts_with(kProgram.substr(0, 15)))
    return std::nullopt;
  return pid;
}

bool connect_failed_with(const Error& error, int code) {
  auto err = error.user_info.find("errno");
  return err != error.user_info.end() && std::atoi(err->second.c_str()) == code;
}
}  // namespace

std::shared_ptr<ipc::Client> LinuxVpnService::channel(ProviderProbe* why, bool hand_over) {
  ProviderProbe local;
  ProviderProbe& probe = why ? *why : local;
  Ending ending = Ending::no;
  {
    std::lock_guard lock(mutex_);
    if (auto client = channel_locked(&probe, hand_over ? &ending : nullptr)) return client;
  }
  // A provider that ends closes what it took unanswered, or has withdrawn its channel while it
  // still holds the lock: the next provider (the manager's, or none) is the one to ask. Once
  // only, and only after this one is gone: a provider that never lets go is named as before.
  if (ending == Ending::no) return nullptr;
  if (ending == Ending::closedTaken) {
    if (!wait_provider_gone(kHandOverWait)) return nullptr;
  } else {
    // A lock held with no channel is also a provider that is starting: its channel appearing
    // ends the wait as its lock's release does.
    const auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
    for (;;) {
      if (probe_provider_lock(provider_lock_of(socket_)).holder !=
              ProviderLockState::Holder::provider ||
          ipc::Client::connect(socket_, 0ms)) {
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline || stopping_) return nullptr;
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(mutex_);
    not_answering_.reset();
  }
  std::lock_guard lock(mutex_);
  return channel_locked(&probe);
}

void LinuxVpnService::track(const std::shared_ptr<ipc::Client>& client) {
  std::erase_if(opened_, [](const auto& weak) { return weak.expired(); });
  opened_.push_back(client);
}

// No provider: its lock is free and nothing takes a connection. Anything else that does not
// answer is a provider that holds the channel (stopped, wedged or still ending): a second one
// launched beside it would take its socket over while it keeps its tunnel. A provider that
// refuses the connection because its channel is full says so, and is told apart.
std::shared_ptr<ipc::Client> LinuxVpnService::channel_locked(ProviderProbe* why, Ending* ending) {
  ProviderProbe local;
  ProviderProbe& probe = why ? *why : local;
  if (client_) {
    probe.kind = ProviderProbe::Kind::answering;
    probe.status = status_;
    return client_;
  }
  probe.kind = ProviderProbe::Kind::none;
  if (stopping_) return nullptr;
  // A provider found not answering is asked again after a pause, not at every status poll:
  // each attempt may wait the whole control limit.
  const auto now = std::chrono::steady_clock::now();
  if (not_answering_ && now - not_answering_->first < 1s) {
    probe.kind = ProviderProbe::Kind::notAnswering;
    probe.pid = not_answering_->second;
    return nullptr;
  }
  not_answering_.reset();
  auto lock = probe_provider_lock(provider_lock_of(socket_));
  probe.pid = lock.pid;
  auto connected = ipc::Client::connect(socket_);
  // The lock file is the provider's user's alone; the channel names its server to anyone. A
  // channel a service manager holds names the manager, which is no provider to end.
  if (connected && !probe.pid) probe.pid = provider_process((*connected)->server_pid());
  if (!connected) {
    if (connected.error().user_info.count("uid") != 0) {
      // Served by a process of another user: nothing was sent to it, and it is named.
      auto text = connected.error().description;
      if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
      probe.kind = ProviderProbe::Kind::refused;
      probe.refusal = connection_error("channelServedByAnotherUser", text + ".");
    } else if (lock.holder == ProviderLockState::Holder::provider) {
      probe.kind = ProviderProbe::Kind::notAnswering;
      not_answering_.emplace(std::chrono::steady_clock::now(), lock.pid);
      if (ending && (connect_failed_with(connected.error(), ENOENT) ||
                     connect_failed_with(connected.error(), ECONNREFUSED))) {
        *ending = Ending::withdrawn;
      }
    } else if (auto err = connected.error().user_info.find("errno");
               err != connected.error().user_info.end() &&
               files::is_permission_error(std::atoi(err->second.c_str()))) {
      probe.kind = ProviderProbe::Kind::refused;
      probe.refusal = permission_error(ErrorCode::connectionFailed, "use the provider's channel",
                                       socket_, W_OK);
    } else if (lock.holder == ProviderLockState::Holder::unknown &&
               !connect_failed_with(connected.error(), ENOENT)) {
      // A lock this user may not look at may be a live provider's; with no socket at all, no
      // provider serves the channel (one that ends takes its socket away first).
      probe.kind = ProviderProbe::Kind::refused;
      probe.refusal = permission_error(ErrorCode::connectionFailed, "read the provider's lock",
                                       provider_lock_of(socket_), R_OK);
    }
    return nullptr;
  }
  std::shared_ptr<ipc::Client> client(std::move(*connected));
  track(client);
  auto kind = static_cast<std::uint8_t>(Frame::status);
  // A channel that took the connection with no provider known to hold it is held by a service
  // manager, which starts one for it: the first answer may take as long as a launch.
  const auto wait =
      lock.holder == ProviderLockState::Holder::provider
          ? std::chrono::milliseconds(kControlTimeout)
          : std::max<std::chrono::milliseconds>(kControlTimeout, options_.launch_wait);
  auto answer = client->call(kind, {}, wait);
  if (!answer) {
    client->shutdown();
    if (refused_as_full(answer.error(), probe)) return nullptr;
    probe.kind = ProviderProbe::Kind::notAnswering;
    not_answering_.emplace(std::chrono::steady_clock::now(), probe.pid);
    // Closed before the status was answered: the provider that took it is ending. One that
    // answers nothing in time (stopped, wedged) keeps the channel open and is not waited for.
    if (ending && answer.error().domain == ipc::kDomain &&
        answer.error().code == static_cast<std::int64_t>(ipc::Code::Closed)) {
      *ending = Ending::closedTaken;
    }
    return nullptr;
  }
  client_ = client;
  auto status = parse_status(answer->payload);
  status_ = status;
  if (status == Status::connected && !connected_since_) connected_since_ = seconds_now();
  watchers_.emplace_back([this, client] { watch(client); });
  probe.kind = ProviderProbe::Kind::answering;
  probe.status = status;
  return client_;
}

ProviderProbe LinuxVpnService::probe() {
  ProviderProbe out;
  (void)channel(&out);
  return out;
}

Error LinuxVpnService::not_answering_error(std::optional<pid_t> pid) const {
  const std::string who =
      pid ? "The provider (process " + std::to_string(*pid) + ")" : "A provider";
  const std::string end = pid ? "end it (kill " + std::to_string(*pid) + ")" : "end it";
  auto error = connection_error(
      "notAnswering",
      who + " holds the channel " + socket_.string() +
          " but does not answer: it may be stopped, busy or still ending. Wait and try again, or " +
          end + " and try again; its log is " + provider_log_.string() + ".");
  if (pid) error.user_info["pid"] = std::to_string(*pid);
  return error;
}

Error LinuxVpnService::channel_full_error(const ProviderProbe& probe) const {
  const std::string who =
      probe.pid ? "The provider (process " + std::to_string(*probe.pid) + ")" : "The provider";
  const std::string holder = probe.full_uid ? " (" + std::to_string(probe.full_connections) +
                                                  " connections from uid " +
                                                  std::to_string(*probe.full_uid) + ")"
                                            : "";
  auto error = connection_error(
      "channelFull", who + " answers on " + socket_.string() + ", but the channel is full" +
                         holder +
                         ". Close that user's programs that hold connections and try again; "
                         "root's requests are always admitted.");
  if (probe.pid) error.user_info["pid"] = std::to_string(*probe.pid);
  if (probe.full_uid) error.user_info["uid"] = std::to_string(*probe.full_uid);
  return error;
}

bool LinuxVpnService::wait_provider_gone(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::shared_ptr<ipc::Client> held;
  {
    std::lock_guard lock(mutex_);
    held = client_;
  }
  for (;;) {
    auto lock = probe_provider_lock(provider_lock_of(socket_));
    if (lock.holder == ProviderLockState::Holder::none) break;
    // Another user's lock file: the provider's end closes the connection to it. Without one, a
    // provider that ends takes its socket away first, unless a service manager holds the
    // socket; a connection to that would start the next provider, so it is never tried while
    // one is held.
    if (lock.holder == ProviderLockState::Holder::unknown) {
      if (held) {
        std::lock_guard guard(mutex_);
        if (client_ != held) break;
      } else if (!ipc::Client::connect(socket_)) {
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline || stopping_) return false;
    std::this_thread::sleep_for(20ms);
  }
  // The connection to the provider that ended is not used again: the next request connects to
  // whichever provider is there then.
  std::shared_ptr<ipc::Client> old;
  {
    std::lock_guard lock(mutex_);
    old = client_;
    // What was found not answering has ended: the next look is a fresh one.
    not_answering_.reset();
  }
  if (old) {
    old->shutdown();
    lost(old);
  }
  return true;
}

void LinuxVpnService::watch(std::shared_ptr<ipc::Client> client) {
  while (!stopping_) {
    auto event = client->next_event(200ms);
    if (!event) {
      if (event.error().domain == ipc::kDomain &&
          event.error().code == static_cast<std::int64_t>(ipc::Code::TimedOut)) {
        continue;
      }
      return lost(client);
    }
    switch (static_cast<Frame>(event->kind)) {
      case Frame::status_changed:
        set_status(parse_status(event->payload));
        break;
      case Frame::tunnel_cancelled:
        if (!event->payload.empty()) {
          if (auto error = ipc::decode_error(event->payload)) remember_disconnect_error(*error);
        }
        break;
      default:
        break;
    }
  }
}

void LinuxVpnService::lost(const std::shared_ptr<ipc::Client>& client) {
  {
    std::lock_guard lock(mutex_);
    if (client_ != client) return;
    client_.reset();
  }
  set_status(Status::disconnected);
}

void LinuxVpnService::set_status(Status status) {
  {
    std::lock_guard lock(mutex_);
    if (status == Status::disconnected && starts_in_flight_ > 0) {
      disconnect_held_ = true;
      return;
    }
    disconnect_held_ = false;
    if (status_ == status) return;
    status_ = status;
    if (status == Status::connected || status == Status::reasserting) {
      if (!connected_since_) connected_since_ = seconds_now();
    } else {
      connected_since_.reset();
    }
  }
  notifier_->post(kStatusChangedName);
}

void LinuxVpnService::remember_disconnect_error(const Error& error) {
  // One record for the folder: the provider's bundle has one connection here. The time it was
  // recorded tells a new failure from an earlier one with the same words. This process keeps its
  // own copy, the newest it knows; only one who may change the folder writes it there.
  Error recorded = error;
  recorded.user_info["recordedAt"] = std::to_string(seconds_now());
  {
    std::lock_guard lock(mutex_);
    last_error_ = recorded;
  }
  if (setup_owner_if_not_ours()) return;
  (void)files::write_atomic(dir_ / std::string(kLastErrorSuffix.substr(1)),
                            ipc::encode_error(recorded), 0640, folder_group());
}

Status LinuxVpnService::status(const Configuration& configuration) {
  // The caller's copy stands for its saved revision (a change elsewhere raises the revision and
  // is announced); reading the file on every request would tax every provider message.
  if (configuration.identifier.empty() || !configuration.isEnabled ||
      configuration.providerProtocol() == nullptr) {
    return Status::invalid;
  }
  ProviderProbe probe;
  if (!channel(&probe)) return Status::disconnected;
  std::lock_guard lock(mutex_);
  return client_ ? status_ : Status::disconnected;
}

std::optional<double> LinuxVpnService::connected_date(const Configuration&) {
  std::lock_guard lock(mutex_);
  return connected_since_;
}

std::shared_ptr<ipc::Client> LinuxVpnService::launch_and_connect(const Configuration& c,
                                                                 std::optional<Error>& error) {
  ProviderProbe probe;
  if (auto client = channel(&probe)) return client;
  if (probe.kind == ProviderProbe::Kind::notAnswering) {
    error = not_answering_error(probe.pid);
    return nullptr;
  }
  if (probe.kind == ProviderProbe::Kind::refused) {
    error = probe.refusal;
    return nullptr;
  }
  if (probe.kind == ProviderProbe::Kind::full) {
    error = channel_full_error(probe);
    return nullptr;
  }
  const auto* protocol = c.providerProtocol();
  const std::string bundle = protocol && protocol->providerBundleIdentifier
                                 ? *protocol->providerBundleIdentifier
                                 : std::string();
  auto it = options_.providers.find(bundle);
  if (it == options_.providers.end() || it->second.empty()) {
    error = connection_error(
        "noProgram", "No provider program is known for " +
                         (bundle.empty() ? std::string("this configuration") : bundle) + ".");
    return nullptr;
  }
  const auto& argv = it->second;
  // A provider runs with its launcher's rights: one that could not make its channel's socket and
  // lock in their folder (root's, for a member of the channel's group) is not launched to fail.
  if (const auto folder = socket_.parent_path();
      ::access(folder.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EPERM)) {
    error = connection_error("noProvider",
                             "No provider runs on the channel " + socket_.string() +
                                 ", and one this user started could not serve it: the folder " +
                                 folder.string() +
                                 " is not this user's to write. Ask root to run `orvane up`, which "
                                 "starts the provider every member of the channel's group uses.");
    return nullptr;
  }
  const std::string failed_start =
      "The provider " + argv[0] + " did not start; its log is " + provider_log_.string() + ".";
  if (!launch(argv)) {
    error = connection_error("launchFailed", failed_start);
    return nullptr;
  }
  auto deadline = std::chrono::steady_clock::now() + options_.launch_wait;
  while (std::chrono::steady_clock::now() < deadline && !stopping_) {
    // The provider just launched holds its lock before its channel is up: that is no ending.
    if (auto client = channel(&probe, false)) return client;
    std::this_thread::sleep_for(20ms);
  }
  error = probe.kind == ProviderProbe::Kind::notAnswering ? not_answering_error(probe.pid)
          : probe.kind == ProviderProbe::Kind::full
              ? channel_full_error(probe)
              : connection_error("notListening", failed_start);
  return nullptr;
}

std::optional<Error> LinuxVpnService::start(const Configuration& c,
                                            std::optional<PropertyDictionary> options) {
  auto saved = read_saved(c.identifier);
  if (!saved) return saved.error();
  if (saved->providerProtocol() == nullptr) return vpn_error(ErrorCode::configurationInvalid);
  if (saved->revision != c.revision) return vpn_error(ErrorCode::configurationStale);
  if (!saved->isEnabled) return vpn_error(ErrorCode::configurationDisabled);
  // Refused before anything is launched or sent: a start that could not be encoded would leave
  // the tunnel "connecting" with no start on its way.
  auto payload = try_encode_dictionary(options.value_or(PropertyDictionary{}));
  if (!payload) return unencodable("The start options", payload.error());
  auto configuration = try_encode_dictionary(
      saved->providerProtocol()->providerConfiguration.value_or(PropertyDictionary{}));
  if (!configuration) return unencodable("The provider configuration", configuration.error());
  std::shared_ptr<ipc::Client> client;
  // A provider that ends while it is handed the configuration has taken nothing: the next one
  // is asked its state, and a start is sent again only where it says disconnected, which is the
  // only state that takes one. Once: one that closes on it too is named.
  for (int attempt = 0;; ++attempt) {
    std::optional<Error> error;
    client = launch_and_connect(*saved, error);
    if (!client) return error;
    {
      std::lock_guard lock(mutex_);
      // Only a disconnected tunnel takes a start.
      if (status_ != Status::disconnected) return std::nullopt;
    }
    auto set = client->call(static_cast<std::uint8_t>(Frame::set_configuration), *configuration,
                            kControlTimeout);
    if (set) break;
    // The tunnel host's refusal of a change this user may not make: its words say who may.
    if (set.error().domain == kTunnelHostDomain && set.error().code == kSetupChangeRefused) {
      return connection_error("setupChangeRefused", set.error().description);
    }
    const bool closed = set.error().domain == ipc::kDomain &&
                        set.error().code == static_cast<std::int64_t>(ipc::Code::Closed);
    if (!closed || attempt > 0 || !wait_provider_gone(kHandOverWait)) {
      return not_answering_error(probe_provider_lock(provider_lock_of(socket_)).pid);
    }
  }
  set_status(Status::connecting);
  {
    std::lock_guard lock(mutex_);
    ++starts_in_flight_;
  }
  // The start's answer comes when the provider has started, or failed: that failure is the
  // connection's last disconnect error. The provider's status event after it arrives on the
  // watcher's thread, so the disconnected status waits until the error is on record.
  boost::asio::post(pool_, [this, client, payload = std::move(*payload),
                            configuration = std::move(*configuration)]() mutable {
    auto kind = static_cast<std::uint8_t>(Frame::start);
    auto answer = client->call(kind, payload, kMessageTimeout);
    // The provider ended under the start, having taken it and acted on none of it: the next
    // provider is asked its state and, only where it says disconnected (the one state that takes
    // a start), given the start again. Once; the tunnel's disconnected status waits meanwhile.
    if (!answer && answer.error().domain == kTunnelHostDomain &&
        answer.error().user_info.count("providerEnding") != 0 &&
        wait_provider_gone(kHandOverWait)) {
      ProviderProbe probe;
      if (auto next = channel(&probe);
          next && probe.status == Status::disconnected &&
          next->call(static_cast<std::uint8_t>(Frame::set_configuration), configuration,
                     kControlTimeout)) {
        answer = next->call(kind, payload, kMessageTimeout);
        // The ended provider's disconnect held back is not this tunnel's any more.
        std::lock_guard lock(mutex_);
        if (answer) disconnect_held_ = false;
      }
    }
    if (!answer && answer.error().domain != ipc::kDomain) remember_disconnect_error(answer.error());
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      release = --starts_in_flight_ == 0 && std::exchange(disconnect_held_, false);
    }
    if (release) set_status(Status::disconnected);
  });
  return std::nullopt;
}

void LinuxVpnService::stop(const Configuration&, Done<std::optional<Error>> refused) {
  auto client = channel();
  if (!client) {
    if (refused) refused(std::nullopt);
    return;
  }
  boost::asio::post(pool_, [client, refused = std::move(refused)] {
    auto answer =
        client->call(static_cast<std::uint8_t>(Frame::stop), "userInitiated", kMessageTimeout);
    if (!refused) return;
    // The tunnel host's refusal of a stop that would end another user's sign-in: its words say
    // whose, and when to try again.
    if (!answer && answer.error().domain == kTunnelHostDomain &&
        answer.error().code == kStopRefused) {
      return refused(connection_error("stopRefused", answer.error().description));
    }
    refused(std::nullopt);
  });
}

std::optional<Error> LinuxVpnService::send_provider_message(
    const Configuration& c, std::string bytes, Done<std::optional<std::string>> reply) {
  if (c.providerProtocol() == nullptr) return vpn_error(ErrorCode::configurationInvalid);
  if (bytes.size() + 1 > ipc::kMaxRequestPayload) return vpn_error(ErrorCode::connectionFailed);
  std::optional<Error> error;
  // As the platform does, a message to a provider that is not running launches it.
  auto client = launch_and_connect(c, error);
  if (!client) return error;
  boost::asio::post(
      pool_, [this, client, payload = "\1" + std::move(bytes), reply = std::move(reply)]() mutable {
        auto kind = static_cast<std::uint8_t>(Frame::message);
        auto answer = client->call(kind, payload, kMessageTimeout);
        // The connection is not used again, whichever thread sees its end first: a request sent
        // next (one repeated after a hand-over) connects to whichever provider is there then.
        if (!answer && answer.error().domain == ipc::kDomain &&
            answer.error().code == static_cast<std::int64_t>(ipc::Code::Closed)) {
          lost(client);
        }
        // A provider that goes away answers its open requests with no bytes.
        if (!answer || answer->payload.empty() || answer->payload[0] != '\1')
          return reply(std::nullopt);
        reply(answer->payload.substr(1));
      });
  return std::nullopt;
}

void LinuxVpnService::fetch_last_disconnect_error(const Configuration&,
                                                  Done<std::optional<Error>> done) {
  std::optional<Error> own;
  {
    std::lock_guard lock(mutex_);
    own = last_error_;
  }
  if (own) return done(std::move(own));
  auto bytes = files::read_capped(dir_ / std::string(kLastErrorSuffix.substr(1)), 64 * 1024);
  if (!bytes) return done(std::nullopt);
  auto error = ipc::decode_error(*bytes);
  if (!error) return done(std::nullopt);
  done(std::move(*error));
}

std::unique_ptr<notify::Observation> LinuxVpnService::observe_status(
    std::function<void()> changed) {
  return notifier_->observe(kStatusChangedName, std::move(changed));
}

}  // namespace orvane::host::vpn
