#include "host/vpn/linux_vpn_service.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <utility>

#include <boost/asio/post.hpp>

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

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kMaxConfigurationFile = 1 << 20;
constexpr std::size_t kMaxConfigurations = 256;
constexpr auto kControlTimeout = 5s;
// Longer than the longest wait of any request the application sends (335 s).
constexpr auto kMessageTimeout = 600s;
constexpr std::string_view kLastErrorSuffix = ".last-disconnect-error";

std::string new_identifier() {
  std::random_device random;
  char out[33];
  for (int i = 0; i < 4; ++i) std::snprintf(out + 8 * i, 9, "%08x", random());
  return out;
}

bool plain_identifier(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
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
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Double fork: the provider outlives the application, and no zombie is left behind.
bool launch(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      // The provider logs to the system log; it writes nothing into its launcher's output.
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

LinuxVpnService::LinuxVpnService(const HostRoots& roots, LinuxVpnServiceOptions options,
                                 std::shared_ptr<notify::Notifier> notifier)
    : dir_(options.configurations.empty() ? roots.state / "vpn" : options.configurations),
      socket_(options.socket.empty() ? roots.run / "provider.sock" : options.socket),
      options_(std::move(options)),
      notifier_(std::move(notifier)),
      pool_(options_.request_threads) {}

LinuxVpnService::~LinuxVpnService() {
  stopping_ = true;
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

std::optional<Configuration> LinuxVpnService::read_saved(std::string_view identifier) const {
  if (!plain_identifier(identifier)) return std::nullopt;
  auto bytes = files::read_capped(file_of(identifier), kMaxConfigurationFile);
  if (!bytes) return std::nullopt;
  auto dict = decode_dictionary(*bytes);
  if (!dict) return std::nullopt;
  auto c = from_dictionary(*dict);
  if (!c || c->identifier != identifier) return std::nullopt;
  return c;
}

tl::expected<std::vector<Configuration>, Error> LinuxVpnService::load_all_now() {
  std::vector<Configuration> out;
  std::error_code ec;
  if (!fs::exists(dir_, ec)) return out;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.size() > 5 && name.ends_with(".json") && name != "providers.json") {
      names.push_back(name.substr(0, name.size() - 5));
    }
  }
  if (ec) return tl::unexpected(vpn_error(ErrorCode::configurationReadWriteFailed));
  std::sort(names.begin(), names.end());
  for (const auto& id : names) {
    if (out.size() == kMaxConfigurations) break;
    // A damaged file is no configuration of ours; the others still load.
    if (auto c = read_saved(id)) out.push_back(std::move(*c));
  }
  return out;
}

tl::expected<Configuration, Error> LinuxVpnService::save_now(Configuration c) {
  if (!c.identifier.empty() && !plain_identifier(c.identifier)) {
    return tl::unexpected(vpn_error(ErrorCode::configurationInvalid));
  }
  if (!files::create_directories(dir_, 0770)) {
    return tl::unexpected(vpn_error(ErrorCode::configurationReadWriteFailed));
  }
  if (::geteuid() == 0) {
    if (auto* g = ::getgrnam(options_.group.c_str())) {
      if (::chown(dir_.c_str(), 0, g->gr_gid) == 0) ::chmod(dir_.c_str(), 0770);
    }
  }
  auto lock = files::lock_path(dir_ / ".configurations");
  if (c.identifier.empty()) {
    c.identifier = new_identifier();
    c.revision = 0;
  } else {
    auto saved = read_saved(c.identifier);
    std::uint64_t current = saved ? saved->revision : 0;
    if (c.revision != current) return tl::unexpected(vpn_error(ErrorCode::configurationStale));
  }
  c.revision += 1;
  if (!files::write_atomic(file_of(c.identifier), encode_dictionary(to_dictionary(c)), 0660)) {
    return tl::unexpected(vpn_error(ErrorCode::configurationReadWriteFailed));
  }
  return c;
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
  if (!saved) return done(tl::unexpected(vpn_error(ErrorCode::configurationReadWriteFailed)));
  done(std::move(*saved));
}

bool LinuxVpnService::has_provider_session(const Configuration& configuration) {
  return configuration.providerProtocol() != nullptr;
}

std::shared_ptr<ipc::Client> LinuxVpnService::channel() {
  std::lock_guard lock(mutex_);
  return channel_locked();
}

std::shared_ptr<ipc::Client> LinuxVpnService::channel_locked() {
  if (client_ || stopping_) return client_;
  auto connected = ipc::Client::connect(socket_);
  if (!connected) return nullptr;
  std::shared_ptr<ipc::Client> client(std::move(*connected));
  auto kind = static_cast<std::uint8_t>(Frame::status);
  auto answer = client->call(kind, {}, kControlTimeout);
  if (!answer) return nullptr;
  client_ = client;
  auto status = parse_status(answer->payload);
  status_ = status;
  if (status == Status::connected && !connected_since_) connected_since_ = seconds_now();
  watchers_.emplace_back([this, client] { watch(client); });
  return client_;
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
  // One record for the folder: the provider's bundle has one connection here.
  (void)files::write_atomic(dir_ / std::string(kLastErrorSuffix.substr(1)),
                            ipc::encode_error(error), 0660);
}

Status LinuxVpnService::status(const Configuration& configuration) {
  // The caller's copy stands for its saved revision (a change elsewhere raises the revision and
  // is announced); reading the file on every request would tax every provider message.
  if (configuration.identifier.empty() || !configuration.isEnabled ||
      configuration.providerProtocol() == nullptr) {
    return Status::invalid;
  }
  if (!channel()) return Status::disconnected;
  std::lock_guard lock(mutex_);
  return client_ ? status_ : Status::disconnected;
}

std::optional<double> LinuxVpnService::connected_date(const Configuration&) {
  std::lock_guard lock(mutex_);
  return connected_since_;
}

std::shared_ptr<ipc::Client> LinuxVpnService::launch_and_connect(const Configuration& c,
                                                                 std::optional<Error>& error) {
  if (auto client = channel()) return client;
  const auto* protocol = c.providerProtocol();
  std::vector<std::string> argv;
  if (protocol && protocol->providerBundleIdentifier) {
    const auto& bundle = *protocol->providerBundleIdentifier;
    if (auto it = options_.providers.find(bundle); it != options_.providers.end()) {
      argv = it->second;
    } else if (auto registry = files::read_capped(dir_ / "providers.json", 64 * 1024)) {
      if (auto dict = decode_dictionary(*registry)) {
        if (auto entry = dict->find(bundle); entry != dict->end()) {
          if (const auto* path = entry->second.get<std::string>()) argv = {*path};
        }
      }
    }
  }
  if (argv.empty() || !launch(argv)) {
    error = vpn_error(ErrorCode::connectionFailed);
    return nullptr;
  }
  auto deadline = std::chrono::steady_clock::now() + options_.launch_wait;
  while (std::chrono::steady_clock::now() < deadline && !stopping_) {
    if (auto client = channel()) return client;
    std::this_thread::sleep_for(20ms);
  }
  error = vpn_error(ErrorCode::connectionFailed);
  return nullptr;
}

std::optional<Error> LinuxVpnService::start(const Configuration& c,
                                            std::optional<PropertyDictionary> options) {
  auto saved = read_saved(c.identifier);
  if (!saved || saved->providerProtocol() == nullptr) {
    return vpn_error(ErrorCode::configurationInvalid);
  }
  if (saved->revision != c.revision) return vpn_error(ErrorCode::configurationStale);
  if (!saved->isEnabled) return vpn_error(ErrorCode::configurationDisabled);
  std::optional<Error> error;
  auto client = launch_and_connect(*saved, error);
  if (!client) return error;
  {
    std::lock_guard lock(mutex_);
    // Only a disconnected tunnel takes a start.
    if (status_ != Status::disconnected) return std::nullopt;
  }
  const auto& configuration = saved->providerProtocol()->providerConfiguration;
  auto set = client->call(static_cast<std::uint8_t>(Frame::set_configuration),
                          encode_dictionary(configuration.value_or(PropertyDictionary{})),
                          kControlTimeout);
  if (!set) return vpn_error(ErrorCode::connectionFailed);
  set_status(Status::connecting);
  {
    std::lock_guard lock(mutex_);
    ++starts_in_flight_;
  }
  // The start's answer comes when the provider has started, or failed: that failure is the
  // connection's last disconnect error. The provider's status event after it arrives on the
  // watcher's thread, so the disconnected status waits until the error is on record.
  boost::asio::post(pool_, [this, client, payload = encode_dictionary(options.value_or(
                                              PropertyDictionary{}))] {
    auto kind = static_cast<std::uint8_t>(Frame::start);
    auto answer = client->call(kind, payload, kMessageTimeout);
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

void LinuxVpnService::stop(const Configuration&) {
  auto client = channel();
  if (!client) return;
  boost::asio::post(pool_, [client] {
    (void)client->call(static_cast<std::uint8_t>(Frame::stop), "userInitiated",
                       kMessageTimeout);
  });
}

std::optional<Error> LinuxVpnService::send_provider_message(const Configuration& c,
                                                            std::string bytes,
                                                            Done<std::optional<std::string>> reply) {
  if (c.providerProtocol() == nullptr) return vpn_error(ErrorCode::configurationInvalid);
  if (bytes.size() + 1 > ipc::kMaxRequestPayload) return vpn_error(ErrorCode::connectionFailed);
  std::optional<Error> error;
  // As the platform does, a message to a provider that is not running launches it.
  auto client = launch_and_connect(c, error);
  if (!client) return error;
  boost::asio::post(pool_, [client, payload = "\1" + std::move(bytes),
                            reply = std::move(reply)]() mutable {
    auto kind = static_cast<std::uint8_t>(Frame::message);
    auto answer = client->call(kind, payload, kMessageTimeout);
    // A provider that goes away answers its open requests with no bytes.
    if (!answer || answer->payload.empty() || answer->payload[0] != '\1') return reply(std::nullopt);
    reply(answer->payload.substr(1));
  });
  return std::nullopt;
}

void LinuxVpnService::fetch_last_disconnect_error(const Configuration&,
                                                  Done<std::optional<Error>> done) {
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
