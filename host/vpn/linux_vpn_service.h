// The system VPN service on Linux: configurations are property-list files (one per
// configuration, with a revision) in a folder of root and the group `orvane` (0750); the
// connection is the provider channel. A start launches the provider program given for the
// configuration's bundle identifier (only the caller names it: no file can) when no provider
// lives on the channel, hands it the provider configuration and then the start options. A
// provider that lives but does not answer is reported as such and never replaced. Status comes from
// the tunnel host's status frame and its status events; every change is posted as
// "orvane.vpn.statusChanged". The last disconnect error is kept in the folder, so it outlives the
// provider process. On-Demand rules are stored and read back; no resident service evaluates them
// here.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "host/ipc/client.h"
#include "host/storage/host_roots.h"
#include "host/vpn/configuration_files.h"
#include "host/vpn/provider_lock.h"
#include "host/vpn/vpn_service.h"
#include "lib/files/files.h"

namespace orvane::host::vpn {

struct LinuxVpnServiceOptions {
  // The configurations' folder (default: <state>/vpn).
  std::filesystem::path configurations;
  // The provider channel (default: <run>/provider.sock).
  std::filesystem::path socket;
  // Provider executables (argument vectors) by bundle identifier. Only these are launched: the
  // program runs with the caller's rights, so nothing a group may write can name it.
  std::map<std::string, std::vector<std::string>> providers;
  // Where the provider writes its log, named in a failed start's message (default:
  // <state>/log/provider.log).
  std::filesystem::path provider_log;
  // The group that owns the configurations' folder, when it exists and we may set it.
  std::string group = "orvane";
  // How long a launched provider may take to listen.
  std::chrono::milliseconds launch_wait{10'000};
  // Threads that carry requests waiting for the provider's answers.
  std::size_t request_threads = 8;
};

// What lives on the provider channel.
struct ProviderProbe {
  enum class Kind {
    none,          // no lock held and nothing takes a connection: a provider may be launched
    answering,     // a provider answered its status
    notAnswering,  // a provider holds the channel but gave no answer in time
    refused,       // this user may not use the channel, so cannot tell whether a provider lives
    full,          // the provider refused this user's connection: the channel is full
  };
  Kind kind = Kind::none;
  std::optional<pid_t> pid;
  // `full`: the user whose connections fill the channel, and how many it holds.
  std::optional<uid_t> full_uid;
  std::size_t full_connections = 0;
  Status status = Status::disconnected;
  // With `refused`: the path refused and the privilege that would pass, in words.
  std::optional<Error> refusal;
};

class LinuxVpnService final : public VpnService {
 public:
  LinuxVpnService(const HostRoots& roots, LinuxVpnServiceOptions options,
                  std::shared_ptr<notify::Notifier> notifier);
  ~LinuxVpnService() override;

  void load_all(Done<tl::expected<std::vector<Configuration>, Error>> done) override;
  void save(Configuration configuration, Done<tl::expected<Configuration, Error>> done) override;
  void reload(const Configuration& configuration,
              Done<tl::expected<Configuration, Error>> done) override;
  bool has_provider_session(const Configuration& configuration) override;
  Status status(const Configuration& configuration) override;
  std::optional<double> connected_date(const Configuration& configuration) override;
  std::optional<Error> start(const Configuration& configuration,
                             std::optional<PropertyDictionary> options) override;
  void stop(const Configuration& configuration, Done<std::optional<Error>> refused = {}) override;
  std::optional<Error> send_provider_message(const Configuration& configuration, std::string bytes,
                                             Done<std::optional<std::string>> reply) override;
  void fetch_last_disconnect_error(const Configuration& configuration,
                                   Done<std::optional<Error>> done) override;
  std::unique_ptr<notify::Observation> observe_status(std::function<void()> changed) override;

  // Synchronous forms, for the command line and tests.
  tl::expected<std::vector<Configuration>, Error> load_all_now();
  tl::expected<Configuration, Error> save_now(Configuration configuration);

