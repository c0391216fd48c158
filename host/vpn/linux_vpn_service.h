// The system VPN service on Linux: configurations are property-list files (one per
// configuration, with a revision) in a folder of root and the group `orvane` (0770); the
// connection is the provider channel. A start launches the provider registered for the
// configuration's bundle identifier when nothing listens on the channel, hands it the provider
// configuration and then the start options. Status comes from the tunnel host's status frame and
// its status events; every change is posted as "orvane.vpn.statusChanged". The last disconnect
// error is kept in the folder, so it outlives the provider process. On-Demand rules are stored
// and read back; no resident service evaluates them here.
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
#include "host/vpn/vpn_service.h"

namespace orvane::host::vpn {

struct LinuxVpnServiceOptions {
  // The configurations' folder (default: <state>/vpn).
  std::filesystem::path configurations;
  // The provider channel (default: <run>/provider.sock).
  std::filesystem::path socket;
  // Provider executables (argument vectors) by bundle identifier; a bundle not named here is
  // looked up in "providers.json" of the configurations' folder (an object of absolute paths).
  std::map<std::string, std::vector<std::string>> providers;
  // The group that owns the configurations' folder, when it exists and we may set it.
  std::string group = "orvane";
  // How long a launched provider may take to listen.
  std::chrono::milliseconds launch_wait{10'000};
  // Threads that carry requests waiting for the provider's answers.
  std::size_t request_threads = 8;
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
  void stop(const Configuration& configuration) override;
  std::optional<Error> send_provider_message(const Configuration& configuration,
                                             std::string bytes,
                                             Done<std::optional<std::string>> reply) override;
  void fetch_last_disconnect_error(const Configuration& configuration,
                                   Done<std::optional<Error>> done) override;
  std::unique_ptr<notify::Observation> observe_status(std::function<void()> changed) override;

  // Synchronous forms, for the command line and tests.
  tl::expected<std::vector<Configuration>, Error> load_all_now();
  tl::expected<Configuration, Error> save_now(Configuration configuration);

 private:
  std::filesystem::path file_of(std::string_view identifier) const;
  std::optional<Configuration> read_saved(std::string_view identifier) const;
  // The channel, connecting when nothing is connected; null when nothing listens.
  std::shared_ptr<ipc::Client> channel();
  std::shared_ptr<ipc::Client> channel_locked();
  std::shared_ptr<ipc::Client> launch_and_connect(const Configuration& configuration,
                                                  std::optional<Error>& error);
  void watch(std::shared_ptr<ipc::Client> client);
  void lost(const std::shared_ptr<ipc::Client>& client);
  void set_status(Status status);
  void remember_disconnect_error(const Error& error);

  std::filesystem::path dir_;
  std::filesystem::path socket_;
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
  std::vector<std::thread> watchers_;
  std::atomic<bool> stopping_{false};
};

}  // namespace orvane::host::vpn