  // The channel as it stands, connecting when nothing is connected.
  ProviderProbe probe();
  // The error of a provider that holds the channel without answering, in words.
  Error not_answering_error(std::optional<pid_t> pid) const;
  // The error of a provider that refused the connection because its channel is full, in words.
  Error channel_full_error(const ProviderProbe& probe) const;
  // Waits (at most `limit`) until no provider holds the channel: one that was stopped has ended.
  bool wait_provider_gone(std::chrono::milliseconds limit);

  // Every entry of the configurations' folder, sound or not, for a person to resolve.
  tl::expected<std::vector<ConfigurationFile>, Error> configuration_files();
  // Removes the entry `name` (a file, a link or an empty folder) under the folder's lock.
  tl::expected<std::filesystem::path, Error> remove_configuration(const std::string& name);
  // Holds the configurations' folder against other processes until released, so that a load
  // that may create a configuration decides and saves before another looks. Blocking; false
  // when the lock cannot be had (the load then runs unguarded).
  bool hold_configurations();
  void release_configurations();

  const std::filesystem::path& configurations_folder() const { return dir_; }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  std::filesystem::path file_of(std::string_view identifier) const;
  tl::expected<Configuration, Error> read_saved(std::string_view identifier) const;
  // The owner of the configurations (of their folder, or of the state root while it is not made)
  // when this user is neither root nor that owner: such a user reads them and changes nothing.
  std::optional<uid_t> setup_owner_if_not_ours() const;
  // The refusal of such a user's save: of `file`, or of a first configuration when none.
  Error not_setup_user_error(const std::optional<std::filesystem::path>& file, uid_t owner) const;
  bool ensure_folder();
  void tighten_folder();
  std::optional<files::FileLock> folder_lock() const;
  std::optional<gid_t> folder_group() const;
  // The channel, connecting when nothing is connected; null when it cannot be used, and why.
  // With `hand_over`, a provider found ending (it closed the connection it had taken, or holds
  // its lock with its channel withdrawn) is waited for and the next one asked, once.
  std::shared_ptr<ipc::Client> channel(ProviderProbe* why = nullptr, bool hand_over = true);
  // How a provider was found ending, if it was.
  enum class Ending { no, closedTaken, withdrawn };
  // `ending`, when given, is set where the provider was found ending.
  std::shared_ptr<ipc::Client> channel_locked(ProviderProbe* why, Ending* ending = nullptr);
  // Every client this service opened, shut down at destruction before the pool is joined.
  void track(const std::shared_ptr<ipc::Client>& client);
  std::shared_ptr<ipc::Client> launch_and_connect(const Configuration& configuration,
                                                  std::optional<Error>& error);
  void watch(std::shared_ptr<ipc::Client> client);
  void lost(const std::shared_ptr<ipc::Client>& client);
  void set_status(Status status);
  void remember_disconnect_error(const Error& error);

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::filesystem::path provider_log_;
  bool as_root_;
  LinuxVpnServiceOptions options_;
  std::shared_ptr<notify::Notifier> notifier_;
  boost::asio::thread_pool pool_;

  std::mutex mutex_;
  std::shared_ptr<ipc::Client> client_;
  Status status_ = Status::disconnected;
  // Starts whose answer has not been handled yet, and a disconnected status held until they are:
  // a failed start's answer carries the error the app reads once it sees the tunnel disconnected.
  int starts_in_flight_ = 0;
  bool disconnect_held_ = false;
  std::optional<double> connected_since_;
  // The last disconnect error this process learned, newer than any on file.
  std::optional<Error> last_error_;
  std::vector<std::thread> watchers_;
  std::vector<std::weak_ptr<ipc::Client>> opened_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::optional<pid_t>>>
      not_answering_;
  std::mutex hold_mutex_;
  std::optional<files::FileLock> hold_;
  std::atomic<bool> stopping_{false};
};

}  // namespace orvane::host::vpn
